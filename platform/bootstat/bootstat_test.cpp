// The empirical quantile against R's quantile(type = 2) on small samples
// whose levels land on, just off and between the order statistics.
#include "platform/bootstat/bootstat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "module/abi/constants.h"

namespace kov {
namespace {

TEST(EmpiricalQuantile, MatchesRType2) {
  // x <- c(1, 2, 2, 5); quantile(x, q, type = 2) in R 4.2.2.
  const std::vector<double> x = {1, 2, 2, 5};
  const struct {
    double level, want;
  } cases[] = {{0.0, 1}, {0.1, 1}, {0.25, 1.5}, {0.3, 2}, {0.5, 2}, {0.75, 3.5}, {0.76, 5}, {1.0, 5}};
  for (const auto& c : cases) EXPECT_EQ(empirical_quantile(x, c.level), c.want) << c.level;
  // n q a rounding error away from an integer counts as the integer:
  // 3 * (1/3) is exactly 1 here, 10 * 0.7 is 7.000000000000001.
  const std::vector<double> y = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(empirical_quantile(y, 0.7), 7.5);  // R: 7.5
  EXPECT_EQ(empirical_quantile(std::vector<double>{4, 8, 9}, 1.0 / 3), 6.0);
  EXPECT_TRUE(std::isnan(empirical_quantile(std::vector<double>{}, 0.5)));
}

// A level a few rounding errors off k / n counts as k / n however large n
// is: with 1000 values, 0.025 and 0.975 give (x(25) + x(26)) / 2 and
// (x(975) + x(976)) / 2 (R: quantile(1:1000, c(0.025, 0.975), type = 2) is
// 25.5, 975.5) from either side; a level clearly between two order
// statistics still gives the next one.
TEST(EmpiricalQuantile, LevelsARoundingErrorOffKOverNAverage) {
  std::vector<double> x(1000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i + 1);
  auto off = [](double level, int ulps) {
    for (int k = 0; k < std::abs(ulps); ++k) level = std::nextafter(level, ulps < 0 ? 0.0 : 1.0);
    return level;
  };
  for (int ulps : {-8, -3, -1, 0, 1, 3, 8}) {
    EXPECT_EQ(empirical_quantile(x, off(0.025, ulps)), 25.5) << ulps;
    EXPECT_EQ(empirical_quantile(x, off(0.975, ulps)), 975.5) << ulps;
  }
  EXPECT_EQ(empirical_quantile(x, 0.0251), 26);
  EXPECT_EQ(empirical_quantile(x, 0.9749), 975);
}

}  // namespace
}  // namespace kov
