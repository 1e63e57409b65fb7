// The distributions of the variate table (see docs/random-numbers.md for
// each one's parameters, the values it refuses and its edge values). Every
// operation draws its uniforms from the stream's uniform source, keeps its
// set-up in the stream's caches, and gives the missing value without drawing
// when it refuses its parameters.
//
// A rejection loop that goes on far beyond any chance of a working generator
// (a generator whose uniforms are the missing value, say) gives up with the
// missing value instead of running for ever.
#pragma once

#include <cstdint>

#include "module/rng/rng_stream.h"

namespace kovdorv {

double draw_normal(RngStream* s);
double draw_lognormal(RngStream* s);
double draw_gamma(RngStream* s, double shape);
double draw_erlang(RngStream* s, int32_t k);
double draw_chisquare(RngStream* s, double df);
double draw_t(RngStream* s, double df);
double draw_beta(RngStream* s, double a, double b);
double draw_f(RngStream* s, double df1, double df2);
double draw_binomial(RngStream* s, int32_t n, double p);
double draw_poisson(RngStream* s, double lambda);
double draw_bernoulli(RngStream* s, double p);
double draw_geometric(RngStream* s, double p);
double draw_hypergeometric(RngStream* s, int32_t population, int32_t successes, int32_t draws);
double draw_negbinomial(RngStream* s, double p, double k);
double draw_from_table(RngStream* s, int32_t count, const double* probabilities);
double draw_exponential(RngStream* s);
double draw_cauchy(RngStream* s);
double draw_triangle(RngStream* s, double h);
double draw_weibull(RngStream* s, double shape, double scale);

namespace variate_detail {

// Attempts a rejection loop makes before it gives up. Every loop accepts
// with probability above 1/4 per attempt, so a working generator reaches the
// limit with probability below 10^-1000.
inline constexpr int kMaxAttempts = 10000;

// A standard normal value by the polar method (the spare first); the missing
// value when no pair is accepted.
double normal_value(RngStream* s);
// A gamma value for a shape already checked (neither NaN nor infinite).
double gamma_value(RngStream* s, double shape);
// A beta value; the missing value, nothing drawn, for a pair it refuses.
double beta_value(RngStream* s, double a, double b);
// v itself when it is not infinite; else the overflow fault is raised for the
// operation `name` with its two arguments and the value is missing.
double overflow_checked(double v, const char* name, double arg1, double arg2);
inline bool finite(double x) { return x - x == 0; }

}  // namespace variate_detail
}  // namespace kovdorv
