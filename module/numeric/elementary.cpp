/*
 * Computes exp, pow and acos with range checks placed ahead of the arithmetic, so that a fault is
 * raised through numhost::raise at a chosen point. The raise may return, so the code after it
 * still hands back a substitute value. compute_pow turns to compute_exp once its exponent leaves
 * the 32-bit range, compute_exp rebuilds its result with scale_pow2, and compute_acos reports an
 * argument beyond 1 through report_math_error.
 */
#include "module/numeric/elementary.h"

#include <cmath>

#include "module/numeric/blas_guard.h"
#include "module/numeric/numeric_host.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {
constexpr double kExpHigh = 709.78271289339;
constexpr double kExpLow = -708.3964185;
}  // namespace

void raise_float_fault(std::uint32_t code) { numhost::raise(code, 0, nullptr); }

double scale_pow2(double x, int k) {
  std::uint64_t b = double_bits(x);
  // Zero has no exponent to adjust: adding k to its field would turn it into a power of two.
  if ((b & 0x7FFFFFFFFFFFFFFFull) == 0) return x;
  const std::int64_t e = static_cast<std::int64_t>((b >> 52) & 0x7FF) + k;
  if (e >= 2047) {
    // volatile keeps the multiplication at run time, so the overflow really occurs there.
    volatile double big = kDblMax;
    return big * big;
  }
  if (e < 0) return 0.0;
  b = (b & ~(0x7FFull << 52)) | (static_cast<std::uint64_t>(e) << 52);
  return bits_double(b);
}

double compute_exp(double x) {
  if (std::isnan(x)) return x;
  if (std::isgreater(x, kExpHigh)) {
    raise_float_fault(kFaultOverflow);
    return HUGE_VAL;  // a handler continued: the overflowed result
  }
  if (x < kExpLow) return 0;
  if (std::fabs(x) < 2.710505e-20) return 1;
  // n is x / ln 2 rounded to the nearest integer, halves away from zero. For x = 1, n = 1 and g =
  // 0.30685; the quotient below gives half of e^g, 0.67957, and the extra 1 in the exponent makes
  // it 0.67957 * 4 = 2.71828.
  double n = std::trunc(std::fabs(x) * 1.4426950408889634 + 0.5);
  if (x < 0) n = -n;
  // ln 2 in two parts (the first exact in a few bits) so that x - n ln 2 is
  // formed without the rounding error of n times a one-piece constant.
  const double g = (x - n * 0.693359375) - n * -2.1219444005469058277e-4;
  const double z = g * g;
  const double p = g * (0.25 + z * (0.006943600015117929 + z * 1.6520330026827912e-05));
  const double q = 0.5 + z * (0.05555386669690012 + z * 0.0004958628849054413);
  return scale_pow2(0.5 + p / (q - p), static_cast<int>(n) + 1);
}

double compute_pow(double a, double b) {
  // Settling a zero base here also keeps 1 / a below from dividing by zero.
  if (a == 0) return b == 0 ? 1.0 : 0.0;
  if (b < -2147483647.0 || b > 2147483647.0) {
    if (a < 0) {
      raise_float_fault(kFaultDomain);
      return kDblMax;
    }
    const double t = b * std::log(a);
    if (t > 709.782712893384) {
      raise_float_fault(kFaultOverflow);
      return kDblMax;
    }
    if (t < kExpLow) return 0;
    return compute_exp(t);
  }
  // The range test above and the NaN test here must precede the cast, which is undefined for
  // values an int32 cannot hold.
  if (!std::isnan(b) && b == static_cast<double>(static_cast<std::int32_t>(b))) {
    std::int64_t l = static_cast<std::int32_t>(b);
    double base = a;
    if (l < 0) {
      base = 1 / a;
      l = -l;
    }
    double r = 1;
    for (;;) {
      if (l & 1) r *= base;
      l >>= 1;
      // Leaving before the next squaring avoids an overflow in a power that is not used. For l =
      // 10 the factors taken are a^2 and a^8.
      if (l == 0) break;
      base *= base;
    }
    // No overflow test on this path: a power beyond the doubles is infinite.
    return r;
  }
  if (a < 0) {
    raise_float_fault(kFaultDomain);
    return kDblMax;
  }
  const double r = std::pow(a, b);
  if (std::isinf(r) && std::isfinite(a)) return missing_value();
  return r;
}

double compute_acos(double x) {
  const double y = std::fabs(x);
  double r;
  bool outer = false;
  if (y < 2.3e-10) {
    r = y;
  } else {
    double g, r0;
    if (y > 0.5) {
      if (y > 1) return report_math_error(1, "acos", x, 0, 0);
      // Above 0.5, asin(y) = pi/2 - 2 asin(sqrt((1 - y)/2)), so the fit only sees g up to 0.25.
      // For x = 0.8, g = 0.1 and r = -0.6435, which gives acos = 0.6435.
      g = scale_pow2(1 - y, -1);
      r0 = -2 * std::sqrt(g);
      outer = true;
    } else {
      g = y * y;
      r0 = y;
    }
    const double P =
        (((-0.6967457344735065 * g + 10.152522233806463) * g - 39.68886299750488) * g + 57.20822787789173) * g -
        27.368494524164255;
    const double Q =
        ((((g - 23.823859153670238) * g + 150.95270841030606) * g - 381.8630336175015) * g + 417.14430248260413) * g -
        164.2109671449856;
    r = r0 + r0 * (g * P / Q);
  }
  double c1;
  if (!outer) {
    c1 = 0.7853981633974483;
  } else {
    c1 = x < 0 ? 1.5707963267948966 : 0.0;
  }
  // With x < 0 the argument's sign was dropped: acos(x) = pi/2 + asin(|x|).
  if (x < 0) return r + c1 + c1;
  return c1 + (c1 - r);
}

int raise_float_exception(const MathError& record) {
  // Kind 3 is silent, kind 2 raises overflow, and other kinds raise an invalid operation with one
  // tag argument.
  if (record.kind == 3) return 0;
  if (record.kind == 2) {
    numhost::raise(kFaultOverflow, 0, nullptr);
  } else {
    const std::uint64_t arg = kRaiseTag;
    numhost::raise(kFaultInvalid, 1, &arg);
  }
  return 0;
}

double report_math_error(std::int32_t kind, const char* name, double arg1, double arg2, double result) {
  const MathError record{kind, name, arg1, arg2, result};
  raise_float_exception(record);
  return record.result;
}

}  // namespace kovdorv
