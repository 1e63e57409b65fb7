// Graph files of kov runs under an address-space limit (`ulimit -v`): the
// PNG converter, a process of its own, may end for want of memory, and the
// drawing threads may fail to start; the run never ends by a signal, and
// says what it lost. (An optimised build without sanitizers: their shadow
// memory takes more address space than any such limit.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/kov_run.h"

namespace {

using namespace kov_test;

class KovGraphFilesLimited : public KovCommandTest {
 protected:
  KovGraphFilesLimited() : KovCommandTest("kov_graph_files_limited_") {}
};

// Under an address-space limit (`ulimit -v`) a little above what a run
// needs, a run with graph files ends with status 0, or 1 having said what it
// lost: never by a signal, whatever the threads. The PNG converter may end
// for want of memory (a graph file not written); a drawing thread may fail to
// start (the graph drawn on the step's thread), or a drawing to get its
// memory (the step's memory error).
TEST_F(KovGraphFilesLimited, AnAddressSpaceLimitNeverEndsTheRunBySignal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any such limit";
#endif
  // 10 BY groups of 20 observations: graphs handed to the drawing threads
  // while the step fits the next groups.
  std::ostringstream groups;
  groups << "g,y,x\n";
  for (int i = 0; i < 200; ++i) {
    const int x = (i * 37) % 700 + 1;
    groups << i / 20 << "," << 80.0 * (1 - std::exp(-0.002 * x)) + 0.3 * std::sin(i) << "," << x << "\n";
  }
  struct Run {
    std::string data, program, format;
    int limit_kb;
    int threads;
  };
  std::vector<Run> runs;
  for (const int limit : {200000, 300000, 400000})
    for (const int threads : {1, 2, 8})
      runs.push_back({kMisra, "proc dorv data=d outest=est plots=all;\n" + std::string(kFit), "png", limit, threads});
  for (int limit = 90000; limit <= 120000; limit += 5000)
    for (const int threads : {2, 8})
      runs.push_back({groups.str(),
                      "proc dorv data=d plots=all;\n  by g;\n  parms b1=80 b2=0.002;\n  model y = b1*(1-exp(-b2*x));\n"
                      "run;\n",
                      "svg", limit, threads});
  int index = 0;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.format + " under " + std::to_string(r.limit_kb / 1000) + " MB, " + std::to_string(r.threads) +
                 " threads");
    const fs::path dir = base / std::to_string(++index);
    fs::create_directories(dir);
    std::ofstream(dir / "d.csv") << r.data;
    std::ofstream(dir / "p.kov") << r.program;
    const std::string cmd = "cd '" + dir.string() + "' && ulimit -c 0 && ulimit -v " + std::to_string(r.limit_kb) +
                            " && '" + KOV_EXE + "' --module '" + KOV_REAL_MODULE +
                            "' --out-dir . --graphs g --graphs-format " + r.format + " --threads " +
                            std::to_string(r.threads) + " --listing l.txt p.kov > out.txt 2> err.txt";
    const int w = std::system(cmd.c_str());
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(w) && WEXITSTATUS(w) <= 1) << "ended by a signal or with status " << WEXITSTATUS(w) << "\n"
                                                     << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    if (WEXITSTATUS(w) == 1) {
      EXPECT_NE(err.find("ERROR: "), std::string::npos) << err;
    }
    if (r.format == "png") {
      // The step itself needs far less: its results are whole.
      EXPECT_NE(err.find("DORV step 1 (line 1) ended with return code 0."), std::string::npos) << err;
      EXPECT_NE(slurp(dir / "est.csv").find("\nFINAL,"), std::string::npos);
      EXPECT_NE(slurp(dir / "l.txt").find("Parameter Estimates"), std::string::npos);
      if (WEXITSTATUS(w) == 1) {
        EXPECT_NE(err.find("ERROR: The graph files could not be written: "), std::string::npos) << err;
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
