/*
 * Computes distribution functions, log tails, densities and quantiles for the normal, normal
 * mixture, beta, t, F and inverse Gaussian laws. Two kernels carry the rest: rational erf and erfc
 * fits feed the normal family, and a continued fraction for the incomplete beta ratio feeds beta,
 * t and F. The normal and beta log tails evaluate one side directly and derive the other from it.
 * Quantiles use rational fits or invert these functions by Newton, Halley or bracketed steps. The
 * mixture and beta records are read and written in place, so a solver moves their point while it
 * searches.
 */
#include "module/numeric/distributions.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "module/numeric/elementary.h"
#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

constexpr double kExpLow = -708.3964185;
constexpr double kLnSqrt2Pi = 0.9189385332046728;
constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kErfcLimit = 1003.7843389117924;

// Rational Chebyshev approximations of W. J. Cody (1969) for erf and erfc.
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
// Denominators omit their leading coefficient 1, which is why den starts at the bare argument. In
// each numerator array the last entry is the leading coefficient and the one before it the
// constant term.
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

// erf(z) for |z| <= 0.46875.
double erf_small(double z) {
  const double y = std::fabs(z);
  // Below this size z * z adds nothing and could underflow, so t is set to 0 and the result
  // becomes z * kA[3] / kB[3], about 1.12838 z, the slope of erf at 0.
  const double t = y > 4.2e-16 ? z * z : 0.0;
  double num = kA[4] * t, den = t;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * t;
    den = (den + kB[i]) * t;
  }
  return z * (num + kA[3]) / (den + kB[3]);
}

// erfc(y) exp(y^2) for 0.46875 < y <= 1003.78...
double erfc_scaled(double y) {
  double r;
  if (y <= 4) {
    double num = kC[8] * y, den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * y;
      den = (den + kD[i]) * y;
    }
    r = (num + kC[7]) / (den + kD[7]);
  } else {
    const double u = 1 / (y * y);
    double num = kP[5] * u, den = u;
    for (int i = 0; i < 4; ++i) {
      num = (num + kP[i]) * u;
      den = (den + kQ[i]) * u;
    }
    r = u * (num + kP[4]) / (den + kQ[4]);
    r = (0.5641895835477563 - r) / y;
  }
  return r;
}

// erfc(y) for y > 0.46875.
double erfc_large(double y) {
  if (y > kErfcLimit) return 0;
  if (y > 4 && -y * y < kExpLow) return 0;
  return compute_exp(-y * y) * erfc_scaled(y);
}

// Coefficients run from the highest power down to the constant, and n must be at least 1: for {2,
// 3, 4} and x = 10 the sum goes 2, 23, 234.
double horner(const double* c, int n, double x) {
  double s = c[0];
  for (int i = 1; i < n; ++i) s = s * x + c[i];
  return s;
}

}  // namespace

double compute_erf(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return erf_small(x);
  const double e = 1 - erfc_large(y);
  return x < 0 ? -e : e;
}

double compute_erfc(double x) {
  const double y = std::fabs(x);
  if (y <= 0.46875) return 1 - erf_small(x);
  const double e = erfc_large(y);
  return x < 0 ? 2 - e : e;
}

// For negative x the tail is evaluated as such and not as 1 minus something near 1, so far left
// probabilities keep their leading digits. NaN fails x > 0 and is returned unchanged.
double compute_normal_cdf(double x) {
  const double a = x * kInvSqrt2;
  if (x > 0) return (1 + compute_erf(a)) / 2;
  if (std::isnan(x)) return x;
  const double y = std::fabs(a);
  if (y <= 0.46875) return (1 - erf_small(y)) / 2;
  return erfc_large(y) / 2;
}

// Computes the upper normal tail divided by the density. Below 5 this is exp(x^2 / 2) sqrt(2 pi)
// times Phi(-x); from 5 on it is the continued fraction 1 / (x + 1 / (x + 2 / (x + ...))), which
// needs no vanishing exponentials. A return of 1 means more than 100 steps were needed; *ratio
// then still holds the last convergent.
int compute_mills_ratio(double x, double* ratio) {
  if (x < 5 || std::isnan(x)) {
    double r = compute_exp(x * x / 2 + kLnSqrt2Pi);
    if (x >= -10) r *= compute_normal_cdf(-x);
    *ratio = r;
    return 0;
  }
  const double inv = 1 / x;
  const double h = inv * inv;
  double a2 = 0, a1 = inv, b2 = 1, b1 = 1;
  double prev = inv;
  // The forward recurrence carries the last two numerators and denominators, divided through by
  // powers of x. At x = 5, h is 0.04 and the start value 0.2 becomes 0.2 / 1.04 = 0.1923 after one
  // step.
  for (int k = 1; k <= 101; ++k) {
    const double a = a1 + k * h * a2;
    const double b = b1 + k * h * b2;
    a2 = a1;
    a1 = a;
    b2 = b1;
    b1 = b;
    const double cur = a / b;
    const bool done = std::fabs(cur - prev) <= 5.551115123125785e-16 * cur;
    prev = cur;
    if (done) {
      *ratio = cur;
      return k <= 100 ? 0 : 1;
    }
  }
  *ratio = prev;
  return 1;
}

int compute_normal_log_tails(double x, double* log_lower, double* log_upper, double* log_density) {
  *log_density = -0.5 * x * x - kLnSqrt2Pi;
  // The tail beyond |x|, at most 1/2, is evaluated as b; the other follows as log1p(-exp(b)),
  // whose argument lies in [-0.5, 0]. The sign of x decides which output gets which. From 5 on,
  // adding the log density to the log of the ratio avoids forming an underflowing tail.
  const double y = std::fabs(x);
  double b;
  if (y >= 5) {
    double r;
    if (compute_mills_ratio(y, &r) != 0) return 1;
    b = std::log(r) + *log_density;
  } else {
    b = std::log(compute_erfc(y * kInvSqrt2) / 2);
  }
  const double other = compute_log1p(-compute_exp(b));
  if (x <= 0) {
    *log_lower = b;
    *log_upper = other;
  } else {
    *log_lower = other;
    *log_upper = b;
  }
  return 0;
}

double compute_normal_quantile(double p) {
  constexpr double kFail = -37.51776241585513;
  if (p == 0) return -37.64030867301702;
  if (p == 1) return 7.941345326170997;
  if (p < 1e-16) {
    const double L = std::log(p);
    // Solves log Phi(z) = L, starting from the rough form log Phi(z) = -z^2 / 2. The slope of log
    // Phi is phi / Phi, so a Newton step is d * exp(lo - dens). Convergence first seen on the 30th
    // step counts as failure.
    double z = -std::sqrt(-2 * L);
    const double tau = std::fabs(L) * 1e-12;
    for (int step = 1; step <= 30; ++step) {
      double lo, up, dens;
      if (compute_normal_log_tails(z, &lo, &up, &dens) != 0) return kFail;
      const double d = lo - L;
      z -= compute_exp(lo - dens) * d;
      if (std::fabs(d) < tau) return step < 30 ? z : kFail;
    }
    return kFail;
  }
  static constexpr double kN1[8] = {0.00023850990628812184, 0.007748014532123519, 0.09433047102597236,
                                    0.5906175347671243,     2.0524292014826053,   3.926527220876258,
                                    3.827787912267809,      1.4756646266356057};
  static constexpr double kD1[7] = {0.00023846672191006805, 0.007472090148248392, 0.08675117268832777,
                                    0.5155497927835685,     1.6853868285749263,   3.0193046324086072,
                                    2.757985744718407};
  static constexpr double kN2[9] = {2.2366406817573622e-07, 1.4756630668977935,    2.9349133839409465,
                                    2.302486886454419,      0.9208235553699621,    0.1971184884114817,
                                    0.021322238814693088,   0.0009933095513250212, 1.3896718225467155e-05};
  static constexpr double kD2[7] = {1,
                                    2.152916059924272,
                                    1.8195065884540687,
                                    0.7785719242838022,
                                    0.1775558927085442,
                                    0.020255719894916695,
                                    0.000977052221781334};
  // By symmetry the smaller side q is solved. Subtracting sqrt(2 ln 2) = 1.17741 makes t zero at q
  // = 0.5, so the median gives 0. The second fit divides by t, but it is reached for q <= 0.01,
  // where t is at least 1.857.
  const double q = p < 1 - p ? p : 1 - p;
  const double t = std::sqrt(-2 * std::log(q)) - 1.1774100225154747;
  double z;
  if (q > 0.01) {
    z = t * horner(kN1, 8, t) / (1 + t * horner(kD1, 7, t));
  } else {
    const double u = 1 / t;
    z = t * horner(kN2, 9, u) / (u * horner(kD2, 7, u) + 1.389640654034189e-05);
  }
  return p > 0.5 ? z : -z;
}

double compute_inverse_gaussian_cdf(double x, double lambda) {
  if (x == 0) return 0;
  // With mean 1 and shape lambda the function is Phi(sqrt(lambda / x) (x - 1)) + exp(2 lambda)
  // Phi(-sqrt(lambda / x) (x + 1)). f and d carry the two arguments divided by sqrt(2), the second
  // without its minus sign.
  const double f = std::sqrt(lambda / (2 * x)) * (x - 1);
  const double first = f > 0 ? (1 + compute_erf(f)) / 2 : compute_erfc(-f) / 2;
  const double d = std::sqrt(lambda / (2 * x)) * (x + 1);
  double second;
  if (d > 4) {
    // This equals -lambda (x - 1)^2 / (2 x), so it does not exceed 0. For lambda = 400 and x = 1,
    // exp(800) would overflow, but d = 28.28, e = 0 and the term is about 0.01.
    const double e = 2 * lambda - d * d;
    if (e < kExpLow) {
      second = 0;
    } else {
      // erfc(d) = exp(-d^2) g(d): exp(2 lambda) and exp(-d^2) joined, so
      // that a large lambda does not overflow.
      second = d > kErfcLimit ? 0.0 : compute_exp(e) * erfc_scaled(d) / 2;
    }
  } else {
    // Since d^2 >= 2 lambda and d <= 4 here, 2 lambda is at most 16 and the exponential stays
    // moderate.
    second = compute_exp(2 * lambda) * compute_erfc(d) / 2;
  }
  return first + second;
}

// Returns Phi(a) - Phi(b). Subtracting nearly equal values would cancel most digits, so for close
// arguments the difference is expanded in powers of step about b; step must therefore hold a - b,
// and a itself just selects the branch.
double compute_normal_difference(double a, double b, double step) {
  if (std::fabs(a - b) < 1e-4) {
    const double phi = 0.3989422804014327 * compute_exp(-b * b / 2);
    const double s = step, b2 = b * b;
    return phi * s *
           (1 - (b / 2) * s + ((b2 - 1) / 6) * s * s + ((3 * b - b2 * b) / 24) * s * s * s +
            ((b2 * b2 - 6 * b2 + 3) / 120) * s * s * s * s);
  }
  if (a > 0 && b > 0) return (1 - compute_normal_cdf(b)) - (1 - compute_normal_cdf(a));
  return compute_normal_cdf(a) - compute_normal_cdf(b);
}

// ---- normal mixtures ---------------------------------------------------------

namespace {

constexpr double kLogZero = -9007199254740992.0;  // -2^53 stands for log 0

// Log of a sum of two values given as logs. The larger is factored out, so the exponential has an
// argument <= 0 and cannot overflow. Adding an ordinary term to kLogZero leaves that term, which
// lets the sums below start from it.
double log_add(double a, double b) {
  if (a == b) return a + 0.6931471805599453;
  const double m = a > b ? a : b;
  return m + compute_log1p(compute_exp(-std::fabs(a - b)));
}

}  // namespace

int compute_normal_mixture_log_tails(NormalMixture* mx) {
  double lo = kLogZero, up = kLogZero, dens = kLogZero;
  for (int32_t i = 0; i < mx->count; ++i) {
    const double w = mx->weights[i];
    // The negated test also skips a NaN weight. The weights are taken as already normalised, which
    // evaluate_normal_mixture does.
    if (!(w > 0)) continue;
    const double sd = std::fmax(mx->std_devs[i], kTieMargin);
    const double z = (mx->point - mx->means[i]) / sd;
    double l, u, d;
    if (compute_normal_log_tails(z, &l, &u, &d) != 0) {
      mx->log_lower = mx->log_upper = mx->log_density = missing_value();
      return 1;
    }
    const double lw = std::log(w);
    lo = log_add(lo, l + lw);
    up = log_add(up, u + lw);
    dens = log_add(dens, d + lw - std::log(sd));
  }
  mx->log_lower = std::fmin(lo, 0.0);
  mx->log_upper = std::fmin(up, 0.0);
  mx->log_density = dens;
  return 0;
}

int solve_normal_mixture_quantile(NormalMixture* mx) {
  // Bit 2 of mode asks for the lower tail and bit 4 for the upper; with both set the lower wins.
  // The means must ascend, since the bracket is built from the first and the last;
  // evaluate_normal_mixture sorts them for these modes.
  const bool lower = mx->mode & 2;
  if (!lower && !(mx->mode & 4)) return 1;
  const double prob = lower ? mx->lower_prob : mx->upper_prob;
  if (!(prob > 0) || !(prob < 1) || mx->count <= 0) return 1;
  mx->target = std::log(prob);
  mx->state = lower ? 1 : 3;
  // The log of the requested tail at x, increasing in x.
  auto f = [&](double x, double* slope) -> double {
    mx->point = x;
    if (compute_normal_mixture_log_tails(mx) != 0) return std::nan("");
    const double tail = lower ? mx->log_lower : mx->log_upper;
    *slope = compute_exp(mx->log_density - tail);  // d/dx of the log tail (sign below)
    // The upper tail falls with x, so its difference is reversed; the function then rises in both
    // cases and its slope is the positive density / tail.
    return lower ? tail - mx->target : mx->target - tail;
  };
  // Bracket beyond the extreme means, five standard deviations at a time.
  double sd_max = 0;
  for (int32_t i = 0; i < mx->count; ++i) sd_max = std::fmax(sd_max, std::fmax(mx->std_devs[i], kTieMargin));
  double a = mx->means[0] - 5 * sd_max, b = mx->means[mx->count - 1] + 5 * sd_max;
  double slope;
  for (int i = 0; i < 200 && f(a, &slope) > 0; ++i) a -= 5 * sd_max * (i + 1);
  for (int i = 0; i < 200 && f(b, &slope) < 0; ++i) b += 5 * sd_max * (i + 1);
  double fa = f(a, &slope), fb = f(b, &slope);
  if (std::isnan(fa) || std::isnan(fb) || fa > 0 || fb < 0) return 1;
  // Newton steps on the log tail, kept inside the bracket.
  double x = (a + b) / 2;
  for (int it = 0; it < 200; ++it) {
    const double fx = f(x, &slope);
    if (std::isnan(fx)) return 1;
    if (fx == 0) break;
    (fx < 0 ? a : b) = x;
    double next = x - fx / slope;
    // The negated comparison sends a NaN step, as well as one outside the bracket, to the
    // midpoint.
    if (!(next > a && next < b)) next = (a + b) / 2;
    const bool done = std::fabs(next - x) <= 1e-7 * std::fmax(std::fabs(x), 0.001);
    x = next;
    if (done || b - a <= 4 * kRelPrec * std::fmax(std::fabs(a), std::fabs(b))) break;
  }
  mx->point = x;
  double unused;
  // Evaluated once more so that the log tails and density in the record belong to the final point
  // and not to an earlier iterate.
  f(x, &unused);
  mx->point = x;
  return 0;
}

int evaluate_normal_mixture(NormalMixture* mx) {
  const int32_t n = mx->count;
  // Bit 1 of flags records that the arrays are already checked, normalised and, for the quantile
  // modes, sorted. A caller that changes the arrays, or moves from tails to quantiles, must clear
  // it first.
  if (!(mx->flags & 1) && n > 0) {
    double big = mx->weights[0];
    for (int32_t i = 0; i < n; ++i) {
      // Errors encode the kind and the index: for n = 3, a negative weight 1 returns 4, a negative
      // deviation 2 returns 8, and weights without a positive entry return 30.
      if (mx->weights[i] < 0) return n + i;
      if (mx->weights[i] > big) big = mx->weights[i];
    }
    if (!(big > 0)) return 10 * n;
    if (big >= kDblMax / n) {
      for (int32_t i = 0; i < n; ++i) mx->weights[i] /= big;
    }
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (mx->std_devs[i] < 0) return 2 * n + i;
      sum += mx->weights[i];
    }
    if (!(sum > 0)) return 10 * n;
    for (int32_t i = 0; i < n; ++i) mx->weights[i] /= sum;
    if (mx->mode & 6) {
      for (int32_t gap = n / 2; gap > 0; gap /= 2) {
        for (int32_t i = gap; i < n; ++i) {
          for (int32_t j = i - gap; j >= 0 && mx->means[j] >= mx->means[j + gap]; j -= gap) {
            std::swap(mx->means[j], mx->means[j + gap]);
            std::swap(mx->weights[j], mx->weights[j + gap]);
            std::swap(mx->std_devs[j], mx->std_devs[j + gap]);
          }
        }
      }
    }
    mx->flags |= 1;
  }
  if (mx->mode & 6) return solve_normal_mixture_quantile(mx);
  return compute_normal_mixture_log_tails(mx);
}

// ---- gamma and beta ---------------------------------------------------------

double compute_log1p(double x) {
  if (std::fabs(x) > 0.03125) return std::log(1 + x);
  // Near zero, 1 + x would drop digits of x. With u = x / (1 + x / 2) the log is u + u^3 / 12 +
  // ...: x = 0.01 gives u = 0.00995025 and a correction of 8.2e-8.
  const double u = x / (1 + 0.5 * x);
  const double u2 = u * u;
  return u + u * u2 * (0.08333333333333427 - 0.0023812878804825234 * u2) / (1 - 0.178575454351365 * u2);
}

double compute_stirling_correction(double x) {
  const double b = 1 / (x * x);
  return (1 / x) * (0.08333333333333333 -
                    b * (0.002777777777777778 -
                         b * (0.0007936507936507937 -
                              b * (0.0005952380952380953 - b * (0.0008417508417508417 - b * 0.0019175269175269176)))));
}

double compute_log_gamma(double x) {
  // -99 marks an argument that is NaN, not positive or below the normal range. It cannot be
  // mistaken for a result, as log gamma does not go below about -0.122 for positive x.
  if (!(x > kSmallestNormal)) return -99;
  if (std::fabs(x - 1) < kRelPrec || std::fabs(x - 2) < kRelPrec) return 0;
  if (x >= 15) return kLnSqrt2Pi - x + (x - 0.5) * std::log(x) + compute_stirling_correction(x);
  double a = 1, b = x;
  // Shifts the argument into [1, 2] with Gamma(x) = a Gamma(b). For x = 4.2 the second loop ends
  // with b = 1.2 and a = 3.2 * 2.2 * 1.2 = 8.448; for x = 0.3 the first gives b = 1.3 and a = 1 /
  // 0.3.
  while (b < 1) {
    a /= b;
    b += 1;
  }
  while (b > 2) {
    b -= 1;
    a *= b;
  }
  if (std::fabs(x - 0.5 - std::trunc(x)) < kRelPrec) return std::log(a) - 0.12078223763524522;
  static constexpr double kN1[7] = {0.002126546376940967, 0.05692342633165193, 0.36252537533106266, 0.7494577256954738,
                                    0.2079812846119617,   -0.8017986934675778, -0.5772156649015329};
  static constexpr double kD1[6] = {0.0005124543681927987, 0.026724016735058816, 0.31469269123782706,
                                    1.4276752135116328,    2.9550965510668346,   2.8139668163177345};
  static constexpr double kN2[7] = {9.627912858833401e-05, 0.004410493669232917, 0.05678875296955259,
                                    0.3098673634213962,    0.8058203645027399,   0.9712118746069075,
                                    0.42278433509846713};
  static constexpr double kD2[6] = {2.1326962979603636e-05, 0.0016767266689027731, 0.03194668377437606,
                                    0.24611091348667924,    0.8949255863507323,    1.5344580849517535};
  double f;
  // Each fit is expanded about a zero of log gamma, 1 or 2, and multiplied by the distance z, so
  // small results keep their relative precision.
  if (b < 1.5) {
    const double z = b - 1;
    f = z * horner(kN1, 7, z) / (1 + z * horner(kD1, 6, z));
  } else {
    const double z = b - 2;
    f = z * horner(kN2, 7, z) / (1 + z * horner(kD2, 6, z));
  }
  return std::log(a) + f;
}

double compute_log_beta(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 99;
  const double m = a < b ? a : b;
  const double M = a < b ? b : a;
  if (M < 15) return compute_log_gamma(M) + compute_log_gamma(m) - compute_log_gamma(M + m);
  // For a large M the logs of Gamma(M) and Gamma(M + m) can be huge and close together. Their
  // Stirling forms are subtracted by algebra beforehand, so those large parts do not cancel in
  // floating point.
  return (M - 0.5 + m) * compute_log1p(-m / (M + m)) + m - m * std::log(M) + compute_log_gamma(m) +
         compute_stirling_correction(M) - compute_stirling_correction(M + m);
}

int compute_log_multigamma(double x, std::int32_t p, double* out) {
  const double x0 = x - (p - 1) / 2.0;
  if (!(x0 > 0) || p <= 0) {
    *out = missing_value();
    return 1;
  }
  const double g0 = compute_log_gamma(x0);
  if (g0 == -99) {
    *out = missing_value();
    return 1;
  }
  double s = 0.28618247146235004 * p * (p - 1.0) + g0;
  if (p > 1) {
    const double g1 = compute_log_gamma(x0 + 0.5);
    if (g1 == -99) {
      *out = missing_value();
      return 1;
    }
    s += g1;
    double chain[2] = {g0, g1};
    double arg[2] = {x0, x0 + 0.5};
    // The arguments alternate between two chains that rise by 1, so log Gamma(y + 1) = log
    // Gamma(y) + log y replaces further gamma calls. For p = 4, j = 2 yields x0 + 1 and j = 3
    // yields x0 + 1.5.
    for (std::int32_t j = 2; j < p; ++j) {
      const int c = j % 2;
      chain[c] += std::log(arg[c]);
      arg[c] += 1;
      s += chain[c];
    }
  }
  *out = s;
  return 0;
}

// ---- incomplete beta --------------------------------------------------------

namespace {

// The continued fraction of the incomplete beta ratio, evaluated on the side
// of the mean where it converges fast.
struct BetaFraction {
  bool complement;  // evaluated for 1 - x with a and b exchanged
  // p and q are the parameters in the chosen order and w the matching argument. c is p, or p + 1
  // when p < 1, and r = w / (1 - w), so w must be below 1.
  double p, q, w, c, r;
};

BetaFraction set_up_beta_fraction(double x, double a, double b) {
  BetaFraction f;
  // The first test asks whether x lies more than two standard deviations above the mean a / (a +
  // b). For a = 2, b = 3, x = 0.9 it reads 4.5 > 4, so the fraction runs with p = 3, q = 2, w =
  // 0.1.
  f.complement = x * (a + b) > a + 2 * std::sqrt(a * b / (a + b + 1)) || x * (a + b + 6) > a + 3;
  f.p = f.complement ? b : a;
  f.q = f.complement ? a : b;
  f.w = f.complement ? 1 - x : x;
  f.c = f.p < 1 ? f.p + 1 : f.p;
  f.r = f.w / (1 - f.w);
  return f;
}

enum class FractionEnd { Converged, NotConverged, ZeroDenominator };

// 1/(1 + d1/(1 + d2/(1 + ...))) by the forward recurrences, two partial
// numerators per step, at most 399 steps, rescaled to stay in range. A
// vanishing denominator either ends the evaluation (stop_at_zero) or is
// carried on as the largest double.
FractionEnd evaluate_beta_fraction(const BetaFraction& f, double tol, bool stop_at_zero, double* value) {
  double a_prev = 0, a_cur = 1, b_prev = 1, b_cur = 1;
  double F = 1, F_prev = 0;
  for (int step = 0;; ++step) {
    if (tol * F > std::fabs(F - F_prev)) {
      *value = F;
      return FractionEnd::Converged;
    }
    if (step == 399) {
      *value = F;
      return FractionEnd::NotConverged;
    }
    const double m = step;
    // For a positive integer q this is 0 at step q - 1, and the fraction ends there: later steps
    // multiply numerator and denominator alike.
    const double d_odd = -(f.c + m) * (f.q - m - 1) * f.r / ((f.c + 2 * m) * (f.c + 2 * m + 1));
    const double d_even = (m + 1) * (f.c + f.q + m) * f.r / ((f.c + 2 * m + 1) * (f.c + 2 * m + 2));
    for (const double d : {d_odd, d_even}) {
      const double an = a_cur + d * a_prev;
      const double bn = b_cur + d * b_prev;
      a_prev = a_cur;
      a_cur = an;
      b_prev = b_cur;
      b_cur = bn;
    }
    F_prev = F;
    if (b_cur == 0) {
      if (stop_at_zero) return FractionEnd::ZeroDenominator;
      F = kDblMax;
      continue;
    }
    const int e = std::ilogb(b_cur);
    if (e > 354 || e < -354) {
      // One common power of two for all four numbers leaves the quotient F unchanged.
      a_cur = std::scalbn(a_cur, -e);
      a_prev = std::scalbn(a_prev, -e);
      b_cur = std::scalbn(b_cur, -e);
      b_prev = std::scalbn(b_prev, -e);
    }
    F = a_cur / b_cur;
  }
}

// The ratio's smaller tail divided by w times the density, from the fraction's value.
double beta_fraction_scale(const BetaFraction& f, double F) {
  // For p < 1 the fraction was evaluated for p + 1. The recurrence I(p) = I(p + 1) + w density(p)
  // (1 - w) / p takes it back, with c - 1 = p and c + q - 1 = p + q.
  return f.p < 1 ? ((1 - f.w) + (f.c + f.q - 1) * f.w * F / f.c) / (f.c - 1) : F / f.c;
}

}  // namespace

int compute_incomplete_beta(double x, double a, double b, double* ratio, double* density) {
  if (a > 2147483647.0 || b > 2147483647.0) return 1;  // the outputs are left as they are
  if (!(x >= 0) || x > 1 || !(a > 0) || !(b > 0)) {
    *ratio = -1;
    *density = 0;
    return -1;
  }
  if (x == 0) {
    *ratio = 0;
    *density = 0;
    return 0;
  }
  if (x == 1) {
    *ratio = 1;
    *density = 0;
    return 0;
  }
  // Built as a log so that extreme powers do not overflow before they cancel. Below kExpLow the
  // density counts as 0 and the ratio becomes 0 or 1 by the side of the mean on which x lies.
  const double L = (a - 1) * std::log(x) + (b - 1) * compute_log1p(-x) - compute_log_beta(a, b);
  if (L < kExpLow) {
    *density = 0;
    *ratio = x > a / (a + b) ? 1 : 0;
    return 0;
  }
  const double dens = compute_exp(L);
  *density = dens;
  const BetaFraction f = set_up_beta_fraction(x, a, b);
  double F = 0;
  const bool converged = evaluate_beta_fraction(f, 8.881784197001256e-16, false, &F) == FractionEnd::Converged;
  double value;
  if (converged) {
    value = f.w * dens * beta_fraction_scale(f, F);
    if (f.complement) value = 1 - value;
  } else if ((a > 5000 && b > 100) || (b > 5000 && a > 100)) {
    // When the fraction does not settle for two large parameters, the cube root of the matching F
    // ratio is treated as nearly normal; A and B are 1 / (9 a) and 1 / (9 b).
    const double u = std::cbrt(b * x / (a * (1 - x)));
    const double A = 0.1111111111111111 / a;
    const double B = 0.1111111111111111 / b;
    value = compute_normal_cdf(((1 - B) * u - 1 + A) / std::sqrt(A + u * u * B));
  } else {
    *ratio = -1;
    *density = 0;
    return -1;
  }
  *ratio = value < 0 ? 0 : (value > 1 ? 1 : value);
  return 0;
}

int compute_beta_quantile(double alpha, double a, double b, double* x) {
  if (alpha == 0) {
    *x = 0;
    return 0;
  }
  if (alpha == 1) {
    *x = 1;
    return 0;
  }
  *x = -1;
  if (!(alpha > 0) || alpha > 1 || !(a > 0) || !(b > 0)) return 1;
  // The smaller tail is solved, using that the ratio at x for (a, b) is 1 minus the ratio at 1 - x
  // for (b, a); the result is turned back on return.
  const bool exchanged = alpha > 0.5;
  const double al = exchanged ? 1 - alpha : alpha;
  const double p = exchanged ? b : a;
  const double q = exchanged ? a : b;

  const double r = std::sqrt(-2 * std::log(al));
  const double y = r - (2.30753 + 0.27061 * r) / (1 + (0.99229 + 0.04481 * r) * r);
  double x0;
  bool halley = false;
  if (p > 1 && q > 1) {
    const double s = 1 / (2 * q - 1), t = 1 / (2 * p - 1);
    const double h = 2 / (s + t);
    const double lambda = (y * y - 3) / 6;
    const double w = y * std::sqrt(lambda + h) / h - (s - t) * (lambda + 0.8333 - 0.6666 / h);
    x0 = p / (p + q * compute_exp(2 * w));
    halley = true;
  } else {
    x0 = p / (p + q) - y * std::sqrt(p * q / ((p + q) * (p + q + 1)));
    if (x0 < 1e-9) x0 = compute_exp(std::log(al) / p);
  }
  for (int step = 1; step <= 30; ++step) {
    double I, dens;
    if (compute_incomplete_beta(x0, p, q, &I, &dens) != 0) return 1;
    const double d = I - al;
    double next;
    // A vanishing density makes the Newton quotient useless, so the step aims at the end on the
    // root's side, and the clamp below goes half the way there.
    if (dens < 5.562684646268004e-305) {
      next = I > al ? 0.0 : 1.0;
    } else if (halley) {
      next = x0 - d / (dens - 0.5 * d * ((p - 1) / x0 - (q - 1) / (1 - x0)));
    } else {
      next = x0 - d / dens;
    }
    if (next >= 1) {
      next = (x0 + 1) / 2;
    } else if (next <= 0) {
      next = x0 / 2;
    }
    // The residual belongs to x0, while the value returned is the iterate after one further step.
    if (std::fabs(d) < 1e-7 * al) {
      *x = exchanged ? 1 - next : next;
      return 0;
    }
    x0 = next;
  }
  return 1;
}

// ---- beta distribution record ----------------------------------------------

int compute_beta_log_tails(BetaDistribution* d) {
  const double x = d->point, a = d->a, b = d->b;
  if (a > 2147483647.0 || b > 2147483647.0 || !(x >= 0) || x > 1 || !(a > 0) || !(b > 0)) return 1;
  if (x == 0) {
    // At an end point the log density is finite just when the exponent there is 0, so a must be 1
    // here and b must be 1 for x = 1.
    if (a != 1) return 1;
    d->log_lower = kLogZero;
    d->log_upper = 0;
    d->log_density = std::log(b);
    return 0;
  }
  if (x == 1) {
    if (b != 1) return 1;
    d->log_lower = 0;
    d->log_upper = kLogZero;
    d->log_density = std::log(a);
    return 0;
  }
  const double tol = std::fmax(d->tolerance, 5.551115123125785e-16);
  const double L = (a - 1) * std::log(x) + (b - 1) * compute_log1p(-x) - compute_log_beta(a, b);
  d->log_density = L;
  const BetaFraction f = set_up_beta_fraction(x, a, b);
  double F = 0;
  if (evaluate_beta_fraction(f, tol, true, &F) != FractionEnd::Converged || !(F > 0)) return 1;
  const double O = beta_fraction_scale(f, F);
  // Stays in logs, so a tail too small for a double still gets its log, where
  // compute_incomplete_beta would return 0.
  const double small = L + std::log(f.w) + std::log(O);
  const double other = compute_log1p(-compute_exp(small));
  d->log_lower = f.complement ? other : small;
  d->log_upper = f.complement ? small : other;
  return 0;
}

int solve_beta_quantile_bracketed(BetaDistribution* d) {
  const bool upper = (d->flags & 8) && !(d->flags & 4);
  const double prob = upper ? d->upper_prob : d->lower_prob;
  if (d->a < 1e-12 || d->b < 0.001 || !(prob > 0) || prob > 0.9999999894632878) return 1;
  constexpr double kLo = 2.225073858507202e-293, kHi = 0.999999999999889;
  const double target = std::log(prob) - compute_log1p(-prob);  // log-odds of the requested tail
  // x = exp(-exp(-y)) maps the whole line onto (0, 1) and rises with y; y = 0 is x = 0.3679. The
  // value is log(lower / upper) for either request, which is why want flips the sign for an upper
  // one. Each call moves d->point.
  auto log_odds = [&](double y, double* out) {
    double x = compute_exp(-compute_exp(-y));
    x = std::fmin(std::fmax(x, kLo), kHi);
    d->point = x;
    if (compute_beta_log_tails(d) != 0) return false;
    const double t = upper ? d->log_upper : d->log_lower;
    const double o = upper ? d->log_lower : d->log_upper;
    *out = upper ? o - t : t - o;  // increasing in y
    return true;
  };
  const double want = upper ? -target : target;
  double y0 = 0, f0;
  if (!log_odds(y0, &f0)) return 1;
  // Walks in unit steps towards the root until two neighbours enclose it, and gives up at the 29th
  // pair that does not.
  double y1 = y0 + (f0 < want ? 1.0 : -1.0), f1;
  int steps = 0;
  for (;;) {
    if (!log_odds(y1, &f1)) return 1;
    if ((f0 - want) * (f1 - want) <= 0) break;
    if (++steps >= 29) return 1;
    y0 = y1;
    f0 = f1;
    y1 += f1 < want ? 1.0 : -1.0;
  }
  const double tol = std::fmax(d->tolerance, 5.551115123125785e-16) * std::fabs(want);
  double y = y1, fy = f1;
  for (int i = 0; i < 30; ++i) {
    if (f1 == f0) break;
    // False position: the chord's crossing replaces the end on its own side of the root, so y0 and
    // y1 keep enclosing it.
    y = y1 - (f1 - want) * (y1 - y0) / (f1 - f0);
    if (!log_odds(y, &fy)) return 1;
    const bool done = std::fabs(fy - f1) < tol;
    if ((fy - want) * (f0 - want) < 0) {
      y1 = y;
      f1 = fy;
    } else {
      y0 = y;
      f0 = fy;
    }
    if (done || fy == want) break;
  }
  double unused;
  log_odds(y, &unused);
  return 0;
}

int evaluate_beta_distribution(BetaDistribution* d) {
  // Bit 1 asks for the tails at point, 2 for the density alone, 4 and 8 for the quantile of a
  // lower or an upper probability. Bit 1 outranks the others, and 4 outranks 8.
  if (d->flags == 0) d->flags = 1;
  if (!(d->a > 0) || !(d->b > 0)) return 1;
  if (d->flags & 1) {
    if (!(d->point >= 0) || d->point > 1) return 1;
    return compute_beta_log_tails(d);
  }
  if (d->flags & 2 && !(d->flags & 12)) {
    const double x = d->point, a = d->a, b = d->b;
    if (!(x >= 0) || x > 1) return 1;
    if (x == 0) {
      d->log_density = a == 1 ? std::log(b) : missing_value();
    } else if (x == 1) {
      d->log_density = b == 1 ? std::log(a) : missing_value();
    } else {
      d->log_density = (a - 1) * std::log(x) + (b - 1) * compute_log1p(-x) - compute_log_beta(a, b);
    }
    return 0;
  }
  if (d->flags & 12) {
    const bool upper = (d->flags & 8) && !(d->flags & 4);
    const double prob = upper ? d->upper_prob : d->lower_prob;
    if (!(prob >= 0) || prob > 1) return 1;
    if (prob == 0 || prob == 1) {
      d->point = (prob == 1) != upper ? 1.0 : 0.0;
      return 0;
    }
    // Newton steps from the start of the beta quantile; the bracketed
    // solver when they do not settle.
    double x;
    // Converting a tiny upper tail loses it: 1e-20 gives a lower probability of 1 and x = 1, the
    // tolerance below becomes 0, the check fails, and the bracketed solver works from the upper
    // probability itself.
    if (compute_beta_quantile(upper ? 1 - prob : prob, d->a, d->b, &x) == 0) {
      double I, dens;
      if (compute_incomplete_beta(x, d->a, d->b, &I, &dens) == 0) {
        const double lower_p = upper ? 1 - prob : prob;
        if (std::fabs(I - lower_p) < 1e-7 * std::fmin(lower_p, 1 - lower_p)) {
          d->point = x;
          return 0;
        }
      }
    }
    return solve_beta_quantile_bracketed(d);
  }
  return 1;
}

int compute_t_quantile(double prob, double df, double* t) {
  if (!(prob > 0) || !(prob < 1) || !(df > 0)) return 1;
  *t = 0;
  if (std::fabs(prob - 0.5) < 0.001 && df >= 1) {
    const double a = (prob - 0.5) * compute_exp(compute_log_beta(0.5, df / 2) + 0.5 * std::log(df));
    if (std::fabs(a) < kTieMargin) {
      *t = a;
      return 0;
    }
    // The series of the distribution function about 0 to the fifth order,
    // t - (1 + b)/6 t^3 - (1 - b)(1 + b)/40 t^5 (b = 1/df), inverted by
    // Newton's method from a. Near the median the fifth-order term is below
    // 1e-12 of t, so its coefficient moves t by at most 2e-11 of itself.
    const double beta = 1 / df;
    const double c3 = (1 + beta) / 6;
    const double c5 = (1 - beta) * (1 + beta) / 40;
    double u = a;
    // An a that is not a number (an infinite df) never settles; that is the
    // only use of the bound, past which the beta branch answers.
    for (int it = 0; it < 50; ++it) {
      const double u2 = u * u;
      const double g = u - c3 * u2 * u - c5 * u2 * u2 * u - a;
      const double gp = 1 - u2 * (0.5 * (1 + beta) + 0.125 * (1 - beta) * (1 + beta) * u2);
      const double nu = u - g / gp;
      const bool done = std::fabs(nu - u) <= std::fabs(1e-7 * nu);
      u = nu;
      if (done) {
        *t = u;
        return 0;
      }
    }
  }
  double x;
  // For a t variable, df / (df + t^2) follows this beta law, and its ratio is twice the smaller
  // tail. With df = 1 and prob = 0.75 the call solves for 0.5, x is 0.5 and t is 1.
  if (compute_beta_quantile(2 * (prob < 1 - prob ? prob : 1 - prob), df / 2, 0.5, &x) != 0) return 1;
  const double v = std::sqrt(df * (1 - x) / x);
  *t = prob <= 0.5 ? -v : v;
  return 0;
}

double compute_t_pvalue(double t_squared, std::int32_t df) {
  double ratio, dens;
  const double d = df;
  if (compute_incomplete_beta(d / (t_squared + d), d / 2, 0.5, &ratio, &dens) != 0) return -2;
  return ratio;
}

double compute_f_pvalue(double f, double df1, double df2) {
  if (!(f >= 0) || !(df2 > 0) || !(df1 > 0)) return -1;
  if (f == 0) return 1;
  // The upper F tail is the beta ratio at this x. A huge f drives x to 0 and the tail with it.
  const double x = df2 / (f * df1 + df2);
  if (x == 0) return 0;
  double ratio, dens;
  if (compute_incomplete_beta(x, df2 / 2, df1 / 2, &ratio, &dens) != 0) return -2;
  return ratio;
}

double solve_f_quantile(double q, double df1, double df2) {
  if (!(df2 > 0) || !(df1 > 0) || !(q > 0) || q > 1) return -1;
  double d;
  if (compute_beta_quantile(q, df2 / 2, df1 / 2, &d) != 0) return -1;
  // f comes from solving d = df2 / (f df1 + df2); d = 0 would divide by zero and yields the
  // largest double instead.
  if (d == 0) return kDblMax;
  return df2 * (1 - d) / (df1 * d);
}

int compute_f_quantile(double prob, double df1, double df2, double* f) {
  *f = solve_f_quantile(1 - prob, df1, df2);
  // A negative value can serve as the failure mark because an F quantile is not negative. A prob
  // of 1 turns into q = 0 and is refused, while 0 gives f = 0.
  return *f < 0 ? 1 : 0;
}

double compute_beta_upper_tail(double x, std::int32_t n) {
  if (n <= 1 || !(std::fabs(x) < kClampBoundRounded)) return missing_value();
  // x^2 / n is treated as a beta variable with parameters 1/2 and (n - 1) / 2; the cap at 1 keeps
  // a larger x in range and gives it a tail of 0.
  const double y = std::fmin(1.0, x * x / n);
  // 1 minus the ratio: a tail below the ratio's rounding (about 1e-16) is 0
  // or that rounding.
  double ratio, dens;
  if (compute_incomplete_beta(y, 0.5, (n - 1) * 0.5, &ratio, &dens) != 0) return missing_value();
  return 1 - ratio;
}

}  // namespace kovdorv
