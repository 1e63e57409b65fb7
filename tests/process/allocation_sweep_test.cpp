// Failed allocations over many programs: the fuzz corpus's model programs,
// the examples, and programs of every analysis and report (BY groups with the
// HTML and JSON reports, OUTEST= and OUTPUT=, BOUNDS, grids of starting
// values, ESTIMATE and CONTRAST, PROFILE, BOOTSTRAP, SVG and PNG graph files,
// a diagnostics panel of 200,000 points), each on 1 and 8 threads. The run
// of each is counted (operator new, and malloc and its family in every
// library: the preloaded library's KOV_FAIL_MALLOC), then runs fail one
// allocation each.
//
// Whatever fails: the process ends by itself (no signal, no hang) with
// status 0 or 1, or 2 where the program's text could not be held; a failed
// run says so; every data set is its previous file or a whole new one (its
// header that of the run that did not fail, every row with all its fields,
// its description counting its rows); each report the previous file or a
// whole one (the JSON parses); every graph file whole; no temporary file
// left; and a run that exits 0 wrote what the run that did not fail wrote:
// the same data sets, the reports, the same graph files.
//
// The test command tries a few allocations of each program and thread count,
// at random: a third among the run's first 5,000, a third among its last
// 1,200 (the data sets, their descriptions and the reports are written
// there), a third anywhere. The environment widens the sweep:
//   KOV_ALLOCATION_SWEEP=full   every allocation up to the 5,000th and of the
//                               last 1,200, and 2,000 spread over the rest,
//                               of every program
//   KOV_ALLOCATION_SWEEP=every  every allocation of the whole run
//   KOV_ALLOCATION_SWEEP=N      N allocations of each program and thread
//                               count (the test command's: 32)
//   KOV_SWEEP_PROGRAMS=regex    only the programs whose names it matches
//   KOV_SWEEP_THREADS=1,8       the thread counts
//   KOV_SWEEP_SEED              the seed of the spread (default 1)
//   KOV_SWEEP_PARALLEL          runs at once (default: the processors)
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process/process_runs.h"

namespace {

using namespace kov_process;

// ---- the programs -----------------------------------------------------------

// The fuzz corpus's data: 40 points of a decaying curve with a little noise.
std::string corpus_data() {
  std::ostringstream d;
  d << "x,y\n";
  for (int i = 0; i < 40; ++i) {
    const double x = 0.125 * (i + 1);
    d << x << "," << 2.5 * std::exp(-0.7 * x) - 0.3 + 0.05 * std::sin(11.0 * i) << "\n";
  }
  return d.str();
}

// Many points for the diagnostics panel, whose scatters are thinned on
// helper threads.
std::string big_data(int n) {
  std::ostringstream d;
  d << "x,y\n";
  for (int i = 0; i < n; ++i) {
    const double x = i / 20000.0;
    d << x << "," << 3 * std::exp(-0.5 * x) + 0.05 * std::sin(17.0 * i) << "\n";
  }
  return d.str();
}

struct Program {
  std::string name;
  std::string text;
  std::vector<std::string> args;  // more options (graph files)
};

const char kGrowthModel[] =
    "  parms b1=200 b2=0.0005;\n"
    "  model y = b1*(1-exp(-b2*x));\n";

std::vector<Program> programs() {
  std::vector<Program> p;
  for (const auto& e : fs::directory_iterator(fs::path(KOV_SOURCE_DIR) / "fuzz" / "corpus" / "program"))
    if (e.path().extension() == ".kov") p.push_back({"corpus_" + e.path().stem().string(), slurp(e.path()), {}});
  for (const char* example : {"first", "chwirut2", "misra1a"})
    p.push_back({std::string("example_") + example,
                 slurp(fs::path(KOV_SOURCE_DIR) / "examples" / (std::string(example) + ".kov")),
                 {}});
  p.push_back({"example_puromycin_graphs_svg",
               slurp(fs::path(KOV_SOURCE_DIR) / "examples" / "puromycin_graphs.kov"),
               {"--graphs", "g", "--graphs-format", "svg"}});
  const std::string growth = kGrowthModel;
  p.push_back({"by_groups_reports", "proc dorv data=d2;\n  by g;\n" + growth + "run;\n", {}});
  p.push_back({"outest_output",
               "proc dorv data=d2 outest=est;\n  by g;\n" + growth +
                   "  output out=o p=pred r=res stdp=sp l95=lo u95=hi h=lev;\nrun;\n",
               {}});
  p.push_back({"bounds",
               "proc dorv data=d2 outest=est;\n  by g;\n" + growth + "  bounds b1 >= 210, 0 < b2 < 0.01;\nrun;\n",
               {}});
  p.push_back({"bounds_bootstrap",
               "proc dorv data=d1;\n" + growth +
                   "  bounds b1 >= 210, 0 < b2 < 0.01;\n  bootstrap / nsamples=100 seed=5 bootdata=boot;\nrun;\n",
               {}});
  p.push_back({"grid",
               "proc dorv data=d1 best=3;\n  parms b1=100 to 300 by 50 b2=0.0001 0.0005 0.001;\n"
               "  model y = b1*(1-exp(-b2*x));\nrun;\n",
               {}});
  p.push_back({"estimate_contrast",
               "proc dorv data=d1;\n" + growth +
                   "  estimate 'half life' log(2)/b2;\n  estimate 'plateau' b1 / alpha=0.1;\n"
                   "  contrast 'both' b1 - 240, b2 - 0.0005;\nrun;\n",
               {}});
  p.push_back({"profile_jackknife",
               "proc dorv data=d1;\n" + growth + "  profile b1 b2 / jackknife profdata=prof;\nrun;\n",
               {}});
  p.push_back({"bootstrap",
               "proc dorv data=d1;\n" + growth + "  bootstrap / nsamples=200 seed=7 bootdata=boot bootci(all);\nrun;\n",
               {}});
  p.push_back({"measures_plots_svg",
               "proc dorv data=d1 plots=all dorvmeasures bias;\n" + growth + "run;\n",
               {"--graphs", "g", "--graphs-format", "svg"}});
  p.push_back(
      {"plots_png", "proc dorv data=d1 plots=fit;\n" + growth + "run;\n", {"--graphs", "g", "--graphs-format", "png"}});
  p.push_back({"bootstrap_plots_svg",
               "proc dorv data=d1;\n" + growth + "  bootstrap / nsamples=100 seed=3 bootplots(all);\nrun;\n",
               {"--graphs", "g", "--graphs-format", "svg"}});
  p.push_back({"every_analysis",
               "proc dorv data=d2 outest=est plots=all dorvmeasures bias;\n  by g;\n" + growth +
                   "  estimate 'half life' log(2)/b2;\n"
                   "  output out=o p=pred r=res stdp=sp l95=lo u95=hi h=lev;\n"
                   "  profile b1 b2 / jackknife profdata=prof;\nrun;\n"
                   "proc dorv data=d1 outest=est2;\n" +
                   growth + "  bootstrap / nsamples=100 seed=7 bootdata=boot bootci(all) bootplots(all);\nrun;\n",
               {"--graphs", "g", "--graphs-format", "svg"}});
  p.push_back({"diagnostics_panel_200000",
               "proc dorv data=big plots=diagnostics;\n  parms a=2 b=0.3;\n"
               "  model y = a*exp(-b*x);\nrun;\n",
               {"--graphs", "g", "--graphs-format", "svg"}});
  return p;
}

// ---- the checks -------------------------------------------------------------

constexpr char kPreviousCsv[] = "previous\n1\n";
constexpr char kPreviousMeta[] = "{\"previous\": true}\n";
constexpr char kPreviousReport[] = "previous report\n";

// The fields of one CSV line (quoted fields may hold commas and quotes).
std::size_t csv_field_count(const std::string& line) {
  std::size_t fields = 1;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) ++fields;
  }
  return fields;
}

// What the run that did not fail wrote, by file name (the data sets, the
// reports), and its graph files.
struct Reference {
  int status = 0;
  unsigned long long allocations = 0;
  std::map<std::string, std::string> csv;
  std::set<std::string> graphs;
};

std::set<std::string> graph_files(const fs::path& dir) {
  std::set<std::string> out;
  if (fs::is_directory(dir / "g"))
    for (const auto& e : fs::directory_iterator(dir / "g")) out.insert(e.path().filename().string());
  return out;
}

bool whole_graph(const fs::path& file) {
  const std::string text = slurp(file);
  if (file.extension() == ".svg") return text.size() > 7 && text.find("</svg>", text.size() - 16) != std::string::npos;
  static const std::string kSignature = "\x89PNG\r\n\x1a\n";
  static const std::string kEnd("IEND\xae\x42\x60\x82", 8);
  return text.size() > 16 && text.compare(0, 8, kSignature) == 0 && text.compare(text.size() - 8, 8, kEnd) == 0;
}

// The faults of one run's folder, one a line.
std::string faults_of(const fs::path& dir, const Ended& e, const Reference& ref) {
  std::string faults;
  const auto fault = [&](const std::string& f) { faults += "  " + f + "\n"; };
  const std::string err = slurp(dir / "err.txt");
  if (!e.exited()) {
    fault(e.said());
  } else if (e.exit_status() == 1 || e.exit_status() == 2) {
    // Status 2: no step ran (the module not loaded, the program not held).
    // A library's own start-up may end the process for want of memory
    // before kov runs: its message names the memory.
    if (err.find("ERROR") == std::string::npos && err.find("kov: ") == std::string::npos &&
        err.find("error:") == std::string::npos && err.find("memory") == std::string::npos)
      fault(e.said() + " and no error in the log");
  } else if (e.exit_status() != 0) {
    fault(e.said());  // 3: an internal error, where memory ran out
  }
  const bool succeeded = e.exit_status() == 0;
  if (succeeded && ref.status != 0) fault("exited with status 0 where the run that did not fail did not");
  for (const auto& [name, reference] : ref.csv) {
    const std::string csv = slurp(dir / (name + ".csv"));
    const std::string meta = slurp(dir / (name + ".meta.json"));
    if (csv == kPreviousCsv) {
      if (meta != kPreviousMeta) fault(name + ": the previous file with a new description");
      if (succeeded) fault(name + ": not written in a run said to succeed");
      continue;
    }
    if (succeeded && csv != reference) fault(name + ": not the same in a run said to succeed");
    const std::vector<std::string> lines = lines_of(csv), ref_lines = lines_of(reference);
    if (csv.empty() || csv.back() != '\n' || lines.empty() || ref_lines.empty() || lines[0] != ref_lines[0]) {
      fault(name + ": not whole (" + std::to_string(csv.size()) + " bytes)");
      continue;
    }
    const std::size_t fields = csv_field_count(ref_lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (csv_field_count(lines[i]) != fields) {
        fault(name + ": line " + std::to_string(i + 1) + " is cut");
        break;
      }
    const auto description = nlohmann::json::parse(meta, nullptr, false);
    if (description.is_discarded() || !description.is_object() ||
        description.value("observations", std::int64_t{-1}) != static_cast<std::int64_t>(lines.size() - 1))
      fault(name + ": its description does not count its rows");
  }
  const std::string json = slurp(dir / "r.json");
  if (json == kPreviousReport) {
    if (succeeded) fault("the JSON results not written in a run said to succeed");
  } else if (nlohmann::json::parse(json, nullptr, false).is_discarded()) {
    fault("the JSON results do not parse");
  }
  const std::string html = slurp(dir / "r.html");
  if (html == kPreviousReport) {
    if (succeeded) fault("the HTML report not written in a run said to succeed");
  } else if (html.find("</html>") == std::string::npos) {
    fault("the HTML report is cut");
  }
  const std::set<std::string> graphs = graph_files(dir);
  if (succeeded && graphs != ref.graphs)
    fault("graph files: " + std::to_string(graphs.size()) + " of " + std::to_string(ref.graphs.size()) +
          " in a run said to succeed");
  for (const std::string& g : graphs)
    if (g.rfind(".kovtmp-", 0) != 0 && !whole_graph(dir / "g" / g)) fault("graph file " + g + " is not whole");
  for (const fs::path& folder : {dir, dir / "g"})
    if (fs::is_directory(folder))
      for (const auto& f : fs::directory_iterator(folder))
        if (f.path().filename().string().rfind(".kovtmp-", 0) == 0)
          fault("a temporary file is left: " + f.path().string());
  if (!faults.empty()) faults += "  log: ..." + err.substr(err.size() > 800 ? err.size() - 800 : 0) + "\n";
  return faults;
}

// ---- the sweep --------------------------------------------------------------

std::string env_text(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The allocations to fail in a run of `count`.
std::vector<unsigned long long> chosen(unsigned long long count, const std::string& sweep, std::mt19937_64& pick) {
  std::set<unsigned long long> ns;
  // The last allocations write the data sets, their descriptions and the
  // reports.
  constexpr unsigned long long kEveryUpTo = 5000, kBeyond = 2000, kLast = 1200;
  if (sweep == "every") {
    for (unsigned long long n = 1; n <= count; ++n) ns.insert(n);
  } else if (sweep == "full") {
    for (unsigned long long n = 1; n <= std::min(count, kEveryUpTo); ++n) ns.insert(n);
    for (unsigned long long n = count - std::min(count, kLast) + 1; n <= count; ++n) ns.insert(n);
    if (count > kEveryUpTo) {
      const unsigned long long span = count - kEveryUpTo;
      const unsigned long long spread = std::min(span, kBeyond);
      for (unsigned long long k = 0; k < spread; ++k) {
        const unsigned long long lo = kEveryUpTo + 1 + k * span / spread, hi = kEveryUpTo + 1 + (k + 1) * span / spread;
        ns.insert(lo + pick() % std::max<unsigned long long>(hi - lo, 1));
      }
    }
  } else {
    const unsigned long long runs = std::strtoull(sweep.c_str(), nullptr, 10);
    for (unsigned long long k = 0; k < runs; ++k) {
      if (k % 3 == 0) ns.insert(1 + pick() % std::min(count, kEveryUpTo));
      else if (k % 3 == 1) ns.insert(count - pick() % std::min(count, kLast));
      else ns.insert(1 + pick() % count);
    }
  }
  return {ns.begin(), ns.end()};
}

TEST(AllocationSweep, NoFailedAllocationEndsARunBySignalOrLosesAnOutput) {
  if (kSanitized) GTEST_SKIP() << "an operator new preloaded fights the sanitizers' allocator";
  const std::string sweep = env_text("KOV_ALLOCATION_SWEEP", "32");
  const std::regex only(env_text("KOV_SWEEP_PROGRAMS", ".*"));
  std::vector<int> thread_counts;
  {
    std::istringstream in(env_text("KOV_SWEEP_THREADS", "1,8"));
    for (std::string t; std::getline(in, t, ',');)
      if (!t.empty()) thread_counts.push_back(std::stoi(t));
  }
  const unsigned parallel = static_cast<unsigned>(
      std::strtoul(env_text("KOV_SWEEP_PARALLEL", std::to_string(processors()).c_str()).c_str(), nullptr, 10));
  std::mt19937_64 pick(std::strtoull(env_text("KOV_SWEEP_SEED", "1").c_str(), nullptr, 10));
  const fs::path base = fs::temp_directory_path() / ("kov_allocation_sweep_" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path data = base / "data";
  fs::create_directories(data);
  write_file(data / "d.csv", corpus_data());
  write_file(data / "d1.csv", growth_data(1));
  write_file(data / "d2.csv", growth_data(2));
  write_file(data / "big.csv", big_data(200000));
  for (const char* example : {"puromycin", "chwirut2", "misra1a"})
    fs::copy_file(fs::path(KOV_SOURCE_DIR) / "examples" / (std::string(example) + ".csv"),
                  data / (std::string(example) + ".csv"));

  const std::string preload = std::string("LD_PRELOAD=") + KOV_FAILING_NEW;
  std::map<std::string, std::size_t> outcomes;  // "status 0", "status 1", ...
  std::size_t tried = 0, programs_tried = 0;
  for (const Program& program : programs()) {
    if (!std::regex_search(program.name, only)) continue;
    ++programs_tried;
    write_file(base / (program.name + ".kov"), program.text);
    for (const int threads : thread_counts) {
      SCOPED_TRACE(program.name + " on " + std::to_string(threads) + " threads");
      auto launch = [&](const fs::path& dir, std::vector<std::string> env) {
        Launch l;
        l.dir = dir;
        l.args = {"--threads",  std::to_string(threads),
                  "--data-dir", data.string(),
                  "--out-dir",  ".",
                  "--json",     "r.json",
                  "--html",     "r.html"};
        l.args.insert(l.args.end(), program.args.begin(), program.args.end());
        l.args.push_back((base / (program.name + ".kov")).string());
        l.env = std::move(env);
        l.env.push_back(preload);
        l.env.push_back("KOV_FAIL_MALLOC=1");
        return l;
      };
      const fs::path ref_dir = base / (program.name + "_ref" + std::to_string(threads));
      fs::create_directories(ref_dir);
      const Ended ref_end = run_one(launch(ref_dir, {"KOV_COUNT_ALLOCATIONS=" + (ref_dir / "count").string()}));
      ASSERT_TRUE(ref_end.exit_status() == 0 || ref_end.exit_status() == 1) << ref_end.said() << "\n"
                                                                            << slurp(ref_dir / "err.txt");
      Reference ref;
      ref.status = ref_end.exit_status();
      ref.allocations = std::strtoull(slurp(ref_dir / "count").c_str(), nullptr, 10);
      ASSERT_GT(ref.allocations, 100u);
      for (const auto& e : fs::directory_iterator(ref_dir))
        if (e.path().extension() == ".csv") ref.csv[e.path().stem().string()] = slurp(e.path());
      ref.graphs = graph_files(ref_dir);
      ASSERT_TRUE(fs::exists(ref_dir / "r.json") && fs::exists(ref_dir / "r.html"));
      fs::remove_all(ref_dir);

      const std::vector<unsigned long long> ns = chosen(ref.allocations, sweep, pick);
      std::printf("[ sweep    ] %s, --threads %d: %llu allocations, %zu tried\n", program.name.c_str(), threads,
                  ref.allocations, ns.size());
      std::fflush(stdout);
      // In batches: a folder a run, made just before.
      constexpr std::size_t kBatch = 512;
      for (std::size_t from = 0; from < ns.size(); from += kBatch) {
        std::vector<Launch> launches;
        for (std::size_t i = from; i < std::min(ns.size(), from + kBatch); ++i) {
          const fs::path dir = base / (program.name + "_t" + std::to_string(threads) + "_" + std::to_string(ns[i]));
          fs::create_directories(dir);
          for (const auto& [name, text] : ref.csv) {
            write_file(dir / (name + ".csv"), kPreviousCsv);
            write_file(dir / (name + ".meta.json"), kPreviousMeta);
          }
          write_file(dir / "r.json", kPreviousReport);
          write_file(dir / "r.html", kPreviousReport);
          launches.push_back(launch(dir, {"KOV_FAIL_ALLOCATION=" + std::to_string(ns[i])}));
        }
        run_all(launches, parallel, 300, [&](std::size_t i, const Ended& e) {
          ++tried;
          ++outcomes[e.exited() ? "status " + std::to_string(e.exit_status()) : e.said()];
          const std::string faults = faults_of(launches[i].dir, e, ref);
          EXPECT_TRUE(faults.empty()) << "allocation " << ns[from + i] << " of " << ref.allocations << " failed:\n"
                                      << faults;
          fs::remove_all(launches[i].dir);
        });
      }
      std::string so_far;
      for (const auto& [what, n] : outcomes) so_far += " " + what + ": " + std::to_string(n) + ";";
      std::printf("[ sweep    ] %zu runs so far:%s\n", tried, so_far.c_str());
      std::fflush(stdout);
    }
  }
  std::string summary;
  for (const auto& [what, n] : outcomes) summary += " " + what + ": " + std::to_string(n) + ";";
  std::printf("[ sweep    ] %zu programs, %zu runs with a failed allocation:%s\n", programs_tried, tried,
              summary.c_str());
  EXPECT_GE(programs_tried, 1u);
  fs::remove_all(base);
}

}  // namespace
