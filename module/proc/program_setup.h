// The run's set-up (StepSetup): parameters, derivatives, the special
// variables' bindings.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

// 0, or a nonzero code (message issued): 1012 set-up failure.
int32_t setup_run(StepRun& run);
int32_t bind_special_variables(StepRun& run);

}  // namespace kovdorv
