#include "module/rng/rng_variates.h"

#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"

namespace kovdorv {
namespace {

// Names of the distributions, in table order.
constexpr const char* kNames[20] = {
    "Bernoulli", "beta", "binomial", "Cauchy", "chi-square", "Erlang", "exponential", "F", "gamma", "geometric",
    "hypergeometric", "lognormal", "negative binomial", "normal", "Poisson", "table", "t", "triangle", "uniform",
    "Weibull"};

// A distribution that is not built yet: refused with a message naming it.
template <int Index, class... A>
double refuse_draw(RngStream* s, A...) {
  variate_hook(s);
  report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_VARIATE_NOT_BUILT, kNames[Index]);
  return rng_missing_value();
}

template <int Index, class... A>
int32_t refuse_fill(RngStream* s, A...) {
  variate_hook(s);
  if (s->fill_array == nullptr || s->fill_count < 1) return 1;
  report_rng_message(RNG_SEVERITY_ERROR, RNG_MSG_VARIATE_NOT_BUILT, kNames[Index]);
  const double missing = rng_missing_value();
  for (int64_t i = 0; i < s->fill_count; ++i) s->fill_array[i] = missing;
  return 0;
}

double draw_uniform_entry(RngStream* s) {
  variate_hook(s);
  return draw_uniform(s);
}

int32_t fill_uniform_entry(RngStream* s) {
  variate_hook(s);
  return fill_uniform(s);
}

}  // namespace

void install_variate_table(RngStream* stream) {
  RngVariateDraws& d = stream->draws;
  RngVariateFills& f = stream->fills;
  d.draw_bernoulli = &refuse_draw<0, double>;
  f.fill_bernoulli = &refuse_fill<0, double>;
  d.draw_beta = &refuse_draw<1, double, double>;
  f.fill_beta = &refuse_fill<1, double, double>;
  d.draw_binomial = &refuse_draw<2, int32_t, double>;
  f.fill_binomial = &refuse_fill<2, int32_t, double>;
  d.draw_cauchy = &refuse_draw<3>;
  f.fill_cauchy = &refuse_fill<3>;
  d.draw_chisquare = &refuse_draw<4, double>;
  f.fill_chisquare = &refuse_fill<4, double>;
  d.draw_erlang = &refuse_draw<5, int32_t>;
  f.fill_erlang = &refuse_fill<5, int32_t>;
  d.draw_exponential = &refuse_draw<6>;
  f.fill_exponential = &refuse_fill<6>;
  d.draw_f = &refuse_draw<7, double, double>;
  f.fill_f = &refuse_fill<7, double, double>;
  d.draw_gamma = &refuse_draw<8, double>;
  f.fill_gamma = &refuse_fill<8, double>;
  d.draw_geometric = &refuse_draw<9, double>;
  f.fill_geometric = &refuse_fill<9, double>;
  d.draw_hypergeometric = &refuse_draw<10, int32_t, int32_t, int32_t>;
  f.fill_hypergeometric = &refuse_fill<10, int32_t, int32_t, int32_t>;
  d.draw_lognormal = &refuse_draw<11>;
  f.fill_lognormal = &refuse_fill<11>;
  d.draw_negbinomial = &refuse_draw<12, double, double>;
  f.fill_negbinomial = &refuse_fill<12, double, double>;
  d.draw_normal = &refuse_draw<13>;
  f.fill_normal = &refuse_fill<13>;
  d.draw_poisson = &refuse_draw<14, double>;
  f.fill_poisson = &refuse_fill<14, double>;
  d.draw_from_table = &refuse_draw<15, int32_t, const double*>;
  f.fill_from_table = &refuse_fill<15, int32_t, const double*>;
  d.draw_t = &refuse_draw<16, double>;
  f.fill_t = &refuse_fill<16, double>;
  d.draw_triangle = &refuse_draw<17, double>;
  f.fill_triangle = &refuse_fill<17, double>;
  d.draw_uniform = &draw_uniform_entry;
  f.fill_uniform = &fill_uniform_entry;
  d.draw_weibull = &refuse_draw<19, double, double>;
  f.fill_weibull = &refuse_fill<19, double, double>;
}

}  // namespace kovdorv
