// The pivotal statistics of the profile rows against their closed forms
// (tau = sign(B - est) sqrt((A - S) / s2), delta = (B - est) / se), the t
// quantiles of the confidence curve against published table values, and
// the jackknife's observation numbers with unused observations among them.
#include <gtest/gtest.h>

#include <cmath>

#include "module/resample/profile_statistics.h"

namespace kovdorv {
namespace {

// S = 1.7, df = 17: s2 = 0.1.
const ProfileReference kRef = profile_reference(1.7, 17, 1e3);
constexpr double kEst = 3.0, kSe = 0.25;

RefitOutcome refit(double sse, double value) { return {true, true, sse, value}; }

TEST(ProfileStatistics, DataSetRowStatistics) {
  struct Case {
    const char* name;
    RefitOutcome r;
    double point;
    double lstat, wstat;  // NaN: missing
  } cases[] = {
      // (A - S) / s2 = 4: |tau| = 2, its sign that of B - est.
      {"above the estimate", refit(2.1, 3.5), 2.0, 2.0, 2.0},
      {"below the estimate", refit(2.1, 2.5), -2.0, -2.0, -2.0},
      // The grid point at the estimate is 0 even with an SSE a little above S.
      {"at the estimate", refit(1.7 + 1e-9, 3.0), 0.0, 0.0, 0.0},
      // A refit below the reference has no likelihood-ratio pivot.
      {"below the reference SSE", refit(1.6, 3.5), 2.0, NAN, 2.0},
      {"failed refit", {false, false, 0, 0}, 1.0, NAN, NAN},
      {"no observations", {true, false, 0, 3.5}, 2.0, NAN, 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProfileDataStats s = profile_data_stats(c.r, c.point, kEst, kSe, kRef);
    if (std::isnan(c.lstat)) EXPECT_TRUE(std::isnan(s.lstat));
    else EXPECT_NEAR(s.lstat, c.lstat, 1e-14);
    if (std::isnan(c.wstat)) EXPECT_TRUE(std::isnan(s.wstat));
    else EXPECT_EQ(s.wstat, c.wstat);
  }
}

TEST(ProfileStatistics, SeriesRowsAndReachOfTheReferenceLines) {
  const ProfileJackknifeSeries s = profile_series(
      ProfileRowKind::Profile, {refit(2.1, 3.5), refit(1.6, 3.5), {false, false, 0, 0}}, kEst, kSe, kRef);
  ASSERT_EQ(s.rows.size(), 3u);
  const ProfileJackknifeOutputStatistics& a = s.rows[0];
  EXPECT_EQ(a.stat_type, 1);
  EXPECT_EQ(a.observation, -1);
  EXPECT_NEAR(a.lr_stat, 2.0, 1e-14);
  EXPECT_EQ(a.wald_stat, 2.0);
  EXPECT_NEAR(a.x_value, 2.0, 1e-14);
  EXPECT_NEAR(a.upper_wald, 3.5, 1e-14);
  EXPECT_NEAR(a.lower_wald, 2.5, 1e-14);
  EXPECT_NEAR(a.percent_change, 100.0 / 6.0, 1e-12);
  EXPECT_EQ(a.parameter_value, 3.5);
  EXPECT_EQ(a.reference_value, kEst);
  // Below the reference SSE: only the Wald statistic is left.
  const ProfileJackknifeOutputStatistics& b = s.rows[1];
  EXPECT_TRUE(std::isnan(b.lr_stat) && std::isnan(b.x_value) && std::isnan(b.upper_wald) && std::isnan(b.lower_wald));
  EXPECT_EQ(b.wald_stat, 2.0);
  // A failed refit: a row of missing values.
  EXPECT_TRUE(std::isnan(s.rows[2].parameter_value) && std::isnan(s.rows[2].percent_change));
  // t quantiles with 17 df (R qt(c(.995, .975, .95, .9), 17)).
  EXPECT_NEAR(s.quantiles.t_995, 2.898230519677, 1e-9);
  EXPECT_NEAR(s.quantiles.t_975, 2.109815577833, 1e-9);
  EXPECT_NEAR(s.quantiles.t_95, 1.739606726075, 1e-9);
  EXPECT_NEAR(s.quantiles.t_90, 1.333379389722, 1e-9);
  // |tau| = 2 passes the 80 and 90 per cent lines only.
  EXPECT_FALSE(s.reach_99);
  EXPECT_FALSE(s.reach_95);
  EXPECT_TRUE(s.reach_90);
  EXPECT_TRUE(s.reach_80);
}

TEST(ProfileStatistics, JackknifeRowsAndDegenerateReferences) {
  // Observations 3 and 7 of 10 not used: the fourth refit leaves out 5.
  std::vector<std::uint8_t> used = {0xDD, 0xC0};  // 1101 1101 11..
  const std::vector<std::int32_t> numbers = jackknife_observation_numbers(used, 10);
  EXPECT_EQ(numbers, (std::vector<std::int32_t>{1, 2, 4, 5, 6, 8, 9, 10}));

  const ProfileJackknifeSeries j =
      profile_series(ProfileRowKind::Jackknife, {refit(1.5, 2.7), refit(1.6, 0.0)}, 0.0, kSe, kRef, numbers);
  EXPECT_EQ(j.rows[1].observation, 2);
  EXPECT_EQ(j.rows[1].stat_type, 2);
  EXPECT_TRUE(std::isnan(j.rows[0].lr_stat) && std::isnan(j.rows[0].wald_stat));
  EXPECT_EQ(j.rows[0].parameter_value, 2.7);
  EXPECT_TRUE(std::isnan(j.rows[0].percent_change));  // an estimate of 0 has no percentage change

  // No error degrees of freedom: no s2, no quantiles, no likelihood-ratio pivot.
  const ProfileReference none = profile_reference(1.7, 0, 1e3);
  const ProfileJackknifeSeries p = profile_series(ProfileRowKind::Profile, {refit(2.1, 3.5)}, kEst, kSe, none);
  EXPECT_TRUE(std::isnan(none.s2));
  EXPECT_TRUE(std::isnan(p.quantiles.t_975));
  EXPECT_TRUE(std::isnan(p.rows[0].lr_stat));
  EXPECT_EQ(p.rows[0].wald_stat, 2.0);
}

// The statistics have no units: the data times c (SSEs times c^2) and the
// parameter times d give the same tau and delta for c and d far below 1e-8,
// where fixed thresholds once left them missing. Only an exact reference fit
// (its SSE at the rounding level of sum w y^2) or a standard error within
// the estimate's rounding has none.
TEST(ProfileStatistics, NoUnitsInTheThresholds) {
  for (double c : {1e-150, 1e-12, 1.0, 1e12})
    for (double d : {1e-150, 1e-20, 1.0, 1e20}) {
      SCOPED_TRACE("data x " + std::to_string(c) + " parameter x " + std::to_string(d));
      const ProfileReference ref = profile_reference(1.7 * c * c, 17, 1e3 * c * c);
      const ProfileDataStats s = profile_data_stats(refit(2.1 * c * c, 3.5 * d), 2.0, kEst * d, kSe * d, ref);
      EXPECT_NEAR(s.lstat, 2.0, 1e-12);
      EXPECT_NEAR(s.wstat, 2.0, 1e-12);
      const ProfileJackknifeSeries p =
          profile_series(ProfileRowKind::Profile, {refit(2.1 * c * c, 3.5 * d)}, kEst * d, kSe * d, ref, {});
      EXPECT_NEAR(p.rows[0].lr_stat, 2.0, 1e-12);
      EXPECT_NEAR(p.rows[0].percent_change, 100.0 / 6, 1e-12);
    }
  // An exact reference fit: a sum of squares of 1e-30 against a total of 1
  // (residuals of 1e-15 of the data, at their rounding) has no s2.
  const ProfileReference exact = profile_reference(1e-30, 17, 1.0);
  EXPECT_EQ(exact.s2, 0.0);
  EXPECT_TRUE(std::isnan(profile_data_stats(refit(2e-30, 3.5), 2.0, kEst, kSe, exact).lstat));
  // 1e-24 of the same total is a fit, with s2.
  EXPECT_GT(profile_reference(1e-24, 17, 1.0).s2, 0.0);
  struct {
    double se, est;
    bool usable;
  } errors[] = {{7.2e-19, 6.4e-13, true}, {1e-300, 0.0, true}, {1e-9, 1e6, true},  {1e-11, 1e6, false},
                {0.0, 1.0, false},        {NAN, 1.0, false},   {-1.0, 1.0, false}, {INFINITY, 1.0, false}};
  for (const auto& e : errors) EXPECT_EQ(standard_error_usable(e.se, e.est), e.usable) << e.se << " about " << e.est;
}

}  // namespace
}  // namespace kovdorv
