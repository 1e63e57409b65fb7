// The kov command end to end: options, program checks, step runs through the
// module's procedure descriptor, termination, return codes and exit status.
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
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Kov : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("kov_cli_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir / name;
    std::ofstream(p) << text;
    return p;
  }
  // Runs kov with the test module unless `args` names another.
  Outcome kov(const std::string& args, bool test_module = true) {
    std::string cmd = std::string("'") + KOV_EXE + "' " +
                      (test_module ? std::string("--module '") + KOV_TEST_MODULE + "' " : "") + args + " > '" +
                      (dir / "out").string() + "' 2> '" + (dir / "err").string() + "'";
    int w = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    return r;
  }
  // Each program gets a file of its own, so a table of cases can hold several.
  std::string program(const std::string& text) {
    return "'" + write("prog" + std::to_string(++programs) + ".kov", text).string() + "'";
  }

  int programs = 0;

  fs::path dir;
};

TEST_F(Kov, VersionPrintsTheModuleRecords) {
  Outcome r = kov("--version");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("procedure: kovtest"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("release: test-release"), std::string::npos);
  EXPECT_NE(r.out.find("branch: test-branch"), std::string::npos);
  EXPECT_NE(r.out.find("host release: 9.9 (test-module)"), std::string::npos);
  EXPECT_EQ(r.out.find("hot fix"), std::string::npos);  // a blank marker field is not shown

  Outcome real = kov("--version", false);  // the real module of this build
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_NE(real.out.find("procedure: kovdorv"), std::string::npos) << real.out;
}

TEST_F(Kov, EachStepReachesTheEntryThenItsTermination) {
  Outcome r =
      kov(program("/* two steps, written in both cases */\n"
                  "title 'Two steps';\n"
                  "proc dorv note;\n"
                  "  * a statement comment; \n"
                  "run;\n"
                  "PROC DORV macro; RUN;\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string e = r.err;
  auto at = [&](const char* s) { return e.find(s); };
  ASSERT_NE(at("test module: step 1 entered"), std::string::npos) << e;
  EXPECT_LT(at("test module: step 1 entered"), at("NOTE: Convergence criterion met."));
  EXPECT_LT(at("NOTE: Convergence criterion met."), at("test module: step 1 terminated"));
  EXPECT_LT(at("test module: step 1 terminated"), at("test module: step 2 entered"));
  EXPECT_LT(at("test module: step 2 entered"), at("test module: step 2 terminated"));
  EXPECT_LT(at("test module: step 2 terminated"), at("NOTE: Macro variable SYSRANDOM = 12345"));
  EXPECT_NE(at("DORV step 2 (line 6) ended with return code 0."), std::string::npos);
  EXPECT_EQ(at("step 3"), std::string::npos);
}

TEST_F(Kov, ReturnCodesMapToTheExitStatus) {
  struct Case {
    const char* program;
    int status;
    const char* said;
  } cases[] = {
      {"proc dorv; run;", 0, "ended with return code 0."},
      {"proc dorv rc=4; run;", 0, "WARNING: DORV step 1 (line 1) ended with warnings (return code 4)."},
      {"proc dorv rc=1012; run; proc dorv; run;", 1, "ERROR: DORV step 1 (line 1) failed with return code 1012."},
      {"proc dorv rc=8; run;", 1, "failed with return code 8."},
      // A failed host status is not hidden by the later return code 0.
      {"proc dorv negative; run;", 1, "failed with return code 3000."},
      {"proc dorv badmsg; run;", 3, "INTERNAL ERROR: message 305/18"},
  };
  for (const auto& c : cases) {
    Outcome r = kov(program(c.program));
    EXPECT_EQ(r.status, c.status) << c.program << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.program << "\n" << r.err;
  }
  // The second step still runs after a failed first one.
  Outcome r = kov(program("proc dorv rc=1012; run; proc dorv; run;"));
  EXPECT_NE(r.err.find("test module: step 2 entered"), std::string::npos);
}

TEST_F(Kov, BadInvocationsAndProgramsStopBeforeAnyStepRuns) {
  const fs::path fifo = dir / "pipe.kov", huge = dir / "huge.kov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::resize_file(write("huge.kov", "proc dorv; run;\n"), (16u << 20) + 1);
  const std::string kept = program("proc dorv; run;\n");
  struct Case {
    std::string args;
    std::string said;
  } cases[] = {
      {"--bogus x.kov", "kov: The following argument was not expected: --bogus"},
      {"", "kov: no program file given"},
      {"'" + (fs::temp_directory_path() / "kov_no_such_file.kov").string() + "'", "cannot read the program file"},
      {program("proc dorv;\n  x = 1;\n"), ".kov:1: error: the DORV step that starts here has no run; statement"},
      {program("proc dorv;\n  parms a=1;\n  model y = a*x\nrun;\n"),
       ".kov:3:3: error: the statement that starts here has no ';' before run; (line 4), so the DORV step that "
       "starts at line 1 has no run; statement"},
      {program("data x; run;\nproc dorv; run;\n"), ".kov:1: error: statement outside a DORV step: 'data x;'"},
      {program("/* only a comment */\n"), "error: no DORV step"},
      {program("proc dorv; title 'open; run;\n"), "error:"},
      {"--nv NOEQUALS " + program("proc dorv; run;"), "--nv needs NAME=VALUE"},
      {"--threads 0 " + program("proc dorv; run;"), "--threads must be a whole number from 1 to 65536: 0"},
      {"--threads 2.5 " + program("proc dorv; run;"), "--threads must be a whole number from 1 to 65536: 2.5"},
      {"--threads 100000 " + program("proc dorv; run;"), "--threads must be a whole number from 1 to 65536: 100000"},
      {"--graphs-format bmp " + program("proc dorv; run;"), "--graphs-format"},
      // Programs that are not small regular files are refused before they
      // are read: a device that never ends, a pipe no one writes, a huge file.
      {"/dev/zero", "/dev/zero is a device, not a program file"},
      {"'" + fifo.string() + "'", "is a named pipe (FIFO), not a program file"},
      {"'" + huge.string() + "'", "bytes; a program file may have 16777216 at most"},
      // A report never replaces the program or another report.
      {"--listing " + kept + " " + kept, "--listing " + kept.substr(1, kept.size() - 2) + " is the program file"},
      {"--log '" + (dir / "x").string() + "' --listing '" + (dir / "x").string() + "' " + program("proc dorv; run;"),
       "--log and --listing name the same file"},
      {"--html '" + (dir / "r").string() + "' --json '" + (dir / "." / "r").string() + "' " +
           program("proc dorv; run;"),
       "--json and --html name the same file"},
      // Nor a graph file: a report named as one in the --graphs folder.
      {"--graphs '" + (dir / "g").string() + "' --json '" + (dir / "g" / "001-FitPlot.svg").string() + "' " +
           program("proc dorv; run;"),
       "/g/001-FitPlot.svg is named as a graph file of the --graphs folder"},
      {"--graphs '" + dir.string() + "' --graphs-format png --listing '" + (dir / "1234-ResidualPlot.png").string() +
           "' " + program("proc dorv; run;"),
       "--listing " + (dir / "1234-ResidualPlot.png").string() + " is named as a graph file"},
  };
  for (const auto& c : cases) {
    Outcome r = kov(c.args);
    EXPECT_EQ(r.status, 2) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_EQ(r.err.find("entered"), std::string::npos) << c.args;
  }
  EXPECT_EQ(slurp(dir / "prog1.kov"), "proc dorv; run;\n");  // the program a listing was asked over
  Outcome r = kov("--module '" + (dir / "missing.so").string() + "' " + program("proc dorv; run;"), false);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot load the module"), std::string::npos) << r.err;
}

TEST_F(Kov, OptionsReachTheHostAndOutputGoesWhereAsked) {
  fs::path log = dir / "run.log";
  Outcome r = kov("--option DEBUG=SYN --nv OSENV.KOV_TEST_NV=hello --log '" + log.string() + "' " +
                  program("proc dorv opt; run;"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // everything went to the log file
  std::string text = slurp(log);
  EXPECT_NE(text.find("test module: DEBUG=SYN NV=hello"), std::string::npos) << text;

  Outcome off = kov("--disable-ext qzfent --cpu-features 0 " + program("proc dorv ext cpu; run;"));
  EXPECT_EQ(off.status, 0) << off.err;
  EXPECT_NE(off.err.find("test module: extension not available"), std::string::npos) << off.err;
  EXPECT_NE(off.err.find("test module: features 0"), std::string::npos) << off.err;
}

// A system option nothing reads is named in a warning of the log (a
// misspelt STIMER would otherwise change nothing without a word); the ones
// read, also turned off with NO, pass quietly.
TEST_F(Kov, SystemOptionsNothingReadsAreNamed) {
  Outcome r = kov("--option junk --option stimer --option NOGENERIC --option formchar=abc --option nojunk=1 " +
                  program("proc dorv; run;"));
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* option : {"junk", "nojunk=1"})
    EXPECT_NE(r.err.find(std::string("WARNING: --option ") + option +
                         " is not a system option kov reads (it reads STIMER, GENERIC, DEBUG and FORMCHAR); it "
                         "changes nothing."),
              std::string::npos)
        << r.err;
  for (const char* option : {"stimer", "NOGENERIC", "formchar"})
    EXPECT_EQ(r.err.find(std::string("--option ") + option), std::string::npos) << r.err;
}

TEST_F(Kov, HtmlAndJsonReportsAreWrittenAfterEachStep) {
  fs::path html = dir / "report.html", json = dir / "report.json";
  Outcome r = kov("--html '" + html.string() + "' --json '" + json.string() + "' " +
                  program("proc dorv; run;\nproc dorv; run;"));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string h = slurp(html), j = slurp(json);
  EXPECT_NE(h.find("</html>"), std::string::npos) << h;
  // One element per step.
  ASSERT_FALSE(j.empty());
  EXPECT_EQ(j.front(), '[');
  size_t steps = 0;
  for (size_t at = j.find("\"items\""); at != std::string::npos; at = j.find("\"items\"", at + 1)) ++steps;
  EXPECT_EQ(steps, 2u) << j;
}

// The real module of this build on a program file and a CSV data set: the
// whole listing of a fit, the OUTEST= data set with its description, and the
// exit status; then a malformed step and a missing data set, each reported
// at its place in the program.
class KovRealModule : public Kov {
 protected:
  Outcome fit(const std::string& program_text, const std::string& args = "") {
    write("misra1a.csv",
          "y,x\n10.07,77.6\n14.73,114.9\n17.94,141.1\n23.93,190.8\n29.61,239.9\n35.18,289.0\n40.02,332.8\n"
          "44.82,378.4\n50.76,434.8\n55.05,477.3\n61.01,536.8\n66.40,593.1\n75.47,689.1\n81.78,760.0\n");
    const std::string prog = program(program_text);
    return kov("--module '" + std::string(KOV_REAL_MODULE) + "' --out-dir '" + dir.string() + "' " + args + " " + prog,
               false);
  }
};

TEST_F(KovRealModule, FitsAProgramEndToEnd) {
  Outcome r =
      fit("proc dorv data=misra1a outest=est;\n"
          "  parms b1=500 b2=0.0001;\n"
          "  model y = b1*(1-exp(-b2*x));\n"
          "run;\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("NOTE: Convergence criterion met."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ended with return code 0."), std::string::npos) << r.err;
  // The tables in their order.
  size_t at = 0;
  for (const char* title : {"Iteration History", "Convergence Status", "Estimation Summary", "Analysis of Variance",
                            "Parameter Estimates", "Correlation of the Estimates"}) {
    const size_t found = r.out.find(title, at);
    ASSERT_NE(found, std::string::npos) << title << "\n" << r.out;
    at = found;
  }
  // OUTEST=: the CSV and its description; the FINAL row holds the certified
  // values of NIST StRD Misra1a (to the precision of the convergence test).
  ASSERT_TRUE(fs::exists(dir / "est.meta.json"));
  EXPECT_NE(slurp(dir / "est.meta.json").find("\"_STATUS_\""), std::string::npos);
  std::istringstream est(slurp(dir / "est.csv"));
  std::string line, final_row;
  std::getline(est, line);
  EXPECT_EQ(line, "_TYPE_,_STATUS_,_NAME_,_ITER_,_SSE_,b1,b2");
  while (std::getline(est, line))
    if (line.rfind("FINAL,", 0) == 0) final_row = line;
  ASSERT_FALSE(final_row.empty()) << slurp(dir / "est.csv");
  std::vector<std::string> cells;
  std::stringstream cs(final_row);
  for (std::string c; std::getline(cs, c, ',');) cells.push_back(c);
  ASSERT_EQ(cells.size(), 7u) << final_row;
  EXPECT_NEAR(std::stod(cells[4]), 1.2455138894E-01, 1e-9);
  EXPECT_NEAR(std::stod(cells[5]), 2.3894212918E+02, 2.4e-6);
  EXPECT_NEAR(std::stod(cells[6]), 5.5015643181E-04, 5.5e-12);
}

// The generic builds (host word 0) and the builds this processor allows give
// the same listing and OUTEST= data set, byte for byte, over fits that run
// the optimiser's steps, the active-set code of a binding bound and the
// observation diagnostics.
TEST_F(KovRealModule, GenericBuildsGiveTheSameResults) {
  const std::string program =
      "proc dorv data=misra1a outest=est method=marquardt;\n"
      "  parms b1=500 b2=0.0001;\n"
      "  bounds b1 <= 230;\n"
      "  model y = b1*(1-exp(-b2*x));\n"
      "run;\n"
      "proc dorv data=misra1a method=newton;\n"
      "  parms b1=500 b2=0.0001;\n"
      "  model y = b1*(1-exp(-b2*x));\n"
      "  output out=fitted predicted=p stdp=se h=lev j=jlev lmax=lm;\n"
      "run;\n"
      "proc dorv data=misra1a method=gauss;\n"
      "  parms b1=500 b2=0.0001;\n"
      "  model y = b1*(1-exp(-b2*x));\n"
      "run;\n";
  Outcome own = fit(program);
  ASSERT_EQ(own.status, 0) << own.err;
  const std::string own_est = slurp(dir / "est.csv"), own_fitted = slurp(dir / "fitted.csv");
  Outcome generic = fit(program, "--cpu-features 0");
  ASSERT_EQ(generic.status, 0) << generic.err;
  EXPECT_NE(own.out.find("Bound0"), std::string::npos) << own.out;  // the bound is active
  ASSERT_FALSE(own_est.empty());
  ASSERT_FALSE(own_fitted.empty());
  EXPECT_EQ(generic.out, own.out);
  EXPECT_EQ(slurp(dir / "est.csv"), own_est);
  EXPECT_EQ(slurp(dir / "fitted.csv"), own_fitted);
}

TEST_F(KovRealModule, BadStepsAreReportedAtTheirPlace) {
  struct Case {
    const char* program;
    const char* said;  // after the program file's name
  } cases[] = {
      {"proc dorv data=misra1a;\n  parms b1=500 b2=;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
       ":2:19: expected a starting value for b2"},
      {"proc dorv data=misra1a;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x);\nrun;\n",
       ":3:16: unbalanced parentheses"},
      {"proc dorv data=nosuch;\n  parms b=1;\n  model y = b*x;\nrun;\n", ":1:16: Data set nosuch was not found"},
  };
  for (const Case& c : cases) {
    Outcome r = fit(c.program);
    EXPECT_EQ(r.status, 1) << c.program << "\n" << r.err;
    const std::string file = "prog" + std::to_string(programs) + ".kov";
    const size_t where = r.err.find(file + c.said);
    ASSERT_NE(where, std::string::npos) << c.program << "\n" << r.err;
    // The message's line is an error line.
    const size_t line_start = r.err.rfind('\n', where) == std::string::npos ? 0 : r.err.rfind('\n', where) + 1;
    EXPECT_EQ(r.err.compare(line_start, 7, "ERROR: "), 0) << r.err;
    EXPECT_NE(r.err.find("failed with return code 3000."), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
}

// kov draws graphs unless told not to; PLOTS decides which. The files of
// --graphs, by case.
TEST_F(KovRealModule, GraphFilesFollowPlotsAndTheGraphicsSwitch) {
  struct Case {
    const char* what;
    const char* options;  // of the procedure statement
    const char* args;
    std::vector<std::string> files;
  } cases[] = {
      {"PLOTS=FIT", "plots=fit", "", {"001-FitPlot.svg"}},
      {"PLOTS=FIT as PNG", "plots=fit", "--graphs-format png", {"001-FitPlot.png"}},
      {"PLOTS=ALL",
       "plots=all",
       "",
       {"001-FitDiagnosticsPanel.svg", "002-LeveragePlot.svg", "003-LocalInfluencePlot.svg", "004-ResidualPlot.svg",
        "005-FitPlot.svg"}},
      {"--no-graphics", "plots=all", "--no-graphics", {}},
      {"no PLOTS", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path graphs = dir / "graphs";
    fs::remove_all(graphs);
    Outcome r = fit(std::string("proc dorv data=misra1a ") + c.options +
                        ";\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
                    "--graphs '" + graphs.string() + "' " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> files;
    if (fs::exists(graphs))
      for (const auto& e : fs::directory_iterator(graphs)) files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    for (const std::string& f : files) EXPECT_GT(fs::file_size(graphs / f), 1000u) << f;
  }
}

// Graph files are made as new files and renamed into place: a symbolic link
// planted at a graph's name (or at the old temporary name beside it) is
// replaced itself, never followed, and the file it points to is untouched.
// Graphs of BY groups name their group inside the file.
TEST_F(KovRealModule, GraphFilesReplaceAPlantedLinkAndNameTheirByGroup) {
  const fs::path graphs = dir / "graphs", victim = dir / "victim.txt";
  fs::create_directories(graphs);
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, graphs / "001-FitPlot.svg");
  fs::create_symlink(victim, graphs / "001-FitPlot.svg.part");
  write("g.csv",
        "g,y,x\n1,10.07,77.6\n1,14.73,114.9\n1,17.94,141.1\n1,23.93,190.8\n2,29.61,239.9\n2,35.18,289.0\n"
        "2,40.02,332.8\n2,44.82,378.4\n");
  Outcome r =
      fit("proc dorv data=g plots=fit;\n  by g;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
          "--graphs '" + graphs.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(graphs / "001-FitPlot.svg"));
  const std::string first = slurp(graphs / "001-FitPlot.svg"), second = slurp(graphs / "002-FitPlot.svg");
  EXPECT_NE(first.find(" (g=1)</title>"), std::string::npos) << first.substr(0, 600);
  EXPECT_NE(second.find(" (g=2)</title>"), std::string::npos) << second.substr(0, 600);
  EXPECT_NE(first.find(">g=1</text>"), std::string::npos) << "the BY line is drawn";
  for (const auto& e : fs::directory_iterator(graphs))
    if (e.path().filename() != "001-FitPlot.svg.part") {
      EXPECT_EQ(e.path().filename().string().find(".svg."), std::string::npos) << "a temporary file is left";
    }
  EXPECT_TRUE(fs::is_symlink(graphs / "001-FitPlot.svg.part")) << "the old temporary name is not used";
}

// A graph asked for and not written is a result lost, as a report is: the
// run fails (exit 1) after saying why, and the fit's other results stay. (A
// full device: KovHostile.)
TEST_F(KovRealModule, GraphFilesThatCannotBeWrittenFailTheRun) {
  const fs::path graphs = dir / "graphs";
  const struct {
    const char* what;
    void (*plant)(const fs::path& at);  // something at the name of the first graph file
  } cases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directories(at / "in-the-way"); }},
      {"a named pipe nobody reads", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(graphs);
    fs::create_directories(graphs);
    c.plant(graphs / "001-FitPlot.svg");
    Outcome r =
        fit("proc dorv data=misra1a outest=est plots=fit;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\n"
            "run;\n",
            "--graphs '" + graphs.string() + "'");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ERROR: The graph files could not be written: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("ended with return code 0."), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "est.csv"));
  }
}

// The README's first program is examples/first.kov as it stands there, and
// it runs: every data set it asks for, bootstrap columns in the estimates,
// and the estimates of both BY groups those of R's nls (weights 1/rate;
// tests/cli/fixtures/first_program.R) within the default convergence
// criterion's relative 1e-5.
TEST_F(KovRealModule, TheReadmeFirstProgramRunsAndAgreesWithR) {
  const fs::path source = KOV_SOURCE_DIR;
  const std::string program = slurp(source / "examples" / "first.kov");
  EXPECT_NE(slurp(source / "README.md").find("```\n" + program + "```\n"), std::string::npos)
      << "README.md shows examples/first.kov whole";
  Outcome r = kov("--module '" + std::string(KOV_REAL_MODULE) + "' --out-dir '" + dir.string() + "' '" +
                      (source / "examples" / "first.kov").string() + "'",
                  false);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : {"est.csv", "fitted.csv", "prof.csv"}) EXPECT_TRUE(fs::exists(dir / file)) << file;
  EXPECT_NE(r.out.find("Bootstrap"), std::string::npos);
  // est.csv: state,_TYPE_,_STATUS_,_NAME_,_ITER_,_SSE_,vmax,k; R: state,parameter,estimate,stderr.
  std::map<std::string, std::vector<std::string>> final_rows;
  std::istringstream est(slurp(dir / "est.csv"));
  for (std::string line; std::getline(est, line);) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    if (cells.size() == 8 && cells[1] == "FINAL") final_rows[cells[0]] = cells;
  }
  std::istringstream peer(slurp(source / "tests" / "cli" / "fixtures" / "first_program_r.csv"));
  std::string line;
  std::getline(peer, line);
  int checked = 0;
  for (; std::getline(peer, line); ++checked) {
    std::vector<std::string> cells;
    std::istringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 4u) << line;
    ASSERT_EQ(final_rows.count(cells[0]), 1u) << cells[0];
    const double got = std::stod(final_rows[cells[0]][cells[1] == "vmax" ? 6 : 7]), want = std::stod(cells[2]);
    EXPECT_NEAR(got, want, 1e-5 * std::abs(want)) << line;
  }
  EXPECT_EQ(checked, 4);
}

// A data set the program names that is missing, or that is a folder or a
// named pipe, fails its step (return code 3000, exit status 1) and the next
// step still runs; a --data-dir that is no folder is a bad option: the command
// does not run (status 2) and no step starts.
TEST_F(KovRealModule, DataSetsFailTheirStepADataFolderThatIsNoneStopsTheCommand) {
  const std::string two_steps =
      "proc dorv data=other;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n"
      "proc dorv data=misra1a;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n";
  const fs::path other = dir / "other.csv";
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    std::string what;
    std::function<void()> before;
    std::string args;
    int status;
    std::string said;
  } cases[] = {
      {"a missing data file", [] {}, "", 1, "Data set other was not found: there is no file"},
      {"a folder in its place", [&] { fs::create_directory(other); }, "", 1, "other.csv is a folder, not a data file"},
      {"a named pipe in its place", [&] { ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0); }, "", 1,
       "other.csv is a named pipe (FIFO), not a data file"},
      {"a missing --data-dir", [] {}, "--data-dir '" + (dir / "nodir").string() + "'", 2,
       "kov: the data folder " + (dir / "nodir").string() + " (--data-dir) does not exist"},
      {"a file as --data-dir", [] {}, "--data-dir '" + (dir / "a-file").string() + "'", 2,
       "kov: the data folder " + (dir / "a-file").string() + " (--data-dir) is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(other);
    c.before();
    Outcome r = fit(two_steps, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("DORV step 1 (line 1) failed with return code 3000."), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("DORV step 2 (line 5) ended with return code 0."), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("DORV step"), std::string::npos) << r.err;
      EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
    }
  }
}

// --graphs naming something that cannot hold the graph files: said before
// any step runs, with the exit status of a command that could not run.
TEST_F(KovRealModule, GraphsFolderThatIsAFileIsRefusedUpFront) {
  const fs::path file = dir / "notafolder";
  std::ofstream(file) << "x";
  Outcome r =
      fit("proc dorv data=misra1a plots=fit;\n  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));\nrun;\n",
          "--graphs '" + file.string() + "'");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("kov: the graphs folder " + file.string() + " is not a folder"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("INTERNAL"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << "no step ran";
  EXPECT_EQ(slurp(file), "x");
}

}  // namespace
