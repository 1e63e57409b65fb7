// A fit of the four-parameter logistic y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4))
// on 1,000,000 observations made from (1, 10, 8, 1) with a little noise, three
// ways from the same start:
//   BM_FitThroughProcedure: the procedure's own road -- the step's statements
//     parsed and compiled by the host, the data set loaded in memory, the
//     procedure's set-up, and fit_model over ModelSource (host services per
//     observation; blocks of observations where the program qualifies);
//   BM_FitThroughProgram: the compiled program run directly on in-memory
//     columns (module/e2e ProgramSource), no services and no data set;
//   BM_FitHandwritten: a hand-written fused Gauss-Newton loop.
// The /0 variants keep the program on one observation per run. Loading the
// data and compiling the program are outside the timed part. Counters: passes
// and observations per fit, and ns per observation read.
// Target: BM_FitVsHandwritten's ratio (the procedure's road over the
// hand-written fit, fastest turns of each, run by turns) at most 1.2.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "module/abi/host_services.h"
#include "module/abi/statement_records.h"
#include "module/host/call_context.h"
#include "module/proc/bounds.h"
#include "module/proc/fit.h"
#include "module/proc/model_source.h"
#include "module/proc/program_setup.h"
#include "module/proc/step_run.h"
#include "platform/data/library.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace {

using namespace kovdorv;

constexpr int kN = 1000000;
const double kStart[4] = {1.5, 9.0, 7.5, 1.3};
const char* kModel = "model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));";

kov::testing::ScopedHost* g_host = nullptr;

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

// Counts the passes and the observations read with and without derivatives.
struct CountingSource : ObservationSource {
  ObservationSource& inner;
  long passes = 0, derivative_obs = 0, obs = 0;
  explicit CountingSource(ObservationSource& s) : inner(s) {}
  void rewind(const double* p) override {
    ++passes;
    inner.rewind(p);
  }
  ObservationKind next(bool d, ObservationValues& v) override {
    const ObservationKind k = inner.next(d, v);
    if (k != ObservationKind::End) {
      ++obs;
      if (d) ++derivative_obs;
    }
    return k;
  }
  bool delivers_batches() const override { return inner.delivers_batches(); }
  std::int32_t next_batch(bool d, ObservationBatch& b) override {
    const std::int32_t n = inner.next_batch(d, b);
    obs += n;
    if (d) derivative_obs += n;
    return n;
  }
};

void set_counters(benchmark::State& state, long passes, long obs, long derivative_obs, int iterations, double sse,
                  double b3) {
  const double fits = static_cast<double>(state.iterations());
  state.counters["iterations"] = iterations;
  state.counters["sse"] = sse;
  state.counters["b3"] = b3;
  state.counters["passes"] = static_cast<double>(passes) / fits;
  state.counters["obs"] = static_cast<double>(obs) / fits;
  state.counters["deriv_obs"] = static_cast<double>(derivative_obs) / fits;
  // Time per observation read (all passes): seconds, shown with an SI prefix.
  state.counters["t_per_obs"] =
      benchmark::Counter(static_cast<double>(obs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void fit_and_count(benchmark::State& state, ObservationSource& inner, const FitRequest& req) {
  FitResults res;
  CountingSource source(inner);
  for (auto _ : state) {
    fit_model(req, source, res);
    benchmark::DoNotOptimize(res.estimates.data());
  }
  set_counters(state, source.passes, source.obs, source.derivative_obs, res.iterations, res.sse, res.estimates[2]);
}

// The procedure's road: the step parsed by the host (which loads the data set
// into memory), the program compiled with its derivatives, the procedure's
// set-up of parameters and special variables, and ModelSource reading the
// data set and running the program through the services.
class ProcedureRoad {
 public:
  ProcedureRoad() {
    dir_ = std::filesystem::temp_directory_path() / ("kov_fit_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    {
      std::ofstream out(dir_ / "d.csv");
      out << "x,y\n";
      char line[64];
      for (const auto& r : data().rows) {
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", r[0], r[1]);
        out << line;
      }
    }
    kov::DataLibraryOptions o;
    o.data_dir = dir_;
    o.out_dir = dir_;
    library_ = std::make_unique<kov::DataLibrary>(o, reporter_);
    kov::DataLibrary::set_current(library_.get());
    char step[256];
    std::snprintf(step, sizeof step, "proc dorv data=d;\n  parms b1=%.17g b2=%.17g b3=%.17g b4=%.17g;\n  %s\nrun;\n",
                  kStart[0], kStart[1], kStart[2], kStart[3], kModel);
    (*g_host)->set_step_source(kov::StepSource{step, "fit_bench.kov", 1, 1});
    CompilerStatus status{&run_.compile_error, &run_.memory_shortfall, &run_.program_status, 0, nullptr};
    host_code_init(&status, &run_.program);
    host_code_parse(nullptr, &call_, 0, 0, 0, &ignore_statement, nullptr, 1, &run_.program);
    if (call_.parse_error != 0 || call_.first_statement == nullptr) {
      error_ = "the step does not parse";
      return;
    }
    run_.statements = call_.first_statement;
    run_.proc = run_.statements->as<ProcOptions>();
    if (run_.proc == nullptr || !run_.proc->data.given) {
      error_ = "no procedure statement";
      return;
    }
    run_.input_set = run_.proc->data.data_set;
    host_symlist_init(&run_.model_symbols, 1, &run_.program);
    host_sym_prefix(&run_.model_symbols, "MODEL.", &run_.program);
    if (run_.model_symbols.count != 1) {
      error_ = "no MODEL statement";
      return;
    }
    run_.model_symbol = run_.model_symbols.items[0];
    run_.dependent = host_sym_find("y", 1, &run_.program);
    if (setup_options(run_) != 0 || setup_run(run_) != 0 || setup_bounds(run_) != 0 ||
        bind_special_variables(run_) != 0) {
      error_ = "the set-up failed";
      return;
    }
    if (run_.input_set == nullptr || host_ds_next_by_group(run_.input_set, 0) <= 0) {
      error_ = "no data";
      return;
    }
    host_ds_rewind(run_.input_set, kRewindByGroup);
    host_code_reset(1, 0, 0, &run_.program);
    request_.options = run_.options;
    for (const StepParameter& p : run_.parameters) {
      request_.names.push_back(p.name);
      request_.start.push_back(p.values.empty() ? 0.0 : p.values[0]);
    }
    ok_ = true;
  }
  ~ProcedureRoad() {
    release_id_list(run_);
    if (run_.program.host != nullptr) host_code_free(&run_.program);
    library_->close_all();
    kov::DataLibrary::set_current(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  ModelSource& source() { return source_; }
  const FitRequest& request() const { return request_; }

 private:
  static int32_t ignore_statement(ProgramContext*) { return 0; }

  std::filesystem::path dir_;
  kov::CollectingReporter reporter_;
  std::unique_ptr<kov::DataLibrary> library_;
  StepRun run_;
  CallRecord call_{};
  ModelSource source_{run_};
  FitRequest request_;
  bool ok_ = false;
  std::string error_;
};

// Argument: 1 blocks where the program qualifies, 0 one observation per run.
void BM_FitThroughProcedure(benchmark::State& state) {
  const bool blocks = state.range(0) != 0;
  if (blocks) ::unsetenv("KOV_PROGRAM_BLOCKS");
  else ::setenv("KOV_PROGRAM_BLOCKS", "0", 1);
  {
    ProcedureRoad road;
    if (!road.ok()) {
      state.SkipWithError(road.error().c_str());
      for (auto _ : state) {}
    } else {
      fit_and_count(state, road.source(), road.request());
    }
  }
  ::unsetenv("KOV_PROGRAM_BLOCKS");
}

void BM_FitThroughProgram(benchmark::State& state) {
  e2e::ProgramSource program_source(kModel, {"b1", "b2", "b3", "b4"}, data());
  program_source.set_blocks(state.range(0) != 0);
  FitRequest req;
  req.options.method = FitMethod::Gauss;
  req.names = {"b1", "b2", "b3", "b4"};
  req.start.assign(kStart, kStart + 4);
  fit_and_count(state, program_source, req);
}

// Hand-written: one fused loop per iteration forms J'J, J'r and the SSE;
// Cholesky solve; step halving when the SSE does not drop; the same relative
// offset criterion (1e-5).
struct Handwritten {
  std::vector<double> xs, ys;
  int iterations = 0;
  long passes = 0, obs = 0, derivative_obs = 0;
  double sse = 0, b3 = 0;

  Handwritten() : xs(kN), ys(kN) {
    const auto& rows = data().rows;
    for (int i = 0; i < kN; ++i) {
      xs[i] = rows[i][0];
      ys[i] = rows[i][1];
    }
  }

  double pass(const double* p, double* jtj, double* jtr) {
    ++passes;
    obs += kN;
    if (jtj) derivative_obs += kN;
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
  }

  void fit() {
    double b[4] = {kStart[0], kStart[1], kStart[2], kStart[3]};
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
      double alpha = 1, trial[4];
      for (int h = 0; h < 30; ++h, alpha /= 2) {
        for (int a = 0; a < 4; ++a) trial[a] = b[a] + alpha * step[a];
        if (pass(trial, nullptr, nullptr) < sse) break;
      }
      std::copy(trial, trial + 4, b);
      sse = pass(b, jtj, jtr);
    }
    b3 = b[2];
    benchmark::DoNotOptimize(sse);
  }
};

void BM_FitHandwritten(benchmark::State& state) {
  Handwritten h;
  for (auto _ : state) h.fit();
  set_counters(state, h.passes, h.obs, h.derivative_obs, h.iterations, h.sse, h.b3);
}

// The wall and the CPU seconds (of the calling thread, where the fit runs)
// of one call.
struct Seconds {
  double wall, cpu;
};
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
template <class F>
Seconds seconds_of(F&& f) {
  const double c0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), thread_cpu_seconds() - c0};
}

// The target: the procedure's road against the hand-written fit, the fastest
// of several turns of each, run by turns in one process (each goes first in
// every other turn), so that a shared machine's drift falls on both. Counter
// `ratio` (procedure / hand-written, wall times) must be at most 1.2;
// `cpu_ratio` is the same for the CPU time of the thread that fits, which
// a loaded machine disturbs less (it still shares the core's caches).
void BM_FitVsHandwritten(benchmark::State& state) {
  ::unsetenv("KOV_PROGRAM_BLOCKS");
  ProcedureRoad road;
  if (!road.ok()) {
    state.SkipWithError(road.error().c_str());
    for (auto _ : state) {}
    return;
  }
  Handwritten h;
  FitResults res;
  const int turns = static_cast<int>(state.range(0));
  Seconds procedure{1e300, 1e300}, handwritten{1e300, 1e300};
  auto keep_fastest = [](Seconds& best, Seconds s) {
    best.wall = std::min(best.wall, s.wall);
    best.cpu = std::min(best.cpu, s.cpu);
  };
  for (auto _ : state)
    for (int k = 0; k < turns; ++k) {
      if (k % 2 == 0) keep_fastest(handwritten, seconds_of([&] { h.fit(); }));
      keep_fastest(procedure, seconds_of([&] { fit_model(road.request(), road.source(), res); }));
      if (k % 2 == 1) keep_fastest(handwritten, seconds_of([&] { h.fit(); }));
    }
  if (res.iterations != h.iterations || std::fabs(res.estimates[2] - h.b3) > 1e-6)
    state.SkipWithError("the two fits disagree");
  state.counters["procedure_ms"] = procedure.wall * 1e3;
  state.counters["handwritten_ms"] = handwritten.wall * 1e3;
  state.counters["ratio"] = procedure.wall / handwritten.wall;
  state.counters["procedure_cpu_ms"] = procedure.cpu * 1e3;
  state.counters["handwritten_cpu_ms"] = handwritten.cpu * 1e3;
  state.counters["cpu_ratio"] = procedure.cpu / handwritten.cpu;
}

// One pass with derivatives through the program alone, to attribute the cost.
void BM_ProgramPass(benchmark::State& state) {
  e2e::ProgramSource source(kModel, {"b1", "b2", "b3", "b4"}, data());
  source.set_blocks(state.range(0) != 0);
  double g[4];
  ObservationValues v;
  v.gradient = g;
  double sum = 0;
  for (auto _ : state) {
    source.rewind(kStart);
    while (source.next(true, v) != ObservationKind::End) sum += v.predicted + g[3];
  }
  benchmark::DoNotOptimize(&sum);
  state.counters["t_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kN,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The engine's pass alone over precomputed values.
struct VectorSource : ObservationSource {
  std::vector<double> y, f, g;
  size_t i = 0;
  void rewind(const double*) override { i = 0; }
  ObservationKind next(bool d, ObservationValues& v) override {
    if (i >= y.size()) return ObservationKind::End;
    v.dependent = y[i];
    v.predicted = f[i];
    if (d)
      for (int a = 0; a < 4; ++a) v.gradient[a] = g[i * 4 + a];
    ++i;
    return ObservationKind::Used;
  }
};
void BM_EnginePass(benchmark::State& state) {
  VectorSource src;
  for (int i = 0; i < kN; ++i) {
    src.y.push_back(data().rows[i][1]);
    src.f.push_back(data().rows[i][1] + 0.01);
    for (int a = 0; a < 4; ++a) src.g.push_back(0.5 + a);
  }
  PassSums sums;
  for (auto _ : state) full_pass(src, kStart, 4, true, sums);
  state.counters["t_per_obs"] = benchmark::Counter(static_cast<double>(state.iterations()) * kN,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EnginePass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ProgramPass)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitThroughProcedure)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitThroughProgram)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitHandwritten)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FitVsHandwritten)->Arg(9)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  kov::testing::ScopedHost host;
  g_host = &host;
  data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_host = nullptr;
  return 0;
}
