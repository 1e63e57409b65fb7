// PROFILE: per BY group, a base refit from the final estimates, the profile
// refits of each requested parameter over its grid in standard-error units
// (the parameter held fixed), and the jackknife's leave-one-out refits, all
// on the host's refit engine; the rows of the PROFDATA= data set (REF, PROF,
// JACK) and the series the profile graphs draw.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/proc/proc_block.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct StepRun;

// Before the BY groups: the request from the PROFILE statements, the
// checks that the model can be refitted, and the PROFDATA= data set.
// Nonzero: PROFILE is off for the step (the reason is in the log).
std::int32_t setup_profile_step(StepRun& run);

// PROFILE switched off before the BY groups while the step runs on (a WHERE
// or FORMAT statement): the PROFDATA= data set it was asked for is made with
// its variables and closed without rows, so that the file of an earlier run
// is not left beside this run's output.
void write_profile_data_set_without_rows(StepRun& run);

// After a BY group's fit. Does nothing when PROFILE is off.
void run_profile(StepRun& run, const FitResults& results);

// The series of the last BY group's PROFILE, one per parameter and batch
// (profile refits, then jackknife), for the graphs; empty when none ran.
const std::vector<ProfileJackknifeSeries>& profile_series_of_group(const StepRun& run);
// The step's PROFILE request, or null when PROFILE is not set up.
const ProfileRequest* profile_request_of_step(const StepRun& run);

// Closes the PROFDATA= data set (complete rows only) and releases the
// engine and the record-store service; on every path at the end of a step.
void close_profile_step(StepRun& run);

}  // namespace kovdorv
