/*
 * Checks the scalar math functions against exact values, the standard library and expected fault
 * lists. Every test but the scaling one first builds a NumericHost, whose raised vector collects
 * fault codes in order while the calls run and is compared afterwards. The table of cases checks
 * result and faults together, because a call may return a substitute value with or without raising
 * anything.
 */
#include "module/numeric/elementary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "module/numeric/blas_guard.h"
#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

TEST(Elementary, ScalePow2) {
  EXPECT_EQ(scale_pow2(1.5, 3), 12);
  EXPECT_EQ(scale_pow2(1.0, -1100), 0.0);
  // -0.0 compares equal to 0.0, so the kept sign needs its own signbit check.
  const double nz = scale_pow2(-0.0, 5);
  EXPECT_EQ(nz, 0.0);
  EXPECT_TRUE(std::signbit(nz));
  EXPECT_TRUE(std::isinf(scale_pow2(1.0, 5000)));
  EXPECT_EQ(scale_pow2(-3.0, -1), -1.5);
}

// Values against std:: (itself within an ulp of the exact values).
TEST(Elementary, ExpAndAcosAgreeWithTheLibrary) {
  testing::NumericHost host;
  for (double x : {-708.0, -300.0, -20.5, -1.0, -1e-5, 1e-10, 0.3, 1.0, 2.0, 10.0, 100.25, 500.0, 709.7}) {
    EXPECT_NEAR(compute_exp(x) / std::exp(x), 1.0, 1e-15) << x;
  }
  EXPECT_EQ(compute_exp(0), 1);
  EXPECT_EQ(compute_exp(1e-25), 1);
  // exp(-709) is about 1.2e-308, a subnormal double, yet exactly 0 is expected; exp(-708) is still
  // a normal number and stays in the ratio loop above.
  EXPECT_EQ(compute_exp(-709), 0);
  for (double x : {-1.0, -0.99, -0.7, -0.5, -0.2, -1e-12, 0.0, 1e-12, 0.2, 0.5, 0.51, 0.7, 0.99, 1.0}) {
    // acos(1) is 0, so the relative part of the bound vanishes there; the added 1e-300 keeps the
    // tolerance positive.
    EXPECT_NEAR(compute_acos(x), std::acos(x), 4e-16 * std::acos(x) + 1e-300) << x;
  }
  EXPECT_EQ(compute_acos(1), 0);
  EXPECT_DOUBLE_EQ(compute_acos(-1), M_PI);
  EXPECT_DOUBLE_EQ(compute_acos(0), M_PI / 2);
  EXPECT_TRUE(host.raised.empty());
}

TEST(Elementary, OverflowAndDomainFaults) {
  struct Case {
    double (*f)(double, double);
    double a, b;
    double result;  // NaN: the missing value
    std::vector<uint32_t> raised;
  };
  const double big = 1.7976931348623157e308;
  auto pow2 = [](double a, double b) { return compute_pow(a, b); };
  auto exp1 = [](double a, double) { return compute_exp(a); };
  auto acos1 = [](double a, double) { return compute_acos(a); };
  const std::vector<Case> cases = {
      {exp1, 710, 0, std::numeric_limits<double>::infinity(), {kFaultOverflow}},
      {pow2, 0, 0, 1, {}},
      {pow2, 0, -2, 0, {}},
      {pow2, 2, -2, 0.25, {}},
      {pow2, 4, 0.5, 2, {}},
      {pow2, -8, 1.0 / 3, big, {kFaultDomain}},
      {pow2, 2, 3e9, big, {kFaultOverflow}},
      {pow2, 0.5, 3e9, 0, {}},
      {pow2, -2, 3e9, big, {kFaultDomain}},
      {pow2, 10, 400.5, std::nan(""), {}},  // general path overflow: missing value
      {pow2, 10, 400, INFINITY, {}},        // integer path: no overflow test, the overflowed product
      {pow2, -10, 401, -INFINITY, {}},
      {pow2, 10, -400, 0, {}},
      {pow2, -2, 3, -8, {}},
      {acos1, 1.5, 0, 0, {kFaultInvalid}},
  };
  for (const Case& c : cases) {
    // A fresh host for each case keeps one case's faults out of the next comparison.
    testing::NumericHost host;
    const double r = c.f(c.a, c.b);
    // NaN compares unequal to itself, so these cases go through is_missing instead of EXPECT_EQ.
    if (std::isnan(c.result)) {
      EXPECT_TRUE(is_missing(r)) << c.a << " " << c.b;
    } else {
      EXPECT_EQ(r, c.result) << c.a << " " << c.b;
    }
    EXPECT_EQ(host.raised, c.raised) << c.a << " " << c.b;
  }
}

TEST(Elementary, NanArgumentsGiveNan) {
  testing::NumericHost host;
  EXPECT_TRUE(std::isnan(compute_exp(std::nan(""))));
  EXPECT_TRUE(std::isnan(compute_exp(missing_value())));
  EXPECT_TRUE(host.raised.empty());
}

TEST(Elementary, MathErrorKinds) {
  testing::NumericHost host;
  EXPECT_EQ(report_math_error(1, "acos", 2, 0, 7.5), 7.5);
  EXPECT_EQ(report_math_error(2, "exp", 800, 0, 1), 1);
  EXPECT_EQ(report_math_error(3, "x", 0, 0, 2), 2);
  EXPECT_EQ(report_math_error(9, "x", 0, 0, 3), 3);
  // Four calls leave three faults, while each call still returns its last argument.
  EXPECT_EQ(host.raised, (std::vector<uint32_t>{kFaultInvalid, kFaultOverflow, kFaultInvalid}));
}

}  // namespace
}  // namespace kovdorv
