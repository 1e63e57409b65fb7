// The quasi-Newton approximation: the finite-difference restart reproduces
// the Hessian of a quadratic, and runs with the switch on reach the minimum.
#include <gtest/gtest.h>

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
  // so the difference quotients give R'R up to rounding.
  LsqProblem p{"Quad", 2, 2, {0.5, -1}, {}, {}};
  p.residuals = [](const double* x, double* e) {
    e[0] = 2 * x[0] + x[1] - 1;
    e[1] = x[0] + x[1] - 2;
  };
  p.jacobian = [](const double*, double* j) { j[0] = 2, j[1] = 1, j[2] = 1, j[3] = 1; };
  OptimHarness h(p, 'S', 'H');
  OptimState& s = approximate_at_start(h);
  ASSERT_FALSE(::testing::Test::HasFailure());
  EXPECT_NEAR(s.xpx[0], 5, 1e-6);
  EXPECT_NEAR(s.xpx[1], 3, 1e-6);
  EXPECT_NEAR(s.xpx[2], 2, 1e-6);
  // Row p carries the gradient at the point, the corner its objective.
  const std::vector<double> g = h.half_gradient(h.params());
  EXPECT_NEAR(s.xpx[3], g[0], 1e-12);
  EXPECT_NEAR(s.xpx[4], g[1], 1e-12);
}

TEST(QuasiNewton, RestartDifferencesKeepHalfTheDigits) {
  // Rosenbrock's half Hessian J'J + e_0 H_0 in closed form: (400 x1^2 + 1 -
  // 20 e_0, -200 x1, 100). The difference quotients of the gradient must
  // keep about half the digits at any scale of the point; a step of 1e-12
  // relative kept one or two at 1000 times the standard start.
  for (double scale : {1.0, 1.37, 1e3}) {
    LsqProblem p = rosenbrock();
    p.start = {-1.2 * scale, 1.0 * scale};
    OptimHarness h(p, 'S', 'H');
    OptimState& s = approximate_at_start(h);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const double x1 = p.start[0], x2 = p.start[1];
    const double e0 = 10 * (x2 - x1 * x1);
    const double expected[3] = {400 * x1 * x1 + 1 - 20 * e0, -200 * x1, 100};
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.xpx[k] / expected[k], 1.0, 1e-5) << scale << " element " << k;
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
