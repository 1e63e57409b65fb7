// Reference values: exact integer arithmetic and 30-digit mpmath
// (python3: x = x*397204094 % 2147483647; cos(2 pi u2) sqrt(-2 ln u1)).
#include "module/rng/lcg_normal.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kovdorv {
namespace {

TEST(LcgUniform, WordSequenceIsExactModuloPrime) {
  std::uint32_t w = 1;
  EXPECT_DOUBLE_EQ(draw_lcg_uniform(&w), 397204094.0 / 2147483647.0);
  EXPECT_EQ(w, 397204094u);
  draw_lcg_uniform(&w);
  EXPECT_EQ(w, 2083249653u);
  draw_lcg_uniform(&w);
  EXPECT_EQ(w, 858616159u);
  // Largest valid word and a word above the modulus: the folding reduction
  // must agree with the exact remainder.
  w = 2147483646u;
  draw_lcg_uniform(&w);
  EXPECT_EQ(w, 1750279553u);
  w = 0xFFFFFFFFu;  // 2^32 - 1 = 2 (2^31 - 1) + 1
  draw_lcg_uniform(&w);
  EXPECT_EQ(w, 397204094u);
}

TEST(LcgUniform, ZeroWordStaysZero) {
  std::uint32_t w = 0;
  EXPECT_EQ(draw_lcg_uniform(&w), 0.0);
  EXPECT_EQ(w, 0u);
}

TEST(BoxMullerNormal, DeviatesFromSeed123) {
  std::uint32_t w = 123;
  const double expected[] = {-0.3265929156277881, 1.5424368654098585, 0.25902913081553418};
  for (double e : expected) EXPECT_NEAR(draw_normal_box_muller(&w), e, 1e-14 * (1 + std::abs(e)));
  EXPECT_EQ(w, 474838741u);  // six steps from 123
}

}  // namespace
}  // namespace kovdorv

namespace kovdorv {
namespace {

TEST(BoxMullerNormal, AZeroWordGivesZeroNotInfinity) {
  for (std::uint32_t start : {0u, 2147483647u, 4294967294u}) {
    std::uint32_t w = start;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(draw_normal_box_muller(&w), 0.0) << start;
  }
}

}  // namespace
}  // namespace kovdorv
