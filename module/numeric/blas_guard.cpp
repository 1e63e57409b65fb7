#include "module/numeric/blas_guard.h"

#include <cfenv>
#include <climits>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

extern "C" {
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* alpha, const double* x, const int* incx, double* y, const int* incy);
double dasum_(const int* n, const double* x, const int* incx);
int idamax_(const int* n, const double* x, const int* incx);
}

namespace kovdorv {
namespace {

constexpr idx_t kChunk = INT_MAX;

// Saves the caller's flags and clears them; finish() tests what the BLAS call
// flagged, puts the caller's flags back and raises the first fault found.
#if defined(__x86_64__)
// On x86-64 every double operation (BLAS included) flags in the SSE status
// register and none in the x87 unit's: saving, clearing, testing and
// restoring its flag bits directly is the same guard for a few cycles, where
// the <cfenv> calls also store and load the x87 environment, hundreds of
// cycles a window (the diagnostics' passes open several per observation).
class FlagWindow {
 public:
  FlagWindow() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ & ~kFlags); }
  void finish() {
    const unsigned raised = _mm_getcsr();
    _mm_setcsr(saved_);
    if (raised & kOverflow) {
      raise_float_fault(kFaultOverflow);
    } else if (raised & kDivByZero) {
      raise_float_fault(kFaultDivByZero);
    } else if (raised & kInvalid) {
      raise_float_fault(kFaultInvalid);
    }
  }

 private:
  static constexpr unsigned kInvalid = 0x01, kDivByZero = 0x04, kOverflow = 0x08, kFlags = 0x3F;
  unsigned saved_;
};
#else
class FlagWindow {
 public:
  __attribute__((noinline)) FlagWindow() {
    std::fegetexceptflag(&saved_, FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
  }
  __attribute__((noinline)) void finish() {
    const int raised = std::fetestexcept(FE_OVERFLOW | FE_DIVBYZERO | FE_INVALID);
    std::fesetexceptflag(&saved_, FE_ALL_EXCEPT);
    if (raised & FE_OVERFLOW) {
      raise_float_fault(kFaultOverflow);
    } else if (raised & FE_DIVBYZERO) {
      raise_float_fault(kFaultDivByZero);
    } else if (raised & FE_INVALID) {
      raise_float_fault(kFaultInvalid);
    }
  }

 private:
  std::fexcept_t saved_{};
};
#endif

// Pieces of at most 2^31-1 elements; strides must fit 32 bits as BLAS wants.
template <class F>
void in_pieces(idx_t n, F&& f) {
  for (idx_t done = 0; done < n; done += kChunk) {
    const idx_t len = n - done < kChunk ? n - done : kChunk;
    f(done, static_cast<int>(len));
  }
}

__attribute__((noinline)) void guarded_daxpy(idx_t n, double alpha, const double* x, idx_t incx, double* y,
                                             idx_t incy) {
  const int ix = static_cast<int>(incx), iy = static_cast<int>(incy);
  FlagWindow w;
  in_pieces(n, [&](idx_t off, int len) { daxpy_(&len, &alpha, x + off * incx, &ix, y + off * incy, &iy); });
  w.finish();
}

__attribute__((noinline)) double guarded_ddot(idx_t n, const double* x, idx_t incx, const double* y, idx_t incy) {
  const int ix = static_cast<int>(incx), iy = static_cast<int>(incy);
  double s = 0;
  FlagWindow w;
  in_pieces(n, [&](idx_t off, int len) { s += ddot_(&len, x + off * incx, &ix, y + off * incy, &iy); });
  w.finish();
  return s;
}

}  // namespace

void add_scaled_vector(double* dst, double* y, const double* x, idx_t n, double alpha) {
  if (n <= 0) return;
  if (dst == y) {
    if (alpha == 0) return;
    if (n <= 2) {
      for (idx_t i = 0; i < n; ++i) y[i] += alpha * x[i];
      return;
    }
    guarded_daxpy(n, alpha, x, 1, y, 1);
    return;
  }
  if (alpha == 0) {
    for (idx_t i = 0; i < n; ++i) dst[i] = y[i];
    return;
  }
  for (idx_t i = 0; i < n; ++i) dst[i] = alpha * x[i] + y[i];
}

void accumulate_scaled_vector(double* y, const double* x, idx_t n, double alpha) {
  if (n <= 0 || alpha == 0) return;
  if (n <= 2) {
    for (idx_t i = 0; i < n; ++i) y[i] += alpha * x[i];
    return;
  }
  guarded_daxpy(n, alpha, x, 1, y, 1);
}

void accumulate_axpy(double* y, idx_t incy, const double* x, idx_t incx, idx_t n, double alpha) {
  if (n <= 0 || alpha == 0) return;
  if (n <= 2) {
    for (idx_t i = 0; i < n; ++i) y[i * incy] += alpha * x[i * incx];
    return;
  }
  if (incx < 0 || incy < 0) {
    // Negative strides are not split into pieces; such calls stay small.
    const int len = static_cast<int>(n), ix = static_cast<int>(incx), iy = static_cast<int>(incy);
    FlagWindow w;
    daxpy_(&len, &alpha, incx < 0 ? x + (n - 1) * incx : x, &ix, incy < 0 ? y + (n - 1) * incy : y, &iy);
    w.finish();
    return;
  }
  guarded_daxpy(n, alpha, x, incx, y, incy);
}

void add_vectors(double* dst, double* a, const double* b, idx_t n) {
  if (n <= 0) return;
  if (dst == a) {
    if (n <= 2) {
      for (idx_t i = 0; i < n; ++i) a[i] += b[i];
      return;
    }
    guarded_daxpy(n, 1.0, b, 1, a, 1);
    return;
  }
  for (idx_t i = 0; i < n; ++i) dst[i] = a[i] + b[i];
}

double compute_blas_dot(const double* x, const double* y, idx_t n) {
  if (n <= 0) return 0;
  return guarded_ddot(n, x, 1, y, 1);
}

double compute_blas_strided_dot(const double* x, idx_t incx, const double* y, idx_t incy, idx_t n) {
  if (n <= 0) return 0;
  return guarded_ddot(n, x, incx, y, incy);
}

__attribute__((noinline)) double compute_abs_sum(const double* x, idx_t incx, idx_t n) {
  if (n <= 0) return 0;
  const int ix = static_cast<int>(incx);
  double s = 0;
  FlagWindow w;
  in_pieces(n, [&](idx_t off, int len) { s += dasum_(&len, x + off * incx, &ix); });
  w.finish();
  return s;
}

idx_t find_max_abs_index(const double* x, idx_t n) {
  if (n <= 0) return 0;
  const int one = 1;
  idx_t best = -1;
  double best_abs = 0;
  in_pieces(n, [&](idx_t off, int len) {
    const idx_t i = off + idamax_(&len, x + off, &one) - 1;
    const double a = std::fabs(x[i]);
    if (best < 0 || std::isgreater(a, best_abs)) {
      best = i;
      best_abs = a;
    }
  });
  return best < 0 ? 0 : best;
}

}  // namespace kovdorv
