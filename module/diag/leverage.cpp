#include "module/diag/leverage.h"

#include <cmath>
#include <vector>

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

void transpose_factor_times(const double* U, const double* g, std::int32_t p, double* u) {
  for (std::int32_t j = 0; j < p; ++j) {
    double sum = 0;
    for (std::int32_t i = 0; i <= j; ++i) sum += U[static_cast<std::size_t>(i) * p + j] * g[i];
    u[j] = sum;
  }
}

double factored_leverage(const double* g, std::int32_t p, double weight, const double* U, const double* core) {
  if (!derivatives_usable(g, p) || is_not_finite(weight) || !(weight > 0)) return missing_value();
  // Formed for every observation: on the stack for the usual orders.
  constexpr std::int32_t kOnStack = 32;
  double near[kOnStack];
  std::vector<double> far(p > kOnStack ? static_cast<std::size_t>(p) : 0);
  double* const u = p > kOnStack ? far.data() : near;
  transpose_factor_times(U, g, p, u);
  const double c = core != nullptr ? compute_packed_quadratic_form(u, core, p, 1) : compute_dot(u, u, p);
  if (is_not_finite(c)) return missing_value();
  return c * weight;
}

}  // namespace kovdorv
