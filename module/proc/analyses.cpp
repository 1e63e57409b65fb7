// Requests of the analyses beyond the fit, and the set-up call sites that
// the entry makes for them before the BY groups.
#include "module/proc/analyses.h"

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/statement_records.h"
#include "module/host/kernel_calls.h"
#include "module/proc/curvature_step.h"
#include "module/proc/profile_run.h"

namespace kovdorv {

AnalysisRequests analysis_requests(const StepRun& run) {
  AnalysisRequests r;
  r.profile = run.profile_seen;
  r.bootstrap = run.bootstrap_seen;
  if (run.proc != nullptr) {
    r.bias = run.proc->bias;
    r.dorvmeasures = run.proc->dorvmeasures;
    // Graphs are drawn only where the output has graphics; the host's
    // output is text, HTML tables and JSON, so PLOTS makes no request.
    r.plots = false;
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

int32_t refuse_unavailable_analyses(const AnalysisRequests& requests) {
  if (requests.second_order) {
    host_msg_put(kProcCatalogue, proc_msg::kSecondOrderOutputUnavailable);
    return RC_SETUP_FAILED;
  }
  return 0;
}

// OUTPUT= rows come with their own subsystem; nothing is created yet, so
// nothing can be half-written either.
int32_t create_output_data_set(StepRun&) { return 0; }
void close_output_data_sets(StepRun& run) { close_profile_step(run); }

int32_t setup_profile(StepRun& run) { return setup_profile_step(run); }
int32_t setup_bootstrap_output(StepRun&) { return 0; }

void run_fit_analyses(StepRun& run, FitResults& results) {
  run_profile(run, results);
  // The diagnostics pass (PLOTS, second-order OUTPUT= statistics), the
  // PROFILE refits and the BOOTSTRAP resamples (each unless switched off)
  // run here once their subsystems exist; analysis_requests() tells which
  // were asked for.
  run_curvature_analysis(run, results);
}

int32_t write_output_rows(StepRun&) { return 0; }

}  // namespace kovdorv
