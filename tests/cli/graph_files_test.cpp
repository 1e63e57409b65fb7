// Graph files of kov runs that lack memory or are interrupted: the PNG
// converter, a process of its own, may end (its drawing libraries end their
// process when an allocation or a thread start fails) or be killed, and the
// drawing threads may fail to start; the run never ends by a signal, and
// says what it lost.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/kov_run.h"

namespace {

using namespace kov_test;

class KovGraphFiles : public KovCommandTest {
 protected:
  KovGraphFiles() : KovCommandTest("kov_graph_files_") {}
};

// The PNG files of `folder`, and whether anything else is there (a temporary).
std::vector<std::string> png_files(const fs::path& folder, bool* other) {
  std::vector<std::string> files;
  *other = false;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.size() > 4 && name.substr(name.size() - 4) == ".png" && slurp(e.path()).substr(1, 3) == "PNG")
      files.push_back(name);
    else *other = true;
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The run's results besides its graphs, whole: the listing, OUTEST= with
// its row, the JSON and HTML reports.
void results_whole(const fs::path& dir) {
  EXPECT_NE(slurp(dir / "l.txt").find("Parameter Estimates"), std::string::npos);
  EXPECT_NE(slurp(dir / "est.csv").find("\nFINAL,"), std::string::npos) << slurp(dir / "est.csv");
  EXPECT_FALSE(nlohmann::json::parse(slurp(dir / "r.json"), nullptr, false).is_discarded());
  EXPECT_NE(slurp(dir / "r.html").find("</html>"), std::string::npos);
}

// A converter that ends while it converts a graph (here on purpose, through
// the converter's test variable) costs that graph's file only: the run says
// so and ends with status 1, the other graphs and every other result
// written whole, whether the graphs are converted on the drawing threads
// (no HTML report) or at the step's end. A converter that is not there
// beside kov is named.
TEST_F(KovGraphFiles, AConverterThatEndsCostsOnlyItsGraph) {
  const std::string program = "proc dorv data=d outest=est plots=all;\n" + std::string(kFit);
  const std::string reports = " --listing l.txt --json r.json --html r.html";
  const std::vector<std::string> others = {"001-FitDiagnosticsPanel.png", "002-LeveragePlot.png",
                                           "003-LocalInfluencePlot.png", "004-ResidualPlot.png"};
  const auto rest_of = [&](bool with_reports) {
    return [=](const fs::path& dir) {
      bool other = false;
      EXPECT_EQ(png_files(dir / "g", &other), others);
      EXPECT_FALSE(other) << "no temporary file stays";
      EXPECT_NE(slurp(dir / "est.csv").find("\nFINAL,"), std::string::npos);
      if (with_reports) results_whole(dir);
    };
  };
  const std::string ended = "ERROR: The graph files could not be written: FitPlot: the PNG converter " +
                            (fs::path(KOV_EXE).parent_path() / "kov-png").string() + " ended with signal 6 (Aborted)";
  const Case cases[] = {
      {"converted at the step's end",
       kMisra,
       program,
       "--graphs g --graphs-format png" + reports,
       1,
       {ended, "DORV step 1 (line 1) ended with return code 0."},
       {"est.csv", "l.txt", "r.json", "r.html"},
       {"g/005-FitPlot.png"},
       nullptr,
       rest_of(true),
       "KOV_TEST_PNG_CONVERTER_FAULT=abort:FitPlot"},
      {"converted on the drawing threads",
       kMisra,
       program,
       "--graphs g --graphs-format png --threads 4",
       1,
       {ended},
       {"est.csv"},
       {"g/005-FitPlot.png"},
       nullptr,
       rest_of(false),
       "KOV_TEST_PNG_CONVERTER_FAULT=abort:FitPlot"},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);

  // kov alone in a folder: no converter beside it.
  const fs::path dir = base / "alone";
  fs::create_directories(dir / "bin");
  fs::copy_file(KOV_EXE, dir / "bin" / "kov");
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << program;
  const std::string cmd = "cd '" + dir.string() + "' && bin/kov --module '" + KOV_REAL_MODULE +
                          "' --out-dir . --graphs g --graphs-format png" + reports + " p.kov > out.txt 2> err.txt";
  const int w = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(w)) << err;
  EXPECT_EQ(WEXITSTATUS(w), 1) << err;
  EXPECT_NE(err.find("ERROR: The graph files could not be written: FitDiagnosticsPanel: the PNG converter " +
                     (dir / "bin" / "kov-png").string() + " cannot be run: No such file or directory"),
            std::string::npos)
      << err;
  results_whole(dir);
}

// SIGTERM while the converter works on a graph (here it would never finish:
// it stalls on purpose) ends the run with the signal's status, the
// converter killed and waited for, the graph not written and no temporary
// file left.
TEST_F(KovGraphFiles, AnEndingSignalDuringAConversionEndsTheConverterToo) {
  const fs::path dir = base / "term";
  fs::create_directories(dir);
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << "proc dorv data=d outest=est plots=fit;\n" << kFit;
  // The signal comes once the converter runs; a run that does not end
  // within 30 seconds is killed (status 137).
  const std::string cmd =
      "cd '" + dir.string() + "' && { ulimit -c 0; KOV_TEST_PNG_CONVERTER_FAULT=stall: '" + KOV_EXE + "' --module '" +
      KOV_REAL_MODULE +
      "' --out-dir . --graphs g --graphs-format png p.kov > out.txt 2> err.txt & pid=$!; "
      "for i in $(seq 3000); do c=$(pgrep -P $pid -x kov-png) && break; sleep 0.01; done; "
      "kill -TERM $pid; "
      "for i in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -KILL $pid 2>/dev/null; "
      "wait $pid; echo $? > status; "
      "if [ -n \"$c\" ] && grep -qs kov-png /proc/$c/comm; then echo yes > converter_left; kill -KILL $c; fi; }";
  std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  EXPECT_EQ(slurp(dir / "status"), "143\n") << err;
  EXPECT_FALSE(fs::exists(dir / "converter_left"));
  EXPECT_NE(err.find("The run was interrupted while the graphs were converted to PNG: the files of 1 graph were not "
                     "written."),
            std::string::npos)
      << err;
  bool other = false;
  EXPECT_TRUE(png_files(dir / "g", &other).empty());
  EXPECT_FALSE(other) << "no temporary file stays";
}

}  // namespace
