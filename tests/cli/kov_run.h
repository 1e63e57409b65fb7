// Running the kov command on a step in a folder of its own, for the
// table-driven command-level tests: each case gives its data, step and
// options, the exit status, what the log must hold and which files exist
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace kov_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Misra1a (NIST StRD) and its model.
inline const char* const kMisra =
    "y,x\n10.07,77.6\n14.73,114.9\n17.94,141.1\n23.93,190.8\n29.61,239.9\n35.18,289.0\n40.02,332.8\n"
    "44.82,378.4\n50.76,434.8\n55.05,477.3\n61.01,536.8\n66.40,593.1\n75.47,689.1\n81.78,760.0\n";
inline const char* const kFit = "  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n";

struct Case {
  std::string what;
  std::string data;                                    // d.csv (none when empty)
  std::string program;                                 // the step, p.kov
  std::string args;                                    // more options of kov
  int status;                                          // exit status
  std::vector<std::string> said;                       // in the log (standard error)
  std::vector<std::string> exist, absent;              // files in the folder afterwards
  std::function<void(const fs::path&)> before, after;  // set-up and more checks in the folder
  std::string shell;                                   // run in the shell before kov (limits, traps)
  std::string exe;                                     // the kov to run (empty: the build's)
};

// Each case runs in a folder of its own under a temporary folder named by
// `prefix` and the process, removed at the end.
class KovCommandTest : public ::testing::Test {
 protected:
  explicit KovCommandTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    base = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
    fs::create_directories(base);
  }
  void TearDown() override { fs::remove_all(base); }

  void run(const Case& c, int index) {
    SCOPED_TRACE(c.what);
    const fs::path dir = base / std::to_string(index);
    fs::create_directories(dir);
    if (!c.data.empty()) std::ofstream(dir / "d.csv") << c.data;
    std::ofstream(dir / "p.kov") << c.program;
    if (c.before) c.before(dir);
    const std::string cmd = "cd '" + dir.string() + "' && " + c.shell + " '" +
                            (c.exe.empty() ? std::string(KOV_EXE) : c.exe) + "' --module '" + KOV_REAL_MODULE +
                            "' --out-dir . " + c.args + " p.kov > out.txt 2> err.txt";
    const int w = std::system(cmd.c_str());
    const std::string err = slurp(dir / "err.txt");
    ASSERT_TRUE(WIFEXITED(w)) << "kov did not exit normally (signal)\n" << err;
    EXPECT_EQ(WEXITSTATUS(w), c.status) << err;
    for (const std::string& s : c.said) EXPECT_NE(err.find(s), std::string::npos) << s << "\n" << err;
    for (const std::string& f : c.exist) EXPECT_TRUE(fs::exists(dir / f)) << f;
    for (const std::string& f : c.absent) EXPECT_FALSE(fs::exists(fs::symlink_status(dir / f))) << f;
    if (c.after) c.after(dir);
  }

  fs::path base;

 private:
  std::string prefix_;
};

}  // namespace kov_test
