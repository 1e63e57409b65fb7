// The line search on one-dimensional functions of the step length: x = alpha
// (x0 = 0, d = -1), so every trial value and slope is known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

constexpr double kDblMaxValue = 1.7976931348623157e308;

struct OneDim {
  std::function<double(double)> f;
  std::function<double(double)> df = [](double) { return 0.0; };
  double x = 0, x0 = 0, d = -1, grad = 0;
  std::vector<double> trials;
  LineSearchControl c;

  explicit OneDim(std::function<double(double)> fn, char mode, int max_tries = 30) : f(std::move(fn)) {
    c.mode = mode;
    c.max_tries = max_tries;
    c.user = this;
    c.gradient = &grad;
    c.eval = [](void* u) {
      auto* self = static_cast<OneDim*>(u);
      self->trials.push_back(self->x);
      self->grad = self->df(self->x);  // slope -(grad . d) = f'(alpha)
      return self->f(self->x);
    };
  }
  int run() {
    grad = df(0.0);
    c.base_objective = f(0.0);
    return run_line_search(&d, &x, &x0, 1, &c);
  }
};

TEST(LineSearch, HalvingAdaptsTheNextInitialStep) {
  // f(1) = 2 >= f0 = 1, f(0.5) = f0 / 2: accepted after one halving; the next
  // search starts at 0.5 / (0.5 + 0.5 x 0.5 / 5). The letter of
  // SMETHOD=ARMGOLD ('A'), like any letter without a search of its own,
  // halves.
  for (char mode : {'H', 'A'}) {
    OneDim s([](double a) { return a == 1.0 ? 2.0 : (a == 0.5 ? 0.5 : 1.0); }, mode);
    EXPECT_EQ(s.run(), 1) << mode;
    EXPECT_EQ(s.x, 0.5) << mode;
    EXPECT_EQ(s.c.tries, 1) << mode;
    EXPECT_EQ(s.c.prev_step, 0.5) << mode;
    EXPECT_DOUBLE_EQ(s.c.step, 0.9090909090909091) << mode;
  }
}

TEST(LineSearch, HalvingGivesUpAfterMaxTries) {
  OneDim s([](double a) { return 1.0 + a; }, 'H', 5);
  EXPECT_EQ(s.run(), 0);
  EXPECT_EQ(s.c.tries, 5);
  EXPECT_EQ(s.x, std::ldexp(1.0, -5));
  // With no tries allowed the first trial is taken whatever its value.
  OneDim t([](double a) { return 1.0 + a; }, 'H', 0);
  EXPECT_EQ(t.run(), 1);
  EXPECT_EQ(t.x, 1.0);
}

TEST(LineSearch, CubicInterpolationLandsOnTheMinimiserOfACubic) {
  // f = 3a^3 - 2.5a^2 - 0.25a: f(1) = 0.25 is not a decrease; the Hermite
  // cubic through the end values and slopes is f itself, whose minimiser is
  // (5 + sqrt(34)) / 18.
  OneDim s([](double a) { return 3 * a * a * a - 2.5 * a * a - 0.25 * a; }, 'C');
  s.df = [](double a) { return 9 * a * a - 5 * a - 0.25; };
  EXPECT_EQ(s.run(), 1);
  ASSERT_EQ(s.trials.size(), 2u);
  EXPECT_NEAR(s.x, (5 + std::sqrt(34.0)) / 18, 1e-14);
  EXPECT_EQ(s.c.tries, 1);
}

TEST(LineSearch, CubicOnAQuadraticAndItsStepFloor) {
  // (a - 0.3)^2 on the unit interval: the interpolant is exact, the minimiser
  // 0.3 is taken. For (a - 0.001)^2 the minimiser lies below a tenth of the
  // step: the trial is 0.1, not 0.001.
  OneDim s([](double a) { return (a - 0.3) * (a - 0.3); }, 'C');
  s.df = [](double a) { return 2 * (a - 0.3); };
  EXPECT_EQ(s.run(), 1);
  EXPECT_NEAR(s.trials.at(1), 0.3, 1e-15);
  OneDim t([](double a) { return (a - 0.001) * (a - 0.001); }, 'C');
  t.df = [](double a) { return 2 * (a - 0.001); };
  t.run();
  EXPECT_NEAR(t.trials.at(1), 0.1, 1e-15);
}

TEST(LineSearch, GoldenSectionNeverAcceptsAWorsePoint) {
  // The minimum of (a - 1.5)^2 lies inside the bracket [0, 3]: found to the
  // bracket's relative width, and x holds the best point.
  OneDim s([](double a) { return (a - 1.5) * (a - 1.5); }, 'G');
  EXPECT_EQ(s.run(), 1);
  EXPECT_NEAR(s.x, 1.5, 0.005);
  EXPECT_LT(s.f(s.x), s.c.base_objective);
  // An objective that rises along the whole line: no trial point, however
  // many tries remain, is accepted.
  OneDim t([](double a) { return 1.0 + a; }, 'G', 10);
  EXPECT_EQ(t.run(), 0);
}

TEST(LineSearch, QuadraticAcceptsAPassOnTheLastPermittedTrial) {
  // f(1) = 2 fails, the backtracking point passes the sufficient-decrease
  // test on the one permitted trial and is accepted.
  OneDim s([](double a) { return a * a * 4 - 3 * a + 1; }, 'Q', 1);
  s.df = [](double a) { return 8 * a - 3; };
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.c.tries, 1);
  EXPECT_NEAR(s.x, 3.0 / 8.0, 1e-15);  // exact minimiser of the quadratic
}

TEST(LineSearch, NoTriesAllowed) {
  // max_tries 0: halving takes the full step whatever its value; the other
  // searches accept only a decrease, and fail rather than fall back to a
  // halving that would take the rejected point.
  struct Case {
    char mode;
    bool rising;  // f = 1 + a (every step worse), else f = 1 - a
    int accepted;
    double x;  // the accepted point
  };
  const double golden_upper = 1.8541019662496843;
  for (const Case& k : std::vector<Case>{{'H', true, 1, 1.0},
                                         {'G', true, 0, 0.0},
                                         {'C', true, 0, 0.0},
                                         {'Q', true, 0, 0.0},
                                         {'H', false, 1, 1.0},
                                         {'G', false, 1, golden_upper},
                                         {'C', false, 1, 1.0},
                                         {'Q', false, 1, 1.0}}) {
    const double sign = k.rising ? 1.0 : -1.0;
    OneDim s([sign](double a) { return 1.0 + sign * a; }, k.mode, 0);
    s.df = [sign](double) { return sign; };
    EXPECT_EQ(s.run(), k.accepted) << k.mode << k.rising;
    EXPECT_EQ(s.c.tries, 0) << k.mode << k.rising;
    if (k.accepted != 0) {
      EXPECT_EQ(s.x, k.x) << k.mode;
    } else {
      for (double a : s.trials) EXPECT_GT(a, 0.5) << k.mode;  // no halving was tried
    }
  }
  // A first trial that cannot be evaluated (cubic: the halving fallback at
  // once) fails too.
  OneDim o([](double a) { return a > 0.9 ? kDblMaxValue : 1.0 - a; }, 'C', 0);
  EXPECT_EQ(o.run(), 0);
}

TEST(LineSearch, QuadraticNeverAcceptsARise) {
  // An ascent direction (positive slope): the sufficient-decrease bound lies
  // above f0, and a point between f0 and it must still be rejected.
  OneDim s([](double a) { return 1.0 + 0.1 * a; }, 'Q', 3);
  s.df = [](double) { return 1.0; };
  EXPECT_EQ(s.run(), 0);
}

TEST(LineSearch, MarkedPointIsAcceptedAtOnceInEveryMode) {
  for (char mode : {'H', 'G', 'C', 'Q'}) {
    OneDim s([](double a) { return a > 0.9 ? -kDblMaxValue : 1.0; }, mode);
    EXPECT_EQ(s.run(), 1) << mode;
    EXPECT_EQ(s.trials.size(), 1u) << mode;
    EXPECT_EQ(s.x, s.trials.back()) << mode;
  }
}

}  // namespace
}  // namespace kovdorv
