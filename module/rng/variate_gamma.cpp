// Gamma variates and those built on them (Erlang, chi-square, t). Shapes
// above 1: the log-logistic rejection method; shapes up to 1: a two-piece
// rejection for the fractional part (a power piece below 1/2, an exponential
// piece above) and a product of uniforms for the whole part. The set-up is
// cached per shape.
#include <cmath>
#include <cstdint>

#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {
namespace variate_detail {
namespace {

void set_up_gamma(GammaSetup& g, double shape) {
  if (shape == g.shape) return;
  if (shape >= -2147483648.0) {
    g.whole = shape < 2147483647.0 ? static_cast<int32_t>(std::floor(shape)) : 2147483647;
    g.frac = shape - g.whole;
  } else {
    // A whole part below the 32-bit integers takes no uniforms either; the
    // fractional part is formed in doubles.
    g.whole = INT32_MIN;
    g.frac = shape - std::floor(shape);
  }
  g.shape = shape;
  if (shape > 1) {
    g.b1 = 1 / std::sqrt((shape - 1) + shape);
    g.b2 = shape - 1.3862943611198906;  // shape - ln 4
    g.b3 = 1 / g.b1 + shape;
  } else {
    if (g.frac != 0) g.inv_frac = 1 / g.frac;
    g.frac_minus_one = g.frac - 1;
    g.split = 0.5 / (0.606530659712633 * g.frac + 0.5);  // e^(-1/2)
  }
}

}  // namespace

double gamma_value(RngStream* s, double shape) {
  GammaSetup& g = s->caches.gamma;
  set_up_gamma(g, shape);
  if (shape > 1) {
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      const double u1 = new_uniform(s);
      const double u2 = new_uniform(s);
      const double v = std::log(u1 / (1 - u1)) * g.b1;
      const double x = compute_exp(v) * shape;
      const double z = u2 * (u1 * u1);
      const double r = (g.b2 - x) + v * g.b3;
      if (r >= std::log(z)) return x;
    }
    return rng_missing_value();
  }
  double x = 0;
  if (g.frac != 0) {
    int attempt = 0;
    for (; attempt < kMaxAttempts; ++attempt) {
      const double u1 = new_uniform(s);
      const double u2 = new_uniform(s);
      const double u3 = new_uniform(s);
      double y, w;
      if (u1 > g.split) {
        y = 0.5 - std::log(u2);
        w = compute_pow(y + y, g.frac_minus_one);
      } else {
        y = compute_pow(u2, g.inv_frac) * 0.5;
        w = compute_exp(-y);
      }
      if (w >= u3) {
        x = y;
        break;
      }
    }
    if (attempt == kMaxAttempts) return rng_missing_value();
  }
  double p = 1;
  for (int32_t i = 0; i < g.whole; ++i) p *= new_uniform(s);
  return x - std::log(p);
}

}  // namespace variate_detail

double draw_gamma(RngStream* s, double shape) {
  // A negative shape gives the value of its fractional part (0 for a whole
  // number). An infinite shape would never be accepted.
  if (std::isnan(shape) || std::isinf(shape)) return rng_missing_value();
  return variate_detail::gamma_value(s, shape);
}

double draw_erlang(RngStream* s, int32_t k) { return variate_detail::gamma_value(s, static_cast<double>(k)); }

double draw_chisquare(RngStream* s, double df) {
  if (!(df > 0) || std::isinf(df)) return rng_missing_value();
  const double g = variate_detail::gamma_value(s, df * 0.5);
  return g + g;
}

double draw_t(RngStream* s, double df) {
  if (!(df >= 0.1) || std::isinf(df)) return rng_missing_value();
  const double z = variate_detail::normal_value(s);
  if (is_rng_missing(z)) return z;
  const double g = variate_detail::gamma_value(s, 0.5 * df);
  // A gamma value that underflows to 0 (df near 0.1) gives an infinite t.
  return z / std::sqrt((g + g) / df);
}

}  // namespace kovdorv
