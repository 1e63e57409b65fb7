// Every place of a small run where memory can run out: the run's
// allocations (the plain forms of operator new, in every library of the
// process and on every thread) are counted, with the first allocation of
// each place (each stack of calls that allocates, to a depth of six), and
// then one at a time the N-th fails: the first of each place, or of as many
// places as the runs allow, spread over the run; then allocations spread
// over the whole run. On 1, 2 and 8 threads.
// The run has every analysis and every report: two steps, the first over BY
// groups with OUTEST=, OUTPUT=, PLOTS=ALL, the curvature measures, ESTIMATE
// and PROFILE with the jackknife, the second BOOTSTRAP (of one group: its
// thousand refits are most of the run's allocations); the listing, the log,
// the HTML report and the JSON results; graph files where the environment
// asks for them.
//
// Whatever fails, the process ends by itself (no signal, no hang) with
// status 0 or 1 (2, the program refused, only when the program's text could
// not be held), a failed run says so in its log, every data set is the
// previous file or a whole new one (its header and rows those of the run
// that did not fail, its description counting its rows), each report the
// previous file or a whole new one, no temporary file is left, and a run
// that says it succeeded wrote the same data sets as the one that did not
// fail.
//
// The test command tries 700 places on each thread count. The environment
// may widen or narrow the sweep:
//   KOV_SWEEP_RUNS     failures tried per thread count (default 700): places
//                      first, then allocations spread over the run
//   KOV_SWEEP_THREADS  the thread counts, comma-separated (default 1,2,8)
//   KOV_SWEEP_FROM, KOV_SWEEP_TO   the range of N (default the whole run)
//   KOV_SWEEP_SEED     the seed of the spread (default 1)
//   KOV_SWEEP_GRAPHS   1: the runs also write SVG graph files
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process/process_runs.h"

namespace {

using namespace kov_process;

constexpr char kProgram[] =
    "proc dorv data=d outest=est plots=all dorvmeasures bias;\n"
    "  by g;\n"
    "  parms b1=200 b2=0.0005;\n"
    "  model y = b1*(1-exp(-b2*x));\n"
    "  estimate 'half life' log(2)/b2;\n"
    "  output out=o p=pred r=res stdp=sp l95=lo u95=hi h=lev;\n"
    "  profile b1 b2 / jackknife profdata=prof;\n"
    "run;\n"
    "proc dorv data=d1 outest=est2;\n"
    "  parms b1=200 b2=0.0005;\n"
    "  model y = b1*(1-exp(-b2*x));\n"
    "  bootstrap / nsamples=1000 seed=7 bootdata=boot bootci(all) bootplots(all);\n"
    "run;\n";

// The data sets the run writes, and what each holds before it (a file of
// the run before, which a failed run must leave as it is).
const char* const kDataSets[] = {"est", "o", "prof", "boot", "est2"};
constexpr char kPreviousCsv[] = "previous\n1\n";
constexpr char kPreviousMeta[] = "{\"previous\": true}\n";
constexpr char kPreviousReport[] = "previous report\n";

unsigned long long env_number(const char* name, unsigned long long fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

std::vector<int> env_threads() {
  std::vector<int> out;
  std::istringstream in(std::getenv("KOV_SWEEP_THREADS") != nullptr ? std::getenv("KOV_SWEEP_THREADS") : "1,2,8");
  for (std::string t; std::getline(in, t, ',');)
    if (!t.empty()) out.push_back(std::stoi(t));
  return out;
}

// The fields of one CSV line (quoted fields may hold commas and quotes).
std::vector<std::string> csv_fields(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') out.back() += line[++i];
      else if (c == '"') quoted = false;
      else out.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

// Where the failing allocation was made, one frame a line, named where the
// system's addr2line can name them.
std::string where_it_failed(const fs::path& backtrace) {
  std::string out;
  int shown = 0;
  for (const std::string& frame : lines_of(slurp(backtrace))) {
    if (frame.find("failing_new") != std::string::npos || frame.find("libc.so") != std::string::npos) continue;
    if (++shown > 12) break;
    const auto open = frame.find("(+0x"), close = frame.find(')', open == std::string::npos ? 0 : open);
    std::string name;
    if (open != std::string::npos && close != std::string::npos) {
      const std::string command = "addr2line -f -C -e '" + frame.substr(0, open) + "' " +
                                  frame.substr(open + 2, close - open - 2) + " 2>/dev/null";
      if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, p) != nullptr) name = buffer;
        ::pclose(p);
      }
    }
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += "    " + (name.empty() || name == "??" ? frame : name.substr(0, 200)) + "\n";
  }
  return out;
}

class MemoryFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "an operator new preloaded fights the sanitizers' allocator";
    base = fs::temp_directory_path() / ("kov_memory_failures_" + std::to_string(::getpid()));
    fs::create_directories(base / "data");
    write_file(base / "data" / "d.csv", growth_data(2));
    write_file(base / "data" / "d1.csv", growth_data(1));
    write_file(base / "p.kov", kProgram);
  }
  void TearDown() override {
    if (!base.empty()) fs::remove_all(base);
  }

  // The run in `dir` on `threads` threads, with more environment.
  Launch launch(const fs::path& dir, int threads, std::vector<std::string> env) const {
    Launch l;
    l.dir = dir;
    l.args = {"--threads",  std::to_string(threads),
              "--data-dir", (base / "data").string(),
              "--out-dir",  ".",
              "--json",     "r.json",
              "--html",     "r.html"};
    if (env_number("KOV_SWEEP_GRAPHS", 0) == 1)
      l.args.insert(l.args.end(), {"--graphs", "g", "--graphs-format", "svg"});
    l.args.push_back((base / "p.kov").string());
    l.env = std::move(env);
    return l;
  }

  fs::path base;
};

// What the run that did not fail wrote: each data set's file, and its
// header and number of fields.
struct Reference {
  std::map<std::string, std::string> csv;
  unsigned long long allocations = 0;
};

// The checks of one failed run's folder; the faults found, one a line.
std::string faults_of(const fs::path& dir, const Ended& e, const Reference& ref) {
  std::string faults;
  const auto fault = [&](const std::string& f) { faults += "  " + f + "\n"; };
  const std::string err = slurp(dir / "err.txt");
  if (!e.exited()) {
    fault(e.said());
  } else if (e.exit_status() == 2) {
    if (err.find("does not fit in memory") == std::string::npos) fault("exited with status 2");
  } else if (e.exit_status() == 1) {
    if (err.find("ERROR") == std::string::npos && err.find("kov: ") == std::string::npos)
      fault("exited with status 1 and no error in the log");
  } else if (e.exit_status() != 0) {
    fault(e.said());
  }
  for (const char* name : kDataSets) {
    const std::string csv = slurp(dir / (std::string(name) + ".csv"));
    const std::string meta = slurp(dir / (std::string(name) + ".meta.json"));
    if (csv == kPreviousCsv) {
      if (meta != kPreviousMeta) fault(std::string(name) + ": the previous file with a new description");
      continue;
    }
    if (e.exit_status() == 0 && csv != ref.csv.at(name))
      fault(std::string(name) + ": not the same in a run said to succeed");
    const std::vector<std::string> lines = lines_of(csv), reference = lines_of(ref.csv.at(name));
    if (csv.empty() || csv.back() != '\n' || lines.empty() || lines[0] != reference[0]) {
      fault(std::string(name) + ": not whole (" + std::to_string(csv.size()) + " bytes)");
      continue;
    }
    const std::size_t fields = csv_fields(reference[0]).size();
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (csv_fields(lines[i]).size() != fields) {
        fault(std::string(name) + ": line " + std::to_string(i + 1) + " is cut");
        break;
      }
    const auto description = nlohmann::json::parse(meta, nullptr, false);
    if (description.is_discarded() || !description.is_object() ||
        description.value("observations", std::int64_t{-1}) != static_cast<std::int64_t>(lines.size() - 1))
      fault(std::string(name) + ": its description does not count its rows");
  }
  const std::string json = slurp(dir / "r.json");
  if (json != kPreviousReport && nlohmann::json::parse(json, nullptr, false).is_discarded())
    fault("the JSON results do not parse");
  const std::string html = slurp(dir / "r.html");
  if (html != kPreviousReport && html.find("</html>") == std::string::npos) fault("the HTML report is cut");
  for (const auto& f : fs::directory_iterator(dir))
    if (f.path().filename().string().rfind(".kovtmp-", 0) == 0) fault("a temporary file is left: " + f.path().string());
  if (!faults.empty()) {
    faults += "  log: ..." + err.substr(err.size() > 600 ? err.size() - 600 : 0) + "\n";
    faults += "  the allocation that failed:\n" + where_it_failed(dir / "bt");
  }
  return faults;
}

TEST_F(MemoryFailures, NoAllocationThatFailsEndsTheRunBySignalOrLosesAFile) {
  const unsigned long long runs = env_number("KOV_SWEEP_RUNS", 700);
  const unsigned parallel = processors();
  std::size_t tried = 0, failed_runs = 0, said_success = 0;
  const std::vector<int> thread_counts = env_threads();
  for (std::size_t turn = 0; turn < thread_counts.size(); ++turn) {
    const int threads = thread_counts[turn];
    SCOPED_TRACE("--threads " + std::to_string(threads));
    // The run that does not fail: how many allocations it makes, the first
    // of each place, and what it writes.
    const fs::path ref_dir = base / ("reference" + std::to_string(threads));
    fs::create_directories(ref_dir);
    const Ended ref_end = run_one(
        launch(ref_dir, threads,
               {std::string("LD_PRELOAD=") + KOV_FAILING_NEW, "KOV_COUNT_ALLOCATIONS=" + (ref_dir / "count").string(),
                "KOV_ALLOCATION_PLACES=" + (ref_dir / "places").string()}));
    ASSERT_EQ(ref_end.exit_status(), 0) << slurp(ref_dir / "err.txt");
    Reference ref;
    ref.allocations = std::strtoull(slurp(ref_dir / "count").c_str(), nullptr, 10);
    ASSERT_GT(ref.allocations, 1000u);
    for (const char* name : kDataSets) {
      ref.csv[name] = slurp(ref_dir / (std::string(name) + ".csv"));
      ASSERT_FALSE(ref.csv[name].empty()) << name;
    }
    // The N to fail: the first allocation of each place, or of `runs`
    // places evenly spread among them (each thread count takes others, in
    // turn); with runs to spare, allocations in equal stretches of the run
    // (those of places met again later).
    const unsigned long long from = std::max<unsigned long long>(env_number("KOV_SWEEP_FROM", 1), 1);
    const unsigned long long to = std::min(env_number("KOV_SWEEP_TO", ref.allocations), ref.allocations);
    std::set<unsigned long long> firsts;
    for (const std::string& l : lines_of(slurp(ref_dir / "places"))) {
      const unsigned long long n = std::strtoull(l.c_str(), nullptr, 10);
      if (n >= from && n <= to) firsts.insert(n);
    }
    const std::vector<unsigned long long> places(firsts.begin(), firsts.end());
    std::set<unsigned long long> chosen;
    const std::size_t taken = std::min<std::size_t>(places.size(), runs);
    for (std::size_t k = 0; k < taken; ++k)
      chosen.insert(places[(k * thread_counts.size() + turn) * places.size() / (taken * thread_counts.size())]);
    const unsigned long long span = to >= from ? to - from + 1 : 0, spread = runs - taken;
    std::mt19937_64 pick(env_number("KOV_SWEEP_SEED", 1) * 1000 + static_cast<unsigned long long>(threads));
    for (unsigned long long k = 0; k < spread && span > 0; ++k) {
      const unsigned long long lo = from + k * span / spread, hi = from + (k + 1) * span / spread;
      chosen.insert(lo + pick() % std::max<unsigned long long>(hi - lo, 1));
    }
    const std::vector<unsigned long long> ns(chosen.begin(), chosen.end());
    std::printf("[ sweep    ] --threads %d: %llu allocations from %zu places; %zu places and %zu allocations tried\n",
                threads, ref.allocations, places.size(), taken, ns.size() - taken);
    std::fflush(stdout);
    std::vector<Launch> launches;
    for (const unsigned long long n : ns) {
      const fs::path dir = base / ("t" + std::to_string(threads) + "_" + std::to_string(n));
      fs::create_directories(dir);
      for (const char* name : kDataSets) {
        write_file(dir / (std::string(name) + ".csv"), kPreviousCsv);
        write_file(dir / (std::string(name) + ".meta.json"), kPreviousMeta);
      }
      write_file(dir / "r.json", kPreviousReport);
      write_file(dir / "r.html", kPreviousReport);
      launches.push_back(
          launch(dir, threads,
                 {std::string("LD_PRELOAD=") + KOV_FAILING_NEW, "KOV_FAIL_ALLOCATION=" + std::to_string(n),
                  "KOV_FAIL_BACKTRACE=" + (dir / "bt").string()}));
    }
    run_all(launches, parallel, 120, [&](std::size_t i, const Ended& e) {
      ++tried;
      if (e.exit_status() != 0) ++failed_runs;
      else ++said_success;
      const std::string faults = faults_of(launches[i].dir, e, ref);
      EXPECT_TRUE(faults.empty()) << "allocation " << ns[i] << " of " << ref.allocations << " failed:\n" << faults;
      fs::remove_all(launches[i].dir);
    });
  }
  std::printf("[ sweep    ] %zu allocations failed in turn: %zu runs failed, %zu succeeded\n", tried, failed_runs,
              said_success);
  RecordProperty("allocations_failed", static_cast<int>(tried));
}

}  // namespace
