// The optimiser the module lends the host's refit engine
// (module/abi/refit_optimizer.h): each task a run of the fit's method
// (Gauss-Newton with the fit's line search, Marquardt or Newton) under the
// fit's rules near a solution, silent, on an optimiser state of its own,
// with the active-set code for the task's linear constraints.
#pragma once

#include "module/abi/refit_optimizer.h"

namespace kovdorv {

// The table the module hands the engine in its description; lives as long
// as the module.
const RefitOptimizer* refit_optimizer();

}  // namespace kovdorv
