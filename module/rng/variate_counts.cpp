// Binomial and Poisson variates: a rounded normal approximation for large
// means, otherwise inversion of the distribution function by a sequential
// search (for the Poisson from the mode of the whole part of the mean, plus a
// small-mean count for the fractional part). Both cache their set-up.
#include <cmath>

#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {
namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kSearchEnd = 0.9999999999999999;  // 0x3FEFFFFFFFFFFFFF
constexpr double kSmallMass = 1.110223024625157e-16;

// The count of a Poisson law with mean mu by inversion from 0, the mass at 0
// being p0.
double poisson_from_zero(RngStream* s, double mu, double p0, double limit) {
  double j = 0, p = p0, F = p0;
  const double u = new_uniform(s);
  while (!(F >= u || F > limit || p < kSmallMass)) {
    j += 1;
    p *= mu / j;
    F += p;
  }
  return j;
}

void set_up_poisson(PoissonSetup& c, double lambda) {
  if (lambda == c.lambda) return;
  c.lambda = lambda;
  if (lambda >= 85) {
    c.method = 2;
    return;
  }
  c.limit = kSearchEnd;
  const double m = std::floor(lambda);
  c.mode = m;
  c.exp_m_minus_lambda = compute_exp(m - lambda);
  c.exp_neg_lambda = compute_exp(-lambda);
  c.method = lambda >= 8 || m == lambda ? 1 : 0;
  double p = compute_exp(-m), F = p;
  for (int32_t j = 1; j <= static_cast<int32_t>(m); ++j) {
    p *= m / j;
    F += p;
  }
  c.cum_at_mode = F;
  c.mass_at_mode = p;
}

}  // namespace

double draw_binomial(RngStream* s, int32_t n, double p) {
  if (n < 0 || !(p >= 0 && p <= 1)) return rng_missing_value();
  BinomialSetup& c = s->caches.binomial;
  const bool fresh = !(p == c.p && n == c.n);
  const double trials = n;
  if (n > 300 && p * trials > 5 && trials * (1 - p) > 5) {
    if (fresh) {
      c.p = p;
      c.mean = p * trials;
      c.n = n;
      c.sd = std::sqrt((1 - p) * c.mean);
    }
    for (int attempt = 0; attempt < variate_detail::kMaxAttempts; ++attempt) {
      const double u1 = new_uniform(s);
      const double u2 = new_uniform(s);
      const double x = (0.5 + c.mean) + std::sqrt(std::log(u1) * -2.0) * std::cos(u2 * kTwoPi) * c.sd;
      // Truncated toward zero, kept when 0 <= k <= n (in doubles: no
      // conversion of an out-of-range value).
      const double k = std::trunc(x);
      if (k >= 0 && k <= trials) return k + 0.0;  // -0 as 0
    }
    return rng_missing_value();
  }
  if (fresh) {
    c.p = p;
    c.n = n;
    double q;
    if (p <= 0.5) {
      c.f0 = compute_exp(std::log(1 - p) * trials);
      q = p;
    } else {
      c.f0 = compute_exp(std::log(p) * trials);
      q = 1 - p;
    }
    c.ratio = q / (1 - q);
    c.scaled_ratio = static_cast<double>(int64_t{n} + 1) * c.ratio;  // n + 1 without 32-bit overflow
  }
  const double u = new_uniform(s);
  int64_t k = 0;
  double term = c.f0, cum = c.f0;
  while (cum < u && cum <= kSearchEnd && term >= 2.2250738585072018e-307) {
    ++k;
    term *= c.scaled_ratio / static_cast<double>(k) - c.ratio;
    cum += term;
  }
  return static_cast<double>(p > 0.5 ? n - k : k);
}

double draw_poisson(RngStream* s, double lambda) {
  if (!(lambda >= 0) || !variate_detail::finite(lambda)) return rng_missing_value();
  PoissonSetup& c = s->caches.poisson;
  set_up_poisson(c, lambda);
  if (c.method == 2) {
    const double u1 = new_uniform(s);
    const double u2 = new_uniform(s);
    const double x = std::floor((0.5 + lambda) + std::sqrt((-2 * lambda) * std::log(u1)) * std::cos(u2 * kTwoPi));
    return x < 0 ? 0.0 : x;
  }
  if (c.method == 0) return poisson_from_zero(s, lambda, c.exp_neg_lambda, c.limit);
  const double m = c.mode;
  double k = m, F = c.cum_at_mode, p = c.mass_at_mode;
  const double u = new_uniform(s);
  if (F >= u) {
    for (;;) {
      F -= p;
      if (u > F) break;
      p *= k / m;
      k -= 1;
      if (k == 0) break;
    }
  } else {
    for (;;) {
      k += 1;
      p *= m / k;
      F += p;
      if (F >= u || F >= c.limit || p <= kSmallMass) break;
    }
  }
  if (m == lambda) return k;
  return k + poisson_from_zero(s, lambda - m, c.exp_m_minus_lambda, c.limit);
}

}  // namespace kovdorv
