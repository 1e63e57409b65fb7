#include "module/diag/hougaard.h"

#include <cmath>
#include <vector>

#include "module/diag/leverage.h"
#include "module/numeric/packed.h"

namespace kovdorv {

bool add_hougaard_terms(double* sums, const double* g, const double* H, double w, std::int32_t p) {
  const idx_t b = packed_size(p);
  if (is_not_finite(w) || !(w > 0) || !derivatives_usable(g, p) ||
      !derivatives_usable(H, static_cast<std::int32_t>(b))) {
    return false;
  }
  for (idx_t j = 0; j < p; ++j) {
    const double a = w * g[j];
    double* row = sums + j * b;
    for (idx_t m = 0; m < b; ++m) row[m] += a * H[m];
  }
  return true;
}

void compute_hougaard_skewness(const double* sums, const double* L, double s2, std::int32_t p, double* skewness) {
  const idx_t b = packed_size(p);
  for (idx_t l = 0; l < p; ++l) skewness[l] = missing_value();
  if (p <= 0 || is_not_finite(s2) || !(find_max_abs(L, b) <= kLargestInverseElement)) return;
  std::vector<double> u(static_cast<std::size_t>(p));
  for (idx_t l = 0; l < p; ++l) {
    for (idx_t i = 0; i < p; ++i) u[i] = L[get_packed_index(l, i)];
    // The three terms of S_l are equal by the symmetry of the L product.
    double s = 0;
    for (idx_t i = 0; i < p; ++i) s += u[i] * compute_packed_quadratic_form(u.data(), sums + i * b, p, 1);
    s *= 3;
    const double v = s2 * L[get_packed_index(l, l)];
    if (!(v < kLargestInverseElement && s2 < kClampBound && v > kUnderflowGuard)) continue;
    const double c = s2 * s2 * -s / std::sqrt(v * v * v);
    if (std::fabs(c) <= kLargestSkewness) skewness[l] = c;
  }
}

}  // namespace kovdorv
