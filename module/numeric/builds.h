// Both builds of the numerical routines built twice, for the tests that hold
// them to the same bits. Callers use the plain names (packed.h and the
// others), which run the build chosen once (module/host/code_paths.h).
#pragma once

#include <cstdint>

#include "module/numeric/packed.h"

namespace kovdorv {

// compute_dot with four products a step, for AVX and for AVX2; nothing calls
// them. Both give compute_dot's bits.
double compute_dot_avx(const double* x, const double* y, idx_t n);
double compute_dot_avx2(const double* x, const double* y, idx_t n);

// The packed row dot product's two paths: pairs of products (generic) and
// four products a step (AVX, chosen by the host word's AVX bit).
double compute_packed_lower_row_dot_generic(const double* row, idx_t k, const double* x, idx_t n);
double compute_packed_lower_row_dot_avx(const double* row, idx_t k, const double* x, idx_t n);

#define KOV_DECLARE_TWO_BUILDS(ret, name, params) \
  ret name##_generic params;                      \
  ret name##_wide params;

KOV_DECLARE_TWO_BUILDS(double, compute_packed_rows_dot,
                       (const double* row_i, idx_t i, const double* row_k, idx_t k, idx_t n))
KOV_DECLARE_TWO_BUILDS(double, compute_triple_dot, (const double* a, const double* b, const double* c, idx_t n))
KOV_DECLARE_TWO_BUILDS(double, sum_vector, (const double* x, idx_t n))
KOV_DECLARE_TWO_BUILDS(double, find_max_abs_strided, (const double* x, idx_t incx, idx_t n))
KOV_DECLARE_TWO_BUILDS(double, compute_norm2, (idx_t n, idx_t incx, const double* x))
KOV_DECLARE_TWO_BUILDS(void, scale_vector, (double* dst, const double* src, idx_t n, double a))
KOV_DECLARE_TWO_BUILDS(double, compute_packed_quadratic_form, (const double* x, const double* A, idx_t n, idx_t incx))
KOV_DECLARE_TWO_BUILDS(void, compute_quadratic_forms,
                       (const double* A, idx_t n, const double* X, idx_t count, double* out, double* work,
                        int accumulate))
KOV_DECLARE_TWO_BUILDS(void, apply_fast_givens,
                       (idx_t k, idx_t ncols, double* d1, double* d2, double* x, double* y, double scale, idx_t count,
                        idx_t stride, double* z1, double* z2))

// The decompositions' stages (decompose.h).
KOV_DECLARE_TWO_BUILDS(void, tridiagonalize_packed, (int32_t n, double* a, double* t))
KOV_DECLARE_TWO_BUILDS(int32_t, find_eigenvalue_clusters,
                       (int32_t n, int32_t k, const double* t, const double* w, double* z, double* scratch))
KOV_DECLARE_TWO_BUILDS(int32_t, canonicalize_cluster_basis,
                       (int32_t c, int32_t n, const int32_t* members, int32_t* pivots, double tolerance, double* z,
                        double* norms, double* reference, double* vector))
KOV_DECLARE_TWO_BUILDS(void, fix_eigenvector_signs, (int32_t n, int32_t k, double* z))
KOV_DECLARE_TWO_BUILDS(int32_t, inverse_iterate_eigenvectors,
                       (int32_t n, int32_t k, const double* t, const double* w, int32_t* tags, double* z,
                        double* scratch))
KOV_DECLARE_TWO_BUILDS(int32_t, compute_householder_qr,
                       (int32_t m, int32_t n, int32_t ny, int32_t ldx, int32_t ldy, int32_t* pivots, double tolerance,
                        double* x, double* y, double* diag, double* aux))
KOV_DECLARE_TWO_BUILDS(double, bidiagonalize, (int32_t m, int32_t n, double* A, double* V, double* W, double* e))
KOV_DECLARE_TWO_BUILDS(int32_t, diagonalize_bidiagonal,
                       (int32_t m, int32_t n, double* A, double* V, double* W, double* e, double norm))
KOV_DECLARE_TWO_BUILDS(void, normalize_eigenvectors, (int32_t m, int32_t n, double* A, double* V, double* W))

}  // namespace kovdorv
