/*
 * Provides dot products, norms, updates and rotations for plain vectors and for symmetric or
 * triangular matrices. Such a matrix is stored as its lower triangle row by row, with element (i,
 * j), j <= i, at i * (i + 1) / 2 + j. Routines that need a whole symmetric row read its stored
 * part and then walk down the column below the diagonal, with a step that grows by one each row.
 * Order of summation matters, since it decides the last bits of a result. The kernels listed at
 * the end are built twice from one body, and the other routines call them by the name without the
 * suffix.
 */
#include "module/numeric/packed.h"

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "module/host/code_paths.h"
#include "module/numeric/blas_guard.h"
#include "module/numeric/builds.h"
#include "module/numeric/inline_kernels.h"

namespace kovdorv {

int has_nan(const double* x, idx_t n) {
  for (idx_t i = 0; i < n; ++i) {
    if (is_nan_bits(x[i])) return 1;
  }
  return 0;
}

double compute_dot(const double* x, const double* y, idx_t n) { return dot_kernel(x, y, n); }

// Only x is strided; y is read contiguously.
double compute_strided_dot(const double* x, idx_t incx, const double* y, idx_t n) {
  double s = 0;
  for (idx_t i = 0; i < n; ++i) s += x[i * incx] * y[i];
  return s;
}

// compute_dot's sums with four products a step: the products of a step are
// formed together and added to the running sum in compute_dot's order
// (pairs, then single products past the last whole block of eight), so the
// result has compute_dot's bits.
#if KOV_HAVE_WIDE_BUILDS
KOV_AVX_TARGET KOV_BODY double dot_four_body(const double* x, const double* y, idx_t n) {
  if (n <= 0) return 0;
  double s = 0;
  // Rounds down to a multiple of eight, not four, to match the order of compute_dot. For n = 12,
  // two steps cover eight products and the last four are added singly, although another step would
  // fit, because pairing them could round differently.
  const idx_t whole = n - n % 8;
  idx_t i = 0;
  for (; i < whole; i += 4) {
    const __m256d p = _mm256_mul_pd(_mm256_loadu_pd(x + i), _mm256_loadu_pd(y + i));
    // The horizontal add gives p0 + p1 and p2 + p3. The two sums are then added to s one after the
    // other; joining them first would change the rounding.
    const __m128d pairs = _mm_hadd_pd(_mm256_castpd256_pd128(p), _mm256_extractf128_pd(p, 1));
    s += _mm_cvtsd_f64(pairs);
    s += _mm_cvtsd_f64(_mm_unpackhi_pd(pairs, pairs));
  }
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}
KOV_AVX_TARGET double compute_dot_avx(const double* x, const double* y, idx_t n) { return dot_four_body(x, y, n); }
KOV_WIDE_TARGET double compute_dot_avx2(const double* x, const double* y, idx_t n) { return dot_four_body(x, y, n); }
#else
// Without the wide builds these names still exist and fall back to the ordinary dot product, so
// callers need no condition of their own.
double compute_dot_avx(const double* x, const double* y, idx_t n) { return compute_dot(x, y, n); }
double compute_dot_avx2(const double* x, const double* y, idx_t n) { return compute_dot(x, y, n); }
#endif

// Multiplies row k of the full symmetric matrix by x, where row points at element (k, 0). The dot
// routine is a template argument so that both builds share one walk over the column part.
template <double (*Dot)(const double*, const double*, idx_t)>
KOV_BODY double packed_lower_row_dot_body(const double* row, idx_t k, const double* x, idx_t n) {
  if (n <= 0) return 0;
  // When n is smaller than k + 1, only the first n stored elements take part and the column loop
  // does not run.
  const idx_t stored = k + 1 < n ? k + 1 : n;
  double s = Dot(row, x, stored);
  const double* p = row + k;  // element (k, k)
  for (idx_t j = k + 1; j < n; ++j) {
    // For k = 1 the pointer starts at offset 2 of the triangle, element (1, 1). At j = 2 it moves
    // by 2 to offset 4, which is element (2, 1).
    p += j;  // (j-1, k) -> (j, k)
    s += *p * x[j];
  }
  return s;
}

double compute_packed_lower_row_dot_generic(const double* row, idx_t k, const double* x, idx_t n) {
  return packed_lower_row_dot_body<compute_dot>(row, k, x, n);
}
KOV_AVX_TARGET double compute_packed_lower_row_dot_avx(const double* row, idx_t k, const double* x, idx_t n) {
  return packed_lower_row_dot_body<compute_dot_avx>(row, k, x, n);
}

double compute_packed_lower_row_dot(const double* row, idx_t k, const double* x, idx_t n) {
  // The choice is made once, at the first call, and kept for the life of the process.
  static double (*const chosen)(const double*, idx_t, const double*, idx_t) =
      use_avx_row_path() ? &compute_packed_lower_row_dot_avx : &compute_packed_lower_row_dot_generic;
  return chosen(row, k, x, n);
}

// Walks the same path as compute_packed_lower_row_dot but takes x with a stride and adds the
// products one at a time, so the last bits of the two may differ.
double compute_packed_column_dot(const double* row, idx_t k, const double* x, idx_t incx, idx_t n) {
  if (n <= 0) return 0;
  const idx_t stored = k + 1 < n ? k + 1 : n;
  double s = 0;
  for (idx_t j = 0; j < stored; ++j) s += row[j] * x[j * incx];
  const double* p = row + k;
  for (idx_t j = k + 1; j < n; ++j) {
    p += j;
    s += *p * x[j * incx];
  }
  return s;
}

KOV_BODY double compute_packed_rows_dot_body(const double* row_i, idx_t i, const double* row_k, idx_t k, idx_t n) {
  if (n <= 0) return 0;
  // Element j of the full symmetric row r, for a walking pointer.
  double s = 0;
  const double* pi = row_i;
  const double* pk = row_k;
  for (idx_t j = 0; j < n; ++j) {
    const double ai = *pi;
    const double ak = *pk;
    s += ai * ak;
    // Up to the diagonal the next element is adjacent; from there on, going from (j, i) to (j + 1,
    // i) skips j + 1 elements. With i = 1 the offsets visited are 1, 2, 4, 7.
    pi += j < i ? 1 : j + 1;
    pk += j < k ? 1 : j + 1;
  }
  return s;
}

// Covers only the part of column k from the diagonal down. The pointer starts at (k, k), while x
// is indexed from its own beginning, so x[0] to x[k - 1] are not read.
double compute_packed_row_dot(const double* diag, idx_t k, const double* x, idx_t n) {
  double s = 0;
  const double* p = diag;
  for (idx_t j = k; j < n; ++j) {
    s += *p * x[j];
    p += j + 1;
  }
  return s;
}

KOV_BODY double compute_triple_dot_body(const double* a, const double* b, const double* c, idx_t n) {
  double s = 0;
  for (idx_t i = 0; i < n; ++i) s += a[i] * b[i] * c[i];
  return s;
}

KOV_BODY double sum_vector_body(const double* x, idx_t n) {
  double s = 0;
  for (idx_t i = 0; i < n; ++i) s += x[i];
  return s;
}

double find_max_abs(const double* x, idx_t n) {
  // An empty vector has no index to look up, so its maximum is 0.
  if (n <= 0) return 0;
  return std::fabs(x[find_max_abs_index(x, n)]);
}

KOV_BODY double find_max_abs_strided_body(const double* x, idx_t incx, idx_t n) {
  double m = 0;
  for (idx_t i = 0; i < n; ++i) {
    const double a = std::fabs(x[i * incx]);
    // The comparison is false for a NaN, so NaN elements are passed over and the maximum comes
    // from the rest.
    if (std::isgreater(a, m)) m = a;
  }
  return m;
}

// Divides by the largest magnitude before squaring, so that large elements do not overflow. For
// {3e200, 4e200} the ratios are 0.75 and 1, their squares sum to 1.5625, and the result is 4e200 *
// 1.25 = 5e200.
KOV_BODY double compute_norm2_body(idx_t n, idx_t incx, const double* x) {
  if (n <= 0) return 0;
  const double m = incx == 1 ? find_max_abs(x, n) : find_max_abs_strided(x, incx, n);
  // Also keeps the division below from becoming 0 / 0.
  if (m == 0) return 0;
  const double c = m > 1 ? std::sqrt(m) : m;
  double s = 0;
  for (idx_t i = 0; i < n; ++i) {
    const double v = x[i * incx];
    const double r = v / m;
    // An element is left out when adding it to c, or adding its ratio to 1, changes nothing in
    // double precision.
    if (std::fabs(v) + c != c && 1 + r != 1) s += r * r;
  }
  return m * std::sqrt(s);
}

// dst may be the same array as src, as in invert_packed_triangular, since each element is read
// before it is written.
KOV_BODY void scale_vector_body(double* dst, const double* src, idx_t n, double a) {
  for (idx_t i = 0; i < n; ++i) dst[i] = a * src[i];
}

int update_rank_one(const double* x, idx_t n, double a, double* A) {
  // All of x is checked before A is touched, so a missing value returns 0 with the matrix
  // unchanged, never half updated.
  for (idx_t i = 0; i < n; ++i) {
    if (is_missing(x[i])) return 0;
  }
  if (is_missing(a) || a == 0) return 0;
  for (idx_t i = 0; i < n; ++i) {
    if (x[i] == 0) continue;
    double* row = A + i * (i + 1) / 2;
    // Adds a * x[i] * x[j] to the stored elements of row i. With x = {1, 2} and a = 3, row 1 grows
    // by 6 * {1, 2} = {6, 12}.
    add_scaled_vector(row, row, x, i + 1, a * x[i]);
  }
  return 1;
}

KOV_BODY double compute_packed_quadratic_form_body(const double* x, const double* A, idx_t n, idx_t incx) {
  return packed_quadratic_form_kernel(x, A, n, incx);
}

// Forms the products of every pair of rows of X through A and writes them as a packed lower
// triangle, so out needs count * (count + 1) / 2 elements. For count = 2 the order is (0,0),
// (1,0), (1,1). With accumulate set, they are added to what out already holds.
KOV_BODY void compute_quadratic_forms_body(const double* A, idx_t n, const double* X, idx_t count, double* out,
                                           double* work, int accumulate) {
  if (count <= 0) return;
  // A single vector goes through the quadratic form kernel and leaves work unused.
  if (count == 1) {
    const double q = n > 0 ? compute_packed_quadratic_form(X, A, n, 1) : 0.0;
    out[0] = accumulate ? out[0] + q : q;
    return;
  }
  idx_t o = 0;
  for (idx_t i = 0; i < count; ++i) {
    const double* xi = X + i * (n > 0 ? n : 0);
    // Holds A times row i of X, computed once and reused for each j <= i; work therefore needs n
    // elements.
    for (idx_t r = 0; r < n; ++r) work[r] = compute_packed_lower_row_dot(A + r * (r + 1) / 2, r, xi, n);
    for (idx_t j = 0; j <= i; ++j) {
      const double q = n > 0 ? compute_dot(X + j * n, work, n) : 0.0;
      out[o] = accumulate ? out[o] + q : q;
      ++o;
    }
  }
}

// Inverts a lower triangular matrix in place, one pivot at a time, with n elements of work. For L
// = {2, 1, 4} the first pivot gives {0.5, 0.5, 4} and the second {0.5, -0.125, 0.25}.
int invert_packed_triangular(double* L, idx_t n, double* work, double tol) {
  for (idx_t i = 0; i < n; ++i) {
    double* row_i = L + i * (i + 1) / 2;
    for (idx_t j = 0; j <= i; ++j) work[j] = row_i[j];
    const double d = work[i];
    // Written as a negated comparison so that a NaN pivot is refused as well. Pivots before this
    // one have already been applied, so after a return of 1 the contents of L are neither the
    // input nor the inverse.
    if (!(std::fabs(d) > tol)) return 1;
    for (idx_t k = i + 1; k < n; ++k) work[k] = L[k * (k + 1) / 2 + i];
    for (idx_t k = i + 1; k < n; ++k) {
      double* row_k = L + k * (k + 1) / 2;
      // Row k must take its correction before the row and column of pivot i are scaled; work keeps
      // their unscaled values.
      for (idx_t j = 0; j < i; ++j) row_k[j] -= work[k] * work[j] / d;
    }
    scale_vector(row_i, row_i, i, -1 / d);
    row_i[i] = 1 / d;
    for (idx_t k = i + 1; k < n; ++k) L[k * (k + 1) / 2 + i] /= d;
  }
  return 0;
}

// Writes op(A) * op(B) by rows into D. If the inner lengths differ, a 1 x 1 operand is taken as a
// scalar; with any other mismatch D is left as it was. D must not overlap A or B, which are still
// being read while it is filled.
void multiply_matrices(double* D, int accumulate, const double* A, idx_t a_rows, idx_t a_cols, int a_transposed,
                       const double* B, idx_t b_rows, idx_t b_cols, int b_transposed) {
  const idx_t ar = a_transposed ? a_cols : a_rows;  // rows of op(A)
  const idx_t ai = a_transposed ? a_rows : a_cols;  // inner length of op(A)
  const idx_t bi = b_transposed ? b_cols : b_rows;
  const idx_t bc = b_transposed ? b_rows : b_cols;  // columns of op(B)
  auto opa = [&](idx_t r, idx_t c) { return a_transposed ? A[c * a_cols + r] : A[r * a_cols + c]; };
  auto opb = [&](idx_t r, idx_t c) { return b_transposed ? B[c * b_cols + r] : B[r * b_cols + c]; };
  if (ai == bi) {
    for (idx_t r = 0; r < ar; ++r) {
      // Row r of a transposed A is column r of A, so it starts at A + r and steps by a_cols. For B
      // it is the other way round: the transposed case is the contiguous one.
      const double* arow = a_transposed ? A + r : A + r * a_cols;
      const idx_t ainc = a_transposed ? a_cols : 1;
      for (idx_t c = 0; c < bc; ++c) {
        const double* bcol = b_transposed ? B + c * b_cols : B + c;
        const idx_t binc = b_transposed ? 1 : b_cols;
        const double v = compute_blas_strided_dot(arow, ainc, bcol, binc, ai);
        D[r * bc + c] = accumulate ? D[r * bc + c] + v : v;
      }
    }
  } else if (ar == 1 && ai == 1) {
    const double a = A[0];
    for (idx_t r = 0; r < bi; ++r) {
      for (idx_t c = 0; c < bc; ++c) {
        const double v = a * opb(r, c);
        D[r * bc + c] = accumulate ? D[r * bc + c] + v : v;
      }
    }
  } else if (bi == 1 && bc == 1) {
    const double b = B[0];
    for (idx_t r = 0; r < ar; ++r) {
      for (idx_t c = 0; c < ai; ++c) {
        const double v = opa(r, c) * b;
        D[r * ai + c] = accumulate ? D[r * ai + c] + v : v;
      }
    }
  }
}

// Clears y[k] against x[k] without taking a square root for the rotation itself: each row stands
// for itself times the root of its weight d1 or d2. For x[k] = 2, y[k] = 1 and weights of 1, x[k]
// becomes 2.5 and both weights 0.8, and 0.8 * 6.25 = 5 equals the old 4 + 1. The arrays z1, with a
// stride, and z2 undergo the same change.
KOV_BODY void apply_fast_givens_body(idx_t k, idx_t ncols, double* d1, double* d2, double* x, double* y, double scale,
                                     idx_t count, idx_t stride, double* z1, double* z2) {
  constexpr double kLow = 5.960464477539063e-08;  // 2^-24
  const double e = y[k];
  const double g = x[k];
  y[k] = 0;
  const double P = kRelPrec * scale;
  const double Q = std::fabs(e) * std::sqrt(*d2);
  const double R = std::fabs(g) * std::sqrt(*d1);
  // The element to clear is negligible against scale, so setting it to zero is all that is done.
  if (P >= Q) return;
  // The pivot in x is negligible, so the rows and their weights trade places instead of dividing
  // by it.
  if (P >= R) {
    const double t = *d1;
    *d1 = *d2;
    *d2 = t;
    x[k] = e;
    for (idx_t j = k + 1; j < ncols; ++j) {
      const double u = x[j];
      x[j] = y[j];
      y[j] = u;
    }
    for (idx_t j = 0; j < count; ++j) {
      const double u = z1[j * stride];
      z1[j * stride] = z2[j];
      z2[j] = u;
    }
    return;
  }
  // Dividing by the larger weighted element keeps gamma between 1 and 2, so a weight shrinks by at
  // most half in one call.
  if (R > Q) {
    const double beta = (e * *d2) / (g * *d1);
    const double gamma = 1 + (e / g) * beta;
    const double alpha = -e / g;
    x[k] = gamma * g;
    for (idx_t j = k + 1; j < ncols; ++j) {
      const double xo = x[j], yo = y[j];
      x[j] = xo + beta * yo;
      y[j] = yo + alpha * xo;
    }
    for (idx_t j = 0; j < count; ++j) {
      const double xo = z1[j * stride], yo = z2[j];
      z1[j * stride] = xo + beta * yo;
      z2[j] = yo + alpha * xo;
    }
    *d1 /= gamma;
    *d2 /= gamma;
  } else {
    const double alpha = g / e;
    const double beta = (g * *d1) / (e * *d2);
    const double gamma = 1 + alpha * beta;
    x[k] = gamma * e;
    for (idx_t j = k + 1; j < ncols; ++j) {
      const double xo = x[j], yo = y[j];
      x[j] = beta * xo + yo;
      y[j] = alpha * yo - xo;
    }
    for (idx_t j = 0; j < count; ++j) {
      const double xo = z1[j * stride], yo = z2[j];
      z1[j * stride] = beta * xo + yo;
      z2[j] = alpha * yo - xo;
    }
    // The weights change places in this branch, so the old d1 is kept until d2 has been used.
    const double old1 = *d1;
    *d1 = *d2 / gamma;
    *d2 = old1 / gamma;
  }
  // Repeated calls shrink the weights, so a small one is multiplied by 2^24 and its row by 2^-12,
  // the inverse of the root. Weight times squared element stays the same, and powers of two add no
  // rounding in the normal range.
  if (*d1 < kLow) {
    *d1 *= 16777216.0;
    for (idx_t j = k; j < ncols; ++j) x[j] *= 0.000244140625;
    for (idx_t j = 0; j < count; ++j) z1[j * stride] *= 0.000244140625;
  }
  if (*d2 < kLow) {
    *d2 *= 16777216.0;
    // Starts after k because y[k] is already zero.
    for (idx_t j = k + 1; j < ncols; ++j) y[j] *= 0.000244140625;
    for (idx_t j = 0; j < count; ++j) z2[j] *= 0.000244140625;
  }
}

void apply_plane_rotation(double* x, idx_t incx, double* y, idx_t incy, idx_t n, double c, double s) {
  for (idx_t i = 0; i < n; ++i) {
    // Both old values are read before either is replaced, since each new value needs both. With c
    // = 0.6 and s = 0.8 the pair (3, 4) becomes (5, 0).
    const double a = x[i * incx], b = y[i * incy];
    x[i * incx] = c * a + s * b;
    y[i * incy] = c * b - s * a;
  }
}

// The kernels built twice (see module/host/code_paths.h).
KOV_TWO_BUILDS(double, compute_packed_rows_dot, (const double* row_i, idx_t i, const double* row_k, idx_t k, idx_t n),
               (row_i, i, row_k, k, n))
KOV_TWO_BUILDS(double, compute_triple_dot, (const double* a, const double* b, const double* c, idx_t n), (a, b, c, n))
KOV_TWO_BUILDS(double, sum_vector, (const double* x, idx_t n), (x, n))
KOV_TWO_BUILDS(double, find_max_abs_strided, (const double* x, idx_t incx, idx_t n), (x, incx, n))
KOV_TWO_BUILDS(double, compute_norm2, (idx_t n, idx_t incx, const double* x), (n, incx, x))
KOV_TWO_BUILDS(void, scale_vector, (double* dst, const double* src, idx_t n, double a), (dst, src, n, a))
KOV_TWO_BUILDS(double, compute_packed_quadratic_form, (const double* x, const double* A, idx_t n, idx_t incx),
               (x, A, n, incx))
KOV_TWO_BUILDS(void, compute_quadratic_forms,
               (const double* A, idx_t n, const double* X, idx_t count, double* out, double* work, int accumulate),
               (A, n, X, count, out, work, accumulate))
KOV_TWO_BUILDS(void, apply_fast_givens,
               (idx_t k, idx_t ncols, double* d1, double* d2, double* x, double* y, double scale, idx_t count,
                idx_t stride, double* z1, double* z2),
               (k, ncols, d1, d2, x, y, scale, count, stride, z1, z2))

}  // namespace kovdorv
