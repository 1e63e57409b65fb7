// BOOTSTRAP NSAMPLES=1000 of the Michaelis-Menten model y = vmax x/(k + x) on
// 1,000 observations, the whole step each time (parsing, compiling, the fit,
// the residual pass, 1,000 refits in batches of 100, the statistics and the
// tables), on one engine thread and on every processor:
//   BM_BootstrapStep/1             NTHREADS=1
//   BM_BootstrapStep/N             NTHREADS=N, N the processors
//   BM_BootstrapStepNewThreads/N   NTHREADS=N, and every step starts new
//                                  engine threads (as the first refits of
//                                  a process do) after ending the last
//                                  step's (as each step did before the
//                                  engines kept their threads)
// Counters: refits per second, and `vs_R`: the time of a loop of 1,000 nls
// refits in R on the same design (bench/bootstrap_nls.R, run outside the
// project; its seconds in bench/bootstrap_nls_seconds.txt) over this time.
// The speed-up on all processors is the ratio of the two rows' times on a
// quiet machine; on a shared one, cpu_per_wall (bench/cpu_use.h) shows how
// many cores the run kept busy, and the serial part, in CPU time, which the
// machine's other users hardly change:
//   serial_ms      CPU time per step of everything but the refit tasks on
//                  the engine's threads and what the step's thread does
//                  while they run (drawing the next batch): the parsing,
//                  the fit, the thread start-up, the statistics, the output,
//                  the engine's set-up and the step's thread between batches;
//   serial_share   serial_ms over the process's CPU time per step: with s
//                  that share, N free cores run the step at most
//                  1 / (s + (1 - s) / N) times faster than one.
// Goals: vs_R at least 20; speed-up at least 0.7 x processors.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "bench/cpu_use.h"
#include "bench/step_runtime.h"
#include "module/abi/image.h"
#include "platform/refit/refit_engine.h"
#include "platform/refit/worker_pools.h"
#include "platform/runtime/runtime.h"

namespace {

std::filesystem::path folder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("kov_bench_bootstrap_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::ofstream out(d / "mm.csv");
    out << "x,y\n";
    std::mt19937_64 gen(1);
    std::normal_distribution<double> noise(0.0, 5.0);
    const int n = 1000;
    for (int i = 0; i < n; ++i) {
      const double x = 0.02 + (2.0 - 0.02) * i / (n - 1);
      out << x << ',' << 200.0 * x / (0.1 + x) + noise(gen) << '\n';
    }
    return d;
  }();
  return dir;
}

double r_seconds() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "bootstrap_nls_seconds.txt");
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') return std::stod(line);
  return NAN;
}

void run_steps(benchmark::State& state, bool new_threads) {
  const std::string step = "proc dorv data=mm noprint nthreads=" + std::to_string(state.range(0)) +
                           ";\n  parms vmax=180 k=0.08;\n  model y = vmax*x/(k + x);\n"
                           "  bootstrap / nsamples=1000 seed=1 bootci(all) bootcov;\nrun;\n";
  // The procedure's own entry (this reference also links it in), not the stand-in.
  if (kovdorv::procedure_descriptor.entry != &kovdorv::run_procedure) {
    state.SkipWithError("the procedure entry is not linked");
    return;
  }
  const kov::bench::CpuUse use;
  const double cpu0 = kov::bench::cpu_seconds(RUSAGE_SELF);
  const kov::RefitEngineCounters engine0 = kov::refit_engine_counters();
  for (auto _ : state) {
    if (new_threads) kov::end_idle_refit_pools();
    kov::Runtime rt;
    std::string error;
    if (!kov::bench::bind_step_runtime(rt, folder().string(), &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const kov::StepResult r = rt.run_step(kov::StepSource{step, "bench.kov", 1, 1});
    if (r.rc != 0 || std::getenv("KOV_BENCH_LOG") != nullptr) {
      kov::bench::print_captured_log(rt);
      if (r.rc != 0) {
        state.SkipWithError("the step failed");
        return;
      }
    }
  }
  use.report(state);
  const kov::RefitEngineCounters engine1 = kov::refit_engine_counters();
  const double cpu = kov::bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  const double serial = cpu - (engine1.worker_cpu_seconds - engine0.worker_cpu_seconds) -
                        (engine1.caller_cpu_seconds - engine0.caller_cpu_seconds);
  const auto steps = static_cast<double>(state.iterations());
  state.counters["serial_ms"] = steps > 0 ? 1e3 * serial / steps : 0.0;
  state.counters["serial_share"] = cpu > 0 ? serial / cpu : 0.0;
  state.counters["refits_per_s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  const double r = r_seconds();
  if (!std::isnan(r)) state.counters["vs_R"] = benchmark::Counter(r * state.iterations(), benchmark::Counter::kIsRate);
}
const int kProcessors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

void BM_BootstrapStep(benchmark::State& state) { run_steps(state, false); }
BENCHMARK(BM_BootstrapStep)->Arg(1)->Arg(kProcessors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_BootstrapStepNewThreads(benchmark::State& state) { run_steps(state, true); }
BENCHMARK(BM_BootstrapStepNewThreads)->Arg(kProcessors)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
