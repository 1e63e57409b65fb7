// Householder QR with column pivoting and Q'Y folded into the same pass.
#include <cmath>
#include <utility>

#include "module/host/code_paths.h"
#include "module/numeric/decompose.h"
#include "module/numeric/packed.h"

namespace kovdorv {

// Reduces x, stored by rows with stride ldx, to triangular form in place: R lies above the
// diagonal with its own diagonal in diag, and the Householder vectors lie on and below it. Returns
// the number of steps without a usable column, or -t when no column asks for position t.
KOV_BODY int32_t compute_householder_qr_body(int32_t m, int32_t n, int32_t ny, int32_t ldx, int32_t ldy,
                                             int32_t* pivots, double tolerance, double* x, double* y, double* diag,
                                             double* aux) {
  auto X = [&](int64_t i, int64_t j) -> double& { return x[i * ldx + j]; };
  auto swap_columns = [&](int32_t a, int32_t b) {
    for (int32_t i = 0; i < m; ++i) std::swap(X(i, a), X(i, b));
  };
  if (y == nullptr) ny = 0;
  int32_t lead = 0, trail = 0;  // sizes of the leading and trailing groups
  if (pivots != nullptr && n > 0) {
    for (int32_t j = 0; j < n; ++j) {
      const int32_t target = pivots[j];
      // diag is scratch for the requested 1-based positions until the norms replace them. With n =
      // 4 and pivots {0, -4, 1, 0}, column 2 goes first and column 1 last, leaving pivots as {2,
      // 3, 0, 1}.
      diag[j] = std::abs(target);
      pivots[j] = j;
      if (target > 0) ++lead;
      if (target < 0) ++trail;
    }
    auto place = [&](int32_t t, int32_t from) -> bool {
      for (int32_t j = from; j < n; ++j) {
        if (diag[j] == t) {
          if (j != t - 1) {
            std::swap(diag[j], diag[t - 1]);
            std::swap(pivots[j], pivots[t - 1]);
            if (m > 0) swap_columns(j, t - 1);
          }
          return true;
        }
      }
      return false;
    };
    for (int32_t t = 1; t <= lead; ++t) {
      // Positive requests must cover 1 to lead without gaps: two requests for 1 and none for 2
      // return -2, with columns already swapped.
      if (!place(t, 0)) return -t;
    }
    for (int32_t t = n - trail + 1; t <= n; ++t) {
      if (!place(t, lead)) return -t;
    }
  }
  if (m <= 0 || n <= 0) return 0;
  for (int32_t j = 0; j < n; ++j) {
    diag[j] = compute_norm2(m, ldx, &X(0, j));
    if (pivots != nullptr) aux[j] = diag[j];
  }
  const int32_t steps = m < n ? m : n;
  int32_t deficient = 0;
  int32_t moved = 0;
  for (int32_t l = 0; l < steps; ++l) {
    if (pivots != nullptr && l >= lead && l < n - trail) {
      int32_t best = l;
      double mx = diag[l];
      for (int32_t j = l + 1; j < n - trail; ++j) {
        if (diag[j] >= mx) {  // the last of equal maxima
          mx = diag[j];
          best = j;
        }
      }
      if (best != l) {
        std::swap(pivots[l], pivots[best]);
        diag[best] = diag[l];
        aux[best] = aux[l];
        swap_columns(l, best);
      }
    }
    double s;
    for (;;) {
      diag[l] = 0;
      if (pivots != nullptr) aux[l] = 0;
      s = compute_norm2(m - l, ldx, &X(l, l));
      if (s > tolerance) break;
      // moved counts the columns already sent to the end, so the retries stop once each column
      // from l on has been tried.
      if (pivots != nullptr && l < n - 1 - moved) {
        // Move the dependent column to the end and try the next one here.
        const int32_t pv = pivots[l];
        for (int32_t i = 0; i < m; ++i) {
          const double v = X(i, l);
          for (int32_t j = l; j < n - 1; ++j) X(i, j) = X(i, j + 1);
          X(i, n - 1) = v;
        }
        for (int32_t j = l; j < n - 1; ++j) {
          pivots[j] = pivots[j + 1];
          diag[j] = diag[j + 1];
          aux[j] = aux[j + 1];
        }
        pivots[n - 1] = pv;
        diag[n - 1] = 0;
        aux[n - 1] = 0;
        ++moved;
        continue;
      }
      break;
    }
    if (s <= tolerance) {
      X(l, l) = 0;
      ++deficient;
      continue;
    }
    // Giving s the sign of the pivot entry keeps the +1 below from cancelling. A column (3, 4) has
    // s = 5, becomes (0.6, 0.8), then (1.6, 0.8), and diag gets -5.
    if (X(l, l) < 0) s = -s;
    for (int32_t i = l; i < m; ++i) X(i, l) /= s;
    X(l, l) += 1;
    diag[l] = -s;
    if (pivots != nullptr) aux[l] = -X(l, l);
    const double lead_elem = X(l, l);
    for (int32_t j = l + 1; j < n; ++j) {
      double t = 0;
      for (int32_t i = l; i < m; ++i) t += X(i, l) * X(i, j);
      // The vector's squared length is twice its lead element, 3.2 for (1.6, 0.8), so this one
      // division gives the full reflection.
      const double f = t / lead_elem;
      for (int32_t i = l; i < m; ++i) X(i, j) -= f * X(i, l);
      if (pivots != nullptr && l + 1 < m && diag[j] != 0) {
        if (std::fabs(X(l, j)) >= std::fabs(diag[j])) {
          diag[j] = aux[j] = compute_norm2(m - l - 1, ldx, &X(l + 1, j));
        } else {
          const double q = X(l, j) / diag[j];
          // Takes row l's share out of the running norm without another pass over the column: norm
          // 5 with entry 3 gives q = 0.6 and leaves 4.
          diag[j] *= std::sqrt(std::fmax(0.0, 1 - q * q));
        }
      }
    }
    for (int32_t v = 0; v < ny; ++v) {
      double t = 0;
      for (int32_t i = l; i < m; ++i) t += X(i, l) * y[static_cast<int64_t>(i) * ldy + v];
      const double f = t / lead_elem;
      for (int32_t i = l; i < m; ++i) y[static_cast<int64_t>(i) * ldy + v] -= f * X(i, l);
    }
  }
  return deficient;
}
KOV_TWO_BUILDS(int32_t, compute_householder_qr,
               (int32_t m, int32_t n, int32_t ny, int32_t ldx, int32_t ldy, int32_t* pivots, double tolerance,
                double* x, double* y, double* diag, double* aux),
               (m, n, ny, ldx, ldy, pivots, tolerance, x, y, diag, aux))

}  // namespace kovdorv
