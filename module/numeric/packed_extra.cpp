/*
 * Multiplies, transforms and reduces packed symmetric, packed triangular and row-major full
 * matrices, partly in its own loops and partly through the dot kernels. Products of three matrices
 * go in two passes: the first fills the caller's n x n work array with a full intermediate
 * product, the second overwrites the packed argument from it. The triangular products L L' and L'
 * L have no work array and depend on their loop order instead. Counts arrive as 32-bit values but
 * loop variables are 64-bit, so an offset such as i * n is formed in 64 bits.
 */
#include "module/numeric/packed_extra.h"

#include "module/host/code_paths.h"
#include "module/numeric/blas_guard.h"
#include "module/numeric/inline_kernels.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

// (3, 1) is at 6 + 1 = 7. The order matters: (1, 3) would give 4, which is the place of (2, 1).
// Loops that can cross the diagonal go through sym, which swaps the indices first.
inline int64_t pi(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }  // i >= j
inline double sym(const double* A, int64_t i, int64_t j) { return i >= j ? A[pi(i, j)] : A[pi(j, i)]; }
inline const double* row(const double* A, int64_t i) { return A + i * (i + 1) / 2; }
// First column of row i inside the profile: with p[4] = 2 it is 4 - 2 + 1 = 3. A count above i + 1
// is cut to column 0; a count of 0 gives i + 1, so a loop from there to the diagonal is empty.
inline int64_t profile_start(const uint32_t* p, int64_t i) {
  const int64_t s = i - static_cast<int64_t>(p[i]) + 1;
  return s < 0 ? 0 : s;
}

}  // namespace

double compute_packed_trace(const double* A, int32_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += A[pi(i, i)];
  return s;
}

KOV_BODY double compute_packed_trace_product_body(const double* A, const double* B, int32_t n) {
  return packed_trace_product_kernel(A, B, n);
}
KOV_AVX_AND_SSE_BUILDS(double, compute_packed_trace_product, (const double* A, const double* B, int32_t n), (A, B, n))

KOV_BODY void transform_packed_congruence_profile_body(const double* L, double* V, int32_t n, double* work,
                                                       const uint32_t* profile) {
  // First pass: work = L V, kept in full because this product is not symmetric in general. It must
  // finish before the second pass starts, since sym reads elements of V from rows on both sides of
  // i.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k0 = profile != nullptr ? profile_start(profile, i) : 0;
    for (int64_t j = 0; j < n; ++j) {
      double s = 0;
      for (int64_t k = k0; k <= i; ++k) s += L[pi(i, k)] * sym(V, k, j);
      work[i * n + j] = s;
    }
  }
  // Second pass: V = work L'. V is no longer read here, so it can be overwritten, and only the
  // lower triangle is formed because L V L' is symmetric. The profile that counts now is that of
  // row j, the row of L being multiplied.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      const int64_t k0 = profile != nullptr ? profile_start(profile, j) : 0;
      double s = 0;
      for (int64_t k = k0; k <= j; ++k) s += work[i * n + k] * L[pi(j, k)];
      V[pi(i, j)] = s;
    }
  }
}
KOV_AVX_AND_SSE_BUILDS(void, transform_packed_congruence_profile,
                       (const double* L, double* V, int32_t n, double* work, const uint32_t* profile),
                       (L, V, n, work, profile))

KOV_BODY void transform_packed_congruence_body(const double* L, double* V, int32_t n, double* work) {
  transform_packed_congruence_profile_body(L, V, n, work, nullptr);
}
KOV_AVX_AND_SSE_BUILDS(void, transform_packed_congruence, (const double* L, double* V, int32_t n, double* work),
                       (L, V, n, work))

void transform_packed_congruence_transposed_profile(const double* L, double* V, int32_t n, double* work,
                                                    const uint32_t* profile) {
  // Column c of L from the diagonal down, stopping at the first row whose
  // profile leaves column c out.
  auto in_column = [&](int64_t m, int64_t c) { return profile == nullptr || profile_start(profile, m) <= c; };
  // work = L' V: row i of L' is column i of L, whose stored part starts at row i. The early stop
  // relies on profile starts that do not move back to the left farther down; with starts 0, 0, 1,
  // 2 column 0 is read from rows 0 and 1 only.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j < n; ++j) {
      double s = 0;
      for (int64_t m = i; m < n && in_column(m, i); ++m) s += L[pi(m, i)] * sym(V, m, j);
      work[i * n + j] = s;
    }
  }
  // V = work L, again only after V has been read completely. Column j of L begins at its diagonal,
  // so the sum starts at m = j.
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int64_t m = j; m < n && in_column(m, j); ++m) s += work[i * n + m] * L[pi(m, j)];
      V[pi(i, j)] = s;
    }
  }
}

void transform_packed_congruence_transposed(const double* L, double* V, int32_t n, double* work) {
  transform_packed_congruence_transposed_profile(L, V, n, work, nullptr);
}

void sandwich_packed_symmetric(const double* A, double* B, int32_t n, double* work) {
  // work = A B in full. B is the input here and the output below, so the two loops cannot be
  // merged.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) work[i * n + j] = compute_packed_rows_dot(row(A, i), i, row(B, j), j, n);
  // Element (i, j) of (A B) A is row i of work times column j of A; A is symmetric, so its row j
  // serves as that column.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) B[pi(i, j)] = compute_packed_lower_row_dot(row(A, j), j, work + i * n, n);
}

void multiply_packed_lower_by_transpose(double* L, int32_t n) {
  // Runs from the last element back to the first because (i, j) needs the old rows i and j up to
  // column j. For L = {1, 2, 3} the diagonal comes first, 2 * 2 + 3 * 3 = 13, then 2 * 1 = 2, then
  // 1; storing the 1 x 1 corner first would change what the later rows read.
  for (int64_t i = n - 1; i >= 0; --i) {
    for (int64_t j = i; j >= 0; --j) L[pi(i, j)] = compute_dot(L + pi(i, 0), L + pi(j, 0), j + 1);
  }
}

void multiply_packed_transpose_by_lower(double* L, int32_t n) {
  // Row i, column j <= i reads column i and column j from row i down: only
  // elements not yet overwritten (the diagonal of row i is written last).
  for (int64_t i = 0; i < n; ++i) {
    // For L = {1, 2, 3} this stores 1 + 2 * 2 = 5, then 3 * 2 = 6 while the diagonal 3 is still in
    // place, then 3 * 3 = 9.
    for (int64_t j = 0; j <= i; ++j) {
      double s = 0;
      for (int64_t m = i; m < n; ++m) s += L[pi(m, i)] * L[pi(m, j)];
      L[pi(i, j)] = s;
    }
  }
}

void multiply_rows_by_packed_lower(const double* X, const double* L, double* Y, int32_t m, int32_t n) {
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double s = 0;
      // L(k, j) is zero for k < j, so the sum starts at the diagonal. Once Y(i, j) is stored, no
      // later step reads X(i, j), so Y and X may be the same array.
      for (int64_t k = j; k < n; ++k) s += X[i * n + k] * L[pi(k, j)];
      Y[i * n + j] = s;
    }
}

void multiply_packed_symmetric_strided(const double* x, const double* A, double* y, int32_t inc, int32_t n) {
  // The result is contiguous whatever the stride of x. Each y[k] is stored before the next one is
  // computed from the whole of x, so y must not overlap x.
  for (int64_t k = 0; k < n; ++k) y[k] = compute_packed_column_dot(row(A, k), k, x, inc, n);
}

KOV_BODY double compute_full_quadratic_form_body(const double* x, const double* A, int32_t n, int32_t inc) {
  double q = 0;
  // Reads all n * n elements, so A need not be symmetric.
  for (int64_t i = 0; i < n; ++i) {
    double s = 0;
    for (int64_t j = 0; j < n; ++j) s += A[i * n + j] * x[j * inc];
    q += x[i * inc] * s;
  }
  return q;
}
KOV_AVX_AND_SSE_BUILDS(double, compute_full_quadratic_form, (const double* x, const double* A, int32_t n, int32_t inc),
                       (x, A, n, inc))

KOV_BODY double compute_packed_trace_quadratic_body(const double* X, const double* A, int32_t m, int32_t k) {
  double t = 0;
  // Column c of the row-major X starts at X + c and has stride k; the trace is the sum of the
  // forms of the k columns.
  for (int64_t c = 0; c < k; ++c) t += compute_packed_quadratic_form(X + c, A, m, k);
  return t;
}
KOV_AVX_AND_SSE_BUILDS(double, compute_packed_trace_quadratic, (const double* X, const double* A, int32_t m, int32_t k),
                       (X, A, m, k))

KOV_BODY void compute_row_quadratic_forms_body(const double* X, const double* A, double* S, int32_t m, int32_t n,
                                               int32_t scale) {
  for (int64_t r = 0; r < m; ++r) {
    const double* xr = X + r * n;
    for (int64_t q = 0; q <= r; ++q) {
      const double* xq = X + q * n;
      double f = 0;
      for (int64_t a = 0; a < n; ++a) {
        // A zero coefficient saves a whole row product; it also keeps a NaN or infinity in row a
        // of A from entering f at this step.
        if (xr[a] == 0) continue;
        f += xr[a] * compute_packed_lower_row_dot(row(A, a), a, xq, n);
      }
      // With scale 0 the old S is not read and may be uninitialized; scale -1 subtracts the form.
      S[pi(r, q)] = scale == 0 ? f : S[pi(r, q)] + static_cast<double>(scale) * f;
    }
  }
}
KOV_AVX_AND_SSE_BUILDS(void, compute_row_quadratic_forms,
                       (const double* X, const double* A, double* S, int32_t m, int32_t n, int32_t scale),
                       (X, A, S, m, n, scale))

void compute_column_quadratic_forms(const double* X, const double* A, double* S, int32_t m, int32_t n, double* work,
                                    int32_t scale) {
  for (int64_t i = 0; i < n; ++i) {
    // work = A x_i, of length m, is computed once and then shared by the forms with columns j <=
    // i.
    for (int64_t r = 0; r < m; ++r) work[r] = compute_packed_column_dot(row(A, r), r, X + i, n, m);
    for (int64_t j = 0; j <= i; ++j) {
      const double f = compute_strided_dot(X + j, n, work, m);
      S[pi(i, j)] = scale == 0 ? f : S[pi(i, j)] + static_cast<double>(scale) * f;
    }
  }
}

KOV_BODY double compute_common_strided_dot_body(const double* x, const double* y, int32_t n, int32_t inc) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += x[i * inc] * y[i * inc];
  return s;
}
KOV_AVX_AND_SSE_BUILDS(double, compute_common_strided_dot, (const double* x, const double* y, int32_t n, int32_t inc),
                       (x, y, n, inc))

KOV_BODY double compute_two_strided_dot_body(const double* x, const double* y, int32_t n, int32_t incx, int32_t incy) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += x[i * incx] * y[i * incy];
  return s;
}
KOV_AVX_AND_SSE_BUILDS(double, compute_two_strided_dot,
                       (const double* x, const double* y, int32_t n, int32_t incx, int32_t incy), (x, y, n, incx, incy))

KOV_BODY void accumulate_column_cross_products_body(const double* X, int32_t m, int32_t n, double* S) {
  // Columns of X have m elements at stride n. S is added to, so the caller must set its lower
  // triangle beforehand.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) S[pi(i, j)] += compute_two_strided_dot(X + i, X + j, m, n, n);
}
KOV_AVX_AND_SSE_BUILDS(void, accumulate_column_cross_products, (const double* X, int32_t m, int32_t n, double* S),
                       (X, m, n, S))

void accumulate_row_cross_products(const double* X, int32_t m, int32_t n, double* S) {
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j <= i; ++j) S[pi(i, j)] += compute_dot(X + i * n, X + j * n, n);
}

int64_t packed_index_to_row_column(int64_t k, int64_t* column, int64_t* row_out) {
  int64_t r = 0, s = 0;  // s = r(r+1)/2, the index of (r, 0)
  // s + r + 1 is the index of (r + 1, 0), so the loop advances while k is at or past the next row.
  // For k = 4, s goes 0, 1, 3 and stops because 6 > 4: row 2, column 1. The time grows with the
  // row number, but no square root has to be rounded.
  while (s + r + 1 <= k) {
    ++r;
    s += r;
  }
  *row_out = r;
  *column = k - s;
  return r;
}

void multiply_general_matrices(const double* A, const double* B, double* R, int32_t m, int32_t k, int32_t n) {
  // Row i of A is contiguous and column j of B has stride n. R is written while both factors are
  // still being read, so it must not overlap them.
  for (int64_t i = 0; i < m; ++i)
    for (int64_t j = 0; j < n; ++j) R[i * n + j] = compute_two_strided_dot(A + i * k, B + j, k, 1, n);
}

void multiply_packed_symmetric_full(const double* A, const double* B, double* R, int32_t n) {
  // The product of two symmetric matrices is not symmetric in general, hence the full result.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) R[i * n + j] = compute_packed_rows_dot(row(A, i), i, row(B, j), j, n);
}

void square_packed_symmetric(const double* A, double* R, int32_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j) R[pi(i, j)] = compute_packed_rows_dot(row(A, i), i, row(A, j), j, n);
}

void symmetrize_packed_product(const double* A, const double* B, double* R, int32_t n) {
  // The second term is (B A)(i, j), which equals (A B)(j, i); the sum is therefore symmetric and
  // the lower triangle holds it completely.
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j <= i; ++j)
      R[pi(i, j)] = compute_packed_rows_dot(row(A, i), i, row(B, j), j, n) +
                    compute_packed_rows_dot(row(B, i), i, row(A, j), j, n);
}

KOV_BODY double compute_packed_bilinear_form_body(const double* x, const double* y, const double* A, int32_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) {
    // Skips the row product for a zero x[i], as compute_row_quadratic_forms does.
    if (x[i] == 0) continue;
    s += x[i] * compute_packed_lower_row_dot(row(A, i), i, y, n);
  }
  return s;
}
KOV_AVX_AND_SSE_BUILDS(double, compute_packed_bilinear_form,
                       (const double* x, const double* y, const double* A, int32_t n), (x, y, A, n))

int32_t add_scaled_outer_product(const double* x, int32_t n, double a, double* A) {
  // Returns before A is touched. A NaN does not compare equal to 0, so it goes on into the update.
  if (a == 0) return 0;
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] == 0) continue;
    double* r = A + pi(i, 0);
    // Row i of the lower triangle has i + 1 elements, and each gains a * x[i] times the matching
    // element of x.
    add_scaled_vector(r, r, x, i + 1, a * x[i]);
  }
  return 1;
}

int32_t add_outer_product(const double* x, int32_t n, double* A) {
  add_scaled_outer_product(x, n, 1.0, A);
  return 1;
}

void add_outer_product_full(const double* x, const double* b, double* R, int32_t n, int32_t m) {
  for (int64_t k = 0; k < n; ++k) {
    // A zero x[k] leaves row k of R exactly as it was.
    if (x[k] == 0) continue;
    double* r = R + k * m;
    add_scaled_vector(r, r, b, m, x[k]);
  }
}

void multiply_packed_symmetric_by_lower(const double* S, const double* L, double* R, int32_t n) {
  for (int64_t i = 0; i < n; ++i)
    for (int64_t j = 0; j < n; ++j) {
      double s = 0;
      // Starts at j because L has nothing above its diagonal. S needs sym, since k passes i
      // whenever the sum crosses the diagonal of S.
      for (int64_t k = j; k < n; ++k) s += sym(S, i, k) * L[pi(k, j)];
      R[i * n + j] = s;
    }
}

}  // namespace kovdorv
