/*
 * Turns one group's finished fit into curvature measures and bias, then shows the measures as a
 * table. The step's entry point builds the request and a source over the input, and the computing
 * function obtains the derivative factor, either from diagnostics already made for the group or
 * from passes of its own. It hands that factor with the fit's figures to the curvature code and
 * stores the answers in the fit's results. The table writer works later from those stored facts
 * alone, so it needs no source or solver.
 */
#include "module/proc/curvature_step.h"

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/abi/weighted_total.h"
#include "module/host/kernel_calls.h"
#include "module/numeric/packed.h"
#include "module/proc/diag_pass.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"

namespace kovdorv {

std::int32_t compute_fit_curvature(const CurvatureAsk& ask, const ProcOptionsRun& options, ObservationSource& source,
                                   CurvatureSolver& solver, FitResults& results, const DiagState* group_state) {
  const auto p = static_cast<std::int32_t>(results.estimates.size());
  // With no parameters there is nothing to measure, and the results keep whatever they held.
  if ((!ask.dorvmeasures && !ask.bias) || p <= 0) return 0;

  // The factor the measures read, from the diagnostics engine: the
  // group's own state when it holds them, else passes made here.
  const DiagFit fit = diag_fit_of(results, options.uncorrected_df, options.sigsq_given, options.sigsq, nullptr);
  // The group's state is reused only if it has the same parameter count and every part read below.
  // The projection matters for DORVMEASURES alone, so a state without it still serves a request
  // for BIAS.
  const bool shared = group_state != nullptr && group_state->p == p && group_state->summary &&
                      group_state->derivatives && group_state->request.want_curvature &&
                      (!ask.dorvmeasures || group_state->projected);
  ObservationDiagnostics diagnostics;
  std::int32_t passes = 0;
  if (!shared) {
    // Only this call's two requests are passed on, so BIAS alone asks for no projection and costs
    // one pass instead of two.
    DiagAskers askers;
    askers.bias = ask.bias;
    askers.dorvmeasures = ask.dorvmeasures;
    diagnostics.begin_group(diagnostics_request(nullptr, askers), fit);
    // The engine decides how many passes it needs and calls this once for each, so the counter is
    // the number returned to the caller. It stays 0 when the group's state is shared.
    run_diagnostic_passes(diagnostics, [&](const auto& observe) {
      visit_observations_at(source, results.estimates, results.used_mask, observe);
      ++passes;
    });
  }
  // A reference, not a copy: diagnostics is declared outside the block above so that its state
  // still exists here.
  const DiagState& state = shared ? *group_state : diagnostics.state();
  const DiagSummary& summary = *state.summary;

  CurvatureFit curvature;
  curvature.p = p;
  curvature.n = results.obs_used;
  curvature.alpha = options.alpha;
  curvature.sigma2 = summary.sigma2;
  curvature.error_df = results.df_error;
  curvature.sse = results.sse;
  // The floor for an exact fit comes from the fit's own total, not from a fixed constant, so it
  // follows the units of the response.
  curvature.exact_sse = exact_fit_floor(results.exact_fit_total());
  curvature.estimates = results.estimates.data();
  // Under G4 every parameter keeps its letter: the rank check then reads
  // none, and aliased parameters stop the measures as without G4.
  curvature.pivot_status = columns_the_fit_determines(fit);
  // Like the estimates, this is a bare pointer into storage owned elsewhere; results and state
  // must stay alive and unresized until the measures are computed.
  curvature.derivative_factor = state.derivatives->triangle.data();

  CurvatureResults measures;
  compute_curvature_measures(curvature, curvature_request(ask.dorvmeasures, ask.bias, nullptr, nullptr), solver,
                             measures);

  // Each result is stored only if it was asked for, so a run for BIAS alone leaves
  // results.nonlinearity untouched.
  if (ask.bias) {
    results.bias = measures.bias;
    results.percent_bias = measures.percent_bias;
  }
  if (ask.dorvmeasures) {
    NonlinearityFacts facts;
    facts.max_intrinsic = measures.max_intrinsic;
    facts.rms_intrinsic = measures.rms_intrinsic;
    facts.max_parameter_effects = measures.max_parameter_effects;
    facts.rms_parameter_effects = measures.rms_parameter_effects;
    facts.critical_value = measures.critical_value;
    facts.mse = summary.mse;
    facts.projected_variance = state.projected ? state.projected->variance : missing_value();
    facts.solver_failures = measures.solver_failures;
    results.nonlinearity = facts;
  }
  return passes;
}

void run_curvature_analysis(StepRun& run, FitResults& results) {
  CurvatureAsk ask;
  ask.dorvmeasures = run.proc != nullptr && run.proc->dorvmeasures;
  ask.bias = run.options.bias;
  if (!ask.dorvmeasures && !ask.bias) return;
  ModelSource source(run);
  // Null when the group had no observation diagnostics, which makes the call below run its own
  // passes.
  const DiagState* group_state = run.observation_statistics ? &run.observation_statistics->state : nullptr;
  compute_fit_curvature(ask, run.options, source, run.curvature_solver.holder, results, group_state);
  // A maximisation whose solver failed leaves its measure in doubt: a warning.
  if (results.nonlinearity && results.nonlinearity->solver_failures > 0) run.group_rc.raise(RC_WARNING);
}

void write_nonlinearity_measures(OutputObject* manager, const NonlinearityFacts& facts) {
  if (manager == nullptr) return;
  // The number beside each literal is its length in characters, such as 20 for
  // NonlinearityMeasures, and has to change with the text.
  OutputObject* factoid =
      create_output_object(manager, {.kind = "factoid",
                                     .name = host_text_new("NonlinearityMeasures", 20),
                                     .title = host_text_msg(kProcCatalogue, proc_msg::kNonlinearityTitle),
                                     .template_path = host_text_new("mekt.dorv.NonlinearityMeasures", 30)});
  if (factoid == nullptr) return;
  // The curvatures, in the table's order, with four decimals; the variances
  // in the best format of six places. A failed fact is left out.
  const struct {
    std::int32_t label;
    double value;
  } curvatures[] = {{proc_msg::kMaxIntrinsicFact, facts.max_intrinsic},
                    {proc_msg::kRmsIntrinsicFact, facts.rms_intrinsic},
                    {proc_msg::kMaxParameterEffectsFact, facts.max_parameter_effects},
                    {proc_msg::kRmsParameterEffectsFact, facts.rms_parameter_effects},
                    {proc_msg::kCriticalCurvatureFact, facts.critical_value}};
  for (const auto& f : curvatures) {
    // The slot count in the message must match this array: four here, three for the variances,
    // which carry a format in place of width and decimals.
    AttrSlot fact[4] = {attr_string(ATTR_LABEL, host_text_msg(kProcCatalogue, f.label)),
                        attr_double(ATTR_VALUE, f.value), attr_int(ATTR_WIDTH, 8), attr_int(ATTR_DECIMALS, 4)};
    send_object_message(factoid, nullptr, MSG_ADD_FACT, 4, fact);
  }
  const struct {
    std::int32_t label;
    double value;
  } variances[] = {{proc_msg::kMeanSquareErrorFact, facts.mse},
                   {proc_msg::kProjectedVarianceFact, facts.projected_variance}};
  for (const auto& f : variances) {
    AttrSlot fact[3] = {attr_string(ATTR_LABEL, host_text_msg(kProcCatalogue, f.label)),
                        attr_double(ATTR_VALUE, f.value), attr_string(ATTR_FORMAT, host_text_new("BEST6", 5))};
    send_object_message(factoid, nullptr, MSG_ADD_FACT, 3, fact);
  }
  // The object is closed last, after the five curvatures and two variances have been sent.
  send_object_message(factoid, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
}

}  // namespace kovdorv
