// The procedure-statement parser of the host: turns the text of one step
// (from the procedure statement to RUN;) into the statement list of
// module/abi/statement_records.h, and serves the per-statement token
// services (first token, next token, label) while the parser calls the
// module's per-statement callback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "module/abi/statement_records.h"

namespace kovdorv {
struct ProgramObject;
}

namespace kov::lang {

// Return code of a step whose statements do not parse.
inline constexpr int PARSE_FAILED_RC = 3000;

// The step's statements do not fit in memory. Thrown by parse_step with the
// place of the statement it was reading; nothing of the step is kept.
class StepMemoryError : public std::bad_alloc {
 public:
  explicit StepMemoryError(kovdorv::SourcePlace place) : place_(place) {}
  const char* what() const noexcept override { return "the step's statements do not fit in memory"; }
  kovdorv::SourcePlace place() const { return place_; }

 private:
  kovdorv::SourcePlace place_;
};

// Parses one step. `first_line` and `first_column` give the place of the
// text's first character in the program file, so that every place and every
// error report names the file's own line and column. On a syntax error the
// step's errors hold each problem with its report and rc is 3000; the
// statements that did parse are kept. Throws StepMemoryError. The step
// keeps a copy of the text.
kovdorv::ParsedStep parse_step(std::string_view text, std::string_view file = {}, int first_line = 1,
                               int first_column = 1);
// The same for a text that outlives the step (the host's, which it holds
// while the step runs): the step reads it in place.
kovdorv::ParsedStep parse_lasting_step(std::string_view text, std::string_view file, int first_line);
// The same without the programming statements (read and checked, but with
// no node and no entry in the step's program): a look at the step's
// options, such as the data sets it names, costs a long program's
// statements nothing. Throws SourceError at a statement that cannot be read
// (past the limits of the program's expressions), after which the step's
// statements are not known.
kovdorv::ParsedStep parse_step_options(std::string_view text, std::string_view file, int first_line);

// All error reports of the step, one after another.
std::string syntax_error_report(const kovdorv::ParsedStep& step);

// Code of a keyword (1-based position in the keyword table) for an upper-case
// word; spellings that the table marks with a trailing '$' are found without
// it. 0 when the word is not a keyword.
int keyword_code(std::string_view upper_word);

// The step's programming statements as one text for the program compiler:
// the step's source with every other statement (and WHERE, unless asked for)
// blanked out, line ends kept, after an empty line for each line of the file
// before the step (program_source_lead of them). Compiled as text that starts
// at line 1 of the file, every statement keeps its file line and column, and
// statements that belong together (IF ... ELSE, DO ... END) are compiled
// together.
std::string program_source(const kovdorv::ParsedStep& step, bool include_where = false);
inline std::size_t program_source_lead(const kovdorv::ParsedStep& step) {
  return static_cast<std::size_t>(std::max(step.first_line - 1, 0));
}

// Where a programming statement begins: at its label when it has one, else
// at its first word.
kovdorv::SourcePlace label_place(const kovdorv::ParsedStep& step, const kovdorv::ProgramStatementText& statement);

// A programming statement's text in the step's source, from its first word
// through its ';', exactly as written.
std::string_view statement_text(const kovdorv::ParsedStep& step, const kovdorv::ProgramStatementText& statement);

// The statement with its label as written; compiled as text that starts at
// the returned line and column, it keeps the file's lines and columns.
struct StatementSource {
  std::string_view text;
  int line = 1;
  int column = 1;
};
StatementSource statement_source(const kovdorv::ParsedStep& step, const kovdorv::ProgramStatementText& statement);

// How the step uses a data set named by an option.
enum class DataSetUse {
  Input,   // DATA= of the procedure statement, PDATA= (DATA=) of PARMS
  Output,  // OUTEST=, OUT= of OUTPUT, PROFDATA= of PROFILE, BOOTDATA= (DATA=) of BOOTSTRAP
};

// Calls `visit` for every data-set option that is given, in statement order
// (within a statement in the order the record lists them), so the host can
// open or create each one and store it in the option's data_set.
void for_each_data_set(kovdorv::ParsedStep& step,
                       const std::function<void(kovdorv::DataSetOption&, DataSetUse)>& visit);

// ---- token services ---------------------------------------------------------

// First token of the statement the parser is handing to the callback (the
// procedure statement's first token is "DORV", also after PROC), or null.
kovdorv::ParseToken* parse_first_token(kovdorv::ParserHandle* parser, kovdorv::ProgramObject* program);
// The token after `token` in the same statement, or null after its ';'.
kovdorv::ParseToken* parse_next_token(kovdorv::ParserHandle* parser, kovdorv::ParseToken* token, void* cursor);
// Stores the statement's label (length 0 when it has none); returns 0.
int32_t parse_label(kovdorv::ParserHandle* parser, kovdorv::StatementLabel* label);

// Calls `handler` once per statement, in statement order, with `program` as
// its argument, making each statement the parser's current one. Returns the
// number of statements handed over.
int32_t run_statement_callbacks(kovdorv::ParsedStep& step, kovdorv::ParserHandle& parser,
                                int32_t (*handler)(kovdorv::ProgramContext*), kovdorv::ProgramContext* program,
                                kovdorv::StatementCallbackRecord* record = nullptr);

}  // namespace kov::lang
