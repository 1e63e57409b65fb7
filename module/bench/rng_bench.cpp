// Uniform doubles into a span: the default generator (MTHYBRID) and XOR64
// through the stream's uniform fill, beside std::mt19937_64 with
// std::uniform_real_distribution; every other family's fill, and all of them
// by turns relative to MTHYBRID. BM_UniformByTurns runs the three in turns
// in one loop and reports each one's time per value relative to the
// standard library's (below 1: faster), so a busy machine slows all alike.
// BM_VariatesByTurns does the same for normal, gamma(2.5) and Poisson(40)
// fills of the default generator beside std::normal_distribution,
// std::gamma_distribution and std::poisson_distribution over std::mt19937_64.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "module/rng/random_stream.h"
#include "module/rng/rng_stream.h"

namespace {

constexpr size_t kBatch = 4096;

std::unique_ptr<kovdorv::RngStream> make_stream(const char* name) {
  auto s = std::make_unique<kovdorv::RngStream>();
  std::memset(s.get(), 0, sizeof *s);
  s->requested_name = name;
  s->requested_seed = 123;
  kovdorv::install_variate_methods(s.get());
  return s;
}

void fill_std(std::mt19937_64& engine, std::uniform_real_distribution<double>& dist, std::span<double> out) {
  for (double& v : out) v = dist(engine);
}

void BM_FillMthybrid(benchmark::State& state) {
  auto s = make_stream("MTHYBRID");
  std::vector<double> out(kBatch);
  for (auto _ : state) {
    kovdorv::fill_uniform(*s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK(BM_FillMthybrid);

void BM_FillXor64(benchmark::State& state) {
  auto s = make_stream("XOR64");
  std::vector<double> out(kBatch);
  for (auto _ : state) {
    kovdorv::fill_uniform(*s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK(BM_FillXor64);

void BM_FillStdMt19937_64(benchmark::State& state) {
  std::mt19937_64 engine(123);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::vector<double> out(kBatch);
  for (auto _ : state) {
    fill_std(engine, dist, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK(BM_FillStdMt19937_64);

// Every reproducible family through the stream's uniform fill; the label is
// the family's name. Items per second are doubles per second.
void BM_FillFamily(benchmark::State& state, const char* name) {
  auto s = make_stream(name);
  std::vector<double> out(kBatch);
  for (auto _ : state) {
    kovdorv::fill_uniform(*s, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(s->method->name);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
}
BENCHMARK_CAPTURE(BM_FillFamily, MT1998, "MT1998");
BENCHMARK_CAPTURE(BM_FillFamily, MT32, "MT32");
BENCHMARK_CAPTURE(BM_FillFamily, MT64, "MT64");
BENCHMARK_CAPTURE(BM_FillFamily, MH3, "MH3");
BENCHMARK_CAPTURE(BM_FillFamily, RANUNI, "RANUNI");
BENCHMARK_CAPTURE(BM_FillFamily, XOR128, "XOR128");
BENCHMARK_CAPTURE(BM_FillFamily, XOR1024, "XOR1024");
BENCHMARK_CAPTURE(BM_FillFamily, XOR4096, "XOR4096");
BENCHMARK_CAPTURE(BM_FillFamily, XORGENS, "XORGENS");
BENCHMARK_CAPTURE(BM_FillFamily, PCG32I, "PCG32I");
BENCHMARK_CAPTURE(BM_FillFamily, PCG64I, "PCG64I");
BENCHMARK_CAPTURE(BM_FillFamily, SUBKEY32, "SUBKEY32");
BENCHMARK_CAPTURE(BM_FillFamily, SUBKEY64, "SUBKEY64");
BENCHMARK_CAPTURE(BM_FillFamily, FRY2X32, "FRY2X32");
BENCHMARK_CAPTURE(BM_FillFamily, FRY2X64, "FRY2X64");
BENCHMARK_CAPTURE(BM_FillFamily, FRY4X64, "FRY4X64");

// All reproducible families in turns within one loop, each one's time per
// value relative to MTHYBRID's (below 1: faster), so a busy machine slows
// all alike.
void BM_FamiliesByTurns(benchmark::State& state) {
  const char* names[] = {"MTHYBRID", "MT1998",   "MT32",     "MT64",    "XOR64",   "MH3",
                         "RANUNI",   "XOR128",   "XOR1024",  "XOR4096", "XORGENS", "PCG32I",
                         "PCG64I",   "SUBKEY32", "SUBKEY64", "FRY2X32", "FRY2X64", "FRY4X64"};
  constexpr size_t n = std::size(names);
  std::vector<std::unique_ptr<kovdorv::RngStream>> streams;
  for (const char* name : names) streams.push_back(make_stream(name));
  std::vector<double> out(kBatch);
  std::vector<double> seconds(n);
  using clock = std::chrono::steady_clock;
  size_t first = 0;
  for (auto _ : state) {
    // The family that starts each round moves on, so none gains from its place.
    first = (first + 1) % n;
    for (size_t j = 0; j < n; ++j) {
      const size_t i = (first + j) % n;
      const auto t0 = clock::now();
      kovdorv::fill_uniform(*streams[i], out);
      benchmark::DoNotOptimize(out.data());
      seconds[i] += std::chrono::duration<double>(clock::now() - t0).count();
    }
  }
  for (size_t i = 1; i < n; ++i) state.counters[std::string(names[i]) + "_vs_MTHYBRID"] = seconds[i] / seconds[0];
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n * kBatch));
}
BENCHMARK(BM_FamiliesByTurns);

void BM_UniformByTurns(benchmark::State& state) {
  auto mt = make_stream("MTHYBRID");
  auto xor64 = make_stream("XOR64");
  std::mt19937_64 engine(123);
  std::uniform_real_distribution<double> dist(0.0, 1.0);
  std::vector<double> out(kBatch);
  using clock = std::chrono::steady_clock;
  double t_mt = 0, t_xor = 0, t_std = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    kovdorv::fill_uniform(*mt, out);
    benchmark::DoNotOptimize(out.data());
    auto t1 = clock::now();
    kovdorv::fill_uniform(*xor64, out);
    benchmark::DoNotOptimize(out.data());
    auto t2 = clock::now();
    fill_std(engine, dist, out);
    benchmark::DoNotOptimize(out.data());
    auto t3 = clock::now();
    t_mt += std::chrono::duration<double>(t1 - t0).count();
    t_xor += std::chrono::duration<double>(t2 - t1).count();
    t_std += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["mthybrid_vs_std"] = t_mt / t_std;
  state.counters["xor64_vs_std"] = t_xor / t_std;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(3 * kBatch));
}
BENCHMARK(BM_UniformByTurns);

void BM_VariatesByTurns(benchmark::State& state) {
  auto s = make_stream("MTHYBRID");
  std::mt19937_64 engine(123);
  std::normal_distribution<double> normal;
  std::gamma_distribution<double> gamma(2.5);
  std::poisson_distribution<int> poisson(40.0);
  std::vector<double> out(kBatch);
  s->fill_array = out.data();
  s->fill_count = static_cast<int64_t>(kBatch);
  using clock = std::chrono::steady_clock;
  double ours[3] = {0, 0, 0}, theirs[3] = {0, 0, 0};
  const auto time = [&](double* total, auto&& fill) {
    const auto t0 = clock::now();
    fill();
    benchmark::DoNotOptimize(out.data());
    *total += std::chrono::duration<double>(clock::now() - t0).count();
  };
  for (auto _ : state) {
    time(&ours[0], [&] { s->fills.fill_normal(s.get()); });
    time(&theirs[0], [&] {
      for (double& v : out) v = normal(engine);
    });
    time(&ours[1], [&] { s->fills.fill_gamma(s.get(), 2.5); });
    time(&theirs[1], [&] {
      for (double& v : out) v = gamma(engine);
    });
    time(&ours[2], [&] { s->fills.fill_poisson(s.get(), 40.0); });
    time(&theirs[2], [&] {
      for (double& v : out) v = poisson(engine);
    });
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["normal_per_s"] = n / ours[0];
  state.counters["gamma_per_s"] = n / ours[1];
  state.counters["poisson_per_s"] = n / ours[2];
  state.counters["normal_vs_std"] = ours[0] / theirs[0];
  state.counters["gamma_vs_std"] = ours[1] / theirs[1];
  state.counters["poisson_vs_std"] = ours[2] / theirs[2];
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(6 * kBatch));
}
BENCHMARK(BM_VariatesByTurns);

}  // namespace

BENCHMARK_MAIN();
