// Symmetric eigen-decomposition of a packed matrix.
#include <cmath>
#include <cstring>

#include "module/host/code_paths.h"
#include "module/numeric/blas_guard.h"
#include "module/numeric/decompose.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

constexpr double kClusterFactor = 1.110223024625157e-13;
constexpr double kClusterPivotTol = 2.2250738585072018e-307;
constexpr double kSignZeroFactor = 1.110223024625157e-14;

// Row i of the packed lower triangle starts at i(i + 1)/2 and ends with its diagonal: row 3 starts
// at 6 and its diagonal is at 9.
inline double* prow(double* a, int64_t i) { return a + i * (i + 1) / 2; }
inline const double* prow(const double* a, int64_t i) { return a + i * (i + 1) / 2; }

}  // namespace

// Householder reduction from the last row upward, leaving the diagonal in t[0..n), the couplings
// in t[n..2n) and their squares in t[2n..3n). Entries of d and e below i serve as work space until
// their own row is reached. The matrix is overwritten: row i keeps the scaled reflector u left of
// the diagonal and the square root of half its squared length on it, which
// apply_tridiagonal_reflectors reads back. For a row (3, 4 | diagonal) the coupling is -5, u is
// (3, 9) and the diagonal slot holds sqrt(45).
KOV_BODY void tridiagonalize_packed_body(int32_t n, double* a, double* t) {
  double* d = t;
  double* e = t + n;
  double* e2 = t + 2 * n;
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t l = i;  // elements left of the diagonal
    double* row = prow(a, i);
    double h = 0;
    double scale = 0;
    for (int32_t k = 0; k < l; ++k) {
      d[k] = row[k];
      scale += std::fabs(d[k]);
    }
    // The negated test also sends a NaN scale here, and row 0, which has nothing left of its
    // diagonal. With h still 0 no reflector is built.
    if (!(scale > kSmallestNormal)) {
      e[i] = 0;
      e2[i] = 0;
    } else {
      for (int32_t k = 0; k < l; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      e2[i] = scale * scale * h;
      double f = d[l - 1];
      // g takes the sign opposite to f, so that f - g below adds magnitudes and cannot cancel.
      const double g = f >= 0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = scale * g;
      h -= f * g;
      d[l - 1] = f - g;
      row[l - 1] = scale * d[l - 1];
      if (l > 1) {
        // p = (leading block) u / h, one symmetric row at a time.
        for (int32_t j = 0; j < l; ++j) e[j] = compute_packed_lower_row_dot(prow(a, j), j, d, l);
        f = 0;
        for (int32_t j = 0; j < l; ++j) {
          e[j] /= h;
          f += e[j] * d[j];
        }
        // With q = p - hh u, the two-sided reflection of the leading block becomes the symmetric
        // update A - u q' - q u', which needs the lower triangle alone.
        const double hh = f / (h + h);
        for (int32_t j = 0; j < l; ++j) e[j] -= hh * d[j];
        // Rank-two update of the leading block, row by row.
        for (int32_t j = 0; j < l; ++j) {
          double* rj = prow(a, j);
          accumulate_scaled_vector(rj, e, j + 1, -d[j]);
          accumulate_scaled_vector(rj, d, j + 1, -e[j]);
        }
      }
    }
    // The true diagonal must be saved before its slot in the row is reused for the reflector's
    // scale.
    d[i] = row[i];
    row[i] = scale * std::sqrt(h);
  }
  if (n > 0) e2[0] = 0;
}
KOV_TWO_BUILDS(void, tridiagonalize_packed, (int32_t n, double* a, double* t), (n, a, t))

int32_t solve_tridiagonal_ql(int32_t n, double* t, double* w, int32_t* tags, double* scratch) {
  // QL iteration with implicit shifts, for eigenvalues alone. Values end up in w in descending
  // order, each with the number of the block it came from in tags, counted from 1. The couplings
  // are copied to scratch, but the squares in t are edited to mark the splits, so a caller needing
  // the original t must save it first. A failure at the value in position l returns -(l + 1).
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  double* sub = scratch;  // sub[i] couples i and i+1
  for (int32_t i = 0; i < n; ++i) {
    w[i] = d[i];
    if (i > 0) sub[i - 1] = e[i];
  }
  e2[0] = 0;
  sub[n - 1] = 0;
  int32_t k = -1;  // last row of the block counted so far
  int32_t tag = 0;
  for (int32_t l = 0; l < n; ++l) {
    int32_t iter = 0;
    int32_t m;
    for (;;) {
      for (m = l; m < n - 1; ++m) {
        // A coupling negligible beside its two diagonal neighbours splits the matrix. A zero
        // square, from the reduction or an earlier split, does so too.
        if ((std::fabs(w[m]) + std::fabs(w[m + 1])) * kRelPrec >= std::fabs(sub[m]) ||
            std::fabs(sub[m]) <= kUnderflowGuard) {
          break;
        }
        if (e2[m + 1] == 0) break;
      }
      // Only a split beyond the last counted row opens a new block, so repeated sweeps over one
      // block do not raise the tag again.
      if (m > k) {
        if (m < n - 1) e2[m + 1] = 0;
        k = m;
        ++tag;
      }
      if (m == l) break;
      if (iter == 50) return -(l + 1);
      ++iter;
      double p = w[l];
      double g = (w[l + 1] - p) / (2 * sub[l]);
      // The larger of |g| and 1 is factored out so that g * g cannot overflow. The shift is an
      // eigenvalue of the leading 2 by 2 block: diagonals 2, 2 with coupling 1 give g = 0, rho = 1
      // and a shift of 2 - 1 = 1.
      const double rho = std::fabs(g) > 1 ? std::fabs(g) * std::sqrt(1 / (g * g) + 1) : std::sqrt(g * g + 1);
      g = w[m] - p + sub[l] / (g >= 0 ? g + rho : g - rho);
      double sn = 1, cs = 1;
      p = 0;
      const double old_sub_l = sub[l];
      for (int32_t i = m - 1; i >= l; --i) {
        const double f = sn * sub[i];
        const double b = cs * sub[i];
        // Dividing the smaller by the larger keeps the ratio within 1 in magnitude, and a
        // negligible divisor gives 0 instead of a division by zero.
        if (std::fabs(f) >= std::fabs(g)) {
          const double tt = std::fabs(f) <= kSmallestNormal ? 0.0 : g / f;
          const double rr = std::sqrt(tt * tt + 1);
          sub[i + 1] = f * rr;
          sn = 1 / rr;
          cs = tt * sn;
        } else {
          const double tt = std::fabs(g) <= kSmallestNormal ? 0.0 : f / g;
          const double rr = std::sqrt(tt * tt + 1);
          sub[i + 1] = g * rr;
          cs = 1 / rr;
          sn = tt * cs;
        }
        g = w[i + 1] - p;
        const double r = (w[i] - g) * sn + 2 * cs * b;
        p = sn * r;
        w[i + 1] = g + p;
        g = cs * r - b;
      }
      w[l] -= p;
      sub[l] = g;
      sub[m] = 0;
      if (std::fabs(p) <= kSmallestNormal && std::fabs(sub[l] - old_sub_l) <= kSmallestNormal) {
        // The sweep changed nothing: accept a tiny coupling, else give up.
        if (std::fabs(sub[l]) <= kUnderflowGuard ||
            (std::fabs(w[l]) <= kRelPrec && std::fabs(sub[l]) <= kTieMargin * std::fabs(w[l]))) {
          break;
        }
        return -(l + 1);
      }
    }
    // Place w[l] among the values found so far, in descending order.
    const double p = w[l];
    int32_t i = l;
    // The strict comparison keeps equal values in the order they were found. Only positions up to
    // l move, so the rows still to be solved are untouched.
    while (i > 0 && w[i - 1] < p) {
      w[i] = w[i - 1];
      tags[i] = tags[i - 1];
      --i;
    }
    w[i] = p;
    tags[i] = tag;
    e2[0] = 2.0;
  }
  return 0;
}

// Maps k vectors of length n, stored one after another in z, from the tridiagonal matrix back to
// the original one. The reflectors were made from row n - 1 down, so they are applied from row 1
// up.
void apply_tridiagonal_reflectors(int32_t n, int32_t k, const double* a, double* z) {
  for (int32_t i = 1; i < n; ++i) {
    const double* row = prow(a, i);
    const double h = row[i];
    if (!(std::fabs(h) > kUnderflowGuard)) continue;
    for (int32_t j = 0; j < k; ++j) {
      double* col = z + static_cast<int64_t>(j) * n;
      double s = compute_dot(row, col, i);
      // Dividing twice by h avoids forming h * h, which could underflow for a small reflector.
      s = (s / -h) / h;
      add_scaled_vector(col, col, row, i, s);
    }
  }
}

// Householder triangularization with column pivoting, where the rows are the member vectors and
// the columns their coordinates. The reflections only mix vectors of the same cluster, so they
// keep its span and orthonormality, while each vector becomes zero at the coordinates chosen as
// pivots before it. Returns how many steps found no usable pivot, which means the members were
// linearly dependent.
KOV_BODY int32_t canonicalize_cluster_basis_body(int32_t c, int32_t n, const int32_t* members, int32_t* pivots,
                                                 double tolerance, double* z, double* norms, double* reference,
                                                 double* vector) {
  auto X = [&](int32_t r, int32_t j) -> double& { return z[static_cast<int64_t>(members[r]) * n + j]; };
  for (int32_t j = 0; j < n; ++j) {
    double s = 0;
    for (int32_t r = 0; r < c; ++r) s += X(r, j) * X(r, j);
    norms[j] = reference[j] = std::sqrt(s);
  }
  int32_t zeros = 0;
  const int32_t steps = c < n ? c : n;
  for (int32_t l = 0; l < steps; ++l) {
    int32_t best = l;
    for (int32_t j = l + 1; j < n; ++j) {
      if (norms[j] > norms[best]) best = j;
    }
    pivots[l] = best;
    if (best != l) {
      // Rows above l are left alone, so row r has undergone exchanges 0 to r only; the restoring
      // loop at the end relies on this.
      for (int32_t r = l; r < c; ++r) std::swap(X(r, l), X(r, best));
      norms[best] = norms[l];
      reference[best] = reference[l];
    }
    double nrm = 0;
    for (int32_t r = l; r < c; ++r) nrm += X(r, l) * X(r, l);
    nrm = std::sqrt(nrm);
    if (nrm <= tolerance) {
      ++zeros;
      for (int32_t r = l; r < c; ++r) X(r, l) = 0;
      continue;
    }
    // Giving nrm the sign of the pivot makes the scaled pivot nonnegative, so adding 1 cannot
    // cancel and the later division by X(l, l) is by at least 1.
    if (X(l, l) < 0) nrm = -nrm;
    for (int32_t r = l; r < c; ++r) X(r, l) /= nrm;
    X(l, l) += 1;
    for (int32_t j = l + 1; j < n; ++j) vector[j] = 0;
    for (int32_t r = l; r < c; ++r) {
      // t[j] += x(r, l) x(r, j) over the coordinates j > l.
      const double xr = X(r, l);
      double* rowp = z + static_cast<int64_t>(members[r]) * n;
      accumulate_scaled_vector(vector + l + 1, rowp + l + 1, n - l - 1, xr);
    }
    for (int32_t j = l + 1; j < n; ++j) {
      const double tj = vector[j] * (-1 / X(l, l));
      for (int32_t r = l; r < c; ++r) X(r, j) += X(r, l) * tj;
    }
    for (int32_t j = l + 1; j < n; ++j) {
      if (norms[j] == 0) continue;
      const double q = X(l, j) / norms[j];
      const double tt = std::fmax(0.0, 1 - q * q);
      const double ratio = norms[j] / reference[j];
      // The remaining norm is normally downdated by sqrt(1 - q^2). Once it is tiny beside its last
      // exact value, the digits are gone and it is summed afresh: a ratio of 1e-9 adds 5e-19 at
      // most, which leaves 1 unchanged.
      if (1 + 0.5 * tt * ratio * ratio == 1) {
        double s = 0;
        for (int32_t r = l + 1; r < c; ++r) s += X(r, j) * X(r, j);
        norms[j] = reference[j] = std::sqrt(s);
      } else {
        norms[j] *= std::sqrt(tt);
      }
    }
    X(l, l) = -nrm;
    for (int32_t r = l + 1; r < c; ++r) X(r, l) = 0;
  }
  // Back to the initial coordinates: row l undoes the exchanges l, ..., 0.
  for (int32_t l = 0; l < c; ++l) {
    const int32_t last = l < steps - 1 ? l : steps - 1;
    for (int32_t s = last; s >= 0; --s) {
      if (pivots[s] != s) std::swap(X(l, s), X(l, pivots[s]));
    }
  }
  return zeros;
}
KOV_TWO_BUILDS(int32_t, canonicalize_cluster_basis,
               (int32_t c, int32_t n, const int32_t* members, int32_t* pivots, double tolerance, double* z,
                double* norms, double* reference, double* vector),
               (c, n, members, pivots, tolerance, z, norms, reference, vector))

KOV_BODY int32_t find_eigenvalue_clusters_body(int32_t n, int32_t k, const double* t, const double* w, double* z,
                                               double* scratch) {
  if (k <= 0) return 0;
  const double* d = t;
  const double* e = t + n;
  double norm = std::fabs(d[0]);
  for (int32_t i = 1; i < n; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
  const double threshold = kClusterFactor * norm;
  // scratch needs 4n doubles: two norm arrays, then n members and n pivots as 32-bit integers
  // sharing the third n, then vector.
  double* norms = scratch;
  double* reference = scratch + n;
  auto* members = reinterpret_cast<int32_t*>(scratch + 2 * n);
  auto* pivots = members + n;  // 6.5n
  double* vector = scratch + 3 * n;
  int32_t start = 0;                          // first column of the open run
  auto close = [&](int32_t end) -> int32_t {  // run start..end-1
    const int32_t c = end - start;
    if (c < 2) return 0;
    for (int32_t r = 0; r < c; ++r) members[r] = start + r;
    return canonicalize_cluster_basis(c, n, members, pivots, kClusterPivotTol, z, norms, reference, vector);
  };
  for (int32_t j = 1; j < k; ++j) {
    // Neighbours are compared, not the ends of the run, so a chain of close values may span more
    // than the threshold in total.
    if (std::fabs(w[j] - w[j - 1]) < threshold) continue;
    if (close(j) != 0) return 1;
    start = j;
  }
  return close(k) != 0 ? 1 : 0;
}
KOV_TWO_BUILDS(int32_t, find_eigenvalue_clusters,
               (int32_t n, int32_t k, const double* t, const double* w, double* z, double* scratch),
               (n, k, t, w, z, scratch))

KOV_BODY void fix_eigenvector_signs_body(int32_t n, int32_t k, double* z) {
  // Components at rounding level are cleared first, so that noise does not enter the sum that
  // decides the sign.
  const double zero_tol = n * kSignZeroFactor;
  for (int32_t j = 0; j < k; ++j) {
    double* col = z + static_cast<int64_t>(j) * n;
    for (int32_t i = 0; i < n; ++i) {
      if (std::fabs(col[i]) <= zero_tol) col[i] = 0;
    }
    const double s = sum_vector(col, n);
    bool negate;
    // A sum near zero has no dependable sign, so the largest component decides. A later one must
    // win by more than the margin, which lets the first of near equals decide: (-0.707, 0.707) is
    // negated.
    if (std::fabs(s) < kTieMargin) {
      double best = 0, mag = 0;
      for (int32_t i = 0; i < n; ++i) {
        if (std::fabs(col[i]) > mag + kTieMargin) {
          best = col[i];
          mag = std::fabs(col[i]);
        }
      }
      negate = best < 0;
    } else {
      negate = s < 0;
    }
    if (negate) {
      for (int32_t i = 0; i < n; ++i) col[i] = -col[i];
    }
  }
}
KOV_TWO_BUILDS(void, fix_eigenvector_signs, (int32_t n, int32_t k, double* z), (n, k, z))

int32_t eigen_decompose(int32_t n, double* a, double* w, int32_t k, double* z, double* work) {
  // work must hold 8n doubles: the tridiagonal form, n for the tags, n for scratch, and from 5n a
  // copy of the tridiagonal form. The input matrix is destroyed.
  if (n <= 0 || k < 0 || k > n || a == nullptr || w == nullptr || work == nullptr || (k > 0 && z == nullptr)) {
    return 99;
  }
  tridiagonalize_packed(n, a, work);
  std::memcpy(work + 5 * static_cast<int64_t>(n), work, 3 * static_cast<size_t>(n) * sizeof(double));
  auto* tags = reinterpret_cast<int32_t*>(work + 3 * static_cast<int64_t>(n));
  bool fallback = false;
  if (solve_tridiagonal_ql(n, work, w, tags, work + 4 * static_cast<int64_t>(n)) != 0) {
    // The failed QL run may have zeroed squares, so bisection starts from the saved copy.
    std::memcpy(work, work + 5 * static_cast<int64_t>(n), 3 * static_cast<size_t>(n) * sizeof(double));
    if (bisect_tridiagonal(n, n, 0.0, work, w, tags, work + 4 * static_cast<int64_t>(n)) < n) return 98;
    fallback = true;
  }
  if (k == 0) return fallback ? -1 : 0;
  const int32_t code = inverse_iterate_eigenvectors(n, k, work, w, tags, z, work + 4 * static_cast<int64_t>(n));
  apply_tridiagonal_reflectors(n, k, a, z);
  // This follows the reflectors because the zeros it creates belong to the original coordinates.
  // It comes before the sign step because it rewrites the vectors, and its scratch may overwrite
  // the saved copy, which is no longer read.
  if (k > 1 && find_eigenvalue_clusters(n, k, work, w, z, work + 4 * static_cast<int64_t>(n)) != 0) return 97;
  fix_eigenvector_signs(n, k, z);
  // A run that needed bisection is reported by lowering the code by 1.
  return code - (fallback ? 1 : 0);
}

}  // namespace kovdorv
