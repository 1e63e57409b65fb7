// Exponential, Cauchy, triangle and Weibull variates: direct transformations
// of one uniform, or for the Cauchy a ratio from a point inside a circle.
#include <cmath>
#include <limits>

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
  if (!(h >= 0 && h <= 1)) return rng_missing_value();
  const double u = new_uniform(s);
  if (u > h) return 1 - std::sqrt((1 - h) - u * (1 - h));
  return std::sqrt(h * u);
}

double draw_weibull(RngStream* s, double shape, double scale) {
  if (!(shape > 0) || !(scale > 0) || !variate_detail::finite(shape) || !variate_detail::finite(scale)) {
    return rng_missing_value();
  }
  const double e = -std::log(new_uniform(s));
  const double inverse = 1 / shape;
  const double x = compute_pow(e, inverse);
  // A tiny shape takes the power beyond the doubles. The guarded power has
  // raised the overflow fault when it gives the largest double; when it gives
  // the missing value, the fault is raised here.
  if (x == std::numeric_limits<double>::max()) return rng_missing_value();
  if (is_rng_missing(x)) return report_math_error(2, "pow", e, inverse, rng_missing_value());
  return variate_detail::overflow_checked(x * scale, "weibull", shape, scale);
}

}  // namespace kovdorv
