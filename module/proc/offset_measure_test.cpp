// The relative offset from the factored Jacobian, against closed forms. The
// design is the cubic polynomial in x = 8 ... 12 (condition number 6.9e5, 4.7e11
// for its cross products; R's kappa()) and the residual at the solution is the fourth
// difference (1, -4, 6, -4, 1), which is orthogonal to every cubic in five
// equally spaced points: the solution and its residual are exact in doubles.
// At the solution moved by d, the residual is e - J d, its projection -J d,
// so R = |J d| / sqrt(|J d|^2 + |e|^2).
#include "module/proc/offset_measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "module/proc/covariance_rules.h"

namespace kovdorv {
namespace {

constexpr double kE[5] = {1, -4, 6, -4, 1};

// Rows [J_i, r_i] of the cubic at the solution moved by d (d has 4 entries).
JacobianFactor cubic_factor(const std::vector<double>& d, double weight = 1) {
  JacobianFactor f(4);
  for (int i = 0; i < 5; ++i) {
    const double x = 8 + i;
    double row[5] = {1, x, x * x, x * x * x, 0};
    double jd = 0;
    for (int a = 0; a < 4; ++a) jd += row[a] * d[a];
    row[4] = kE[i] - jd;
    const double root = std::sqrt(weight);
    for (double& v : row) v *= root;
    f.add_row(row);
  }
  return f;
}

double closed_form(const std::vector<double>& d) {
  double jd2 = 0;
  for (int i = 0; i < 5; ++i) {
    const double x = 8 + i;
    const double v = d[0] + d[1] * x + d[2] * x * x + d[3] * x * x * x;
    jd2 += v * v;
  }
  return std::sqrt(jd2 / (jd2 + 70.0));  // |e|^2 = 1 + 16 + 36 + 16 + 1
}

TEST(RelativeOffset, MatchesTheClosedFormFromTheSolutionOutwards) {
  const double tol = 1.110223024625157e-12;
  // At the solution: only rounding, far below any criterion.
  EXPECT_LT(cubic_factor({0, 0, 0, 0}).relative_offset(tol), 1e-13);
  struct Case {
    std::vector<double> d;
    const char* what;
  };
  const Case cases[] = {
      {{1e-9, 0, 0, 0}, "the constant by 1e-9"},
      {{0, 0, 0, 1e-12}, "the cubic term by 1e-12"},
      {{1e-3, -2e-4, 3e-5, -1e-6}, "every term"},
      {{50, 10, -3, 0.2}, "far away"},
  };
  // Rounding the rows leaves an error of a few units of 1e-16 in R (the
  // cross products would leave one of about 1e-16 times their condition).
  for (const Case& c : cases) {
    const double expected = closed_form(c.d);
    EXPECT_NEAR(cubic_factor(c.d).relative_offset(tol), expected, 1e-9 * expected + 1e-15) << c.what;
    // Weights scale rows and residuals alike: the measure has no units.
    EXPECT_NEAR(cubic_factor(c.d, 1e-13).relative_offset(tol), expected, 1e-9 * expected + 1e-15)
        << c.what << ", weighted";
  }
}

TEST(RelativeOffset, EdgeCases) {
  const double tol = 1.110223024625157e-12;
  EXPECT_TRUE(std::isnan(JacobianFactor(2).relative_offset(tol))) << "no rows";
  // A zero residual: nothing to measure, 0.
  JacobianFactor zero(1);
  for (double x : {1.0, 2.0, 3.0}) {
    double row[2] = {x, 0};
    zero.add_row(row);
  }
  EXPECT_EQ(zero.relative_offset(tol), 0.0);
  // A column twice: the second is left out and the measure is that of the
  // first alone. y = (1, 0, 0) on x = (1, 1, 0): projection (1/2, 1/2, 0).
  JacobianFactor twice(2);
  const double rows[3][3] = {{1, 2, 1}, {1, 2, 0}, {0, 0, 0}};
  for (const auto& r : rows) {
    double row[3] = {r[0], r[1], r[2]};
    twice.add_row(row);
  }
  EXPECT_NEAR(twice.relative_offset(tol), std::sqrt(0.5), 1e-15);
  // A residual in the span of the columns: 1.
  JacobianFactor inside(1);
  for (double x : {1.0, 2.0}) {
    double row[2] = {x, 3 * x};
    inside.add_row(row);
  }
  EXPECT_NEAR(inside.relative_offset(tol), 1.0, 1e-15);
}

TEST(CovarianceRules, MoorePenroseInverse) {
  // Rank 1: [[1, 1], [1, 1]]+ = [[1/4, 1/4], [1/4, 1/4]].
  std::vector<double> a = {1, 1, 1, 1};
  std::vector<char> pivot;
  EXPECT_EQ(moore_penrose_inverse(a, 2, pivot), 1);
  for (double v : a) EXPECT_NEAR(v, 0.25, 1e-15);
  EXPECT_EQ(std::string(pivot.begin(), pivot.end()), "11");
  // Full rank: the inverse.
  std::vector<double> b = {2, 1, 1, 2};
  EXPECT_EQ(moore_penrose_inverse(b, 2, pivot), 2);
  const double inv[4] = {2.0 / 3, -1.0 / 3, -1.0 / 3, 2.0 / 3};
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(b[k], inv[k], 1e-15);
}

TEST(CovarianceRules, CovbRowsHoldMissingWhereTheRulesSay) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  FitResults r;
  r.estimates = {1, 2, 3};
  r.s2 = 2;
  // Parameter 1 has a negative diagonal.
  r.inverse = {1, 0.5, 0.25, 0.5, -1, 0.5, 0.25, 0.5, 4};
  struct Case {
    const char* what;
    std::string letters;
    double s2;
    std::vector<double> expected;
    std::string letters_after;
  };
  const Case cases[] = {
      {"a negative variance: its row, and its column in the later rows",
       "111",
       2,
       {2, 1, 0.5, nan, nan, nan, 0.5, nan, 8},
       "101"},
      {"an aliased parameter: its row and column", "011", 2, {nan, nan, nan, nan, nan, nan, nan, nan, 8}, "001"},
      {"no error variance: every cell", "111", nan, {nan, nan, nan, nan, nan, nan, nan, nan, nan}, "111"},
  };
  for (const Case& c : cases) {
    r.s2 = c.s2;
    std::vector<char> pivot(c.letters.begin(), c.letters.end());
    const std::vector<double> rows = covariance_rows(r, pivot);
    ASSERT_EQ(rows.size(), 9u);
    for (int k = 0; k < 9; ++k) {
      if (std::isnan(c.expected[k])) EXPECT_TRUE(std::isnan(rows[k])) << c.what << ", cell " << k;
      else EXPECT_DOUBLE_EQ(rows[k], c.expected[k]) << c.what << ", cell " << k;
    }
    EXPECT_EQ(std::string(pivot.begin(), pivot.end()), c.letters_after) << c.what;
  }
}

}  // namespace
}  // namespace kovdorv
