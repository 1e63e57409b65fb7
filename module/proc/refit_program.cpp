#include "module/proc/refit_program.h"

#include <algorithm>
#include <cstring>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/program_records.h"
#include "module/abi/statement_records.h"
#include "module/host/kernel_calls.h"
#include "module/proc/step_run.h"
#include "module/resample/refit_text.h"

namespace kovdorv {

namespace {

// Whether the BOUNDS statements give the engine no constraint: there are
// some, and every comparison of theirs is between two numbers (a comparison
// that names a parameter gives one, also a <= a).
bool bounds_without_constraints(const StepRun& run) {
  bool seen = false;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const BoundsStatement* st = n->as<BoundsStatement>();
    if (st == nullptr) continue;
    seen = true;
    for (const BoundChain& chain : st->chains)
      for (const ParsedOperand& op : chain.operands)
        if (!op.is_number) return false;
  }
  return seen;
}

struct SpecialVariable {
  const char* name;
  RefitSpecial special;
};
// The procedure's own variables a refit can be given (RefitSpecial::None:
// one it cannot).
constexpr SpecialVariable kSpecials[] = {{"_OBS_", RefitSpecial::Observation}, {"_MODEL_", RefitSpecial::ModelPass},
                                         {"_SSE_", RefitSpecial::Sse},         {"_HALVE_", RefitSpecial::Halve},
                                         {"_ITER_", RefitSpecial::None},       {"_N_", RefitSpecial::None}};

// Why the refits cannot give the program the values the fit's pass gives it
// (empty when they can).
std::string special_refusal(const StepRun& run) {
  ProgramContext* program = const_cast<ProgramContext*>(&run.program);
  for (const SpecialVariable& v : kSpecials) {
    const HostSymbol* s = host_sym_find(v.name, static_cast<int32_t>(std::strlen(v.name)), program);
    if (s == nullptr) continue;
    if ((s->flags & kSymAssigned) != 0)
      return std::string("the program assigns ") + v.name +
             ", whose value the fit carries to the next observation and a refit cannot";
    if (std::strcmp(v.name, "_N_") == 0 && (s->flags2 & kSymRead) != 0)
      return "the program reads _N_, which counts its runs in the step and has no value of the fit's for a refit";
  }
  return {};
}

}  // namespace

void refit_error(std::int32_t number, const std::string& reason) {
  host_msg_put(kProcCatalogue, number, static_cast<int64_t>(reason.size()), reason.c_str());
}

bool build_refit_program(const StepRun& run, RefitProgram& out) {
  out = RefitProgram{};
  if (bounds_without_constraints(run)) {
    refit_error(proc_msg::kResamplingUnavailable, "its BOUNDS statements bound no parameter");
    return false;
  }
  if (const std::string why = special_refusal(run); !why.empty()) {
    refit_error(proc_msg::kResamplingUnavailable, why);
    return false;
  }
  // A MODEL statement that is the statement of an IF or ELSE clause stands
  // in the gathered text as it was written, which the engine compiles as
  // the same assignment: only MODEL statements of their own have a place.
  if (run.model_sources.size() != static_cast<std::size_t>(run.model_count) ||
      (!run.model_sources.empty() && run.model_text_positions.size() < run.model_sources.size() + 1))
    return false;
  out.dependent = run.dependent_computed ? std::string(kComputedDependentName) : run.dependent_name;

  // The input variables the program reads, in the program's symbol order:
  // every one but the parameters, and the dependent unless the program
  // assigns it (then the callbacks supply the values it was given).
  ProgramContext* program = const_cast<ProgramContext*>(&run.program);
  for (HostSymbol* s = host_sym_first(program); s != nullptr; s = s->next) {
    if (s->kind != kSymVariable || s->input_count <= 0 || s->param_index >= 0) continue;
    if (s == run.dependent && !run.dependent_computed) continue;
    if (std::find_if(run.parameters.begin(), run.parameters.end(),
                     [s](const StepParameter& p) { return p.symbol == s; }) != run.parameters.end())
      continue;
    RefitStoredVariable v;
    v.symbol = s;
    v.name.assign(s->name, s->name_length);
    v.numeric = s->type != 'c';
    v.length = v.numeric ? 8 : std::max<std::int32_t>(s->length, 1);
    v.offset = static_cast<std::int32_t>(out.record_size);
    out.record_size += (v.length + 7) / 8 * 8;
    out.stored.push_back(std::move(v));
  }
  // The procedure's own variables the program reads, with the values of the
  // fit's pass (fill_refit_record); unread, they need no place.
  for (const SpecialVariable& sv : kSpecials) {
    if (sv.special == RefitSpecial::None) continue;
    HostSymbol* s = host_sym_find(sv.name, static_cast<int32_t>(std::strlen(sv.name)), program);
    if (s == nullptr || (s->flags2 & kSymRead) == 0) continue;
    if (std::any_of(out.stored.begin(), out.stored.end(), [s](const RefitStoredVariable& v) { return v.symbol == s; }))
      continue;
    RefitStoredVariable v;
    v.symbol = s;
    v.special = sv.special;
    v.name.assign(s->name, s->name_length);
    v.offset = static_cast<std::int32_t>(out.record_size);
    out.record_size += 8;
    out.stored.push_back(std::move(v));
  }

  RefitTextRequest rq;
  rq.program = run.program_text;
  for (std::size_t k = 0; k < run.model_sources.size(); ++k)
    rq.models.push_back({static_cast<std::size_t>(run.model_text_positions[k + 1]), run.model_sources[k]});
  rq.target = run.model_symbol != nullptr ? std::string(run.model_symbol->name, run.model_symbol->name_length)
                                          : "MODEL." + run.dependent_name;
  rq.dependent = out.dependent;
  rq.weighted = run.has_weight;
  for (const RefitStoredVariable& v : out.stored)
    if (!v.numeric) rq.characters.push_back({v.name, v.length});
  if (!build_refit_text(rq, &out.text, nullptr)) return false;

  // CONTROL statements are not part of the gathered text: their variables
  // keep their values from one observation to the next as RETAIN ones do.
  std::string control;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const ControlStatement* c = n->as<ControlStatement>())
      for (const NameRef& name : c->variables.names) control += " " + name.name;
  if (!control.empty()) out.text += " retain" + control + " ;";
  return true;
}

std::vector<RefitVariableRecord> refit_variable_records(const RefitProgram& program) {
  std::vector<RefitVariableRecord> out;
  RefitVariableRecord d;
  d.source = kRefitSupplied;
  d.name = program.dependent.c_str();
  d.name_length = static_cast<std::int32_t>(program.dependent.size());
  d.position = 0;
  d.location = 0;
  out.push_back(d);
  for (const RefitStoredVariable& v : program.stored) {
    RefitVariableRecord r;
    r.source = kRefitFromRecord;
    r.name = v.name.c_str();
    r.name_length = static_cast<std::int32_t>(v.name.size());
    r.numeric = v.numeric ? 1 : 0;
    r.storage_length = v.length;
    r.position = static_cast<std::int32_t>(out.size());
    r.location = v.offset;
    out.push_back(r);
  }
  return out;
}

void fill_refit_record(const RefitProgram& program, double* record, std::int32_t observation) {
  auto* bytes = reinterpret_cast<unsigned char*>(record);
  for (const RefitStoredVariable& v : program.stored) {
    unsigned char* at = bytes + v.offset;
    if (v.special == RefitSpecial::Observation || v.special == RefitSpecial::ModelPass) {
      // The pass numbers its observations from 1; it computes derivatives.
      const double value = v.special == RefitSpecial::Observation ? static_cast<double>(observation) : 0.0;
      std::memcpy(at, &value, sizeof(double));
      continue;
    }
    if (v.numeric) {
      std::memcpy(at, v.symbol->value, sizeof(double));
      continue;
    }
    // A character variable's value pointer addresses its text.
    const std::int32_t width = (v.length + 7) / 8 * 8;
    std::memset(at, ' ', static_cast<std::size_t>(width));
    if (v.symbol->value != nullptr) std::memcpy(at, v.symbol->value, static_cast<std::size_t>(v.length));
  }
}

}  // namespace kovdorv
