// Requests of the analyses beyond the fit, and the set-up call sites that
// the entry makes for them before the BY groups.
#include "module/proc/analyses.h"

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/statement_records.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/curvature_step.h"
#include "module/proc/diag_pass.h"
#include "module/proc/graphs_run.h"
#include "module/proc/output_data.h"
#include "module/proc/profile_run.h"
#include "module/proc/resampling_graphs_run.h"

namespace kovdorv {

AnalysisRequests analysis_requests(const StepRun& run) {
  AnalysisRequests r;
  r.profile = run.profile_seen;
  r.bootstrap = run.bootstrap_seen;
  if (run.proc != nullptr) {
    r.bias = run.options.bias;
    r.dorvmeasures = run.proc->dorvmeasures;
    // Graphs are drawn only where the output has graphics (plot_request.h).
    r.plots = run.plot_request_active;
  }
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    // The statements themselves, whatever spelling introduced them (BOOT).
    r.profile = r.profile || n->as<ProfileStatement>() != nullptr;
    r.bootstrap = r.bootstrap || n->as<BootstrapStatement>() != nullptr;
    const OutputStatement* out = n->as<OutputStatement>();
    if (out == nullptr) continue;
    for (int k = OUTPUT_RESEXPEC; k <= OUTPUT_LMAX; ++k) r.second_order = r.second_order || out->slot(k).given;
  }
  return r;
}

int32_t setup_bootstrap_output(StepRun& run) {
  return run.extensions != nullptr ? setup_bootstrap(run, *run.extensions) : 1;
}

int32_t setup_profile(StepRun& run) { return setup_profile_step(run); }

namespace {

// The diagnostics of the fit (BIAS, DORVMEASURES, PLOTS, the second-order
// OUTPUT= statistics, the Jacobian leverages of a BOOTSTRAP with
// DGP=RESIDUAL(JAC)) assume no constraint is active at the estimates: a
// warning says when one is.
void warn_constrained_diagnostics(StepRun& run, const FitResults& results) {
  const AnalysisRequests r = analysis_requests(run);
  const bool diagnostics =
      r.bias || r.dorvmeasures || r.plots || r.second_order || bootstrap_wants_jacobian_leverages(run);
  if (!diagnostics || (results.active_count <= 0 && results.active_bounds.empty())) return;
  host_msg_put(kProcCatalogue, proc_msg::kConstrainedDiagnostics);
  run.group_rc.raise(RC_WARNING);
}

}  // namespace

void run_fit_analyses(StepRun& run, FitResults& results) {
  warn_constrained_diagnostics(run, results);
  // The observation diagnostics and HOUGAARD; what the OUTPUT= rows read.
  run_observation_diagnostics(run, results);
  keep_fit_for_output(run, results);
  // The graphs of the fit and its diagnostics (PLOTS).
  run_fit_graphs(run, results);
  // The PROFILE refits (profile t and the jackknife).
  run_profile(run, results);
  // The curvature measures and Box's bias (DORVMEASURES, BIAS).
  run_curvature_analysis(run, results);
  // The BOOTSTRAP resamples (unless switched off).
  run_bootstrap(run, results);
  // A note that the bootstrap's intervals are in the parameter estimates,
  // when they rest on converged samples.
  if (const BootstrapIntervals* b = bootstrap_intervals(run.bootstrap_results.get());
      b != nullptr && b->estimated && (b->bc || b->percentile || b->normal))
    host_msg_put(kProcCatalogue, proc_msg::kBootstrapIntervalsComputed);
  // The graphs of PROFILE and BOOTSTRAP.
  output_resampling_graphs(run);
}

}  // namespace kovdorv
