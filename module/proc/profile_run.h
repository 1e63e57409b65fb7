// PROFILE: per BY group, a base refit from the final estimates, the profile
// refits of each requested parameter over its grid in standard-error units
// (the parameter held fixed), and the jackknife's leave-one-out refits, all
// on the host's refit engine; the rows of the PROFDATA= data set (REF, PROF,
// JACK) and the series the profile graphs draw.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/proc/proc_block.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct StepRun;
struct StepExtensions;
struct ProfileStep;

// Before the BY groups: the request from the PROFILE statements, the
// checks that the model can be refitted, and the PROFDATA= data set. Null:
// PROFILE is off for the step (the reason is in the log).
std::unique_ptr<ProfileStep> setup_profile_step(StepRun& run, const StepExtensions& extensions);

// PROFILE switched off before the BY groups while the step runs on (a WHERE
// or FORMAT statement): the PROFDATA= data set it was asked for is made with
// its variables and closed without rows, so that the file of an earlier run
// is not left beside this run's output.
void write_profile_data_set_without_rows(StepRun& run);

// After a BY group's fit. Does nothing once PROFILE is switched off.
void run_profile(StepRun& run, ProfileStep& ps, const FitResults& results);

// At the end of the step, on every path: closes the PROFDATA= data set
// (complete rows only); the engine and the record-store service go with
// the ProfileStep.
void close_profile_step(ProfileStep& ps);

}  // namespace kovdorv
