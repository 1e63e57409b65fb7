// The variates against their laws: for each distribution and a parameter set
// that crosses each of its branches, a fixed-seed sample is compared with the
// distribution function of GSL (a one-sample Kolmogorov-Smirnov test for the
// continuous laws, a chi-square test over merged cells for the counts) and
// its mean and variance with the law's. Each row's tests must also reject a
// law whose parameter is deliberately wrong, on the same sample, which shows
// that they have the power to catch a fault. The normal approximations
// (binomial over 300 trials, Poisson from a mean of 85) are compared with the
// law of the approximation itself: the rounded normal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef KOV_HAVE_GSL
#include <gsl/gsl_cdf.h>
#endif

#include "module/rng/rng_seed.h"
#include "module/rng/rng_stream.h"
#include "module/rng/variates.h"
#include "tests/support/rng_test_support.h"

namespace kovdorv {
namespace {

#ifdef KOV_HAVE_GSL

// Shrinking this weakens the wrong-law checks as well as the fit checks: standard errors go with
// 1/sqrt(n), so the mean of a standard normal has 1/200 = 0.005 here and would have 0.01 with
// 10000 values.
constexpr int kSample = 40000;
constexpr double kLevel = 1e-4;  // a test fails below this p-value
constexpr double kMomentZ = 5;   // moments within 5 standard errors

using Cdf = std::function<double(double)>;

// The laws are filled by position as {cdf, mean, variance}. One given as a cdf alone, like the
// Cauchy's, keeps both moments NaN and is judged by its distribution test only.
struct Law {
  Cdf cdf;
  double mean = NAN;      // NaN: not checked
  double variance = NAN;  // NaN: not checked (needs a fourth moment)
};

struct Row {
  std::string what;
  bool discrete;
  std::function<double(RngStream*)> draw;
  Law law;
  Law wrong;  // a deliberately wrong parameter
  // Set for the F rows only: a missing value is then moved to the upper tail instead of failing
  // the row.
  bool beyond_allowed = false;
};

// Draws one row's sample from a new stream, so no cached set-up or spare normal value carries over
// from the row before.
std::vector<double> sample(const Row& row, double seed) {
  auto s = std::make_unique<RngStream>();
  std::memset(s.get(), 0, sizeof *s);
  // The seed goes in before the methods are installed, because nothing later in this function
  // seeds the stream before the first draw.
  s->requested_seed = seed;
  install_variate_methods(s.get());
  std::vector<double> x(kSample);
  for (double& v : x) v = row.draw(s.get());
  return x;
}

// The p-value of the Kolmogorov-Smirnov statistic (asymptotic law of
// sqrt(n) D with the usual small-sample correction).
double ks_p_value(const std::vector<double>& sorted, const Cdf& cdf) {
  const double n = static_cast<double>(sorted.size());
  double d = 0;
  // The values must be in ascending order, since index i stands for the share of the sample below
  // sorted[i].
  for (size_t i = 0; i < sorted.size(); ++i) {
    const double F = cdf(sorted[i]);
    // The sample's step function jumps from i/n to (i+1)/n at this value, so the gap is taken on
    // both sides of the jump. With n = 4, i = 1 and F = 0.4 the gaps are 0.5 - 0.4 = 0.1 and 0.4 -
    // 0.25 = 0.15, and 0.15 counts.
    d = std::max({d, (i + 1) / n - F, F - i / n});
  }
  // For 40000 values the factor is about 200.12, so D = 0.01 gives lambda = 2.001 and a p-value
  // near 2 exp(-8.01) = 0.00066, which passes; D beyond about 0.0111 falls below kLevel.
  const double lambda = (std::sqrt(n) + 0.12 + 0.11 / std::sqrt(n)) * d;
  double q = 0;
  for (int k = 1; k <= 100; ++k) q += 2 * ((k % 2) ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
  return std::clamp(q, 0.0, 1.0);
}

// Chi-square over cells of whole numbers merged from the left until each
// expects at least 10 values; the last cell takes the upper tail.
double chi_square_p_value(const std::vector<double>& x, const Cdf& cdf) {
  const double n = static_cast<double>(x.size());
  // Cells start at 0, or lower if the sample holds a negative value, so that such a value is
  // counted in a cell instead of being lost.
  const double lowest = std::min(0.0, *std::min_element(x.begin(), x.end()));
  std::vector<double> bounds, F;  // upper bounds of the cells (inclusive) and the law there
  // What the law holds below the first cell, subtracted from that cell's expectation. The count
  // laws here all give 0 for a negative argument.
  const double start = cdf(lowest - 1);
  double previous = start;
  // Ends only because the law climbs to 1; a cdf that levelled off lower would keep this loop
  // running.
  for (double k = lowest;; k += 1) {
    const double f = cdf(k);
    // Stops once fewer than 10 values are expected above k, which for 40000 values means 1 - f
    // below 0.00025. Whatever has gathered since the last closed cell then joins the upper tail.
    if (n * (1 - f) < 10) break;
    if (n * (f - previous) >= 10) {
      bounds.push_back(k);
      F.push_back(f);
      previous = f;
    }
  }
  if (!bounds.empty() && n * (1 - F.back()) < 5) {
    bounds.pop_back();
    F.pop_back();
  }
  // The infinite bound guarantees that the search below finds a cell for any value, however large.
  bounds.push_back(std::numeric_limits<double>::infinity());
  F.push_back(1);
  std::vector<double> observed(bounds.size(), 0);
  // lower_bound finds the first bound not below v, which makes the bounds inclusive: with bounds
  // 2, 3 and infinity, a 3 goes to the second cell and a 4 to the last. A NaN would slip into the
  // first cell unnoticed, so check() rules it out beforehand.
  for (double v : x) observed[std::lower_bound(bounds.begin(), bounds.end(), v) - bounds.begin()] += 1;
  double chi = 0;
  for (size_t i = 0; i < bounds.size(); ++i) {
    const double expected = n * (F[i] - (i == 0 ? start : F[i - 1]));
    if (expected <= 0) {
      if (observed[i] > 0) return 0;  // values where the law has none
      continue;
    }
    chi += (observed[i] - expected) * (observed[i] - expected) / expected;
  }
  // One cell leaves no degrees of freedom, so the moments decide alone. Hypergeometric 10 10 4
  // comes here: its law is 0 up to 3 and 1 at 4, so the loop breaks before it closes a cell.
  if (bounds.size() < 2) return 1;
  // One degree of freedom is lost to the fixed total; none is lost to parameters, as the law is
  // given and not fitted to the sample.
  return gsl_cdf_chisq_Q(chi, static_cast<double>(bounds.size() - 1));
}

struct Moments {
  double mean, variance, se_mean, se_variance;
};
// Takes two passes, as the central moments need the finished mean. The standard errors come from
// the sample itself and not from the law under test.
Moments moments(const std::vector<double>& x) {
  const double n = static_cast<double>(x.size());
  double m = 0;
  for (double v : x) m += v;
  m /= n;
  double m2 = 0, m4 = 0;
  for (double v : x) {
    const double d = (v - m) * (v - m);
    m2 += d;
    m4 += d * d;
  }
  m2 /= n;
  m4 /= n;
  // The variance's standard error is sqrt((m4 - m2^2)/n): for a standard normal sqrt((3 -
  // 1)/40000) = 0.007, so five of them allow 0.035. For a constant sample rounding could take the
  // difference below 0, hence the max before the root.
  return {m, m2 * n / (n - 1), std::sqrt(m2 / n), std::sqrt(std::max(m4 - m2 * m2, 0.0) / n)};
}

// Whether the sample passes the law: the distribution test and the moments
// that are checked. `why` says what failed.
bool passes(const Row& row, const std::vector<double>& x, const std::vector<double>& sorted, const Law& law,
            std::string* why) {
  // The Kolmogorov-Smirnov test needs the sorted copy; the chi-square test only counts, so it
  // takes the values as drawn.
  const double p = row.discrete ? chi_square_p_value(x, law.cdf) : ks_p_value(sorted, law.cdf);
  bool ok = p >= kLevel;
  if (!ok) *why += " distribution p = " + std::to_string(p);
  const Moments m = moments(x);
  // The comparison is strict so that a constant sample passes: hypergeometric 10 10 4 gives 4 each
  // time, with standard error 0 and difference 0.
  if (!std::isnan(law.mean) && std::fabs(m.mean - law.mean) > kMomentZ * m.se_mean) {
    ok = false;
    *why += " mean " + std::to_string(m.mean) + " vs " + std::to_string(law.mean);
  }
  if (!std::isnan(law.variance) && std::fabs(m.variance - law.variance) > kMomentZ * m.se_variance) {
    ok = false;
    *why += " variance " + std::to_string(m.variance) + " vs " + std::to_string(law.variance);
  }
  return ok;
}

// Runs each row on its own sample, against the right law and then the wrong one. The seed goes up
// by one per row, so inserting, removing or reordering rows gives the rows after that point other
// samples.
void check(const std::vector<Row>& rows) {
  testing::RngHost h;
  double seed = 101;
  for (const Row& row : rows) {
    std::vector<double> x = sample(row, seed++);
    // An F value whose beta value is exactly 1 lies beyond what the doubles
    // resolve (above 2^53 times df2/df1); it is missing. Such values belong
    // to the upper tail, where the test counts them.
    int beyond = 0;
    for (double& v : x) {
      // The missing value is a NaN, so in a row without the allowance it reaches the assertion
      // below and ends the whole check, later rows included.
      if (row.beyond_allowed && is_rng_missing(v)) {
        v = std::numeric_limits<double>::infinity();
        ++beyond;
      }
      ASSERT_FALSE(std::isnan(v)) << row.what;
    }
    // At most 40 of the 40000 values may be beyond, so a fault that refuses many draws can't hide
    // in the tail.
    EXPECT_LE(beyond, kSample / 1000) << row.what;
    std::vector<double> sorted = x;
    // Comes after the NaN assertion, since NaN has no place in the order that sort relies on.
    std::sort(sorted.begin(), sorted.end());
    std::string why;
    EXPECT_TRUE(passes(row, x, sorted, row.law, &why)) << row.what << ":" << why;
    std::string wrong_why;
    // Failing any one of the tests is enough. A wrong parameter too close to the right one for
    // this sample size makes the row fail here.
    EXPECT_FALSE(passes(row, x, sorted, row.wrong, &wrong_why)) << row.what << ": the wrong law passes too";
  }
}

// Laws.
Law gamma_law(double shape, double scale = 1) {
  return {[=](double x) { return gsl_cdf_gamma_P(x, shape, scale); }, shape * scale, shape * scale * scale};
}
Law normal_law(double sd) {
  return {[=](double x) { return gsl_cdf_gaussian_P(x, sd); }, 0, sd * sd};
}
// A moment is checked only where its own standard error is finite: the mean needs a variance (df
// above 2) and the variance a fourth moment (df above 4). At 2.5 the mean is checked and the
// variance is not.
Law t_law(double df) {
  return {[=](double x) { return gsl_cdf_tdist_P(x, df); }, df > 2 ? 0.0 : NAN, df > 4 ? df / (df - 2) : NAN};
}
Law chi_square_law(double df) {
  return {[=](double x) { return gsl_cdf_chisq_P(x, df); }, df, 2 * df};
}
Law beta_law(double a, double b) {
  const double s = a + b;
  return {[=](double x) { return gsl_cdf_beta_P(x, a, b); }, a / s, a * b / (s * s * (s + 1))};
}
Law f_law(double d1, double d2) {
  const double mean = d2 > 2 ? d2 / (d2 - 2) : NAN;
  // The variance exists from d2 above 4, but its standard error needs the fourth moment, hence 8.
  // For F(5, 10) it is 2 * 100 * 13 / (5 * 64 * 6) = 1.354.
  const double var = d2 > 8 ? 2 * d2 * d2 * (d1 + d2 - 2) / (d1 * (d2 - 2) * (d2 - 2) * (d2 - 4)) : NAN;
  return {[=](double x) { return gsl_cdf_fdist_P(x, d1, d2); }, mean, var};
}
Law weibull_law(double shape, double scale) {
  const double m1 = std::tgamma(1 + 1 / shape), m2 = std::tgamma(1 + 2 / shape);
  // GSL takes the scale before the shape, the reverse of draw_weibull and of this function.
  return {[=](double x) { return gsl_cdf_weibull_P(x, scale, shape); }, scale * m1, scale * scale * (m2 - m1 * m1)};
}
Law triangle_law(double h) {
  const auto cdf = [=](double x) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    // Neither division can be by 0: with h = 0 an x inside (0, 1) takes the right side, with h = 1
    // the left. The sides meet at x = h, where both give h.
    return x <= h ? x * x / h : 1 - (1 - x) * (1 - x) / (1 - h);
  };
  return {cdf, (1 + h) / 3, (1 + h * h - h) / 18};
}
// Clamps k to n and answers negatives itself, because the cell loop asks for cdf(-1) and
// converting a negative double to unsigned is undefined.
Law binomial_law(int n, double p) {
  return {
      [=](double k) { return k < 0 ? 0.0 : gsl_cdf_binomial_P(static_cast<unsigned>(std::min<double>(k, n)), p, n); },
      n * p, n * p * (1 - p)};
}
Law poisson_law(double mu) {
  return {[=](double k) { return k < 0 ? 0.0 : gsl_cdf_poisson_P(static_cast<unsigned>(k), mu); }, mu, mu};
}
// Counts trials up to and including the first success, so values start at 1 and the mean is 1/p,
// not (1 - p)/p.
Law geometric_law(double p) {
  return {[=](double k) { return k < 1 ? 0.0 : gsl_cdf_geometric_P(static_cast<unsigned>(k), p); }, 1 / p,
          (1 - p) / (p * p)};
}
Law hypergeometric_law(int N, int R, int n) {
  // The cast keeps this and the variance in floating point. For 50, 20, 10 the mean is 4 and the
  // variance 4 * 30/50 * 40/49 = 1.96. N must be above 1, as the variance divides by N - 1.
  const double m = static_cast<double>(n) * R / N;
  return {[=](double k) { return k < 0 ? 0.0 : gsl_cdf_hypergeometric_P(static_cast<unsigned>(k), R, N - R, n); }, m,
          m * (N - R) / N * (N - n) / (N - 1)};
}
// Counts the failures before the k-th success, with k allowed to be fractional: p = 0.5 and k = 2
// give mean 2 and variance 4.
Law negative_binomial_law(double p, double k) {
  return {[=](double x) { return x < 0 ? 0.0 : gsl_cdf_negative_binomial_P(static_cast<unsigned>(x), p, k); },
          k * (1 - p) / p, k * (1 - p) / (p * p)};
}
Law table_law(std::vector<double> probabilities) {
  double mean = 0, second = 0, total = 0;
  for (size_t i = 0; i < probabilities.size(); ++i) {
    mean += (i + 1.0) * probabilities[i];
    second += (i + 1.0) * (i + 1.0) * probabilities[i];
    total += probabilities[i];
  }
  // Values are numbered from 1, and probability not in the table goes to the number after the last
  // entry. For {0.2, 0.3} the value 3 gets 0.5, so the mean is 0.2 + 0.6 + 1.5 = 2.3.
  const double rest = 1 - total, past = probabilities.size() + 1.0;
  mean += past * rest;
  second += past * past * rest;
  return {[=](double k) {
            double F = 0;
            for (size_t i = 0; i < probabilities.size() && i + 1 <= k; ++i) F += probabilities[i];
            return k >= past ? 1.0 : F;
          },
          mean, second - mean * mean};
}
// The rounded normal of the Poisson from a mean of 85: floor of a normal
// with mean lambda + 1/2 and variance lambda, negative values counted as 0.
Law rounded_normal_poisson(double lambda) {
  const double c = lambda + 0.5, sd = std::sqrt(lambda);
  // floor(X) <= k means X < k + 1, hence the + 1; at k = 0 this also takes in the negatives
  // counted as 0. Flooring lowers the mean by about 1/2, which cancels the shift in c, and adds
  // about 1/12 to the variance.
  return {[=](double k) { return k < 0 ? 0.0 : gsl_cdf_gaussian_P(std::floor(k) + 1 - c, sd); }, lambda + 0.0,
          lambda + 1.0 / 12};
}
// The binomial's approximation: a normal with mean np + 1/2 and variance
// np(1 - p), truncated toward zero, drawn again until it lies in 0..n.
Law rounded_normal_binomial(int n, double p) {
  const double c = n * p + 0.5, sd = std::sqrt(n * p * (1 - p));
  // Truncation toward zero sends (-1, 0) to 0 and [n, n + 1) to n, so the accepted interval runs
  // from -1 to n + 1. Dividing by its probability accounts for the redraws.
  const double lo = gsl_cdf_gaussian_P(-1 - c, sd), total = gsl_cdf_gaussian_P(n + 1 - c, sd) - lo;
  return {[=](double k) {
            if (k < 0) return 0.0;
            if (k >= n) return 1.0;
            return (gsl_cdf_gaussian_P(std::floor(k) + 1 - c, sd) - lo) / total;
          },
          n * p, n * p * (1 - p) + 1.0 / 12};
}

// The lambda captures nothing, so the expression may use s and constants only; rows built from
// loop variables write their own lambda and capture by value.
#define DRAW(expr) [](RngStream* s) { return expr; }

// The wrong lognormal mean is exp(1.05^2 / 2) = exp(0.55125). The t with 30 degrees is set against
// a normal, which shows the test can tell its tails from a normal's.
TEST(VariateLaws, NormalBased) {
  check({
      {"normal", false, DRAW(draw_normal(s)), normal_law(1), normal_law(1.05)},
      {"lognormal",
       false,
       DRAW(draw_lognormal(s)),
       {[](double x) { return gsl_cdf_lognormal_P(x, 0, 1); }, std::exp(0.5), (std::exp(1.0) - 1) * std::exp(1.0)},
       {[](double x) { return gsl_cdf_lognormal_P(x, 0, 1.05); }, std::exp(0.55125), NAN}},
      {"t 0.1", false, DRAW(draw_t(s, 0.1)), t_law(0.1), t_law(0.13)},
      {"t 1", false, DRAW(draw_t(s, 1)), t_law(1), t_law(1.2)},
      {"t 2.5", false, DRAW(draw_t(s, 2.5)), t_law(2.5), t_law(3.2)},
      {"t 5", false, DRAW(draw_t(s, 5)), t_law(5), t_law(7)},
      {"t 30", false, DRAW(draw_t(s, 30)), t_law(30), normal_law(1.05)},
  });
}

TEST(VariateLaws, GammaErlangChiSquare) {
  std::vector<Row> rows;
  // Shapes below, at and above 1 take different methods; 0.999 and 1.0001 sit close on either side
  // of the switch.
  for (double shape : {0.05, 0.3, 0.5, 0.999, 1.0, 1.0001, 2.5, 10.0, 1000.0}) {
    rows.push_back({"gamma " + std::to_string(shape), false, [shape](RngStream* s) { return draw_gamma(s, shape); },
                    gamma_law(shape), gamma_law(shape * (shape > 100 ? 1.01 : 1.06))});
  }
  rows.push_back({"Erlang 1", false, DRAW(draw_erlang(s, 1)), gamma_law(1), gamma_law(1.06)});
  rows.push_back({"Erlang 3", false, DRAW(draw_erlang(s, 3)), gamma_law(3), gamma_law(3.15)});
  // A chi-square is twice a gamma of shape df/2, so these run shapes 0.25, 0.5, 1.5 and 15, on
  // both sides of 1.
  for (double df : {0.5, 1.0, 3.0, 30.0}) {
    rows.push_back({"chi-square " + std::to_string(df), false, [df](RngStream* s) { return draw_chisquare(s, df); },
                    chi_square_law(df), chi_square_law(df * 1.06)});
  }
  check(rows);
}

TEST(VariateLaws, BetaAndF) {
  std::vector<Row> rows;
  // Covers both parameters below 1, both above 1, one on each side, and a parameter equal to 1.
  // Swapped pairs such as (2, 3) and (3, 2) would expose a value returned for the wrong parameter.
  for (auto [a, b] : std::vector<std::pair<double, double>>{{0.2, 0.3},
                                                            {0.5, 0.5},
                                                            {0.9, 0.99},
                                                            {2, 3},
                                                            {3, 2},
                                                            {1.5, 50},
                                                            {100, 100},
                                                            {0.5, 3},
                                                            {3, 0.5},
                                                            {0.01, 5},
                                                            {1, 1},
                                                            {2, 1},
                                                            {1, 2},
                                                            {1, 0.5}}) {
    rows.push_back({"beta " + std::to_string(a) + " " + std::to_string(b), false,
                    [a, b](RngStream* s) { return draw_beta(s, a, b); }, beta_law(a, b),
                    beta_law(a * (a > 50 ? 1.03 : 1.1), b)});
  }
  for (auto [d1, d2] : std::vector<std::pair<double, double>>{{1, 1}, {2, 5}, {5, 10}, {0.5, 0.5}, {10, 20}}) {
    rows.push_back({"F " + std::to_string(d1) + " " + std::to_string(d2), false,
                    [d1, d2](RngStream* s) { return draw_f(s, d1, d2); }, f_law(d1, d2), f_law(d1 * 1.15, d2), true});
  }
  check(rows);
}

TEST(VariateLaws, BinomialAndPoisson) {
  std::vector<Row> rows;
  // 300 is the largest count that always inverts, and p = 0.9 takes the folded side. 1000 trials
  // at 0.004 are still held to the exact binomial, as their mean is just 4.
  for (auto [n, p] : std::vector<std::pair<int, double>>{{10, 0.3}, {300, 0.5}, {1000, 0.004}, {50, 0.9}}) {
    rows.push_back({"binomial " + std::to_string(n) + " " + std::to_string(p), true,
                    [n, p](RngStream* s) { return draw_binomial(s, n, p); }, binomial_law(n, p),
                    binomial_law(n, p * (p > 0.5 ? 0.99 : 1.05))});
  }
  rows.push_back({"binomial 1000 0.5 (approximation)", true, DRAW(draw_binomial(s, 1000, 0.5)),
                  rounded_normal_binomial(1000, 0.5), rounded_normal_binomial(1000, 0.505)});
  // Includes whole means, means on either side of 8, one with a fractional remainder and one just
  // under the approximation at 85. At 0.3 a 5% error would shift the mean by 0.015, barely five
  // standard errors of 0.0027, so 15% is used there.
  for (double mu : {0.3, 5.0, 5.5, 7.99, 8.0, 20.25, 84.9}) {
    rows.push_back({"Poisson " + std::to_string(mu), true, [mu](RngStream* s) { return draw_poisson(s, mu); },
                    poisson_law(mu), poisson_law(mu * (mu < 1 ? 1.15 : 1.05))});
  }
  for (double mu : {85.0, 1000.0}) {
    rows.push_back({"Poisson " + std::to_string(mu) + " (approximation)", true,
                    [mu](RngStream* s) { return draw_poisson(s, mu); }, rounded_normal_poisson(mu),
                    rounded_normal_poisson(mu * 1.02)});
  }
  check(rows);
}

// Geometric 0.0005 is computed from one logarithm while 0.001 counts trials. In the table rows the
// temporary vector lives until the draw returns, so the pointer passed stays valid.
TEST(VariateLaws, OtherCounts) {
  check({
      {"Bernoulli 0.3", true, DRAW(draw_bernoulli(s, 0.3)), binomial_law(1, 0.3), binomial_law(1, 0.32)},
      {"geometric 0.0005", true, DRAW(draw_geometric(s, 0.0005)), geometric_law(0.0005), geometric_law(0.00053)},
      {"geometric 0.001", true, DRAW(draw_geometric(s, 0.001)), geometric_law(0.001), geometric_law(0.00106)},
      {"geometric 0.3", true, DRAW(draw_geometric(s, 0.3)), geometric_law(0.3), geometric_law(0.31)},
      {"hypergeometric 50 20 10", true, DRAW(draw_hypergeometric(s, 50, 20, 10)), hypergeometric_law(50, 20, 10),
       hypergeometric_law(50, 21, 10)},
      {"hypergeometric 10 10 4", true, DRAW(draw_hypergeometric(s, 10, 10, 4)), hypergeometric_law(10, 10, 4),
       hypergeometric_law(10, 9, 4)},
      {"negative binomial 0.5 2", true, DRAW(draw_negbinomial(s, 0.5, 2)), negative_binomial_law(0.5, 2),
       negative_binomial_law(0.52, 2)},
      {"negative binomial 0.1 0.5", true, DRAW(draw_negbinomial(s, 0.1, 0.5)), negative_binomial_law(0.1, 0.5),
       negative_binomial_law(0.1, 0.53)},
      {"negative binomial 0.01 3", true, DRAW(draw_negbinomial(s, 0.01, 3)), negative_binomial_law(0.01, 3),
       negative_binomial_law(0.0105, 3)},
      {"table", true, DRAW(draw_from_table(s, 3, std::vector<double>({0.2, 0.3, 0.5}).data())),
       table_law({0.2, 0.3, 0.5}), table_law({0.21, 0.3, 0.49})},
      {"table short of 1", true, DRAW(draw_from_table(s, 2, std::vector<double>({0.2, 0.3}).data())),
       table_law({0.2, 0.3}), table_law({0.2, 0.32})},
  });
}

// The triangle's 0 and 1 put the peak at an end, where one side vanishes. The exponential is
// checked as a gamma of shape 1, its wrong law differing in scale.
TEST(VariateLaws, ExponentialCauchyTriangleWeibull) {
  check({
      {"exponential", false, DRAW(draw_exponential(s)), gamma_law(1), gamma_law(1, 1.03)},
      {"Cauchy", false, DRAW(draw_cauchy(s)), {[](double x) { return gsl_cdf_cauchy_P(x, 1); }}, {[](double x) {
         return gsl_cdf_cauchy_P(x, 1.1);
       }}},
      {"triangle 0", false, DRAW(draw_triangle(s, 0)), triangle_law(0), triangle_law(0.03)},
      {"triangle 0.3", false, DRAW(draw_triangle(s, 0.3)), triangle_law(0.3), triangle_law(0.33)},
      {"triangle 1", false, DRAW(draw_triangle(s, 1)), triangle_law(1), triangle_law(0.97)},
      {"Weibull 0.5 2", false, DRAW(draw_weibull(s, 0.5, 2)), weibull_law(0.5, 2), weibull_law(0.53, 2)},
      {"Weibull 3 1", false, DRAW(draw_weibull(s, 3, 1)), weibull_law(3, 1), weibull_law(3, 1.01)},
  });
}

#else
// Without GSL the suite fails instead of passing with none of the laws compared.
TEST(VariateLaws, NeedGsl) {
  FAIL() << "GSL (libgsl-dev) is missing: run scripts/setup.sh --tests and configure again";
}
#endif

}  // namespace
}  // namespace kovdorv
