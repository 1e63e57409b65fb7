// Rows rotated into the triangle of the derivatives' factor, as the
// accumulation pass feeds them: BM_TriangleRows/n/formed rotates 65,536 rows
// of order n into a triangle through a TriangleRowBatch (n = 15: p = 4 with
// the residual column, as the projected residuals take it; 14: the
// derivatives alone; 14 with 4 rows formed: the bias direction without the
// curvature). The rows are those of a four-parameter logistic partly linear
// in its parameters. Counter ns_per_row: the time of one row.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/abi/host_records.h"
#include "module/diag/derivative_factor.h"
#include "module/host/code_paths.h"

namespace {

constexpr std::int32_t kRowCount = 65536;

// The host's word as kov hands it over on a processor with AVX: the wider
// builds run where the processor has them.
const bool g_host_word = (kovdorv::host_cpu_features = kovdorv::CPU_FEATURE_AVX, true);

// (g, H, r) of y = b1 + (b2 - b1) / (1 + exp((b3 - x) / b4)) at x over
// [0, 16), near the estimates of its data: b1 and b2 enter linearly, so
// three second derivatives are exactly zero.
std::vector<double> logistic_rows(std::int32_t n) {
  std::mt19937_64 gen(5);
  std::normal_distribution<double> noise(0.0, 0.05);
  const double b1 = 1, b2 = 10, b3 = 8, b4 = 1, D = b2 - b1;
  std::vector<double> rows(static_cast<std::size_t>(kRowCount) * 15);
  for (std::int32_t i = 0; i < kRowCount; ++i) {
    const double x = 16.0 * i / kRowCount;
    const double u = (x - b3) / b4, q = 1 / (1 + std::exp(-u));
    const double q1 = q * (1 - q), q2 = q1 * (1 - 2 * q);  // dq/du, d2q/du2
    const double g[4] = {1 - q, q, -D * q1 / b4, -D * q1 * u / b4};
    // Packed lower triangle: (1,1) (2,1) (2,2) (3,1) (3,2) (3,3) (4,1) ...
    const double h[10] = {0,
                          0,
                          0,
                          q1 / b4,
                          -q1 / b4,
                          D * q2 / (b4 * b4),
                          q1 * u / b4,
                          -q1 * u / b4,
                          D * (q2 * u + q1) / (b4 * b4),
                          D * (q2 * u * u + 2 * q1 * u) / (b4 * b4)};
    double* row = rows.data() + static_cast<std::size_t>(i) * 15;
    std::memcpy(row, g, sizeof g);
    std::memcpy(row + 4, h, sizeof h);
    row[14] = noise(gen);
  }
  if (n == 15) return rows;
  std::vector<double> narrow(static_cast<std::size_t>(kRowCount) * n);
  for (std::int32_t i = 0; i < kRowCount; ++i)
    std::memcpy(narrow.data() + static_cast<std::size_t>(i) * n, rows.data() + static_cast<std::size_t>(i) * 15,
                sizeof(double) * static_cast<std::size_t>(n));
  return narrow;
}

void BM_TriangleRows(benchmark::State& state) {
  const auto n = static_cast<std::int32_t>(state.range(0));
  const auto formed = static_cast<std::int32_t>(state.range(1));
  const std::vector<double> rows = logistic_rows(n);
  std::vector<double> triangle(static_cast<std::size_t>(n) * n);
  kovdorv::TriangleRowBatch batch;
  state.SetLabel(kovdorv::wide_builds_name());
  for (auto _ : state) {
    std::fill(triangle.begin(), triangle.end(), 0.0);
    batch.reset(triangle.data(), n, formed);
    for (std::int32_t i = 0; i < kRowCount; ++i)
      std::memcpy(batch.next_row(), rows.data() + static_cast<std::size_t>(i) * n,
                  sizeof(double) * static_cast<std::size_t>(n));
    batch.flush();
    benchmark::DoNotOptimize(triangle.data());
  }
  // Seconds per 1e9 rows: nanoseconds per row.
  state.counters["ns_per_row"] =
      benchmark::Counter(static_cast<double>(kRowCount) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_TriangleRows)->Args({15, -1})->Args({14, -1})->Args({14, 4})->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
