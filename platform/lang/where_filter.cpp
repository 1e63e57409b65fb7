/*
 * Turns the WHERE conditions of a step into a filter that decides, row by row, which observations
 * of a data set are kept. attach_where collects the conditions, and compile_where compiles them
 * into one separate Program and pairs each name they read with a variable of the table. The
 * resulting filter works through the program's own symbols: it copies a row's values into them,
 * runs the expressions and reads the results back. bind() must come before select(), since it
 * finds the variables' positions in the table.
 */
#include "platform/lang/where_filter.h"

#include <cstring>
#include <utility>

#include "platform/data/csv.h"
#include "platform/lang/lexer.h"
#include "platform/lang/program.h"

namespace kov::lang {

namespace {

using kovdorv::HostSymbol;

// results_ and the inputs point to symbols and text buffers obtained from program_, so the filter
// owns the program and keeps it for its whole life.
class WhereFilter : public ObservationFilter {
 public:
  struct Input {
    HostSymbol* symbol;
    std::string name;
    int var = -1;
    char* text = nullptr;  // character variables: the program's text buffer
  };

  WhereFilter(std::unique_ptr<Program> program, std::vector<HostSymbol*> results, std::vector<Input> inputs)
      : program_(std::move(program)), results_(std::move(results)), inputs_(std::move(inputs)) {}

  void bind(const Table& table) override {
    for (Input& in : inputs_) {
      // Positions are looked up by name at each bind, so the table may order its variables
      // differently from the one compiled against.
      in.var = table.find(in.name);
      if (in.var < 0)
        throw DataError("WHERE names " + in.name + ", which is not a variable of data set " + table.name + ".");
      const Variable& v = table.vars[static_cast<std::size_t>(in.var)];
      // Whether text is set records the type at compile time. The expressions were compiled for
      // that type, so a variable that changed it is refused.
      if ((v.type == VarType::character) != (in.text != nullptr))
        throw DataError("WHERE: variable " + in.name + " of data set " + table.name + " changed its type.");
    }
    program_->reset(1);
  }

  bool select(const Table& table, std::size_t row) override {
    program_->reset(0);
    const std::byte* record = table.record(row);
    for (const Input& in : inputs_) {
      const Variable& v = table.vars[static_cast<std::size_t>(in.var)];
      // The record is raw bytes, so values are copied out with memcpy, which needs no alignment of
      // the offset.
      if (in.text != nullptr) std::memcpy(in.text, record + v.offset, static_cast<std::size_t>(v.length));
      else std::memcpy(in.symbol->value, record + v.offset, sizeof(double));
    }
    program_->execute_expressions();
    for (const HostSymbol* r : results_) {
      // All conditions have been evaluated by now; the first one that is missing or 0 rejects the
      // row.
      const double v = *r->value;
      if (!(v == v) || v == 0.0) return false;  // missing or false
    }
    return true;
  }

 private:
  std::unique_ptr<Program> program_;
  std::vector<HostSymbol*> results_;
  std::vector<Input> inputs_;
};

// First place of `name` in the condition's text (for the message about it).
std::pair<int, int> place_of(const WhereCondition& c, const std::string& upper_name) {
  try {
    Lexer lex(c.text, LexOptions{.statement_comments = false});
    for (Token t = lex.next(); t.kind != TokKind::End; t = lex.next())
      if (t.kind == TokKind::Name && t.upper == upper_name)
        return {c.line + t.line - 1, t.line == 1 ? c.column + t.column - 1 : t.column};
  } catch (const SourceError&) {}
  return {c.line, c.column};
}

}  // namespace

std::unique_ptr<ObservationFilter> compile_where(const std::vector<WhereCondition>& conditions, const Table& table,
                                                 std::string_view source, const std::string& file, int first_line) {
  auto program = std::make_unique<Program>();
  program->set_source(source, file, first_line);
  std::vector<std::string> characters;
  for (const Variable& v : table.vars)
    if (v.type == VarType::character) characters.push_back(v.name);
  program->declare_character(characters);

  std::vector<HostSymbol*> results;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const WhereCondition& c = conditions[i];
    // Remembers the end of the symbol list, so that check_names looks only at symbols this
    // condition appended.
    const HostSymbol* last = nullptr;
    for (const HostSymbol* s = program->first_symbol(); s; s = s->next) last = s;
    // Every name the condition reads must be a variable of the data set:
    // one that is not is named first, also where the compilation failed
    // after reading it (a value without its quotes is compared with a
    // character variable as a number).
    const auto check_names = [&] {
      for (HostSymbol* s = last ? last->next : program->first_symbol(); s; s = s->next) {
        // Literals and names starting with '@', such as the result "@where1", do not come from the
        // data set.
        if (s->kind == kovdorv::kSymLiteral || s->name == nullptr || s->name[0] == '@') continue;
        std::string name(s->name, s->name_length);
        if (table.find(name) >= 0) continue;
        auto [line, column] = place_of(c, to_upper(name));
        std::string message = "WHERE uses " + name + ", which is not a variable of data set " + table.name +
                              "; WHERE selects observations by the data set's variables only";
        throw CompileError(message, line, column, program->format_error(line, column, message));
      }
    };
    try {
      results.push_back(program->add_expression(c.text, "@where" + std::to_string(i + 1), c.line, c.column));
    } catch (const CompileError&) {
      // If this finds an unknown name, its error replaces the caught one; otherwise the original
      // is thrown on.
      check_names();
      throw;
    }
    check_names();
  }

  std::vector<WhereFilter::Input> inputs;
  for (HostSymbol* s = program->first_symbol(); s; s = s->next) {
    if (s->kind == kovdorv::kSymLiteral || s->name == nullptr || s->name[0] == '@') continue;
    WhereFilter::Input in{s, std::string(s->name, s->name_length)};
    // find() cannot fail here, because check_names has passed for the symbols of every condition.
    const Variable& v = table.vars[static_cast<std::size_t>(table.find(in.name))];
    // A variable of length 0 still gets a buffer of one byte.
    if (v.type == VarType::character) in.text = program->bind_text(s, std::max<std::int32_t>(v.length, 1));
    inputs.push_back(std::move(in));
  }
  program->finalize();
  return std::make_unique<WhereFilter>(std::move(program), std::move(results), std::move(inputs));
}

void attach_where(const kovdorv::ParsedStep& step, DataSet& input) {
  std::vector<WhereCondition> conditions;
  for (const kovdorv::StatementNode& n : step.nodes)
    if (const auto* w = n.as<kovdorv::WhereStatement>())
      conditions.push_back({w->expression.text, w->expression.place.line, w->expression.place.column});
  if (conditions.empty()) return;
  try {
    input.set_where(compile_where(conditions, input.table(), step.source, step.file, step.first_line));
  } catch (const DataError& e) {
    // bind() found the data set unlike the one compiled against.
    throw CompileError(e.what(), conditions.front().line, conditions.front().column, e.what());
  }
}

}  // namespace kov::lang
