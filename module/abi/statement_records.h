// Parsed statements of one procedure step.
//
// The host's statement parser turns the text of a step (from the procedure
// statement to RUN;) into a list of StatementNode records, one per statement,
// each with a typed option record; the procedure driver reads them during its
// set-up. Programming statements (assignments, IF, DO, MODEL, DER. ...) are not
// interpreted here: the parser hands them to the program compiler as text with
// their places (ParsedStep::program) and keeps a node for each so that the
// per-statement callback sees every statement in order.
//
// Both sides are compiled from this header. Every option keeps a "given" flag
// and its default, so the driver never has to know the grammar.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/iteration_limits.h"

namespace kovdorv {

struct HostSymbol;
struct DataSet;
struct ProgramContext;

// ---- places and simple option values -------------------------------------

// Where something was written: 1-based line and column in the program file,
// and the byte offset in the step's text. Line 0 means "not written".
struct SourcePlace {
  int32_t line = 0;
  int32_t column = 0;
  uint32_t offset = 0;
};

struct NameRef {
  std::string name;  // as written (case kept); compare without regard to case
  SourcePlace place;
};

// A counted list of names (BY, ID, CONTROL, OUTPUT keyword names, PROFILE).
struct NameList {
  std::vector<NameRef> names;
  int32_t count() const { return static_cast<int32_t>(names.size()); }
  bool empty() const { return names.empty(); }
};

struct NumberOption {
  bool given = false;
  double value = 0.0;  // the default until given
  SourcePlace place;
};

// A keyword value such as METHOD=MARQUARDT: the canonical keyword and its
// letter code (see each option for which letter).
struct KeywordOption {
  bool given = false;
  std::string word;  // canonical upper-case spelling
  char letter = 0;
  SourcePlace place;
};

// A keyword value whose code is an enum (METHOD=, SMETHOD=): the canonical
// keyword and its code (module/abi/statement_options.h lists both).
template <class Code>
struct CodedOption {
  bool given = false;
  std::string word;  // canonical upper-case spelling
  Code code{};
  SourcePlace place;
};

// A data-set option (DATA=, OUTEST=, PDATA=, OUT=, PROFDATA=, BOOTDATA=).
// The parser fills the name; the host resolves it to a data set after parsing
// and stores it in data_set (and a writer where the driver creates one).
struct DataSetOption {
  bool given = false;
  std::string name;  // as written: "growth", "work.growth" or a quoted path
  SourcePlace place;
  DataSet* data_set = nullptr;
};

// An expression kept as text for the program compiler.
struct ExpressionText {
  std::string text;   // the source text, exactly as written
  SourcePlace place;  // of its first character
};

// ---- the procedure statement ----------------------------------------------

// STATS= of PLOTS, of a DIAGNOSTICS or of a FIT request.
struct PlotStatsOption {
  bool given = false;         // STATS= written
  bool none = false;          // STATS=NONE
  bool all = false;           // STATS=ALL
  bool default_word = false;  // STATS=DEFAULT
  bool list_given = false;    // STATS=(...)
  bool list_default = false;  // DEFAULT inside the list
  bool nobs = false, nparm = false, mse = false, var = false, pvar = false;
  bool maxincurv = false, maxpecurv = false, rmsincurv = false, rmspecurv = false;
};

// RESIDUALTYPE= ('R' RAW, 'P' PROJ/PROJECTED, 'B' BOTH) and LEVERAGETYPE=
// ('T' TAN/TANGENTIAL, 'J' JAC/JACOBIAN, 'B' BOTH): KeywordOption::letter.

// The PLOTS option as written: PLOTS[(global options)][=request | =(requests)].
struct PlotsOption {
  bool given = false;
  SourcePlace place;
  // global options
  bool unpack = false;
  KeywordOption residual_type;
  PlotStatsOption stats;
  // plot requests
  bool requests_given = false;  // "=" followed by one request or a list
  bool none = false;            // NONE named
  bool all = false;             // ALL named
  struct Diagnostics {
    bool named = false;
    bool unpack = false;
    KeywordOption residual_type;
    KeywordOption leverage_type;
    bool label_obs = false;
    PlotStatsOption stats;
  } diagnostics;
  struct Residuals {
    bool named = false;
    bool unpack = false;
    KeywordOption residual_type;
    bool smooth = false;
  } residuals;
  struct Fit {
    bool named = false;
    bool no_clm = false, no_cli = false, no_limits = false;
    bool contour_legend = false;  // CONTLEG
    SourcePlace contour_legend_place;
    KeywordOption obs;  // OBS= GRADIENT | NONE | OUTLINE | OUTLINEGRADIENT (letter: first letter)
    PlotStatsOption stats;
  } fit;
};

// The PLOTS request as the run uses it: one sub-request per graph family,
// each with the statistics of its inset. Made from a PlotsOption by
// decode_plot_request (module/proc/plot_request.h); read by the diagnostics,
// curvature and graph code.
struct PlotSelection {
  bool all = false;
  bool default_stats = false;
  bool reserved = false;
  bool nobs = false, nparm = false, mse = false, var = false, pvar = false;
  bool maxincurv = false, maxpecurv = false, rmsincurv = false, rmspecurv = false;  // curvature flags
};

struct ResidualPlotRequest {
  bool active = false;
  bool unpack = false;
  bool smooth = false;
  bool residual_type_given = false;
  char residual_type = 'B';
};

struct FitPlotRequest {
  bool active = false;
  bool no_clm = false, no_cli = false;
  bool contour_legend = false;
  int32_t obs_display = 1;  // 0 NONE, 1 GRADIENT, 2 OUTLINE, 3 OUTLINEGRADIENT
  const PlotSelection* stats = nullptr;
};

struct DiagnosticsPlotRequest {
  bool active = false;
  bool unpack = false;
  bool residual_type_given = false;
  char residual_type = 'B';
  bool leverage_type_given = false;
  char leverage_type = 'B';
  bool label_obs = false;
  const PlotSelection* stats = nullptr;
};

struct PlotRequest {
  bool active = false, graphics_active = false;
  bool unpack = false;
  bool residual_type_given = false;
  char residual_type = 'B';
  bool reserved = false;
  bool default_plots = false;  // no graph named, or none of DIAGNOSTICS, RESIDUALS and FIT
  bool all_plots = false;
  const PlotSelection* stats = nullptr;  // the global selection
  const ResidualPlotRequest* residual_plot = nullptr;
  const FitPlotRequest* fit_plot = nullptr;
  const DiagnosticsPlotRequest* diagnostics_plot = nullptr;
};

// A PlotRequest with the storage its pointers lead to; not copyable.
struct PlotRequestStore {
  PlotRequestStore() = default;
  PlotRequestStore(const PlotRequestStore&) = delete;
  PlotRequestStore& operator=(const PlotRequestStore&) = delete;
  PlotRequest request;
  PlotSelection global, fit_stats, diagnostics_stats;
  ResidualPlotRequest residual;
  FitPlotRequest fit;
  DiagnosticsPlotRequest diagnostics;
};

// A BY variable.
struct ByVariable {
  NameRef name;
  bool descending = false;
};

// METHOD=: how the fit steps. The code is the keyword's third letter.
enum class FitMethod : char { Gauss = 'U', Marquardt = 'R', Gradient = 'A', Newton = 'W', Dud = 'D' };

// SMETHOD=: how the step length is searched. The code is the keyword's first letter.
enum class StepSearch : char { Halve = 'H', Golden = 'G', Cubic = 'C', ArmijoGolden = 'A', Quadratic = 'Q' };

// Options of the procedure statement, with their defaults. The parser fills
// them from the tables of module/abi/statement_options.h. The driver applies
// the checks (ALPHA= range, METHOD=DUD, NTHREADS= against the processors).
struct ProcOptions {
  DataSetOption data;    // DATA=
  DataSetOption outest;  // OUTEST=

  NumberOption alpha{false, 0.05, {}};                                     // ALPHA=
  NumberOption best{false, -1.0, {}};                                      // BEST= (-1: absent)
  CodedOption<FitMethod> method{false, "GAUSS", FitMethod::Gauss, {}};     // METHOD=
  NumberOption maxiter{false, double{kDefaultMaxIter}, {}};                // MAXITER= (ITERATIONS=, ITER=)
  NumberOption maxsubit{false, double{kDefaultMaxSubiter}, {}};            // MAXSUBIT= (STEP=, MAXSUBITER=)
  CodedOption<StepSearch> smethod{false, "HALVE", StepSearch::Halve, {}};  // SMETHOD= (SEARCH=, SEARCHMETHOD=)
  NumberOption converge{false, missing_value(), {}};                       // CONVERGE= (CONVERGENCE=)
  NumberOption converge_obj{false, missing_value(), {}};                   // CONVERGEOBJ=
  NumberOption converge_parm{false, missing_value(), {}};                  // CONVERGEPARM= (CONVERGEPARMS=)
  NumberOption singular{false, std::bit_cast<double>(uint64_t{0x3D73880000000002ull}), {}};  // SINGULAR=
  NumberOption epsilon{false, 1e-8, {}};                                                     // EPSILON=
  NumberOption df{false, -1.0, {}};                                                          // DF=
  NumberOption nthreads{false, 1.0, {}};                                                     // NTHREADS=
  NumberOption sigsq{false, missing_value(), {}};                                            // SIGSQ=
  NumberOption tau{false, missing_value(), {}};  // TAU= (accepted, not used)
  NumberOption rho{false, missing_value(), {}};  // RHO= (accepted, not used)

  PlotsOption plots;  // PLOTS (PLOT)

  bool noprint = false;
  bool noitprint = false;
  bool nohalve = false;  // NOHALVE, NOHALF
  bool g4 = false;       // G4, MP, G4SINGULAR
  bool save = false;
  bool checkder = false;
  bool hougaard = false;        // HOUGAARD, HOUG, SKEW
  bool uncorrected_df = false;  // UNCORRECTEDDF, NODF
  bool total_ss = false;        // TOTALSS
  bool bias = false;            // BIAS, BOXSBIAS
  bool dorvmeasures = false;    // DORVMEASURES, NONLINEARITY
  bool ecov = false, ecorr = false, eder = false;
  bool list_code = false;  // LISTCODE (also set by LISTALL)
  bool list_der = false;   // LISTDER (also set by LISTALL)
  bool list = false;       // LIST, LST (also set by LISTALL)
  bool list_dep = false;   // LISTDEP (also set by LISTALL)
  bool xref = false;       // XREF
  bool list_all = false;   // LISTALL
  bool flow = false;       // FLOW (also set by PRINT and TRACE)
  bool print = false;      // PRINT (also set by TRACE)
  bool trace = false;      // TRACE
  bool se = false;         // SE (accepted, not used)
  bool eformat = false;    // EFORMAT (accepted, not used)
  bool debug = false;      // DEBUG (hidden)
  bool debug_d = false;    // DEBUGD (hidden)

  // Merged from the BY and ID statements of the step.
  std::vector<ByVariable> by;
  bool by_notsorted = false;
  NameList id;
  int32_t by_var_count() const { return static_cast<int32_t>(by.size()); }
};

// ---- PARMS / PARAMETERS ---------------------------------------------------

// One item of a value list: a number, or a range FROM TO TO [BY BY].
struct ParmValueItem {
  bool range = false;
  double from = 0.0, to = 0.0, by = 1.0;
  SourcePlace place;
};

// Names followed by one value list (or by none: the names then take the list
// of the next parameter that has one, which the driver decides).
struct ParmGroup {
  std::vector<NameRef> names;
  bool has_values = false;
  std::vector<ParmValueItem> items;
  std::vector<double> values;  // items expanded, in written order
};

struct ParmsStatement {
  std::vector<ParmGroup> groups;
  DataSetOption pdata;  // "/ PDATA=" or "/ DATA="
};

// ---- BOUNDS ----------------------------------------------------------------

// Operator codes of BOUNDS comparisons.
inline constexpr int32_t BOUND_LE = '%';  // <=
inline constexpr int32_t BOUND_LT = '$';  // <
inline constexpr int32_t BOUND_GE = ')';  // >=
inline constexpr int32_t BOUND_GT = '(';  // >

// One operand: a parameter name or a number.
struct ParsedOperand {
  bool is_number = false;
  std::string name;  // the name, or the number's text as written
  double value = 0.0;
  SourcePlace place;
};

// One comparison group: operands from `start` (index in the operand list)
// up to the next group's start stand right of the operator.
struct BoundGroup {
  int32_t start = 0;
  int32_t op = 0;  // BOUND_LE, BOUND_LT, BOUND_GE, BOUND_GT
  SourcePlace place;
};

// One chain such as 0 <= a b <= 10. A statement holds one chain per
// comma-separated part.
struct BoundChain {
  std::vector<ParsedOperand> operands;
  std::vector<BoundGroup> groups;
};

struct BoundsStatement {
  std::vector<BoundChain> chains;
};

// ---- ESTIMATE and CONTRAST --------------------------------------------------

struct EstimateStatement {
  std::string label;  // the quoted label, or the expression's text when none is written
  SourcePlace label_place;
  std::vector<ExpressionText> expressions;         // exactly one is valid; the driver checks
  NumberOption alpha{false, missing_value(), {}};  // "/ ALPHA="
  NumberOption df{false, missing_value(), {}};     // "/ DF="
  std::vector<HostSymbol*> result_symbols;         // filled by the program compiler, one per expression
};

struct ContrastStatement {
  std::string label;
  SourcePlace label_place;
  std::vector<ExpressionText> expressions;
  NumberOption df{false, missing_value(), {}};  // "/ DF="
  std::vector<HostSymbol*> result_symbols;
};

// ---- OUTPUT -----------------------------------------------------------------

inline constexpr int OUTPUT_SLOT_COUNT = 23;
// Keyword slots, 1-based as the OUTPUT= data set numbers them.
enum OutputSlot : int {
  OUTPUT_PREDICTED = 1,
  OUTPUT_STDP,
  OUTPUT_L95M,
  OUTPUT_U95M,
  OUTPUT_L95,
  OUTPUT_U95,
  OUTPUT_RESIDUAL,
  OUTPUT_STDR,
  OUTPUT_STUDENT,
  OUTPUT_LCLM,
  OUTPUT_UCLM,
  OUTPUT_LCL,
  OUTPUT_UCL,
  OUTPUT_PARMS,
  OUTPUT_H,
  OUTPUT_SSE,
  OUTPUT_WEIGHT,
  OUTPUT_STDI,
  OUTPUT_RESEXPEC,
  OUTPUT_PROJRES,
  OUTPUT_PROJSTUDENT,
  OUTPUT_J,
  OUTPUT_LMAX,
};

struct OutputKeywordSlot {
  bool given = false;
  NameList names;
  SourcePlace place;
};

struct OutputStatement {
  DataSetOption out;                                             // OUT=
  std::array<OutputKeywordSlot, OUTPUT_SLOT_COUNT + 1> slots{};  // index 1..23; 0 unused
  NumberOption alpha{false, missing_value(), {}};                // "/ ALPHA="
  bool der = false;                                              // "/ DER"
  void* writer = nullptr;                                        // the output writer the driver creates for OUT=
  const OutputKeywordSlot& slot(int k) const { return slots[static_cast<size_t>(k)]; }
};

// ---- PROFILE and BOOTSTRAP ----------------------------------------------------

struct ProfileStatement {
  NameList parameters;       // empty: every parameter
  bool range_given = false;  // RANGE= lower TO upper [BY step]; a value left out is missing
  double range_lower = 0.0, range_upper = 0.0, range_step = 0.0;
  SourcePlace range_place;
  DataSetOption profdata;  // PROFDATA=
  bool tplot = false;      // TPLOT, T, PROFILET, ZETA
  bool confcurv = false;   // CONFCURV, CCURV
  bool jackknife = false;  // JACKKNIFE
  bool all = false;        // ALL
};

// DGP= kinds and residual scalings.
inline constexpr int32_t BOOT_DGP_RESIDUAL = 1;
inline constexpr int32_t BOOT_DGP_WILD = 2;

struct BootstrapStatement {
  NumberOption nsamples{false, missing_value(), {}};  // NSAMPLES=
  NumberOption seed{false, missing_value(), {}};      // SEED=
  DataSetOption bootdata;                             // BOOTDATA= (DATA=)
  bool dgp_given = false;
  int32_t dgp = 0;                                             // BOOT_DGP_RESIDUAL (RESIDUAL, RES) or BOOT_DGP_WILD
  bool adjsse = false, jac = false, raw = false, tan = false;  // DGP=RESIDUAL(...)
  SourcePlace dgp_place;
  bool bootplots = false;  // BOOTPLOTS (PLOTS)
  bool plots_hist = false, plots_scatter = false, plots_all = false;
  bool bootci = false;  // BOOTCI (CI)
  bool ci_bc = false, ci_normal = false, ci_perc = false, ci_all = false;
  bool bootcov = false;   // BOOTCOV (COV)
  bool bootcorr = false;  // BOOTCORR (CORR)
};

// ---- the other statements ------------------------------------------------------

struct ByStatement {
  std::vector<ByVariable> variables;
  bool notsorted = false;
};

struct IdStatement {
  NameList variables;
};
struct ControlStatement {
  NameList variables;
};

// MODEL dependent = expression;
struct ModelStatement {
  NameRef dependent;
  ExpressionText expression;
};

// DER.a = expression; or DER.a.b = expression;
struct DerivativeStatement {
  NameRef first;
  NameRef second;  // empty for a first derivative
  ExpressionText expression;
};

struct WhereStatement {
  ExpressionText expression;
};

// FORMAT variables format [variables format ...];
struct FormatItem {
  std::vector<NameRef> variables;
  std::string format;  // as written, e.g. "8.2", "BEST12.", "$CHAR10."
};
struct FormatStatement {
  std::vector<FormatItem> items;
};

// ---- the statement list -------------------------------------------------------

enum class StatementKind : uint8_t {
  Procedure,  // DORV
  Parms,      // PARMS, PARM, PARAMETERS, PARAMETER
  Bounds,     // BOUNDS, BOUND
  Estimate,
  Contrast,  // CONTRAST (CON, CONT)
  Output,
  Profile,
  Bootstrap,  // BOOTSTRAP, BOOT
  By,
  Id,
  Control,
  Model,
  Derivative,  // DER.name = ...
  Retain,      // programming statement, counted
  Where,       // copied to the program text, counted
  Format,      // copied to the program text, counted
  Program,     // any other programming statement
  Run,         // RUN; (or QUIT;) ends the step
};

inline const char* statement_kind_name(StatementKind kind) {
  switch (kind) {
    case StatementKind::Procedure: return "DORV";
    case StatementKind::Parms: return "PARMS";
    case StatementKind::Bounds: return "BOUNDS";
    case StatementKind::Estimate: return "ESTIMATE";
    case StatementKind::Contrast: return "CONTRAST";
    case StatementKind::Output: return "OUTPUT";
    case StatementKind::Profile: return "PROFILE";
    case StatementKind::Bootstrap: return "BOOTSTRAP";
    case StatementKind::By: return "BY";
    case StatementKind::Id: return "ID";
    case StatementKind::Control: return "CONTROL";
    case StatementKind::Model: return "MODEL";
    case StatementKind::Derivative: return "DER.";
    case StatementKind::Retain: return "RETAIN";
    case StatementKind::Where: return "WHERE";
    case StatementKind::Format: return "FORMAT";
    case StatementKind::Program: return "program statement";
    case StatementKind::Run: return "RUN";
  }
  return "?";
}

// An option record kept out of line. The procedure statement's and OUTPUT's
// records are over a kilobyte, and most others some hundred bytes; held in the
// node they would make every node that large, programming statements (which
// have no record) included, and a program of many statements would cost that
// much per statement. A move hands the record over (a moved-from holder has
// none); a copy copies it.
template <class T>
class OutOfLine {
 public:
  OutOfLine() : p_(std::make_unique<T>()) {}
  OutOfLine(T record) : p_(std::make_unique<T>(std::move(record))) {}  // NOLINT: a record converts, as held inline
  OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  ~OutOfLine() = default;
  T* get() const { return p_.get(); }

 private:
  std::unique_ptr<T> p_;
};

// Records larger than this are held out of line. None is: every statement
// has a node, most have no record, and a record held in the node would make
// each node as large as the largest it can hold (with none, four nodes fit
// in each 512-byte block of the step's deque of nodes).
inline constexpr std::size_t kInlineRecordBytes = 0;
template <class T>
inline constexpr bool kOutOfLine = (sizeof(T) > kInlineRecordBytes);
template <class T>
using HeldRecord = std::conditional_t<kOutOfLine<T>, OutOfLine<T>, T>;

using StatementOptions =
    std::variant<std::monostate, HeldRecord<ProcOptions>, HeldRecord<ParmsStatement>, HeldRecord<BoundsStatement>,
                 HeldRecord<EstimateStatement>, HeldRecord<ContrastStatement>, HeldRecord<OutputStatement>,
                 HeldRecord<ProfileStatement>, HeldRecord<BootstrapStatement>, HeldRecord<ByStatement>,
                 HeldRecord<IdStatement>, HeldRecord<ControlStatement>, HeldRecord<ModelStatement>,
                 HeldRecord<DerivativeStatement>, HeldRecord<WhereStatement>, HeldRecord<FormatStatement>>;

// Token of the per-statement token services. code: the keyword's code
// (1-based position in the keyword table) for keywords and punctuation; the
// class codes TOKEN_NAME, TOKEN_STRING, TOKEN_INTEGER, TOKEN_NUMBER,
// TOKEN_MISSING otherwise. token_class: the keyword's class byte.
struct ParseToken {
  int16_t code = 0;
  int16_t token_class = 0;
  uint16_t length = 0;
  const char* text = nullptr;  // not NUL-terminated
  SourcePlace place;
};

inline constexpr int16_t TOKEN_NAME = 2;      // NAMEX
inline constexpr int16_t TOKEN_STRING = 3;    // QS
inline constexpr int16_t TOKEN_INTEGER = 4;   // INT
inline constexpr int16_t TOKEN_NUMBER = 5;    // NBR
inline constexpr int16_t TOKEN_MISSING = 11;  // MISSING
inline constexpr int16_t TOKEN_STOP = -69;    // not part of the statement's text: copying stops before it
// The statement's closing ';' comes with code 1 and class 10.
inline constexpr int16_t TOKEN_SEMICOLON_CODE = 1;
inline constexpr int16_t TOKEN_SEMICOLON_CLASS = 10;

// A statement label as host_parse_label hands it out.
struct StatementLabel {
  uint16_t length = 0;
  char text[256] = {};
};

// One statement of the step. Its text is the step's, from its place (and
// ParsedStep::program has its length for the programming statements): a node
// keeps no copy.
struct StatementNode {
  StatementNode* next = nullptr;  // statement order
  std::string_view keyword;       // canonical first word: "DORV", "PARMS", "BOOTSTRAP", "DER." ... (static text)
  // "name" of "name:" at ParsedStep::labels[label_index] (ParsedStep::label_of),
  // -1 when none: an index, where a view would make every node 16 bytes
  // larger for the few that have a label.
  int32_t label_index = -1;
  SourcePlace place;  // of the first word
  StatementKind kind = StatementKind::Program;
  int32_t program_index = -1;  // index into ParsedStep::program for programming statements
  StatementOptions options;

  // The statement's option record of type T, null when it has another.
  template <class T>
  T* as() {
    if constexpr (kOutOfLine<T>) {
      const auto* held = std::get_if<OutOfLine<T>>(&options);
      return held != nullptr ? held->get() : nullptr;
    } else {
      return std::get_if<T>(&options);
    }
  }
  template <class T>
  const T* as() const {
    return const_cast<StatementNode*>(this)->as<T>();
  }
  // Gives the statement a new option record of type T.
  template <class T>
  T& make() {
    if constexpr (kOutOfLine<T>) return *options.emplace<OutOfLine<T>>().get();
    else return options.emplace<T>();
  }
  bool keyword_starts_with(std::string_view prefix) const { return keyword.rfind(prefix, 0) == 0; }
  bool labelled() const { return label_index >= 0; }
};
// A long program has a node for each of its statements.
static_assert(sizeof(StatementNode) <= 64, "a statement node grew past 64 bytes");

// A statement for the program compiler, in program order. MODEL, DER.,
// RETAIN, WHERE and FORMAT statements are marked by kind; every other one is
// StatementKind::Program.
// Its label is its node's (one entry a statement: no copy of it here), the
// label's place in ParsedStep::label_places (few statements have one).
// Its kind and place are its node's.
struct ProgramStatementText {
  uint32_t length = 0;  // of its text in the step's source, from its first word through its ';'
  StatementNode* node = nullptr;
  StatementKind kind() const { return node->kind; }
  const SourcePlace& place() const { return node->place; }  // of its first word
  bool labelled() const { return node != nullptr && node->labelled(); }
};

// One diagnostic of the parser, with its place.
struct SyntaxError {
  std::string message;
  SourcePlace place;
  std::string report;  // "file:line:column: error: message", the source line and a caret
};

// The parsed step. Nodes live in a deque so their addresses stay put; links
// and the program's statements point into them, so a step is moved, never
// copied.
struct ParsedStep {
  ParsedStep() = default;
  ParsedStep(const ParsedStep&) = delete;
  ParsedStep& operator=(const ParsedStep&) = delete;
  ParsedStep(ParsedStep&&) = default;
  ParsedStep& operator=(ParsedStep&&) = default;

  std::string file;  // the program file the step came from
  // The step's text, its first character at line first_line of the file:
  // the places' offsets are into it. The host's own text, which it holds
  // for the whole step, or own_source.
  std::string_view source;
  std::unique_ptr<std::string> own_source;  // a copy, when the text given may not outlive the step
  int32_t first_line = 1;
  std::deque<StatementNode> nodes;
  std::deque<std::string> labels;            // the nodes' labels (a deque: they stay where they are)
  std::deque<ProgramStatementText> program;  // a deque: no room left over from doubling in a long program
  struct LabelPlace {
    int32_t program_index = -1;
    SourcePlace place;
  };
  std::vector<LabelPlace> label_places;  // of the labelled programming statements' labels, in program order
  std::vector<SyntaxError> errors;
  int32_t rc = 0;  // 0, or 3000 when the statements do not parse

  StatementNode* first() { return nodes.empty() ? nullptr : &nodes.front(); }
  // The node's label, empty when it has none.
  std::string_view label_of(const StatementNode& node) const {
    return node.labelled() ? std::string_view(labels[static_cast<size_t>(node.label_index)]) : std::string_view();
  }
  const ProcOptions* proc() const { return nodes.empty() ? nullptr : nodes.front().as<ProcOptions>(); }
  bool ok() const { return errors.empty(); }
};

// The state of the host parser while it calls the per-statement callback: the
// statement whose tokens the token services hand out.
struct ParserHandle {
  ParsedStep* step = nullptr;
  StatementNode* current = nullptr;
  // The current statement's tokens, ';' last, made from the step's text when
  // first asked for: a step keeps none of its own.
  const StatementNode* tokens_of = nullptr;
  std::vector<ParseToken> tokens;
  std::string token_chars;  // storage of the tokens' texts
};

// ---- the grammar descriptor and the keyword list --------------------------------

inline constexpr int KEYWORD_COUNT = 402;
inline constexpr int TOKEN_CLASS_COUNT = 19;

// The keywords in code order: the i-th entry (from 1) has code i. A trailing
// '$' marks a spelling the user writes without it.
inline constexpr std::array<std::string_view, KEYWORD_COUNT> STATEMENT_KEYWORDS = {
    "ENDJB",
    "NAMEX",
    "QS",
    "INT",
    "NBR",
    "COMPOUND",
    "FMT",
    "DATE",
    "TIME",
    "DATETIME",
    "MISSING",
    "VLITERAL",
    "CATNAME",
    "KOVDS",
    "RESERVED1",
    "RESERVED2",
    "RESERVED3",
    "RESERVED4",
    "RESERVED5",
    "!",
    "!!",
    "$",
    "$NEVER$$$",
    "$notdoneyet$",
    "%%L",
    "%%TA",
    "%%Y",
    "&",
    "(",
    ")",
    "*",
    "**",
    "+",
    ",",
    "-",
    ".",
    "/",
    "//$",
    ":",
    "<",
    "<=",
    "<>",
    "=",
    ">",
    "><",
    ">=",
    "@",
    "@@",
    "ABORT",
    "ADJSSE",
    "AFTER",
    "ALL",
    "ALPHA",
    "AND",
    "ARMGOLD$",
    "ARRAY",
    "AT",
    "ATTRIB",
    "BC",
    "BEST",
    "BIAS",
    "BLKSIZE=",
    "BOOT",
    "BOOTCI",
    "BOOTCORR",
    "BOOTCOV",
    "BOOTDATA",
    "BOOTPLOTS",
    "BOOTSTRAP",
    "BOTH",
    "BOUND$",
    "BOUNDS",
    "BOXSBIAS$",
    "BY",
    "CALL",
    "CCURV",
    "CHAR",
    "CHARACTER",
    "CHECKDER",
    "CI",
    "CMT",
    "COL=",
    "COLUMN=",
    "CON$",
    "CONFCURV",
    "CONT$",
    "CONTINUE",
    "CONTLEG",
    "CONTRAST",
    "CONTROL",
    "CONVERGE",
    "CONVERGENCE$",
    "CONVERGEOBJ",
    "CONVERGEPARM",
    "CONVERGEPARMS$",
    "CORR",
    "COV",
    "CUBIC",
    "DATA",
    "DATASET",
    "DEBUG$",
    "DEBUGD$",
    "DECLARE",
    "DEFAULT",
    "DELETE",
    "DELETEFUNC",
    "DELETESUBR",
    "DELFUNC$",
    "DELSUBR$",
    "DER",
    "DERIVATIVES",
    "DERIVS",
    "DESCENDING",
    "DF",
    "DGP",
    "DIAGNOSTICS",
    "DIAGNOSTICSPANEL$",
    "DICTIONARY",
    "DNARY",
    "DO",
    "DOUBLE",
    "DROP",
    "DROPOVER",
    "DUD",
    "DUPLICATE",
    "ECORR",
    "ECOV",
    "EDER",
    "EFORMAT",
    "ELSE",
    "END",
    "ENDFUNC",
    "ENDSUB",
    "EPSILON",
    "EQ",
    "ESS",
    "ESTIMATE",
    "EXTERNC",
    "FILE",
    "FILENAME=",
    "FILEVAR=",
    "FIT",
    "FITPLOT$",
    "FLOAT",
    "FLOW",
    "FLOWOVER",
    "FORMAT",
    "FUNC$",
    "FUNCTION",
    "G4",
    "G4SINGULAR",
    "GAUSS",
    "GE",
    "GO",
    "GOLDEN",
    "GOTO",
    "GRADIENT",
    "GROUP",
    "GT",
    "H",
    "HALVE",
    "HASH",
    "HASHEXP",
    "HEADER=",
    "HIST",
    "HITER",
    "HOUG$",
    "HOUGAARD",
    "ID",
    "IF",
    "IN",
    "INC",
    "INCLUDE",
    "INPUT",
    "INT$",
    "ITER",
    "ITERATIONS",
    "J",
    "JAC",
    "JACKKNIFE",
    "JACOBIAN$",
    "KEEP",
    "KIND",
    "L95",
    "L95M",
    "LABEL",
    "LABELOBS",
    "LCL",
    "LCLM",
    "LE",
    "LEAVE",
    "LENGTH",
    "LEVERAGETYPE",
    "LINE=",
    "LINESIZE=",
    "LINESLEFT=",
    "LINK",
    "LIST",
    "LISTALL",
    "LISTCODE",
    "LISTDEP",
    "LISTDER",
    "LISTFUNC",
    "LISTSUBR",
    "LL=",
    "LMAX",
    "LOG",
    "LONG",
    "LRECL=",
    "LS=",
    "LST$",
    "LT",
    "MARQUARDT",
    "MAXINCURV",
    "MAXITER",
    "MAXPECURV",
    "MAXSUBIT",
    "MAXSUBITER$",
    "METHOD",
    "MOD",
    "MODEL",
    "MP",
    "MSE",
    "N=",
    "NE",
    "NEWTON",
    "DORV",
    "DORVMEASURES",
    "NOBS",
    "NOCLI",
    "NOCLM",
    "NODEPENDENTS",
    "NODEPS",
    "NODF$",
    "NOHALF",
    "NOHALVE",
    "NOITPRINT",
    "NOLIMITS",
    "NONE",
    "NONLINEARITY$",
    "NOPAD",
    "NOPRINT",
    "NORMAL",
    "NOSYM",
    "NOSYMBOLS",
    "NOT",
    "NOTIN",
    "NOTITLE",
    "NOTITLES",
    "NOTSORTED",
    "NPARM",
    "NSAMPLES",
    "NTHREADS$",
    "NUMERIC",
    "OBJECT",
    "OBS",
    "OBSERVATIONS$",
    "OF",
    "OLD",
    "OR",
    "ORDERED",
    "OTHERWISE",
    "OUT",
    "OUTARG$",
    "OUTARGS",
    "OUTEST",
    "OUTLINE",
    "OUTLINEGRADIENT",
    "OUTPUT",
    "P",
    "PAD",
    "PAGESIZE",
    "PAGESIZE=",
    "PARAMETER",
    "PARAMETERS",
    "PARM",
    "PARMS",
    "PDATA",
    "PERC",
    "PLOT",
    "PLOTS",
    "POINTER$",
    "PRED",
    "PREDICTED",
    "PRES",
    "PRICE",
    "PRICING",
    "PRINT",
    "PROFDATA",
    "PROFILE",
    "PROFILET",
    "PROJ",
    "PROJECT",
    "PROJECTED$",
    "PROJRES",
    "PROJSTUDENT",
    "PRSTUD",
    "PS",
    "PS=",
    "PUT",
    "PVAR",
    "QUAD$",
    "R",
    "RANGE",
    "RAW",
    "RECFM=",
    "REP",
    "REPLACE",
    "RES",
    "RESEXPEC",
    "RESIDUAL",
    "RESIDUALPLOT$",
    "RESIDUALS",
    "RESIDUALSPANEL$",
    "RESIDUALTYPE",
    "RESTRICT",
    "RETAIN",
    "RETURN",
    "REXPEC",
    "RHO",
    "RMSINCURV",
    "RMSPECURV",
    "SAVE",
    "SCATTER",
    "SE",
    "SEARCH$",
    "SEARCHMETHOD$",
    "SEED",
    "SELECT",
    "SHORT",
    "SIGSQ",
    "SINGULAR",
    "SKEW$",
    "SMETHOD",
    "SMOOTH",
    "SSE",
    "STATIC",
    "STATS",
    "STDI",
    "STDP",
    "STDR",
    "STEP",
    "STOP",
    "STOPOVER",
    "STRUCT",
    "STUDENT",
    "SUB$",
    "SUBROUTINE",
    "SUBSTR",
    "SYMMETRIC",
    "T",
    "TAN",
    "TANGENTIAL$",
    "TAU",
    "THEN",
    "TO",
    "TOTALSS",
    "TPLOT",
    "TRACE",
    "TRANS",
    "U95",
    "U95M",
    "UCL",
    "UCLM",
    "UNCORRECTEDDF",
    "UNPACK",
    "UNPACKPANEL",
    "UNTIL",
    "VAR",
    "VARARG",
    "VARARGS",
    "VARCHAR",
    "WEIGHT",
    "WHEN",
    "WHILE",
    "WILD",
    "XREF",
    "ZETA$",
    "[",
    "]",
    "^",
    "^<",
    "^=",
    "^>",
    "_ALL_",
    "_CHARACTER_",
    "_CHAR_",
    "_NUMERIC_",
    "_PAGE_",
    "_PDV_",
    "_TEMPORARY_$",
    "__PGSEGMENT__",
    "__PROCINSERT__",
    "{",
    "|",
    "||",
    "}",
    "~",
    "~<",
    "~=",
    "~>",
    "$$$",
};

static_assert(STATEMENT_KEYWORDS[KEYWORD_COUNT - 1] == "$$$" && STATEMENT_KEYWORDS[TOKEN_CLASS_COUNT] == "!");

// Class byte of keyword `code` (1-based): 50 for the value classes, 127 for
// the end marker "$$$", 10 for every other keyword, 0 outside the list.
inline constexpr uint8_t keyword_class(int code) {
  if (code < 1 || code > KEYWORD_COUNT) return 0;
  if ((code >= 2 && code <= 11)) return 50;  // NAMEX QS INT NBR COMPOUND FMT DATE TIME DATETIME MISSING
  if (code == KEYWORD_COUNT) return 127;     // "$$$"
  return 10;
}

// What the module hands to the host parser. Our parser needs only the keyword
// list; the header numbers say how many keywords and token classes it holds.
struct GrammarDescriptor {
  uint16_t header[4] = {1, 403, KEYWORD_COUNT, 6778};
  const std::string_view* keywords = STATEMENT_KEYWORDS.data();
  int32_t keyword_count = KEYWORD_COUNT;
  int32_t token_class_count = TOKEN_CLASS_COUNT;
};

// The per-statement callback's record: the handler and the parser's cursor.
struct StatementCallbackRecord {
  int32_t (*handler)(ProgramContext* program) = nullptr;
  void* cursor = nullptr;
};

}  // namespace kovdorv
