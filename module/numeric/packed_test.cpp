/*
 * Checks the packed index, the bit predicates and the vector kernels against dense sums or
 * hand-worked numbers. The row kernels are tried for many combinations of row and leading size,
 * because their path changes where a row reaches the diagonal. Other tests fix what happens on
 * refusal, empty input, extreme magnitudes and shapes that do not fit, including that the output
 * stays unchanged. The rotation tests check an invariant instead of fixed outputs, apart from two
 * special cases with exact results.
 */
#include "module/numeric/packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "module/numeric/numeric_test_support.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

const std::vector<double> kM3 = {1, 2, 3, 4, 5, 6};  // rows (1), (2, 3), (4, 5, 6)

TEST(Packed, IndexIsSymmetricAnd64Bit) {
  // 3 * 4 / 2 + 1 = 7, and the swapped pair must give the same place.
  EXPECT_EQ(get_packed_index(3, 1), 7);
  EXPECT_EQ(get_packed_index(1, 3), 7);
  EXPECT_EQ(get_packed_index(2, 2), 5);
  EXPECT_EQ(get_packed_index(0, 0), 0);
  // Beyond order 46341 the 32-bit product would overflow.
  EXPECT_EQ(get_packed_index(100000, 5), int64_t{100000} * 100001 / 2 + 5);
}

TEST(Packed, MissingAndNanPredicates) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> only_missing = {1, missing_value(), 2};
  // The missing value is itself a NaN by its bits: its exponent is all ones and its fraction is
  // not zero.
  EXPECT_EQ(has_nan(only_missing.data(), 3), 1);
  // Infinity has the same exponent bits as a NaN but a zero fraction.
  EXPECT_EQ(has_nan(&inf, 1), 0);
  EXPECT_EQ(has_nan(only_missing.data(), 0), 0);
  // Only the top 16 bits decide, and they must all be ones; the lower 48 are free, so more than
  // one pattern counts as missing.
  EXPECT_TRUE(is_missing(bits_double(kSpecialMissingBits)));
  EXPECT_FALSE(is_missing(std::nan("")));  // an ordinary NaN is not missing
  EXPECT_TRUE(is_not_finite(inf));
}

// Every row kernel against the dense symmetric matrix.
TEST(Packed, RowKernelsMatchDenseProducts) {
  const int n = 7;
  const std::vector<double> full = testing::random_spd(n, 4);
  const std::vector<double> A = testing::to_packed(full, n);
  // Three times n elements, so that a stride of 3 still finds n values.
  std::vector<double> x(3 * n);
  for (int i = 0; i < 3 * n; ++i) x[i] = std::sin(i + 1.0);
  for (int k = 0; k < n; ++k) {
    const double* row = A.data() + get_packed_index(k, 0);
    // m is the number of leading columns that take part, from none to all of them.
    for (int m = 0; m <= n; ++m) {
      double want = 0, want_strided = 0;
      for (int j = 0; j < m; ++j) {
        want += full[k * n + j] * x[j];
        want_strided += full[k * n + j] * x[3 * j];
      }
      // Here the columns end at or before the diagonal, so row k supplies them all and the
      // expected value can be read straight from storage.
      if (k >= m) {  // only the first m stored elements of row k
        want = 0;
        for (int j = 0; j < m; ++j) want += A[get_packed_index(k, 0) + j] * x[j];
      }
      EXPECT_NEAR(compute_packed_lower_row_dot(row, k, x.data(), m), want, 1e-12) << k << " " << m;
      // The strided kernel is compared only where row k lies inside the leading block of order m.
      if (k < m) {
        EXPECT_NEAR(compute_packed_column_dot(row, k, x.data(), 3, m), want_strided, 1e-12);
      }
    }
    for (int i = 0; i < n; ++i) {
      double sq = 0;
      for (int j = 0; j < n; ++j) sq += full[i * n + j] * full[k * n + j];
      // Row i times row k of a symmetric matrix is element (i, k) of its square.
      EXPECT_NEAR(compute_packed_rows_dot(A.data() + get_packed_index(i, 0), i, row, k, n), sq, 1e-10);
    }
    double col = 0;
    // Covers column k from the diagonal down; x is indexed by the row j itself, not by the
    // distance from the diagonal.
    for (int j = k; j < n; ++j) col += full[j * n + k] * x[j];
    EXPECT_NEAR(compute_packed_row_dot(A.data() + get_packed_index(k, k), k, x.data(), n), col, 1e-12);
  }
  std::vector<double> ones = {1, 1, 1};
  // Row 1 is stored as 2, 3 and continues below the diagonal with element (2, 1) = 5, so the sum
  // is 10.
  EXPECT_EQ(compute_packed_lower_row_dot(kM3.data() + 1, 1, ones.data(), 3), 10);
  // Quadratic forms: the packed lower triangle of X'AX, in row order.
  std::vector<double> out(3), work(n);
  // The two vectors are contiguous, at x and x + n, and out receives their forms in the order (0,
  // 0), (1, 0), (1, 1).
  compute_quadratic_forms(A.data(), n, x.data(), 2, out.data(), work.data(), 0);
  for (auto [idx, i, j] : {std::tuple{0, 0, 0}, std::tuple{1, 1, 0}, std::tuple{2, 1, 1}}) {
    double q = 0;
    for (int r = 0; r < n; ++r)
      for (int c = 0; c < n; ++c) q += x[i * n + r] * full[r * n + c] * x[j * n + c];
    EXPECT_NEAR(out[idx], q, 1e-10);
  }
  const double before = out[0];
  // With one vector only out[0] is concerned, and accumulating the same form again doubles it.
  compute_quadratic_forms(A.data(), n, x.data(), 1, out.data(), work.data(), 1);
  EXPECT_NEAR(out[0], 2 * before, 1e-10);
  EXPECT_NEAR(compute_packed_quadratic_form(x.data(), A.data(), n, 1), before, 1e-10);
}

TEST(Packed, NormScaleAndSums) {
  const std::vector<double> v = {3, 4};
  EXPECT_EQ(compute_norm2(2, 1, v.data()), 5);
  const std::vector<double> z = {0, 0, 0};
  EXPECT_EQ(compute_norm2(3, 1, z.data()), 0);
  // Squaring 3e200 would overflow, so a plain sum of squares could not give 5e200. Stride 2 passes
  // over -99 and 7.
  const std::vector<double> big = {3e200, -99, 4e200, 7};  // strided: 3e200, 4e200
  EXPECT_DOUBLE_EQ(compute_norm2(2, 2, big.data()), 5e200);
  // The opposite end: these squares would underflow to zero and lose the norm.
  const std::vector<double> tiny = {3e-200, 4e-200};
  EXPECT_DOUBLE_EQ(compute_norm2(2, 1, tiny.data()), 5e-200);
  const std::vector<double> w = {1, -3, 3};
  EXPECT_EQ(find_max_abs(w.data(), 3), 3);
  // Two elements at stride 2 are 1 and 3; the -3 between them is not looked at.
  EXPECT_EQ(find_max_abs_strided(w.data(), 2, 2), 3);
  EXPECT_EQ(find_max_abs(w.data(), 0), 0);
  EXPECT_EQ(sum_vector(w.data(), 3), 1);
  // The same vector three times gives the sum of its cubes.
  EXPECT_EQ(compute_triple_dot(w.data(), w.data(), w.data(), 3), 1 - 27 + 27);
  std::vector<double> d(3);
  scale_vector(d.data(), w.data(), 3, 2);
  EXPECT_EQ(d, (std::vector<double>{2, -6, 6}));
}

TEST(Packed, RankOneUpdateRefusesMissingValues) {
  testing::NumericHost host;
  std::vector<double> A = {1, 0, 1};
  const std::vector<double> x = {2, 3};
  EXPECT_EQ(update_rank_one(x.data(), 2, 0.5, A.data()), 1);
  // From the packed identity: 1 + 0.5 * 4 = 3, 0 + 0.5 * 6 = 3, 1 + 0.5 * 9 = 5.5.
  EXPECT_EQ(A, (std::vector<double>{3, 3, 5.5}));
  const std::vector<double> bad = {missing_value(), 1};
  EXPECT_EQ(update_rank_one(bad.data(), 2, 1, A.data()), 0);
  EXPECT_EQ(update_rank_one(x.data(), 2, 0, A.data()), 0);
  EXPECT_EQ(update_rank_one(x.data(), 2, missing_value(), A.data()), 0);
  // After three refused calls A must still hold the result of the first one.
  EXPECT_EQ(A, (std::vector<double>{3, 3, 5.5}));
  // An empty vector with a usable factor counts as done, not refused.
  EXPECT_EQ(update_rank_one(x.data(), 0, 1, A.data()), 1);
  EXPECT_TRUE(host.raised.empty());
}

TEST(Packed, TriangularInverse) {
  std::vector<double> L = {2, 1, 4}, work(2);
  EXPECT_EQ(invert_packed_triangular(L.data(), 2, work.data(), 1e-12), 0);
  // The inverse of rows (2) and (1, 4) has 1/2 and 1/4 on the diagonal and -1 / (2 * 4) = -0.125
  // below it.
  EXPECT_EQ(L, (std::vector<double>{0.5, -0.125, 0.25}));
  std::vector<double> L2 = {2, 1, 4};
  // The first diagonal element, 2, is within the tolerance 3, so the inversion stops at column 0
  // and the whole triangle stays as it was.
  EXPECT_EQ(invert_packed_triangular(L2.data(), 2, work.data(), 3), 1);
  EXPECT_EQ(L2, (std::vector<double>{2, 1, 4}));
  // A larger one: L * inv(L) = I.
  const int n = 6;
  std::vector<double> T(n * (n + 1) / 2), w(n);
  // The diagonal runs from 2 to 7 and the other elements are cosines, so no pivot comes near the
  // tolerance.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) T[get_packed_index(i, j)] = i == j ? 2.0 + i : std::cos(i * 7.0 + j);
  std::vector<double> inv = T;
  ASSERT_EQ(invert_packed_triangular(inv.data(), n, w.data(), 1e-12), 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      // Both factors are lower triangular, so only k from j to i can contribute.
      for (int k = j; k <= i; ++k) s += T[get_packed_index(i, k)] * inv[get_packed_index(k, j)];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-14);
    }
}

TEST(Packed, MatrixProductShapes) {
  testing::NumericHost host;
  const std::vector<double> A = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::vector<double> B = {1, 0, 2, 1, 0, 3};  // 3 x 2
  std::vector<double> D(4, 0);
  multiply_matrices(D.data(), 0, A.data(), 2, 3, 0, B.data(), 3, 2, 0);
  // Row (1, 2, 3) times the columns (1, 2, 0) and (0, 1, 3) gives 5 and 11.
  EXPECT_EQ(D, (std::vector<double>{5, 11, 14, 23}));
  multiply_matrices(D.data(), 1, A.data(), 2, 3, 0, B.data(), 3, 2, 0);
  // Accumulating the same product onto D doubles each element.
  EXPECT_EQ(D, (std::vector<double>{10, 22, 28, 46}));
  std::vector<double> E(9, 0);  // A'B' : 3 x 3
  // Rows and columns are passed as stored and the flags transpose them: 3 x 2 times 2 x 3. Element
  // (0, 1) is 1 * 2 + 4 * 1.
  multiply_matrices(E.data(), 0, A.data(), 2, 3, 1, B.data(), 3, 2, 1);
  EXPECT_EQ(E, (std::vector<double>{1 + 0, 2 + 4, 0 + 12, 2 + 0, 4 + 5, 0 + 15, 3 + 0, 6 + 6, 0 + 18}));
  std::vector<double> F(4, 7);
  const std::vector<double> C = {1, 2, 3, 4, 5, 6};  // 3 x 2 again, inner 3 vs 2
  // Both operands are passed as 2 x 3, so the inner sizes are 3 and 2. The sevens in F would
  // reveal any write.
  multiply_matrices(F.data(), 0, A.data(), 2, 3, 0, C.data(), 2, 3, 0);
  EXPECT_EQ(F, (std::vector<double>(4, 7)));  // shapes do not fit: unchanged
  const double two = 2;
  std::vector<double> G(6);
  // A 1 x 1 operand acts as a scalar, although its inner size 1 does not match the 2 rows of A.
  multiply_matrices(G.data(), 0, &two, 1, 1, 0, A.data(), 2, 3, 0);
  EXPECT_EQ(G, (std::vector<double>{2, 4, 6, 8, 10, 12}));
}

// The represented rows sqrt(d1) x and sqrt(d2) y keep their Gram matrix.
TEST(Packed, FastGivensKeepsTheGramMatrix) {
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(-2, 2);
  for (int trial = 0; trial < 20; ++trial) {
    const int ncols = 5;
    std::vector<double> x(ncols), y(ncols);
    for (auto& v : x) v = u(g);
    for (auto& v : y) v = u(g);
    // Makes x[1] a thousandth of y[1], so the element to eliminate dominates the pivot.
    if (trial % 3 == 0) x[1] = 1e-3 * y[1];  // second kind
    double d1 = 0.5 + trial * 0.1, d2 = 1.3;
    if (trial == 7) d2 = 1e-9;  // forces a rescale
    // d1 x x' + d2 y y' over the rotated columns is invariant.
    auto xtwx = [&](double a, double b) {
      std::vector<double> m(ncols * ncols);
      for (int r = 0; r < ncols; ++r)
        for (int c = 0; c < ncols; ++c) m[r * ncols + c] = a * x[r] * x[c] + b * y[r] * y[c];
      return m;
    };
    const std::vector<double> before = xtwx(d1, d2);
    // The pivot column is 1. With a count of 0 there are no companion elements, so null pointers
    // are passed for them.
    apply_fast_givens(1, ncols, &d1, &d2, x.data(), y.data(), 1.0, 0, 1, nullptr, nullptr);
    // The eliminated element must be exactly zero, not merely small.
    EXPECT_EQ(y[1], 0);
    const std::vector<double> after = xtwx(d1, d2);
    for (int i = 0; i < ncols * ncols; ++i) {
      if (i / ncols == 0 || i % ncols == 0) continue;  // column 0 is not part of the rotation
      // The tolerance grows with the size of the element once that exceeds about 1.
      EXPECT_NEAR(after[i], before[i], 1e-12 * (1 + std::fabs(before[i])));
    }
  }
  {  // negligible y[k]: only y[k] = 0 changes
    std::vector<double> x = {0, 1, 2}, y = {0, 1e-30, 5};
    double d1 = 1, d2 = 1;
    // 1e-30 against a pivot of 1 is too small to matter, so y[2] keeps its 5 and no rotation is
    // applied.
    apply_fast_givens(1, 3, &d1, &d2, x.data(), y.data(), 1.0, 0, 1, nullptr, nullptr);
    EXPECT_EQ(y, (std::vector<double>{0, 0, 5}));
    EXPECT_EQ(x, (std::vector<double>{0, 1, 2}));
  }
  {  // x[k] = 0: the rows and the weights swap, no rescaling
    std::vector<double> x = {0, 0, 2}, y = {0, 3, 5};
    double d1 = 1e-9, d2 = 2;
    // With a zero pivot the exchange alone eliminates y[1]. The results are exact, and the tiny
    // weight moves to d2 as it is.
    apply_fast_givens(1, 3, &d1, &d2, x.data(), y.data(), 1.0, 0, 1, nullptr, nullptr);
    EXPECT_EQ(x, (std::vector<double>{0, 3, 5}));
    EXPECT_EQ(y, (std::vector<double>{0, 0, 2}));
    EXPECT_EQ(d1, 2);
    EXPECT_EQ(d2, 1e-9);
  }
}

TEST(Packed, PlaneRotation) {
  std::vector<double> x = {1, 2}, y = {3, 4};
  // With c = 0.6 and s = 0.8 the first pair (1, 3) becomes (3, 1). Both new values need both old
  // ones, so neither may be overwritten before the other is computed.
  apply_plane_rotation(x.data(), 1, y.data(), 1, 2, 0.6, 0.8);
  EXPECT_NEAR(x[0], 0.6 + 2.4, 1e-15);
  EXPECT_NEAR(y[0], 1.8 - 0.8, 1e-15);
  EXPECT_NEAR(x[1], 1.2 + 3.2, 1e-15);
  EXPECT_NEAR(y[1], 2.4 - 1.6, 1e-15);
}

}  // namespace
}  // namespace kovdorv
