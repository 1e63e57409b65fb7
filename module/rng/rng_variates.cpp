/*
 * Fills a stream's variate table with two function pointers per distribution: one that draws a
 * single value and one that fills an array. Nearly all fills are instances of fill_with over the
 * matching draw function, so an array gets the values that repeated single calls would give. No
 * uniform is drawn here; the call writes nothing but the stream's draws and fills tables.
 */
#include "module/rng/rng_variates.h"

#include "module/rng/variates.h"

namespace kovdorv {

void install_variate_table(RngStream* stream) {
  RngVariateDraws& d = stream->draws;
  RngVariateFills& f = stream->fills;
  d.draw_bernoulli = &draw_bernoulli;
  f.fill_bernoulli = &fill_with<&draw_bernoulli>;
  d.draw_beta = &draw_beta;
  f.fill_beta = &fill_with<&draw_beta>;
  d.draw_binomial = &draw_binomial;
  f.fill_binomial = &fill_with<&draw_binomial>;
  d.draw_cauchy = &draw_cauchy;
  f.fill_cauchy = &fill_with<&draw_cauchy>;
  d.draw_chisquare = &draw_chisquare;
  f.fill_chisquare = &fill_with<&draw_chisquare>;
  d.draw_erlang = &draw_erlang;
  f.fill_erlang = &fill_with<&draw_erlang>;
  d.draw_exponential = &draw_exponential;
  f.fill_exponential = &fill_with<&draw_exponential>;
  d.draw_f = &draw_f;
  f.fill_f = &fill_with<&draw_f>;
  d.draw_gamma = &draw_gamma;
  f.fill_gamma = &fill_with<&draw_gamma>;
  d.draw_geometric = &draw_geometric;
  f.fill_geometric = &fill_with<&draw_geometric>;
  d.draw_hypergeometric = &draw_hypergeometric;
  f.fill_hypergeometric = &fill_with<&draw_hypergeometric>;
  d.draw_lognormal = &draw_lognormal;
  f.fill_lognormal = &fill_with<&draw_lognormal>;
  d.draw_negbinomial = &draw_negbinomial;
  f.fill_negbinomial = &fill_with<&draw_negbinomial>;
  d.draw_normal = &draw_normal;
  f.fill_normal = &fill_with<&draw_normal>;
  d.draw_poisson = &draw_poisson;
  f.fill_poisson = &fill_with<&draw_poisson>;
  d.draw_from_table = &draw_from_table;
  f.fill_from_table = &fill_with<&draw_from_table>;
  d.draw_t = &draw_t;
  f.fill_t = &fill_with<&draw_t>;
  d.draw_triangle = &draw_triangle;
  f.fill_triangle = &fill_with<&draw_triangle>;
  d.draw_uniform = &draw_uniform;
  // The one entry that is not an instance of fill_with: uniforms have a fill function of their
  // own, so check it separately when the fill contract changes.
  f.fill_uniform = &fill_uniform;
  d.draw_weibull = &draw_weibull;
  f.fill_weibull = &fill_with<&draw_weibull>;
}

}  // namespace kovdorv
