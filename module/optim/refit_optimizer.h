// The optimiser the module lends the host's refit engine
// (module/abi/refit_optimizer.h): each task a line-search Gauss-Newton run
// with step halving, silent, on an optimiser state of its own, with the
// active-set code for the task's linear constraints.
#pragma once

#include "module/abi/refit_optimizer.h"

namespace kovdorv {

// The table the module hands the engine in its description; lives as long
// as the module.
const RefitOptimizer* refit_optimizer();

}  // namespace kovdorv
