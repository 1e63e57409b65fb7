// Inverse of a symmetric positive definite matrix by the pivoted sweep
// (serial, and threaded on the platform's thread pool) beside LAPACK's
// Cholesky inverse (dpotrf + dpotri), at orders 50, 250 and 1000.
//
//   scripts/bench.sh sweep
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "module/numeric/sweep.h"
#include "platform/runtime/test_host.h"

extern "C" {
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace {

// The fixed seed makes the matrix depend on n alone, so the sweep and the Cholesky runs of one
// order invert the same values.
std::vector<double> spd_full(int n) {
  std::mt19937_64 g(12345);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(static_cast<size_t>(n) * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) a[i * n + j] = a[j * n + i] = u(g);
  // The diagonal is still zero while its row is summed, so s is the sum of the absolute
  // off-diagonal values. Setting the diagonal to s + n makes the matrix strictly diagonally
  // dominant, which with symmetry makes it positive definite: a row with off-diagonals 0.5 and
  // -0.25 at n = 3 gets 3.75.
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += std::abs(a[i * n + j]);
    a[i * n + i] = s + n;
  }
  return a;
}

// Lower triangle by rows, diagonal included: n = 3 gives (0,0) (1,0) (1,1) (2,0) (2,1) (2,2), six
// values.
std::vector<double> packed_of(const std::vector<double>& full, int n) {
  std::vector<double> p;
  p.reserve(static_cast<size_t>(n) * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) p.push_back(full[i * n + j]);
  return p;
}

// threads 0: every step through the host's serial sweep service; otherwise
// the threaded step with that many pool threads (forced also below order 251).
void BM_SweepInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  kov::testing::ScopedHost host;
  const std::vector<double> packed = packed_of(spd_full(n), n);
  std::vector<double> a(packed.size()), work(n);
  std::string status(n, '0');
  kovdorv::SweepControl control{};
  if (threads > 0) kovdorv::init_parallel_sweep(threads, n, 0, 1, &control);
  for (auto _ : state) {
    // The sweep works in place, so matrix and status are restored before each run, with the clock
    // stopped to keep the copy out of the result.
    state.PauseTiming();
    a = packed;
    status.assign(n, '0');
    state.ResumeTiming();
    const auto swept = kovdorv::sweep_pivots(a.data(), 0, n - 1, n, status.data(), nullptr, work.data(), 1e-12, nullptr,
                                             nullptr, threads > 0 ? &control : nullptr, 0);
    benchmark::DoNotOptimize(swept);
  }
  if (threads > 0) kovdorv::free_parallel_sweep(&control);
  state.counters["order"] = n;
  state.counters["threads"] = threads;
}

void BM_CholeskyInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> full = spd_full(n);
  std::vector<double> a(full.size());
  int info = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a = full;
    state.ResumeTiming();
    // dpotri takes the factor that dpotrf leaves in a, so the order is fixed. LAPACK's
    // column-major "L" is the upper triangle of these rows; the full symmetric copy makes the two
    // equal.
    dpotrf_("L", &n, a.data(), &n, &info);
    dpotri_("L", &n, a.data(), &n, &info);
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["order"] = n;
}

// Wall time is measured because the main thread's CPU time would miss work done on pool threads.
BENCHMARK(BM_SweepInverse)->ArgsProduct({{50, 250, 1000}, {0, 2, 4}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CholeskyInverse)->Arg(50)->Arg(250)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
