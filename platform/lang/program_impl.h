// Private state of a Program, shared by the parser, the derivative generator,
// the code generator and the listings.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "platform/lang/program.h"
#include "platform/lang/program_ir.h"

namespace kov::lang {

struct SymInfo {
  // The name as first written, in Program::Impl::texts, NUL-terminated (it
  // never moves); its full length is read to the NUL (the host record's
  // length stops at 65,535). Program::Impl::name_of reads it. Looked up
  // without regard to case, so no upper-case copy is kept. A generated
  // derivative's is made when first asked for (it is never looked up).
  // A literal constant's value is in its cell, initial values are in
  // Program::Impl::initial_values: few symbols have one.
  const char* name = nullptr;
  int record = -1;  // its host record in Program::Impl::syms, -1 until made (Program::Impl::record)
  int cell = -1;    // frame index
  // Generated derivative symbols: d(base)/d(dir1) or d2(base)/d(dir1)d(dir2).
  int base = -1;
  union {
    int dir1 = -1;  // of a generated derivative symbol (base >= 0), which holds a number
    int str_slot;   // of a character symbol (is_char): its string slot
  };
  int dir2 = -1;
  bool is_char : 1 = false;
  bool in_array : 1 = false;  // an element of an array
  bool retained : 1 = false;  // RETAIN, array initial values, sums
  bool carried : 1 = false;   // CONTROL: never reset, neither before an observation nor a pass
  bool has_init : 1 = false;
  bool assigned : 1 = false;          // the program assigns it
  bool assigned_numeric : 1 = false;  // given a numeric value somewhere
  bool read : 1 = false;              // the program reads it
  bool hidden : 1 = false;            // generated or expression result: not a user variable
  bool literal : 1 = false;
};
static_assert(sizeof(SymInfo) <= 32, "a symbol's compiler record grew past 32 bytes");

// Texts kept for the life of a program at addresses that never move: a
// symbol's name costs its characters, where a string in each symbol would
// cost its 32 bytes whatever the name's length.
class TextStore {
 public:
  // A copy of `text`, followed by a NUL.
  std::string_view keep(std::string_view text);

 private:
  StableStore<char> chars_;
};

// What a source statement does with a symbol: an entry of
// Program::Impl::statement_symbols, the symbol's id above two bits that say
// whether the statement assigns it and whether it reads it (neither: it only
// names it, as ARRAY or RETAIN do). The cross-reference is read from these
// entries, where a list of its own cost 8 bytes a use.
struct StatementSymbol {
  static constexpr std::uint32_t kAssigns = 1, kReads = 2;
  static constexpr int kShift = 2;
  // A program of at most 16 MB names far fewer symbols than this.
  static constexpr std::int64_t kMaxSymbols = std::int64_t{1} << (32 - kShift);
  static std::uint32_t entry(int symbol, std::uint32_t uses) {
    return (static_cast<std::uint32_t>(symbol) << kShift) | uses;
  }
  static int symbol(std::uint32_t entry) { return static_cast<int>(entry >> kShift); }
};

// A run of the program with its derivatives: `count` statements from `from`
// of the program's own (`source`) or of those the derivative generator made.
struct GeneratedPiece {
  std::uint32_t from = 0;
  std::uint32_t count = 0;
  bool source = false;
};

struct ExprDef {
  int result = -1;  // hidden result symbol
  int expr = -1;    // node
  int line = 0, column = 0;
};

// Frame: one flat array of doubles for symbols, constants and temporaries.
// Its addresses never move (reserved once), so value cells can be handed out
// before the code is generated.
class Frame {
 public:
  Frame();
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  int allocate(double init);
  double* data() const { return data_; }
  int size() const { return size_; }

 private:
  double* data_ = nullptr;
  int size_ = 0;
  int capacity_ = 0;
};

struct Program::Impl {
  // The symbols' host records in the order they were made (stable
  // addresses), linked through HostSymbol::next in that order. A user's
  // symbol has one from the start; a literal constant or a generated
  // derivative, which the procedure never looks for by walking the symbols,
  // only once asked for (record): a long program has one of each for nearly
  // every statement.
  std::deque<HostSymbol> syms;
  std::deque<kovdorv::SymbolAttr> attrs;  // labels and formats of the symbols that have them
  bool attributes_changed = false;        // a LABEL or FORMAT statement was read since the last publishing
  struct SymbolText {
    std::string label;
    std::string format;
  };
  std::map<int, SymbolText> symbol_texts;  // by symbol, of those a LABEL or FORMAT statement names
  std::deque<SymInfo> info;                // by id
  // RETAIN and array initial values, of the symbols with SymInfo::has_init
  // (0 for those not here: derivatives of retained symbols).
  std::unordered_map<int, double> initial_values;
  // The symbols' names and the source statements' texts; a generated
  // derivative's name is added when first asked for, also by const readers
  // (the compiler's tables serve one thread at a time).
  mutable TextStore texts;
  NumberIndex by_upper;  // symbols by their upper-case names
  std::vector<ArrayInfo> arrays;
  int user_arrays = -1;  // arrays of the program; derivative arrays follow
  std::unordered_map<std::string, int> array_by_upper;
  ExprPool pool;
  std::vector<Stmt> stmts;  // the program, top level
  // Loop back edges one execution may take before the runaway guard stops it.
  long loop_limit = 10000000;
  // The source statements in order; their texts (with the label prefix) are
  // in `texts` or the shared text. Their host records, linked in order, are
  // made when the procedure first walks them (statement_records): a long
  // program is walked only to name the place of an error.
  struct SourceStatement {
    const char* text = nullptr;  // "label: text" when the statement has a label
    std::uint32_t text_length = 0;
    std::uint32_t label_length = 0;  // > 0: text begins with the label and one separator
    std::int32_t line = 0;
    std::int32_t column = 0;
  };
  std::deque<SourceStatement> sources;
  std::deque<ProgramStatement> source_records;  // the first ones of sources, made by statement_records
  ProgramStatement* statement_records();        // the first, every source statement's made; null when none
  // By source statement: where the symbols it names begin in
  // statement_symbols, sorted; they end where the next statement's begin,
  // or at the end. The statement's host record (ProgramStatement::host)
  // points at its entry.
  std::deque<std::uint32_t> symbols_from;
  // Of the statements in sources, end to end: one entry a symbol
  // (StatementSymbol). Deques: lists that grow with the program leave no
  // room over from doubling.
  std::deque<std::uint32_t> statement_symbols;
  std::vector<ExprDef> exprs;
  std::vector<int> param_syms;
  int string_slots = 0;
  std::map<int, std::string> char_inits;  // RETAIN initial values of character symbols
  std::map<int, int> char_lengths;        // LENGTH of character symbols: an assigned value is cut to it
  std::string source;                     // the whole text, for error lines
  // Or, given by set_lasting_source, the text read in place: its first
  // character is at line source_first_line.
  std::string_view source_view;
  int source_first_line = 1;
  bool source_in_view = false;
  std::string_view lasting_text;  // see Program::share_text
  std::size_t lasting_from = 0;
  bool source_fixed = false;  // set_source was called
  std::string file;
  Frame frame;
  NumberIndex constants;  // the literal constants' symbols by their values' bits (constant_value)
  std::size_t constant_count = 0;
  std::set<std::string> char_inputs;                    // upper-case names of character input variables
  std::map<std::string, std::string> char_input_notes;  // upper-case name -> why it is not numeric
  struct TextCell {
    int sym;
    std::vector<char> bytes;  // blank-padded value, filled by the host
  };
  std::deque<TextCell> text_cells;  // stable addresses

  // Derivatives.
  std::vector<int> directions;  // symbol ids
  // The derivative symbols by what they are the derivative of: base and
  // directions (SymInfo::base, dir1, dir2), and the derivatives the
  // generator left without a symbol (skip_derivative), by their numbers
  // from kSkippedDerivative on.
  NumberIndex derivatives;
  std::size_t derivative_count = 0;
  // A derivative the generator found to be a constant that nothing reads,
  // and whose symbol the pruning would drop: what it is the derivative of.
  // In a long program nearly every statement has one, where a symbol would
  // cost its compiler record and its cell.
  struct SkippedDerivative {
    std::int32_t base;
    std::int16_t dir1, dir2;
  };
  static constexpr int kSkippedDerivative = 1 << 30;
  static constexpr int kMaxSkippedDirection = 0x7FFF;
  std::deque<SkippedDerivative> skipped_derivatives;
  std::size_t skipped_unmade = 0;  // of those, the ones that have no symbol since
  // The symbols made so far and the skipped derivatives that have none:
  // the number the next symbol would have had if every derivative had its
  // symbol. The names of the temporaries follow it, so that they do not
  // depend on which derivatives were skipped.
  std::size_t symbols_counted() const { return info.size() + skipped_unmade; }
  std::set<int> requested;  // derivative symbols handed out
  bool want_second = false;
  // The program's first statement gives _WEIGHT_ its default of 1 (made
  // once, by the first derivatives' or the code's generation).
  bool weight_default_added = false;
  void add_weight_default();
  std::deque<std::vector<int>> block_ints;  // storage for CodeBlock arrays
  std::deque<std::vector<kovdorv::DerivEntry>> block_entries;
  std::deque<std::vector<HostSymbol*>> block_syms;
  std::map<const CodeBlock*, std::vector<std::string>> block_listing;

  // Generated program (by the derivative generator; consumed by code generation).
  // The statements it changed or added are in `generated`; those it left as
  // they stand are read from `stmts`, not copied: generated_pieces lays the
  // two out in the order of the program, and with_derivatives() reads them.
  std::vector<Stmt> generated;
  std::vector<Stmt> generated_exprs;
  std::vector<GeneratedPiece> generated_pieces;
  // The program with its derivatives, piece after piece.
  using StatementSpans = std::vector<std::span<const Stmt>>;
  StatementSpans with_derivatives() const {
    StatementSpans parts;
    parts.reserve(generated_pieces.size());
    for (const GeneratedPiece& p : generated_pieces)
      parts.push_back(std::span<const Stmt>(p.source ? stmts : generated).subspan(p.from, p.count));
    return parts;
  }

  // Symbols.
  int new_symbol(const std::string& name, char kind, char type);  // with its host record
  int add_symbol(std::string_view name);                          // without: made when asked for
  int add_unnamed_symbol();  // a generated derivative's: its name made by name_of, not looked up
  // The host record of symbol `id`, made (and linked last) when first asked for.
  HostSymbol& record(int id);
  HostSymbol* made_record(int id) {
    const int r = info[static_cast<std::size_t>(id)].record;
    return r < 0 ? nullptr : &syms[static_cast<std::size_t>(r)];
  }
  const HostSymbol* made_record(int id) const { return const_cast<Impl*>(this)->made_record(id); }
  // What a symbol's record holds, or would hold when made.
  double* value_of(int id) const {
    const HostSymbol* r = made_record(id);
    return r != nullptr ? r->value : frame.data() + info[static_cast<std::size_t>(id)].cell;
  }
  int input_count_of(int id) const {
    const HostSymbol* r = made_record(id);
    return r != nullptr ? r->input_count : 0;
  }
  int param_index_of(int id) const {
    const HostSymbol* r = made_record(id);
    return r != nullptr ? r->param_index : -1;
  }
  bool literal_kind(int id) const {
    const HostSymbol* r = made_record(id);
    return r != nullptr ? r->kind == kovdorv::kSymLiteral : info[static_cast<std::size_t>(id)].literal;
  }
  // A generated symbol found to be a constant, or not: its record's kind follows.
  void set_literal(int id, bool literal);
  // Hands the labels and formats of the statements read so far to the symbols.
  void publish_attributes();
  int lookup(std::string_view name) const;  // -1 when absent, whatever the case of its letters
  void make_char(int id);
  int get_or_create(const std::string& name, int line, int column);
  int constant_symbol(double v, const std::string& text);
  int find_constant(double v) const;    // the symbol of constant_symbol(v), -1 when none was made
  double constant_value(int id) const;  // of a symbol constant_symbol made: its cell holds it
  int direction_index(int sym);
  int d1_symbol(int base, int dir);
  int d2_symbol(int base, int a, int b);                // a and b in either order
  int derivative_symbol(int base, int dir1, int dir2);  // dir2 -1 for a first derivative
  // The symbol of a derivative when it has one; else the derivative is
  // skipped: a number from kSkippedDerivative on, which derivative_symbol
  // turns into a symbol when one is asked for later. dir1 >= dir2.
  int skip_derivative(int base, int dir1, int dir2);
  // The symbol of a derivative, its skipped number, or -1 when neither.
  int find_derivative(int base, int dir1, int dir2) const;
  // The derivatives' entry for one (-1 while it has neither a symbol nor a
  // skipped number), with room made for one more.
  std::int32_t& derivative_slot(int base, int dir1, int dir2);
  static bool skipped(int id) { return id >= kSkippedDerivative; }
  std::string_view name_of(int id) const {
    const char* name = info[static_cast<std::size_t>(id)].name;
    return name != nullptr ? std::string_view(name) : derivative_name_of(id);
  }
  std::string_view derivative_name_of(int id) const;  // makes and keeps it
  std::string sym_name(int id) const { return std::string(name_of(id)); }
  // Whether expression node `e` has a character value: a string, a
  // concatenation, a character variable or array element, or a choice
  // whose first alternative is one.
  bool is_char(int e) const;

  // Parsing.
  void parse_text(std::string_view text, int line, int column, std::vector<Stmt>* out, bool record_sources);
  int parse_expression_text(std::string_view text, int line, int column);
  // "file:line:column: message" with the source line and a caret.
  std::string format_error(int line, int column, std::string_view message) const;
  [[noreturn]] void fail(int line, int column, const std::string& message) const;

  // Derivatives.
  void generate();  // fills `generated` (and literal marks) from stmts and the requests
};

// The compiler's look at Ctrl-C, made once per statement by the parser, the
// derivative generator and the code generator: a pending interrupt ends the
// compilation with a CompileError. The request stays pending, so the step's
// driver still sees it.
void poll_interrupt();

// Name of a derivative symbol for listings and lookup.
std::string derivative_name(std::string_view base, std::string_view d1, std::string_view d2 = {});

}  // namespace kov::lang
