// Sturm-sequence bisection and inverse iteration on a symmetric tridiagonal
// matrix (d, e, e2 as in decompose.h).
#include <algorithm>
#include <cmath>
#include <vector>

#include "module/host/code_paths.h"
#include "module/numeric/blas_guard.h"
#include "module/numeric/decompose.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

// This is 2^-52, the relative part of the bisection's stop width, applied to |a| + |b|.
constexpr double kTwiceRelPrec = 2.220446049250314e-16;

// Number of eigenvalues below x of the block p..q.
int32_t sturm_count(const double* d, const double* e, const double* e2, int32_t p, int32_t q, double x) {
  // Each u is a pivot of the elimination of T - xI without interchanges, and the number of
  // negative pivots equals the number of eigenvalues strictly below x.
  int32_t count = 0;
  double u = 1;
  for (int32_t i = p; i <= q; ++i) {
    double v;
    if (i == p) {
      v = 0;
    } else if (u != 0) {
      v = e2[i] / u;
    } else {
      // A zero pivot is replaced by a tiny one, so v is huge and the next pivot negative. With d =
      // {2, 2}, e[1] = 1 and x = 2, the first u is 0 and uncounted, the second is negative: count
      // 1, for the eigenvalue 1 of the pair 1 and 3.
      v = std::fabs(e[i]) / kRelPrec;
    }
    u = d[i] - x - v;
    if (u < 0) ++count;
  }
  return count;
}

}  // namespace

// Finds the wanted range of ranks on the whole matrix first, as an interval t1..t2, then bisects
// inside that interval block by block and merges the results by value. It rewrites e2 in t: zeros
// mark the block starts and e2[0] the output order, and inverse_iterate_eigenvectors reads both,
// so it must get the same t afterwards.
int32_t bisect_tridiagonal(int32_t n, int32_t count, double eps1, double* t, double* w, int32_t* tags,
                           double* /*scratch*/) {
  if (count == 0 || n <= 0) return 0;
  const double* d = t;
  const double* e = t + n;
  double* e2 = t + 2 * n;
  // Splits, and the Gerschgorin interval of the whole matrix.
  e2[0] = 0;
  for (int32_t i = 1; i < n; ++i) {
    if ((std::fabs(d[i - 1]) + std::fabs(d[i])) * kRelPrec >= std::fabs(e[i])) e2[i] = 0;
  }
  auto bound = [&](int32_t p, int32_t q, double* lo, double* hi) {
    *lo = d[p];
    *hi = d[p];
    for (int32_t i = p; i <= q; ++i) {
      const double r = (i > p ? std::fabs(e[i]) : 0.0) + (i < q ? std::fabs(e[i + 1]) : 0.0);
      *lo = std::fmin(*lo, d[i] - r);
      *hi = std::fmax(*hi, d[i] + r);
    }
  };
  double xu, x0;
  bound(0, n - 1, &xu, &x0);
  // The count is strict, so the interval is widened to keep rounding from leaving an extreme
  // eigenvalue on or outside an end.
  const double widen = n * kRelPrec * std::fmax(std::fabs(xu), std::fabs(x0));
  xu -= widen;
  x0 += widen;

  // A positive count asks for the largest eigenvalues, a negative one for the smallest. Ranks
  // m11..m22 are 1-based and ascending: with n = 5, count 2 gives 4..5 and count -2 gives 1..2.
  const int32_t c = count > n ? n : (count < -n ? -n : count);
  int32_t m11 = c > 0 ? n - c + 1 : 1;
  int32_t m22 = c > 0 ? n : -c;
  auto whole = [&](double x) { return sturm_count(d, e, e2, 0, n - 1, x); };
  double t1 = xu, t2 = x0;
  if (m11 > 1) {  // lower boundary: exactly m11 - 1 eigenvalues below it
    double lo = xu, hi = x0;
    for (;;) {
      const double mid = (lo + hi) / 2;
      // No double is left between lo and hi, so equal or nearly equal eigenvalues straddle the
      // wanted rank. The boundary moves past them and the rank is recounted: for 1, 2, 2 and count
      // 1 both 2s are taken. The return value can therefore exceed |count|, and w and tags need
      // room for it.
      if (!(lo < mid && mid < hi)) {
        t1 = mid - widen;
        m11 = whole(t1) + 1;
        break;
      }
      const int32_t k = whole(mid);
      if (k == m11 - 1) {
        t1 = mid;
        break;
      }
      (k < m11 - 1 ? lo : hi) = mid;
    }
  }
  if (m22 < n) {  // upper boundary: exactly m22 eigenvalues below it
    double lo = xu, hi = x0;
    for (;;) {
      const double mid = (lo + hi) / 2;
      if (!(lo < mid && mid < hi)) {
        t2 = mid + widen;
        m22 = whole(t2);
        break;
      }
      const int32_t k = whole(mid);
      if (k == m22) {
        t2 = mid;
        break;
      }
      (k < m22 ? lo : hi) = mid;
    }
  }
  if (m22 < m11) return 0;

  struct Found {
    double value;
    int32_t tag;
  };
  std::vector<Found> found;
  found.reserve(static_cast<size_t>(m22 - m11 + 1));
  int32_t tag = 0;
  for (int32_t p = 0; p < n;) {
    int32_t q = p;
    while (q + 1 < n && e2[q + 1] != 0) ++q;
    ++tag;
    if (p == q) {
      if (t1 <= d[p] && d[p] <= t2) found.push_back({d[p], tag});
    } else {
      double u, v;
      bound(p, q, &u, &v);
      const double eps = eps1 > 0 ? eps1 : kRelPrec * std::fmax(std::fabs(u), std::fabs(v));
      const double wid = (q - p + 1) * eps;
      const double lo = std::fmax(u - wid, t1);
      const double hi = std::fmin(v + wid, t2);
      if (lo <= hi) {
        // Eigenvalues m1..m2-1 of this block, counted from 0, lie between lo and hi. For each idx
        // the search keeps at most idx eigenvalues below a and more than idx below b.
        const int32_t m1 = sturm_count(d, e, e2, p, q, lo);
        const int32_t m2 = sturm_count(d, e, e2, p, q, hi);
        for (int32_t idx = m1; idx < m2; ++idx) {
          double a = lo, b = hi;
          for (int it = 0; it < 2000; ++it) {
            if (b - a <= kTwiceRelPrec * (std::fabs(a) + std::fabs(b)) + std::fabs(eps)) break;
            const double mid = (a + b) / 2;
            if (!(a < mid && mid < b)) break;
            (sturm_count(d, e, e2, p, q, mid) > idx ? b : a) = mid;
          }
          found.push_back({(a < 0 && 0 < b) ? 0.0 : (a + b) / 2, tag});
        }
      }
    }
    p = q + 1;
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& x, const Found& y) { return x.value < y.value; });
  const auto delivered = static_cast<int32_t>(found.size());
  for (int32_t i = 0; i < delivered; ++i) {
    // found is ascending; the largest-first request reads it backwards.
    const Found& f = c > 0 ? found[delivered - 1 - i] : found[i];
    w[i] = f.value;
    tags[i] = f.tag;
  }
  // Leaves the order for the inverse iteration, which computes 1 - e2[0]: -1 for descending
  // values, +1 for ascending.
  e2[0] = c > 0 ? 2.0 : 0.0;
  return delivered;
}

// For each block, solves (T - x1 I) repeatedly for the eigenvalues carrying its tag, until the
// solution has grown enough. Vector r fills z[r * n] onwards; scratch needs 5n doubles. The result
// is 0 or the lowest failure code of any vector, and a vector is stored even then.
KOV_BODY int32_t inverse_iterate_eigenvectors_body(int32_t n, int32_t k, const double* t, const double* w,
                                                   int32_t* tags, double* z, double* scratch) {
  if (k <= 0) return 0;
  const double* d = t;
  const double* e = t + n;
  const double* e2 = t + 2 * n;
  // Later writes touch only the rows of a vector's own block, so the others must be zero already.
  for (int64_t i = 0; i < static_cast<int64_t>(n) * k; ++i) z[i] = 0;
  if (n == 1) tags[0] = 1;
  double* rv1 = scratch;
  double* rv2 = scratch + n;
  double* rv3 = scratch + 2 * n;
  double* rv4 = scratch + 3 * n;
  double* rv6 = scratch + 4 * n;
  const double order = 1 - e2[0];
  int32_t result = 0;
  int32_t tag = 0;
  for (int32_t p = 0; p < n;) {
    int32_t q = p;
    while (q + 1 < n && e2[q + 1] != 0) ++q;
    ++tag;
    double norm = 0, eps2 = 0, eps3 = 0, eps4 = 0, uk = 0;
    double x0 = 0;
    bool first = true;
    int32_t s = p;
    int32_t group = 0;
    for (int32_t r = 0; r < k; ++r) {
      if (tags[r] != tag) continue;
      double* zr = z + static_cast<int64_t>(r) * n;
      double x1 = w[r];
      if (p == q) {
        zr[p] = 1;
        x0 = x1;
        first = false;
        continue;
      }
      if (first) {
        norm = std::fabs(d[p]);
        for (int32_t i = p + 1; i <= q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
        eps2 = 1e-3 * norm;
        eps3 = kRelPrec * norm;
        const double len = q - p + 1;
        eps4 = len * eps3;
        uk = eps4 / std::sqrt(len);
        s = p;
        group = 0;
        first = false;
      } else if (std::fabs(x1 - x0) >= eps2) {
        group = 0;
      } else {
        ++group;
        // Coinciding shifts would give the same vector again, so this one is moved eps3 beyond the
        // last, in sort order. Descending values 5, 5, 5 use 5, 5 - eps3 and 5 - 2 eps3, because
        // x0 keeps the moved shift.
        if (order * (x1 - x0) <= 0) x1 = x0 + order * eps3;
      }
      // Elimination with interchanges, and the starting vector.
      double u = 0, v = 0, xu = 1;
      for (int32_t i = p; i <= q; ++i) {
        rv6[i] = uk;
        if (i != p) {
          // Ties must interchange too: the later test rv1[i - 1] == e[i] recognises a swap only
          // because an unswapped pivot is strictly larger in magnitude than e[i].
          if (std::fabs(e[i]) >= std::fabs(u)) {
            xu = u / e[i];
            rv4[i] = xu;
            rv1[i - 1] = e[i];
            rv2[i - 1] = d[i] - x1;
            rv3[i - 1] = i != q ? e[i + 1] : 0.0;
            u = v - xu * rv2[i - 1];
            v = -xu * rv3[i - 1];
            continue;
          }
          xu = e[i] / u;
          rv4[i] = xu;
          rv1[i - 1] = u;
          rv2[i - 1] = v;
          rv3[i - 1] = 0;
        }
        u = d[i] - x1 - xu * v;
        if (i != q) v = e[i + 1];
      }
      // Back substitution divides by this last pivot, and an exact eigenvalue can make it zero.
      if (u == 0) u = eps3;
      rv1[q] = u;
      rv2[q] = 0;
      rv3[q] = 0;
      int32_t code = 0;
      for (int32_t its = 1;; ++its) {
        // Back substitution.
        double bu = 0, bv = 0;
        for (int32_t i = q; i >= p; --i) {
          rv6[i] = (rv6[i] - bu * rv2[i] - bv * rv3[i]) / rv1[i];
          bv = bu;
          bu = rv6[i];
        }
        // Orthogonalise against the earlier members of the group.
        int32_t j = r;
        // Walks back over the group's earlier vectors, skipping other blocks: with tags 1, 2, 1, r
        // = 2 and group = 1, j passes 1 and stops at 0.
        for (int32_t g = 0; g < group; ++g) {
          do {
            --j;
          } while (tags[j] != tag);
          const double* zj = z + static_cast<int64_t>(j) * n;
          const double dot = compute_dot(rv6 + p, zj + p, q - p + 1);
          add_scaled_vector(rv6 + p, rv6 + p, zj + p, q - p + 1, -dot);
        }
        double nrm = 0;
        for (int32_t i = p; i <= q; ++i) nrm += std::fabs(rv6[i]);
        // The right-hand side is of size eps4, so growth to 1 means a small residual. Later passes
        // settle for less and record a code.
        if (nrm >= 1) break;
        if (its >= 3 && nrm >= 0.01) {
          code = -10;
          break;
        }
        if (its >= 10 && nrm >= 1e-4) {
          code = -20;
          break;
        }
        if (its >= 10 && nrm > 0) {
          code = -30;
          break;
        }
        if (its > 1000) {  // never grew at all: keep a unit vector rather than loop on
          for (int32_t i = p; i <= q; ++i) rv6[i] = i == p ? 1.0 : 0.0;
          code = -30;
          break;
        }
        // A zero iterate cannot be rescaled, so it restarts from one coordinate, a different one
        // each time, wrapping at the block's end.
        if (nrm == 0) {
          rv6[s] = eps4;
          s = s + 1 > q ? p : s + 1;
        } else {
          const double f = eps4 / nrm;
          for (int32_t i = p; i <= q; ++i) rv6[i] *= f;
        }
        // The elimination operations on the next iterate.
        for (int32_t i = p + 1; i <= q; ++i) {
          double uu = rv6[i];
          if (rv1[i - 1] == e[i]) {  // rows i-1 and i were interchanged
            uu = rv6[i - 1];
            rv6[i - 1] = rv6[i];
          }
          rv6[i] = uu - rv4[i] * rv6[i - 1];
        }
      }
      if (code < result) result = code;
      // Normalise the block vector.
      const double len = q - p + 1;
      double big = 0;
      for (int32_t i = p; i <= q; ++i) big = std::fmax(big, std::fabs(rv6[i]));
      if (big > kClampBoundRounded / std::sqrt(len)) {
        for (int32_t i = p; i <= q; ++i) rv6[i] /= big;
      }
      const double scale = std::sqrt(compute_dot(rv6 + p, rv6 + p, q - p + 1));
      for (int32_t i = p; i <= q; ++i) zr[i] = rv6[i] / scale;
      x0 = x1;
    }
    p = q + 1;
  }
  return result;
}
KOV_TWO_BUILDS(int32_t, inverse_iterate_eigenvectors,
               (int32_t n, int32_t k, const double* t, const double* w, int32_t* tags, double* z, double* scratch),
               (n, k, t, w, tags, z, scratch))

}  // namespace kovdorv
