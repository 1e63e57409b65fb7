/*
 * Evaluates the normal density, distribution function and quantile, log gamma and polygamma in
 * double precision. The quantile corrects a rational starting value using the same erfc formula as
 * the distribution function and the density as its slope. Polygamma raises its argument by
 * recurrence until an asymptotic series is accurate, then adds back the terms it stepped over.
 */
#include "platform/lang/program_math.h"

#include <cmath>
#include <limits>

namespace kov::lang {

namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kInvSqrt2Pi = 0.39894228040143267794;
}  // namespace

double normal_pdf(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// Using erfc keeps the lower tail accurate: at x = -10, 1 + erf would cancel to zero, while this
// gives about 7.6e-24.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / kSqrt2); }

double normal_quantile(double p) {
  // Written as a negation so that a NaN p is caught too.
  if (!(p > 0 && p < 1)) return std::numeric_limits<double>::quiet_NaN();
  // Rational starting value, then Halley steps on the exact distribution function.
  static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02,  -2.759285104469687e+02,
                             1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                             6.680131188771972e+01, -1.328068155288572e+01};
  static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                             -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                             3.754408661907416e+00};
  // By symmetry only the lower tail is solved: p = 0.975 gives q = 0.025 and x near -1.96,
  // returned as 1.96.
  double q = p < 0.5 ? p : 1.0 - p;
  double x;
  if (q < 0.02425) {
    double r = std::sqrt(-2 * std::log(q));
    x = (((((c[0] * r + c[1]) * r + c[2]) * r + c[3]) * r + c[4]) * r + c[5]) /
        ((((d[0] * r + d[1]) * r + d[2]) * r + d[3]) * r + 1);
  } else {
    double r = q - 0.5, s = r * r;
    x = (((((a[0] * s + a[1]) * s + a[2]) * s + a[3]) * s + a[4]) * s + a[5]) * r /
        (((((b[0] * s + b[1]) * s + b[2]) * s + b[3]) * s + b[4]) * s + 1);
  }
  // x is now the lower-tail quantile of q (negative or zero). Refine against q.
  for (int i = 0; i < 2; ++i) {
    double e = 0.5 * std::erfc(-x / kSqrt2) - q;
    double u = e / normal_pdf(x);
    // The density's derivative is -x times the density, which turns Halley's second-order term
    // into x * u / 2.
    x = x - u / (1 + x * u / 2);
  }
  return p < 0.5 ? x : -x;
}

double log_gamma(double x) {
  int sign;
  // lgamma_r stores the sign in a local, where lgamma may write the global signgam.
  return lgamma_r(x, &sign);
}

double polygamma(int n, double x) {
  // Shift x upward with the recurrence, then use the asymptotic expansion.
  double acc = 0;
  double fact = 1;  // n!
  for (int i = 2; i <= n; ++i) fact *= i;
  const double limit = 20.0 + n;
  double sgn = (n % 2 == 1) ? 1.0 : -1.0;  // (-1)^(n+1)
  // For n = 0 and x = 1 this subtracts 1/1 through 1/19 and stops at x = 20.
  while (x < limit) {
    if (n == 0) acc -= 1.0 / x;
    else acc += sgn * fact / std::pow(x, n + 1);
    x += 1.0;
  }
  // Bernoulli numbers B_2k for k = 1..8.
  static const double B[] = {1.0 / 6, -1.0 / 30, 1.0 / 42, -1.0 / 30, 5.0 / 66, -691.0 / 2730, 7.0 / 6, -3617.0 / 510};
  double r;
  if (n == 0) {
    double x2 = 1 / (x * x), s = 0, p = x2;
    for (int k = 1; k <= 8; ++k) {
      s += B[k - 1] / (2 * k) * p;
      p *= x2;
    }
    r = std::log(x) - 0.5 / x - s;
  } else {
    // (-1)^(n+1) [ (n-1)!/x^n + n!/(2 x^(n+1)) + sum_k B_2k (2k+n-1)!/((2k)! x^(2k+n)) ]
    double fm1 = fact / n;  // (n-1)!
    double s = fm1 / std::pow(x, n) + fact / (2 * std::pow(x, n + 1));
    for (int k = 1; k <= 8; ++k) {
      // (2k+n-1)!/(2k)!
      double ratio = 1;
      // Multiplying only the factors above (2k)! avoids large factorials: n = 2, k = 1 gives 3,
      // and n = 1 leaves 1.
      for (int j = 2 * k + 1; j <= 2 * k + n - 1; ++j) ratio *= j;
      s += B[k - 1] * ratio / std::pow(x, 2 * k + n);
    }
    r = sgn * s;
  }
  return r + acc;
}

}  // namespace kov::lang
