/*
 * Checks which cells of an output row are formed and which stay missing, and their values on
 * numbers easy to work by hand. A table of cases goes through one shared setup, each case changing
 * the observation, weight, variance or residual. Separate tests cover limits without quantiles and
 * the quantile function's bounds.
 */
#include "module/diag/output_cells.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

// One parameter, B = 0.25, g = 2: F = 1; s2 = 4.
struct Case {
  std::string name;
  double observed, weight, s2, t975;
  const double* resid;
  // Which cells are formed: predicted, residual, stdp and mean limits,
  // stdi and individual limits, stdr and student, h.
  bool residual, mean, individual, stdr, h;
};

TEST(OutputCells, WhichCellsAreFormed) {
  const double inverse = 0.25, g = 2.0, own = -1.5;
  const double m = missing_value();
  // The order of the early returns shows here: a bad weight stops after the mean cells, while a
  // missing variance stops before them and so also drops h, though h does not use s2. In the last
  // case 1/w - F = 1 - 1 = 0, so stdr and student stay missing.
  const std::vector<Case> cases = {
      {"ordinary", 13, 0.5, 4, 2.0, nullptr, true, true, true, true, true},
      {"zero weight", 13, 0.0, 4, 2.0, nullptr, true, true, false, false, false},
      {"missing weight", 13, m, 4, 2.0, nullptr, true, true, false, false, false},
      {"missing y", m, 0.5, 4, 2.0, nullptr, false, true, true, false, true},
      {"model's own residual", m, 0.5, 4, 2.0, &own, true, true, true, true, true},
      {"no error variance", 13, 0.5, m, 2.0, nullptr, true, false, false, false, false},
      {"F at least 1/w", 13, 1.0, 4, 2.0, nullptr, true, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCellSettings s;
    s.p = 1;
    s.inverse = &inverse;
    s.s2 = c.s2;
    s.t975 = c.t975;
    s.tq = 3.0;
    const OutputCells o = compute_output_cells(s, 10.0, c.observed, c.weight, &g, c.resid);
    EXPECT_EQ(o.predicted, 10.0);
    EXPECT_EQ(!is_missing(o.residual), c.residual);
    if (c.resid != nullptr) {
      EXPECT_EQ(o.residual, own);
    }
    // One limit from each quantile is sampled: l95m uses t975, uclm uses tq.
    EXPECT_EQ(!is_missing(o.stdp) && !is_missing(o.l95m) && !is_missing(o.uclm), c.mean);
    EXPECT_EQ(!is_missing(o.stdi) && !is_missing(o.l95) && !is_missing(o.ucl), c.individual);
    EXPECT_EQ(!is_missing(o.stdr) && !is_missing(o.student), c.stdr);
    EXPECT_EQ(!is_missing(o.h), c.h);
    // stdi is sqrt(4 * (1 + 2)), stdr is sqrt(4 * (2 - 1)) = 2, student is 3 / 2 and l95m is 10 -
    // 2 * 2.
    if (c.name == "ordinary") {  // F = 1, 1/w = 2
      EXPECT_EQ(o.stdp, 2.0);
      EXPECT_EQ(o.stdi, std::sqrt(12.0));
      EXPECT_EQ(o.stdr, 2.0);
      EXPECT_EQ(o.student, 1.5);
      EXPECT_EQ(o.h, 0.5);
      EXPECT_EQ(o.l95m, 6.0);
      EXPECT_EQ(o.ucl, 10.0 + 3 * std::sqrt(12.0));
    }
  }
}

// Without a quantile the limits are missing while the standard errors stay.
TEST(OutputCells, LimitsNeedTheirQuantile) {
  const double inverse = 0.25, g = 2.0;
  OutputCellSettings s;
  s.p = 1;
  s.inverse = &inverse;
  s.s2 = 4;
  s.t975 = missing_value();
  s.tq = missing_value();
  const OutputCells o = compute_output_cells(s, 10.0, 13.0, 0.5, &g);
  EXPECT_EQ(o.stdp, 2.0);
  EXPECT_TRUE(is_missing(o.l95m) && is_missing(o.u95) && is_missing(o.lclm) && is_missing(o.ucl));
  // The t975 limits are filled before tq is tested, so a missing tq costs only its own four
  // limits.
  s.t975 = 2.0;
  const OutputCells q = compute_output_cells(s, 10.0, 13.0, 0.5, &g);
  EXPECT_EQ(q.l95m, 6.0);
  EXPECT_TRUE(is_missing(q.lclm) && is_missing(q.ucl));
}

TEST(OutputCells, LimitQuantile) {
  // With this many degrees of freedom t is practically normal.
  EXPECT_NEAR(output_limit_quantile(0.05, 1e9), 1.959963984540054, 1e-8);
  EXPECT_TRUE(is_missing(output_limit_quantile(0.05, 0)));
  EXPECT_TRUE(is_missing(output_limit_quantile(1.0, 5)));
}

}  // namespace
}  // namespace kovdorv
