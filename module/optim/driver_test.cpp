// The iteration driver through the harness: a linear model in one
// Gauss-Newton step, every status from a small problem made for it, and the
// order of callback calls against the driver's flow.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda,
                       double* b, const int* ldb, double* work, const int* lwork, int* info);

namespace kovdorv::testing {
namespace {

// Quadratic in t fitted to 8 points: e = X b - y.
const double kT[8] = {0, 1, 2, 3, 4, 5, 6, 7};
const double kY[8] = {1.2, 1.9, 3.2, 4.8, 7.1, 9.9, 13.2, 16.8};

LsqProblem quadratic_model() {
  LsqProblem p{"Quadratic", 3, 8, {5, -3, 2}, {}, {}};
  p.residuals = [](const double* b, double* e) {
    for (int i = 0; i < 8; ++i) e[i] = b[0] + b[1] * kT[i] + b[2] * kT[i] * kT[i] - kY[i];
  };
  p.jacobian = [](const double*, double* j) {
    for (int i = 0; i < 8; ++i) j[3 * i] = 1, j[3 * i + 1] = kT[i], j[3 * i + 2] = kT[i] * kT[i];
  };
  return p;
}

// Least-squares solution by LAPACK (QR), independent of the optimiser.
std::vector<double> lapack_ols() {
  int m = 8, n = 3, nrhs = 1, info = 0, lwork = 256;
  std::vector<double> a(24), b(kY, kY + 8), work(256);
  for (int i = 0; i < 8; ++i) a[i] = 1, a[8 + i] = kT[i], a[16 + i] = kT[i] * kT[i];  // column-major
  dgels_("N", &m, &n, &nrhs, a.data(), &m, b.data(), &m, work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  return {b[0], b[1], b[2]};
}

std::string joined(const std::vector<std::string>& log) {
  std::string s;
  for (const auto& l : log) s += (s.empty() ? "" : " ") + l;
  return s;
}

TEST(Driver, LinearModelConvergesInOneGaussNewtonStep) {
  const std::vector<double> ols = lapack_ols();
  for (char kind : {'S', 'M'}) {
    OptimHarness h(quadratic_model(), kind, 'H');
    ASSERT_EQ(h.setup(), 0);
    ASSERT_EQ(h.run(), 0);
    SCOPED_TRACE(kind);
    EXPECT_EQ(h.s().status, 0);
    EXPECT_EQ(h.s().iteration, 1);
    ASSERT_EQ(h.report_params.size(), 2u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.report_params[1][i], ols[i], 1e-12 * (1 + std::fabs(ols[i])));
    EXPECT_EQ(h.s().rel_offset, 0.0);
    EXPECT_EQ(h.evaluations, 2);
    // The order of the driver: start (evaluate, derivatives), report, one
    // step (trial, derivatives), report and the test that converges.
    EXPECT_EQ(joined(h.log), "evaluate hessian gradient report evaluate hessian gradient report");
  }
}

TEST(Driver, CallbackOrderWithHalvingConvergenceTestAndReevaluation) {
  // Rosenbrock from (-1.2, 1): the first Gauss-Newton step is halved four
  // times (five trials), the second twice; each accepted step is followed by
  // the derivatives, the re-evaluation and the derivatives again, then the
  // report and the convergence callback, which passes after two iterations.
  OptimHarness h(rosenbrock(), 'S', 'H');
  h.use_converged_callback = true;
  h.use_reevaluate = true;
  h.converged_rule = [](OptimHarness& hh) { return hh.s().iteration > 2 ? 1 : 0; };
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(
      joined(h.log),
      "evaluate hessian gradient report converged "
      "evaluate evaluate evaluate evaluate evaluate hessian gradient reevaluate hessian gradient report converged "
      "evaluate evaluate evaluate hessian gradient reevaluate hessian gradient report converged");
  // The callback decides alone: the driver leaves the count as it is.
  EXPECT_EQ(h.s().iteration, 3);
}

TEST(Driver, CallbackOrderWithBounds) {
  // With constraints every evaluation is preceded by the constraint values;
  // the factorisation asks for the active constraints' gradients only when
  // some constraint is active. The start is feasible and nothing is active.
  OptimHarness h(quadratic_model(), 'S', 'H');
  h.add_lower_bound(2, -100.0);
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0);
  EXPECT_EQ(joined(h.log),
            "constraint_values constraint_values evaluate hessian gradient report "
            "constraint_values evaluate hessian gradient report");
}

TEST(Driver, EachStatusFromAProblemMadeForIt) {
  // 0: converged (linear model above). 1: contradictory bounds, no feasible
  // start. 2: no trial point is usable. 3: the cross-product matrix is zero
  // (no step). 4: iteration limit. 5: the first evaluation fails.
  {
    OptimHarness h(quadratic_model(), 'S', 'H');
    h.add_lower_bound(0, 2.0);
    h.add_upper_bound(0, 1.0);
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.s().status, OPTIM_INFEASIBLE_START);
  }
  {
    OptimHarness h(rosenbrock(), 'S', 'H');
    const std::vector<double> start = rosenbrock().start;
    h.evaluation_fails = [start](const double* x) { return x[0] != start[0] || x[1] != start[1]; };
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.s().status, OPTIM_NO_PROGRESS);
    // The failure end leaves the parameters, objective and matrix at the
    // last accepted point.
    EXPECT_EQ(h.params(), start);
    EXPECT_DOUBLE_EQ(h.s().objective, h.sse_at(start));
  }
  for (char kind : {'S', 'M'}) {
    LsqProblem p{"Flat", 2, 3, {1, 2}, {}, {}};
    p.residuals = [](const double*, double* e) { e[0] = 1, e[1] = -2, e[2] = 0.5; };
    p.jacobian = [](const double*, double* j) { std::fill(j, j + 6, 0.0); };
    OptimHarness h(p, kind, 'H');
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.s().status, OPTIM_NO_USABLE_STEP);
    EXPECT_TRUE(is_missing(h.s().rel_offset));
  }
  {
    OptimHarness h(rosenbrock(), 'S', 'H');
    h.s().max_iter = 2;
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.s().status, OPTIM_ITERATION_LIMIT);
    EXPECT_EQ(h.s().iteration, 3);
  }
  {
    OptimHarness h(rosenbrock(), 'S', 'H');
    h.evaluation_fails = [](const double*) { return true; };
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 1);  // the evaluation's own result
    EXPECT_EQ(h.s().status, OPTIM_FIRST_EVALUATION_FAILED);
  }
}

TEST(Driver, NoSubiterations) {
  // A limit of 0 subiterations means none, under both step kinds. From
  // Rosenbrock's start the Gauss-Newton step goes to (1, -3.84), where the
  // sum of squares is 2342.56 against 24.2. Halving takes that full step
  // (the next one ends at (1, 1)); a Marquardt step may not raise lambda
  // and fails, leaving the start.
  for (char kind : {'S', 'M'}) {
    OptimHarness h(rosenbrock(), kind, 'H');
    h.s().max_subiter = 0;
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.s().max_subiter, 0) << kind;
    const int r = h.run();
    if (kind == 'S') {
      EXPECT_EQ(r, 0);
      ASSERT_GE(h.report_params.size(), 2u);
      EXPECT_NEAR(h.report_params[1][0], 1.0, 1e-12);
      EXPECT_NEAR(h.report_params[1][1], -3.84, 1e-12);
      EXPECT_NEAR(h.params()[0], 1.0, 1e-12);
      EXPECT_NEAR(h.params()[1], 1.0, 1e-12);
    } else {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(h.s().status, OPTIM_NO_PROGRESS);
      EXPECT_EQ(h.s().total_subiterations, 1);
      EXPECT_EQ(h.params(), (std::vector<double>{-1.2, 1.0}));
    }
  }
}

TEST(Driver, MaxIterZeroAndObjectiveFloor) {
  {
    // Not converged at the first test: the loop never runs.
    OptimHarness h(rosenbrock(), 'S', 'H');
    h.s().max_iter = 0;
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.s().max_iter, 0);
    EXPECT_EQ(h.run(), 1);
    EXPECT_EQ(h.s().status, OPTIM_ITERATION_LIMIT);
  }
  {
    // A start at the solution of a zero-residual problem is converged at the
    // first test: no step, and the count goes back to 0.
    LsqProblem p = rosenbrock();
    p.start = {1, 1};
    OptimHarness h(p, 'S', 'H');
    ASSERT_EQ(h.setup(), 0);
    h.s().max_iter = 0;
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.s().iteration, 0);
    EXPECT_EQ(h.evaluations, 1);
  }
  for (bool loss : {false, true}) {
    // Near the solution of a zero-residual problem the sum of squares
    // (4e-14) is below the floor: converged at once without a step. With a
    // loss function the floor is negated and the test is off: steps are
    // taken (down to an exact zero, where no further step can decrease the
    // objective, so such a run ends without convergence).
    LsqProblem p = rosenbrock();
    p.start = {1 + 1e-8, 1};
    OptimHarness h(p, 'S', 'H');
    ASSERT_EQ(h.setup(), 0);
    if (loss) h.s().objective_floor = -h.s().objective_floor;
    const int r = h.run();
    if (!loss) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(h.s().iteration, 0);
      EXPECT_EQ(h.evaluations, 1);
    } else {
      EXPECT_GT(h.s().iteration, 0);
      EXPECT_LT(h.s().objective, 1e-20);
    }
  }
}

// Near a solution a trial whose sum rose within its rounding is taken: twice
// in a row (the fit's rule), or, where the caller asks for it (the refits),
// again as long as the last such step brought R down at least fourfold.
TEST(Driver, StepsWithinTheRoundingOfTheSum) {
  const struct {
    const char* what;
    double rise;         // of the trial's sum over the base point's, in units of the rounding
    double offset;       // R at the base point
    int steps;           // such steps taken before
    double last;         // R at the base point of the last of them
    bool while_falling;  // the caller's switch
    bool taken;
  } cases[] = {
      {"first step within the rounding", 0.5, 1e-8, 0, 0, false, true},
      {"second", 0.5, 1e-8, 1, 4e-8, false, true},
      {"third: the fit stops at two", 0.5, 1e-9, 2, 4e-8, false, false},
      {"third while R falls fourfold", 0.5, 1e-9, 2, 4e-8, true, true},
      {"third while R falls less", 0.5, 1.5e-8, 2, 4e-8, true, false},
      {"a rise beyond the rounding", 1.5, 1e-9, 0, 0, true, false},
      {"far from a solution", 0.5, 1e-3, 0, 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OptimState s;
    s.objective_floor = 1e-12;
    s.old_objective = 100;
    s.objective_rounding = 1e-9;  // above 1e-13 of the sum
    s.objective = s.old_objective + c.rise * s.objective_rounding;
    s.rel_offset = c.offset;
    s.rounding_steps = c.steps;
    s.rounding_offset = c.last;
    s.rounding_steps_while_falling = c.while_falling ? 1 : 0;
    EXPECT_EQ(accept_within_rounding(&s), c.taken);
    EXPECT_EQ(s.rounding_steps, c.taken ? c.steps + 1 : c.offset < 1e-7 ? c.steps : 0);
  }
}

TEST(Driver, LostObservationsRejectATrial) {
  // Residual 1 is not computable for x > 0.5: a trial there uses fewer
  // observations and is rejected, so the accepted points all keep it.
  LsqProblem p{"Lost", 1, 3, {0}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = x[0] - 2;
    e[1] = x[0] > 0.5 ? std::nan("") : 0.1 * x[0];
    e[2] = x[0] - 1;
  };
  p.jacobian = [](const double*, double* j) { j[0] = 1, j[1] = 0.1, j[2] = 1; };
  OptimHarness h(p, 'S', 'H');
  ASSERT_EQ(h.setup(), 0);
  h.run();
  for (const auto& x : h.report_params) EXPECT_LE(x[0], 0.5);
  EXPECT_EQ(h.s().obs_used, 3);
}

}  // namespace
}  // namespace kovdorv::testing
