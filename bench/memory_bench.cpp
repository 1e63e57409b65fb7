// Memory of whole kov runs against the number of BY groups: the fit of a
// two-parameter growth curve BY g, six observations a group, written to the
// listing alone, or with the JSON results or the HTML report beside it. Each
// run is a child process; its peak resident set comes from wait4.
//
//   BM_ListingMemory/G   G groups, the listing to a file. Counters:
//     peak_mb        the run's peak resident set;
//     listing_mb     the listing's size;
//     base_mb        the peak of the 1,000-group run;
//     growth_kb_per_group  (peak - base_mb) / (G - 1000).
//   Target: flat in G, growth_kb_per_group below 1. What still grows is the
//   input data set, which the host reads whole (about 0.2 KB a group here);
//   the listing keeps nothing of a group it printed.
//
//   BM_PlotsMemory/G   the same with PLOTS=ALL: the graphs' data objects of
//   a group are freed when the next group starts. Counters peak_mb and
//   growth_kb_per_group (over the 1,000-group run with PLOTS); target below 1.
//
//   BM_GraphFilesMemory/G/threads   the same with every graph written as an
//   SVG file (--graphs), drawn on the drawing threads while the step fits
//   the next groups (threads 0: the machine's), or at once (1). Counters
//   peak_mb, files and growth_kb_per_group (over the 1,000-group run with
//   graph files and the same threads); target below 1: the step waits when
//   the drawings queued would hold more than a few MB, and the document lets
//   go of each graph whose file is written.
//
//   BM_ReportMemory/G/json, BM_ReportMemory/G/html   the same run writing the
//   JSON results or the HTML report too, which are written whole at the end
//   of the step. Counters: peak_mb, report_mb, and ratio = (peak - peak of
//   the listing run of G groups) / report size. Target: at most 2 (the
//   report's own bytes, then its file written from them).
//
//   BM_StatementMemory/N/form   a model program of N short statements fitted
//   to 20 observations: form 0 is the chain t1 = x*1.5; t2 = t1 + a; ...
//   (every variable depends on a parameter, so each has a derivative), form
//   1 is z=x+1; z=x+2; ... (no derivatives, a constant each). Counters:
//   peak_mb, program_mb (the program file) and bytes_per_statement, the
//   peak's growth per statement over the run of 10,000 statements. A
//   statement holds the step's node (64 bytes) and entry, the user
//   symbols' host records (64 bytes), the compiler's symbols (32 bytes, one
//   a statement in the chain), the expression nodes and their index, the
//   statements, the step's text, the skipped derivatives and the constants
//   the chain's derivatives make; code generation (its two sections of
//   about 24 bytes an instruction each, places and tables by symbol and
//   cell, and the block layout) sets the peak.
//
//   BM_AddressLimit/kind/threads   a run under a limit on its address space
//   (`ulimit -v`) of 4R + 100 MB, R its peak resident set without one, on
//   `threads` threads: kind 0 is a fit BY g over 10,000 groups of six
//   observations with OUTEST= and OUTPUT=, 1 a fit of 1,000,000
//   observations with OUTPUT=, 2 BOOTSTRAP of 20,000 observations. The
//   unlimited and the limited run take turns, five each. Counters: peak_mb
//   (R), limit_mb, unlimited_s and limited_s (the fastest of each), ratio =
//   limited_s / unlimited_s, and below_s, the slowest of the runs under a
//   limit of R + 16 MB, which fail with the memory error. Target: every run
//   under 4R + 100 MB passes, ratio at most 1.2, below_s at most
//   unlimited_s (a run that cannot fit fails as soon as memory runs short,
//   rather than crawling).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kov_memory_bench_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The data set of `groups` groups and the program that fits it (with
// PLOTS=ALL when `plots`); the program's path.
fs::path write_fit(int groups, bool plots = false) {
  const std::string name = "g" + std::to_string(groups);
  const fs::path csv = folder() / (name + ".csv");
  if (!fs::exists(csv)) {
    std::ofstream out(csv);
    out << "g,x,y\n";
    std::mt19937_64 gen(static_cast<uint64_t>(groups));
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 0.02);
    char line[96];
    for (int g = 1; g <= groups; ++g) {
      const double a = 2 + u(gen), b = 0.3 + 0.2 * u(gen);
      for (int x = 1; x <= 6; ++x) {
        std::snprintf(line, sizeof line, "%d,%d,%.6f\n", g, x, a * (1 - std::exp(-b * x)) + noise(gen));
        out << line;
      }
    }
  }
  const fs::path program = folder() / (name + (plots ? "p.kov" : ".kov"));
  std::ofstream(program) << "proc dorv data=" << name << (plots ? " plots=all" : "")
                         << ";\n  by g;\n  parms a=2 b=0.4;\n  model y = a*(1-exp(-b*x));\nrun;\n";
  return program;
}

// A run of kov with `args` after the program, under a limit of `limit`
// bytes of address space (0: none): its wall time in seconds and peak
// resident set in bytes, or a negative time when it failed.
std::pair<double, double> timed_run(const fs::path& program, const std::vector<std::string>& args, rlim_t limit) {
  std::vector<std::string> argv = {KOV_EXE, "--module", KOV_MODULE, program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return {-1, -1};
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (limit > 0) {
      const rlimit as{limit, limit};
      ::setrlimit(RLIMIT_AS, &as);
    }
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    ::execv(raw[0], raw.data());
    ::_exit(127);
  }
  int status = 0;
  rusage use{};
  const bool ok = ::wait4(pid, &status, 0, &use) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {ok ? seconds : -1, static_cast<double>(use.ru_maxrss) * 1024.0};
}

// Runs kov with `args` after the program; the child's peak resident set in
// bytes, or -1 when it did not run or failed.
double peak_rss(const fs::path& program, const std::vector<std::string>& args) {
  const auto [seconds, rss] = timed_run(program, args, 0);
  return seconds < 0 ? -1 : rss;
}

constexpr double kMB = 1024.0 * 1024.0;

// The listing run of `groups` groups: its peak, measured once.
double listing_peak(int groups, double* listing_bytes = nullptr, bool plots = false) {
  static std::map<std::pair<int, bool>, std::pair<double, double>> seen;
  auto it = seen.find({groups, plots});
  if (it == seen.end()) {
    const fs::path listing = folder() / "listing.lst";
    const double peak = peak_rss(write_fit(groups, plots), {"--listing", listing.string(), "--log", "/dev/null"});
    it = seen.emplace(std::pair{groups, plots}, std::pair{peak, static_cast<double>(fs::file_size(listing))}).first;
  }
  if (listing_bytes != nullptr) *listing_bytes = it->second.second;
  return it->second.first;
}

constexpr int kBaseGroups = 1000;  // the run the growth is measured from

void BM_ListingMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  double peak = 0, listing = 0;
  for (auto _ : state) peak = listing_peak(groups, &listing);
  const double base = listing_peak(kBaseGroups);
  if (peak < 0 || base < 0) {
    state.SkipWithError("kov failed");
    return;
  }
  state.counters["peak_mb"] = peak / kMB;
  state.counters["base_mb"] = base / kMB;
  state.counters["listing_mb"] = listing / kMB;
  state.counters["growth_kb_per_group"] = (peak - base) / 1024.0 / (groups - kBaseGroups);
}
BENCHMARK(BM_ListingMemory)->Arg(5000)->Arg(25000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlotsMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  double peak = 0;
  for (auto _ : state) peak = listing_peak(groups, nullptr, true);
  const double base = listing_peak(kBaseGroups, nullptr, true);
  if (peak < 0 || base < 0) {
    state.SkipWithError("kov failed");
    return;
  }
  state.counters["peak_mb"] = peak / kMB;
  state.counters["base_mb"] = base / kMB;
  state.counters["growth_kb_per_group"] = (peak - base) / 1024.0 / (groups - kBaseGroups);
}
BENCHMARK(BM_PlotsMemory)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The PLOTS=ALL run of `groups` groups with its graphs as files, on
// `threads` threads (0: the machine's): its peak, measured once.
double graph_files_peak(int groups, int threads, std::size_t* files = nullptr) {
  static std::map<std::pair<int, int>, std::pair<double, std::size_t>> seen;
  auto it = seen.find({groups, threads});
  if (it == seen.end()) {
    const fs::path dir = folder() / "graphs";
    std::vector<std::string> args = {"--listing", "/dev/null", "--log", "/dev/null", "--graphs", dir.string()};
    if (threads > 0) args.insert(args.end(), {"--threads", std::to_string(threads)});
    const double peak = peak_rss(write_fit(groups, true), args);
    std::size_t count = 0;
    for (std::error_code ec; const auto& e : fs::directory_iterator(dir, ec)) count += e.is_regular_file() ? 1 : 0;
    it = seen.emplace(std::pair{groups, threads}, std::pair{peak, count}).first;
  }
  if (files != nullptr) *files = it->second.second;
  return it->second.first;
}

void BM_GraphFilesMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  double peak = 0;
  std::size_t files = 0;
  for (auto _ : state) peak = graph_files_peak(groups, threads, &files);
  const double base = graph_files_peak(kBaseGroups, threads);
  if (peak < 0 || base < 0) {
    state.SkipWithError("kov failed");
    return;
  }
  state.SetLabel(threads == 1 ? "drawn at once" : "drawing threads");
  state.counters["peak_mb"] = peak / kMB;
  state.counters["base_mb"] = base / kMB;
  state.counters["files"] = static_cast<double>(files);
  state.counters["growth_kb_per_group"] = (peak - base) / 1024.0 / (groups - kBaseGroups);
}
BENCHMARK(BM_GraphFilesMemory)
    ->Args({5000, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ReportMemory(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  const bool json = state.range(1) == 0;
  const fs::path report = folder() / (json ? "report.json" : "report.html");
  double peak = 0;
  for (auto _ : state)
    peak = peak_rss(write_fit(groups),
                    {"--listing", "/dev/null", "--log", "/dev/null", json ? "--json" : "--html", report.string()});
  const double listing = listing_peak(groups);
  if (peak < 0 || listing < 0) {
    state.SkipWithError("kov failed");
    return;
  }
  const double bytes = static_cast<double>(fs::file_size(report));
  state.SetLabel(json ? "json" : "html");
  state.counters["peak_mb"] = peak / kMB;
  state.counters["report_mb"] = bytes / kMB;
  state.counters["ratio"] = (peak - listing) / bytes;
}
BENCHMARK(BM_ReportMemory)->Args({5000, 0})->Args({5000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// The program of `statements` statements of `form` (see BM_StatementMemory)
// over a data set of 20 observations; the program's path.
fs::path write_statements(int statements, int form) {
  const fs::path csv = folder() / "line.csv";
  if (!fs::exists(csv)) {
    std::ofstream out(csv);
    out << "x,y\n";
    for (int i = 1; i <= 20; ++i) out << i << ',' << 1.0 + 0.5 * i + 0.01 * ((i * 7) % 5 - 2) << '\n';
  }
  const fs::path program = folder() / ("s" + std::to_string(statements) + "_" + std::to_string(form) + ".kov");
  std::ofstream out(program);
  out << "proc dorv data=line;\n  parms a=1 b=1;\n";
  if (form == 0) {
    out << "  t1 = x*1.5;\n";
    for (int k = 2; k <= statements; ++k) out << "  t" << k << " = t" << k - 1 << " + a;\n";
    out << "  model y = a + b*x + t" << statements << "*0;\n";
  } else {
    for (int k = 1; k <= statements; ++k) out << "  z=x+" << k << ";\n";
    out << "  model y = a + b*x;\n";
  }
  out << "run;\n";
  return program;
}

constexpr int kBaseStatements = 10000;  // the run the growth is measured from

double statements_peak(int statements, int form) {
  static std::map<std::pair<int, int>, double> seen;
  auto it = seen.find({statements, form});
  if (it == seen.end())
    it = seen.emplace(std::pair{statements, form},
                      peak_rss(write_statements(statements, form), {"--listing", "/dev/null", "--log", "/dev/null"}))
             .first;
  return it->second;
}

void BM_StatementMemory(benchmark::State& state) {
  const int statements = static_cast<int>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  double peak = 0;
  for (auto _ : state) peak = statements_peak(statements, form);
  const double base = statements_peak(kBaseStatements, form);
  if (peak < 0 || base < 0) {
    state.SkipWithError("kov failed");
    return;
  }
  state.SetLabel(form == 0 ? "chain" : "constants");
  state.counters["peak_mb"] = peak / kMB;
  state.counters["program_mb"] = static_cast<double>(fs::file_size(folder() / ("s" + std::to_string(statements) + "_" +
                                                                               std::to_string(form) + ".kov"))) /
                                 kMB;
  state.counters["bytes_per_statement"] = (peak - base) / (statements - kBaseStatements);
}
BENCHMARK(BM_StatementMemory)
    ->Args({50000, 0})
    ->Args({100000, 0})
    ->Args({300000, 0})
    ->Args({100000, 1})
    ->Args({300000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The program of an address-limit run of `kind` (see BM_AddressLimit).
fs::path write_limit_run(int kind) {
  const fs::path program = folder() / ("limit" + std::to_string(kind) + ".kov");
  if (fs::exists(program)) return program;
  const int groups = kind == 0 ? 10000 : 1, per_group = kind == 0 ? 6 : kind == 1 ? 1000000 : 20000;
  {
    std::ofstream out(folder() / ("limit" + std::to_string(kind) + ".csv"));
    out << "g,x,y\n";
    char line[96];
    for (int g = 0; g < groups; ++g)
      for (int i = 0; i < per_group; ++i) {
        const double x = 1 + (i % 20) * 3;
        std::snprintf(line, sizeof line, "%d,%g,%.6f\n", g, x,
                      80 * (1 - std::exp(-0.2 * x)) * (1 + 0.01 * std::sin(7.0 * i + 3.0 * g)));
        out << line;
      }
  }
  std::ofstream out(program);
  out << "proc dorv data=limit" << kind << (kind == 0 ? " outest=est;\n  by g;\n" : ";\n")
      << "  parms b1=80 b2=0.2;\n  model y = b1*(1-exp(-b2*x));\n";
  if (kind == 2) out << "  bootstrap / nsamples=1000 seed=3;\n";
  else out << "  output out=o p=pred r=res;\n";
  out << "run;\n";
  return program;
}

void BM_AddressLimit(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const fs::path program = write_limit_run(kind);
  const std::vector<std::string> args = {
      "--threads", std::to_string(threads), "--out-dir", folder().string(), "--listing", "/dev/null", "--log",
      "/dev/null"};
  double unlimited = 1e300, limited = 1e300, below = 0, peak = 0;
  rlim_t limit = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 5; ++turn) {
      const auto [free_s, rss] = timed_run(program, args, 0);
      if (free_s < 0) {
        state.SkipWithError("the run without a limit failed");
        return;
      }
      unlimited = std::min(unlimited, free_s);
      peak = std::max(peak, rss);
      limit = static_cast<rlim_t>(4 * peak + 100 * kMB);
      const double limited_s = timed_run(program, args, limit).first;
      if (limited_s < 0) {
        state.SkipWithError("the run under the limit failed");
        return;
      }
      limited = std::min(limited, limited_s);
      const auto start = std::chrono::steady_clock::now();
      timed_run(program, args, static_cast<rlim_t>(peak + 16 * kMB));
      below = std::max(below, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
  }
  state.SetLabel(kind == 0 ? "BY groups" : kind == 1 ? "a large fit" : "BOOTSTRAP");
  state.counters["peak_mb"] = peak / kMB;
  state.counters["limit_mb"] = static_cast<double>(limit) / kMB;
  state.counters["unlimited_s"] = unlimited;
  state.counters["limited_s"] = limited;
  state.counters["ratio"] = limited / unlimited;
  state.counters["below_s"] = below;
}
BENCHMARK(BM_AddressLimit)->ArgsProduct({{0, 1, 2}, {1, 2, 8}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(folder(), ec);
  return 0;
}
