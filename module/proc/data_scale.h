// Data whose scale the sums of squares cannot hold: dependent values so small
// that their squares underflow, or residuals so large that their squares
// would overflow. A pass leaves such observations out or sums zeros; these
// checks tell the two apart from a fit that is exact or a program that fails.
#pragma once

#include <cstdint>
#include <vector>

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

// Why the passes left observations out, where no note of the program's
// failures says so.
struct ObservationsLeftOut {
  // The numbers (from 1, in the order read) of the observations left out
  // only because their values, weighted, are beyond what the passes sum (a
  // weight whose terms would overflow): their values are finite and their
  // weights positive, yet accept_observation() does not use them.
  std::vector<std::int32_t> beyond_sums;
  // Observations with a finite dependent value, prediction and weight whose
  // _LOSS_, _RESID_ or _WGTJPJ_ value the program left missing (or not
  // finite): each is left out for it. An observation with two of them
  // missing counts for both.
  std::int64_t missing_loss = 0, missing_resid = 0, missing_wgtjpj = 0;
};

// One pass through next() at `params` (p of them), with derivatives.
ObservationsLeftOut observations_left_out(ObservationSource& source, const double* params, std::int32_t p);

}  // namespace kovdorv
