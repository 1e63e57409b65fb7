// Singular value decomposition by Householder bidiagonalisation and
// implicitly shifted QR sweeps (Golub and Reinsch).
#include <cmath>
#include <utility>

#include "module/host/code_paths.h"
#include "module/numeric/blas_guard.h"
#include "module/numeric/decompose.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

constexpr double kTiny = kSmallestNormal;

// The root takes the sign opposite to f so that the later f - g adds magnitudes: s = 25 and f = 3
// give -5, and f - g = 8.
double signed_root(double s, double f) { return f >= 0 ? -std::sqrt(s) : std::sqrt(s); }

// a / b / c as two divisions when |b| is not tiny, else as one division by
// the product (0 when that is tiny too).
double guarded_quotient(double a, double b, double c) {
  if (std::fabs(b) > kTiny) return (a / b) / c;
  const double p = c * b;
  return std::fabs(p) > kTiny ? a / p : 0.0;
}

// Length of (f, g) found by factoring out the larger magnitude, so that squaring large inputs does
// not overflow. For 3 and 4 the ratio is 0.75 and the result 4 * 1.25 = 5.
double hyp(double f, double g) {
  const double af = std::fabs(f), ag = std::fabs(g);
  if (af > ag) {
    const double r = g / f;
    return af * std::sqrt(1 + r * r);
  }
  if (ag > kTiny) {
    const double r = f / g;
    return ag * std::sqrt(1 + r * r);
  }
  return 0;
}

}  // namespace

// Leaves the diagonal in W and the superdiagonal in e, with e[k] coupling W[k - 1] and W[k]. The
// forward loop parks the reflection vectors in A, and the two backward loops expand them into V
// and then A. V must come first, because the left pass clears the row vectors that V is built
// from. Returns the largest |W[i]| + |e[i]|, from which the next stage derives its tolerance.
KOV_BODY double bidiagonalize_body(int32_t m, int32_t n, double* A, double* V, double* W, double* e) {
  auto a = [&](int64_t i, int64_t j) -> double& { return A[i * n + j]; };
  auto v = [&](int64_t i, int64_t j) -> double& { return V[i * n + j]; };
  double g = 0, scale = 0, norm = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = i + 1;
    // scale and g still belong to the previous row's reflection here. On the first pass both are
    // 0, so e[0] = 0, which the split search in the diagonalisation relies on to stop.
    e[i] = scale * g;
    g = scale = 0;
    if (i < m) {
      scale = compute_abs_sum(&a(i, i), n, m - i);
      if (scale > kTiny) {
        double s = 0;
        for (int32_t k = i; k < m; ++k) {
          a(k, i) /= scale;
          s += a(k, i) * a(k, i);
        }
        const double f = a(i, i);
        g = signed_root(s, f);
        // h is minus half the squared length of the reflection vector. Leaving scaling aside, a
        // column (3, 4) gives g = -5, h = -40 and the vector (8, 4), whose squared length is 80.
        const double h = f * g - s;
        a(i, i) = f - g;
        if (std::fabs(h) > kTiny) {
          for (int32_t j = l; j < n; ++j) {
            const double t = compute_blas_strided_dot(&a(i, i), n, &a(i, j), n, m - i);
            accumulate_axpy(&a(i, j), n, &a(i, i), n, m - i, t / h);
          }
        }
        for (int32_t k = i; k < m; ++k) a(k, i) *= scale;
      } else {
        scale = 0;
      }
    }
    W[i] = scale * g;
    g = scale = 0;
    if (i < m && i < n - 1) {
      scale = compute_abs_sum(&a(i, l), 1, n - l);
      if (scale > kTiny) {
        double s = 0;
        for (int32_t k = l; k < n; ++k) {
          a(i, k) /= scale;
          s += a(i, k) * a(i, k);
        }
        const double f = a(i, l);
        g = signed_root(s, f);
        const double h = f * g - s;
        a(i, l) = f - g;
        if (std::fabs(h) > kTiny) {
          // The tail of e is free as scratch, since each e[k] gets its final value only when the
          // outer loop reaches k.
          for (int32_t k = l; k < n; ++k) e[k] = a(i, k) / h;
          for (int32_t j = l; j < m; ++j) {
            const double t = compute_blas_dot(&a(j, l), &a(i, l), n - l);
            accumulate_scaled_vector(&a(j, l), e + l, n - l, t);
          }
        }
        for (int32_t k = l; k < n; ++k) a(i, k) *= scale;
      } else {
        scale = 0;
      }
    }
    norm = std::fmax(norm, std::fabs(W[i]) + std::fabs(e[i]));
  }
  // Right transformations into V, from the last row up.
  for (int32_t i = n - 1; i >= 0; --i) {
    const int32_t l = i + 1;
    if (i < n - 1) {
      if (std::fabs(g) > kTiny) {
        // a(i, l) * g stands for the h of the forward pass, which was not kept. g is e[i + 1]
        // here, carried over from the previous turn of this loop.
        for (int32_t j = l; j < n; ++j) v(j, i) = guarded_quotient(a(i, j), a(i, l), g);
        for (int32_t j = l; j < n; ++j) {
          double s = 0;
          for (int32_t k = l; k < n; ++k) s += a(i, k) * v(k, j);
          for (int32_t k = l; k < n; ++k) v(k, j) += s * v(k, i);
        }
      }
      for (int32_t j = l; j < n; ++j) v(i, j) = v(j, i) = 0;
    }
    v(i, i) = 1;
    g = e[i];
  }
  // Left transformations into A, from row min(m, n) - 1 up.
  for (int32_t i = (m < n ? m : n) - 1; i >= 0; --i) {
    const int32_t l = i + 1;
    const double wi = W[i];
    for (int32_t j = l; j < n; ++j) a(i, j) = 0;
    if (std::fabs(wi) > kTiny) {
      for (int32_t j = l; j < n; ++j) {
        double s = 0;
        for (int32_t k = l; k < m; ++k) s += a(k, i) * a(k, j);
        const double f = guarded_quotient(s, a(i, i), wi);
        for (int32_t k = i; k < m; ++k) a(k, j) += f * a(k, i);
      }
      // Together with the +1 below this yields column i of the left factor. In the (3, 4) example,
      // (8, 4) / -5 + (1, 0) = (-0.6, -0.8).
      for (int32_t k = i; k < m; ++k) a(k, i) /= wi;
    } else {
      for (int32_t k = i; k < m; ++k) a(k, i) = 0;
    }
    a(i, i) += 1;
  }
  return norm;
}
KOV_TWO_BUILDS(double, bidiagonalize, (int32_t m, int32_t n, double* A, double* V, double* W, double* e),
               (m, n, A, V, W, e))

KOV_BODY int32_t diagonalize_bidiagonal_body(int32_t m, int32_t n, double* A, double* V, double* W, double* e,
                                             double norm) {
  // Entries at or below tol count as zero in the split search. A negative result ~k means that
  // index k failed, so k = 3 gives -4.
  const double tol = (m > n ? m : n) * kRelPrec * norm;
  auto rotate = [](double* M, int32_t rows, int32_t ld, int32_t c1, int32_t c2, double c, double s) {
    apply_plane_rotation(M + c1, ld, M + c2, ld, rows, c, s);
  };
  for (int32_t k = n - 1; k >= 0; --k) {
    for (int32_t sweeps = 0;; ++sweeps) {
      bool cancel = false;
      int32_t l;
      // Looks upward for the start l of the unsplit block that ends at k. A negligible e[l]
      // separates the block cleanly, while a negligible W[l - 1] first needs e[l] rotated away.
      for (l = k; l >= 0; --l) {
        if (std::fabs(e[l]) <= tol) break;
        if (std::fabs(W[l - 1]) <= tol) {  // l >= 1 here: e[0] = 0
          cancel = true;
          break;
        }
      }
      if (cancel) {
        // Starting from c = 0 and s = 1 moves all of e[l] into f and zeroes it. Each rotation then
        // pushes the remainder one row down until it is negligible.
        double c = 0, s = 1;
        for (int32_t i = l; i <= k; ++i) {
          const double f = s * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) <= tol) break;
          const double g = W[i];
          const double h = hyp(f, g);
          if (h == 0) return ~k;
          W[i] = h;
          c = g / h;
          s = -f / h;
          rotate(A, m, n, l - 1, i, c, s);
        }
      }
      const double z = W[k];
      if (l == k) {
        if (z < 0) {
          W[k] = -z;
          // Flipping the column of V along with W[k] leaves the product of the three factors
          // unchanged.
          for (int32_t j = 0; j < n; ++j) V[static_cast<int64_t>(j) * n + k] = -V[static_cast<int64_t>(j) * n + k];
        }
        break;
      }
      if (sweeps == 50) return ~k;
      double x = W[l];
      double y = W[k - 1];
      double g = e[k - 1];
      double h = e[k];
      // The shift comes from the last two rows of the block. Adding r with the sign of f avoids
      // cancellation in the divisor, and r itself is formed without squaring a large f.
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2 * h * y);
      const double r = std::fabs(f) <= 1 ? std::sqrt(f * f + 1) : std::fabs(f) * std::sqrt(1 + 1 / (f * f));
      f = ((x - z) * (x + z) + h * (y / (f + (f >= 0 ? r : -r)) - h)) / x;
      double c = 1, s = 1;
      for (int32_t j = l; j < k; ++j) {
        const int32_t i = j + 1;
        g = e[i];
        y = W[i];
        h = s * g;
        g = c * g;
        double zz = hyp(f, h);
        // On the first pass this writes e[l], which lies outside the block and is set back to 0
        // after the sweep.
        e[j] = zz;
        if (zz > kTiny) {
          c = f / zz;
          s = h / zz;
        } else {
          c = 1;
          s = 0;
        }
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        rotate(V, n, n, j, i, c, s);
        zz = hyp(f, h);
        W[j] = zz;
        if (zz > kTiny) {
          c = f / zz;
          s = h / zz;
        } else {
          c = 1;
          s = 0;
        }
        f = c * g + s * y;
        x = c * y - s * g;
        rotate(A, m, n, j, i, c, s);
      }
      e[l] = 0;
      e[k] = f;
      W[k] = x;
    }
  }
  return find_max_abs(e, n) > std::sqrt(tol) ? 1 : 0;
}
KOV_TWO_BUILDS(int32_t, diagonalize_bidiagonal,
               (int32_t m, int32_t n, double* A, double* V, double* W, double* e, double norm),
               (m, n, A, V, W, e, norm))

KOV_BODY void normalize_eigenvectors_body(int32_t m, int32_t n, double* A, double* V, double* W) {
  // The cutoff grows with n: for n = 100, entries up to about 1.11e-12 in magnitude become exactly
  // 0 and cannot sway the sign choice.
  const double t = n * 1.110223024625157e-14;
  for (int32_t j = 0; j < n; ++j) {
    double s = 0;
    for (int32_t i = 0; i < m; ++i) {
      double& u = A[static_cast<int64_t>(i) * n + j];
      if (std::fabs(u) <= t) u = 0;
      s += u;
    }
    for (int32_t i = 0; i < n; ++i) {
      double& v = V[static_cast<int64_t>(i) * n + j];
      if (std::fabs(v) <= t) v = 0;
      s += v;
    }
    bool negate;
    // The sign of each vector pair is fixed by its total. When that is too near 0 to trust, as for
    // (0.7, -0.7) in both vectors, the entry of largest magnitude decides, and the margin lets the
    // earlier one win near ties.
    if (std::fabs(s) >= kTieMargin) {
      negate = s < 0;
    } else {
      double chosen = 0, mag = 0;
      for (int32_t i = 0; i < m; ++i) {
        const double u = A[static_cast<int64_t>(i) * n + j];
        if (std::fabs(u) > mag + kTieMargin) {
          chosen = u;
          mag = std::fabs(u);
        }
      }
      for (int32_t i = 0; i < n; ++i) {
        const double v = V[static_cast<int64_t>(i) * n + j];
        if (std::fabs(v) > mag + kTieMargin) {
          chosen = v;
          mag = std::fabs(v);
        }
      }
      negate = chosen < 0;
    }
    if (negate) {
      for (int32_t i = 0; i < m; ++i) A[static_cast<int64_t>(i) * n + j] = -A[static_cast<int64_t>(i) * n + j];
      for (int32_t i = 0; i < n; ++i) V[static_cast<int64_t>(i) * n + j] = -V[static_cast<int64_t>(i) * n + j];
    }
  }
  // Selection sort into descending order, moving the columns of A and V with their value. Equal
  // values cause no swap.
  for (int32_t l = 0; l < n - 1; ++l) {
    int32_t g = l;
    double best = W[l];
    for (int32_t j = l + 1; j < n; ++j) {
      if (W[j] > best) {
        best = W[j];
        g = j;
      }
    }
    if (g == l) continue;
    std::swap(W[l], W[g]);
    for (int32_t i = 0; i < m; ++i) std::swap(A[static_cast<int64_t>(i) * n + l], A[static_cast<int64_t>(i) * n + g]);
    for (int32_t i = 0; i < n; ++i) std::swap(V[static_cast<int64_t>(i) * n + l], V[static_cast<int64_t>(i) * n + g]);
  }
}
KOV_TWO_BUILDS(void, normalize_eigenvectors, (int32_t m, int32_t n, double* A, double* V, double* W), (m, n, A, V, W))

int32_t compute_svd(int32_t m, int32_t n, double* A, double* V, double* W, double* e) {
  if (m <= 0 || n <= 0) return 0;
  const double norm = bidiagonalize(m, n, A, V, W, e);
  // A nonzero code returns before signs and order are settled, so A, V and W then hold
  // intermediate results.
  const int32_t rc = diagonalize_bidiagonal(m, n, A, V, W, e, norm);
  if (rc != 0) return rc;
  normalize_eigenvectors(m, n, A, V, W);
  return 0;
}

}  // namespace kovdorv
