// The run's set-up (StepSetup): parameters, derivatives, the special
// variables' bindings.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

// The options of the procedure statement and the PLOTS request made on
// them: what decides which analyses the step has. 0, or the step's code
// (message issued).
int32_t setup_options(StepRun& run);
// The rest of the set-up, once the step's analyses are made: parameters,
// derivatives (the second ones where the method or an analysis reads them),
// the program's variables. 0, or a nonzero code (message issued): 1 for a
// set-up failure.
int32_t setup_run(StepRun& run);
int32_t bind_special_variables(StepRun& run);
// Gives the ID list that bind_special_variables made back to the main pool,
// at the end of the step.
void release_id_list(StepRun& run);

}  // namespace kovdorv
