// The analyses after a fit on large data: each request against the same step
// without it, whole processes, by turns in one run. The data are those of
// the fit benchmark (four-parameter logistic y = b1 + (b2 - b1)/(1 +
// exp((b3 - x)/b4)), 1,000,000 observations from (1, 10, 8, 1) with a little
// noise, a 35 MB CSV file written with 17 digits).
//
//   BM_RequestVsFit/<request>: the fit alone (the step without the request)
//     and the step with it, each a whole process: the step runs in a child
//     made by fork(), which loads the data set, runs the step with graphics
//     on and its graphs written as SVG files into a folder (as `kov --graphs
//     DIR` does), writes its data sets and ends. The two alternate (each goes
//     first in every other turn), so that a shared machine's drift falls on
//     both. Requests:
//       0 output      OUTPUT= with P, R, H, STUDENT, LMAX, RESEXPEC, PROJRES, J
//       1 curvature   DORVMEASURES BIAS HOUGAARD
//       2 plots_fit   PLOTS=FIT
//       3 plots_all   PLOTS=ALL
//   Counters (fastest turn of each side; peak memory is the child's largest
//   resident set, which the parent reads from wait4):
//     ratio       the time the step takes (wall time, the whole process)
//                 with the request over that of the fit alone: target at
//                 most 4, on a quiet machine (a loaded one moves it most);
//     mem_ratio   peak resident memory with the request over the fit's:
//                 target at most 4;
//     cpu_ratio   CPU seconds (user + system, every thread) with the request
//                 over those of the fit alone: above the time's ratio by
//                 the work of the threads beside the step's (the data set's
//                 text, the graphs' drawing, the factor's rotations);
//     fit_ms, request_ms, fit_cpu_ms, request_cpu_ms, fit_MB, request_MB;
//     graphs      the graph files the step with the request wrote.
//
//   scripts/bench.sh analyses        (or build/release/bench/bench_analyses)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>

#include "bench/step_runtime.h"
#include "module/abi/image.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr int kN = 1000000;
namespace fs = std::filesystem;

fs::path g_dir;

// The fit benchmark's data: the same generator, seed and 17-digit text.
void write_data() {
  std::FILE* out = std::fopen((g_dir / "d.csv").c_str(), "w");
  if (out == nullptr) return;
  std::fputs("x,y\n", out);
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> noise(0.0, 0.05);
  for (int i = 0; i < kN; ++i) {
    const double x = 16.0 * i / kN;
    const double y = 1 + 9 / (1 + std::exp((8 - x) / 1.0)) + noise(gen);
    std::fprintf(out, "%.17g,%.17g\n", x, y);
  }
  std::fclose(out);
}

const char* const kParms = "  parms b1=1.5 b2=9 b3=7.5 b4=1.3;\n  model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));\n";

struct Request {
  const char* name;
  const char* options;  // on the procedure statement
  const char* statements;
};
const Request kRequests[] = {
    {"output", "", "  output out=o p=p r=r h=h student=student lmax=lmax resexpec=resexpec projres=projres j=j;\n"},
    {"curvature", " dorvmeasures bias hougaard", ""},
    {"plots_fit", " plots=fit", ""},
    {"plots_all", " plots=all", ""},
};

std::string step_text(const char* options, const char* statements) {
  return std::string("proc dorv data=d") + options + ";\n" + kParms + statements + "run;\n";
}

// Runs one step in this process as `kov --graphs DIR` would; its return code.
int run_step(const std::string& step) {
  kov::Runtime rt;
  std::string error;
  if (!kov::bench::bind_step_runtime(rt, g_dir.string(), &error)) return -1;
  kov::OutputOptions oo = kov::output_system(rt.host()).options();
  oo.graphics = true;
  oo.graphs_dir = (g_dir / "graphs").string();
  kov::configure_output(rt.host(), oo);
  const int rc = rt.run_step(kov::StepSource{step, "bench.kov", 1, 1}).rc;
  // The end of the step as the command ends it: the graphs drawn and written.
  kov::output_step_end(rt.host());
  kov::output_run_end(rt.host());
  if (rc != 0) kov::bench::print_captured_log(rt);
  return rc;
}

// One whole process: wall seconds, CPU seconds and peak resident bytes of a
// child that runs the step; false when the child failed.
struct ProcessCost {
  double wall = 0, cpu = 0, peak = 0;
};
bool run_process(const std::string& step, ProcessCost& cost) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) std::_Exit(run_step(step) == 0 ? 0 : 1);
  int status = 0;
  rusage u{};
  if (::wait4(pid, &status, 0, &u) != pid) return false;
  cost.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  cost.cpu = seconds(u.ru_utime) + seconds(u.ru_stime);
  cost.peak = static_cast<double>(u.ru_maxrss) * 1024.0;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fastest turn (wall and CPU apart) and the smallest peak of a side.
struct Best {
  ProcessCost c{1e300, 1e300, 1e300};
  void keep(const ProcessCost& t) {
    c.wall = std::min(c.wall, t.wall);
    c.cpu = std::min(c.cpu, t.cpu);
    c.peak = std::min(c.peak, t.peak);
  }
};

void BM_RequestVsFit(benchmark::State& state) {
  const Request& r = kRequests[state.range(0)];
  const int turns = static_cast<int>(state.range(1));
  state.SetLabel(r.name);
  const std::string fit = step_text("", ""), with = step_text(r.options, r.statements);
  Best base, request;
  bool ok = true;
  size_t graphs = 0;  // the graph files the request's step wrote
  auto run_request = [&](ProcessCost& b) {
    fs::remove_all(g_dir / "graphs");
    fs::create_directories(g_dir / "graphs");
    if (!run_process(with, b)) return false;
    graphs = static_cast<size_t>(std::distance(fs::directory_iterator(g_dir / "graphs"), fs::directory_iterator()));
    return true;
  };
  for (auto _ : state)
    for (int k = 0; k < turns && ok; ++k) {
      ProcessCost a, b;
      if (k % 2 == 0) ok = run_process(fit, a) && run_request(b);
      else ok = run_request(b) && run_process(fit, a);
      base.keep(a);
      request.keep(b);
    }
  if (!ok) {
    state.SkipWithError("a step failed");
    return;
  }
  state.counters["graphs"] = static_cast<double>(graphs);
  state.counters["fit_ms"] = base.c.wall * 1e3;
  state.counters["request_ms"] = request.c.wall * 1e3;
  state.counters["fit_cpu_ms"] = base.c.cpu * 1e3;
  state.counters["request_cpu_ms"] = request.c.cpu * 1e3;
  state.counters["fit_MB"] = base.c.peak / 1e6;
  state.counters["request_MB"] = request.c.peak / 1e6;
  state.counters["ratio"] = request.c.wall / base.c.wall;
  state.counters["cpu_ratio"] = request.c.cpu / base.c.cpu;
  state.counters["mem_ratio"] = request.c.peak / base.c.peak;
}
BENCHMARK(BM_RequestVsFit)
    ->ArgsProduct({{0, 1, 2, 3}, {5}})
    ->ArgNames({"request", "turns"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The descriptor must lead to the procedure's entry (this reference also
  // links it in), not to the stand-in.
  if (kovdorv::procedure_descriptor.entry != &kovdorv::run_procedure) return 1;
  g_dir = fs::temp_directory_path() / ("kov_analyses_bench_" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "graphs");
  write_data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
