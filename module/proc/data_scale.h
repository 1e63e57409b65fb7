// Data whose scale the sums of squares cannot hold: dependent values so small
// that their squares underflow, or residuals so large that their squares
// would overflow. A pass leaves such observations out or sums zeros; these
// checks tell the two apart from a fit that is exact or a program that fails.
#pragma once

#include <cstdint>

#include "module/proc/pass.h"

namespace kovdorv {

// Some dependent value is not 0 while the weighted sum of their squares is
// below the smallest normal double: every square underflowed, so an
// objective of 0 says nothing about the fit.
bool squares_underflow(const PassSums& sums);

// One pass through next() at `params` (p of them), with derivatives: whether
// an observation with finite dependent value, prediction and weight has a
// residual, weighted square or derivative beyond what a pass sums
// (kAccumulationBound, kObjectiveBound).
bool values_overflow(ObservationSource& source, const double* params, std::int32_t p);

}  // namespace kovdorv
