// Normal and lognormal variates: the polar method, two normal values per
// accepted pair, the second kept in the stream for the next normal, lognormal
// or t value.
#include <cmath>

#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {
namespace variate_detail {

double normal_value(RngStream* s) {
  VariateCaches& c = s->caches;
  if (c.has_normal_spare) {
    c.has_normal_spare = 0;
    return c.normal_spare;
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const double u1 = new_uniform(s);
    const double u2 = new_uniform(s);
    const double w1 = (u1 - 1) + u1;
    const double w2 = (u2 - 1) + u2;
    const double q = w1 * w1 + w2 * w2;
    // The centre (both uniforms exactly 1/2) is rejected too: log(0) / 0.
    if (q < 1 && q > 0) {
      const double f = std::sqrt(std::log(q) * -2.0 / q);
      c.normal_spare = f * w2;
      c.has_normal_spare = 1;
      return w1 * f;
    }
  }
  return rng_missing_value();
}

double overflow_checked(double v, const char* name, double arg1, double arg2) {
  if (!std::isinf(v)) return v;
  return report_math_error(2, name, arg1, arg2, rng_missing_value());
}

}  // namespace variate_detail

double draw_normal(RngStream* s) { return variate_detail::normal_value(s); }

double draw_lognormal(RngStream* s) {
  // The spare stays a normal value; only the value handed out is raised to e.
  return compute_exp(variate_detail::normal_value(s));
}

}  // namespace kovdorv
