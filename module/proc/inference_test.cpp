// The soundness of the covariance the inference reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "module/proc/inference.h"

namespace kovdorv {
namespace {

// The soundness of the inverse: a matrix with a negative eigenvalue is not
// positive semi-definite (status 1), a singular one that is (eigenvalues 2
// and 0) is sound, a negative variance or a rank below p is status 2.
TEST(CovarianceStatus, ByTheEigenvaluesOfTheInverse) {
  struct Case {
    std::vector<double> inverse;
    std::int32_t rank;
    std::int32_t status;
    bool not_psd;
  } cases[] = {
      {{2, 0.5, 0.5, 1}, 2, 0, false}, {{1, 1, 1, 1}, 2, 0, false},  // eigenvalues 2 and 0
      {{1, 2, 2, 1}, 2, 1, true},                                    // eigenvalues 3 and -1
      {{-1, 0, 0, 1}, 2, 2, true},                                   // a negative variance
      {{1, 0, 0, 0}, 1, 2, false},                                   // a parameter left out
  };
  for (const Case& c : cases) {
    ProcOptionsRun options;
    FitResults r;
    r.estimates = {1, 1};
    r.inverse = c.inverse;
    r.pivot = {'1', c.rank == 2 ? '1' : '0'};
    r.rank = c.rank;
    r.obs_used = 10;
    r.sse = 1;
    r.sum_wy2 = 20;
    r.sum_wy = 10;
    r.sum_weight = 10;
    compute_inference(options, r);
    EXPECT_EQ(r.covariance_status, c.status) << c.inverse[1];
    EXPECT_EQ(r.covariance_not_psd, c.not_psd) << c.inverse[1];
  }
}

// A fit of two parameters at (1, 1) with the inverse A = [[4, 1], [1, 1]]
// and a sum of squares of 1 over `obs_used` observations.
FitResults two_parameter_fit(std::int32_t obs_used) {
  FitResults r;
  r.estimates = {1, 1};
  r.inverse = {4, 1, 1, 1};
  r.pivot = {'1', '1'};
  r.rank = 2;
  r.obs_used = obs_used;
  r.sse = 1;
  r.sum_wy2 = 20;
  r.sum_wy = 6;
  r.sum_weight = obs_used;
  return r;
}

// SIGSQ= fixes the error variance whatever its value. With A = [[4, 1],
// [1, 1]] and the estimates (1, 1): the standard errors are sqrt(4 s2) and
// sqrt(s2); t = 1 / se, its p-value from t with one error degree of freedom
// (three observations), or from the normal distribution with none (two),
// where the limits, which need a t quantile, are missing. SIGSQ=0 gives
// standard errors of 0, limits at the estimate and no test; a negative value
// negative variances: no standard error, and the covariance is unsound. A
// standard error below 1.491668147e-154 gives no test either.
TEST(ParameterTests, KnownErrorVariance) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double sigsq;
    std::int32_t obs_used;
    double se0, t0, p0, lower0;
    std::int32_t status;
  } cases[] = {
      {"0", 0, 3, 0, nan, nan, 1, 0},
      {"negative", -1, 3, nan, nan, nan, nan, 2},
      {"one error df", 2, 3, std::sqrt(8.0), 1 / std::sqrt(8.0), 1 - 2 * std::atan(1 / std::sqrt(8.0)) / M_PI,
       1 - 12.706204736174707 * std::sqrt(8.0), 0},
      {"no error df", 2, 2, std::sqrt(8.0), 1 / std::sqrt(8.0), std::erfc(1 / std::sqrt(16.0)), nan, 0},
      {"tiny", 1e-320, 3, std::sqrt(4 * 1e-320), nan, nan, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcOptionsRun options;
    options.sigsq_given = true;
    options.sigsq = c.sigsq;
    FitResults r = two_parameter_fit(c.obs_used);
    compute_inference(options, r);
    const auto same = [](double got, double want) {
      if (std::isnan(want)) return std::isnan(got);
      return std::fabs(got - want) <= 1e-14 * std::max(1.0, std::fabs(want));
    };
    EXPECT_TRUE(same(r.std_errors[0], c.se0)) << r.std_errors[0];
    EXPECT_TRUE(same(r.t_values[0], c.t0)) << r.t_values[0];
    EXPECT_TRUE(same(r.p_values[0], c.p0)) << r.p_values[0];
    EXPECT_TRUE(same(r.lower[0], c.lower0)) << r.lower[0];
    EXPECT_EQ(r.covariance_status, c.status);
  }
}

// The correlations of the estimates need an error variance: with one error
// degree of freedom, or none and SIGSQ=, A = [[4, 1], [1, 1]] gives the
// correlation 1/sqrt(4) = 0.5; with none and no SIGSQ= all are missing.
TEST(Correlations, MissingWithoutAnErrorVariance) {
  struct Case {
    std::int32_t obs_used;
    bool sigsq_given;
    bool missing;
  } cases[] = {{3, false, false}, {2, true, false}, {2, false, true}};
  for (const Case& c : cases) {
    ProcOptionsRun options;
    options.sigsq_given = c.sigsq_given;
    options.sigsq = 2;
    FitResults r = two_parameter_fit(c.obs_used);
    compute_inference(options, r);
    ASSERT_EQ(r.corr.size(), 4u);
    if (c.missing) {
      for (double v : r.corr) EXPECT_TRUE(std::isnan(v)) << c.obs_used;
    } else {
      EXPECT_DOUBLE_EQ(r.corr[1], 0.5) << c.obs_used;
      EXPECT_DOUBLE_EQ(r.corr[2], 0.5) << c.obs_used;
      EXPECT_DOUBLE_EQ(r.corr[0], 1.0) << c.obs_used;
    }
  }
}

}  // namespace
}  // namespace kovdorv
