// Packed symmetric storage and the small vector kernels every numerical
// routine is written with.
//
// A symmetric matrix of order n is stored as its lower triangle by rows in
// n(n+1)/2 consecutive doubles: element (i, j), i >= j, at i(i+1)/2 + j.
// Indices and counts are 64-bit throughout, so orders above 46341 do not
// overflow the index arithmetic; a count of zero or less makes a kernel do
// nothing (and a reduction return 0). The kernels allocate nothing and
// report nothing; the caller owns every array.
#pragma once

#include <cstdint>
#include <cstring>

#include "module/abi/constants.h"

namespace kovdorv {

using idx_t = std::int64_t;

// Fixed constants that stand in for queries of the floating-point environment.
inline constexpr double kRelPrec = 1.110223024625157e-16;    // 2^-53
inline constexpr double kTieMargin = 1.053671212772351e-08;  // about sqrt(2^-53)
inline constexpr double kUnderflowGuard = 1.491668147e-154;
inline constexpr double kSmallestNormal = 2.225073858507202e-308;
inline constexpr double kDblMin = 2.2250738585072014e-308;
inline constexpr double kClampBound = 1.3407807929942596e154;
inline constexpr double kClampBoundRounded = 1.3407807929943e154;
inline constexpr double kDblMax = 1.7976931348623157e308;

inline std::uint64_t double_bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
inline double bits_double(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}
// Bit predicates: these never compare doubles, so they raise nothing.
inline bool is_missing(double x) { return (double_bits(x) >> 48) == 0xFFFFu; }
inline bool is_nan_bits(double x) {
  const std::uint64_t b = double_bits(x);
  return (b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b & 0x000FFFFFFFFFFFFFull) != 0;
}
inline bool is_not_finite(double x) { return (double_bits(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

// Index of element (i, j) of a packed symmetric matrix; symmetric in i and j.
inline idx_t get_packed_index(idx_t i, idx_t j) {
  const idx_t m = i > j ? i : j;
  const idx_t l = i > j ? j : i;
  return m * (m + 1) / 2 + l;
}
inline idx_t packed_size(idx_t n) { return n > 0 ? n * (n + 1) / 2 : 0; }

int has_nan(const double* x, idx_t n);
double compute_dot(const double* x, const double* y, idx_t n);
double compute_strided_dot(const double* x, idx_t incx, const double* y, idx_t n);
// Element k of A x over the first n columns; row points at element (k, 0).
double compute_packed_lower_row_dot(const double* row, idx_t k, const double* x, idx_t n);
double compute_packed_column_dot(const double* row, idx_t k, const double* x, idx_t incx, idx_t n);
// Element (i, k) of A squared over the first n columns.
double compute_packed_rows_dot(const double* row_i, idx_t i, const double* row_k, idx_t k, idx_t n);
// Sum over j = k..n-1 of A(j, k) x[j]; diag points at element (k, k).
double compute_packed_row_dot(const double* diag, idx_t k, const double* x, idx_t n);
double compute_triple_dot(const double* a, const double* b, const double* c, idx_t n);
double sum_vector(const double* x, idx_t n);
double find_max_abs(const double* x, idx_t n);
double find_max_abs_strided(const double* x, idx_t incx, idx_t n);
double compute_norm2(idx_t n, idx_t incx, const double* x);
void scale_vector(double* dst, const double* src, idx_t n, double a);
// A += a x x'; refused (returns 0) when x or a is missing or a is 0.
int update_rank_one(const double* x, idx_t n, double a, double* A);
// x' A x with x strided.
double compute_packed_quadratic_form(const double* x, const double* A, idx_t n, idx_t incx);
void compute_quadratic_forms(const double* A, idx_t n, const double* X, idx_t count, double* out, double* work,
                             int accumulate);
// Column-wise in-place inverse of a packed lower triangle; 1 at a diagonal
// element of magnitude <= tol (L unchanged from that column on), else 0.
int invert_packed_triangular(double* L, idx_t n, double* work, double tol);
// D = op(A) op(B) (row-major); D unchanged when the shapes do not fit.
void multiply_matrices(double* D, int accumulate, const double* A, idx_t a_rows, idx_t a_cols, int a_transposed,
                       const double* B, idx_t b_rows, idx_t b_cols, int b_transposed);
// Square-root-free Givens rotation eliminating y[k] against x[k].
// x and y are scaled rows with weights d1 and d2; z1 (stride `stride`) and
// z2 (contiguous) are count-element companions going with x and y.
void apply_fast_givens(idx_t k, idx_t ncols, double* d1, double* d2, double* x, double* y, double scale, idx_t count,
                       idx_t stride, double* z1, double* z2);
// Each pair (x[i], y[i]) becomes (c x + s y, c y - s x).
void apply_plane_rotation(double* x, idx_t incx, double* y, idx_t incy, idx_t n, double c, double s);

}  // namespace kovdorv
