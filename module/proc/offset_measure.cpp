// The relative offset from a triangular factor of the weighted Jacobian
// (offset_measure.h).
#include "module/proc/offset_measure.h"

#include <limits>

namespace kovdorv {

bool factor_jacobian(ObservationSource& source, const double* params, std::int32_t p, JacobianFactor& factor) {
  PassSums sums;
  full_pass(source, params, p, true, sums, nullptr, false, &factor);
  return !factor.refused();
}

double relative_offset_pass(ObservationSource& source, const double* params, std::int32_t p, double tolerance) {
  JacobianFactor factor(p);
  if (!factor_jacobian(source, params, p, factor)) return std::numeric_limits<double>::quiet_NaN();
  return factor.relative_offset(tolerance);
}

}  // namespace kovdorv
