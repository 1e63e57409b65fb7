// The Moore-Penrose inverse for G4 and the OUTEST= covariance rows
// (covariance_rules.h).
#include "module/proc/covariance_rules.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module/numeric/decompose.h"

namespace kovdorv {

std::int32_t moore_penrose_inverse(std::vector<double>& a, std::int32_t p, std::vector<char>& pivot) {
  const std::size_t n = static_cast<std::size_t>(p);
  if (p <= 0) {
    pivot.clear();
    return 0;
  }
  // The decomposition works on u, a copy that enters as the matrix and is read below as U, so a is
  // first written once the singular values are known.
  std::vector<double> u = a, v(n * n), sigma(n), scratch(n);
  if (compute_svd(p, p, u.data(), v.data(), sigma.data(), scratch.data()) != 0) return -1;
  // sigma[0] is taken as the largest singular value. With p = 3 and sigma[0] = 2 the cutoff is
  // about 6.7e-14; for a zero matrix the tiny second bound takes over, so nothing is divided by 0
  // and the rank is 0.
  const double threshold = std::max(p * 1.110223024625157e-14 * sigma[0], 1.491668147e-154);
  std::int32_t rank = 0;
  for (std::size_t m = 0; m < n; ++m) {
    if (sigma[m] > threshold) {
      sigma[m] = 1.0 / sigma[m];
      ++rank;
    } else {
      sigma[m] = 0.0;
    }
  }
  // A symmetric matrix: A+ = V diag(1/sigma) U', with U = V up to the signs
  // of the directions of negative eigenvalues, which U carries.
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l) {
      double sum = 0;
      for (std::size_t m = 0; m < n; ++m) sum += v[k * n + m] * sigma[m] * u[l * n + m];
      a[k * n + l] = sum;
    }
  pivot.assign(n, '1');
  return rank;
}

std::vector<double> covariance_rows(const FitResults& r, std::vector<char>& pivot) {
  const std::size_t p = r.estimates.size();
  const double missing = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> rows(p * p, missing);
  // On a size mismatch the caller gets p x p missing values and pivot stays unchanged.
  if (r.inverse.size() != p * p || pivot.size() != p) return rows;
  const bool variance = std::isfinite(r.s2);
  for (std::size_t j = 0; j < p; ++j) {
    double* row = &rows[j * p];
    for (std::size_t k = 0; k < p; ++k) {
      if (!variance || pivot[j] == '0' || pivot[k] == '0') {
        row[k] = missing;
        continue;
      }
      row[k] = r.s2 * r.inverse[j * p + k];
      // The diagonal comes after the entries to its left, so the fill must clear the whole row. If
      // j = 1 of 3 fails, row 0 keeps its column 1, while row 2 loses it.
      if (k == j && row[k] < 0) {
        std::fill(row, row + p, missing);
        pivot[j] = '0';
        break;
      }
    }
  }
  return rows;
}

}  // namespace kovdorv
