#include "module/numeric/blas_guard.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include "module/numeric/numeric_test_support.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(BlasGuard, KernelsComputeAndHonourAliasing) {
  testing::NumericHost host;
  std::vector<double> y = {1, 2, 3, 4}, x = {1, 1, 1, 1}, dst(4, 9);
  add_scaled_vector(y.data(), y.data(), x.data(), 4, 0);  // nothing
  EXPECT_EQ(y, (std::vector<double>{1, 2, 3, 4}));
  add_scaled_vector(dst.data(), y.data(), x.data(), 4, 0);  // copy
  EXPECT_EQ(dst, y);
  add_scaled_vector(dst.data(), y.data(), x.data(), 4, 2);  // direct
  EXPECT_EQ(dst, (std::vector<double>{3, 4, 5, 6}));
  add_scaled_vector(y.data(), y.data(), x.data(), 4, -1);  // daxpy
  EXPECT_EQ(y, (std::vector<double>{0, 1, 2, 3}));
  accumulate_scaled_vector(y.data(), x.data(), 2, 1);
  EXPECT_EQ(y, (std::vector<double>{1, 2, 2, 3}));
  accumulate_axpy(y.data(), 2, x.data(), 1, 2, 10);  // y[0], y[2]
  EXPECT_EQ(y, (std::vector<double>{11, 2, 12, 3}));
  accumulate_axpy(y.data(), 1, x.data(), 1, 4, 1);
  EXPECT_EQ(y, (std::vector<double>{12, 3, 13, 4}));
  add_vectors(dst.data(), y.data(), x.data(), 4);
  EXPECT_EQ(dst, (std::vector<double>{13, 4, 14, 5}));
  add_vectors(y.data(), y.data(), x.data(), 4);
  EXPECT_EQ(y, dst);
  EXPECT_EQ(compute_blas_dot(x.data(), y.data(), 4), 36);
  EXPECT_EQ(compute_blas_strided_dot(x.data(), 1, y.data(), 2, 2), 27);
  const std::vector<double> m = {1, -3, 3};
  EXPECT_EQ(compute_abs_sum(m.data(), 1, 3), 7);
  EXPECT_EQ(find_max_abs_index(m.data(), 3), 1);  // the first of equal magnitudes
  EXPECT_EQ(find_max_abs_index(m.data(), 0), 0);
  EXPECT_EQ(compute_blas_dot(x.data(), y.data(), 0), 0);
  EXPECT_TRUE(host.raised.empty());
}

// The first of overflow, division by zero and invalid operation that the
// BLAS call flagged is raised, once, after the call stored its results.
TEST(BlasGuard, FaultsAreRaisedInPriorityOrder) {
  struct Case {
    std::vector<double> y, x;
    double alpha;
    std::vector<uint32_t> raised;
  };
  const double big = 1e308;
  const std::vector<Case> cases = {
      {{big, 0, 0}, {big, 0, 0}, 1.0, {kFaultOverflow}},
      {{kInf, 0, 0}, {kInf, 0, 0}, -1.0, {kFaultInvalid}},       // inf - inf
      {{big, kInf, 0}, {big, kInf, 0}, -1.0, {kFaultInvalid}},   // and no overflow: big - big = 0
      {{big, kInf, 0}, {big, -kInf, 0}, 1.0, {kFaultOverflow}},  // overflow beats invalid
      {{1, 2, 3}, {4, 5, 6}, 1.0, {}},
  };
  for (const Case& c : cases) {
    testing::NumericHost host;
    std::vector<double> y = c.y;
    accumulate_scaled_vector(y.data(), c.x.data(), 3, c.alpha);
    EXPECT_EQ(host.raised, c.raised);
  }
  {  // ddot: invalid from 0 * inf
    testing::NumericHost host;
    const std::vector<double> a = {0, 1, 1}, b = {kInf, 1, 1};
    EXPECT_TRUE(std::isnan(compute_blas_dot(a.data(), b.data(), 3)));
    EXPECT_EQ(host.raised, std::vector<uint32_t>{kFaultInvalid});
  }
  {  // dasum overflow
    testing::NumericHost host;
    const std::vector<double> a = {1e308, 1e308, 1e308};
    EXPECT_TRUE(std::isinf(compute_abs_sum(a.data(), 1, 3)));
    EXPECT_EQ(host.raised, std::vector<uint32_t>{kFaultOverflow});
  }
  {  // one or two elements are done directly: no guard, no raise
    testing::NumericHost host;
    std::vector<double> y = {1e308, 1e308};
    accumulate_scaled_vector(y.data(), y.data(), 2, 1.0);
    EXPECT_TRUE(host.raised.empty());
  }
}

// Quiet NaNs, missing values among them, flow through without any fault, and
// the guard leaves the caller's own flags as they were.
TEST(BlasGuard, MissingValuesRaiseNothingAndCallerFlagsSurvive) {
  testing::NumericHost host;
  std::vector<double> y = {missing_value(), 1, 2, 3}, x = {1, missing_value(), 1, 1};
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_INEXACT);
  accumulate_scaled_vector(y.data(), x.data(), 4, 2.0);
  EXPECT_TRUE(std::isnan(y[0]));
  EXPECT_TRUE(std::isnan(y[1]));
  EXPECT_TRUE(std::isnan(compute_blas_dot(x.data(), y.data(), 4)));
  EXPECT_TRUE(std::isnan(compute_abs_sum(y.data(), 1, 4)));
  EXPECT_TRUE(host.raised.empty());
  EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
  EXPECT_FALSE(std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO));
  // A fault the caller flagged before a clean call is neither raised by the
  // guard nor lost.
  std::vector<double> u = {1, 2, 3}, v = {1, 1, 1};
  std::feraiseexcept(FE_OVERFLOW | FE_INVALID);
  accumulate_scaled_vector(u.data(), v.data(), 3, 1.0);
  EXPECT_EQ(compute_blas_dot(u.data(), v.data(), 3), 9);
  EXPECT_TRUE(host.raised.empty());
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW) && std::fetestexcept(FE_INVALID));
  std::feclearexcept(FE_ALL_EXCEPT);
  // Comparing with a missing value raises nothing either: masked exceptions.
  volatile double m = missing_value();
  EXPECT_FALSE(m < 1.0);
  EXPECT_TRUE(host.raised.empty());
}

}  // namespace
}  // namespace kovdorv
