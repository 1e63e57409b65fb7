#include "module/numeric/distributions.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "module/numeric/elementary.h"
#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

struct Row {
  std::string fn;
  double a1, a2, a3, value;
};

std::vector<Row> load_reference() {
  std::string here = __FILE__;
  here = here.substr(0, here.find_last_of('/') + 1);
  std::vector<std::string> paths = {"testdata/distributions_reference.csv",
                                    here + "testdata/distributions_reference.csv"};
  if (const char* src = std::getenv("KOV_SOURCE_DIR")) {
    paths.push_back(std::string(src) + "/module/numeric/testdata/distributions_reference.csv");
  }
  for (const auto& p : paths) {
    std::ifstream in(p);
    if (!in) continue;
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#' || line.rfind("function,", 0) == 0) continue;
      std::stringstream ss(line);
      Row r;
      std::string f[5];
      for (auto& s : f) std::getline(ss, s, ',');
      r.fn = f[0];
      r.a1 = std::strtod(f[1].c_str(), nullptr);
      r.a2 = std::strtod(f[2].c_str(), nullptr);
      r.a3 = std::strtod(f[3].c_str(), nullptr);
      r.value = std::strtod(f[4].c_str(), nullptr);
      rows.push_back(r);
    }
    return rows;
  }
  return {};
}

double rel_err(double got, double want) {
  if (want == 0) return std::fabs(got);
  return std::fabs(got - want) / std::fabs(want);
}

// Every function against the mpmath table (testdata/gen_reference.py).
// Distribution functions to 1e-13 relative; the normal tails beyond |x| = 5
// lose about x^2 ulps in exp(-x^2/2) (the exponent is formed in one piece),
// so there the bound grows with x^2. Quantiles to 1e-10 relative.
TEST(Distributions, AgreeWithReferenceTable) {
  testing::NumericHost host;
  const std::vector<Row> rows = load_reference();
  ASSERT_GT(rows.size(), 150u);
  int checked = 0;
  for (const Row& r : rows) {
    double got = 0, tol = 1e-13;
    const double tail_tol = std::fmax(1e-13, 4e-16 * r.a1 * r.a1);
    if (r.fn == "normal_cdf") {
      got = compute_normal_cdf(r.a1);
      tol = tail_tol;
    } else if (r.fn == "normal_quantile") {
      got = compute_normal_quantile(r.a1);
      tol = 1e-10;
    } else if (r.fn == "log_lower" || r.fn == "log_upper") {
      double lo, up, d;
      ASSERT_EQ(compute_normal_log_tails(r.a1, &lo, &up, &d), 0);
      got = r.fn == "log_lower" ? lo : up;
      tol = tail_tol;
      EXPECT_NEAR(d, -0.5 * r.a1 * r.a1 - 0.9189385332046728, 1e-15 * (1 + r.a1 * r.a1));
    } else if (r.fn == "mills") {
      ASSERT_EQ(compute_mills_ratio(r.a1, &got), 0) << r.a1;
      tol = r.a1 < 5 ? tail_tol : 1e-14;
    } else if (r.fn == "log1p") {
      got = compute_log1p(r.a1);
      tol = 4e-16;
    } else if (r.fn == "log_gamma") {
      got = compute_log_gamma(r.a1);
      tol = 1e-14;
    } else if (r.fn == "log_beta") {
      got = compute_log_beta(r.a1, r.a2);
      tol = 1e-13;
    } else if (r.fn == "incbeta") {
      double dens;
      ASSERT_EQ(compute_incomplete_beta(r.a1, r.a2, r.a3, &got, &dens), 0);
      // The density is exp of a sum of large logarithms: its relative error
      // is about that sum times the rounding unit.
      const double terms = std::fabs((r.a2 - 1) * std::log(r.a1)) + std::fabs((r.a3 - 1) * std::log1p(-r.a1)) +
                           std::fabs(compute_log_beta(r.a2, r.a3));
      tol = std::fmax(1e-13, 2e-16 * terms);
    } else if (r.fn == "beta_quantile") {
      ASSERT_EQ(compute_beta_quantile(r.a1, r.a2, r.a3, &got), 0);
      tol = 1e-10;
    } else if (r.fn == "t_quantile") {
      ASSERT_EQ(compute_t_quantile(r.a1, r.a2, &got), 0);
      // Near the median the series to the fifth order answers, whose t^5
      // coefficient -(1 - b)(1 + b)/40 (b = 1/df) is (1 + b)^2/20 from the
      // exact one: at |t| < 0.0032 that moves t by at most 1.9e-11 of itself.
      tol = std::fabs(r.a1 - 0.5) < 0.001 ? 2e-11 : 1e-10;
    } else if (r.fn == "t_pvalue") {
      got = compute_t_pvalue(r.a1, static_cast<int32_t>(r.a2));
      // df/(t^2+df) rounds in its last bit; near 1 that is a relative error
      // of 1e-16/(1-x) in the complement the ratio is formed from.
      tol = std::fmax(1e-13, 1e-16 * (r.a1 + r.a2) / r.a1 * 0.5);
    } else if (r.fn == "f_pvalue") {
      got = compute_f_pvalue(r.a1, r.a2, r.a3);
    } else if (r.fn == "f_quantile") {
      ASSERT_EQ(compute_f_quantile(r.a1, r.a2, r.a3, &got), 0);
      tol = 1e-10;
    } else if (r.fn == "inverse_gaussian_cdf") {
      got = compute_inverse_gaussian_cdf(r.a1, r.a2);
      tol = std::fmax(1e-13, 4e-16 * r.a2);  // exp(2 lambda - d^2) cancels terms of size lambda
    } else if (r.fn == "beta_log_lower" || r.fn == "beta_log_upper") {
      BetaDistribution d;
      d.point = r.a1;
      d.a = r.a2;
      d.b = r.a3;
      ASSERT_EQ(evaluate_beta_distribution(&d), 0);
      got = r.fn == "beta_log_lower" ? d.log_lower : d.log_upper;
      tol = 1e-12;
    } else if (r.fn == "beta_upper_tail") {
      got = compute_beta_upper_tail(r.a1, static_cast<int32_t>(r.a2));
    } else {
      ADD_FAILURE() << "unknown function " << r.fn;
      continue;
    }
    ++checked;
    EXPECT_LE(rel_err(got, r.value), tol)
        << r.fn << "(" << r.a1 << ", " << r.a2 << ", " << r.a3 << ") = " << got << ", want " << r.value;
  }
  EXPECT_EQ(checked, static_cast<int>(rows.size()));
  EXPECT_TRUE(host.raised.empty());
}

TEST(Distributions, NormalEdgeValues) {
  testing::NumericHost host;
  EXPECT_EQ(compute_normal_cdf(0), 0.5);
  EXPECT_EQ(compute_normal_cdf(-37.7), 0.0);
  EXPECT_EQ(compute_normal_cdf(8.3), 1.0);
  EXPECT_EQ(compute_normal_quantile(0), -37.64030867301702);
  EXPECT_EQ(compute_normal_quantile(1), 7.941345326170997);
  double lo, up, d;
  ASSERT_EQ(compute_normal_log_tails(0, &lo, &up, &d), 0);
  EXPECT_DOUBLE_EQ(lo, std::log(0.5));
  EXPECT_DOUBLE_EQ(up, std::log(0.5));
  EXPECT_EQ(d, -0.9189385332046728);
  double r;
  EXPECT_EQ(compute_mills_ratio(-20, &r), 0);
  EXPECT_NEAR(r / std::exp(200 + 0.9189385332046728), 1, 1e-14);
  EXPECT_EQ(compute_erf(2000), 1.0);
  EXPECT_EQ(compute_erfc(-2000), 2.0);
  EXPECT_NEAR(compute_normal_difference(1.00001, 1.0, 0.00001), compute_normal_cdf(1.00001) - compute_normal_cdf(1.0),
              1e-15);
}

TEST(Distributions, GammaAndBetaSentinelsAndExactValues) {
  EXPECT_EQ(compute_log_gamma(1), 0);
  EXPECT_EQ(compute_log_gamma(2), 0);
  EXPECT_EQ(compute_log_gamma(0), -99);
  EXPECT_EQ(compute_log_gamma(-3), -99);
  EXPECT_EQ(compute_log_gamma(std::nan("")), -99);
  EXPECT_EQ(compute_log_beta(0, 2), 99);
  EXPECT_EQ(compute_log_beta(1, 1), 0);
  double out;
  EXPECT_EQ(compute_log_multigamma(3.7, 1, &out), 0);
  EXPECT_DOUBLE_EQ(out, compute_log_gamma(3.7));
  EXPECT_EQ(compute_log_multigamma(5.0, 3, &out), 0);  // 3 ln(pi)/2 + lnG(5) + lnG(4.5) + lnG(4)
  EXPECT_NEAR(out, 1.5 * std::log(M_PI) + std::lgamma(5.0) + std::lgamma(4.5) + std::lgamma(4.0), 1e-13);
  EXPECT_EQ(compute_log_multigamma(1, 3, &out), 1);
  EXPECT_TRUE(is_missing(out));
}

TEST(Distributions, IncompleteBetaStatusesAndClosedForms) {
  testing::NumericHost host;
  double r = 7, d = 7;
  ASSERT_EQ(compute_incomplete_beta(0.3, 2.5, 1, &r, &d), 0);
  EXPECT_NEAR(r, std::pow(0.3, 2.5), 1e-15);
  ASSERT_EQ(compute_incomplete_beta(0.3, 1, 3.5, &r, &d), 0);
  EXPECT_NEAR(r, 1 - std::pow(0.7, 3.5), 1e-15);
  ASSERT_EQ(compute_incomplete_beta(0.5, 123.25, 123.25, &r, &d), 0);
  EXPECT_NEAR(r, 0.5, 1e-13);
  // A shape beyond 32 bits: status 1, the outputs left as they were (every
  // caller tests for any status but 0).
  r = d = 7;
  EXPECT_EQ(compute_incomplete_beta(0.5, 3e9, 2, &r, &d), 1);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(d, 7);
  EXPECT_EQ(compute_incomplete_beta(1.5, 2, 2, &r, &d), -1);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(d, 0);
  // Huge shapes stay usable (the fraction or the normal approximation).
  ASSERT_EQ(compute_incomplete_beta(0.5, 2e9, 2e9, &r, &d), 0);
  EXPECT_NEAR(r, 0.5, 1e-9);
  double x = 5;
  EXPECT_EQ(compute_beta_quantile(0, 2, 3, &x), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(compute_beta_quantile(1, 2, 3, &x), 0);
  EXPECT_EQ(x, 1);
  EXPECT_TRUE(host.raised.empty());
}

TEST(Distributions, TAndFEdgeValues) {
  double t = 9;
  EXPECT_EQ(compute_t_quantile(0, 5, &t), 1);
  EXPECT_EQ(compute_t_quantile(0.3, 0, &t), 1);
  EXPECT_EQ(t, 9);
  EXPECT_EQ(compute_t_quantile(0.5, 0.5, &t), 0);  // df < 1: beta branch
  EXPECT_EQ(t, 0);
  EXPECT_EQ(compute_t_pvalue(1, 0), -2);
  EXPECT_EQ(compute_f_pvalue(0, 3, 10), 1);
  EXPECT_EQ(compute_f_pvalue(-1, 3, 10), -1);
  EXPECT_EQ(compute_f_pvalue(1e308, 3, 1e-10), 0);
  double f = 0;
  EXPECT_EQ(compute_f_quantile(1, 3, 10, &f), 1);
  EXPECT_EQ(f, -1);
  EXPECT_EQ(compute_f_quantile(0, 3, 10, &f), 0);
  EXPECT_EQ(f, 0);
  EXPECT_TRUE(is_missing(compute_beta_upper_tail(2, 1)));
  EXPECT_TRUE(is_missing(compute_beta_upper_tail(1e155, 10)));
  EXPECT_EQ(compute_beta_upper_tail(0, 10), 1);
}

// The upper tail of a constraint row's test is 1 minus the ratio
// I_y(1/2, (n - 1)/2), y = x^2/n: within the spacing of the doubles below 1
// (1.1e-16) of the tail, so that a tail below that rounding comes out as 0 or
// the rounding, and a tail near 1 (a small y) keeps its digits. References:
// R 4.2.2, pbeta(y, 0.5, (n - 1)/2, lower.tail = FALSE).
TEST(Distributions, BetaUpperTailIsOneMinusTheRatio) {
  testing::NumericHost host;
  struct Row {
    double x;
    int32_t n;
    double tail;
  };
  for (const Row& r : {Row{std::sqrt(50.0), 100, 1.4071987346331781e-16}, Row{3, 10, 8.5380512231662542e-06},
                       Row{1e-6, 10, 0.99999926375552572}})
    EXPECT_NEAR(compute_beta_upper_tail(r.x, r.n), r.tail, 1.2e-16) << r.x << " " << r.n;
  EXPECT_EQ(compute_beta_upper_tail(10, 5), 0) << "beyond the support";
}

// Near the median the t quantile is the root of the series to the fifth
// order, t - (1 + b)/6 t^3 - (1 - b)(1 + b)/40 t^5 = a (b = 1/df, a = (p -
// 1/2) over the density at 0), to the rounding of a. The roots: 50-digit
// arithmetic (mpmath findroot); the exact quantiles differ from them by 1.3e-11
// (df = 1), 1.7e-12 and 1.2e-12 of themselves.
TEST(Distributions, TQuantileNearTheMedianIsTheFifthOrderSeries) {
  struct Row {
    double p, df, root;
  };
  for (const Row& r : {Row{0.5009, 1, 0.002827440922816319}, Row{0.5009, 10, 0.002312982500041974},
                       Row{0.4993, 3, -0.0019044908675022363}}) {
    double t = 0;
    ASSERT_EQ(compute_t_quantile(r.p, r.df, &t), 0);
    EXPECT_NEAR(t, r.root, 1e-14 * std::fabs(r.root)) << r.p << " " << r.df;
  }
}

}  // namespace
}  // namespace kovdorv

namespace kovdorv {
namespace {

TEST(BetaDistributionRecord, QuantilesDensityAndStatuses) {
  testing::NumericHost host;
  for (auto [p, a, b, flags] : {std::tuple{0.3, 2.0, 3.0, 4}, std::tuple{1e-200, 2.0, 3.0, 4},
                                std::tuple{1e-50, 0.5, 7.0, 8}, std::tuple{0.999, 4.0, 0.5, 4}}) {
    BetaDistribution d;
    d.a = a;
    d.b = b;
    d.flags = flags;
    (flags == 4 ? d.lower_prob : d.upper_prob) = p;
    d.tolerance = 1e-12;
    ASSERT_EQ(evaluate_beta_distribution(&d), 0) << p;
    BetaDistribution t;
    t.a = a;
    t.b = b;
    t.point = d.point;
    ASSERT_EQ(evaluate_beta_distribution(&t), 0);
    const double got = flags == 4 ? t.log_lower : t.log_upper;
    EXPECT_NEAR(got / std::log(p), 1, 1e-7) << p;
  }
  BetaDistribution e;
  e.a = 2;
  e.b = 3;
  e.flags = 4;
  e.lower_prob = 1;
  EXPECT_EQ(evaluate_beta_distribution(&e), 0);
  EXPECT_EQ(e.point, 1);
  e.flags = 2;
  e.point = 0.25;
  EXPECT_EQ(evaluate_beta_distribution(&e), 0);
  EXPECT_NEAR(e.log_density, std::log(12 * 0.25 * 0.75 * 0.75), 1e-14);
  e.point = 0;
  EXPECT_EQ(evaluate_beta_distribution(&e), 0);
  EXPECT_TRUE(is_missing(e.log_density));
  e.flags = 1;
  e.point = 1.5;
  EXPECT_EQ(evaluate_beta_distribution(&e), 1);
  e.a = -1;
  e.point = 0.5;
  EXPECT_EQ(evaluate_beta_distribution(&e), 1);
}

TEST(NormalMixture, TailsQuantilesAndStatuses) {
  testing::NumericHost host;
  {  // one component of weight 3 is the standard normal
    double w = 3, m = 0, s = 1;
    NormalMixture mx;
    mx.count = 1;
    mx.weights = &w;
    mx.means = &m;
    mx.std_devs = &s;
    mx.point = 1.2;
    ASSERT_EQ(evaluate_normal_mixture(&mx), 0);
    EXPECT_EQ(w, 1);
    double lo, up, d;
    compute_normal_log_tails(1.2, &lo, &up, &d);
    EXPECT_NEAR(mx.log_lower, lo, 1e-15);
    EXPECT_NEAR(mx.log_upper, up, 1e-15);
    EXPECT_NEAR(mx.log_density, d, 1e-15);
  }
  {  // two components: the quantile meets its tail probability
    std::vector<double> w = {0.3, 0.7}, m = {2, -1}, s = {0.5, 2};
    NormalMixture mx;
    mx.count = 2;
    mx.weights = w.data();
    mx.means = m.data();
    mx.std_devs = s.data();
    mx.mode = 2;
    mx.lower_prob = 0.9;
    ASSERT_EQ(evaluate_normal_mixture(&mx), 0);
    EXPECT_EQ(m, (std::vector<double>{-1, 2}));  // sorted by mean, weights along
    EXPECT_EQ(w, (std::vector<double>{0.7, 0.3}));
    const double x = mx.point;
    const double F = 0.7 * compute_normal_cdf((x + 1) / 2) + 0.3 * compute_normal_cdf((x - 2) / 0.5);
    EXPECT_NEAR(F, 0.9, 1e-12);
    mx.mode = 4;
    mx.upper_prob = 1e-6;
    ASSERT_EQ(evaluate_normal_mixture(&mx), 0);
    const double y = mx.point;
    const double S = 0.7 * compute_normal_cdf(-(y + 1) / 2) + 0.3 * compute_normal_cdf(-(y - 2) / 0.5);
    EXPECT_NEAR(S / 1e-6, 1, 1e-9);
  }
  {  // a zero standard deviation is taken as 1.05e-8
    double w = 1, m = 0, s = 0;
    NormalMixture mx;
    mx.count = 1;
    mx.weights = &w;
    mx.means = &m;
    mx.std_devs = &s;
    mx.point = 1e-8;
    ASSERT_EQ(evaluate_normal_mixture(&mx), 0);
    EXPECT_NEAR(std::exp(mx.log_lower), compute_normal_cdf(1e-8 / kTieMargin), 1e-15);
  }
  std::vector<double> w = {1, -1, 1}, m = {0, 0, 0}, s = {1, 1, -1};
  NormalMixture bad;
  bad.count = 3;
  bad.weights = w.data();
  bad.means = m.data();
  bad.std_devs = s.data();
  EXPECT_EQ(evaluate_normal_mixture(&bad), 3 + 1);
  w[1] = 1;
  EXPECT_EQ(evaluate_normal_mixture(&bad), 2 * 3 + 2);
  w = {0, 0, 0};
  EXPECT_EQ(evaluate_normal_mixture(&bad), 10 * 3);
  EXPECT_TRUE(host.raised.empty());
}

}  // namespace
}  // namespace kovdorv
