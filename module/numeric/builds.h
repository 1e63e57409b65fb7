// Both builds of the numerical routines built twice, for the tests that hold
// them to the same bits. Callers use the plain names (packed.h and the
// others), which run the build chosen once (module/host/code_paths.h).
#pragma once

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

}  // namespace kovdorv
