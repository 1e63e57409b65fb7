// Bernoulli, geometric, hypergeometric, negative binomial and table
// variates: short direct methods; the negative binomial is a Poisson count
// whose mean is a scaled gamma value.
#include <cmath>

#include "module/numeric/distributions.h"
#include "module/numeric/elementary.h"
#include "module/rng/rng_seed.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"

namespace kovdorv {

double draw_bernoulli(RngStream* s, double p) {
  // A NaN p is no probability below 0 or above 1: it draws, and gives 0.
  if (p < 0 || p > 1) return rng_missing_value();
  return new_uniform(s) <= p ? 1.0 : 0.0;
}

double draw_geometric(RngStream* s, double p) {
  if (!(p > 0 && p <= 1)) return rng_missing_value();
  if (p == 1) return 1;
  if (p < 0.001) return std::ceil(std::log(new_uniform(s)) / compute_log1p(-p));
  // Trials counted one by one; with p >= 0.001 a count past the limit has a
  // probability below 10^-400 (a generator that has failed, giving missing
  // uniforms, gets there).
  constexpr double kMaxTrials = 1e6;
  for (double k = 1; k <= kMaxTrials; k += 1) {
    if (p >= new_uniform(s)) return k;
  }
  return rng_missing_value();
}

double draw_hypergeometric(RngStream* s, int32_t population, int32_t successes, int32_t draws) {
  if (population <= 0 || successes > population || draws > population) return rng_missing_value();
  // A negative count of draws or of successes gives 0 without drawing.
  double x = 0, r = successes, remaining = population;
  for (int32_t i = 1; i <= draws && x <= successes; ++i) {
    if (r / remaining >= new_uniform(s)) {
      x += 1;
      r -= 1;
    }
    remaining -= 1;
  }
  return x;
}

double draw_negbinomial(RngStream* s, double p, double k) {
  if (!(p > 0 && p <= 1) || !(k > 0) || !variate_detail::finite(k)) return rng_missing_value();
  if (p == 1) return 0;
  const double g = variate_detail::gamma_value(s, k);
  if (is_rng_missing(g)) return g;
  return draw_poisson(s, ((1 - p) * g) / p);
}

double draw_from_table(RngStream* s, int32_t count, const double* probabilities) {
  // No array to read for a positive count: nothing to draw from.
  if (count > 0 && probabilities == nullptr) return rng_missing_value();
  // The entries are taken as they come (neither their signs nor their sum
  // are checked); the uniform is drawn also for an empty table.
  const double u = new_uniform(s);
  double F = 0;
  for (int32_t k = 1; k <= count; ++k) {
    F += probabilities[k - 1];
    if (F >= u) return k;
  }
  // The mass the table leaves out of 1 goes to the value past its end, 1
  // for a table of no entries or a negative count.
  return count > 0 ? static_cast<double>(int64_t{count} + 1) : 1.0;
}

}  // namespace kovdorv
