// Exponential, Cauchy, triangle and Weibull variates: direct transformations
// of one uniform, or for the Cauchy a ratio from a point inside a circle.
#include <cmath>

#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {

double draw_exponential(RngStream* s) { return -std::log(new_uniform(s)); }

double draw_cauchy(RngStream* s) {
  for (int attempt = 0; attempt < variate_detail::kMaxAttempts; ++attempt) {
    const double x = new_uniform(s) - 0.5;
    const double y = new_uniform(s) - 0.5;
    // A point on the horizontal axis is rejected too: x / 0.
    if (x * x + y * y <= 0.25 && y != 0) return x / y;
  }
  return rng_missing_value();
}

double draw_triangle(RngStream* s, double h) {
  if (h < 0 || h > 1) return rng_missing_value();
  const double u = new_uniform(s);
  if (u > h) return 1 - std::sqrt((1 - h) - u * (1 - h));
  return std::sqrt(h * u);
}

double draw_weibull(RngStream* s, double shape, double scale) {
  // A shape so small that the power leaves the doubles gives the largest
  // double (the power raises the overflow fault) times the scale.
  if (shape <= 0 || scale <= 0) return rng_missing_value();
  return compute_pow(-std::log(new_uniform(s)), 1 / shape) * scale;
}

}  // namespace kovdorv
