// The batched rotation of rows into a triangle against one row at a time.
#include "module/diag/derivative_factor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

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

struct BatchCase {
  std::int32_t n;
  std::int32_t count;
};

class TriangleRowBatchCases : public testing::TestWithParam<BatchCase> {};

TEST_P(TriangleRowBatchCases, SameBitsAsOneRowAtATime) {
  const auto [n, count] = GetParam();
  const auto rows = rows_for(n, count, static_cast<unsigned>(n * 1000 + count));
  std::vector<double> one(static_cast<std::size_t>(n) * n, 0.0), batched = one;
  TriangleRowBatch batch;
  batch.reset(batched.data(), n);
  for (const auto& r : rows) {
    std::vector<double> x = r;
    rotate_row_into_triangle(one.data(), n, x.data());
    std::memcpy(batch.next_row(), r.data(), sizeof(double) * static_cast<std::size_t>(n));
  }
  batch.flush();
  ASSERT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()));
  // A flush with nothing pending leaves the triangle as it is.
  batch.flush();
  EXPECT_EQ(0, std::memcmp(one.data(), batched.data(), sizeof(double) * one.size()));
}

// Orders of one, of a small and a large factor; counts below, at and past a
// batch, and over several batches with a part batch last.
INSTANTIATE_TEST_SUITE_P(Sizes, TriangleRowBatchCases,
                         testing::Values(BatchCase{1, 1}, BatchCase{1, 20}, BatchCase{3, 2}, BatchCase{4, 8},
                                         BatchCase{5, 9}, BatchCase{14, 7}, BatchCase{15, 8}, BatchCase{15, 100},
                                         BatchCase{15, 1003}, BatchCase{35, 41}));

}  // namespace
}  // namespace kovdorv
