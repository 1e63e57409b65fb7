// How CONVERGE=, CONVERGEOBJ= and CONVERGEPARM= together choose the
// convergence criterion and its value.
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

}  // namespace
}  // namespace kovdorv
