// How CONVERGE=, CONVERGEOBJ= and CONVERGEPARM= together choose the
// convergence criterion and its value, and how the counts are read.
#include <gtest/gtest.h>

#include "module/proc/front_end.h"

namespace kovdorv {
namespace {

TEST(ConvergenceOptions, CriterionAndValueOfEachCombination) {
  struct Case {
    const char* what;
    double converge, objective, parameters;  // 0: not given
    char criterion;
    double value, parm;
  };
  const Case cases[] = {
      {"none", 0, 0, 0, 'R', 1e-5, 0},
      {"CONVERGE=", 1e-8, 0, 0, 'R', 1e-8, 0},
      {"CONVERGEOBJ=", 0, 1e-6, 0, 'S', 1e-6, 0},
      {"CONVERGEOBJ= wins over CONVERGE=", 1e-8, 1e-6, 0, 'S', 1e-6, 0},
      {"CONVERGEPARM= alone", 0, 0, 1e-4, 'P', 1e-4, 1e-4},
      {"CONVERGEPARM= replaces CONVERGE=", 1e-7, 0, 1e-4, 'P', 1e-4, 1e-4},
      {"CONVERGEOBJ= and CONVERGEPARM=", 0, 1e-6, 1e-3, 'B', 1e-6, 1e-3},
      {"all three", 1e-7, 1e-6, 1e-3, 'B', 1e-6, 1e-3},
  };
  for (const Case& c : cases) {
    ProcOptions proc;
    auto set = [](NumberOption& o, double v) {
      if (v != 0) o = NumberOption{true, v, {}};
    };
    set(proc.converge, c.converge);
    set(proc.converge_obj, c.objective);
    set(proc.converge_parm, c.parameters);
    ProcOptionsRun o;
    ASSERT_EQ(options_from_statement(proc, o), 0) << c.what;
    EXPECT_EQ(o.criterion, c.criterion) << c.what;
    EXPECT_EQ(o.converge, c.value) << c.what;
    if (c.parm != 0) {
      EXPECT_EQ(o.converge_parm, c.parm) << c.what;
    }
  }
}

// BEST=, MAXITER= and MAXSUBIT= are counts: a fraction is cut off (toward
// 0), a whole value is kept, and BEST= not given stays -1.
TEST(CountOptions, AFractionIsCutToTheWholePart) {
  const struct {
    double given;
    int32_t count;
  } cases[] = {{2.5, 2}, {10.99, 10}, {0.5, 0}, {7, 7}, {2147483647, 2147483647}};
  for (const auto& c : cases) {
    ProcOptions proc;
    proc.best = proc.maxiter = proc.maxsubit = NumberOption{true, c.given, {}};
    ProcOptionsRun o;
    ASSERT_EQ(options_from_statement(proc, o), 0) << c.given;
    EXPECT_EQ(o.best, c.count) << c.given;
    EXPECT_EQ(o.maxiter, c.count) << c.given;
    EXPECT_EQ(o.maxsubit, c.count) << c.given;
  }
  ProcOptionsRun absent;
  ASSERT_EQ(options_from_statement(ProcOptions{}, absent), 0);
  EXPECT_EQ(absent.best, -1);
  EXPECT_EQ(absent.maxiter, kDefaultMaxIter);
  EXPECT_EQ(absent.maxsubit, kDefaultMaxSubiter);
}

}  // namespace
}  // namespace kovdorv
