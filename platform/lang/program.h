// The model-program compiler: parses programming statements, keeps the
// symbols, generates exact first and second derivatives by source
// transformation, and runs the result as register bytecode over double cells.
//
// Life of a program: parse (Program::parse) -> optional declarations from the
// procedure (parameters, external cells, derivative requests, expressions) ->
// finalize() -> reset()/execute() per observation. A finalized program is
// immutable; Instance gives further threads their own cells.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/program_records.h"
#include "platform/lang/lexer.h"

namespace kov::lang {

using kovdorv::CodeBlock;
using kovdorv::HostSymbol;
using kovdorv::ProgramStatement;

// Limits that keep compiling a program within the stack: deeper programs are
// refused with a compile error at their place, where the compiler's reading
// comes to them. A statement stands inside at most this many IF, DO and
// SELECT statements.
inline constexpr int kMaxStatementNesting = 256;
// An expression nests at most this many levels: brackets (parentheses,
// function calls, subscripts, lists), prefix operators and the right sides
// of ** (<>, ><). The level past it is refused at the token that opens it.
inline constexpr int kMaxExpressionNesting = 256;
inline constexpr const char* kExpressionNestingWhat =
    "the expression (parentheses, function calls, operators) is nested";
// The longest path from an expression's top down to an operand, the operand
// counted, as written (constants are not folded first): a sum of this many
// terms is the longest flat sum.
inline constexpr int kMaxExpressionDepth = 5000;
inline std::string expression_too_deep_message() {
  return "the expression is more than " + std::to_string(kMaxExpressionDepth) + " operations deep";
}

// The tokens of a text as a reader asks for them: token k counted from the
// text's first, an End token for every k at and after its end. A token
// asked for stays where it is while further ones are read.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual const Token& at(std::size_t k) = 0;
  // Tokens before k are not asked for again.
  virtual void release_before(std::size_t k) { (void)k; }
};

// The compiler's reading of a text, building nothing, for a reader that
// would otherwise hold all of it (the step's parser holds a statement's
// tokens): a text past the limits above is refused with a SourceError at
// the place where its compilation refuses it, having read no further.
// `tokens` gives one statement of a program as the step's parser splits
// them, through its ';' (the first line of a DO or SELECT group, an ELSE, a
// WHEN or OTHERWISE and its statement, an END come alone), or one expression
// compiled by itself (a WHERE condition, each of ESTIMATE's and CONTRAST's).
// The reading knows no arrays, functions or types: a name before a bracket
// may be either. False when it stopped at another fault, which the
// compilation reports in its context, or at a statement without
// expressions (ARRAY, RETAIN, LENGTH ...); true when it read the text
// through.
bool read_statement_within_limits(TokenSource& tokens);
bool read_expression_within_limits(TokenSource& tokens);

// A compile error: message, place, and the formatted text with the source line
// and a caret. The procedure's return code for it is 3000.

class CompileError : public SourceError {
 public:
  CompileError(std::string message, int line, int column, std::string formatted)
      : SourceError(std::move(message), line, column), formatted_(std::move(formatted)) {}
  const std::string& formatted() const { return formatted_; }
  static constexpr int kReturnCode = 3000;

 private:
  std::string formatted_;
};

// While one lives on a thread, a compilation on that thread does not stop
// at a pending interrupt. For programs compiled on behalf of work that
// honours the interrupt itself (the refit engine stops its refits), where a
// compile error would misreport an interrupt as a program that cannot be
// built.
class InterruptsIgnoredWhileCompiling {
 public:
  InterruptsIgnoredWhileCompiling();
  ~InterruptsIgnoredWhileCompiling();
  InterruptsIgnoredWhileCompiling(const InterruptsIgnoredWhileCompiling&) = delete;
  InterruptsIgnoredWhileCompiling& operator=(const InterruptsIgnoredWhileCompiling&) = delete;
};

// Execution status of one run of the program.
enum ExecStatus : int {
  kExecOk = 0,
  kExecError = 1,     // domain errors in this observation (results set to missing, counted)
  kExecRejected = 2,  // DELETE: the program rejected the observation
  kExecFatal = 3,     // STOP, subscript out of range, runaway loop
};

struct ExecError {
  int line = 0, column = 0;
  int statement = -1;             // index of the top-level source statement
  const char* message = nullptr;  // e.g. "invalid argument to function LOG" (static text)
};

struct ExecResult {
  int status = kExecOk;
  int errors = 0;             // domain errors of this run
  int missing_generated = 0;  // statements whose result was missing because an operand was
  ExecError first;            // place of the first error (status 1 or 3)
};

class Program;
struct CompiledCode;
struct CodeSection;

// Cells of one thread. The main instance of a Program is owned by the Program
// and is what the symbols' value cells point into.
class Instance {
 public:
  explicit Instance(const Program& program);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  double& cell(const HostSymbol* s);       // this instance's cell of the symbol
  std::string& text(const HostSymbol* s);  // value of a character symbol in this instance
  void reset(int mode);                    // 1: start of a pass; 0: before each observation
  ExecResult execute(bool derivatives);
  ExecResult execute_expressions();  // compiled ESTIMATE/CONTRAST expressions

  // Block execution: the same section over up to kBlockSize observations at
  // once, one instruction at a time over all of them. Only for sections that
  // qualify (straight-line code without arrays or character values, and no
  // cell that carries a value from one observation to the next); the rest run
  // one observation at a time through execute().
  static constexpr int kBlockSize = kovdorv::kBlockSize;
  bool block_capable(bool derivatives) const;
  // Takes slot j (0 <= j < kBlockSize): the caller has done what it does before
  // execute() for one observation (reset(0), the data values, external cells)
  // and calls block_stage(j) in its place.
  void block_stage(int j);
  // What block_stage(j) does, as a plan the caller may follow itself: `count`
  // pairs (source, column), flat (source at [2k], column at [2k + 1]); staging
  // slot j copies *source into column[j] for every pair. Null (count 0) when
  // staging does more than these copies (a section runs one observation at a
  // time, so slots keep snapshots): then block_stage(j) must be called. Makes
  // the block storage; the plan holds until the block layout changes (at a
  // rebinding of the program's cells, reset(1)) or the instance is destroyed.
  double* const* block_stage_plan(int* count);
  // Runs slots 0..n-1 (derivatives: the section execute(true) would run). For a
  // section that does not qualify it only flags every slot: fetching the slots
  // in order then runs them one at a time as the caller would have.
  void block_run(int n, bool derivatives);
  // Makes slot j current: afterwards every cell the caller can observe (each
  // symbol's cell, each external's bound address, the data-input cells) holds
  // what it would hold had execute() run that observation alone, and the
  // result is what execute() would have returned. A slot flagged for re-run
  // is run again here by execute() from its staged values.
  ExecResult block_fetch(int j);
  // After block_run: the n results of a symbol's cell (nullptr when the section
  // does not compute the symbol: constants, constant derivatives, parameters,
  // inputs it only reads), valid until the next block_run, and per slot 1 when block_fetch(j) must be
  // used for that slot (its run met a missing or non-finite value or a domain
  // error, which the one-at-a-time path reports), else 0.
  const double* block_column(const HostSymbol* s) const;
  const std::uint8_t* block_rerun_flags() const;

  struct Block;  // block storage of this instance

 private:
  friend class Program;
  void ensure_block();
  void block_snapshot(int j);
  ExecResult block_rerun(int j);
  // The main instance's run of a section: the bound cells copied in, the
  // section run, the cells and texts the program assigns copied out.
  ExecResult run_bound(const CodeSection& section);
  const Program& program_;
  double* frame_ = nullptr;  // flat cells: symbols, constants, temporaries
  std::vector<double> own_;  // storage when this is not the main instance
  bool main_ = false;
  std::vector<std::string> strings_;  // character values, by string slot
  std::unique_ptr<Block> block_;
};

class Program {
 public:
  // Parses program text. Throws CompileError.
  static std::unique_ptr<Program> parse(std::string_view text, std::string file = {});
  // An empty program, for statements added later (append_statements).
  Program();
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Adds more programming statements (the procedure statement parser hands
  // them over one at a time). Throws CompileError.
  void append_statements(std::string_view text, int first_line = 1, int first_column = 1, std::string_view label = {});
  // The whole text the statements come from (for the source lines of error
  // messages), starting at line first_line of the file.
  void set_source(std::string_view text, std::string file, int first_line = 1);
  // The same for a text that outlives the program (the step's, which the
  // host holds for the whole step): read in place, not copied.
  void set_lasting_source(std::string_view text, std::string file, int first_line = 1);
  // A text that outlives the program, found `from` characters into the
  // texts appended after: a statement whose text it holds at that place is
  // not copied (the step's statements are read from the step's text).
  void share_text(std::string_view lasting, std::size_t from = 0);
  // Compiles an expression with a hidden result symbol (ESTIMATE, CONTRAST, WHERE).
  HostSymbol* add_expression(std::string_view text, std::string_view result_name, int line = 1, int column = 1);

  // Symbols.
  HostSymbol* find(std::string_view name) const;  // case-insensitive
  HostSymbol* define(std::string_view name, char kind, char type);
  HostSymbol* define_external(std::string_view name, double* address);  // rebinds an existing one
  HostSymbol* constant(double value, std::string_view text);
  HostSymbol* first_symbol() const;
  HostSymbol* add_parameter(std::string_view name, const std::vector<double>& values);
  const std::vector<HostSymbol*>& parameters() const { return parameters_; }
  std::vector<HostSymbol*> initial_value_symbols() const;  // category 30: RETAIN with values
  std::vector<HostSymbol*> symbols_with_prefix(std::string_view prefix) const;
  // Every symbol in the order made, literal constants and generated
  // derivatives too, whose host records are otherwise made only when asked
  // for (first_symbol walks the records made so far).
  std::vector<HostSymbol*> every_symbol() const;
  // The symbols `s` is computed from (through assignments and guarding
  // conditions, transitively), in first-appearance order.
  std::vector<HostSymbol*> dependencies(const HostSymbol* s) const;
  void declare_input(const std::vector<std::string>& names);  // variables of the input data set
  // Character variables of the input data set: symbols of these names hold
  // characters, whether they exist now or are made later (by statements
  // compiled afterwards or by the procedure). Call before the statements.
  void declare_character(const std::vector<std::string>& names);
  // Why a character input variable is not numeric (its data file and first
  // cell that is not a number): compile errors about the variable used as a
  // number end with it.
  void explain_character(std::string_view name, std::string why);
  // Gives a character symbol a blank-padded buffer of `length` bytes that the
  // host fills (a data set's reader); the main instance reads the symbol's
  // value from it on each run and writes it back when the program assigns it.
  // The symbol's value pointer and length then address the buffer. Returns
  // the buffer, or null when the symbol is not a character symbol.
  char* bind_text(HostSymbol* s, int length);
  // The length a LENGTH statement gives character variable `s`, 0 when none.
  int declared_length(const HostSymbol* s) const;

  // Derivatives of `functions` with respect to `variables`; order 101 or 201.
  // Fills the block (allocated by the caller) and returns 0, or throws CompileError.
  int derive(CodeBlock* block, const std::vector<HostSymbol*>& functions, const std::vector<HostSymbol*>& variables,
             int order);
  // Compiles hidden-result expressions with first derivatives w.r.t. params.
  int compile_expressions(CodeBlock* block, const std::vector<HostSymbol*>& results,
                          const std::vector<HostSymbol*>& params);

  // The runaway guard: an execution whose loops go back more than `limit`
  // times in one observation stops with a fatal error (10,000,000 unless set).
  void set_loop_limit(long limit);
  // Generates the code. Called once all requests are in; execute() calls it if needed.
  void finalize() {
    if (!code_) make_code();
  }
  bool finalized() const { return code_ != nullptr; }
  // Takes note of value cells that were pointed at the caller's memory after
  // finalize (reset(1) does this too).
  void refresh_bindings();

  // The main instance.
  void reset(int mode);
  ExecResult execute(bool derivatives);
  ExecResult execute_expressions();
  std::unique_ptr<Instance> new_instance() const;
  Instance& main_instance();  // finalizes; the instance reset()/execute() use

  // Statement walk.
  ProgramStatement* first_statement() const;
  bool statement_has_symbol(const ProgramStatement* st, const HostSymbol* s) const;

  // Listings.
  std::string list_program() const;                      // the source statements
  std::string list_code() const;                         // generated code, readable
  std::string list_block(const CodeBlock* block) const;  // derivative statements of a block
  std::string list_dependencies() const;
  std::string list_cross_reference() const;
  std::string list_bytecode(bool derivatives) const;  // the interpreter's instructions

  const std::string& file() const { return file_; }
  std::string format_error(int line, int column, std::string_view message) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend class Instance;
  void make_code();
  std::unique_ptr<Impl> impl_;
  std::string file_;
  std::vector<HostSymbol*> parameters_;
  std::unique_ptr<CompiledCode> code_;
  std::unique_ptr<Instance> main_;
  std::vector<int> block_inputs_;  // data-input cells the block layout was made for
};

}  // namespace kov::lang
