// OUTPUT= rows of the four-parameter logistic on 1,000,000 observations:
// PREDICTED, RESIDUAL, STDP, STDI, L95M, U95M and H.
//
//   BM_OutputVsHandwritten: whole procedure steps through the host and the
//     module, with the OUTPUT statement and without it (the difference is
//     the cost of OUTPUT=: its pass and its data set), against a hand-written
//     fused loop at the same estimates that computes the same numbers and
//     writes the same CSV text with std::to_chars. The procedure's data set
//     is on disk when the step ends (fsync before its rename), so the
//     hand-written file is synced too before its time stops. The fastest of
//     several turns of each, by turns in one process (each side first in
//     every other turn). Counter `ratio` = OUTPUT= cost / hand-written;
//     target at most 1.5. `handwritten_nosync_ms` and `ratio_nosync`: the
//     same against the hand-written loop without its fsync. The data set is
//     formatted and written on worker threads while the step goes on:
//     `output_cpu_ms` (process CPU time, fastest step with OUTPUT= minus
//     fastest without) and `cpu_ratio` (over the hand-written loop's CPU
//     time) show what that costs in CPU.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/cpu_use.h"
#include "bench/step_runtime.h"
#include "module/abi/image.h"
#include "platform/runtime/runtime.h"

namespace {

constexpr int kN = 1000000;
namespace fs = std::filesystem;

fs::path g_dir;

void write_data() {
  std::ofstream out(g_dir / "d.csv");
  out << "x,y\n";
  std::mt19937_64 gen(12345);
  std::normal_distribution<double> noise(0.0, 0.05);
  char buffer[64];
  for (int i = 0; i < kN; ++i) {
    const double x = 16.0 * i / kN;
    const double y = 1 + 9 / (1 + std::exp((8 - x) / 1.0)) + noise(gen);
    char* end = std::to_chars(buffer, buffer + sizeof buffer, x).ptr;
    *end++ = ',';
    end = std::to_chars(end, buffer + sizeof buffer, y).ptr;
    *end++ = '\n';
    out.write(buffer, end - buffer);
  }
}

// The fastest wall time and the least process CPU time of the turns so far.
struct Fastest {
  double wall = 1e300, cpu = 1e300;

  template <class F>
  void time(F&& f) {
    const double cpu0 = kov::bench::cpu_seconds(RUSAGE_SELF);
    const auto t0 = std::chrono::steady_clock::now();
    f();
    wall = std::min(wall, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpu = std::min(cpu, kov::bench::cpu_seconds(RUSAGE_SELF) - cpu0);
  }
};

int run_step(const std::string& step) {
  kov::Runtime rt;
  std::string error;
  if (!kov::bench::bind_step_runtime(rt, g_dir.string(), &error)) return -1;
  const int rc = rt.run_step(kov::StepSource{step, "bench.kov", 1, 1}).rc;
  if (rc != 0) kov::bench::print_captured_log(rt);
  return rc;
}

const char* kFit =
    "proc dorv data=d outest=est noprint;\n  parms b1=1.5 b2=9 b3=7.5 b4=1.3;\n"
    "  model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));\n";

// The estimates from the procedure's OUTEST= data set (its FINAL row).
std::vector<double> estimates() {
  std::ifstream in(g_dir / "est.csv");
  std::string line, header;
  std::getline(in, header);
  while (std::getline(in, line)) {
    if (line.find("FINAL") == std::string::npos) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string x;
    while (std::getline(ss, x, ',')) f.push_back(x);
    return {std::stod(f[f.size() - 4]), std::stod(f[f.size() - 3]), std::stod(f[f.size() - 2]),
            std::stod(f[f.size() - 1])};
  }
  return {};
}

// The hand-written side: the data as columns, one pass for J'J and the SSE,
// its 4 x 4 inverse, then one fused pass that computes the cells and writes
// the CSV text.
struct Handwritten {
  std::vector<double> x, y;
  std::vector<double> b;
  double t975 = 0;

  void load() {
    std::ifstream in(g_dir / "d.csv");
    std::string line;
    std::getline(in, line);
    x.reserve(kN);
    y.reserve(kN);
    while (std::getline(in, line)) {
      const char* s = line.data();
      double a = 0, c = 0;
      auto r = std::from_chars(s, s + line.size(), a);
      std::from_chars(r.ptr + 1, s + line.size(), c);
      x.push_back(a);
      y.push_back(c);
    }
  }

  static void model(const double* t, double xi, double& f, double* g) {
    const double e = std::exp((t[2] - xi) / t[3]);
    const double d = 1 + e;
    f = t[0] + (t[1] - t[0]) / d;
    g[0] = 1 - 1 / d;
    g[1] = 1 / d;
    const double q = (t[1] - t[0]) * e / (d * d);
    g[2] = -q / t[3];
    g[3] = q * (t[2] - xi) / (t[3] * t[3]);
  }

  // Inverts the symmetric positive definite 4 x 4 matrix in place (Gauss-Jordan).
  static void invert(double a[4][4]) {
    double m[4][8] = {};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) m[i][j] = a[i][j];
      m[i][4 + i] = 1;
    }
    for (int c = 0; c < 4; ++c) {
      const double p = m[c][c];
      for (int j = 0; j < 8; ++j) m[c][j] /= p;
      for (int r = 0; r < 4; ++r) {
        if (r == c) continue;
        const double f = m[r][c];
        for (int j = 0; j < 8; ++j) m[r][j] -= f * m[c][j];
      }
    }
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) a[i][j] = m[i][4 + j];
  }

  void run(const fs::path& out_path, bool sync) {
    double jtj[4][4] = {};
    double sse = 0, f, g[4];
    for (int i = 0; i < kN; ++i) {
      model(b.data(), x[i], f, g);
      const double r = y[i] - f;
      sse += r * r;
      for (int a = 0; a < 4; ++a)
        for (int c = 0; c < 4; ++c) jtj[a][c] += g[a] * g[c];
    }
    invert(jtj);
    const double s2 = sse / (kN - 4);
    std::FILE* out = std::fopen(out_path.c_str(), "w");
    std::fputs("x,y,p,stdp,l95m,u95m,r,h,stdi\n", out);
    std::vector<char> buffer(1 << 20);
    size_t used = 0;
    for (int i = 0; i < kN; ++i) {
      model(b.data(), x[i], f, g);
      double F = 0;
      for (int a = 0; a < 4; ++a)
        for (int c = 0; c < 4; ++c) F += g[a] * jtj[a][c] * g[c];
      const double stdp = std::sqrt(s2 * F), stdi = std::sqrt(s2 * (F + 1));
      const double cells[9] = {x[i], y[i], f, stdp, f - t975 * stdp, f + t975 * stdp, y[i] - f, F, stdi};
      if (used + 9 * 32 > buffer.size()) {
        std::fwrite(buffer.data(), 1, used, out);
        used = 0;
      }
      for (int k = 0; k < 9; ++k) {
        used = static_cast<size_t>(std::to_chars(buffer.data() + used, buffer.data() + buffer.size(), cells[k]).ptr -
                                   buffer.data());
        buffer[used++] = k == 8 ? '\n' : ',';
      }
    }
    std::fwrite(buffer.data(), 1, used, out);
    std::fflush(out);
    if (sync) ::fsync(fileno(out));
    std::fclose(out);
  }
};

void BM_OutputVsHandwritten(benchmark::State& state) {
  const std::string with_output =
      std::string(kFit) + "  output out=o p=p stdp=stdp l95m=l95m u95m=u95m r=r h=h stdi=stdi;\nrun;\n";
  const std::string without = std::string(kFit) + "run;\n";
  if (run_step(without) != 0) {
    state.SkipWithError("the step failed");
    for (auto _ : state) {}
    return;
  }
  Handwritten h;
  h.load();
  h.b = estimates();
  if (h.b.size() != 4) {
    state.SkipWithError("no estimates in OUTEST=");
    for (auto _ : state) {}
    return;
  }
  h.t975 = 1.9599663568235957;  // R: print(qt(0.975, 999996), digits = 17)
  const int turns = static_cast<int>(state.range(0));
  Fastest step_with, step_without, handwritten, nosync;
  auto hand = [&] {
    handwritten.time([&] { h.run(g_dir / "hand.csv", true); });
    nosync.time([&] { h.run(g_dir / "hand.csv", false); });
  };
  for (auto _ : state)
    for (int k = 0; k < turns; ++k) {
      if (k % 2 == 0) hand();
      step_with.time([&] { run_step(with_output); });
      step_without.time([&] { run_step(without); });
      if (k % 2 == 1) hand();
    }
  const double output = step_with.wall - step_without.wall, output_cpu = step_with.cpu - step_without.cpu;
  state.counters["step_with_output_ms"] = step_with.wall * 1e3;
  state.counters["step_without_ms"] = step_without.wall * 1e3;
  state.counters["output_ms"] = output * 1e3;
  state.counters["handwritten_ms"] = handwritten.wall * 1e3;
  state.counters["ratio"] = output / handwritten.wall;
  state.counters["handwritten_nosync_ms"] = nosync.wall * 1e3;
  state.counters["ratio_nosync"] = output / nosync.wall;
  state.counters["output_cpu_ms"] = output_cpu * 1e3;
  state.counters["cpu_ratio"] = output_cpu / handwritten.cpu;
}
BENCHMARK(BM_OutputVsHandwritten)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  // The descriptor must lead to the procedure's entry (this reference also
  // links it in), not to the stand-in.
  if (kovdorv::procedure_descriptor.entry != &kovdorv::run_procedure) return 1;
  g_dir = fs::temp_directory_path() / ("kov_output_bench_" + std::to_string(::getpid()));
  fs::create_directories(g_dir);
  write_data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
