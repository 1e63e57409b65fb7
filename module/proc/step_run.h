// The state of one procedure step as the driver keeps it. One StepRun lives
// in the entry's frame for the whole step; the termination callback releases
// what outlives it. Its parts say who writes them:
// - StepStatement: the statements as parsed and compiled (front_end.cpp);
// - StepSetup: the statements and what the run's set-up fixes once on them
//   (program_setup.cpp, bounds.cpp, the start-up in entry.cpp) and every
//   pass, BY group and table only reads: the options, the parameters, the
//   derivative code, the readers and the bindings of the program's special
//   variables;
// - PassState: what a pass over the observations owns (model_source.cpp,
//   model_block.cpp): the program's record, the special variables' cells,
//   the input transfer and the error and note counts;
// - GroupState: what the loop over BY groups owns (entry.cpp, grid.cpp,
//   group_fit.cpp): the return codes, PDATA= per group, the step's analyses
//   (each with its own state, step_analysis.h) and what several of them
//   read of the group.
// Code that only reads the statements and the set-up takes
// `const StepSetup&` (StepRun::setup()).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/abi/program_records.h"
#include "module/abi/statement_records.h"
#include "module/host/kernel_calls.h"
#include "module/proc/curvature_step.h"
#include "module/proc/interrupt.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_analysis.h"

namespace kovdorv {

struct OutputObject;
struct GroupObservationStatistics;
struct ExpressionRequests;  // ESTIMATE and CONTRAST (additional_estimates.cpp)

// One PARMS parameter: its symbol and the starting values written for it.
struct StepParameter {
  std::string name;
  HostSymbol* symbol = nullptr;
  std::vector<double> values;                  // expanded value list (grid axis)
  HostSymbol* derivative = nullptr;            // d MODEL / d parameter, null when zero
  bool user_derivative = false;                // from a DER. statement
  bool from_pdata = false;                     // named only in PDATA=
  HostSymbol* generated_derivative = nullptr;  // the compiler's, null when zero
  HostSymbol* check_derivative = nullptr;      // CHECKDER: the DER. statement's, checked against the compiler's
};

// Whether PROFILE and BOOTSTRAP can refit the program from its text.
enum class RefitText : uint8_t {
  kUsable,
  kNone,     // the program has no text
  kAltered,  // a WHERE or FORMAT statement changes what the text means (warned)
};

struct StepStatement {
  int32_t compile_error = 0;
  int32_t memory_shortfall = 0;
  int32_t program_status = 0;
  OutputObject* output_manager = nullptr;
  StatementNode* statements = nullptr;
  const ProcOptions* proc = nullptr;
  DataSet* input_set = nullptr;
  HostSymList model_symbols;  // the one "MODEL." symbol
  HostSymbol* model_symbol = nullptr;
  HostSymbol* dependent = nullptr;
  std::string dependent_name;
  bool dependent_computed = false;  // the program assigns the dependent variable
  int32_t by_var_count = 0;
  // Program text gathered statement by statement (for the refit analyses).
  std::string program_text;
  int32_t model_count = 0;
  std::vector<int32_t> model_text_positions;
  std::vector<std::string> model_sources;  // each MODEL statement's text, in program order
  int32_t where_count = 0, format_count = 0, retain_count = 0, control_count = 0;
  bool profile_seen = false, bootstrap_seen = false;
  RefitText refit_text = RefitText::kUsable;
};

struct StepSetup : StepStatement {
  ProcOptionsRun options;
  bool noprint = false;
  std::vector<StepParameter> parameters;
  std::vector<ParamBound> bounds;
  bool check_derivatives = false;  // CHECKDER, with a DER. statement for every parameter
  const ParmsStatement* parms = nullptr;
  DataSet* pdata_set = nullptr;
  HostSymList parameter_symbols;
  CodeBlock derivative_block;
  // METHOD=NEWTON: the second derivatives of the prediction, packed lower
  // triangle ((a, b), b <= a, at a(a+1)/2 + b); null where it is 0.
  CodeBlock second_derivative_block;
  std::vector<HostSymbol*> second_derivatives;
  // CHECKDER with METHOD=NEWTON and a DER.a.b statement for every pair: the
  // user's second derivatives (same order), checked against the generated
  // ones that the fit uses.
  std::vector<HostSymbol*> check_second_derivatives;
  TransferMap* reader = nullptr;
  // Where the program's special variables live (cells of PassState, or
  // `unit_cell` when the program does not define them).
  double* predicted_value = nullptr;
  double* weight_value = nullptr;
  double* wgtjpj_value = nullptr;
  double* loss_value = nullptr;
  double* resid_value = nullptr;
  bool has_weight = false, has_wgtjpj = false, has_loss = false, has_resid = false;
  // The PLOTS request (plot_request.h); active when PLOTS is given and the
  // output has graphics.
  PlotRequestStore plot_request;
  bool plot_request_active = false;
  std::shared_ptr<ExpressionRequests> expression_requests;  // null without ESTIMATE and CONTRAST
  // The ID variables the program knows, in ID order (a block of the host's
  // main pool, given back at the end of the step).
  HostSymList* id_list = nullptr;
};

struct PassState {
  ProgramContext program;
  // The special variables' cells.
  double model_cell = 1, obs_cell = 0, n_cell = 0, sse_cell = 0, halve_cell = 0, iter_cell = 0;
  double unit_cell = 1;
  IoControl input_io{};
  int32_t pass_error_count = 0;
  int32_t execution_note_count = 0;
  uint8_t note_state = 0;  // 0 objective pass, 1 full pass with notes, 2 full pass after the cap
  int32_t fatal_execution = 0;
  bool program_running = false;
  bool optimizer_running = false;
};

// A return code that only rises: 0, 4 for a warning, or the code of a
// failure (combine_return_codes). Code raises it; everything else reads it
// as the plain code.
class ReturnCode {
 public:
  void raise(int32_t code) { value_ = combine_return_codes(value_, code); }
  operator int32_t() const { return value_; }  // NOLINT(google-explicit-constructor): read as the code

 private:
  int32_t value_ = 0;
};

struct GroupState {
  // The step's code: raised by the start-up and, as each BY group ends, by
  // the group's code (entry.cpp). `setup_rc`: the step's code when the
  // first group starts.
  ReturnCode rc;
  int32_t setup_rc = 0;
  // The running BY group's code: 0 when the group starts (entry.cpp),
  // raised by the group's steps (the grid search, the fit, its analyses,
  // the OUTPUT= rows), read by the ConvergenceStatus verdict.
  ReturnCode group_rc;
  int64_t by_group_count = 0;
  // The step's analyses beyond the fit, in the order they run (analyses.h).
  StepAnalyses analyses;
  bool refits_interrupted = false;  // an interrupt stopped the refits of PROFILE or BOOTSTRAP (bound_rerun.h)
  int64_t outest_position = 0;      // input position of the group (the BY values of OUTEST=, PROFDATA= and BOOT rows)
  double last_objective = 0;
  std::vector<double> best_start;                // starting values the grid search chose for the group
  std::vector<std::vector<double>> start_lists;  // grid axes, one per parameter
  // PDATA= read per BY group (its BY variables match the input's): the
  // reader of its Parameter and Estimate variables and the cells bound to it.
  bool pdata_by_group = false;
  TransferMap* pdata_reader = nullptr;
  std::vector<char> pdata_name;
  double pdata_estimate = 0;
  // DORVMEASURES: the solver of the curvature maximisations, kept for the
  // step (its extension set by the start-up).
  StepCurvatureSolver curvature_solver;
  // The observation statistics of the group's diagnostics (diag_pass.h),
  // null when the step asks for none.
  std::shared_ptr<GroupObservationStatistics> observation_statistics;
};

struct StepRun : StepSetup, PassState, GroupState {
  StepRun() { weight_value = wgtjpj_value = loss_value = resid_value = &unit_cell; }
  StepRun(const StepRun&) = delete;
  StepRun& operator=(const StepRun&) = delete;
  const StepSetup& setup() const { return *this; }
};

// The running step's state (through the step record), or null.
StepRun* current_step_run();

// Whether the step has a statement of kind S.
template <class S>
bool has_statement(const StepStatement& step) {
  for (const StatementNode* n = step.statements; n != nullptr; n = n->next)
    if (n->as<S>() != nullptr) return true;
  return false;
}

}  // namespace kovdorv
