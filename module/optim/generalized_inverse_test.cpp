// The generalised inverse against dense references (closed forms and
// LAPACK's symmetric inverse) on small matrices with carried rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/host_test_double.h"
#include "module/optim/optimizer.h"
#include "platform/ext/num_sweep.h"

namespace kovdorv {
namespace {

// Packed lower triangle by rows of a dense symmetric matrix.
std::vector<double> pack(const std::vector<std::vector<double>>& m) {
  std::vector<double> a;
  for (std::size_t i = 0; i < m.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j) a.push_back(m[i][j]);
  return a;
}

struct Inverter {
  std::unique_ptr<InverseWork> w;
  explicit Inverter(int capacity, bool svd = false) {
    std::int64_t size = 0;
    w = create_inverse_workspace(capacity, nullptr, &size, svd ? 1 : 0);
    w->tolerance = 1.110223024625157e-12;
  }
  int run(std::vector<double>& a, int count, int order, const char* prior = nullptr) {
    std::fill(w->pivot_letters, w->pivot_letters + order, '0');
    return invert_symmetric(a.data(), prior, count, order, w.get());
  }
  std::string letters(int n) const { return std::string(w->pivot_letters, w->pivot_letters + n); }
};

// A = [[4,2,0.6],[2,2,0.5],[0.6,0.5,3]], b = (1, 2, 3), c = 10; inverse,
// A^-1 b and c - b'A^-1 b from exact rational arithmetic (python fractions).
const std::vector<std::vector<double>> kA = {{4, 2, 0.6, 1}, {2, 2, 0.5, 2}, {0.6, 0.5, 3, 3}, {1, 2, 3, 10}};
const double kInv[3][3] = {{0.5008710801393729, -0.4965156794425087, -0.017421602787456445},
                           {-0.4965156794425087, 1.0139372822299653, -0.06968641114982578},
                           {-0.017421602787456445, -0.06968641114982578, 0.34843205574912894}};
const double kSolve[3] = {-0.544425087108014, 1.3222996515679442, 0.8885017421602788};
const double kSchur = 5.234320557491289;

class InverseBothPaths : public ::testing::TestWithParam<bool> {};

TEST_P(InverseBothPaths, InverseCarriedRowAndSchurComplement) {
  Inverter inv(8, GetParam());
  inv.w->svd_switch = GetParam();
  std::vector<double> a = pack(kA);
  ASSERT_EQ(inv.run(a, 3, 4), 0);
  EXPECT_EQ(inv.w->rank, 3);
  EXPECT_EQ(inv.letters(3), "111");
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(a[i * (i + 1) / 2 + j], kInv[i][j], 1e-13) << i << "," << j;
    EXPECT_NEAR(a[6 + i], kSolve[i], 1e-13);
  }
  EXPECT_NEAR(a[9], kSchur, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(SweepAndSvd, InverseBothPaths, ::testing::Values(false, true));

TEST(InvertSymmetric, DependentColumnAndExcludedPivot) {
  // Third column = first + second: one pivot stays '0'.
  Inverter inv(8);
  std::vector<double> a = pack({{2, 1, 3}, {1, 3, 4}, {3, 4, 7}});
  ASSERT_EQ(inv.run(a, 3, 3), 0);
  EXPECT_EQ(inv.w->rank, 2);
  const std::string letters = inv.letters(3);
  EXPECT_EQ(std::count(letters.begin(), letters.end(), '0'), 1);
  // A prior letter other than '1' excludes the pivot ('2'): never swept.
  std::vector<double> b = pack({{2, 0, 0}, {0, 3, 0}, {0, 0, 5}});
  ASSERT_EQ(inv.run(b, 3, 3, "101"), 0);
  EXPECT_EQ(inv.letters(3), "121");
  EXPECT_EQ(inv.w->rank, 2);
  EXPECT_DOUBLE_EQ(b[0], 0.5);
  EXPECT_DOUBLE_EQ(b[2], 3.0);  // left as it was
  EXPECT_DOUBLE_EQ(b[5], 0.2);
}

TEST(InvertSymmetric, RefusalLeavesRankZero) {
  Inverter inv(3);
  std::vector<double> a = pack({{1, 0}, {0, 1}});
  ASSERT_EQ(inv.run(a, 2, 2), 0);
  EXPECT_EQ(inv.w->rank, 2);
  // Order above capacity: refused, and the rank of the earlier call is not
  // left standing.
  std::vector<double> big(10, 1.0);
  EXPECT_EQ(invert_symmetric(big.data(), nullptr, 4, 4, inv.w.get()), 1);
  EXPECT_EQ(inv.w->rank, 0);
  // An element too large to sweep safely after scaling: refused.
  std::vector<double> huge = pack({{1, 1e300}, {1e300, 1}});
  EXPECT_EQ(inv.run(huge, 2, 2), 1);
  EXPECT_EQ(inv.w->rank, 0);
}

TEST(InvertSymmetric, OwnSweepStepTakesItsControlFromTheSecondPool) {
  // A run with a sweep step of its own (off the procedure's thread) takes
  // the serial control zero-filled from the host's second pool at its first
  // inversion, keeps it for the next ones and gives it back with its
  // workspace. When the pool cannot give it the inversion is refused before
  // the matrix changes, and the next inversion asks again.
  static int steps = 0;
  for (int64_t fail_after : {-1, 0}) {
    testing::FakeHost host;
    host.second.fail_after = fail_after;
    const bool refused = fail_after == 0;
    {
      Inverter inv(4);
      inv.w->sweep_step = [](double* a, std::int64_t k, std::int64_t n, char* st, double* work, double tol) {
        ++steps;
        kov::num_sweep_step(a, k, n, st, work, tol);
      };
      for (int run = 0; run < 2; ++run) {
        steps = 0;
        std::vector<double> a = pack(kA);
        const std::vector<double> before = a;
        EXPECT_EQ(inv.run(a, 3, 4), refused ? 1 : 0);
        EXPECT_EQ(inv.w->rank, refused ? 0 : 3);
        EXPECT_EQ(steps, refused ? 0 : 3);
        if (refused) EXPECT_EQ(a, before);
        else EXPECT_NEAR(a[9], kSchur, 1e-12);
        EXPECT_EQ(host.second.allocations, refused ? 0 : 1);
      }
      EXPECT_EQ(host.second.frees, 0);
    }
    EXPECT_EQ(host.second.frees, host.second.allocations);
    for (uint32_t f : host.second.flags_seen) EXPECT_EQ(f, MEM_ZEROED);
    EXPECT_EQ(host.main.allocations, 0);
  }
}

TEST(InvertSymmetric, SvdPathGivesMoorePenroseInverse) {
  // Rank-one block [[1,1],[1,1]]: pseudo-inverse is the block / 4; the
  // carried row b = (2, 2) gives A+ b = (1, 1) and corner 5 - 4 = 1.
  Inverter inv(4, true);
  std::vector<double> a = pack({{1, 1, 2}, {1, 1, 2}, {2, 2, 5}});
  ASSERT_EQ(inv.run(a, 2, 3), 0);
  EXPECT_EQ(inv.w->rank, 1);
  EXPECT_NEAR(a[0], 0.25, 1e-14);
  EXPECT_NEAR(a[1], 0.25, 1e-14);
  EXPECT_NEAR(a[2], 0.25, 1e-14);
  EXPECT_NEAR(a[3], 1.0, 1e-14);
  EXPECT_NEAR(a[4], 1.0, 1e-14);
  EXPECT_NEAR(a[5], 1.0, 1e-13);
}

TEST(InvertSymmetric, SvdSwitchWithoutSvdWorkspaceMakesRoom) {
  Inverter inv(4, false);
  ASSERT_EQ(inv.w->svd_work, nullptr);
  inv.w->svd_switch = true;
  std::vector<double> a = pack({{2, 0}, {0, 4}});
  ASSERT_EQ(inv.run(a, 2, 2), 0);
  EXPECT_NEAR(a[0], 0.5, 1e-15);
  EXPECT_NEAR(a[2], 0.25, 1e-15);
}

}  // namespace
}  // namespace kovdorv
