// BOOTSTRAP in the step: the request read from the statements once,
// the BOOT data set, and per BY group after the fit the residual pass, the
// refits of the samples in batches on the host's refit engine, the BOOT
// rows and the statistics that the parameter-estimates table and the
// BootstrapCov and BootstrapCorr tables show (bootstrap_results.h).
#pragma once

#include <cstdint>
#include <memory>

#include "module/proc/step_run.h"
#include "module/resample/bootstrap_request.h"

namespace kovdorv {

struct StepExtensions;
struct BootstrapStep;

inline constexpr std::int32_t kBootstrapBatch = 100;  // samples refitted at once

// The request merged from the step's BOOTSTRAP statements, once, when the
// step's analyses are made (before the special variables are bound: the
// program's own _WEIGHT_ assignment tells whether the fit is weighted), with
// the notes the set-up gives; false when the step has no BOOTSTRAP statement.
bool merge_step_bootstrap_request(const StepRun& run, BootstrapRequest& request, BootstrapRequestNotes& notes);

// Before the BY groups: the request's notes, its random-number stream and
// the BOOT data set. Null switches BOOTSTRAP off for the step (after its
// message).
std::unique_ptr<BootstrapStep> setup_bootstrap(StepRun& run, const StepExtensions& extensions,
                                               const BootstrapRequest& request, const BootstrapRequestNotes& notes);

// BOOTSTRAP switched off before the BY groups while the step runs on (a
// WHERE or FORMAT statement): the BOOTDATA= data set it was asked for is
// made with its variables and closed without rows, so that the file of an
// earlier run is not left beside this run's output.
void write_boot_data_set_without_rows(const StepRun& run, const BootstrapRequest& request);

// True when the step's BOOTSTRAP resamples residuals scaled by the Jacobian
// leverages (DGP=RESIDUAL(JAC) without _WEIGHT_): the observation
// diagnostics of each group then compute those leverages, and the model
// program needs its second derivatives for them.
bool bootstrap_wants_jacobian_leverages(const StepRun& run);

// After a BY group's fit: the bootstrap of the group (nothing once switched
// off), its results into `b.results` (bootstrap_results.h). Failures are
// reported and switch BOOTSTRAP off.
void run_bootstrap(StepRun& run, BootstrapStep& b, const FitResults& results);

// The build of the group's run this process uses: "avx2" or "generic"
// (module/host/code_paths.h); both give the same results.
const char* bootstrap_build();

// At the end of the step, on every path: the BOOT data set closed, the
// stream's seeds published; the engine goes with the BootstrapStep.
void finish_bootstrap(BootstrapStep& b);

}  // namespace kovdorv
