// Grid pieces: near-duplicate removal of a start list, the order of the grid
// points, and feasibility against bounds (strict ones by the epsilon).
#include "module/proc/grid.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kovdorv {
namespace {

TEST(GridTest, DedupeSortsAndDropsNearDuplicates) {
  struct Case {
    std::vector<double> in, out;
    int32_t dropped;
  };
  const Case cases[] = {
      {{2, 1, 1}, {1, 2}, 1},
      {{1, 1, 1, 2}, {1, 2}, 2},
      // Each neighbour is closer than 1e-10: only the last of the chain stays.
      {{1, 1 + 6e-11, 1 + 1.2e-10}, {1 + 1.2e-10}, 2},
      {{3, -1, 2}, {-1, 2, 3}, 0},
  };
  for (const Case& c : cases) {
    std::vector<double> v = c.in;
    EXPECT_EQ(dedupe_start_values(v), c.dropped);
    EXPECT_EQ(v, c.out);
  }
}

TEST(GridTest, FirstParameterVariesFastest) {
  const std::vector<std::vector<double>> lists = {{1, 2}, {3, 4, 5}, {}};
  std::vector<double> p = {0, 0, 9};
  std::vector<std::vector<double>> seen;
  for (int64_t i = 0; i < 6; ++i) {
    grid_point(lists, i, p);
    seen.push_back(p);
  }
  const std::vector<std::vector<double>> want = {{1, 3, 9}, {2, 3, 9}, {1, 4, 9}, {2, 4, 9}, {1, 5, 9}, {2, 5, 9}};
  EXPECT_EQ(seen, want);
}

TEST(GridTest, BoundsHoldWithStrictEpsilon) {
  ParamBound lower{0, 0.0, false, true, "0 < a"};
  ParamBound upper{1, 10.0, true, false, "b <= 10"};
  const std::vector<ParamBound> bounds = {lower, upper};
  EXPECT_TRUE(bounds_hold(bounds, {1e-3, 10}, 1e-8));
  EXPECT_FALSE(bounds_hold(bounds, {0, 5}, 1e-8));       // strict: 0 itself is outside
  EXPECT_FALSE(bounds_hold(bounds, {1e-9, 5}, 1e-8));    // inside by less than the epsilon
  EXPECT_FALSE(bounds_hold(bounds, {1, 10 + 1e-12}, 1e-8));
  EXPECT_FALSE(bounds_hold(bounds, {std::numeric_limits<double>::quiet_NaN(), 5}, 1e-8));
}

}  // namespace
}  // namespace kovdorv
