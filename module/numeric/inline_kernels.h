// Bodies of a few kernels of packed.h and packed_extra.h, always inlined:
// for the loops that run them once an observation at small orders, where
// a call (through the choice of build, for some) costs as much as the
// arithmetic. The kernels themselves are these bodies, so an inlined one
// gives the kernel's bits: the same operations in the same order (neither
// build of a kernel contracts or reassociates them).
#pragma once

#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <emmintrin.h>
#endif

#include "module/numeric/packed.h"

namespace kovdorv {

#define KOV_INLINE_KERNEL __attribute__((always_inline)) inline

// compute_dot.
KOV_INLINE_KERNEL double dot_kernel(const double* x, const double* y, idx_t n) {
  if (n <= 0) return 0;
  double s = 0;
  idx_t i = 0;
  for (; i + 8 <= n; i += 8) {
    s += x[i] * y[i] + x[i + 1] * y[i + 1];
    s += x[i + 2] * y[i + 2] + x[i + 3] * y[i + 3];
    s += x[i + 4] * y[i + 4] + x[i + 5] * y[i + 5];
    s += x[i + 6] * y[i + 6] + x[i + 7] * y[i + 7];
  }
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

// compute_packed_quadratic_form.
KOV_INLINE_KERNEL double packed_quadratic_form_kernel(const double* x, const double* A, idx_t n, idx_t incx) {
  double q = 0;
  const double* row = A;
  for (idx_t i = 0; i < n; ++i) {
    double s = 0;
    for (idx_t j = 0; j < i; ++j) s += row[j] * x[j * incx];
    const double xi = x[i * incx];
    q += xi * (2 * s + row[i] * xi);
    row += i + 1;
  }
  return q;
}

// compute_packed_trace_product.
KOV_INLINE_KERNEL double packed_trace_product_kernel(const double* A, const double* B, idx_t n) {
  double diag = 0, off = 0;
  for (idx_t i = 0; i < n; ++i) {
    const idx_t r = i * (i + 1) / 2;
    for (idx_t j = 0; j < i; ++j) off += A[r + j] * B[r + j];
    diag += A[r + i] * B[r + i];
  }
  return diag + 2 * off;
}

// std::sqrt's value (the correctly rounded root; NaN below 0) as the
// processor's instruction, never the library's call that keeps errno.
KOV_INLINE_KERNEL double square_root(double x) {
#if defined(__x86_64__) && defined(__GNUC__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

#undef KOV_INLINE_KERNEL

}  // namespace kovdorv
