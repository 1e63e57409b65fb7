#include "platform/ext/num_sweep.h"

#include <cmath>

namespace kov {

int num_sweep_step(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double step_tol) {
  if (k < 0 || k >= n) return 0;
  double* row_k = A + k * (k + 1) / 2;
  const double d = row_k[k];
  if (step_tol >= 0 ? !(d > step_tol) : !(std::fabs(d) > -step_tol)) return 0;
  const double c = 1 / d;
  row_k[k] = c;
  const bool was = status[k] == '1';
  status[k] = was ? '0' : '1';
  auto same = [&](std::int64_t j) { return (status[j] == '1') == was; };

  // work[j] is the pivot row, signed for the rows whose state differs from
  // the pivot's; the scaled row is formed on the fly from the same products.
  for (std::int64_t j = 0; j < k; ++j) {
    const double f = row_k[j];
    work[j] = f;
    row_k[j] = -f * c;
  }
  work[k] = 0;
  for (std::int64_t j = k + 1; j < n; ++j) {
    double* p = A + j * (j + 1) / 2 + k;
    const double f = *p;
    work[j] = same(j) ? f : -f;
    *p = f * c;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    if (i == k) continue;
    double* row_i = A + i * (i + 1) / 2;
    double scaled;
    if (i < k) {
      scaled = same(i) ? work[i] * c : -work[i] * c;
    } else {
      scaled = row_i[k];
    }
    const std::int64_t first_end = k < i ? k : i + 1;
    for (std::int64_t m = 0; m < first_end; ++m) row_i[m] -= work[m] * scaled;
    for (std::int64_t m = k + 1; m <= i; ++m) row_i[m] -= work[m] * scaled;
  }
  return 1;
}

}  // namespace kov
