// The numerical library on the real host: the serial sweep service, the
// thread-pool extension with its drain wait, the processor count and the
// raise service, as the platform serves them.
#include "module/numeric/numeric_host.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/numeric/blas_guard.h"
#include "module/numeric/elementary.h"
#include "module/numeric/numeric_test_support.h"
#include "module/numeric/sweep.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

// Sweeps two equal copies of one packed matrix, with calls that differ only in the last argument,
// and expects the same status string and the same matrix from both.
TEST(NumericOnHost, ThreadedSweepOnThePlatformPoolMatchesSerial) {
  const int n = 320;
  const std::vector<double> M = testing::random_spd(n, 21);
  std::vector<double> serial = testing::to_packed(M, n), threaded = serial, work(n);
  std::string s1(n, '0'), s2(n, '0');
  kov::testing::ScopedHost host;
  host->nv().set_cpu_count(4);
  EXPECT_EQ(
      sweep_pivots(serial.data(), 0, n - 1, n, s1.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 0), n);
  EXPECT_EQ(
      sweep_pivots(threaded.data(), 0, n - 1, n, s2.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, -1),
      n);
  EXPECT_EQ(s1, s2);
  // Compares bytes, not values within a tolerance, so splitting the work over threads must not
  // change the order in which any element is rounded.
  EXPECT_EQ(0, std::memcmp(serial.data(), threaded.data(), serial.size() * sizeof(double)));
  EXPECT_EQ(host.rc(), 0);
  EXPECT_EQ(host.internal_errors(), 0);
}

TEST(NumericOnHost, MissingPoolExtensionIsReportedAndTheSweepCompletes) {
  const int n = 260;
  const std::vector<double> M = testing::random_spd(n, 22);
  std::vector<double> A = testing::to_packed(M, n), work(n);
  std::string st(n, '0');
  kov::testing::ScopedHost host;
  // Disabled before the sweep, so open_pool gets no extension and returns 1. The sweep must still
  // return all n pivots, while the failure shows in the return code and in one log line.
  host->extensions().disable("qzfent");
  EXPECT_EQ(sweep_pivots(A.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 2),
            n);
  EXPECT_EQ(host.rc(), 1012);
  EXPECT_EQ(host.internal_errors(), 1);
  EXPECT_NE(host.log_text().find("qzExtensionLoad failed in zvodi"), std::string::npos);
  const std::vector<double> inv = testing::lapack_inverse(M, n);
  const std::vector<double> got = testing::to_full(A, n);
  // The tolerance follows the largest entry of the inverse: a maximum of 0.01 allows an error of
  // 1e-14.
  const double tol = 1e-12 * testing::max_abs(inv);
  for (int i = 0; i < n * n; ++i) ASSERT_NEAR(got[i], inv[i], tol);
}

TEST(NumericOnHost, FaultsGoThroughTheRaiseService) {
  kov::testing::ScopedHost host;
  // A double overflows for exponents above about 709.78, so 800 gives infinity and one raise.
  EXPECT_TRUE(std::isinf(compute_exp(800)));
  EXPECT_EQ(host->raise_count(kFaultOverflow), 1);
  // Each sum is 1e308 + 1e308, beyond the largest double of about 1.8e308. All three elements
  // overflow, yet the count goes up only from 1 to 2: one raise for the call, not one for each
  // element.
  std::vector<double> y = {1e308, 1e308, 1e308}, x = y;
  accumulate_scaled_vector(y.data(), x.data(), 3, 1.0);
  EXPECT_EQ(host->raise_count(kFaultOverflow), 2);
  // The argument lies outside -1 to 1, so the result is 0 and the invalid fault is raised, which
  // has its own count.
  EXPECT_EQ(compute_acos(2), 0);
  EXPECT_EQ(host->raise_count(kFaultInvalid), 1);
  EXPECT_EQ(numhost::cpu_count(), host->nv().cpu_count());
}

}  // namespace
}  // namespace kovdorv
