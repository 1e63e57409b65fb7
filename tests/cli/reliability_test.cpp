// Hostile inputs to the kov command, one case per fault: bad cells in data
// files, unsafe or lost output, nesting that would overflow the stack, data
// sets that are not files, results that cannot be written. Each case gives its
// input, the message the log must hold, the exit status and the files that
// exist afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
  const pid_t ended = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  std::string output_step = "proc dorv data=d;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\n";
  for (int k = 1; k <= 29; ++k) output_step += "  i" + std::to_string(k) + " = x + " + std::to_string(k) + ";\n";
  output_step += "  id";
  for (int k = 1; k <= 29; ++k) output_step += " i" + std::to_string(k);
  output_step +=
      ";\n  output out=o p=kp stdp=kstdp l95m=kl95m u95m=ku95m l95=kl95 u95=ku95 r=kr stdr=kstdr student=kstudent\n"
      "    lclm=klclm uclm=kuclm lcl=klcl ucl=kucl parms=pb1 pb2 h=kh sse=ksse weight=kweight stdi=kstdi\n"
      "    resexpec=kres projres=kproj projstudent=kpstud j=kj lmax=klmax / der;\nrun;\n";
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
        "line 3, field 1 holds 'abc', which is not a number",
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
      // 8: nesting that would overflow the parser's stack, refused as the
      // program is read, however long it goes on (16 MB would otherwise be
      // held as 16 million tokens: gigabytes).
      {"9,000 nested parentheses",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  model y = " + repeat("(", 9000) + "b1*x" + repeat(")", 9000) + ";\nrun;\n",
       "",
       2,
       {"p.kov:3:269: error: the expression (parentheses, function calls, operators) is nested more than 256 levels "
        "deep"},
       {},
       {"est.csv"}},
      {"16 MB of nested parentheses",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  model y = " + std::string(8 << 20, '(') + "b1*x" +
           std::string((8 << 20) - 100, ')') + ";\nrun;\n",
       "",
       2,
       {"p.kov:3:269: error: the expression (parentheses, function calls, operators) is nested more than 256 levels "
        "deep"},
       {},
       {"est.csv"}},
      // A flat sum of 16 MB: refused at the operation past the depth limit
      // as it is read (read whole, it took minutes and gigabytes first).
      {"a flat sum of 16 MB",
       kMisra,
       step + "  parms b1=500 b2=0.0001;\n  model y = b1*x" + repeat("+x", (8 << 20) - 100) + ";\nrun;\n",
       "",
       2,
       {"p.kov:3:10015: error: the expression is more than 5000 operations deep"},
       {},
       {"est.csv"}},
      {"7,000 nested IF",
       kMisra,
       step + "  parms b1=1;\n" + repeat("  if x then\n", 7000) + "  z = 1;\n  model y = b1*x;\nrun;\n",
       "",
       2,
       {"p.kov:260:3: error: statements (IF, DO, SELECT) are nested more than 256 levels deep"},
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
        "line 6, field 2 holds 'n/a', which is not a number"},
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
       "--json d.csv/r.json",
       2,
       {"kov: cannot write d.csv/r.json"},
       {},
       {"est.csv"}},
      // A report's folder is made when it is missing, as the output folder is.
      {"a report into a new folder",
       kMisra,
       step + kFit,
       "--html new/r.html --json new/deeper/r.json --log new/run.log",
       0,
       {},
       {"new/r.html", "new/deeper/r.json", "new/run.log", "est.csv"},
       {}},
      // Reports never replace what the program reads, nor each other: the
      // same file under another name (a link, a longer path) is refused too,
      // before anything is written.
      {"the log over the input data set",
       kMisra,
       step + kFit,
       "--log d.csv",
       2,
       {"kov: --log d.csv is the data set d that the program reads"},
       {},
       {"est.csv"},
       nullptr,
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "d.csv"), kMisra); }},
      {"the HTML report over the input by another path",
       kMisra,
       step + kFit,
       "--html ./sub/../d.csv",
       2,
       {"is the data set d that the program reads"},
       {},
       {"est.csv"},
       [](const fs::path& dir) { fs::create_directory(dir / "sub"); },
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "d.csv"), kMisra); }},
      {"the JSON report over a hard link of the input",
       kMisra,
       step + kFit,
       "--json alias.csv",
       2,
       {"kov: --json alias.csv is the data set d that the program reads"},
       {},
       {"est.csv"},
       [](const fs::path& dir) { fs::create_hard_link(dir / "d.csv", dir / "alias.csv"); },
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "d.csv"), kMisra); }},
      {"the listing over the program",
       kMisra,
       step + kFit,
       "--listing p.kov",
       2,
       {"kov: --listing p.kov is the program file"},
       {},
       {"est.csv"},
       nullptr,
       [&](const fs::path& dir) { EXPECT_EQ(slurp(dir / "p.kov"), step + kFit); }},
      // An output data set never replaces a report either.
      {"an output data set over the listing",
       kMisra,
       step + kFit,
       "--listing est.csv",
       1,
       {"the output data set est would replace the listing file est.csv"},
       {"est.csv"},
       {"est.meta.json"},
       nullptr,
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "est.csv").find("_TYPE_"), std::string::npos); }},
      // A report that cannot be written whole (a file-size limit of 6 KB,
      // which the report passes and the listing does not, stands for a full
      // device) leaves the previous one and fails the run.
      {"a report on a full device",
       kMisra,
       step + kFit,
       "--html r.html",
       1,
       {"The HTML report r.html could not be written (File too large); the previous one, if any, is kept"},
       {"est.csv"},
       {},
       [](const fs::path& dir) { std::ofstream(dir / "r.html") << "previous"; },
       [](const fs::path& dir) {
         EXPECT_EQ(slurp(dir / "r.html"), "previous");
         for (const auto& e : fs::directory_iterator(dir))
           EXPECT_NE(e.path().filename().string().rfind(".kovtmp-", 0), 0u) << e.path();
       },
       "trap '' XFSZ; ulimit -f 12;"},
      // A data set whose description cannot be saved is not replaced; the
      // message names the description.
      {"a description that cannot be saved",
       kMisra,
       step + kFit,
       "",
       1,
       {"Could not save data set est", "est.meta.json: "},
       {"est.csv"},
       {},
       [&](const fs::path& dir) {
         std::ofstream(dir / "est.csv") << old_est;
         fs::create_directories(dir / "est.meta.json" / "in-the-way");
       },
       [&](const fs::path& dir) { EXPECT_EQ(slurp(dir / "est.csv"), old_est); }},
      // Temporaries that a killed run left are removed by the next run into
      // the folder, those of a running process stay.
      {"temporaries of a killed run",
       kMisra,
       step + kFit,
       "",
       0,
       {"ended with return code 0"},
       {"est.csv", ".kovtmp-1-est.csv.Ab12Cd"},
       {".kovtmp-" + std::to_string(ended) + "-est.csv.Ef34Gh"},
       [&](const fs::path& dir) {
         std::ofstream(dir / ".kovtmp-1-est.csv.Ab12Cd") << "rows of a running writer";
         std::ofstream(dir / (".kovtmp-" + std::to_string(ended) + "-est.csv.Ef34Gh")) << "rows of a killed run";
       }},
      // So are those it left in the --graphs folder; other files stay.
      {"temporaries of a killed run in the graphs folder",
       kMisra,
       "proc dorv data=d plots=fit;\n" + std::string(kFit),
       "--graphs g",
       0,
       {"ended with return code 0"},
       {"g/001-FitPlot.svg", "g/.kovtmp-1-001-FitPlot.svg.Ab12Cd", "g/notes.txt", "g/.kovtmp-x-001-FitPlot.svg.Ij56Kl"},
       {"g/.kovtmp-" + std::to_string(ended) + "-001-FitPlot.svg.Ef34Gh"},
       [&](const fs::path& dir) {
         fs::create_directory(dir / "g");
         for (const std::string& name : {std::string(".kovtmp-1-001-FitPlot.svg.Ab12Cd"), std::string("notes.txt"),
                                         std::string(".kovtmp-x-001-FitPlot.svg.Ij56Kl"),
                                         ".kovtmp-" + std::to_string(ended) + "-001-FitPlot.svg.Ef34Gh"})
           std::ofstream(dir / "g" / name) << "kept unless stale";
       },
       [](const fs::path& dir) { EXPECT_EQ(slurp(dir / "g" / "notes.txt"), "kept unless stale"); }},
      // A misspelt BY variable is named at its place before any output data
      // set is made for the groups.
      {"an unknown BY variable",
       kMisra,
       step + "  by qq;\n" + kFit,
       "",
       1,
       {"p.kov:2:6: BY variable qq is not in data set d."},
       {},
       {"est.csv"}},
      // A missing word in quotes is text: its cell is named.
      {"a quoted NA in a numeric column",
       misra_with(3, "\"NA\",114.9"),
       step + kFit,
       "",
       1,
       {"line 3, field 1 holds \"NA\" in quotes, which is text"},
       {},
       {"est.csv"}},
      // RUN ends a step only as a statement of its own: a variable named Run
      // (as in R's DNase data) may end a BY or an ID statement.
      {"a variable named Run at the end of BY and ID",
       [] {
         std::istringstream in(kMisra);
         std::string out, l;
         for (int n = 0; std::getline(in, l); ++n) out += (n == 0 ? "Run" : n <= 7 ? "1" : "2") + ("," + l) + "\n";
         return out;
       }(),
       "proc dorv data=d outest=est;\n  by Run;\n  id Run;\n  parms b1=500 b2=0.0001;\n"
       "  model y = b1*(1-exp(-b2*x));\n  output out=o p=pred;\nrun;\n",
       "",
       0,
       {"DORV step 1 (line 1) ended with return code 0"},
       {"est.csv", "o.csv"},
       {},
       nullptr,
       [](const fs::path& dir) {
         const std::string est = slurp(dir / "est.csv");
         EXPECT_NE(est.find("\n1,FINAL,"), std::string::npos) << est;  // a fit for each Run
         EXPECT_NE(est.find("\n2,FINAL,"), std::string::npos) << est;
       }},
      // A program file that begins with a UTF-8 byte-order mark is read as a
      // CSV file is: the mark is skipped, and the columns of its first line
      // counted after it.
      {"a byte-order mark", kMisra, "\xEF\xBB\xBF" + step + kFit, "", 0, {"ended with return code 0"}, {"est.csv"}, {}},
      {"a byte-order mark before an error on the first line",
       kMisra,
       "\xEF\xBB\xBFproc dorv data=d bogus=1;\n" + std::string(kFit),
       "",
       1,
       {"p.kov:1:18: unknown option bogus="},
       {},
       {}},
      // A graph file that cannot be written whole (a file-size limit of 6 KB,
      // which the listing and the data set pass and the graph does not,
      // stands for a full device) fails the run, as a report does.
      {"a graph file on a full device",
       kMisra,
       "proc dorv data=d outest=est plots=fit;\n" + std::string(kFit),
       "--graphs g",
       1,
       {"ERROR: The graph files could not be written: ", "File too large", "ended with return code 0"},
       {"est.csv"},
       {"g/001-FitPlot.svg"},
       nullptr,
       nullptr,
       "trap '' XFSZ; ulimit -f 12;"},
      // A report beside the graph files, not named as one, is no conflict.
      {"reports in the --graphs folder",
       kMisra,
       "proc dorv data=d outest=est plots=fit;\n" + std::string(kFit),
       "--graphs g --html g/report.html --json g/001-FitPlot.json",
       0,
       {"ended with return code 0"},
       {"g/001-FitPlot.svg", "g/report.html", "g/001-FitPlot.json"},
       {}},
      // OUTPUT= with ID variables of the program, every keyword, PARMS= and
      // DER: one variable each, nothing short.
      {"OUTPUT= with 29 ID variables and every keyword",
       kMisra,
       output_step,
       "",
       0,
       {"ended with return code 0"},
       {"o.csv", "o.meta.json"},
       {},
       nullptr,
       [](const fs::path& dir) {
         std::istringstream in(slurp(dir / "o.csv"));
         std::string header;
         std::getline(in, header);
         EXPECT_EQ(std::count(header.begin(), header.end(), ','), 2 + 29 + 22 + 2 + 2 - 1) << header;
         int rows = 0;
         for (std::string l; std::getline(in, l);) ++rows;
         EXPECT_EQ(rows, 14);
       }},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);
}

}  // namespace

namespace {

using namespace kov_test;

class KovSignalsAndStreams : public KovCommandTest {
 protected:
  KovSignalsAndStreams() : KovCommandTest("kov_streams_") {}

  // Runs kov in `dir` on p.kov with `tail` after the program (redirections,
  // a signal) and `before` it (limits); returns the exit status that the
  // shell saw.
  int run_in(const fs::path& dir, const std::string& tail, const std::string& before = "") {
    const std::string cmd = "cd '" + dir.string() + "' && { " + before + " '" + KOV_EXE + "' --module '" +
                            KOV_REAL_MODULE + "' --out-dir . p.kov " + tail + "; }; echo $? > status";
    std::system(cmd.c_str());
    return std::stoi(slurp(dir / "status"));
  }
};

// Whether a file the run left in `dir` is a temporary one.
bool temporary_left(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".kovtmp-", 0) == 0) return true;
  return false;
}

// The log lost on a full device fails the run, whether it goes to the
// standard error or to a file.
TEST_F(KovSignalsAndStreams, ALogOnAFullDeviceFailsTheRunWhereverItGoes) {
  const fs::path dir = base / "full";
  fs::create_directories(dir);
  std::ofstream(dir / "d.csv") << kMisra;
  std::ofstream(dir / "p.kov") << "proc dorv data=d outest=est;\n" << kFit;
  for (const char* tail : {"> out.txt 2>/dev/full", "--log /dev/full > out.txt 2> err.txt"}) {
    SCOPED_TRACE(tail);
    EXPECT_EQ(run_in(dir, tail), 1);
    EXPECT_TRUE(fs::exists(dir / "est.csv"));
  }
}

// SIGTERM, SIGHUP (the terminal or session went away), SIGQUIT (Ctrl-\) or
// SIGXCPU (a CPU time limit) while an output data set is written ends the run
// as Ctrl-C does: the data set's temporary file is removed and the exit
// status (128 + the signal) says so.
TEST_F(KovSignalsAndStreams, AnEndingSignalWhileWritingLeavesNoTemporaryFile) {
  const struct {
    const char* signal;
    int status;
  } signals[] = {{"TERM", 143}, {"HUP", 129}, {"QUIT", 131}, {"XCPU", 152}};
  for (const auto& sig : signals) {
    SCOPED_TRACE(sig.signal);
    const fs::path dir = base / (std::string("sig") + sig.signal);
    fs::create_directories(dir);
    {
      std::ofstream data(dir / "d.csv");
      data << "y,x\n";
      for (int i = 0; i < 800000; ++i)
        data << 80.0 * (1 - std::exp(-0.002 * (i % 700 + 1))) << "," << i % 700 + 1 << "\n";
    }
    std::ofstream(dir / "p.kov") << "proc dorv data=d;\n  parms b1=80 b2=0.002;\n  model y = b1*(1-exp(-b2*x));\n"
                                    "  output out=o p=pred r=res stdp=sp l95=lo u95=hi;\nrun;\n";
    // The signal comes once the output's temporary file exists, looked for
    // by the shell itself, so that a loaded machine does not let the run
    // end first.
    const int status = run_in(dir,
                              "> out.txt 2> err.txt & pid=$!; "
                              "for i in $(seq 3000); do set -- .kovtmp-*; [ -e \"$1\" ] && break; sleep 0.01; done; "
                              "kill -" +
                                  std::string(sig.signal) + " $pid; wait $pid",
                              "ulimit -c 0;");
    EXPECT_EQ(status, sig.status) << slurp(dir / "err.txt");
    EXPECT_FALSE(temporary_left(dir));
  }
}

// A write that the system refuses with a signal by default, the listing's
// reader gone (`kov p.kov | head`: SIGPIPE) or a file grown past `ulimit -f`
// (SIGXFSZ), fails as a write to a full device does: the run goes on, says
// which result was lost and why, leaves no temporary file and exits with
// status 1. An output data set that can be written is saved whole.
TEST_F(KovSignalsAndStreams, AReaderGoneOrAFileSizeLimitFailsTheWriteNotTheRun) {
  // 50 BY groups of 2,000 observations: a listing larger than a pipe holds,
  // and OUTPUT= rows that go ahead to their temporary file in pieces.
  std::ostringstream data;
  data << "g,y,x\n";
  for (int i = 0; i < 100000; ++i)
    data << i / 2000 << "," << 80.0 * (1 - std::exp(-0.002 * (i % 700 + 1))) << "," << i % 700 + 1 << "\n";
  const std::string program =
      "proc dorv data=d;\n  by g;\n  parms b1=80 b2=0.002;\n  model y = b1*(1-exp(-b2*x));\n"
      "  output out=o p=pred r=res stdp=sp l95=lo u95=hi;\nrun;\n";
  const std::string kov = "'" + std::string(KOV_EXE) + "' --module '" + KOV_REAL_MODULE + "' --out-dir . p.kov";
  const std::string not_written = "Could not write row ";
  const struct {
    const char* what;
    std::string command;
    std::vector<std::string> said;
    bool saved;  // o.csv, whole
  } cases[] = {
      {"the listing's reader gone",
       "{ " + kov + " 2> err.txt; echo $? > status; } | head -c 1000 > /dev/null",
       {"kov: the listing (standard output) could not be written whole: Broken pipe"},
       true},
      {"a file size limit",
       "{ ulimit -f 400; " + kov + " > out.txt 2> err.txt; echo $? > status; }",
       {" of data set o (File too large); the data set will not be saved.",
        "row(s) could not be written (File too large).", "failed with return code 1016"},
       false},
      {"a file size limit, its signal ignored by the shell",
       "{ trap '' XFSZ; ulimit -f 400; " + kov + " > out.txt 2> err.txt; echo $? > status; }",
       {" of data set o (File too large); the data set will not be saved."},
       false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = base / ("limit" + std::to_string(++index));
    fs::create_directories(dir);
    std::ofstream(dir / "d.csv") << data.str();
    std::ofstream(dir / "p.kov") << program;
    std::system(("cd '" + dir.string() + "' && " + c.command).c_str());
    const std::string err = slurp(dir / "err.txt");
    EXPECT_EQ(slurp(dir / "status"), "1\n") << err.substr(err.size() > 3000 ? err.size() - 3000 : 0);
    for (const std::string& s : c.said) EXPECT_NE(err.find(s), std::string::npos) << s;
    if (!c.saved) {
      EXPECT_NE(err.find(not_written), std::string::npos);
    }
    EXPECT_FALSE(temporary_left(dir));
    if (c.saved) {
      std::istringstream csv(slurp(dir / "o.csv"));
      int lines = 0;
      for (std::string l; std::getline(csv, l);) ++lines;
      EXPECT_EQ(lines, 100001);
    } else {
      EXPECT_FALSE(fs::exists(dir / "o.csv"));
    }
  }
}

// A run under an address-space limit (`ulimit -v`, as batch systems set it)
// of a few times the memory it uses passes, whatever the limit above that:
// the step's thread reserves a stack for the deepest programs the
// compiler's limits allow, not ten times the run's memory.
TEST_F(KovHostile, ARunFitsAnAddressSpaceLimitOfAFewTimesItsMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any such limit";
#endif
  // 100,000 observations of 42 variables: 17 MB of text, a run of about
  // 60 MB.
  std::ostringstream data;
  data << "y,x";
  for (int k = 0; k < 40; ++k) data << ",c" << k;
  data << "\n";
  std::string rest;
  for (int k = 0; k < 40; ++k) rest += ",1.5";
  for (int i = 0; i < 100000; ++i)
    data << 80.0 * (1 - std::exp(-0.002 * (i % 700 + 1))) << "," << i % 700 + 1 << rest << "\n";
  const std::string program = "proc dorv data=d;\n  parms b1=80 b2=0.002;\n  model y = b1*(1-exp(-b2*x));\nrun;\n";
  const Case cases[] = {
      {"300 MB",
       data.str(),
       program,
       "--threads 2",
       0,
       {"ended with return code 0"},
       {},
       {},
       nullptr,
       nullptr,
       "ulimit -v 300000;"},
      {"650 MB",
       data.str(),
       program,
       "--threads 2",
       0,
       {"ended with return code 0"},
       {},
       {},
       nullptr,
       nullptr,
       "ulimit -v 650000;"},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);
}

// Text from the user's files that is not UTF-8 (a data set header, a BY
// value, a TITLE, a folder name) reaches the reports as U+FFFD: the JSON and
// the HTML are written, valid, and the run ends as its steps did.
TEST_F(KovHostile, TextThatIsNotUtf8ReachesTheReportsReplaced) {
  const std::string r = "\xEF\xBF\xBD";
  const auto reports_hold = [r](std::vector<std::string> texts) {
    return [r, texts](const fs::path& dir) {
      const std::string json_text = slurp(dir / "r.json"), html = slurp(dir / "r.html");
      const auto doc = nlohmann::json::parse(json_text, nullptr, false);
      EXPECT_FALSE(doc.is_discarded()) << json_text.substr(0, 400);
      EXPECT_NE(html.find("</html>"), std::string::npos);
      for (const std::string& t : texts) EXPECT_NE(json_text.find(t), std::string::npos) << t;
      EXPECT_NE(html.find("T" + r + "("), std::string::npos) << "the title in the HTML";
    };
  };
  std::string by_data = "g,y,x\n";
  std::istringstream rows(kMisra);
  std::string row;
  std::getline(rows, row);
  for (int n = 0; std::getline(rows, row); ++n) by_data += (n < 7 ? "a\xFE," : "b,") + row + "\n";
  const std::string title = "title 'T\xC3(';\n";
  const Case cases[] = {
      {"a header and a folder name",
       "",
       title + "proc dorv data=d;\n" + kFit,
       "--data-dir 'in\xFF' --listing l.txt --json r.json --html r.html",
       1,
       {"is not a valid variable name", "failed with return code 3000"},
       {"r.json", "r.html"},
       {},
       [](const fs::path& dir) {
         fs::create_directories(dir / "in\xFF");
         std::ofstream(dir / "in\xFF" / "d.csv") << "x\xFF,y\n1,2\n";
       },
       reports_hold({"in" + r + "/d.csv", "x" + r})},
      {"a BY value and a title",
       by_data,
       title + "proc dorv data=d;\n  by g;\n" + kFit,
       "--listing l.txt --json r.json --html r.html",
       0,
       {"ended with return code 0"},
       {"r.json", "r.html"},
       {},
       nullptr,
       reports_hold({"a" + r, "T" + r + "("})},
  };
  int index = 0;
  for (const Case& c : cases) run(c, ++index);
}

// Where each result goes decides how it is written: a regular file (or a
// missing one, or the file a link points to) is replaced whole; a named pipe,
// a device or a link to either is written through and stays what it was;
// "-" is the standard output, and the file the standard error goes to is the
// standard error. Devices are reached through links in the case's folder, so
// no system path is ever at stake.
//
// A named pipe is written as Unix tools write one: kov waits for its reader,
// whenever the reader comes, and a signal ends the wait. Each case waits for
// conditions, never for a time: kov runs in the background; `after` runs
// while it does (a late reader, a signal once kov has come to its wait).
TEST_F(KovSignalsAndStreams, EachResultIsWrittenThroughOrReplacedByWhatItsPathNames) {
  struct Place {
    std::string what;
    std::string args;    // options of kov
    std::string before;  // shell commands before kov (readers of named pipes)
    std::string after;   // shell commands while kov runs ($kov: its pid)
    int status;
    std::string said;                             // in the log
    std::function<void(const fs::path&)> set_up;  // files in the folder
    std::function<void(const fs::path&)> check;   // the folder afterwards
  };
  const auto is_json_report = [](const std::string& text) {
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    return !doc.is_discarded() && doc.is_array() && doc.size() == 1;
  };
  const auto fifo = [](const char* name) {
    return [name](const fs::path& dir) { ::mkfifo((dir / name).c_str(), 0600); };
  };
  const auto link_to = [](std::string target, const char* name) {
    return [target, name](const fs::path& dir) {
      if (target.front() != '/') ::mkfifo((dir / target).c_str(), 0600);
      fs::create_symlink(target, dir / name);
    };
  };
  const auto json_got = [&](const fs::path& dir) {
    EXPECT_TRUE(fs::is_fifo(dir / "p.fifo"));
    EXPECT_TRUE(is_json_report(slurp(dir / "got.txt"))) << slurp(dir / "got.txt");
  };
  const auto listing_got = [&](const fs::path& dir) {
    EXPECT_TRUE(fs::is_fifo(dir / "p.fifo"));
    EXPECT_NE(slurp(dir / "got.txt").find("Parameter Estimates"), std::string::npos);
  };
  // While kov runs: until its step has ended (a report waits for the end of
  // the run), or until it catches SIGINT (it then opens its files).
  const std::string running = "grep -q '^State:[^Z]*$' /proc/$kov/status 2>/dev/null";
  const std::string step_ended =
      "while " + running + " && ! grep -q 'ended with return code' err.txt; do sleep 0.05; done;";
  const std::string catches_sigint = "while " + running +
                                     " && [ $(( 0x$(awk '/^SigCgt/ {print substr($2, length($2))}' /proc/$kov/status)"
                                     " & 2 )) -eq 0 ]; do sleep 0.05; done;";
  // A reader started before kov, and one that comes once kov is there,
  // running (the timeouts only end a test that fails).
  const std::string reader = "timeout 300 cat p.fifo > got.txt & reader=$!;";
  const std::string comes_late = "if " + running + "; then timeout 300 cat p.fifo > got.txt; fi;";
  const Place places[] = {
      {"a named pipe with a reader", "--listing l.txt --json p.fifo", reader, "", 0, "", fifo("p.fifo"), json_got},
      {"a link to a named pipe with a reader", "--listing l.txt --json link",
       "timeout 300 cat link > got.txt & reader=$!;", "", 0, "", link_to("p.fifo", "link"),
       [&](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "link"));
         json_got(dir);
       }},
      {"the listing into a named pipe with a reader", "--listing p.fifo", reader, "", 0, "", fifo("p.fifo"),
       listing_got},
      {"a named pipe whose reader comes at the end of the run", "--listing l.txt --json p.fifo", "",
       step_ended + comes_late, 0, "", fifo("p.fifo"), json_got},
      {"the listing into a named pipe whose reader comes later", "--listing p.fifo", "", catches_sigint + comes_late, 0,
       "", fifo("p.fifo"), listing_got},
      {"SIGTERM ends the wait for a report's reader", "--listing l.txt --json p.fifo", "",
       step_ended + " kill -TERM $kov;", 143,
       "ERROR: The JSON report p.fifo could not be written (the run was interrupted while it waited for a reader of "
       "the named pipe).",
       fifo("p.fifo"), [&](const fs::path& dir) { EXPECT_TRUE(fs::exists(dir / "est.csv")); }},
      {"SIGINT ends the wait for the listing's reader", "--listing p.fifo", "", catches_sigint + " kill -INT $kov;",
       130, "kov: cannot write p.fifo: the run was interrupted while it waited for a reader of the named pipe",
       fifo("p.fifo"), [&](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "est.csv")); }},
      {"a link to /dev/null", "--listing l.txt --json null --html null2 --log null3", "", "", 0, "",
       [](const fs::path& dir) {
         for (const char* name : {"null", "null2", "null3"}) fs::create_symlink("/dev/null", dir / name);
       },
       [&](const fs::path& dir) {
         for (const char* name : {"null", "null2", "null3"}) EXPECT_TRUE(fs::is_symlink(dir / name)) << name;
       }},
      {"a report to a link to /dev/full", "--listing l.txt --html full", "", "", 1,
       "ERROR: The HTML report full could not be written (No space left on device).",
       [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "full"); },
       [&](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "full"));
         EXPECT_TRUE(fs::exists(dir / "est.csv"));
       }},
      {"the listing to a link to /dev/full", "--listing full", "", "", 1,
       "kov: the listing full could not be written whole: No space left on device",
       [](const fs::path& dir) { fs::create_symlink("/dev/full", dir / "full"); },
       [&](const fs::path& dir) { EXPECT_TRUE(fs::is_symlink(dir / "full")); }},
      {"- is the standard output", "--listing l.txt --json -", "", "", 0, "", nullptr,
       [&](const fs::path& dir) {
         EXPECT_FALSE(fs::exists(dir / "-"));
         EXPECT_TRUE(is_json_report(slurp(dir / "out.txt"))) << slurp(dir / "out.txt");
       }},
      {"the listing and the log both to -", "--listing - --log -", "", "", 0, "", nullptr,
       [&](const fs::path& dir) {
         EXPECT_FALSE(fs::exists(dir / "-"));
         const std::string out = slurp(dir / "out.txt");
         EXPECT_NE(out.find("Parameter Estimates"), std::string::npos);
         EXPECT_NE(out.find("NOTE: DORV step 1 (line 1) ended with return code 0."), std::string::npos);
       }},
      {"a report and the listing both on the standard output", "--json -", "", "", 2,
       "kov: --json - would mix the report with the listing on the standard output; name a file with --listing",
       nullptr, [&](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "est.csv")); }},
      // The standard error is checked as the standard output is: the file
      // it goes to takes the listing beside the log, and no report.
      {"a report on the file of the standard error", "--listing l.txt --json err.txt", "", "", 2,
       "kov: --json err.txt would mix the report with the log on the standard error; name a file with --log", nullptr,
       [&](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "est.csv")); }},
      {"the listing on the file of the standard error", "--listing err.txt", "", "", 0, "", nullptr,
       [&](const fs::path& dir) {
         const std::string err = slurp(dir / "err.txt");
         EXPECT_NE(err.find("Parameter Estimates"), std::string::npos) << err;
         for (const char* note : {"NOTE: Convergence criterion met.", "NOTE: DORV step 1 (line 1) ended"})
           EXPECT_NE(err.find(note), std::string::npos) << note << "\n" << err;
       }},
      {"graphs cannot go to the standard output", "--graphs -", "", "", 2, "kov: --graphs needs a folder", nullptr,
       [&](const fs::path& dir) { EXPECT_FALSE(fs::exists(dir / "-")); }},
      {"a regular file and a missing one in a missing folder", "--listing l.txt --json r.json --html new/r.html", "",
       "", 0, "", [](const fs::path& dir) { std::ofstream(dir / "r.json") << "previous"; },
       [&](const fs::path& dir) {
         EXPECT_TRUE(is_json_report(slurp(dir / "r.json")));
         EXPECT_NE(slurp(dir / "new" / "r.html").find("</html>"), std::string::npos);
       }},
      {"a link to a regular file: the file is replaced, the link stays", "--listing l.txt --json link --log loglink",
       "", "", 0, "",
       [](const fs::path& dir) {
         fs::create_directories(dir / "keep");
         std::ofstream(dir / "keep" / "r.json") << "previous";
         std::ofstream(dir / "keep" / "log.txt") << "previous";
         fs::create_symlink("keep/r.json", dir / "link");
         fs::create_symlink("keep/log.txt", dir / "loglink");
       },
       [&](const fs::path& dir) {
         EXPECT_TRUE(fs::is_symlink(dir / "link"));
         EXPECT_TRUE(is_json_report(slurp(dir / "keep" / "r.json")));
         EXPECT_NE(slurp(dir / "keep" / "log.txt").find("ended with return code 0"), std::string::npos);
       }},
  };
  int index = 0;
  for (const Place& p : places) {
    SCOPED_TRACE(p.what);
    const fs::path dir = base / ("place" + std::to_string(++index));
    fs::create_directories(dir);
    std::ofstream(dir / "d.csv") << kMisra;
    std::ofstream(dir / "p.kov") << "proc dorv data=d outest=est;\n" << kFit;
    if (p.set_up) p.set_up(dir);
    // Once kov has ended, a reader still waiting for a writer (kov never
    // opened its pipe) is let go: the pipe is opened for writing and closed.
    const std::string let_go = p.before.empty() ? "" : " exec 3<>p.fifo; exec 3>&-; wait $reader;";
    const std::string cmd = "cd '" + dir.string() + "' || exit 1; " + p.before + " '" + KOV_EXE + "' --module '" +
                            KOV_REAL_MODULE + "' --out-dir . p.kov " + p.args + " > out.txt 2> err.txt & kov=$!; " +
                            p.after + " wait $kov; echo $? > status;" + let_go;
    std::system(cmd.c_str());
    const std::string err = slurp(dir / "err.txt");
    EXPECT_EQ(std::stoi(slurp(dir / "status")), p.status) << err;
    if (!p.said.empty()) {
      EXPECT_NE(err.find(p.said), std::string::npos) << err;
    }
    p.check(dir);
  }
}

}  // namespace
