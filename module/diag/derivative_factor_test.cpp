// The batched rotation of rows into a triangle against one row at a time.
#include "module/diag/derivative_factor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "module/host/code_paths.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

// Rows of order n: random values over many scales, some rows with zeros
// (which skip a rotation), a heavy row, and a row of zeros.
std::vector<std::vector<double>> rows_for(std::int32_t n, std::int32_t count, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> scale(-30, 30);
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(count), std::vector<double>(n));
  for (std::int32_t k = 0; k < count; ++k)
    for (std::int32_t i = 0; i < n; ++i) {
      double& x = rows[k][i];
      x = std::ldexp(unit(gen), scale(gen));
      if ((k + i) % 5 == 0) x = 0;
      if (k == 3) x *= 1e15;
      if (k == 6) x = 0;
    }
  return rows;
}

// The triangle of `rows` rotated in one row at a time (the reference).
std::vector<double> one_row_at_a_time(const std::vector<std::vector<double>>& rows, std::int32_t n) {
  std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
  for (const auto& r : rows) {
    std::vector<double> x = r;
    rotate_row_into_triangle(t.data(), n, x.data());
  }
  return t;
}

// The triangle of `rows` given to a batch one by one, flushed at the end.
std::vector<double> through_a_batch(const std::vector<std::vector<double>>& rows, std::int32_t n) {
  std::vector<double> t(static_cast<std::size_t>(n) * n, 0.0);
  TriangleRowBatch batch;
  batch.reset(t.data(), n);
  for (const auto& r : rows) std::memcpy(batch.next_row(), r.data(), sizeof(double) * static_cast<std::size_t>(n));
  batch.flush();
  return t;
}

struct BatchCase {
  std::int32_t n;
  std::int32_t count;
};

class TriangleRowBatchCases : public ::testing::TestWithParam<BatchCase> {};

TEST_P(TriangleRowBatchCases, SameBitsAsOneRowAtATime) {
  const auto [n, count] = GetParam();
  const auto rows = rows_for(n, count, static_cast<unsigned>(n * 1000 + count));
  const std::vector<double> one = one_row_at_a_time(rows, n);
  std::vector<double> batched(one.size(), 0.0);
  TriangleRowBatch batch;
  batch.reset(batched.data(), n);
  for (const auto& r : rows) std::memcpy(batch.next_row(), r.data(), sizeof(double) * static_cast<std::size_t>(n));
  batch.flush();
  ASSERT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()));
  // A flush with nothing pending leaves the triangle as it is.
  batch.flush();
  EXPECT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()));
}

// Each build of the batch's rotations, whichever the process runs, given
// `rows` a batch at a time, leaves the triangle `one` holds.
void expect_each_build_gives(const std::vector<std::vector<double>>& rows, std::int32_t n,
                             const std::vector<double>& one) {
  for (auto* build : {&flush_rows_generic, &flush_rows_wide}) {
    if (build == &flush_rows_wide && !processor_has_avx2()) continue;
    std::vector<double> batched(one.size(), 0.0);
    for (std::size_t k = 0; k < rows.size(); k += TriangleRowBatch::kRows) {
      const std::size_t m = std::min<std::size_t>(TriangleRowBatch::kRows, rows.size() - k);
      std::vector<double> block;
      for (std::size_t i = 0; i < m; ++i) block.insert(block.end(), rows[k + i].begin(), rows[k + i].end());
      build(batched.data(), n, n, block.data(), static_cast<std::int32_t>(m));
    }
    EXPECT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()))
        << (build == &flush_rows_generic ? "generic" : "wide");
  }
}

// Each build of the batch's rotations, whichever the process runs.
TEST_P(TriangleRowBatchCases, EachBuildSameBitsAsOneRowAtATime) {
  const auto [n, count] = GetParam();
  const auto rows = rows_for(n, count, static_cast<unsigned>(n * 1000 + count));
  expect_each_build_gives(rows, n, one_row_at_a_time(rows, n));
}

// A batch that forms only the leading rows leaves in them the bits of the
// whole rotation and the other rows as they were, in either build.
TEST_P(TriangleRowBatchCases, LeadingRowsSameBitsAsTheWholeTriangle) {
  const auto [n, count] = GetParam();
  const auto rows = rows_for(n, count, static_cast<unsigned>(n * 1000 + count));
  const std::vector<double> whole = one_row_at_a_time(rows, n);
  for (const std::int32_t formed : {1, n / 2, n - 1}) {
    if (formed < 1) continue;
    const std::size_t lead = static_cast<std::size_t>(formed) * n;
    std::vector<double> t(whole.size(), -7.0);
    std::fill(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(lead), 0.0);
    TriangleRowBatch batch;
    batch.reset(t.data(), n, formed);
    for (const auto& r : rows) std::memcpy(batch.next_row(), r.data(), sizeof(double) * static_cast<std::size_t>(n));
    batch.flush();
    EXPECT_EQ(0, std::memcmp(whole.data(), t.data(), sizeof(double) * lead)) << formed;
    EXPECT_TRUE(std::all_of(t.begin() + static_cast<std::ptrdiff_t>(lead), t.end(), [](double v) { return v == -7.0; }))
        << formed;
  }
}

// Columns of zeros in every row, as the second derivatives of parameters
// that enter linearly give: the triangle rows they meet never rotate, and
// the rotations of a step are grouped around them.
TEST_P(TriangleRowBatchCases, ColumnsOfZerosSameBitsAsOneRowAtATime) {
  const auto [n, count] = GetParam();
  auto rows = rows_for(n, count, static_cast<unsigned>(n * 1000 + count + 1));
  for (auto& r : rows)
    for (std::int32_t i = 0; i < n; ++i)
      if (i == 0 || (i >= n / 3 && i < n / 3 + 3) || i == n - 2) r[i] = 0;
  const std::vector<double> one = one_row_at_a_time(rows, n), batched = through_a_batch(rows, n);
  EXPECT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()));
  expect_each_build_gives(rows, n, one);
}

// Orders of one, of a small and a large factor; counts below, at and past a
// batch, and over several batches with a part batch last; counts that fill
// the lanes of a step and counts that leave some empty.
INSTANTIATE_TEST_SUITE_P(Sizes, TriangleRowBatchCases,
                         ::testing::Values(BatchCase{1, 1}, BatchCase{1, 20}, BatchCase{3, 2}, BatchCase{4, 8},
                                           BatchCase{5, 9}, BatchCase{14, 7}, BatchCase{15, 8}, BatchCase{15, 16},
                                           BatchCase{6, 17}, BatchCase{15, 63}, BatchCase{15, 64}, BatchCase{15, 65},
                                           BatchCase{15, 100}, BatchCase{15, 1003}, BatchCase{35, 41},
                                           BatchCase{35, 200}));

// A long run of rows into a large triangle goes to a helper of the host's
// pool a chunk at a time: the same bits as one row at a time, with a flush
// in the middle of a chunk, for the whole triangle and its leading rows; and
// on one thread when the host serves one processor or gives no pool.
TEST(TriangleRowBatchHelper, SameBitsAsOneRowAtATime) {
  constexpr std::int32_t n = 15;
  constexpr std::int32_t chunk = TriangleRowBatch::kChunkBatches * TriangleRowBatch::kRows;
  const std::int32_t count = TriangleRowBatch::kBatchesAlone * TriangleRowBatch::kRows + 5 * chunk + 77;
  const std::int32_t flush_at = TriangleRowBatch::kBatchesAlone * TriangleRowBatch::kRows + chunk + chunk / 2 + 5;
  const auto rows = rows_for(n, count, 2024);
  const std::vector<double> whole = one_row_at_a_time(rows, n);
  struct Host {
    std::int64_t cpus;
    bool pool;
    bool helper;
    bool enqueue_fails;  // every other chunk is refused by the pool and rotated by the caller
  };
  for (const Host h : {Host{4, true, true, false}, Host{4, true, true, true}, Host{1, true, false, false},
                       Host{4, false, false, false}}) {
    for (const std::int32_t formed : {n, 6}) {
      testing::NumericHost host;
      host.cpu_count = h.cpus;
      host.pool_available = h.pool;
      kov::set_thread_pool_enqueue_fails(h.enqueue_fails);
      const std::size_t lead = static_cast<std::size_t>(formed) * n;
      std::vector<double> t(whole.size(), 0.0);
      TriangleRowBatch batch;
      batch.reset(t.data(), n, formed);
      for (std::int32_t k = 0; k < count; ++k) {
        std::memcpy(batch.next_row(), rows[k].data(), sizeof(double) * n);
        if (k + 1 != flush_at) continue;
        batch.flush();
        const std::vector<double> part = one_row_at_a_time({rows.begin(), rows.begin() + flush_at}, n);
        EXPECT_EQ(0, std::memcmp(part.data(), t.data(), sizeof(double) * lead)) << h.cpus << " " << formed;
      }
      batch.flush();
      EXPECT_EQ(h.helper, batch.handed_on()) << h.cpus << " " << h.pool;
      EXPECT_EQ(0, std::memcmp(whole.data(), t.data(), sizeof(double) * lead)) << h.cpus << " " << formed;
      kov::set_thread_pool_enqueue_fails(false);
    }
  }
}

// Lengths against std::hypot, to the bit, through every build.
void expect_library_lengths(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> library(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) library[i] = std::hypot(a[i], b[i]);
  for (auto* build : {&plane_lengths, &plane_lengths_generic, &plane_lengths_wide}) {
    if (build == &plane_lengths_wide && !processor_has_avx2()) continue;
    std::vector<double> h(a.size());
    build(a.data(), b.data(), static_cast<std::int32_t>(a.size()), h.data());
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::memcmp(&h[i], &library[i], sizeof(double)) != 0 && differ++ == 0) first = i;
    EXPECT_EQ(0u, differ) << "first at hypot(" << a[first] << ", " << b[first] << "): " << h[first] << " against "
                          << library[first];
  }
}

TEST(PlaneLengths, HardCasesAsTheLibrary) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double snan = std::numeric_limits<double>::signaling_NaN();
  const double sub = std::numeric_limits<double>::denorm_min(), tiny = std::numeric_limits<double>::min();
  const double huge = std::numeric_limits<double>::max();
  // Values at and around each threshold of the library's cases (2^511,
  // 2^-459, a ratio of 2^-54), both signs, zeros, subnormals, the extremes,
  // infinities and NaNs; every pair of them, each way round.
  std::vector<double> values = {
      0.0,       -0.0,      sub,   2 * sub, tiny,  tiny / 3, huge,  huge / 2, inf,        -inf,
      nan,       snan,      1.0,   -1.0,    3.0,   4.0,      1e-8,  1e8,      0.1,        0.3,
      1.0 / 3.0, 2.0 / 3.0, 1e300, 1e-300,  1e154, 1e-154,   1e200, 1e-200,   123456.789, 0.7071067811865476};
  for (int e : {511, -459, -54, 54, 510, 512, -458, -460, -1022, -1074, 1023, 600, -600, 27, -27}) {
    for (double m : {1.0, 1.5, 0x1.fffffffffffffp-1, 0x1.0000000000001p0}) values.push_back(std::ldexp(m, e));
  }
  const std::size_t base = values.size();
  for (std::size_t i = 0; i < base; ++i) values.push_back(-values[i]);
  std::vector<double> a, b;
  for (double x : values)
    for (double y : values) {
      a.push_back(x);
      b.push_back(y);
    }
  // Equal magnitudes, and ratios straddling 2^-54 and the correction's
  // switch (h <= 2 |y|, near |y| = |x| / sqrt(3)).
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.5, 1);
  for (int k = 0; k < 20000; ++k) {
    const double x = std::ldexp(unit(gen), static_cast<int>(gen() % 1000) - 500);
    for (double r :
         {1.0, 0x1p-54, 0x1.0000000000001p-54, 0x1.fffffffffffffp-55, 0.5773502691896257, 0.57735027, 0.5773502692}) {
      a.push_back(x);
      b.push_back(x * r * (k % 2 == 0 ? 1 : -1));
      a.push_back(std::nextafter(x * r, 0.0));
      b.push_back(x);
    }
  }
  expect_library_lengths(a, b);
}

// Many pairs over the whole range of exponents and over the ranges the
// rotations meet (a diagonal beside a far smaller row value).
TEST(PlaneLengths, RandomPairsAsTheLibrary) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> unit(-1, 1);
  std::uniform_int_distribution<int> scale(-40, 40), near(-3, 3);
  // A finite double of random bits.
  const auto any_finite = [&gen] {
    double x = 0;
    do {
      const std::uint64_t bits = gen();
      std::memcpy(&x, &bits, sizeof x);
    } while (!std::isfinite(x));
    return x;
  };
  constexpr std::size_t kPairs = std::size_t{1} << 21;
  std::vector<double> a(kPairs), b(kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) {
    switch (i % 4) {
      case 0:  // any two finite values
        a[i] = any_finite();
        b[i] = any_finite();
        break;
      case 1:  // any value and one within a few binades of it
        a[i] = any_finite();
        b[i] = a[i] == 0 ? 0.0 : std::ldexp(unit(gen), std::ilogb(a[i]) + near(gen));
        break;
      default:  // the magnitudes of the rows the rotations take in
        a[i] = std::ldexp(unit(gen), scale(gen));
        b[i] = std::ldexp(unit(gen), scale(gen));
    }
  }
  expect_library_lengths(a, b);
}

}  // namespace
}  // namespace kovdorv
