#include "module/numeric/sweep.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <string>
#include <vector>

#include "module/numeric/numeric_test_support.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

using testing::NumericHost;
using testing::to_full;
using testing::to_packed;

// Largest deviation of a partly swept packed matrix from the closed form:
// inv(M_SS) on S x S, the Schur complement on U x U, +-M_US inv(M_SS) across.
double invariant_error(const std::vector<double>& M, const std::vector<double>& A, int n, const std::string& st) {
  std::vector<int> S, U;
  for (int i = 0; i < n; ++i) (st[i] == '1' ? S : U).push_back(i);
  const int s = static_cast<int>(S.size());
  std::vector<double> mss(s * s);
  for (int a = 0; a < s; ++a)
    for (int b = 0; b < s; ++b) mss[a * s + b] = M[S[a] * n + S[b]];
  std::vector<double> inv = s > 0 ? testing::lapack_inverse(mss, s) : mss;
  auto expect = [&](int i, int j) {  // element (i, j), i >= j
    const bool si = st[i] == '1', sj = st[j] == '1';
    auto pos = [&](int idx) { return static_cast<int>(std::find(S.begin(), S.end(), idx) - S.begin()); };
    if (si && sj) return inv[pos(i) * s + pos(j)];
    if (!si && !sj) {
      double v = M[i * n + j];
      for (int a = 0; a < s; ++a)
        for (int b = 0; b < s; ++b) v -= M[i * n + S[a]] * inv[a * s + b] * M[S[b] * n + j];
      return v;
    }
    const int u = si ? j : i, w = si ? i : j;  // u unswept, w swept
    double v = 0;
    for (int b = 0; b < s; ++b) v += M[u * n + S[b]] * inv[b * s + pos(w)];
    return u > w ? v : -v;
  };
  double err = 0;
  const double scale = std::fmax(testing::max_abs(inv), testing::max_abs(M));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) err = std::fmax(err, std::fabs(A[i * (i + 1) / 2 + j] - expect(i, j)) / scale);
  return err;
}

TEST(SweepStep, PartialSweepInvariantInAnyOrderAndDoubleSweepRestores) {
  NumericHost host;
  struct Case {
    std::vector<double> M;
    int n;
    std::vector<int> order;  // pivots swept in this order; a repeat undoes
    double tol;
  };
  const int n = 9;
  std::vector<double> indefinite = testing::random_spd(n, 7);
  for (int i = 0; i < n; ++i) indefinite[i * n + i] -= 1.6 * n;  // negative pivots too
  std::vector<double> hilbert(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) hilbert[i * n + j] = 1.0 / (i + j + 1);
  const std::vector<Case> cases = {
      {testing::random_spd(n, 1), n, {3, 0, 7, 5}, 1e-13},
      {testing::random_spd(n, 2), n, {8, 2, 4, 2, 6}, 1e-13},  // 2 swept twice
      {indefinite, n, {1, 5, 0, 8}, 1e-12},
      {hilbert, n, {0, 1, 2, 3}, 1e-9},  // condition of the block about 1.6e4..1.5e4
  };
  for (const Case& c : cases) {
    std::vector<double> A = to_packed(c.M, c.n);
    std::string st(c.n, '0');
    std::vector<double> work(c.n);
    for (int k : c.order) host_num_sweep(A.data(), k, c.n, st.data(), work.data(), -kDblMin);
    EXPECT_LT(invariant_error(c.M, A, c.n, st), c.tol);
    // Undo every swept pivot: the original comes back.
    for (int k = 0; k < c.n; ++k)
      if (st[k] == '1') host_num_sweep(A.data(), k, c.n, st.data(), work.data(), -kDblMin);
    EXPECT_EQ(st, std::string(c.n, '0'));
    const std::vector<double> P = to_packed(c.M, c.n);
    for (size_t i = 0; i < P.size(); ++i) EXPECT_NEAR(A[i], P[i], 1e-10 * testing::max_abs(P));
  }
}

TEST(SweepStep, SkipRuleAndLetters) {
  std::vector<double> A = {0.0, 1.0, 2.0};
  std::string st = "02";
  std::vector<double> w(2);
  EXPECT_EQ(kov::num_sweep_step(A.data(), 0, 2, st.data(), w.data(), 1e-300), 0);  // d = 0 skipped
  EXPECT_EQ(st, "02");
  EXPECT_EQ(kov::num_sweep_step(A.data(), 1, 2, st.data(), w.data(), 1e-300), 1);
  EXPECT_EQ(st, "01");                                                             // any letter but '1' becomes '1'
  EXPECT_EQ(kov::num_sweep_step(A.data(), 2, 2, st.data(), w.data(), 1e-300), 0);  // k = n
  std::vector<double> B = {-4.0};
  std::string s1 = "0";
  EXPECT_EQ(kov::num_sweep_step(B.data(), 0, 1, s1.data(), w.data(), 0.0), 0);      // relative: negative skipped
  EXPECT_EQ(kov::num_sweep_step(B.data(), 0, 1, s1.data(), w.data(), -1e-300), 1);  // absolute: swept
  EXPECT_EQ(B[0], -0.25);
}

TEST(SweepPivots, FullSweepIsTheInverseWithLogDeterminant) {
  NumericHost host;
  for (int n : {1, 5, 40}) {
    const std::vector<double> M = testing::random_spd(n, 10 + n);
    std::vector<double> A = to_packed(M, n), work(n), diag(n);
    std::string st(n, 'x');
    double logdet = 1;
    EXPECT_EQ(sweep_pivots(A.data(), 0, n - 1, n, st.data(), diag.data(), work.data(), 1e-8, &logdet, "0d", nullptr, 0),
              n);
    EXPECT_EQ(st, std::string(n, '1'));
    std::vector<double> chol = M;
    int info = 0;
    dpotrf_("L", &n, chol.data(), &n, &info);
    double ld = 0;
    for (int i = 0; i < n; ++i) ld += 2 * std::log(chol[i * n + i]);
    EXPECT_NEAR(logdet, ld, 1e-12 * std::fabs(ld) + 1e-13);
    dpotri_("L", &n, chol.data(), &n, &info);
    const std::vector<double> inv = to_full(A, n);
    const double tol = 1e-12 * testing::max_abs(inv);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_NEAR(inv[i * n + j], chol[j * n + i], tol);
    // Nothing is left to sweep.
    EXPECT_EQ(
        sweep_pivots(A.data(), 0, n - 1, n, st.data(), diag.data(), work.data(), 1e-8, nullptr, nullptr, nullptr, 0),
        0);
  }
}

TEST(SweepPivots, SelectionRules) {
  NumericHost host;
  std::vector<double> work(3);
  {  // identity: both swept, still the identity, log-determinant 0
    std::vector<double> A = {1, 0, 1};
    std::string st = "00";
    double ld = 5;
    EXPECT_EQ(sweep_pivots(A.data(), 0, 1, 2, st.data(), nullptr, work.data(), 1e-8, &ld, nullptr, nullptr, 0), 2);
    EXPECT_EQ(st, "11");
    EXPECT_EQ(A, (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(ld, 0);
  }
  {  // ties go to the lower index unless a later score beats the best by more than 1.05e-8;
     // on a nearly singular pair only the first choice passes the tolerance
    for (auto [bump, chosen] : {std::pair{1e-8, 0}, std::pair{2e-8, 1}}) {
      std::vector<double> A = {1, 1, 1 + bump};  // nearly singular: only one pivot passes 1e-4
      std::string st = "00";
      EXPECT_EQ(sweep_pivots(A.data(), 0, 1, 2, st.data(), nullptr, work.data(), 1e-4, nullptr, nullptr, nullptr, 0),
                1);
      EXPECT_EQ(st[chosen], '1');
    }
  }
  {  // option z on a singular matrix: third row = first + second
    const std::vector<double> M = {2, 1, 3, 1, 3, 4, 3, 4, 7};
    std::vector<double> A = to_packed(M, 3), diag(3);
    std::string st = "xxx";
    EXPECT_EQ(sweep_pivots(A.data(), 0, 2, 3, st.data(), diag.data(), work.data(), 1e-8, nullptr, "zd0", nullptr, 0),
              2);
    EXPECT_EQ(st, "110");
    EXPECT_EQ(A[3], 0);
    EXPECT_EQ(A[4], 0);
    EXPECT_EQ(A[5], 0);
  }
  {  // first > last: only options act
    std::vector<double> A = {4, 1, 9}, diag(2, -1);
    std::string st = "11";
    EXPECT_EQ(sweep_pivots(A.data(), 1, 0, 2, st.data(), diag.data(), work.data(), 1e-8, nullptr, "0d", nullptr, 0), 0);
    EXPECT_EQ(st, "00");
    EXPECT_EQ(diag, (std::vector<double>{4, 9}));
    EXPECT_EQ(A, (std::vector<double>{4, 1, 9}));
  }
  {  // option d without a diag array is ignored instead of writing through null
    std::vector<double> A = {4, 1, 9};
    std::string st = "00";
    EXPECT_EQ(sweep_pivots(A.data(), 0, 1, 2, st.data(), nullptr, work.data(), 1e-8, nullptr, "d", nullptr, 0), 2);
  }
  {  // absolute mode sweeps negative pivots; a letter '2' is never chosen
    std::vector<double> A = {-4, 0, 9, 0, 0, 5};
    std::string st = "002";
    EXPECT_EQ(sweep_pivots(A.data(), 0, 2, 3, st.data(), nullptr, work.data(), -1e-8, nullptr, nullptr, nullptr, 0), 2);
    EXPECT_EQ(st, "112");
    EXPECT_EQ(A[0], -0.25);
  }
}

TEST(SweepPivots, MissingValuesAreNeverChosenAndRaiseNothing) {
  NumericHost host;
  std::vector<double> A = {missing_value(), 0, 2}, diag = {1, 1}, work(2);
  std::string st = "00";
  std::feclearexcept(FE_ALL_EXCEPT);
  EXPECT_EQ(sweep_pivots(A.data(), 0, 1, 2, st.data(), diag.data(), work.data(), 1e-8, nullptr, nullptr, nullptr, 0),
            1);
  EXPECT_EQ(st, "01");
  EXPECT_TRUE(host.raised.empty());
}

// The threaded step must give exactly the bits of the serial one.
TEST(ThreadedSweep, BitIdenticalToSerialAt251And1000) {
  for (int n : {251, 1000}) {
    const std::vector<double> M = testing::random_spd(n, 99 + n, 0.01);
    std::vector<double> serial = to_packed(M, n), work(n), diag(n);
    std::string st_serial(n, '0');
    {
      NumericHost host;
      sweep_pivots(serial.data(), 0, n - 1, n, st_serial.data(), diag.data(), work.data(), 1e-9, nullptr, "d", nullptr,
                   0);
    }
    for (int threads : {1, 2, 4}) {
      NumericHost host;
      std::vector<double> A = to_packed(M, n);
      std::string st(n, '0');
      if (threads == 1) {
        // One pool thread, forced: still the threaded step.
        SweepControl ctl{};
        init_parallel_sweep(1, n, 0, 1, &ctl);
        ASSERT_EQ(ctl.serial, 0);
        sweep_pivots(A.data(), 0, n - 1, n, st.data(), diag.data(), work.data(), 1e-9, nullptr, "d", &ctl, 0);
        free_parallel_sweep(&ctl);
      } else {
        EXPECT_EQ(sweep_pivots(A.data(), 0, n - 1, n, st.data(), diag.data(), work.data(), 1e-9, nullptr, "d", nullptr,
                               threads),
                  n);
      }
      EXPECT_EQ(st, st_serial);
      EXPECT_EQ(0, std::memcmp(A.data(), serial.data(), A.size() * sizeof(double)))
          << "n=" << n << " threads=" << threads;
      EXPECT_TRUE(host.rcs.empty());
    }
  }
}

TEST(ThreadedSweep, BandsCarryEqualShares) {
  NumericHost host;
  struct Case {
    int threads;
    int n;
    std::vector<std::pair<int64_t, int64_t>> bands;
  };
  for (const Case& c : {Case{4, 1000, {{0, 500}, {500, 707}, {707, 866}, {866, 1000}}},
                        Case{3, 251, {{0, 144}, {144, 203}, {203, 251}}}}) {
    SweepControl ctl{};
    init_parallel_sweep(c.threads, c.n, 0, 0, &ctl);
    ASSERT_EQ(ctl.serial, 0);
    for (int i = 0; i < c.threads; ++i) {
      EXPECT_EQ(ctl.items[i].first_row, c.bands[i].first);
      EXPECT_EQ(ctl.items[i].end_row, c.bands[i].second);
    }
    free_parallel_sweep(&ctl);
  }
  SweepControl small{};
  init_parallel_sweep(8, 249, 0, 0, &small);  // below the minimum order: serial, no pool
  EXPECT_EQ(small.serial, 1);
  EXPECT_EQ(small.pool, nullptr);
  free_parallel_sweep(&small);
}

TEST(ThreadedSweep, ProcessorCountAndThresholds) {
  const int n = 260;
  const std::vector<double> M = testing::random_spd(n, 5);
  {  // threads -1 with a host that cannot answer: serial, no extension loaded
    NumericHost host;
    host.pool_available = false;  // a load would fail and report
    std::vector<double> A = to_packed(M, n), work(n);
    std::string st(n, '0');
    sweep_pivots(A.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, -1);
    EXPECT_TRUE(host.internal_errors.empty());
    EXPECT_TRUE(host.rcs.empty());
  }
  {  // threads -1 with 4 processors: the pool is used (and missing it is reported)
    NumericHost host;
    host.cpu_count = 4;
    host.pool_available = false;
    std::vector<double> A = to_packed(M, n), work(n);
    std::string st(n, '0');
    EXPECT_EQ(sweep_pivots(A.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, -1),
              n);
    ASSERT_EQ(host.internal_error_names.size(), 1u);
    EXPECT_EQ(host.internal_error_names[0], "qzExtensionLoad failed in zvodi");
    EXPECT_EQ(host.rcs, std::vector<int32_t>{1012});
    // Carried on serially: still the inverse.
    std::vector<double> inv = testing::lapack_inverse(M, n);
    const std::vector<double> got = to_full(A, n);
    const double tol = 1e-12 * testing::max_abs(inv);
    for (int i = 0; i < n * n; ++i) ASSERT_NEAR(got[i], inv[i], tol);
  }
  {  // order 250 never goes threaded
    NumericHost host;
    host.pool_available = false;
    std::vector<double> A = to_packed(testing::random_spd(250, 3), 250), work(250);
    std::string st(250, '0');
    sweep_pivots(A.data(), 0, 249, 250, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 8);
    EXPECT_TRUE(host.rcs.empty());
  }
}

TEST(ThreadedSweep, PoolFailuresKeepTheResultWhole) {
  const int n = 300;
  const std::vector<double> M = testing::random_spd(n, 8);
  std::vector<double> expect = to_packed(M, n), work(n);
  std::string st0(n, '0');
  {
    NumericHost host;
    sweep_pivots(expect.data(), 0, n - 1, n, st0.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 0);
  }
  NumericHost host;
  kov::set_thread_pool_creation_fails(true);
  std::vector<double> A = to_packed(M, n);
  std::string st(n, '0');
  sweep_pivots(A.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 3);
  kov::set_thread_pool_creation_fails(false);
  ASSERT_EQ(host.internal_error_names.size(), 1u);
  EXPECT_EQ(host.internal_error_names[0], "tvdlCreate failed in zvodi");
  EXPECT_EQ(host.rcs, std::vector<int32_t>{1012});
  EXPECT_EQ(0, std::memcmp(A.data(), expect.data(), A.size() * sizeof(double)));

  // Items the pool refuses are run on the calling thread: the same bits,
  // each refusal reported.
  host.internal_error_names.clear();
  kov::set_thread_pool_enqueue_fails(true);
  std::vector<double> C = to_packed(M, n);
  std::string st2(n, '0');
  sweep_pivots(C.data(), 0, n - 1, n, st2.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 3);
  kov::set_thread_pool_enqueue_fails(false);
  ASSERT_FALSE(host.internal_error_names.empty());
  EXPECT_EQ(host.internal_error_names[0], "vodrelEnque failed");
  EXPECT_EQ(st2, st);
  EXPECT_EQ(0, std::memcmp(C.data(), expect.data(), C.size() * sizeof(double)));

  // An invalid pivot on the threaded path is reported and changes nothing.
  SweepControl ctl{};
  init_parallel_sweep(2, n, 0, 0, &ctl);
  std::vector<double> B = to_packed(M, n);
  sweep(B.data(), n, st.data(), 0.0, &ctl);
  free_parallel_sweep(&ctl);
  EXPECT_EQ(host.internal_errors.back(), "sweep: invalid k: %i");
  EXPECT_EQ(B, to_packed(M, n));
}

TEST(ThreadedSweep, ControlAndArraysComeFromTheSecondPool) {
  // A threaded sweep_pivots takes its control, its work items and its two
  // work vectors zero-filled from the host's second pool and gives all three
  // back. When the pool cannot give them the steps go to the serial
  // service: the same inverse, nothing left behind.
  const int n = 251;
  const std::vector<double> M = testing::random_spd(n, 21);
  std::vector<double> expect = to_packed(M, n), work(n);
  std::string st0(n, '0');
  {
    NumericHost host;
    sweep_pivots(expect.data(), 0, n - 1, n, st0.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, 0);
  }
  for (int64_t fail_after : {-1, 0, 1, 2}) {
    NumericHost host;
    host.cpu_count = 4;
    host.second.fail_after = fail_after;
    std::vector<double> A = to_packed(M, n);
    std::string st(n, '0');
    EXPECT_EQ(sweep_pivots(A.data(), 0, n - 1, n, st.data(), nullptr, work.data(), 1e-9, nullptr, nullptr, nullptr, -1),
              n);
    EXPECT_EQ(0, std::memcmp(A.data(), expect.data(), A.size() * sizeof(double))) << fail_after;
    EXPECT_EQ(host.second.allocations, fail_after < 0 ? 3 : fail_after) << fail_after;
    EXPECT_EQ(host.second.frees, host.second.allocations) << fail_after;
    EXPECT_TRUE(host.second.live.empty()) << fail_after;
    EXPECT_EQ(host.second.bad_frees, 0);
    for (uint32_t f : host.second.flags_seen) EXPECT_EQ(f, MEM_ZEROED);
    for (int32_t w : host.second.free_words) EXPECT_EQ(w, MEM_FREE_SECOND);
    EXPECT_EQ(host.main.allocations, 0);
    // Serial steps poll the host once each; threaded ones too: a whole sweep either way.
    EXPECT_EQ(host.polls, n) << fail_after;
  }
}

}  // namespace
}  // namespace kovdorv
