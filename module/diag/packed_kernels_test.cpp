/*
 * Checks the products against plain loops over full matrices, the layout conversions by exact
 * equality, and order 0 by unchanged outputs.
 */
#include "module/diag/packed_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/numeric/numeric_test_support.h"

namespace kovdorv {
namespace {

// Against products of the dense matrices, with results that held old values.
TEST(PackedKernels, ProductsMatchDenseAndOverwriteOldContents) {
  for (int n : {1, 2, 5}) {
    const std::vector<double> fa = testing::random_spd(n, 3), fb = testing::random_spd(n, 5);
    const std::vector<double> a = testing::to_packed(fa, n), b = testing::to_packed(fb, n);
    // The fills 99 and -7 would leak into the results if a kernel added to its output.
    std::vector<double> x(n), y(n, 99.0), r(n * n, -7.0);
    for (int i = 0; i < n; ++i) x[i] = 0.5 - i;
    multiply_packed_symmetric_vector(a.data(), x.data(), y.data(), n);
    multiply_packed_symmetric(a.data(), b.data(), r.data(), n);
    for (int i = 0; i < n; ++i) {
      double yi = 0;
      for (int j = 0; j < n; ++j) yi += fa[i * n + j] * x[j];
      // x changes sign after its first entry, so yi can cancel towards 0; the 1e-15 term keeps the
      // tolerance usable there.
      EXPECT_NEAR(y[i], yi, 1e-13 * std::fabs(yi) + 1e-15);
      for (int j = 0; j < n; ++j) {
        double rij = 0;
        for (int k = 0; k < n; ++k) rij += fa[i * n + k] * fb[k * n + j];
        EXPECT_NEAR(r[i * n + j], rij, 1e-13 * std::fabs(rij));
      }
    }
  }
}

TEST(PackedKernels, UnpackThenPackIsExactAndPackReadsTheLowerTriangle) {
  const std::vector<double> a = {1.5, -2.25, 3.125, 4e-300, 5e300, -6.0};
  std::vector<double> f(9), back(6);
  unpack_packed_symmetric(a.data(), f.data(), 3);
  // a[1] is element (1, 0): it lands at 1*3 + 0 = 3 and is mirrored to 0*3 + 1 = 1.
  EXPECT_EQ(f[1], a[1]);
  EXPECT_EQ(f[3], a[1]);
  pack_full_matrix(f.data(), back.data(), 3);
  EXPECT_EQ(back, a);
  // The 100s mark the upper triangle, so none may reach the packed result.
  const std::vector<double> nonsym = {1, 100, 100, 2, 3, 100, 4, 5, 6};
  pack_full_matrix(nonsym.data(), back.data(), 3);
  EXPECT_EQ(back, (std::vector<double>{1, 2, 3, 4, 5, 6}));
}

TEST(PackedKernels, OrderZeroTouchesNothing) {
  const double a = 2;
  double y = 5, r = 6, f = 7, p = 8;
  multiply_packed_symmetric_vector(&a, &a, &y, 0);
  multiply_packed_symmetric(&a, &a, &r, 0);
  unpack_packed_symmetric(&a, &f, 0);
  pack_full_matrix(&a, &p, 0);
  // 5 + 6 + 7 + 8 = 26; changing just one output shifts the sum.
  EXPECT_EQ(y + r + f + p, 26.0);
}

}  // namespace
}  // namespace kovdorv
