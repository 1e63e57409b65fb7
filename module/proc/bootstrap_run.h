// BOOTSTRAP in the step: the request read from the statements at set-up,
// the BOOT data set, and per BY group after the fit the residual pass, the
// refits of the samples in batches on the host's refit engine, the BOOT
// rows and the statistics that the parameter-estimates table and the
// BootstrapCov and BootstrapCorr tables show.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/proc/step_run.h"
#include "module/resample/bootstrap_intervals.h"
#include "module/resample/bootstrap_output.h"

namespace kovdorv {

struct OutputObject;
struct StepExtensions;

inline constexpr std::int32_t kBootstrapBatch = 100;  // samples refitted at once

// Before the BY groups: the request, its random-number stream and the BOOT
// data set. Nonzero switches BOOTSTRAP off for the step (after its message).
int32_t setup_bootstrap(StepRun& run, const StepExtensions& extensions);

// True when the step's BOOTSTRAP resamples residuals scaled by the Jacobian
// leverages (DGP=RESIDUAL(JAC) without _WEIGHT_): the observation
// diagnostics of each group then compute those leverages, and the model
// program needs its second derivatives for them.
bool bootstrap_wants_jacobian_leverages(const StepRun& run);

// After a BY group's fit: the bootstrap of the group (nothing when switched
// off or not requested). Failures are reported and switch BOOTSTRAP off.
void run_bootstrap(StepRun& run, const FitResults& results);

// The statistics of the current group, or null when the group has none.
const BootstrapIntervals* current_bootstrap_intervals();
// The bootstrap columns of the parameter estimates: the group's statistics,
// or, when its bootstrap did not run, the kinds the request asks for without
// values (every cell missing); null without a BOOTSTRAP request.
const BootstrapIntervals* current_bootstrap_columns();
// The converged samples of the current group (empty when none).
const BootstrapOutputStatistics* current_bootstrap_samples();

// BootstrapCov and BootstrapCorr of the group, when requested; 1 when an
// output message failed.
int write_bootstrap_matrices(OutputObject* manager, const std::vector<std::string>& names,
                             const BootstrapIntervals& intervals);

// At the end of the step, on every path: the BOOT data set closed, the
// engine released, the stream's seeds published.
void finish_bootstrap(StepRun& run);

}  // namespace kovdorv
