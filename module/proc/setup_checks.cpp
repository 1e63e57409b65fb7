#include "module/proc/setup_checks.h"
#include "module/abi/messages.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "module/abi/host_services.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"

namespace kovdorv {
namespace {

void put_name(int32_t number, std::string_view name) {
  host_msg_put(kProcCatalogue, number, static_cast<int64_t>(name.size()), name.data());
}

std::string_view name_of(const HostSymbol* s) { return {s->name, s->name_length}; }

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }

// The offset of `name` as a whole word in `text` (any case), or npos.
size_t find_word(std::string_view text, std::string_view name) {
  if (name.empty()) return std::string_view::npos;
  for (size_t i = 0; i + name.size() <= text.size(); ++i) {
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = std::toupper(static_cast<unsigned char>(text[i + k])) == std::toupper(static_cast<unsigned char>(name[k]));
    if (!same) continue;
    const bool left = i == 0 || !is_name_char(text[i - 1]);
    const bool right = i + name.size() == text.size() || !is_name_char(text[i + name.size()]);
    if (left && right) return i;
  }
  return std::string_view::npos;
}

// The procedure's own variables and those the program may set for it:
// a name in underscores is never a misspelt data set variable.
bool procedure_name(std::string_view name) { return name.size() >= 2 && name.front() == '_' && name.back() == '_'; }

// Special variables whose value would come from the data set when it has
// them (_HALVE_ and _N_ may: the procedure sets them before each run).
constexpr const char* kGuardedSpecials[] = {"_MODEL_", "_OBS_", "_SSE_", "_ITER_"};

// A name the data set no longer supplies: the compiler leaves it alone.
void clear_input_marks(HostSymbol* s) {
  s->flags = static_cast<uint8_t>(s->flags & ~kSymInput);
  s->input_count = -1;
}

}  // namespace

// A name neither the data nor the program gives a value, with its place.
static void put_place(std::string_view name, ProgramPlace place) {
  host_msg_put(kProcCatalogue, proc_msg::kVariableWithoutValue, static_cast<int64_t>(name.size()), name.data(),
               static_cast<int64_t>(place.line), static_cast<int64_t>(place.column));
}

ProgramPlace first_use(StepRun& run, HostSymbol* symbol) {
  ProgramStatement* cursor = nullptr;
  for (ProgramStatement* st = host_code_next_stmt(&run.program, &cursor, 0, 0, nullptr, 0); st != nullptr;
       st = host_code_next_stmt(&run.program, &cursor, 0, 0, nullptr, 0)) {
    if (host_code_stmt_has_sym(&run.program, symbol, 0, st) == 0) continue;
    ProgramPlace place{st->line, st->column};
    const std::string_view text(st->text != nullptr ? st->text : "", static_cast<size_t>(st->text_length));
    const size_t at = find_word(text, name_of(symbol));
    if (at != std::string_view::npos && text.substr(0, at).find('\n') == std::string_view::npos)
      place.column += static_cast<int32_t>(at);
    return place;
  }
  return {};
}

int32_t check_program_variables(StepRun& run) {
  for (const char* name : kGuardedSpecials) {
    HostSymbol* s = host_sym_find(name, static_cast<int32_t>(std::strlen(name)), &run.program);
    if (s == nullptr || s->input_count <= 0) continue;
    put_name(proc_msg::kSpecialInData, name);
    clear_input_marks(s);
    run.rc.raise(RC_WARNING);  // a warning
  }
  // A parameter keeps its own value: the data set's variable of that name
  // is not read into it.
  for (StepParameter& p : run.parameters) {
    if (p.symbol->input_count <= 0) continue;
    put_name(proc_msg::kParameterInData, p.name);
    clear_input_marks(p.symbol);
    run.rc.raise(RC_WARNING);  // a warning
  }
  if (run.dependent != nullptr && run.dependent->input_count <= 0 && (run.dependent->flags & kSymAssigned) == 0) {
    host_msg_put(kProcCatalogue, proc_msg::kDependentNotFound);
    ProgramPlace place = first_use(run, run.dependent);
    for (const StatementNode* n = run.statements; n != nullptr && place.line == 0; n = n->next)
      if (const ModelStatement* m = n->as<ModelStatement>())
        place = {m->dependent.place.line, m->dependent.place.column};
    put_place(run.dependent_name, place);
    return 1;
  }
  // A variable the program reads that nothing gives a value is missing at
  // every observation: almost always a misspelt name. The step stops there.
  int32_t unknown = 0;
  for (HostSymbol* s = host_sym_first(&run.program); s != nullptr; s = s->next) {
    if (s->kind != kSymVariable || s->name == nullptr || s->name_length == 0) continue;
    const std::string_view name = name_of(s);
    if ((s->flags2 & kSymRead) == 0 || (s->flags & (kSymAssigned | kSymInitial | kSymArrayMember)) != 0) continue;
    if (s->input_count > 0 || s->param_index >= 0 || (s->flags3 & kSymParameter) != 0) continue;
    if (procedure_name(name) || name.front() == '@' || name.starts_with("DER.") || name.starts_with("MODEL.")) continue;
    // A name read by no statement of the program is read by an ESTIMATE or
    // CONTRAST expression, whose own checks name it at its place.
    const ProgramPlace place = first_use(run, s);
    if (place.line == 0) continue;
    put_place(name, place);
    ++unknown;
  }
  // So is a FORMAT statement's variable that is neither in the data nor
  // given a value: its format would show nowhere.
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const FormatStatement* f = n->as<FormatStatement>();
    if (f == nullptr) continue;
    for (const FormatItem& item : f->items)
      for (const NameRef& v : item.variables) {
        const HostSymbol* s = host_sym_find(v.name.data(), static_cast<int32_t>(v.name.size()), &run.program);
        if (s != nullptr && (s->input_count > 0 || s->param_index >= 0 ||
                             (s->flags & (kSymAssigned | kSymInitial | kSymArrayMember)) != 0))
          continue;
        if (procedure_name(v.name)) continue;
        put_place(v.name, {v.place.line, v.place.column});
        ++unknown;
      }
  }
  // And a LABEL statement's variable: a misspelt name would label nothing.
  // A name the program reads was named above already.
  for (HostSymbol* s = host_sym_first(&run.program); s != nullptr; s = s->next) {
    if (s->kind != kSymVariable || s->name == nullptr || s->name_length == 0) continue;
    if (s->attr == nullptr || s->attr->text == nullptr || s->attr->text_length <= 0) continue;
    if ((s->flags2 & kSymRead) != 0 || (s->flags & (kSymAssigned | kSymInitial | kSymArrayMember)) != 0) continue;
    if (s->input_count > 0 || s->param_index >= 0 || (s->flags3 & kSymParameter) != 0) continue;
    const std::string_view name = name_of(s);
    if (procedure_name(name)) continue;
    put_place(name, first_use(run, s));
    ++unknown;
  }
  return unknown > 0 ? 1 : 0;
}

// Whether `name` is one of the step's parameters (any case).
static bool is_parameter_name(const StepRun& run, std::string_view name) {
  for (const StepParameter& p : run.parameters)
    if (p.name.size() == name.size() && std::equal(name.begin(), name.end(), p.name.begin(), [](char a, char b) {
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        }))
      return true;
  return false;
}

// A DER. statement names the parameters of its derivative: DER.a or
// DER.a.b. One whose name holds another name (a misspelt parameter, a
// variable) would give a derivative nothing reads; it stops the step,
// named at its place.
static int32_t check_derivative_names(StepRun& run) {
  int32_t wrong = 0;
  for (HostSymbol* s = host_sym_first(&run.program); s != nullptr; s = s->next) {
    if (s->kind != kSymVariable || s->name == nullptr || (s->flags & kSymAssigned) == 0) continue;
    const std::string_view name = name_of(s);
    if (name.size() < 4 || std::toupper(static_cast<unsigned char>(name[0])) != 'D' ||
        std::toupper(static_cast<unsigned char>(name[1])) != 'E' ||
        std::toupper(static_cast<unsigned char>(name[2])) != 'R' || name[3] != '.')
      continue;
    std::string_view rest = name.substr(4);
    while (true) {
      const size_t dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      if (!is_parameter_name(run, part)) {
        const ProgramPlace place = first_use(run, s);
        const std::string_view given = name.substr(4);
        host_msg_put(kProcCatalogue, proc_msg::kDerivativeOfNonParameter, static_cast<int64_t>(given.size()),
                     given.data(), static_cast<int64_t>(place.line), static_cast<int64_t>(place.column),
                     static_cast<int64_t>(part.size()), part.data());
        ++wrong;
        break;
      }
      if (dot == std::string_view::npos) break;
      rest = rest.substr(dot + 1);
    }
  }
  return wrong;
}

int32_t check_parameters_and_derivatives(StepRun& run) {
  if (check_derivative_names(run) != 0) return 1;
  const CodeBlock& block = run.derivative_block;
  std::vector<StepParameter> kept;
  for (size_t k = 0; k < run.parameters.size(); ++k) {
    StepParameter& p = run.parameters[k];
    if (!p.user_derivative) put_name(proc_msg::kDerivativeGenerated, "DER." + p.name);
    if ((p.symbol->flags & kSymAssigned) != 0) {
      put_name(proc_msg::kParameterAssigned, p.name);
      run.rc.raise(RC_WARNING);  // a warning
    }
    const bool depends =
        p.user_derivative ||
        (block.has_derivative != nullptr && static_cast<int32_t>(k) < block.var_count ? block.has_derivative[k] != 0
                                                                                      : p.derivative != nullptr);
    if (depends) {
      kept.push_back(std::move(p));
      continue;
    }
    // The model does not depend on it: it is dropped and keeps its first
    // starting value for the program.
    put_name(proc_msg::kParameterUnused, p.name);
    run.rc.raise(RC_WARNING);  // a warning
    p.symbol->status = kSymDropped;
    p.symbol->flags3 = static_cast<uint8_t>(p.symbol->flags3 & ~kSymParameter);
    if (p.symbol->value != nullptr && !p.values.empty()) *p.symbol->value = p.values.front();
    HostSymbol* const gone[1] = {p.symbol};
    host_symlist_remove(&run.parameter_symbols, 1, gone, nullptr, &run.program);
  }
  run.parameters = std::move(kept);
  if (run.parameters.empty()) {
    host_msg_put(kProcCatalogue, proc_msg::kNoParameterLeft);
    return 1;
  }
  return 0;
}

}  // namespace kovdorv
