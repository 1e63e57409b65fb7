// BOUNDS statements to simple bounds of the parameters.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Nonzero after a message.
int32_t setup_bounds(StepRun& run);

// The constraint records of the step's BOUNDS, as the main fit keeps them:
// a <= b as the sum a - b <= 0, a >= c and a <= c on one parameter.
// `terms` and `coefficients` receive the two-term sums' parameters and
// coefficients (the records point into them; they must not grow later).
std::vector<RefitConstraint> bounds_constraints(const std::vector<ParamBound>& bounds, std::vector<std::int32_t>& terms,
                                                std::vector<double>& coefficients);

}  // namespace kovdorv
