// Statement front end: the host parses and compiles the step; here the
// procedure gathers the program text statement by statement, takes the
// DATA= data set, finds the MODEL target and maps the procedure options.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include <bit>
#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/call_context.h"
#include "module/host/kernel_calls.h"
#include "module/numeric/numeric_host.h"
#include "module/proc/analyses.h"
#include "module/proc/front_end.h"

namespace kovdorv {
namespace {

GrammarDescriptor g_grammar;
StatementCallbackRecord g_callback;

void append_piece(std::string& text, std::string_view piece) {
  text += ' ';
  text.append(piece);
  text += ' ';
}

}  // namespace

int32_t refit_processors() { return numhost::processors(); }

int32_t refit_thread_count(const ProcOptions& proc, bool carried_values) {
  const int32_t processors = refit_processors();
  // Without NTHREADS= the refits run on one thread.
  const double asked = proc.nthreads.given ? std::trunc(proc.nthreads.value) : 1.0;
  if (carried_values && !(asked <= 1)) return 1;
  if (!(asked >= 1)) {
    host_msg_put(kProcCatalogue, proc_msg::kNthreadsBelowOne);
    return 1;
  }
  if (asked > processors) {
    host_msg_put(kProcCatalogue, proc_msg::kNthreadsAboveProcessors);
    return processors;
  }
  return static_cast<int32_t>(asked);
}

int32_t handle_statement(ProgramContext* program) {
  StepRun* run = current_step_run();
  if (run == nullptr || program == nullptr || program->program == nullptr) return 0;
  ParserHandle* parser = program->program->parser;
  ParseToken* token = host_parse_first_token(parser, program->program);
  if (token == nullptr) return 0;
  StatementLabel label;
  host_parse_label(parser, &label);
  const std::string_view first(token->text, token->length);
  if (first == "DORV") {
    run->program_text.clear();
    run->program_text.reserve(1024);
  }
  if (label.length > 0) {
    run->program_text.append(label.text, label.length);
    run->program_text += ':';
  }
  bool copy = true;
  if (first == "DORV" || first == "PARM" || first == "DER." || first == "BY" || first == "ID" || first == "RUN" ||
      first == "PARMS" || first == "BOUND" || first == "BOUNDS" || first == "PARAMETER" || first == "PARAMETERS" ||
      first == "OUTPUT" || first == "ESTIMATE" || first == "CONTRAST" || first == "RESTRICT") {
    copy = false;
  } else if (first == "MODEL") {
    copy = false;
    ++run->model_count;
    const auto position = static_cast<int32_t>(run->program_text.size());
    if (run->model_text_positions.size() < static_cast<size_t>(run->model_count) + 1)
      run->model_text_positions.resize(static_cast<size_t>(run->model_count) + 1, 0);
    run->model_text_positions[0] = position;
    run->model_text_positions[static_cast<size_t>(run->model_count)] = position;
    // Its text, for the refit program that puts it back as an assignment.
    std::string& source = run->model_sources.emplace_back();
    for (ParseToken* t = token; t != nullptr; t = host_parse_next_token(parser, t, g_callback.cursor)) {
      if (t->code == TOKEN_STOP) break;
      append_piece(source, std::string_view(t->text, t->length));
      if (t->length > 0 && t->text[0] == ';') break;
    }
  } else if (first == "PROFILE") {
    copy = false;
    run->profile_seen = true;
  } else if (first == "BOOTSTRAP" || first == "BOOT") {
    copy = false;
    run->bootstrap_seen = true;
  } else if (first == "CONTROL") {
    copy = false;
    ++run->control_count;
  } else if (first == "RETAIN") {
    ++run->retain_count;
  } else if (first == "WHERE") {
    ++run->where_count;
  } else if (first == "FORMAT") {
    ++run->format_count;
  }
  if (!copy) return 0;
  StatementCallbackRecord* record = &g_callback;
  for (ParseToken* t = token; t != nullptr; t = host_parse_next_token(parser, t, record->cursor)) {
    if (t->code == TOKEN_STOP) break;
    const std::string_view piece(t->text, t->length);
    append_piece(run->program_text, piece);
    if (!piece.empty() && piece.front() == ';') break;
  }
  return 0;
}

int32_t parse_statements(StepRun& run) {
  run.program_status = 0;
  CompilerStatus status{&run.compile_error, &run.memory_shortfall, &run.program_status, 0, run.output_manager};
  host_code_init(&status, &run.program);
  run.program.owner = nullptr;
  if (run.compile_error != 0 || run.memory_shortfall + host_mem_shortfall() != 0) {
    host_mem_report_shortfall(run.memory_shortfall);
    host_rc_set(RC_NO_MEMORY, 0);
    return 1;
  }
  g_callback = StatementCallbackRecord{};
  g_callback.handler = &handle_statement;
  CallRecord* source = call_record();
  host_code_parse(&g_grammar, source, 0, 0, 0, &handle_statement, &g_callback, 1, &run.program);
  if (source == nullptr || source->parse_error != 0 || run.compile_error != 0) return 1;

  run.statements = source->first_statement;
  if (run.statements == nullptr) return 1;
  run.proc = run.statements->as<ProcOptions>();
  if (run.proc == nullptr) return 1;
  run.input_set = run.proc->data.given ? run.proc->data.data_set : nullptr;
  run.by_var_count = run.proc->by_var_count();

  // The MODEL target: exactly one "MODEL." symbol.
  run.model_symbols = HostSymList{};
  host_symlist_init(&run.model_symbols, 1, &run.program);
  if (run.model_symbols.capacity == 0) {
    host_rc_set(RC_NO_MEMORY, 0);
    return 1;
  }
  host_sym_prefix(&run.model_symbols, "MODEL.", &run.program);
  if (run.model_symbols.count != 1) {
    host_msg_put(kProcCatalogue, proc_msg::kOneModelVariable);
    return 1;
  }
  run.model_symbol = run.model_symbols.items[0];
  const char* name = run.model_symbol->name + 6;
  const int32_t length = run.model_symbol->name_length - 6;
  run.dependent = host_sym_find(name, length, &run.program);
  if (run.dependent == nullptr) run.dependent = host_sym_define(name, length, kSymVariable, ' ', &run.program);
  run.dependent_name.assign(name, static_cast<size_t>(length));
  run.dependent_computed = run.dependent != nullptr && (run.dependent->flags & kSymAssigned) != 0;

  // BOOTSTRAP and PROFILE refit the program text; a WHERE or FORMAT statement
  // would change what the text means, so both are switched off (by the
  // start-up, which reads refit_text). A program of MODEL statements alone
  // has no other text and is refitted all the same.
  if (run.program_text.empty() && run.model_sources.empty() && run.model_count == 0) {
    run.refit_text = RefitText::kNone;
  } else if ((run.bootstrap_seen || run.profile_seen) && (run.where_count > 0 || run.format_count > 0)) {
    const int32_t which = run.bootstrap_seen && run.profile_seen ? 2 : (run.profile_seen ? 1 : 0);
    host_msg_put(kProcCatalogue,
                 (run.where_count > 0 ? proc_msg::kWhereWithResampling : proc_msg::kFormatWithResampling) + which);
    run.refit_text = RefitText::kAltered;
  }
  // The gathered text serves the refits alone: a step without them gives it
  // back before its program is compiled (a long program's text, spaced).
  if (!refits_program(run)) std::string().swap(run.program_text);
  return 0;
}

namespace {

// A count option (BEST=, MAXITER=, MAXSUBIT=) is its whole part, without a
// word: 2.5 counts 2. The parser keeps the value within 0 .. 2^31 - 1.
int32_t whole_count(const NumberOption& option) { return static_cast<int32_t>(option.value); }

}  // namespace

int32_t options_from_statement(const ProcOptions& proc, ProcOptionsRun& o, bool carried_values) {
  o.alpha = proc.alpha.value;
  if (proc.alpha.given && !(proc.alpha.value > 0 && proc.alpha.value < 1)) {
    host_msg_put(kProcCatalogue, proc_msg::kAlphaOutOfRange);
    return 1;
  }
  o.best = proc.best.given ? whole_count(proc.best) : -1;
  o.method = proc.method.code;
  if (o.method == FitMethod::Dud) {
    // DUD is accepted and fitted by Gauss-Newton, and the log says so.
    host_msg_put(kProcCatalogue, proc_msg::kDudNotAvailable);
    o.method = FitMethod::Gauss;
  }
  o.maxiter = whole_count(proc.maxiter);
  o.maxsubit = whole_count(proc.maxsubit);
  if (o.method == FitMethod::Marquardt && marquardt_subiterations(o.maxsubit) != o.maxsubit) {
    // Marquardt steps need subiterations to raise lambda.
    host_msg_put(kProcCatalogue, proc_msg::kMaxsubitZeroMarquardt);
    o.maxsubit = marquardt_subiterations(o.maxsubit);
  }
  o.smethod = proc.smethod.code;
  if (proc.converge.given) o.converge = proc.converge.value;
  if (proc.converge_obj.given) {
    o.converge = proc.converge_obj.value;
    o.criterion = 'S';
  }
  // CONVERGEPARM= joins an objective criterion ('B'); otherwise it alone
  // decides ('P'), in place of the relative offset of CONVERGE=.
  if (proc.converge_parm.given) {
    o.converge_parm = proc.converge_parm.value;
    o.criterion = o.criterion == 'S' ? 'B' : 'P';
    if (o.criterion == 'P') o.converge = o.converge_parm;
  }
  if (!std::isfinite(o.converge)) o.converge = 1e-5;
  if (proc.singular.given) o.tolerance = proc.singular.value;
  o.strict_bound_epsilon = proc.epsilon.value;
  if (proc.df.given) {
    o.estimate_df = proc.df.value;
    o.df_given = true;
  }
  if (proc.sigsq.given) {
    o.sigsq = proc.sigsq.value;
    o.sigsq_given = true;
  }
  o.refit_threads = refit_thread_count(proc, carried_values);
  o.refit_processors = refit_processors();
  o.noprint = proc.noprint;
  o.noitprint = proc.noitprint;
  o.halving = !proc.nohalve;
  o.g4_inverse = proc.g4;
  o.uncorrected_df = proc.uncorrected_df;
  o.total_ss = proc.total_ss;
  o.bias = proc.bias || (proc.plots.given && proc.plots.fit.contour_legend);
  o.debug_prints = proc.trace ? 3 : proc.print ? 2 : proc.flow ? 1 : 0;
  return 0;
}

}  // namespace kovdorv
