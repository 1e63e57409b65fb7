// The analyses beyond the fit that a step may request (PROFILE, BOOTSTRAP,
// BIAS, DORVMEASURES, PLOTS, second-order OUTPUT= statistics): which are
// requested, the host extensions they need, and the call sites of their
// set-up. Each analysis is driven from its own file (diag_pass,
// curvature_step, graphs_run, profile_run, bootstrap_run,
// resampling_graphs_run); a failed set-up of PROFILE or BOOTSTRAP switches
// that analysis off and the fit goes on.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"
#include "module/proc/step_extensions.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// ---- optional analyses: requests, extensions and their call sites ------------

// The requests of the step that need more than the fit.
struct AnalysisRequests {
  bool profile = false;       // a PROFILE statement
  bool bootstrap = false;     // a BOOTSTRAP statement
  bool bias = false;          // BIAS
  bool dorvmeasures = false;  // DORVMEASURES
  bool plots = false;         // PLOTS, with graphics output on
  bool second_order = false;  // an OUTPUT statement asks for second-order statistics
};
AnalysisRequests analysis_requests(const StepRun& run);

// The OUTPUT= data sets (output_data.cpp): created before the BY groups
// (nonzero: they cannot be), closed at the end of the step on every path.
int32_t create_output_data_set(StepRun& run);
void close_output_data_sets(StepRun& run);
// The output of PROFILE and BOOTSTRAP; nonzero switches that analysis off.
int32_t setup_profile(StepRun& run);
int32_t setup_bootstrap_output(StepRun& run);

// After a BY group's fit and its ConvergenceStatus table: the observation
// diagnostics, the curvature measures and the bias (into `results`, for the
// result tables), PROFILE and BOOTSTRAP, each only when requested (and not
// switched off).
void run_fit_analyses(StepRun& run, FitResults& results);
// After a BY group's estimation: its OUTPUT= rows, when OUTPUT= is requested.
int32_t write_output_rows(StepRun& run);

}  // namespace kovdorv
