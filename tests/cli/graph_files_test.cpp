// Graph files of kov runs that lack memory or are interrupted: the PNG
// converter, a process of its own, may end (its drawing libraries end their
// process when an allocation or a thread start fails) or be killed, and the
// drawing threads may fail to start; the run never ends by a signal, and
// says what it lost.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// kov in the folder `bin`, with a converter beside it that runs the build's
// with the tests' `fault` (kov-png's `--fault`), or none when `fault` is
// null: the converter kov starts is the one beside it.
std::string kov_in(const fs::path& bin, const char* fault) {
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(KOV_EXE, bin / "kov", ec);
  if (ec) fs::copy_file(KOV_EXE, bin / "kov");
  if (fault != nullptr) {
    std::ofstream(bin / "kov-png") << "#!/bin/sh\nexec '" << (fs::path(KOV_EXE).parent_path() / "kov-png").string()
                                   << "' \"$@\" --fault '" << fault << "'\n";
    fs::permissions(bin / "kov-png", fs::perms::owner_all);
  }
  return (bin / "kov").string();
}

// The entries of `folder` named as temporaries.
std::vector<std::string> temporaries(const fs::path& folder) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".kovtmp-", 0) == 0) left.push_back(e.path().filename());
  return left;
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
  const std::string aborting = kov_in(base / "bin", "abort:FitPlot");
  const std::string ended = "ERROR: The graph files could not be written: FitPlot: the PNG converter " +
                            (base / "bin" / "kov-png").string() + " ended with signal 6 (Aborted)\n";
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
       "",
       aborting},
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
       "",
       aborting},
      // The tests' fault is an argument of the converter, never its
      // environment's: a user's variable changes nothing.
      {"the fault in the environment",
       kMisra,
       program,
       "--graphs g --graphs-format png",
       0,
       {"DORV step 1 (line 1) ended with return code 0."},
       {"g/005-FitPlot.png"},
       {},
       nullptr,
       nullptr,
       "KOV_TEST_PNG_CONVERTER_FAULT=abort:"},
      // A converter ended by the file-size limit (`ulimit -f`, 30 KB) costs
      // the files past it, and leaves no temporary.
      {"a file-size limit",
       kMisra,
       program,
       "--graphs g --graphs-format png",
       1,
       {"ERROR: The graph files could not be written: ", "File too large"},
       {"est.csv"},
       {},
       nullptr,
       [](const fs::path& dir) { EXPECT_EQ(temporaries(dir / "g"), std::vector<std::string>{}); },
       "ulimit -f 60;"},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);

  // kov alone in a folder: no converter beside it. Every graph of the step
  // is lost, said once with their count.
  const fs::path dir = base / "alone";
  const std::string alone = kov_in(dir / "bin", nullptr);
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << program;
  const std::string cmd = "cd '" + dir.string() + "' && '" + alone + "' --module '" + KOV_REAL_MODULE +
                          "' --out-dir . --graphs g --graphs-format png" + reports + " p.kov > out.txt 2> err.txt";
  const int w = std::system(cmd.c_str());
  const std::string err = slurp(dir / "err.txt");
  ASSERT_TRUE(WIFEXITED(w)) << err;
  EXPECT_EQ(WEXITSTATUS(w), 1) << err;
  const std::string said = "ERROR: The graph files could not be written: the PNG converter " +
                           (dir / "bin" / "kov-png").string() +
                           " cannot be run: No such file or directory; none of the step's 5 graphs was written\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find("could not be written", err.find(said) + said.size()), std::string::npos) << "said once\n" << err;
  results_whole(dir);
}

// A converter whose kov is killed (SIGKILL) ends with it, and the file it
// was writing is not renamed into place: a later run's file of the same
// name stays as that run wrote it. (The converter here holds the file
// written, before its rename, until kov is gone.)
TEST_F(KovGraphFiles, AConverterEndsWithItsKovAndRenamesNothingAfter) {
  const fs::path dir = base / "killed";
  const std::string holding = kov_in(dir / "bin", "hold:FitPlot");
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << "proc dorv data=d outest=est plots=fit;\n" << kFit;
  // The converter's pid once its temporary is there; kov killed then, and
  // "run B's file" written at the graph's name; the converter's end waited
  // for (30 seconds at most).
  const std::string cmd =
      "cd '" + dir.string() + "' && { '" + holding + "' --module '" + KOV_REAL_MODULE +
      "' --out-dir . --graphs g --graphs-format png p.kov > out.txt 2> err.txt & pid=$!; "
      "for i in $(seq 3000); do c=$(pgrep -P $pid -x kov-png) && ls -a g 2>/dev/null | grep -q '^.kovtmp-' && break; "
      "sleep 0.01; done; "
      "kill -KILL $pid; wait $pid; printf \"run B's file\" > g/001-FitPlot.png; "
      "for i in $(seq 3000); do [ -n \"$c\" ] && kill -0 $c 2>/dev/null || break; sleep 0.01; done; "
      "if [ -n \"$c\" ] && kill -0 $c 2>/dev/null; then echo yes > converter_left; kill -KILL $c; fi; "
      "echo $c > converter; }";
  std::system(cmd.c_str());
  EXPECT_NE(slurp(dir / "converter"), "\n") << "the converter ran";
  EXPECT_FALSE(fs::exists(dir / "converter_left"));
  EXPECT_TRUE(slurp(dir / "g" / "001-FitPlot.png") == "run B's file") << "the later run's file was replaced";
  EXPECT_EQ(temporaries(dir / "g"), std::vector<std::string>{});
}

// A graphs folder whose path is longer than the system takes in one name
// (4,096 bytes), named from a working folder that deep: the PNG files are
// written there as the SVG files are.
TEST_F(KovGraphFiles, PngFilesGoWhereSvgFilesGoBeyondTheLongestPath) {
  const fs::path dir = base / "deep";
  fs::create_directories(dir);
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << "proc dorv data=d outest=est plots=all;\n" << kFit;
  const std::string step(200, 's');
  constexpr int kSteps = 25;  // 5,025 bytes below `dir`
  for (const std::string format : {"svg", "png"}) {
    SCOPED_TRACE(format);
    // kov in the deep folder, reached one step at a time; its program, data
    // and log where `dir` is.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(90);
      for (int i = 0; i < kSteps; ++i)
        if ((::mkdir(step.c_str(), 0755) != 0 && errno != EEXIST) || ::chdir(step.c_str()) != 0) ::_exit(91);
      const int log = ::open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || ::dup2(log, 2) < 0) ::_exit(92);
      const std::string program = (dir / "p.kov").string(), data = dir.string();
      ::execl(KOV_EXE, "kov", "--module", KOV_REAL_MODULE, "--data-dir", data.c_str(), "--out-dir", data.c_str(),
              "--listing", "/dev/null", "--graphs", "g", "--graphs-format", format.c_str(), program.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(93);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 0) << err;
    // The files of the graphs folder, read through descriptors step by step.
    int at = ::open(dir.c_str(), O_PATH | O_DIRECTORY);
    for (int i = 0; i < kSteps && at >= 0; ++i) {
      const int next = ::openat(at, step.c_str(), O_PATH | O_DIRECTORY);
      ::close(at);
      at = next;
    }
    ASSERT_GE(at, 0);
    const int graphs = ::openat(at, "g", O_RDONLY | O_DIRECTORY);
    ::close(at);
    ASSERT_GE(graphs, 0) << err;
    DIR* d = ::fdopendir(graphs);
    std::vector<std::string> files;
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      files.push_back(name);
      char head[4] = {};
      const int f = ::openat(graphs, e->d_name, O_RDONLY);
      EXPECT_EQ(::read(f, head, 4), 4);
      ::close(f);
      EXPECT_EQ(std::string(head + 1, 3), format == "png" ? "PNG" : "svg") << name;
    }
    ::closedir(d);
    std::sort(files.begin(), files.end());
    const std::string ext = "." + format;
    EXPECT_EQ(files,
              (std::vector<std::string>{"001-FitDiagnosticsPanel" + ext, "002-LeveragePlot" + ext,
                                        "003-LocalInfluencePlot" + ext, "004-ResidualPlot" + ext, "005-FitPlot" + ext}))
        << err;
  }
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
      "cd '" + dir.string() + "' && { ulimit -c 0; '" + kov_in(dir / "bin", "stall:") + "' --module '" +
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
