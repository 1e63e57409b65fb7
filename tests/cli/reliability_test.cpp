// Hostile inputs to the kov command, one case per fault: bad cells in data
// files, unsafe or lost output, nesting that would overflow the stack, data
// sets that are not files, results that cannot be written. Each case gives its
// input, the message the log must hold, the exit status and the files that
// exist afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/kov_run.h"

namespace {

using namespace kov_test;

// kMisra with line `line` (1 is the header) replaced.
std::string misra_with(int line, const std::string& text) {
  std::istringstream in(kMisra);
  std::string out, l;
  for (int n = 1; std::getline(in, l); ++n) out += (n == line ? text : l) + "\n";
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class KovHostile : public KovCommandTest {
 protected:
  KovHostile() : KovCommandTest("kov_hostile_") {}
};

TEST_F(KovHostile, EachFaultIsReportedAndNothingIsLost) {
  const std::string step = "proc dorv data=d outest=est;\n";
  const std::string old_est = "_TYPE_,b1\nFINAL,1\n";
  const Case cases[] = {
      // 1: a cell that is not a number in the dependent variable, NA, and
      // numbers out of range.
      {"text in the dependent variable",
       misra_with(3, "abc,114.9"),
       step + kFit,
       "",
       1,
       {"the dependent variable y is character, not numeric: variable y of data file",
        "d.csv is character: "
        "line 3, column 1 holds 'abc', which is not a number",
        "failed with return code 3000"},
       {},
       {"est.csv"}},
      {"NA, NaN and NULL are missing numbers",
       misra_with(3, "NA,114.9") + "NaN,1\n7,NULL\n",
       step + kFit,
       "",
       0,
       {"ended with return code 0"},
       {"est.csv"},
       {}},
      {"a number too large",
       misra_with(4, "17.94,1e400"),
       step + kFit,
       "",
       1,
       {"d.csv, line 4, column 7: the value 1e400 of variable x is too large for a number"},
       {},
       {"est.csv"}},
      {"a number too small is the nearest double",
       misra_with(4, "1e-400,141.1"),
       step + kFit,
       "",
       0,
       {"ended with return code 0"},
       {"est.csv"},
       {}},
      // 3: a stray character after a closing quote.
      {"text after a closing quote",
       misra_with(5, "23.93,\"190.8\"7"),
       step + kFit,
       "",
       1,
       {"d.csv, line 5, column 14: unexpected character after a closing quote"},
       {},
       {"est.csv"}},
      // 6: an output named like the input; an empty output of a failed step.
      {"an output that would replace the input",
       kMisra,
       "proc dorv data=d outest=d;\n" + std::string(kFit),
       "",
       1,
       {"p.kov:1:", "the output data set d would replace the data set d that the step reads"},
       {"d.csv"},
       {},
       nullptr,
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "d.csv"), kMisra); }},
      // Two outputs of one step naming one file: the later would replace the
      // earlier's rows; the step does not run and the old file stays.
      {"two outputs of one step on one file",
       kMisra,
       "proc dorv data=d outest=o;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\n"
       "  output out=o p=pred;\nrun;\n",
       "",
       1,
       {"p.kov:4:", "the output data set o would replace the output data set o of the same step",
        "failed with return code 3000"},
       {"o.csv"},
       {},
       [&](const fs::path& dir) { std::ofstream(dir / "o.csv") << old_est; },
       [&](const fs::path& dir) { EXPECT_EQ(slurp(dir / "o.csv"), old_est); }},
      {"a step that estimated nothing keeps the previous output",
       "y,x\n",
       step + kFit,
       "",
       1,
       {"Data set est has no observations and the step ended with return code", "is kept", "Nothing was estimated",
        "failed with return code 1012"},
       {"est.csv"},
       {},
       [&](const fs::path& dir) { std::ofstream(dir / "est.csv") << old_est; },
       [&](const fs::path& dir) { EXPECT_EQ(slurp(dir / "est.csv"), old_est); }},
      // 7: a link placed where a predictable temporary file would go.
      {"output does not follow links",
       kMisra,
       step + kFit,
       "",
       0,
       {"ended with return code 0"},
       {"est.csv", "est.meta.json"},
       {},
       [](const fs::path& dir) {
         std::ofstream(dir / "victim") << "keep";
         fs::create_symlink(dir / "victim", dir / "est.csv.tmp");
         fs::create_symlink(dir / "victim", dir / "est.meta.json.tmp");
       },
       [](const fs::path& dir) {
         EXPECT_EQ(slurp(dir / "victim"), "keep");
         int outputs = 0;  // est.csv, est.meta.json and the two links: no temporary file is left
         for (const auto& e : fs::directory_iterator(dir))
           outputs += e.path().filename().string().rfind("est.", 0) == 0;
         EXPECT_EQ(outputs, 4);
       }},
      // 8: nesting that would overflow the parser's stack.
      {"9,000 nested parentheses",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  model y = " + repeat("(", 9000) + "b1*x" + repeat(")", 9000) + ";\nrun;\n",
       "",
       1,
       {"is nested more than 256 levels deep", "failed with return code 3000"},
       {},
       {"est.csv"}},
      {"7,000 nested IF",
       kMisra,
       step + "  parms b1=1;\n" + repeat("  if x then\n", 7000) + "  z = 1;\n  model y = b1*x;\nrun;\n",
       "",
       1,
       {"statements (IF, DO, SELECT) are nested more than 256 levels deep"},
       {},
       {"est.csv"}},
      // 9: a data set of many columns.
      {"a header of 100,000 columns",
       [] {
         std::string text = "y,x";
         for (int j = 0; j < 100000; ++j) text += ",v" + std::to_string(j);
         std::istringstream in(kMisra);
         std::string l;
         std::getline(in, l);
         while (std::getline(in, l)) text += "\n" + l + repeat(",1", 100000);
         return text + "\n";
       }(),
       step + kFit,
       "",
       0,
       {"ended with return code 0"},
       {"est.csv"},
       {}},
      // 10: a text cell in a regressor; data sets that are not files; results
      // that cannot be written.
      {"text in a regressor",
       misra_with(6, "29.61,n/a"),
       step + kFit,
       "",
       1,
       {"a character value is used where a number is needed: variable x of data file",
        "line 6, column 2 holds 'n/a', which is not a number"},
       {},
       {"est.csv"}},
      {"a folder as a data set",
       "",
       step + kFit,
       "",
       1,
       {"d.csv is a folder, not a data file"},
       {},
       {"est.csv"},
       [](const fs::path& dir) { fs::create_directory(dir / "d.csv"); }},
      {"a named pipe as a data set",
       "",
       step + kFit,
       "",
       1,
       {"d.csv is a named pipe (FIFO), not a data file"},
       {},
       {"est.csv"},
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / "d.csv").c_str(), 0600), 0); }},
      {"a loop of links as a data set",
       "",
       step + kFit,
       "",
       1,
       {"d.csv is a loop of symbolic links"},
       {},
       {"est.csv"},
       [](const fs::path& dir) {
         fs::create_symlink(dir / "e.csv", dir / "d.csv");
         fs::create_symlink(dir / "d.csv", dir / "e.csv");
       }},
      {"a listing on a full device",
       kMisra,
       step + kFit,
       "--listing /dev/full",
       1,
       {"the listing /dev/full could not be written whole"},
       {"est.csv"},
       {}},
      {"an unwritable report",
       kMisra,
       step + kFit,
       "--json no/such/folder/r.json",
       2,
       {"kov: cannot write no/such/folder/r.json"},
       {},
       {"est.csv"}},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);
}

}  // namespace
