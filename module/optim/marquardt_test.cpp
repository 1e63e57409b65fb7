// The Marquardt step's lambda schedule, on the start of a linear problem
// (every damped step decreases the objective, so the first trial is taken).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "module/optim/optim_harness.h"

namespace kovdorv::testing {
namespace {

LsqProblem line() {
  LsqProblem p{"Line", 2, 4, {0, 0}, {}, {}};
  p.residuals = [](const double* b, double* e) {
    for (int i = 0; i < 4; ++i) e[i] = b[0] + b[1] * i - (1 + 2 * i + (i % 2 ? 0.1 : -0.1));
  };
  p.jacobian = [](const double*, double* j) {
    for (int i = 0; i < 4; ++i) j[2 * i] = 1, j[2 * i + 1] = i;
  };
  return p;
}

// A state just before the first Marquardt step of a run.
struct AtFirstStep : ::testing::Test {
  OptimHarness h{line(), 'M', 'H'};
  void SetUp() override {
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    h.s().max_iter = 0;
    run_optimizer(&h.s());  // start only: evaluate, derivatives, first sweep
    OptimState& s = h.s();
    s.objective = s.old_objective = s.active_set->raw_objective;
    s.old_obs_used = s.obs_used;
    s.subiteration = 0;
  }
};

TEST_F(AtFirstStep, SmallLambdaTakesTheUndampedStep) {
  OptimState& s = h.s();
  s.active_set->lambda = 1e-6;
  const std::vector<double> step(s.active_set->step_vector, s.active_set->step_vector + 2);
  ASSERT_EQ(take_marquardt_step(&s), 0);
  EXPECT_EQ(s.active_set->lambda, 1e-7);
  EXPECT_EQ(s.params[0], s.base_params[0] - step[0]);
  EXPECT_EQ(s.params[1], s.base_params[1] - step[1]);
  EXPECT_EQ(s.subiteration, 0);
}

TEST_F(AtFirstStep, LargeLambdaIsResetToTenAndGrowsByEight) {
  OptimState& s = h.s();
  s.active_set->lambda = 1e10;  // 1e9 after the reduction; 0.125e9 > 1e8
  ASSERT_EQ(take_marquardt_step(&s), 0);
  EXPECT_EQ(s.active_set->lambda, 80.0);
  EXPECT_LT(s.objective, s.old_objective);
}

TEST_F(AtFirstStep, RetriesEndAtTheLimit) {
  // Nothing is acceptable: every trial is refused, so the retries run until
  // the solve refuses past max_subiter.
  OptimState& s = h.s();
  s.max_subiter = 20;
  h.evaluation_fails = [](const double*) { return true; };
  s.active_set->lambda = 1e-3;
  EXPECT_EQ(take_marquardt_step(&s), 1);
  EXPECT_EQ(s.active_set->step_failed, 1);
  EXPECT_EQ(s.subiteration, 21);
}

TEST_F(AtFirstStep, DiagonalOverflowFailsTheSolveWithoutChangingLambda) {
  OptimState& s = h.s();
  s.active_set->saved_xpx[0] = 1e300;
  s.active_set->lambda = 1e10;
  s.subiteration = 1;
  EXPECT_EQ(solve_marquardt_system(&s), 1);
  EXPECT_EQ(s.active_set->lambda, 1e10);
}

}  // namespace
}  // namespace kovdorv::testing
