// exp, pow and acos of our own: an overflow or domain error in them is
// raised as a floating-point fault of a known kind at a known place (through
// the host's raise service) instead of turning silently into an infinity.
#pragma once

#include <cstdint>

namespace kovdorv {

// x times 2^k through the exponent field (normal range).
double scale_pow2(double x, int k);
// e^x; raises overflow above 709.78271289339, 0 below -708.3964185, NaN for NaN.
double compute_exp(double x);
// a^b; raises overflow for a huge exponent, the domain fault for a negative
// base with a non-integer or huge exponent; an overflowing result on the
// other paths is the missing value, an underflowing one 0.
double compute_pow(double a, double b);
// Arc cosine in [0, pi]; |x| > 1 raises an invalid operation and gives 0.
double compute_acos(double x);

struct MathError {
  std::int32_t kind;  // 1 domain error, 2 overflow, 3 never raised
  const char* name;
  double arg1;
  double arg2;
  double result;
};
double report_math_error(std::int32_t kind, const char* name, double arg1, double arg2, double result);
int raise_float_exception(const MathError& record);

}  // namespace kovdorv
