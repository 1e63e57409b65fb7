// A fit of the four-parameter logistic y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4))
// on 1,000,000 observations made from (1, 10, 8, 1) with a little noise: the
// procedure's road (compiled model program with generated derivatives, passes
// through the fit engine and the optimiser) beside a hand-written fused
// Gauss-Newton loop for the same model from the same start. Loading the data
// and compiling the program are outside the timed part.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "module/proc/fit.h"
#include "platform/runtime/test_host.h"
#include "tests/e2e/program_source.h"

namespace {

using namespace kovdorv;

constexpr int kN = 1000000;
const double kStart[4] = {1.5, 9.0, 7.5, 1.3};

e2e::Columns& data() {
  static e2e::Columns c = [] {
    e2e::Columns d;
    d.names = {"x", "y"};
    d.rows.reserve(kN);
    std::mt19937_64 gen(12345);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (int i = 0; i < kN; ++i) {
      double x = 16.0 * i / kN;
      double y = 1 + 9 / (1 + std::exp((8 - x) / 1.0)) + noise(gen);
      d.rows.push_back({x, y});
    }
    return d;
  }();
  return c;
}

// Counts the passes and the observations read with derivatives.
struct CountingSource : ObservationSource {
  ObservationSource& inner;
  long passes = 0, derivative_obs = 0, obs = 0;
  explicit CountingSource(ObservationSource& s) : inner(s) {}
  void rewind(const double* p) override {
    ++passes;
    inner.rewind(p);
  }
  ObservationKind next(bool d, ObservationValues& v) override {
    ++obs;
    if (d) ++derivative_obs;
    return inner.next(d, v);
  }
};

void BM_FitThroughProgram(benchmark::State& state) {
  e2e::ProgramSource program_source("model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));", {"b1", "b2", "b3", "b4"}, data());
  FitRequest req;
  req.options.method = 'U';
  req.names = {"b1", "b2", "b3", "b4"};
  req.start.assign(kStart, kStart + 4);
  FitResults res;
  CountingSource source(program_source);
  for (auto _ : state) {
    fit_model(req, source, res);
    benchmark::DoNotOptimize(res.estimates.data());
  }
  state.counters["iterations"] = res.iterations;
  state.counters["sse"] = res.sse;
  state.counters["b3"] = res.estimates[2];
  state.counters["passes"] = static_cast<double>(source.passes) / state.iterations();
  state.counters["deriv_obs"] = static_cast<double>(source.derivative_obs) / state.iterations();
}

// Hand-written: one fused loop per iteration forms J'J, J'r and the SSE;
// Cholesky solve; step halving when the SSE does not drop; the same relative
// offset criterion (1e-5).
void BM_FitHandwritten(benchmark::State& state) {
  const auto& rows = data().rows;
  std::vector<double> xs(kN), ys(kN);
  for (int i = 0; i < kN; ++i) {
    xs[i] = rows[i][0];
    ys[i] = rows[i][1];
  }
  int iterations = 0;
  double sse = 0, b3 = 0;
  for (auto _ : state) {
    double b[4] = {kStart[0], kStart[1], kStart[2], kStart[3]};
    auto pass = [&](const double* p, double* jtj, double* jtr) {
      double s = 0;
      if (jtj) std::fill(jtj, jtj + 16, 0.0), std::fill(jtr, jtr + 4, 0.0);
      for (int i = 0; i < kN; ++i) {
        const double e = std::exp((p[2] - xs[i]) / p[3]);
        const double d = 1 / (1 + e);
        const double f = p[0] + (p[1] - p[0]) * d;
        const double r = ys[i] - f;
        s += r * r;
        if (!jtj) continue;
        const double g2 = -(p[1] - p[0]) * d * d * e / p[3];
        const double g[4] = {1 - d, d, g2, -g2 * (p[2] - xs[i]) / p[3]};
        for (int a = 0; a < 4; ++a) {
          jtr[a] += g[a] * r;
          for (int c = 0; c <= a; ++c) jtj[a * 4 + c] += g[a] * g[c];
        }
      }
      return s;
    };
    double jtj[16], jtr[4];
    sse = pass(b, jtj, jtr);
    for (iterations = 0; iterations < 100; ++iterations) {
      // Cholesky of J'J, then the step.
      double L[16] = {0}, z[4], step[4];
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) {
          double v = jtj[i * 4 + j];
          for (int k = 0; k < j; ++k) v -= L[i * 4 + k] * L[j * 4 + k];
          L[i * 4 + j] = i == j ? std::sqrt(v) : v / L[j * 4 + j];
        }
      for (int i = 0; i < 4; ++i) {
        double v = jtr[i];
        for (int k = 0; k < i; ++k) v -= L[i * 4 + k] * z[k];
        z[i] = v / L[i * 4 + i];
      }
      for (int i = 3; i >= 0; --i) {
        double v = z[i];
        for (int k = i + 1; k < 4; ++k) v -= L[k * 4 + i] * step[k];
        step[i] = v / L[i * 4 + i];
      }
      double zz = 0;
      for (double v : z) zz += v * v;
      if (std::sqrt(zz / sse) < 1e-5) break;
      double alpha = 1, trial[4], s = 0;
      for (int h = 0; h < 30; ++h, alpha /= 2) {
        for (int a = 0; a < 4; ++a) trial[a] = b[a] + alpha * step[a];
        s = pass(trial, nullptr, nullptr);
        if (s < sse) break;
      }
      std::copy(trial, trial + 4, b);
      sse = pass(b, jtj, jtr);
    }
    b3 = b[2];
    benchmark::DoNotOptimize(sse);
  }
  state.counters["iterations"] = iterations;
  state.counters["sse"] = sse;
  state.counters["b3"] = b3;
}

// One pass with derivatives through the program alone, to attribute the cost.
void BM_ProgramPass(benchmark::State& state) {
  e2e::ProgramSource source("model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));", {"b1", "b2", "b3", "b4"}, data());
  double g[4];
  ObservationValues v;
  v.gradient = g;
  double sum = 0;
  for (auto _ : state) {
    source.rewind(kStart);
    while (source.next(true, v) != ObservationKind::End) sum += v.predicted + g[3];
  }
  benchmark::DoNotOptimize(&sum);
}

BENCHMARK(BM_ProgramPass)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitThroughProgram)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitHandwritten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kov::testing::ScopedHost host;
  data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
