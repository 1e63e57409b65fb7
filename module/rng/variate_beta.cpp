// Beta and F variates. Four methods by the region of (a, b): a switching
// method with a power-law piece on each side of a switch point when both are
// below 1, Cheng's BB when both are above 1, Cheng's BC when one is below 1
// and the other above, inversion when one of them is 1. The set-up is cached
// per ordered pair and kept across seedings.
#include <algorithm>
#include <cmath>

#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {
namespace variate_detail {
namespace {

constexpr double kLog4 = 1.38629436;
constexpr double kOnePlusLog5 = 2.60943791;
constexpr double kLargest = 1.7976931348623157e+308;
constexpr double kAboveSmallest = 2.225073858507202e-308;

enum class Region { None, Switching, BB, BC, Inversion };

Region region_of(double a, double b) {
  if (1 > a && 1 > b) return Region::Switching;
  if (a > 1 && b > 1) return Region::BB;
  if ((0 < a && a < 1 && b > 1) || (0 < b && b < 1 && a > 1)) return Region::BC;
  if (a == 1 || b == 1) return Region::Inversion;
  return Region::None;
}

void set_up_beta(BetaSetup& c, Region region, double a, double b) {
  if (a == c.a && b == c.b) return;
  c.a = a;
  c.b = b;
  const double lo = std::min(a, b), hi = std::max(a, b);
  switch (region) {
    case Region::Switching: {
      const double t = 1 / (std::sqrt((1 - b) * b / a / (1 - a)) + 1);
      c.c[0] = t;
      c.c[1] = (b * t) / ((1 - t) * a + b * t);
      break;
    }
    case Region::BB: {
      const double alpha = hi + lo;
      const double beta = std::sqrt((alpha - 2) / (hi * 2 * lo - alpha));
      c.c[0] = lo;
      c.c[1] = hi;
      c.c[2] = alpha;
      c.c[3] = beta;
      c.c[4] = 1 / beta + lo;
      break;
    }
    case Region::BC: {
      const double alpha = lo + hi;
      const double beta = 1 / lo;
      const double delta = (1 - lo) + hi;
      c.c[0] = hi;
      c.c[1] = lo;
      c.c[2] = alpha;
      c.c[3] = beta;
      c.c[4] = delta;
      c.c[5] = ((0.0416666667 * lo + 0.0138888889) * delta) / (beta * hi - 0.777777778);
      c.c[6] = (0.25 / delta + 0.5) * lo + 0.25;
      c.c[7] = 709.782712893384 - std::log(hi);
      break;
    }
    case Region::Inversion:
      if (b == 1 && a != 1) c.c[0] = 1 / a;
      if (a == 1 && b != 1) c.c[1] = 1 / b;
      break;
    case Region::None: break;
  }
}

double switching(RngStream* s, const BetaSetup& c, double a, double b) {
  const double t = c.c[0], p = c.c[1];
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const double u = new_uniform(s);
    const double e = -std::log(new_uniform(s));
    if (p >= u) {
      const double x = compute_pow(u / p, 1 / a) * t;
      if (e >= (t - x) * (1 - b) / (1 - t)) return x;
      if (e >= (1 - b) * std::log((1 - x) / (1 - t))) return x;
    } else {
      const double x = 1 - compute_pow((1 - u) / (1 - p), 1 / b) * (1 - t);
      if (e >= (x / t - 1) * (1 - a)) return x;
      if (e >= (1 - a) * std::log(x / t)) return x;
    }
  }
  return rng_missing_value();
}

double cheng_bb(RngStream* s, const BetaSetup& c, double a) {
  const double lo = c.c[0], hi = c.c[1], alpha = c.c[2], beta = c.c[3], gamma = c.c[4];
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const double u1 = new_uniform(s);
    const double u2 = new_uniform(s);
    const double v = std::log(u1 / (1 - u1)) * beta;
    const double w = compute_exp(v) * lo;
    const double r = v * gamma - kLog4;
    const double z = u2 * (u1 * u1);
    const double q = (r - w) + lo;
    bool accept = kOnePlusLog5 + q > 5 * z;
    if (!accept) {
      const double t = std::log(z);
      accept = q >= t || r + alpha * std::log(alpha / (w + hi)) >= t;
    }
    if (accept) return lo == a ? w / (hi + w) : hi / (w + hi);
  }
  return rng_missing_value();
}

double cheng_bc(RngStream* s, const BetaSetup& c, double a) {
  const double hi = c.c[0], lo = c.c[1], alpha = c.c[2], beta = c.c[3];
  const double k1 = c.c[5], k2 = c.c[6], limit = c.c[7];
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const double u1 = new_uniform(s);
    const double u2 = new_uniform(s);
    double z;
    if (u1 < 0.5) {
      const double y = u1 * u2;
      z = u1 * y;
      if (0.25 * u2 + z - y >= k1) continue;
    } else {
      z = (u1 * u1) * u2;
      if (z <= 0.25) {
        const double v = std::log(u1 / (1 - u1)) * beta;
        const double w = v > limit ? kLargest : compute_exp(v) * hi;
        if (hi == a) return w == kLargest ? 1 : w / (lo + w);
        return w == kLargest ? 0 : lo / (w + lo);
      }
      if (z >= k2) continue;
    }
    const double v = std::log(u1 / (1 - u1)) * beta;
    double w, L;
    if (v > limit) {
      w = kLargest;
      L = std::log(alpha / (lo + w) + kAboveSmallest);
    } else {
      w = compute_exp(v) * hi;
      L = std::log(alpha / (lo + w));
    }
    if ((v + L) * alpha - kLog4 >= std::log(z)) {
      if (hi == a) return w == kLargest ? 1 : w / (lo + w);
      return w == kLargest ? 0 : lo / (w + lo);
    }
  }
  return rng_missing_value();
}

}  // namespace

double beta_value(RngStream* s, double a, double b) {
  const Region region = region_of(a, b);
  // A pair in no region has no value. Beside the pairs the method refuses,
  // a parameter not above 0 is refused (the switching method would not end
  // with one; beside a parameter of 1 it gives no beta law), and so is an
  // infinite one where both are above 1 (Cheng's BB would never accept). An
  // infinite parameter beside one below 1 or equal to 1 gives the limit, 0
  // or 1.
  if (region == Region::None || a <= 0 || b <= 0 || (region == Region::BB && (std::isinf(a) || std::isinf(b))))
    return rng_missing_value();
  BetaSetup& c = s->caches.beta;
  set_up_beta(c, region, a, b);
  switch (region) {
    case Region::Switching: return switching(s, c, a, b);
    case Region::BB: return cheng_bb(s, c, a);
    case Region::BC: return cheng_bc(s, c, a);
    case Region::Inversion:
    case Region::None: break;
  }
  const double u = new_uniform(s);
  if (a == 1 && b == 1) return u;
  if (a == 1) return 1 - compute_pow(u, c.c[1]);
  return compute_pow(u, c.c[0]);
}

}  // namespace variate_detail

double draw_beta(RngStream* s, double a, double b) { return variate_detail::beta_value(s, a, b); }

double draw_f(RngStream* s, double df1, double df2) {
  // An infinite df has no value: its beta pair would never be accepted, or
  // gives the ratio 0 times infinity.
  if (df1 <= 0 || df2 <= 0 || std::isinf(df1) || std::isinf(df2)) return rng_missing_value();
  const double x = variate_detail::beta_value(s, df1 * 0.5, df2 * 0.5);
  if (is_rng_missing(x)) return x;
  // x of exactly 1 stands for a ratio beyond the doubles: an overflow, not 0,
  // and never the NaN of 0/0 when df2/df1 underflows.
  const double ratio = x == 1 ? HUGE_VAL : ((df2 * x) / df1) / (1 - x);
  return variate_detail::overflow_checked(ratio, "f", df1, df2);
}

}  // namespace kovdorv
