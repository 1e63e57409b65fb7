// Floating-point guard around BLAS calls and the kernels built on it.
//
// Our own arithmetic runs with every floating-point exception masked. Each
// BLAS call that does arithmetic runs inside a guard: the exception flags are
// cleared before the call and tested after it, and the first of overflow,
// division by zero and invalid operation that the call flagged is raised as a
// floating-point fault (codes below) through the host's raise service, after
// the call has stored its results. The caller's flags are restored first, so
// the guard leaves no trace in the thread's state. Counts are 64-bit; BLAS
// is called in pieces of at most 2^31-1 elements.
#pragma once

#include <cstdint>

#include "module/numeric/packed.h"

namespace kovdorv {

inline constexpr std::uint32_t kFaultOverflow = 0xC0000091u;
inline constexpr std::uint32_t kFaultDivByZero = 0xC000008Eu;
inline constexpr std::uint32_t kFaultInvalid = 0xC0000090u;
inline constexpr std::uint32_t kFaultDomain = 0xE0000001u;  // negative base in compute_pow
inline constexpr std::uint32_t kRaiseTag = 0x444f4df1u;

// Raises a floating-point fault through the host; returns if a handler
// continues execution.
void raise_float_fault(std::uint32_t code);

// dst = y + alpha x.
void add_scaled_vector(double* dst, double* y, const double* x, idx_t n, double alpha);
// y += alpha x.
void accumulate_scaled_vector(double* y, const double* x, idx_t n, double alpha);
// y[i incy] += alpha x[i incx].
void accumulate_axpy(double* y, idx_t incy, const double* x, idx_t incx, idx_t n, double alpha);
// dst = a + b.
void add_vectors(double* dst, double* a, const double* b, idx_t n);
double compute_blas_dot(const double* x, const double* y, idx_t n);
double compute_blas_strided_dot(const double* x, idx_t incx, const double* y, idx_t incy, idx_t n);
double compute_abs_sum(const double* x, idx_t incx, idx_t n);
// Zero-based index of the first element of largest magnitude (unguarded).
idx_t find_max_abs_index(const double* x, idx_t n);

}  // namespace kovdorv
