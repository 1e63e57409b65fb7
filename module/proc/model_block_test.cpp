// The model program in blocks of observations gives the same step as one
// observation per run: estimates, sums, counts, notes (with their observation
// numbers and their cap), skipped observations, BY groups, WHERE and a fatal
// error ending the pass. Each step runs three ways through the environment
// switch of the host (KOV_PROGRAM_BLOCKS): one observation per run (0),
// blocks where the program qualifies (unset) and blocks forced (1), and the
// logs, listings and OUTEST= data sets must agree to the byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/lang/program.h"
#include "platform/output/output_system.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::holds;
using kovdorv::testing::StepRunResult;

class ModelBlockTest : public kovdorv::testing::StepTest {
 protected:
  struct Roads {
    StepRunResult single, blocks, forced;
    std::string est_single, est_blocks, est_forced;
  };

  std::string text_of(const std::string& name) {
    std::ifstream in(dir_ / (name + ".csv"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  StepRunResult run_with(const char* blocks, const std::string& step, std::string& est) {
    if (blocks != nullptr) ::setenv("KOV_PROGRAM_BLOCKS", blocks, 1);
    else ::unsetenv("KOV_PROGRAM_BLOCKS");
    std::filesystem::remove(dir_ / "est.csv");
    StepRunResult r = run(step);
    ::unsetenv("KOV_PROGRAM_BLOCKS");
    est = text_of("est");
    return r;
  }

  Roads run_three_ways(const std::string& step) {
    Roads r;
    r.single = run_with("0", step, r.est_single);
    r.blocks = run_with(nullptr, step, r.est_blocks);
    r.forced = run_with("1", step, r.est_forced);
    return r;
  }

  static void expect_same(const Roads& r) {
    EXPECT_EQ(r.single.rc, r.blocks.rc);
    EXPECT_EQ(r.single.rc, r.forced.rc);
    EXPECT_EQ(r.single.log, r.blocks.log);
    EXPECT_EQ(r.single.log, r.forced.log);
    EXPECT_EQ(r.single.listing, r.blocks.listing);
    EXPECT_EQ(r.single.listing, r.forced.listing);
    EXPECT_EQ(r.est_single, r.est_blocks);
    EXPECT_EQ(r.est_single, r.est_forced);
  }

  // OUTEST= holds one FINAL row, with `parameter` near `value`.
  void expect_one_final(const char* parameter, double value) {
    int finals = 0;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "FINAL") {
        ++finals;
        EXPECT_NEAR(std::stod(row[parameter]), value, 0.02);
      }
    EXPECT_EQ(finals, 1);
  }

  // Long texts compared line by line: the first line that differs.
  static void expect_same_text(const std::string& got, const std::string& want, const char* what) {
    if (got == want) return;
    std::istringstream a(got), b(want);
    std::string x, y;
    for (int line = 1;; ++line) {
      const bool more_a = static_cast<bool>(std::getline(a, x)), more_b = static_cast<bool>(std::getline(b, y));
      if (!more_a && !more_b) break;
      if (more_a != more_b || x != y) {
        ADD_FAILURE() << what << " differs at line " << line << ":\n  got:  " << (more_a ? x : "(end)")
                      << "\n  want: " << (more_b ? y : "(end)");
        return;
      }
    }
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// Two BY groups of 700 and 333 observations (neither a multiple of the block
// size) from y = 2 + 3 exp(-0.5 x) plus a fixed wobble. Every 97th y is
// missing, WHERE drops every 13th row, and z = 0 (the program's 1/z fails) on
// every 11th row of the first group (more failures than the 50 notes) and on
// three rows of the second.
struct Fixture {
  std::string csv = "g,x,y,z,keep\n";
  // _OBS_ of the first failing observation of each group (counted after WHERE).
  std::vector<long> first_failure;
  long failures[2] = {0, 0};
};

Fixture make_fixture() {
  Fixture f;
  const int sizes[2] = {700, 333};
  for (int g = 0; g < 2; ++g) {
    long obs = 0;
    long first = -1;
    for (int i = 1; i <= sizes[g]; ++i) {
      const double x = 8.0 * i / sizes[g];
      const bool keep = i % 13 != 0;
      const bool fails = g == 0 ? i % 11 == 5 : (i == 40 || i == 260 || i == 300);
      std::ostringstream row;
      row.precision(17);
      row << g + 1 << ',' << x << ',';
      if (i % 97 != 0) row << 2 + 3 * std::exp(-0.5 * x) + 0.01 * std::sin(1.7 * i);
      row << ',' << (fails ? 0 : 1) << ',' << (keep ? 1 : 0) << '\n';
      f.csv += row.str();
      if (!keep) continue;
      ++obs;
      if (fails) {
        ++f.failures[g];
        if (first < 0) first = obs;
      }
    }
    f.first_failure.push_back(first);
  }
  return f;
}

const char* kStep =
    "proc dorv data=d outest=est;\n  parms a=1 b=2 c=0.3;\n  where keep = 1;\n  t = 1/z;\n"
    "  model y = a + b*exp(-c*x);\n  by g;\nrun;\n";

TEST_F(ModelBlockTest, BlocksGiveTheSameStepAsSingleRuns) {
  const Fixture f = make_fixture();
  write("d.csv", f.csv);
  // The program qualifies for blocks with and without derivatives, so the
  // unset switch takes the block road here too.
  {
    kov::lang::Program prog;
    for (const char* p : {"a", "b", "c"}) prog.add_parameter(p, {0.0});
    prog.append_statements("t = 1/z; model y = a + b*exp(-c*x);");
    prog.finalize();
    EXPECT_TRUE(prog.main_instance().block_capable(false));
    EXPECT_TRUE(prog.main_instance().block_capable(true));
  }
  const Roads r = run_three_ways(kStep);
  ASSERT_LE(r.single.rc, 4) << r.single.log;
  expect_same(r);

  // The numbers themselves: both groups converge near (2, 3, 0.5).
  auto rows = read_csv("est");
  int finals = 0;
  for (auto& row : rows) {
    if (row["_TYPE_"] != "FINAL") continue;
    ++finals;
    EXPECT_NEAR(std::stod(row["a"]), 2.0, 0.02) << row["g"];
    EXPECT_NEAR(std::stod(row["b"]), 3.0, 0.02) << row["g"];
    EXPECT_NEAR(std::stod(row["c"]), 0.5, 0.02) << row["g"];
  }
  EXPECT_EQ(finals, 2);
  // The notes name the failing observations by their number in the group
  // after WHERE; the first group's are capped after the 51st. The second
  // group's are noted once, by the pass at the estimates (the grid search's
  // passes note none).
  for (long first : f.first_failure)
    EXPECT_NE(r.blocks.log.find("The program failed at observation " + std::to_string(first) + "."), std::string::npos)
        << first << "\n"
        << r.blocks.log;
  ASSERT_GT(f.failures[0], 51);
  EXPECT_EQ(count(r.blocks.log, "The program failed at observation"), 51u + static_cast<size_t>(f.failures[1]))
      << r.blocks.log;
  EXPECT_EQ(count(r.blocks.log, "No further notes on program failures"), 1u);
}

// A weight the program computes (a column of the block), zero on some
// observations (those are read but not used), and the dependent computed by
// the program too.
TEST_F(ModelBlockTest, ComputedWeightAndDependentAgree) {
  std::string csv = "x,y0,wt\n";
  for (int i = 1; i <= 600; ++i) {
    std::ostringstream row;
    row.precision(17);
    const double x = 6.0 * i / 600;
    row << x << ',' << 2 + 3 * std::exp(-0.5 * x) + 0.02 * std::cos(2.3 * i) << ',' << (i % 17 == 0 ? 0 : 1) << '\n';
    csv += row.str();
  }
  write("d.csv", csv);
  const Roads r = run_three_ways(
      "proc dorv data=d outest=est;\n  parms a=1 b=2 c=0.3;\n  y = y0 - 1;\n"
      "  model y = a + b*exp(-c*x);\n  _weight_ = wt/(1 + 0.1*x);\nrun;\n");
  ASSERT_LE(r.single.rc, 4) << r.single.log;
  expect_same(r);
  expect_one_final("a", 1.0);

  // The program's own residual and cross-product weight, columns as well.
  const Roads own = run_three_ways(
      "proc dorv data=d outest=est;\n  parms a=1 b=2 c=0.3;\n  y = y0 - 1;\n  pred = a + b*exp(-c*x);\n"
      "  model y = pred;\n  _resid_ = (y - pred)/sqrt(1 + 0.1*x);\n  _wgtjpj_ = wt/(1 + 0.1*x);\nrun;\n");
  ASSERT_LE(own.single.rc, 4) << own.single.log;
  expect_same(own);
}

// Staging by the host's plan copies at every slot only what changes between
// observations (data inputs, _OBS_, _N_) and fills the rest (parameters) from
// the block's first slot; staging slot by slot through the host must give the
// same step. A missing x sends its slot to a run alone; a zero weight is read
// but not used.
TEST_F(ModelBlockTest, StagingPlanAgreesWithStagingSlotBySlot) {
  std::string csv = "x,y,w\n";
  for (int i = 1; i <= 700; ++i) {
    std::ostringstream row;
    row.precision(17);
    const double x = 6.0 * i / 700;
    if (i != 300) row << x;
    row << ',' << 2 + 3 * std::exp(-0.5 * x) + 0.02 * std::cos(2.3 * i) << ',' << (i % 23 == 0 ? 0 : 1) << '\n';
    csv += row.str();
  }
  write("d.csv", csv);
  const char* program = "_weight_ = w/(1 + 0.001*_obs_) + 0*_n_;\nmodel y = a + b*exp(-c*x);\n";
  {
    kov::lang::Program prog;
    for (const char* p : {"a", "b", "c"}) prog.add_parameter(p, {0.0});
    prog.append_statements(program);
    prog.finalize();
    EXPECT_NE(prog.main_instance().block_stage_plan(nullptr), nullptr);
  }
  const std::string step = std::string("proc dorv data=d outest=est;\n  parms a=1 b=2 c=0.3;\n  ") + program + "run;\n";
  Roads r;
  r.single = run_with("0", step, r.est_single);
  r.blocks = run_with(nullptr, step, r.est_blocks);
  r.forced = run_with("slots", step, r.est_forced);
  ASSERT_LE(r.single.rc, 4) << r.single.log;
  expect_same(r);
  expect_one_final("b", 3.0);
}

// A STOP ends the pass at the observation that reaches it: the observations
// read ahead after it in the same block are never served. The program is not
// straight-line, so only the forced switch takes blocks; each slot then runs
// alone at its fetch.
TEST_F(ModelBlockTest, FatalErrorEndsThePassAtItsObservation) {
  const Fixture f = make_fixture();
  write("d.csv", f.csv);
  const Roads r = run_three_ways(
      "proc dorv data=d outest=est;\n  parms a=1 b=2 c=0.3;\n  if x > 6 and g = 2 then stop;\n"
      "  model y = a + b*exp(-c*x);\n  by g;\nrun;\n");
  expect_same(r);
  EXPECT_NE(r.single.log.find("STOP"), std::string::npos) << r.single.log;
}

// The passes after the fit take first and second derivatives in blocks too:
// the observation diagnostics, OUTPUT= with every statistic and the
// derivatives, the OutputStatistics data, the curvature measures, BIAS and
// HOUGAARD, the graphs with their score grid, and NEWTON's passes. Programs
// that qualify for blocks and programs that do not (IF/ELSE, RETAIN, a DO
// loop: forced through the block calls, each slot runs alone) give on every
// road the same log, listing, data sets, output document and graphs, with
// failing observations (1/z), missing values, WHERE and BY groups.
TEST_F(ModelBlockTest, SecondDerivativesInBlocksGiveTheSameAnalyses) {
  const Fixture f = make_fixture();
  write("d.csv", f.csv);
  want_json_ = true;
  const std::filesystem::path graphs = dir_ / "graphs";
  prepare_ = [graphs](kov::Runtime& rt) {
    kov::OutputOptions oo = kov::output_system(rt.host()).options();
    oo.graphics = true;
    oo.graphs_dir = graphs.string();
    kov::configure_output(rt.host(), oo);
  };
  struct Everything {
    StepRunResult step;
    std::string est, out, drawn;
  };
  auto run_road = [&](const char* blocks, const std::string& step) {
    Everything e;
    std::filesystem::remove_all(graphs);
    std::filesystem::create_directories(graphs);
    std::filesystem::remove(dir_ / "o.csv");
    e.step = run_with(blocks, step, e.est);
    e.out = text_of("o");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(graphs)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      std::ifstream in(file);
      std::stringstream ss;
      ss << in.rdbuf();
      e.drawn += file.filename().string() + "\n" + ss.str();
    }
    return e;
  };
  const struct {
    const char* name;
    const char* options;
    const char* program;
    bool failures;  // the program fails at some observations (1/z)
  } cases[] = {
      {"straight-line with failures", "", "  t = 1/z;\n  model y = a + b*exp(-c*x);\n", true},
      {"NEWTON", " method=newton", "  t = 1/z;\n  model y = a + b*exp(-c*x);\n", true},
      {"a computed weight", "", "  _weight_ = 1/(1 + 0.1*x);\n  model y = a + b*exp(-c*x);\n", false},
      {"IF/ELSE with failures", "",
       "  t = 1/z;\n  if x > 4 then m = a + b*exp(-c*x);\n  else m = a + b*exp(-c*x)*(1 + 0*x);\n  model y = m;\n",
       true},
      {"RETAIN", "", "  retain k 0;\n  k = k + 1;\n  model y = a + b*exp(-c*x) + 0*k;\n", false},
      {"a DO loop with failures", "",
       "  t = 1/z;\n  s = 0;\n  do i = 1 to 2;\n    s = s + b*exp(-c*x)/2;\n  end;\n  model y = a + s;\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step =
        std::string("proc dorv data=d outest=est dorvmeasures bias hougaard plots=all") + c.options +
        ";\n  parms a=1 b=2 c=0.3;\n  where keep = 1;\n" + c.program +
        "  output out=o p=p r=r h=h student=student lmax=lmax resexpec=resexpec projres=projres projstudent=ps j=j "
        "der;\n  by g;\nrun;\n";
    const Everything single = run_road("0", step), blocks = run_road(nullptr, step), forced = run_road("1", step);
    ASSERT_LE(single.step.rc, 4) << single.step.log;
    for (const Everything* e : {&blocks, &forced}) {
      SCOPED_TRACE(e == &blocks ? "blocks" : "blocks forced");
      EXPECT_EQ(e->step.rc, single.step.rc);
      expect_same_text(e->step.log, single.step.log, "log");
      expect_same_text(e->step.listing, single.step.listing, "listing");
      expect_same_text(e->step.json, single.step.json, "output document");
      expect_same_text(e->est, single.est, "OUTEST=");
      expect_same_text(e->out, single.out, "OUTPUT=");
      expect_same_text(e->drawn, single.drawn, "graphs");
    }
    // What the roads compare: the analyses ran, with the observations that
    // fail noted, and every graph drawn.
    EXPECT_TRUE(holds(single.step.listing, "Skewness")) << single.step.listing;
    EXPECT_TRUE(holds(single.step.json, "OutputStatistics"));
    EXPECT_TRUE(holds(single.step.json, "NonlinearityMeasures"));
    EXPECT_EQ(count(single.out, "\n"), 1u + 700u - 700u / 13u + 333u - 333u / 13u)
        << "a row per observation WHERE keeps";
    EXPECT_GE(count(single.drawn, "<svg"), 10u);
    EXPECT_EQ(holds(single.step.log, "The program failed at observation"), c.failures) << single.step.log;
  }
}

}  // namespace
