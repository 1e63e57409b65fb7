// What PROFILE and BOOTSTRAP do around their refits, through whole steps:
// repeated statements naming one output data set, groups they skip (with
// their warnings, return codes and table columns), the warning for
// diagnostics under active constraints, the note on the bootstrap
// intervals, the base refit of PROFILE that finds a better fit, and refits
// whose engine cannot start its threads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ext/thread_pool.h"
#include "platform/refit/worker_pools.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using Resampling = kovdorv::testing::StepTest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

const char* kLine = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n5,10.2\n6,11.8\n";

// Two PROFILE (or two BOOTSTRAP) statements may name the same data set: it
// is written once, by the merged request; with two names the last wins.
TEST_F(Resampling, RepeatedStatementsNameOneOutputDataSet) {
  write("d.csv", kLine);
  const struct {
    const char* name;
    std::string statements;
    const char* written;
    const char* not_written;
    std::size_t rows;
  } cases[] = {
      {"PROFILE, same PROFDATA=",
       "  profile a / range=0 to 1 by 1 profdata=out;\n  profile b / range=0 to 1 by 1 profdata=out;\n", "out", "",
       1 + 2 + 2},
      {"PROFILE, two names", "  profile a / range=0 to 1 by 1 profdata=first;\n  profile b / profdata=out;\n", "out",
       "first", 1 + 2 + 21},
      {"BOOTSTRAP, same BOOTDATA=", "  bootstrap / seed=3 bootdata=out;\n  bootstrap / bootci(perc) bootdata=out;\n",
       "out", "", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"out.csv", "first.csv"}) std::filesystem::remove(dir_ / f);
    const StepRunResult r =
        run("proc dorv data=d;\n  parms a=0 b=1;\n  model y = a + b*x;\n" + c.statements + "run;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(read_csv(c.written).size(), c.rows) << r.log;
    if (*c.not_written != 0) {
      EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(c.not_written) + ".csv")));
    }
  }
  // Two different outputs of one step still may not replace each other.
  const StepRunResult r =
      run("proc dorv data=d outest=out;\n  parms a=0 b=1;\n  model y = a + b*x;\n  profile a / profdata=out;\nrun;\n");
  EXPECT_EQ(r.rc, 3000) << r.log;
  EXPECT_TRUE(has(r.log, "would replace the output data set")) << r.log;
}

// A group whose covariance matrix is singular (an aliased parameter) gets
// neither PROFILE nor BOOTSTRAP: a warning each, return code 4, no PROF row;
// the parameter estimates keep the bootstrap columns, with missing values.
TEST_F(Resampling, AliasedModelSkipsTheRefitsWithWarnings) {
  write("d.csv", kLine);
  const StepRunResult r =
      run("proc dorv data=d;\n  parms a=0 b=1 c=1;\n  model y = a + (b + c)*x;\n"
          "  profile b / range=0 to 1 by 1 profdata=prof;\n  bootstrap / bootdata=boot;\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(has(r.log, "PROFILE is skipped: the covariance matrix is singular.")) << r.log;
  EXPECT_TRUE(has(r.log, "BOOTSTRAP is skipped: the covariance matrix is singular.")) << r.log;
  EXPECT_TRUE(read_csv("prof").empty());
  EXPECT_TRUE(read_csv("boot").empty());
  EXPECT_TRUE(has(r.listing, "Bias-Corrected")) << r.listing;
  EXPECT_FALSE(has(r.log, "Bootstrap confidence intervals are computed")) << r.log;
}

// Of two BY groups the second cannot be bootstrapped (its fit is aliased):
// both groups' parameter estimates show the bootstrap columns, the second
// with missing values; the note on the intervals comes for the first only.
TEST_F(Resampling, SkippedGroupKeepsTheBootstrapColumns) {
  write("d.csv",
        "g,x,y\n1,1,2.1\n1,2,3.9\n1,3,6.2\n1,4,7.9\n1,5,10.2\n1,6,11.8\n"
        "2,3,2.1\n2,3,3.9\n2,3,6.2\n2,3,7.9\n");
  const StepRunResult r =
      run("proc dorv data=d;\n  by g;\n  parms a=0 b=1;\n  model y = a + b*x;\n"
          "  bootstrap / seed=5 bootci(bc perc normal);\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(has(r.log, "BOOTSTRAP is skipped")) << r.log;
  EXPECT_EQ(count(r.listing, "Bias-Corrected"), 2u) << r.listing;
  EXPECT_EQ(count(r.log, "Bootstrap confidence intervals are computed."), 1u) << r.log;
}

// Diagnostics at estimates where a bound is active: a warning (return code
// 4) for each analysis that computes them; none while the bound is not
// active, and none for an analysis without diagnostics.
TEST_F(Resampling, DiagnosticsUnderActiveConstraintsWarn) {
  write("d.csv", kLine);
  const struct {
    const char* name;
    const char* options;
    const char* bounds;
    const char* statements;
    bool warned;
  } cases[] = {
      {"BIAS, bound active", " bias", "  bounds b <= 1.5;\n", "", true},
      {"OUTPUT J=, bound active", "", "  bounds b <= 1.5;\n", "  output out=o j=jl;\n", true},
      {"BOOTSTRAP JAC, bound active", "", "  bounds b <= 1.5;\n", "  bootstrap / dgp=residual(jac);\n", true},
      {"BIAS, bound not active", " bias", "  bounds b <= 5;\n", "", false},
      {"BOOTSTRAP ADJSSE, bound active", "", "  bounds b <= 1.5;\n", "  bootstrap;\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const StepRunResult r = run(std::string("proc dorv data=d") + c.options + ";\n  parms a=0 b=1;\n" + c.bounds +
                                "  model y = a + b*x;\n" + c.statements + "run;\n");
    EXPECT_EQ(has(r.log, "Diagnostics are computed while constraints are active"), c.warned) << r.log;
    if (c.warned) {
      EXPECT_EQ(r.rc, 4) << r.log;
    }
  }
}

// Residual resampling scaled by sqrt(n/(n - p)) needs n > p: with n = p the
// group is skipped with a warning, and the warning gives return code 4.
TEST_F(Resampling, AdjustedResidualsWithoutErrorDegreesOfFreedomWarn) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n");
  const StepRunResult r =
      run("proc dorv data=d;\n  parms a=0 b=1;\n  model y = a + b*x;\n  bootstrap / bootdata=boot;\nrun;\n");
  EXPECT_TRUE(has(r.log, "BOOTSTRAP is skipped: DGP=RESIDUAL(ADJSSE) needs more observations than parameters."))
      << r.log;
  EXPECT_EQ(r.rc, 4) << r.log;
}

// The base refit of PROFILE starts off the estimates (the first one 0.05
// below): where the fit stopped early (steepest descent under a loose
// criterion) it goes on to a smaller SSE, becomes the reference of the
// profile (its REF row below the fit's SSE, the grid centred on it), and a
// note says that an estimate moved by more than 5%.
TEST_F(Resampling, BaseRefitThatFindsABetterFitBecomesTheReference) {
  write("d.csv", kLine);
  const StepRunResult r =
      run("proc dorv data=d outest=est method=gradient converge=0.05;\n  parms a=0 b=1;\n  model y = a + b*x;\n"
          "  profile a / range=-1 to 1 by 1 profdata=prof;\nrun;\n");
  EXPECT_TRUE(has(r.log, "moved an estimate by more than 5%")) << r.log;
  double final_sse = 0;
  for (const auto& e : read_csv("est"))
    if (e.at("_TYPE_").find("FINAL") != std::string::npos) final_sse = std::stod(e.at("_SSE_"));
  const auto rows = read_csv("prof");
  ASSERT_EQ(rows.size(), 4u) << r.log;
  const double ref_sse = std::stod(rows[0].at("_SSE_"));
  EXPECT_LT(ref_sse, final_sse);
  EXPECT_NEAR(ref_sse, 0.136761904761905, 1e-10);  // R: deviance(lm(y ~ x))
  // The least-squares line of the data (closed form): b = Sxy / Sxx =
  // 34.55 / 17.5, a = mean(y) - 3.5 b.
  EXPECT_NEAR(std::stod(rows[0].at("b")), 34.55 / 17.5, 1e-6);
  EXPECT_NEAR(std::stod(rows[0].at("a")), 42.1 / 6 - 3.5 * 34.55 / 17.5, 1e-6);
  EXPECT_EQ(rows[2].at("_WSTAT_"), "0");
  EXPECT_EQ(rows[2].at("a"), rows[0].at("a"));
}

// Refits whose engine cannot start its threads (no memory for them, as
// under a limit on the address space) end the refits for the step with
// return code 1012, for PROFILE and for BOOTSTRAP alike: the engine's own
// error names the memory and what needed it, and PROFILE adds that it cannot
// refit the model (BOOTSTRAP's failure has no message of its own); the fit's
// results stand.
TEST_F(Resampling, RefitsWithoutThreadsNameTheMemory) {
  write("d.csv", kLine);
  const struct {
    const char* name;
    const char* statement;
    bool cannot_refit;
  } cases[] = {{"PROFILE", "  profile b / range=-1 to 1 by 1 profdata=prof;\n", true},
               {"BOOTSTRAP", "  bootstrap / seed=1 bootdata=boot;\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No parked threads of an earlier step to borrow, and no new ones.
    kov::end_idle_refit_pools();
    kov::set_thread_pool_creation_fails(true);
    const StepRunResult r = run(std::string("proc dorv data=d nthreads=2;\n  parms a=0 b=1;\n  model y = a + b*x;\n") +
                                c.statement + "run;\n");
    kov::set_thread_pool_creation_fails(false);
    EXPECT_EQ(r.rc, 1012) << r.log;
    EXPECT_TRUE(has(r.log, "ERROR: The refit engine had no memory to start its 2 threads.")) << r.log;
    EXPECT_EQ(has(r.log,
                  "ERROR: PROFILE or BOOTSTRAP cannot refit the model: the refit engine could not run its "
                  "refits."),
              c.cannot_refit)
        << r.log;
    EXPECT_EQ(has(r.log, "PROFILE or BOOTSTRAP"), c.cannot_refit) << r.log;
    EXPECT_FALSE(has(r.log, "could not be built")) << r.log;
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
  }
}

// BOUNDS statements whose every comparison is between two numbers give the
// refits no constraint: PROFILE and BOOTSTRAP do not run (their program
// cannot be built, return code 1012) while the fit's results stand. A
// comparison that names a parameter, a <= a included, gives one.
TEST_F(Resampling, BoundsWithoutAParameterStopTheRefits) {
  write("d.csv", kLine);
  const struct {
    const char* bounds;
    const char* request;
    int rc;
  } cases[] = {
      {"1 <= 2", "profile b / range=-1 to 1 by 1 profdata=prof", 1012},
      {"1 <= 2 < 3", "bootstrap / seed=1 bootdata=boot", 1012},
      {"1 <= 2, b >= 0", "profile b / range=-1 to 1 by 1 profdata=prof", 0},
      {"a <= a", "bootstrap / seed=1 bootdata=boot", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bounds) + "; " + c.request);
    const StepRunResult r = run(std::string("proc dorv data=d;\n  parms a=0 b=1;\n  bounds ") + c.bounds +
                                ";\n  model y = a + b*x;\n  " + c.request + ";\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_EQ(has(r.log, "ERROR: PROFILE or BOOTSTRAP cannot run: its BOUNDS statements bound no parameter."),
              c.rc != 0)
        << r.log;
    EXPECT_EQ(has(r.log, "ERROR: PROFILE or BOOTSTRAP cannot refit the model: its refit program could not be built."),
              c.rc != 0)
        << r.log;
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
  }
}

// A PROFILE or BOOTSTRAP refused before any BY group (no name that is a
// parameter, BOUNDS that bound no parameter, a model with a loss of its own)
// fails the step; its data set keeps the file of an earlier run, and a note
// says so.
TEST_F(Resampling, RefusedAtTheSetUpKeepsThePreviousFileWithANote) {
  write("d.csv", kLine);
  const struct {
    const char* name;
    const char* statements;
    const char* set;
    int rc;
  } cases[] = {
      {"PROFILE naming no parameter", "  profile z / profdata=out;\n", "out", 1016},
      {"PROFILE under bounds 1 <= 2", "  bounds 1 <= 2;\n  profile b / profdata=out;\n", "out", 1012},
      {"PROFILE of a model with _LOSS_", "  _loss_ = (y - a - b*x)**2;\n  profile b / profdata=out;\n", "out", 1012},
      {"BOOTSTRAP under bounds 1 <= 2", "  bounds 1 <= 2;\n  bootstrap / seed=1 bootdata=out;\n", "out", 1012},
      {"BOOTSTRAP of a model with _LOSS_", "  _loss_ = (y - a - b*x)**2;\n  bootstrap / seed=1 bootdata=out;\n", "out",
       1012},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(std::string(c.set) + ".csv", "earlier,run\n1,2\n");
    const StepRunResult r =
        run(std::string("proc dorv data=d;\n  parms a=0 b=1;\n") + c.statements + "  model y = a + b*x;\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, std::string("NOTE: Data set ") + c.set +
                               " has no observations and the step ended with "
                               "return code " +
                               std::to_string(c.rc) + ": the previous file"))
        << r.log;
    std::ifstream in(dir_ / (std::string(c.set) + ".csv"));
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), "earlier,run\n1,2\n");
  }
}

}  // namespace
