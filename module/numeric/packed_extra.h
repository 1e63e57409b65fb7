// Further routines on packed storage: traces, congruence transforms by a
// triangular factor (with or without a row profile), products of packed
// symmetric, triangular and full matrices, quadratic and bilinear forms,
// cross products and outer-product updates. Packed symmetric matrices are
// lower triangles by rows; a packed lower-triangular L uses the same storage
// with nothing above the diagonal. Full matrices are row-major. An order or
// count of zero or less changes nothing (value-returning routines give 0).
#pragma once

#include <cstdint>

namespace kovdorv {

double compute_packed_trace(const double* A, int32_t n);
// trace(AB) for packed symmetric A and B.
double compute_packed_trace_product(const double* A, const double* B, int32_t n);
// V := L V L' (work: n x n).
void transform_packed_congruence(const double* L, double* V, int32_t n, double* work);
// The same for an L whose row i is nonzero only in its last profile[i] columns.
void transform_packed_congruence_profile(const double* L, double* V, int32_t n, double* work, const uint32_t* profile);
// V := L' V L.
void transform_packed_congruence_transposed(const double* L, double* V, int32_t n, double* work);
void transform_packed_congruence_transposed_profile(const double* L, double* V, int32_t n, double* work,
                                                    const uint32_t* profile);
// B := A B A.
void sandwich_packed_symmetric(const double* A, double* B, int32_t n, double* work);
// L := L L' and L := L' L, in place (the results are packed symmetric).
void multiply_packed_lower_by_transpose(double* L, int32_t n);
void multiply_packed_transpose_by_lower(double* L, int32_t n);
// Y := X L, X and Y m x n.
void multiply_rows_by_packed_lower(const double* X, const double* L, double* Y, int32_t m, int32_t n);
// y := A x, x with stride inc.
void multiply_packed_symmetric_strided(const double* x, const double* A, double* y, int32_t inc, int32_t n);
// x'Ax for a full n x n A, x with stride inc.
double compute_full_quadratic_form(const double* x, const double* A, int32_t n, int32_t inc);
// trace(X'AX), A packed of order m, X m x k.
double compute_packed_trace_quadratic(const double* X, const double* A, int32_t m, int32_t k);
// S(r, q) = x_r' A x_q over the rows of X (m x n), S packed of order m;
// scale 0 stores, otherwise adds scale times the form.
void compute_row_quadratic_forms(const double* X, const double* A, double* S, int32_t m, int32_t n, int32_t scale);
// S(i, j) = x_j' A x_i over the columns of X (m x n), S packed of order n.
void compute_column_quadratic_forms(const double* X, const double* A, double* S, int32_t m, int32_t n, double* work,
                                    int32_t scale);
double compute_common_strided_dot(const double* x, const double* y, int32_t n, int32_t inc);
double compute_two_strided_dot(const double* x, const double* y, int32_t n, int32_t incx, int32_t incy);
// S += X'X (S packed of order n) and S += X X' (order m), X m x n.
void accumulate_column_cross_products(const double* X, int32_t m, int32_t n, double* S);
void accumulate_row_cross_products(const double* X, int32_t m, int32_t n, double* S);
// Row r and column c of packed index k; returns r.
int64_t packed_index_to_row_column(int64_t k, int64_t* column, int64_t* row);
// R := A B, A m x k, B k x n.
void multiply_general_matrices(const double* A, const double* B, double* R, int32_t m, int32_t k, int32_t n);
// Full n x n R := A B for packed symmetric A and B.
void multiply_packed_symmetric_full(const double* A, const double* B, double* R, int32_t n);
// Packed R := A A and R := A B + B A.
void square_packed_symmetric(const double* A, double* R, int32_t n);
void symmetrize_packed_product(const double* A, const double* B, double* R, int32_t n);
double compute_packed_bilinear_form(const double* x, const double* y, const double* A, int32_t n);
// A += a x x' (0 and nothing for a = 0, else 1); A += x x' (1).
int32_t add_scaled_outer_product(const double* x, int32_t n, double a, double* A);
int32_t add_outer_product(const double* x, int32_t n, double* A);
// R += x b' for R n x m.
void add_outer_product_full(const double* x, const double* b, double* R, int32_t n, int32_t m);
// Full R := S L, S packed symmetric, L packed lower triangular.
void multiply_packed_symmetric_by_lower(const double* S, const double* L, double* R, int32_t n);

// The AVX builds of the routines that come in two builds: the same arguments
// and the same results (bit for bit) as the routines above of the same name
// without _avx, which are the builds for the baseline SSE2 instruction set.
// Nothing chooses between them.
double compute_packed_trace_product_avx(const double* A, const double* B, int32_t n);
void transform_packed_congruence_avx(const double* L, double* V, int32_t n, double* work);
void transform_packed_congruence_profile_avx(const double* L, double* V, int32_t n, double* work,
                                             const uint32_t* profile);
double compute_full_quadratic_form_avx(const double* x, const double* A, int32_t n, int32_t inc);
double compute_packed_trace_quadratic_avx(const double* X, const double* A, int32_t m, int32_t k);
void compute_row_quadratic_forms_avx(const double* X, const double* A, double* S, int32_t m, int32_t n, int32_t scale);
double compute_common_strided_dot_avx(const double* x, const double* y, int32_t n, int32_t inc);
double compute_two_strided_dot_avx(const double* x, const double* y, int32_t n, int32_t incx, int32_t incy);
void accumulate_column_cross_products_avx(const double* X, int32_t m, int32_t n, double* S);
double compute_packed_bilinear_form_avx(const double* x, const double* y, const double* A, int32_t n);

}  // namespace kovdorv
