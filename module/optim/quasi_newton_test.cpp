// The quasi-Newton approximation: the finite-difference restart reproduces
// the Hessian of a quadratic, and runs with the switch on reach the minimum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"

namespace kovdorv::testing {
namespace {

// The approximation made afresh at the problem's start, as a restart makes
// it from difference quotients of the gradient row.
OptimState& approximate_at_start(OptimHarness& h) {
  h.s().quasi_newton = 1;
  EXPECT_EQ(h.setup(), 0);
  h.prepare_run();
  OptimState& s = h.s();
  s.need_derivatives = 0;
  EXPECT_EQ(evaluate_objective(&s), 0);
  s.iteration = 0;
  EXPECT_EQ(update_hessian_approximation(&s), 0);
  return s;
}

TEST(QuasiNewton, RestartReproducesTheHessianOfAQuadratic) {
  // e = R x - c with R'R = [[5, 3], [3, 2]]: the gradient row E'e is linear,
  // so the difference quotients give R'R up to the rounding of the gradient
  // divided by the step (about 1e-16 |g| / 5e-13).
  LsqProblem p{"Quad", 2, 2, {0.5, -1}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = 2 * x[0] + x[1] - 1;
    e[1] = x[0] + x[1] - 2;
  };
  p.jacobian = [](const double*, double* j) { j[0] = 2, j[1] = 1, j[2] = 1, j[3] = 1; };
  OptimHarness h(p, 'S', 'H');
  OptimState& s = approximate_at_start(h);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_NEAR(s.xpx[0], 5, 1e-3);
  EXPECT_NEAR(s.xpx[1], 3, 1e-3);
  EXPECT_NEAR(s.xpx[2], 2, 1e-3);
  // Row p carries the gradient at the point, the corner its objective.
  const std::vector<double> g = h.half_gradient(h.params());
  EXPECT_NEAR(s.xpx[3], g[0], 1e-12);
  EXPECT_NEAR(s.xpx[4], g[1], 1e-12);
}

TEST(QuasiNewton, RestartStepsEachParameterByItsRelativeStep) {
  // h = 1.110223024625157e-12 |x| above that size, else the size itself:
  // 0.5 steps by 5.551115123125785e-13, 1e-13 and 0 by 1.110223024625157e-12,
  // -2 by 2.220446049250314e-12 (upwards: the step is added).
  const struct {
    double x, h;
  } cases[] = {{0.5, 5.551115123125785e-13},
               {1e-13, 1.110223024625157e-12},
               {0.0, 1.110223024625157e-12},
               {-2.0, 2.220446049250314e-12}};
  for (const auto& c : cases) {
    LsqProblem p{"Line", 1, 2, {c.x}, {}, {}};
    p.residuals = [](const double* x, double* e) {
      e[0] = x[0] - 1;
      e[1] = 2 * x[0];
    };
    p.jacobian = [](const double*, double* j) { j[0] = 1, j[1] = 2; };
    OptimHarness h(p, 'S', 'H');
    std::vector<double> tried;
    h.evaluation_fails = [&](const double* x) {
      tried.push_back(x[0]);
      return false;
    };
    approximate_at_start(h);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const double stepped = c.x + c.h;
    EXPECT_NE(std::find(tried.begin(), tried.end(), stepped), tried.end()) << c.x;
    for (double t : tried) EXPECT_TRUE(t == c.x || t == stepped) << c.x << " tried " << t;
  }
}

TEST(QuasiNewton, RunsReachTheMinimum) {
  for (auto make : {rosenbrock, bard}) {
    OptimHarness h(make(), 'S', 'H');
    h.s().quasi_newton = 1;
    h.s().max_iter = 300;
    ASSERT_EQ(h.setup(), 0);
    EXPECT_EQ(h.run(), 0) << make().name << " status " << h.s().status;
    const double expected = make().name == "Bard" ? 0.0082148773065789712 : 0.0;
    EXPECT_NEAR(h.sse_at(h.params()), expected, 1e-9);
  }
}

}  // namespace
}  // namespace kovdorv::testing
