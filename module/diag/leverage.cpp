/*
 * Screens the derivatives and weight before any form is computed, then leaves weighted_leverage to
 * reject a form that is not finite, whether it came from the packed inverse or from its factor.
 */
#include "module/diag/leverage.h"

#include <cmath>
#include <vector>

#include "module/numeric/packed.h"

namespace kovdorv {

double observation_leverage(const double* g, std::int32_t p, double weight, const double* C) {
  if (!derivatives_usable(g, p) || is_not_finite(weight) || !(weight > 0)) return missing_value();
  return weighted_leverage(compute_packed_quadratic_form(g, C, p, 1), weight);
}

double factored_form_large(const double* g, std::int32_t p, const double* U, const double* core) {
  std::vector<double> u(static_cast<std::size_t>(p));
  transpose_factor_times(U, g, p, u.data());
  return core != nullptr ? compute_packed_quadratic_form(u.data(), core, p, 1) : compute_dot(u.data(), u.data(), p);
}

double factored_leverage(const double* g, std::int32_t p, double weight, const double* U, const double* core) {
  if (!derivatives_usable(g, p) || is_not_finite(weight) || !(weight > 0)) return missing_value();
  // With U the identity, no core, g = (3, 4) and weight 0.01, the form is 25 and the leverage
  // 0.25.
  return weighted_leverage(factored_form(g, p, U, core), weight);
}

}  // namespace kovdorv
