// BOUNDS statements to simple bounds of the parameters.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

// Nonzero after a message.
int32_t setup_bounds(StepRun& run);

}  // namespace kovdorv
