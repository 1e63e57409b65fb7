// The empirical quantile against R's quantile(type = 2) on small samples
// whose levels land on, just off and between the order statistics.
#include "platform/bootstat/bootstat.h"

#include <gtest/gtest.h>

#include <cmath>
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

}  // namespace
}  // namespace kov
