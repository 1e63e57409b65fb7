#include "module/diag/leverage.h"

#include <cmath>

#include "module/numeric/packed.h"

namespace kovdorv {

bool derivatives_usable(const double* g, std::int32_t p) {
  for (std::int32_t i = 0; i < p; ++i) {
    if (is_not_finite(g[i]) || !(std::fabs(g[i]) < kLargestDerivative)) return false;
  }
  return true;
}

double observation_leverage(const double* g, std::int32_t p, double weight, const double* C) {
  if (!derivatives_usable(g, p) || is_not_finite(weight) || !(weight > 0)) return missing_value();
  const double c = compute_packed_quadratic_form(g, C, p, 1);
  if (is_not_finite(c)) return missing_value();
  return c * weight;
}

}  // namespace kovdorv
