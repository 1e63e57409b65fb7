// Runs under a limit on the address space (`ulimit -v`, as batch systems set
// it), on 1, 2, 8, 32 and 64 threads: a run of each kind (BY groups with
// OUTEST= and OUTPUT=, a large fit with OUTPUT=, BOOTSTRAP, PROFILE with
// BOOTSTRAP, whose refits compile programs of their own and run on as many
// workers as there are threads) whose peak resident set is R
// passes under a limit of 4R + 100 MB with the same data sets as without a
// limit, and under smaller limits either passes the same way or fails with
// the memory error (status 1, an error in the log), never by a signal.
// (Graph files are left out: their drawing and conversion are being
// reworked.) How fast the limited runs are is measured by
// bench/memory_bench.cpp (BM_AddressLimit).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "tests/process/process_runs.h"

namespace {

using namespace kov_process;

constexpr char kGrowth[] = "  parms b1=80 b2=0.2;\n  model y = b1*(1-exp(-b2*x));\n";

// `groups` BY groups of `per_group` observations of a saturating curve, a
// little deterministic noise on each.
std::string growth_data(int groups, int per_group) {
  std::ostringstream d;
  d << "g,y,x\n";
  for (int g = 0; g < groups; ++g)
    for (int i = 0; i < per_group; ++i) {
      const double x = 1 + (i % 20) * 3;
      d << g << "," << 80 * (1 - std::exp(-0.2 * x)) * (1 + 0.01 * std::sin(7.0 * i + 3.0 * g)) << "," << x << "\n";
    }
  return d.str();
}

struct Kind {
  const char* what;
  std::string data;
  std::string program;
  std::vector<std::string> data_sets;
};

std::vector<Kind> kinds() {
  return {
      {"BY groups",
       growth_data(2000, 6),
       std::string("proc dorv data=d outest=est;\n  by g;\n") + kGrowth + "  output out=o p=pred r=res;\nrun;\n",
       {"est", "o"}},
      {"a large fit",
       growth_data(1, 200000),
       std::string("proc dorv data=d outest=est;\n") + kGrowth +
           "  output out=o p=pred r=res stdp=sp l95=lo u95=hi h=lev;\nrun;\n",
       {"est", "o"}},
      {"BOOTSTRAP",
       growth_data(1, 5000),
       std::string("proc dorv data=d nthreads=@;\n") + kGrowth +
           "  bootstrap / nsamples=1000 seed=3 bootdata=boot;\nrun;\n",
       {"boot"}},
      {"PROFILE and BOOTSTRAP",
       growth_data(1, 2000),
       std::string("proc dorv data=d nthreads=@;\n") + kGrowth +
           "  profile b1 b2 / profdata=prof;\n  bootstrap / nsamples=400 seed=5 bootdata=boot;\nrun;\n",
       {"prof", "boot"}},
  };
}

TEST(AddressLimit, ARunPassesUnderFourTimesItsMemoryAndFailsBelowWithTheMemoryError) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any such limit";
  const fs::path base = fs::temp_directory_path() / ("kov_address_limit_" + std::to_string(::getpid()));
  constexpr rlim_t kMiB = 1 << 20;
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.what);
    fs::create_directories(base / "data");
    write_file(base / "data" / "d.csv", kind.data);
    for (const int threads : {1, 2, 8, 32, 64}) {
      SCOPED_TRACE("--threads " + std::to_string(threads));
      // The refits on as many threads as kov is given (NTHREADS=).
      std::string program = kind.program;
      if (const std::size_t at = program.find('@'); at != std::string::npos)
        program.replace(at, 1, std::to_string(threads));
      write_file(base / "p.kov", program);
      const auto launch = [&](const std::string& name, rlim_t limit) {
        Launch l;
        l.dir = base / (name + std::to_string(threads));
        fs::create_directories(l.dir);
        l.args = {"--threads", std::to_string(threads),  "--data-dir", (base / "data").string(), "--out-dir",
                  ".",         (base / "p.kov").string()};
        l.address_limit = limit;
        return l;
      };
      const Launch free_run = launch("unlimited", 0);
      const Ended unlimited = run_one(free_run);
      ASSERT_EQ(unlimited.exit_status(), 0) << slurp(free_run.dir / "err.txt");
      const rlim_t r = static_cast<rlim_t>(unlimited.peak_kb) * 1024;
      const rlim_t fits = 4 * r + 100 * kMiB;
      // The limit it must pass under, and three below it that it may not.
      std::vector<Launch> limited = {launch("fits", fits), launch("quarter", fits / 4), launch("half", fits / 2),
                                     launch("three_quarters", fits / 4 * 3)};
      run_all(limited, processors(), 600, [&](std::size_t i, const Ended& e) {
        const Launch& l = limited[i];
        SCOPED_TRACE(l.dir.filename().string() + ": a limit of " + std::to_string(l.address_limit / kMiB) +
                     " MB, R = " + std::to_string(r / kMiB) + " MB");
        const std::string err = slurp(l.dir / "err.txt");
        ASSERT_TRUE(e.exited()) << e.said() << "\n" << err;
        if (i == 0) {
          EXPECT_EQ(e.exit_status(), 0) << err;
        }
        if (e.exit_status() == 0) {
          for (const std::string& name : kind.data_sets)
            EXPECT_EQ(slurp(l.dir / (name + ".csv")), slurp(free_run.dir / (name + ".csv"))) << name;
        } else {
          EXPECT_EQ(e.exit_status(), 1) << err;
          const bool memory_error =
              err.find("failed with return code 1016") != std::string::npos || err.find("memory") != std::string::npos;
          EXPECT_TRUE(memory_error) << err;
        }
      });
    }
    fs::remove_all(base);
  }
}

}  // namespace
