// Probability and special functions: the standard normal distribution,
// log-gamma, log-beta and log1p, the regularised incomplete beta ratio, and
// the beta, t and F distributions built on it. All are reentrant and keep no
// state. Results that cannot be computed are reported through a status or a
// documented special value (see each function).
#pragma once

#include <cstdint>

namespace kovdorv {

// ---- normal -----------------------------------------------------------------
double compute_erf(double x);
double compute_erfc(double x);
double compute_normal_cdf(double x);
// z with Phi(z) = p for p in [0, 1]; p = 0 gives -37.64030867301702 and p = 1
// gives 7.941345326170997.
double compute_normal_quantile(double p);
// log Phi(x), log(1 - Phi(x)) and log phi(x); 0, or 1 when the Mills ratio
// failed (then only log_density is written).
int compute_normal_log_tails(double x, double* log_lower, double* log_upper, double* log_density);
// (1 - Phi(x)) / phi(x); 0, or 1 when the continued fraction did not converge.
int compute_mills_ratio(double x, double* ratio);
double compute_inverse_gaussian_cdf(double x, double lambda);
// Phi(a) - Phi(b); step is a - b.
double compute_normal_difference(double a, double b, double step);

// A mixture of normal distributions. flags bit 0: weights normalised (and,
// for quantiles, components sorted by mean). mode: 0 log tails at `point`;
// 2 quantile for lower_prob; 4 quantile for upper_prob (into `point`).
struct NormalMixture {
  int32_t flags = 0;
  int32_t mode = 0;
  int32_t state = 0;  // solver: 1 lower tail, 2 between means, 3 upper tail
  double unused0 = 0;
  double point = 0;
  double target = 0;
  double lower_prob = 0;
  double upper_prob = 0;
  double unused1 = 0;
  int32_t count = 0;
  double unused2[4] = {};
  double* weights = nullptr;
  double* means = nullptr;
  double* std_devs = nullptr;
  double log_lower = 0;
  double log_upper = 0;
  double log_density = 0;
};
// Normalises (count + i: negative weight i; 2 count + i: negative standard
// deviation i; 10 count: weights not positive), then evaluates or solves.
int evaluate_normal_mixture(NormalMixture* mixture);
int compute_normal_mixture_log_tails(NormalMixture* mixture);
int solve_normal_mixture_quantile(NormalMixture* mixture);

// ---- gamma and beta functions -----------------------------------------------
double compute_log1p(double x);
// ln Gamma(x); -99 for x <= 2.225073858507202e-308.
double compute_log_gamma(double x);
double compute_stirling_correction(double x);
// ln B(a, b); +99 when a <= 0 or b <= 0.
double compute_log_beta(double a, double b);
// ln of the multivariate gamma function; 0, or 1 with the missing value.
int compute_log_multigamma(double x, std::int32_t p, double* out);

// ---- incomplete beta, beta, t and F -----------------------------------------
// ratio = I_x(a, b), density = the beta density at x. 0 success; -1 argument
// outside the domain or no convergence (ratio -1, density 0); 1 a shape above
// 2147483647 (ratio and density left as they were: test for any nonzero).
int compute_incomplete_beta(double x, double a, double b, double* ratio, double* density);
// x with I_x(a, b) = alpha; 0, or 1 (x = -1).
int compute_beta_quantile(double alpha, double a, double b, double* x);
// t with P(T_df <= t) = prob; 0, or 1 (t untouched for bad arguments, else 0).
int compute_t_quantile(double prob, double df, double* t);
// The beta distribution as a record. flags: 1 log tails at `point`, 2 log
// density at `point`, 4 quantile for lower_prob, 8 quantile for upper_prob
// (into `point`); 0 is taken as 1. The log tails keep their logarithm far
// below the double range.
struct BetaDistribution {
  int32_t flags = 0;
  double point = 0;
  double a = 0, b = 0;
  double log_lower = 0;
  double log_upper = 0;
  double log_density = 0;
  double tolerance = 0;  // of the continued fraction, at least 5.551115123125785e-16
  double lower_prob = 0;
  double upper_prob = 0;
};
int evaluate_beta_distribution(BetaDistribution* d);
int compute_beta_log_tails(BetaDistribution* d);
int solve_beta_quantile_bracketed(BetaDistribution* d);

// P(|T_df| >= |t|) from t^2; -2 on failure.
double compute_t_pvalue(double t_squared, std::int32_t df);
// P(F > f); -1 for bad arguments, -2 on failure.
double compute_f_pvalue(double f, double df1, double df2);
// f with P(F <= f) = prob; 0, or 1 (f = -1).
int compute_f_quantile(double prob, double df1, double df2, double* f);
// f with P(F > f) = q, or -1.
double solve_f_quantile(double q, double df1, double df2);
// 1 - I_y(1/2, (n-1)/2) with y = min(1, x^2/n); the missing value when it
// cannot be formed.
double compute_beta_upper_tail(double x, std::int32_t n);

}  // namespace kovdorv
