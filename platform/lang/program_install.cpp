// Vector 148: the program compiler, its symbols and the execution of the
// model program, served from kov::lang::Program.
#include "platform/lang/program_install.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/abi/host_services.h"
#include "module/abi/program_records.h"
#include "module/abi/statement_records.h"
#include "platform/core/host.h"
#include "platform/core/log.h"
#include "platform/core/service_table.h"
#include "platform/data/csv.h"
#include "platform/data/data_services.h"
#include "platform/data/dataset.h"
#include "platform/data/library.h"
#include "platform/lang/format_statement.h"
#include "platform/lang/output_names.h"
#include "platform/lang/program.h"
#include "platform/lang/statement.h"
#include "platform/lang/statement_install.h"
#include "platform/lang/where_filter.h"

namespace kov {

namespace {

using namespace kovdorv;
using lang::CompileError;
using lang::ExecResult;
using lang::Program;

Host* g_host = nullptr;

// Everything the compiler keeps for one step.
struct Session {
  std::unique_ptr<Program> prog = std::make_unique<Program>();
  ParsedStep step;
  ParserHandle handle;
  ProgramObject object;
  CompilerStatus status;
  std::deque<std::vector<HostSymbol*>> lists;
  std::deque<SymbolAttr> attrs;
  int error_flag_local = 0;
  // Execution bookkeeping.
  ExecResult last;
  bool last_notes = false;
  // Notes on the program's errors: a failure recurs at the same place in
  // every pass over the data, so each place is noted once in the step, and
  // after kProgramErrorNotes places one line says that further notes are
  // suppressed.
  std::set<std::pair<int, int>> noted_places;
  bool further_notes_suppressed = false;
  std::map<std::pair<int, int>, std::pair<int, std::string>> pass_errors;  // place -> count, message
  std::vector<HostSymbol*> deps;
  const HostSymbol* deps_of = nullptr;
  // The main instance, once the program is final (block execution asks for
  // it per observation).
  lang::Instance* main = nullptr;
};

thread_local Session* t_last = nullptr;

constexpr std::size_t kProgramErrorNotes = 20;

Session* session(ProgramContext* ctx) { return ctx ? static_cast<Session*>(ctx->host) : nullptr; }
Session* session(ProgramObject* obj) { return obj ? static_cast<Session*>(obj->host) : nullptr; }

void set_error(Session* s) {
  if (s && s->status.error_flag) *s->status.error_flag = 1;
}

void log_error(const std::string& formatted) {
  if (!g_host) return;
  std::size_t nl = formatted.find('\n');
  g_host->log().write(LogKind::Error, formatted.substr(0, nl));
  while (nl != std::string::npos && nl + 1 < formatted.size()) {
    std::size_t next = formatted.find('\n', nl + 1);
    g_host->log().write(LogKind::Plain,
                        formatted.substr(nl + 1, next == std::string::npos ? std::string::npos : next - nl - 1));
    nl = next;
  }
}

void listing(const std::string& text) {
  if (!g_host) return;
  // A blank line sets each listing apart from what comes before it.
  g_host->log().listing("", true);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    g_host->log().listing(std::string_view(text).substr(start, nl - start), true);
    start = nl + 1;
  }
}

// ---- symbol lists ------------------------------------------------------------------------

std::vector<HostSymbol*>* storage(Session* s, HostSymList* list) {
  if (list->host == nullptr) {
    s->lists.emplace_back();
    list->host = &s->lists.back();
  }
  return static_cast<std::vector<HostSymbol*>*>(list->host);
}

void sync(HostSymList* list, std::vector<HostSymbol*>* v) {
  list->items = v->data();
  list->count = static_cast<int32_t>(v->size());
  list->capacity = static_cast<int32_t>(std::max<std::size_t>(v->capacity(), 1));
}

void list_assign(Session* s, HostSymList* list, const std::vector<HostSymbol*>& syms) {
  auto* v = storage(s, list);
  *v = syms;
  sync(list, v);
}

std::vector<HostSymbol*> list_items(const HostSymList* list) {
  if (list == nullptr || list->items == nullptr) return {};
  return std::vector<HostSymbol*>(list->items, list->items + list->count);
}

int32_t symlist_init(HostSymList* list, int32_t capacity, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  auto* v = storage(s, list);
  v->clear();
  v->reserve(static_cast<std::size_t>(std::max(capacity, 1)));
  sync(list, v);
  return 0;
}

int32_t symlist_add(HostSymList* list, HostSymbol* sym, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  auto* v = storage(s, list);
  if (list->items != v->data()) *v = list_items(list);  // a copied list record shares no storage
  v->push_back(sym);
  sync(list, v);
  return 0;
}

int32_t symlist_add_unique(HostSymList* list, HostSymbol* sym, ProgramContext* ctx) {
  auto items = list_items(list);
  if (std::find(items.begin(), items.end(), sym) != items.end()) return 0;
  return symlist_add(list, sym, ctx);
}

int32_t symlist_remove(HostSymList* list, int32_t count, HostSymbol* const* syms, HostSymList*, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  auto items = list_items(list);
  for (int32_t i = 0; i < count; ++i) items.erase(std::remove(items.begin(), items.end(), syms[i]), items.end());
  list_assign(s, list, items);
  return 0;
}

int32_t symlist_collect(HostSymList* list, int32_t category, int32_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  if (category == kCategoryParameters) list_assign(s, list, s->prog->parameters());
  else if (category == kCategoryInitialValues) list_assign(s, list, s->prog->initial_value_symbols());
  else list_assign(s, list, {});
  return 0;
}

int32_t symlist_from_items(HostSymList* list, int32_t count, const ParsedOperand* items, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  std::vector<HostSymbol*> syms;
  for (int32_t i = 0; i < count; ++i) {
    const ParsedOperand& op = items[i];
    if (op.is_number) {
      syms.push_back(s->prog->constant(op.value, op.name));
    } else {
      HostSymbol* sym = s->prog->find(op.name);
      if (!sym) sym = s->prog->define(op.name, kSymVariable, 'n');
      syms.push_back(sym);
    }
  }
  list_assign(s, list, syms);
  return 0;
}

int32_t symlist_from_option(HostSymList* list, const NameList* names, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list) return -1;
  std::vector<HostSymbol*> syms;
  if (names)
    for (const NameRef& n : names->names) {
      HostSymbol* sym = s->prog->find(n.name);
      if (!sym) sym = s->prog->define(n.name, kSymVariable, 'n');
      syms.push_back(sym);
    }
  list_assign(s, list, syms);
  return 0;
}

int32_t symlist_bind(HostSymList* list, double** cells, ProgramContext*) {
  if (!list || !cells) return -1;
  for (int32_t i = 0; i < list->count; ++i) cells[i] = list->items[i] ? list->items[i]->value : nullptr;
  return 0;
}

int32_t symlist_to_array(HostSymList* list, void** array, ProgramContext*) {
  if (!list || !array) return -1;
  for (int32_t i = 0; i < list->count; ++i) array[i] = list->items[i];
  return 0;
}

int32_t sym_prefix(HostSymList* list, const char* prefix, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !list || !prefix) return -1;
  auto items = list_items(list);
  for (HostSymbol* sym : s->prog->symbols_with_prefix(prefix))
    if (std::find(items.begin(), items.end(), sym) == items.end()) items.push_back(sym);
  list_assign(s, list, items);
  return 0;
}

// ---- symbols -------------------------------------------------------------------------------

HostSymbol* sym_find(const char* name, int32_t length, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !name) return nullptr;
  HostSymbol* sym = s->prog->find(std::string_view(name, static_cast<std::size_t>(std::max(length, 0))));
  // A character variable the program computes gets a text buffer of its
  // length when it is looked up: its value pointer then addresses the text
  // each run leaves (an output data set may take it). Input variables have
  // theirs from the reader.
  if (sym != nullptr && sym->kind == kSymVariable && sym->type == 'c' && sym->input_count <= 0)
    s->prog->bind_text(sym, std::max<int32_t>(sym->length, 1));
  return sym;
}

HostSymbol* sym_define(const char* name, int32_t length, int32_t kind, int32_t type, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !name) return nullptr;
  return s->prog->define(std::string_view(name, static_cast<std::size_t>(std::max(length, 0))), static_cast<char>(kind),
                         static_cast<char>(type));
}

HostSymbol* var_define(const char* name, int32_t length, int32_t, int32_t, double* address, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !name) return nullptr;
  return s->prog->define_external(std::string_view(name, static_cast<std::size_t>(std::max(length, 0))), address);
}

HostSymbol* sym_const(double value, const char* text, int32_t length, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return nullptr;
  return s->prog->constant(value, text ? std::string_view(text, static_cast<std::size_t>(std::max(length, 0))) : "");
}

int32_t sym_indexed_name(char* buffer, const char* prefix, int32_t prefix_length, int32_t index, int32_t) {
  if (!buffer) return -1;
  std::string name(prefix ? std::string_view(prefix, static_cast<std::size_t>(std::max(prefix_length, 0))) : "");
  name += std::to_string(index);
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<int32_t>(name.size());
}

SymbolAttr* sym_new_attr(ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return nullptr;
  s->attrs.emplace_back();
  return &s->attrs.back();
}

HostSymbol* sym_first(ProgramContext* ctx) {
  Session* s = session(ctx);
  return s ? s->prog->first_symbol() : nullptr;
}

const std::vector<HostSymbol*>& deps_of(Session* s, HostSymbol* sym) {
  if (s->deps_of != sym) {
    s->deps = s->prog->dependencies(sym);
    s->deps_of = sym;
  }
  return s->deps;
}

int32_t sym_has_deps(ProgramObject* obj, HostSymbol* sym, int32_t, int32_t, int32_t) {
  Session* s = session(obj);
  if (!s || !sym) return 0;
  return deps_of(s, sym).empty() ? 0 : 1;
}

HostSymbol* sym_next_dep(ProgramObject* obj, HostSymbol* sym, HostSymbol* previous, int32_t, int32_t) {
  Session* s = session(obj);
  if (!s || !sym) return nullptr;
  const auto& d = deps_of(s, sym);
  if (previous == nullptr) return d.empty() ? nullptr : d.front();
  auto it = std::find(d.begin(), d.end(), previous);
  if (it == d.end() || ++it == d.end()) return nullptr;
  return *it;
}

// ---- context and parsing ---------------------------------------------------------------------

int32_t code_init(CompilerStatus* status, ProgramContext* ctx) {
  if (!ctx) return -1;
  auto* s = new Session();
  if (status) s->status = *status;
  if (!s->status.error_flag) s->status.error_flag = &s->error_flag_local;
  s->object.host = s;
  s->object.parser = &s->handle;
  ctx->program = &s->object;
  ctx->status = s->status;
  ctx->host = s;
  return 0;
}

int32_t code_free(ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return 0;
  if (t_last == s) t_last = nullptr;
  delete s;
  ctx->host = nullptr;
  ctx->program = nullptr;
  return 0;
}

// Why variable j of a data set is character: the first cell that is not a
// number, with its place in the data file.
std::string why_character(const kov::Table& table, int j) {
  const std::string& name = table.vars[static_cast<std::size_t>(j)].name;
  const std::string file = table.path.empty() ? std::string("the data set") : "data file " + table.path;
  auto place = [&](std::size_t r) {
    const std::uint32_t line = table.line_of(r);
    return (line ? "line " + std::to_string(line) : "observation " + std::to_string(r + 1)) + ", field " +
           std::to_string(j + 1);
  };
  for (std::size_t r = 0; r < table.nobs; ++r) {
    std::string_view cell = table.text(r, j);
    if (kov::reads_as_number(cell)) continue;
    std::string shown(cell.substr(0, 40));
    if (cell.size() > 40) shown += "...";
    return "variable " + name + " of " + file + " is character: " + place(r) + " holds '" + shown +
           "', which is not a number";
  }
  // Every cell reads as a number or a missing one: a word for a missing
  // number in quotes ("NA") is text, and made the column character.
  for (std::size_t r = 0; r < table.nobs; ++r) {
    const std::string_view cell = table.text(r, j);
    double value;
    if (cell.empty() || cell == "." || kov::parse_number(cell, value)) continue;
    return "variable " + name + " of " + file + " is character: " + place(r) + " holds \"" + std::string(cell) +
           "\" in quotes, which is text (a missing number is written without quotes)";
  }
  return "variable " + name + " of " + file + " is declared character";
}

// Compiles the step's programming statements, PARMS and the ESTIMATE and
// CONTRAST expressions. Returns false after reporting a compile error.
bool compile_step(Session* s) {
  Program& p = *s->prog;
  ParsedStep& step = s->step;
  if (g_host) {
    // The host holds the step's text for the whole step, which the program
    // does not outlive; the program's text (program_source) has the lines of
    // the file before the step in front of it.
    const std::string& text = g_host->step_source().text;
    p.set_lasting_source(text, step.file, step.first_line);
    if (step.source.size() >= text.size())
      p.share_text(text, lang::program_source_lead(step) + step.source.size() - text.size());
  }
  // Character variables of DATA= hold characters in the program too.
  if (const ProcOptions* proc = step.proc();
      proc && proc->data.given && proc->data.data_set && proc->data.data_set->host) {
    const kov::Table& table = kov::DataSet::of(proc->data.data_set)->table();
    std::vector<std::string> names;
    for (const Variable& v : table.vars)
      if (v.type == VarType::character) names.push_back(v.name);
    p.declare_character(names);
    for (std::size_t j = 0; j < table.vars.size(); ++j)
      if (table.vars[j].type == VarType::character)
        p.explain_character(table.vars[j].name, why_character(table, static_cast<int>(j)));
  }
  try {
    // The programming statements in one text with the file's lines and
    // columns, so that IF ... ELSE and DO ... END span statements. WHERE is
    // left out: the data layer selects the observations.
    bool any = false;
    for (const ProgramStatementText& st : step.program) any = any || st.kind() != StatementKind::Where;
    if (any) p.append_statements(lang::program_source(step, false), 1, 1);
    int est = 0, con = 0;
    for (StatementNode* n = step.first(); n; n = n->next) {
      if (auto* parms = n->as<ParmsStatement>()) {
        for (std::size_t g = 0; g < parms->groups.size(); ++g) {
          const ParmGroup& grp = parms->groups[g];
          const std::vector<double>* values = &grp.values;
          for (std::size_t h = g; !grp.has_values && h < parms->groups.size(); ++h)
            if (parms->groups[h].has_values) {
              values = &parms->groups[h].values;
              break;
            }
          for (const NameRef& name : grp.names) p.add_parameter(name.name, *values);
        }
      } else if (auto* e = n->as<EstimateStatement>()) {
        ++est;
        e->result_symbols.clear();
        // One expression is what an ESTIMATE holds; further ones get names
        // of their own, and the procedure refuses the statement.
        int k = 0;
        for (const ExpressionText& x : e->expressions) {
          std::string name = "@est" + std::to_string(est);
          if (k++ > 0) name += "." + std::to_string(k);
          e->result_symbols.push_back(p.add_expression(x.text, name, x.place.line, x.place.column));
        }
      } else if (auto* c = n->as<ContrastStatement>()) {
        ++con;
        c->result_symbols.clear();
        int k = 0;
        for (const ExpressionText& x : c->expressions)
          c->result_symbols.push_back(p.add_expression(x.text, "@con" + std::to_string(con) + "." + std::to_string(++k),
                                                       x.place.line, x.place.column));
      }
    }
  } catch (const CompileError& e) {
    log_error(e.formatted());
    return false;
  }
  return true;
}

// Opens (input) or makes (output) every data set the step names, in the
// running step's data library, and hands the library the step's BY
// statement. False after an error line when a data set cannot be opened.
bool open_data_sets(ParsedStep& step) {
  DataLibrary* library = DataLibrary::current();
  if (library == nullptr) return true;
  bool ok = true;
  auto report = [&](const DataSetOption& option, const std::string& message) {
    ok = false;
    if (g_host)
      g_host->log().write(LogKind::Error, step.file + ":" + std::to_string(option.place.line) + ":" +
                                              std::to_string(option.place.column) + ": " + message);
  };
  std::vector<std::pair<const DataSetOption*, const kov::DataSet*>> outputs;
  lang::for_each_data_set(step, [&](DataSetOption& option, lang::DataSetUse use) {
    try {
      kov::DataSet* d =
          use == lang::DataSetUse::Input ? library->open_input(option.name) : library->create_output(option.name);
      option.data_set = d != nullptr ? d->stream() : nullptr;
      if (d != nullptr && use == lang::DataSetUse::Output) outputs.emplace_back(&option, d);
    } catch (const DataMemoryError& e) {
      // The memory error of the step (1016), not a fault of the program.
      report(option, e.what());
      if (g_host) g_host->set_rc(kMemoryErrorRc);
    } catch (const DataError& e) {
      report(option, e.what());
    }
  });
  // An output never replaces a data set the step reads.
  for (const auto& [option, d] : outputs)
    if (std::string why = library->replaced_input(*d); !why.empty()) report(*option, why);
  // Nor does one output replace another (OUTEST=o and OUTPUT OUT=o). Two
  // PROFILE statements (or two BOOTSTRAP statements) that name the same data
  // set name one output: the last statement's name is the one written.
  auto repeatable_kind = [&](const DataSetOption* option) {
    for (StatementNode& n : step.nodes) {
      if (auto* pr = n.as<ProfileStatement>(); pr != nullptr && &pr->profdata == option) return 1;
      if (auto* b = n.as<BootstrapStatement>(); b != nullptr && &b->bootdata == option) return 2;
    }
    return 0;
  };
  for (std::size_t i = 1; i < outputs.size(); ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (std::string why = library->shared_output(*outputs[i].second, *outputs[j].second); !why.empty()) {
        const int kind = repeatable_kind(outputs[i].first);
        if (kind != 0 && kind == repeatable_kind(outputs[j].first)) continue;
        report(*outputs[i].first, why);
        break;
      }
  // OUTPUT statements: new variables named apart from the input's, before
  // any data set is written.
  const ProcOptions* options = step.proc();
  const kov::DataSet* input =
      options && options->data.given && options->data.data_set ? kov::DataSet::of(options->data.data_set) : nullptr;
  for (const lang::OutputStatementFault& f : lang::check_output_statements(step, input ? &input->table() : nullptr)) {
    ok = false;
    if (g_host)
      g_host->log().write(LogKind::Error, step.file + ":" + std::to_string(f.place.line) + ":" +
                                              std::to_string(f.place.column) + ": " + f.message + ".");
  }
  // WHERE selects the DATA= observations before the BY groups are formed.
  if (const ProcOptions* proc = step.proc(); ok && proc && proc->data.given && proc->data.data_set) {
    try {
      lang::attach_where(step, *kov::DataSet::of(proc->data.data_set));
    } catch (const CompileError& e) {
      ok = false;
      log_error(e.formatted());
    }
  }
  // FORMAT: how the input's variables are shown in this step.
  if (const ProcOptions* proc = step.proc(); ok && proc && proc->data.given && proc->data.data_set)
    for (const lang::FormatFault& f : lang::attach_formats(step, *kov::DataSet::of(proc->data.data_set))) {
      ok = false;
      if (g_host)
        g_host->log().write(LogKind::Error, step.file + ":" + std::to_string(f.place.line) + ":" +
                                                std::to_string(f.place.column) + ": " + f.message + ".");
    }
  // BY variables the input does not have: named with their place before any
  // output data set is made for them.
  if (const ProcOptions* proc = step.proc(); proc && proc->data.given && proc->data.data_set)
    for (const kovdorv::ByVariable& b : proc->by)
      if (kov::DataSet::of(proc->data.data_set)->table().find(b.name.name) < 0) {
        ok = false;
        if (g_host)
          g_host->log().write(LogKind::Error, step.file + ":" + std::to_string(b.name.place.line) + ":" +
                                                  std::to_string(b.name.place.column) + ": BY variable " + b.name.name +
                                                  " is not in data set " +
                                                  kov::DataSet::of(proc->data.data_set)->name() + ".");
      }
  if (const ProcOptions* proc = step.proc()) {
    kov::ByStatement by;
    for (const kovdorv::ByVariable& b : proc->by) by.vars.push_back({b.name.name, b.descending});
    by.notsorted = proc->by_notsorted;
    library->set_by(std::move(by));
  }
  return ok;
}

// The step's memory error (1016): the log says what of the step did not fit,
// at `place`, or at the step's start when it is unset.
void log_step_memory(kovdorv::SourcePlace place, const std::string& what) {
  const StepSource& src = g_host->step_source();
  if (place.line <= 0) place = {src.first_line, 1, 0};
  g_host->log().write(LogKind::Error, src.file + ":" + std::to_string(place.line) + ":" + std::to_string(place.column) +
                                          ": the DORV step does not fit in memory: " + what + ".");
  g_host->set_rc(kMemoryErrorRc);
}

// The step's statements or its program do not fit in memory: what was made
// of them is dropped, and the step ends with the memory error, named at the
// statement being read, or at the step's start when its program was being
// compiled (`place` unset).
void report_step_memory(Session* s, kovdorv::SourcePlace place) {
  s->step = ParsedStep{};
  s->prog = std::make_unique<Program>();
  log_step_memory(place, place.line > 0 ? "its statements could not be read beyond this one"
                                        : "its model program could not be compiled");
}

int32_t code_parse(GrammarDescriptor*, CallRecord* source, int64_t, int64_t, int64_t, StatementCallback callback,
                   void* callback_data, int32_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !g_host) return -1;
  bool parsed = false;
  try {
    s->step = lang::parse_running_step(*g_host);
    parsed = s->step.ok() && open_data_sets(s->step) && compile_step(s);
  } catch (const lang::StepMemoryError& e) {
    report_step_memory(s, e.place());
  } catch (const std::bad_alloc&) {
    report_step_memory(s, kovdorv::SourcePlace{});
  }
  if (!parsed) {
    if (source) source->parse_error = 1;
    set_error(s);
    return 0;
  }
  s->handle.step = &s->step;
  lang::run_statement_callbacks(s->step, s->handle, callback, ctx,
                                static_cast<StatementCallbackRecord*>(callback_data));
  if (source) source->first_statement = s->step.first();
  return 0;
}

ProgramStatement* code_next_stmt(ProgramContext* ctx, ProgramStatement** cursor, int64_t, int64_t, StatementText* text,
                                 int64_t) {
  Session* s = session(ctx);
  if (!s || !cursor) return nullptr;
  ProgramStatement* st = *cursor ? (*cursor)->next : s->prog->first_statement();
  *cursor = st;
  if (text) {
    text->length = st ? static_cast<int32_t>(st->text_length) : 0;
    text->text = st ? st->text : nullptr;
  }
  return st;
}

int32_t code_stmt_has_sym(ProgramContext* ctx, HostSymbol* sym, int64_t, ProgramStatement* st) {
  Session* s = session(ctx);
  return s && s->prog->statement_has_symbol(st, sym) ? 1 : 0;
}

// ---- compilation --------------------------------------------------------------------------------

// Marks the symbols named like variables of the input data set. A symbol
// whose input count is negative is one the procedure keeps from the data
// (a parameter, or one of its own variables): it stays unmarked.
void mark_inputs(Program& prog, const kov::DataSet& ds) {
  for (HostSymbol* sym = prog.first_symbol(); sym; sym = sym->next) {
    if (sym->kind == kSymLiteral || sym->name == nullptr || sym->name[0] == '@' || sym->input_count != 0) continue;
    int32_t var = ds.find_var(std::string_view(sym->name, sym->name_length));
    if (var > 0) {
      sym->input_count = var;
      sym->flags |= kSymInput;
    }
  }
}

int32_t input_declare(kovdorv::DataSet* input, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !input || !input->host) return 0;
  mark_inputs(*s->prog, *kov::DataSet::of(input));
  return 0;
}

int32_t input_bind(kovdorv::DataSet* input, TransferMap** reader, void*, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !input || !input->host) return -1;
  kov::DataSet* ds = kov::DataSet::of(input);
  // Names defined after the declaration (ID variables, for one) are loaded too.
  mark_inputs(*s->prog, *ds);
  std::vector<HostSymbol*> vars;
  for (HostSymbol* sym = s->prog->first_symbol(); sym; sym = sym->next)
    if (sym->input_count > 0 && sym->kind != kSymDerivative) vars.push_back(sym);
  kov::Reader* r = ds->create_reader(static_cast<int>(std::max<std::size_t>(vars.size(), 1)));
  for (HostSymbol* sym : vars) {
    const Variable& v = ds->table().vars[static_cast<std::size_t>(sym->input_count - 1)];
    if (v.type == VarType::character) {
      // Character values go to the symbol's text buffer; a symbol the program
      // uses as a number cannot take them and keeps its own value. A LENGTH
      // statement shorter than the data's cuts the values read to it.
      const int declared = s->prog->declared_length(sym);
      const int32_t length = declared > 0 ? std::min<int32_t>(v.length, declared) : v.length;
      if (char* text = s->prog->bind_text(sym, std::max<int32_t>(length, 1))) r->bind(sym->input_count, text, length);
    } else if (sym->type != 'c') {
      r->bind(sym->input_count, sym->value, 8);
    }
  }
  r->end_bindings();
  if (reader) *reader = r->map();
  return 0;
}

int32_t code_slot10(void*, int64_t, int64_t, int32_t, int32_t, ProgramContext*) { return 0; }
int32_t code_slot2(int32_t, int32_t* a, int32_t* b, void*, ProgramContext*) {
  if (a) *a = 0;
  if (b) *b = 0;
  return 0;
}

// What the procedure asked of the compiled program did not fit in memory: the
// step's memory error (1016), named at the step's start. The program stays
// as it is (the procedure holds its symbols) and is marked failed.
void report_program_memory(Session* s, const char* what) {
  set_error(s);
  if (g_host) log_step_memory(kovdorv::SourcePlace{}, what);
}

int32_t code_derive(CodeBlock* block, HostSymList* functions, HostSymList* variables, int32_t order, int32_t, int32_t,
                    int64_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !block) return -1;
  try {
    return s->prog->derive(block, list_items(functions), list_items(variables), order);
  } catch (const std::bad_alloc&) {
    report_program_memory(s, "the derivatives of its model program could not be made");
    return -1;
  } catch (const std::exception& e) {
    if (g_host) g_host->log().write(LogKind::Error, std::string("derivatives of the model program: ") + e.what());
    set_error(s);
    return -1;
  }
}

int32_t code_list_block(CodeBlock* block, int64_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return -1;
  listing(s->prog->list_block(block));
  return 0;
}

int32_t compile_exprs(CodeBlock* block, HostSymList* exprs, HostSymList* params, int32_t, HostSymList* results, int64_t,
                      int32_t, int32_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !block) return -1;
  try {
    auto ex = list_items(exprs);
    s->prog->compile_expressions(block, ex, list_items(params));
    if (results) {
      // The symbols the expressions involve.
      std::vector<HostSymbol*> involved;
      for (HostSymbol* e : ex)
        for (HostSymbol* d : s->prog->dependencies(e))
          if (std::find(involved.begin(), involved.end(), d) == involved.end()) involved.push_back(d);
      list_assign(s, results, involved);
    }
    return 0;
  } catch (const std::bad_alloc&) {
    report_program_memory(s, "its ESTIMATE and CONTRAST expressions could not be compiled");
    return -1;
  } catch (const std::exception& e) {
    if (g_host) g_host->log().write(LogKind::Error, std::string("ESTIMATE or CONTRAST expression: ") + e.what());
    set_error(s);
    return -1;
  }
}

int32_t list_program(ProgramContext* ctx) {
  if (Session* s = session(ctx)) listing(s->prog->list_program());
  return 0;
}
int32_t list_dependencies(ProgramContext* ctx) {
  if (Session* s = session(ctx)) listing(s->prog->list_dependencies());
  return 0;
}
int32_t list_xref(ProgramContext* ctx) {
  if (Session* s = session(ctx)) listing(s->prog->list_cross_reference());
  return 0;
}
int32_t list_code(TextObject title, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return 0;
  std::string head = "Code Listing";
  if (g_host && title)
    if (auto t = g_host->texts().read(title)) head = std::string(*t);
  s->prog->finalize();
  listing(head + "\n" + s->prog->list_code());
  return 0;
}

int32_t code_bindings_done(ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return -1;
  try {
    s->prog->finalize();
  } catch (const std::bad_alloc&) {
    report_program_memory(s, "its model program could not be compiled");
  } catch (const std::exception& e) {
    if (g_host) g_host->log().write(LogKind::Error, std::string("model program: ") + e.what());
    set_error(s);
  }
  return 0;
}

// ---- execution ----------------------------------------------------------------------------------

int32_t code_reset(int32_t mode, int64_t, int64_t, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return -1;
  if (mode == 1) s->pass_errors.clear();
  s->prog->reset(mode);
  return 0;
}

// One run of the program on one observation, as host_code_error and the
// pass's error summary see it.
int32_t record_run(Session* s, const ExecResult& r, int32_t notes_on, int32_t* errors, int32_t* more_errors) {
  s->last = r;
  s->last_notes = notes_on != 0;
  t_last = s;
  if (r.errors > 0 || r.status != 0) {
    auto& e = s->pass_errors[{r.first.line, r.first.column}];
    ++e.first;
    if (r.first.message) e.second = r.first.message;
  }
  if (errors) *errors = r.errors;
  if (more_errors) *more_errors = 0;
  return r.status;
}

bool expressions_mode(const Session* s) { return s->status.status_word && *s->status.status_word == 1; }

int32_t code_execute(int64_t, int64_t, int64_t, int32_t, int32_t, int32_t model_is_zero, int32_t notes_on, int32_t,
                     int32_t* errors, int32_t* more_errors, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return lang::kExecFatal;
  const ExecResult r = expressions_mode(s) ? s->prog->execute_expressions() : s->prog->execute(model_is_zero != 0);
  return record_run(s, r, notes_on, errors, more_errors);
}

// ---- block execution: the main instance over up to kBlockSize observations ----------------

lang::Instance& main_instance(Session* s) {
  if (s->main == nullptr) s->main = &s->prog->main_instance();
  return *s->main;
}

// KOV_PROGRAM_BLOCKS=0 keeps every run on the one-observation road (for
// comparisons); =1 takes blocks even for a section that does not qualify, whose
// slots are then each run alone when fetched (for tests of the block road).
int32_t code_block_capable(int32_t derivatives, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || expressions_mode(s)) return 0;
  const char* forced = std::getenv("KOV_PROGRAM_BLOCKS");
  if (forced != nullptr && forced[0] == '0') return 0;
  if (forced != nullptr && forced[0] == '1') return 1;
  return main_instance(s).block_capable(derivatives != 0) ? 1 : 0;
}

int32_t code_block_stage(int32_t slot, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || slot < 0 || slot >= lang::Instance::kBlockSize) return -1;
  main_instance(s).block_stage(slot);
  return 0;
}

// KOV_PROGRAM_BLOCKS=slots takes blocks as unset does but stages them one
// slot at a time through code_block_stage (for comparisons of the two roads).
double* const* code_block_stage_plan(int32_t* count, ProgramContext* ctx) {
  if (count != nullptr) *count = 0;
  Session* s = session(ctx);
  if (!s || expressions_mode(s)) return nullptr;
  const char* forced = std::getenv("KOV_PROGRAM_BLOCKS");
  if (forced != nullptr && std::strcmp(forced, "slots") == 0) return nullptr;
  int pairs = 0;
  double* const* plan = main_instance(s).block_stage_plan(&pairs);
  if (plan != nullptr && count != nullptr) *count = pairs;
  return plan;
}

int32_t code_block_run(int32_t count, int32_t derivatives, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || count < 0 || count > lang::Instance::kBlockSize) return -1;
  main_instance(s).block_run(count, derivatives != 0);
  return 0;
}

int32_t code_block_fetch(int32_t slot, int32_t notes_on, int32_t* errors, int32_t* more_errors, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || slot < 0 || slot >= lang::Instance::kBlockSize) return lang::kExecFatal;
  return record_run(s, main_instance(s).block_fetch(slot), notes_on, errors, more_errors);
}

const double* code_block_column(HostSymbol* symbol, ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !symbol) return nullptr;
  return main_instance(s).block_column(symbol);
}

const uint8_t* code_block_flags(ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s) return nullptr;
  return main_instance(s).block_rerun_flags();
}

int32_t code_error(int32_t status) {
  Session* s = t_last;
  if (!s || !g_host || status == 0) return 0;
  const ExecResult& r = s->last;
  if (status >= lang::kExecFatal) {
    g_host->log().write(LogKind::Error, "The model program stopped at line " + std::to_string(r.first.line) +
                                            " column " + std::to_string(r.first.column) + ": " +
                                            (r.first.message ? r.first.message : "fatal error") + ".");
  } else if (s->last_notes && r.first.message) {
    const std::pair<int, int> place{r.first.line, r.first.column};
    if (s->noted_places.count(place) != 0) return 0;
    if (s->noted_places.size() >= kProgramErrorNotes) {
      if (!s->further_notes_suppressed)
        g_host->log().write(LogKind::Note, "Further notes on the model program's errors are suppressed.");
      s->further_notes_suppressed = true;
      return 0;
    }
    s->noted_places.insert(place);
    g_host->log().write(LogKind::Note, std::string(r.first.message) + " at line " + std::to_string(r.first.line) +
                                           " column " + std::to_string(r.first.column) +
                                           "; the result is set to missing.");
  }
  return 0;
}

int32_t code_observation_done(ProgramContext*, int32_t, ProcBlock*) { return 0; }
int32_t code_dump_observation(int32_t, int32_t, ProgramContext*) { return 0; }

int32_t error_summary(ProgramContext* ctx) {
  Session* s = session(ctx);
  if (!s || !g_host) return 0;
  for (const auto& [place, e] : s->pass_errors) {
    g_host->log().write(LogKind::Note, "Model program errors in this pass: " + std::to_string(e.first) + " time" +
                                           (e.first == 1 ? "" : "s") + " at line " + std::to_string(place.first) +
                                           " column " + std::to_string(place.second) +
                                           (e.second.empty() ? "" : " (" + e.second + ")") + ".");
  }
  return 0;
}

}  // namespace

void install_lang(Host& host) {
  g_host = &host;
  lang::install_statements(host);
  auto& t = host.services();
  t.serve<KOV_SVC_host_code_init>(&code_init);
  t.serve<KOV_SVC_host_code_parse>(&code_parse);
  t.serve<KOV_SVC_host_code_next_stmt>(&code_next_stmt);
  t.serve<KOV_SVC_host_code_stmt_has_sym>(&code_stmt_has_sym);
  t.serve<KOV_SVC_host_code_free>(&code_free);
  t.serve<KOV_SVC_host_sym_find>(&sym_find);
  t.serve<KOV_SVC_host_sym_define>(&sym_define);
  t.serve<KOV_SVC_host_var_define>(&var_define);
  t.serve<KOV_SVC_host_sym_const>(&sym_const);
  t.serve<KOV_SVC_host_sym_indexed_name>(&sym_indexed_name);
  t.serve<KOV_SVC_host_sym_new_attr>(&sym_new_attr);
  t.serve<KOV_SVC_host_sym_first>(&sym_first);
  t.serve<KOV_SVC_host_sym_has_deps>(&sym_has_deps);
  t.serve<KOV_SVC_host_sym_next_dep>(&sym_next_dep);
  t.serve<KOV_SVC_host_sym_prefix>(&sym_prefix);
  t.serve<KOV_SVC_host_symlist_init>(&symlist_init);
  t.serve<KOV_SVC_host_symlist_add>(&symlist_add);
  t.serve<KOV_SVC_host_symlist_add_unique>(&symlist_add_unique);
  t.serve<KOV_SVC_host_symlist_remove>(&symlist_remove);
  t.serve<KOV_SVC_host_symlist_collect>(&symlist_collect);
  t.serve<KOV_SVC_host_symlist_from_items>(&symlist_from_items);
  t.serve<KOV_SVC_host_symlist_from_option>(&symlist_from_option);
  t.serve<KOV_SVC_host_symlist_bind>(&symlist_bind);
  t.serve<KOV_SVC_host_symlist_to_array>(&symlist_to_array);
  t.serve<KOV_SVC_host_code_input_declare>(&input_declare);
  t.serve<KOV_SVC_host_code_slot10>(&code_slot10);
  t.serve<KOV_SVC_host_code_slot2>(&code_slot2);
  t.serve<KOV_SVC_host_code_derive>(&code_derive);
  t.serve<KOV_SVC_host_code_list_block>(&code_list_block);
  t.serve<KOV_SVC_host_code_compile_exprs>(&compile_exprs);
  t.serve<KOV_SVC_host_code_input_bind>(&input_bind);
  t.serve<KOV_SVC_host_code_list_program>(&list_program);
  t.serve<KOV_SVC_host_code_list_dependencies>(&list_dependencies);
  t.serve<KOV_SVC_host_code_list>(&list_code);
  t.serve<KOV_SVC_host_code_list_xref>(&list_xref);
  t.serve<KOV_SVC_host_code_bindings_done>(&code_bindings_done);
  t.serve<KOV_SVC_host_code_reset>(&code_reset);
  t.serve<KOV_SVC_host_code_execute>(&code_execute);
  t.serve<KOV_SVC_host_code_block_capable>(&code_block_capable);
  t.serve<KOV_SVC_host_code_block_stage>(&code_block_stage);
  t.serve<KOV_SVC_host_code_block_run>(&code_block_run);
  t.serve<KOV_SVC_host_code_block_fetch>(&code_block_fetch);
  t.serve<KOV_SVC_host_code_block_column>(&code_block_column);
  t.serve<KOV_SVC_host_code_block_flags>(&code_block_flags);
  t.serve<KOV_SVC_host_code_block_stage_plan>(&code_block_stage_plan);
  t.serve<KOV_SVC_host_code_error>(&code_error);
  t.serve<KOV_SVC_host_code_observation_done>(&code_observation_done);
  t.serve<KOV_SVC_host_code_dump_observation>(&code_dump_observation);
  t.serve<KOV_SVC_host_code_error_summary>(&error_summary);
}

}  // namespace kov
