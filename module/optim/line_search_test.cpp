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

TEST(LineSearch, GoldenSectionTriesTheFarEndFirstAndEndsAtItsLastPoint) {
  // The far end 3 is evaluated first (its value is not compared), then the
  // upper and the lower interior point. The minimum of (a - 1.5)^2 inside
  // the bracket is found to its relative width; x is the last point tried,
  // and the step lengths and trial value of the control are not touched.
  OneDim s([](double a) { return (a - 1.5) * (a - 1.5); }, 'G');
  s.c.step = s.c.prev_step = s.c.trial_objective = 7.0;
  EXPECT_EQ(s.run(), 1);
  ASSERT_GE(s.trials.size(), 3u);
  EXPECT_EQ(s.trials[0], 3.0);
  EXPECT_EQ(s.trials[1], 1.8541019662496843);
  EXPECT_EQ(s.trials[2], 1.1458980337503157);
  EXPECT_EQ(s.x, s.trials.back());
  EXPECT_NEAR(s.x, 1.5, 0.005);
  EXPECT_EQ(s.c.tries, static_cast<int>(s.trials.size()) - 3);
  EXPECT_EQ(s.c.step, 7.0);
  EXPECT_EQ(s.c.prev_step, 7.0);
  EXPECT_EQ(s.c.trial_objective, 7.0);
}

TEST(LineSearch, GoldenSectionVerdict) {
  // Accepted when the upper interior point ends below the start, else while
  // tries remain: a bracket that closes on a local minimum above the start
  // (the bottom 1.5 at 2, the start 1) is accepted with tries left and
  // refused when the tries ran out.
  // An objective rising along the whole line keeps the lower end at 0, so
  // the bracket never closes and the tries run out.
  struct Case {
    const char* what;
    std::function<double(double)> f;
    int max_tries;
    int accepted;
  };
  auto bowl = [](double a) { return a < 0.5 ? 1.0 - a : 1.5 + (a - 2) * (a - 2) / 4; };
  for (const Case& k : std::vector<Case>{{"decrease inside", [](double a) { return (a - 1.5) * (a - 1.5); }, 30, 1},
                                         {"rise, tries left", bowl, 30, 1},
                                         {"rise, no tries left", bowl, 5, 0},
                                         {"rising line", [](double a) { return 1.0 + a; }, 10, 0}}) {
    OneDim s(k.f, 'G', k.max_tries);
    EXPECT_EQ(s.run(), k.accepted) << k.what;
    EXPECT_EQ(s.x, s.trials.back()) << k.what;
  }
}

TEST(LineSearch, QuadraticBacktrackingExits) {
  // f = 4a^2 - 3a + 1: f(1) = 2 fails; the quadratic through f0, the slope
  // -3 and f(1) has its minimiser 3/8, which passes the sufficient-decrease
  // test. On the last permitted trial that pass does not count. Along an
  // ascent direction (slope +1) the test alone decides: 1.1 lies below
  // f0 + 0.25 g0 = 1.25 and the full step is taken.
  struct Case {
    const char* what;
    std::function<double(double)> f, df;
    int max_tries;
    int accepted;
    double x;
    int tries;
  };
  auto f = [](double a) { return a * a * 4 - 3 * a + 1; };
  auto df = [](double a) { return 8 * a - 3; };
  for (const Case& k : std::vector<Case>{
           {"pass on the last trial", f, df, 1, 0, 3.0 / 8.0, 1},
           {"pass with a trial left", f, df, 2, 1, 3.0 / 8.0, 1},
           {"ascent", [](double a) { return 1.0 + 0.1 * a; }, [](double) { return 1.0; }, 3, 1, 1.0, 0}}) {
    OneDim s(k.f, 'Q', k.max_tries);
    s.df = k.df;
    EXPECT_EQ(s.run(), k.accepted) << k.what;
    EXPECT_NEAR(s.x, k.x, 1e-15) << k.what;
    EXPECT_EQ(s.c.tries, k.tries) << k.what;
  }
}

TEST(LineSearch, NoTriesAllowed) {
  // max_tries 0: halving takes the full step whatever its value; the golden
  // section accepts its last point when the upper interior point lies below
  // the start; quadratic backtracking always fails; the cubic search takes
  // the full step too, a rise through its halving fallback, which evaluates
  // it again.
  struct Case {
    char mode;
    bool rising;  // f = 1 + a (every step worse), else f = 1 - a
    int accepted;
    double x;  // the accepted point
  };
  const double golden_lower = 1.1458980337503157;
  for (const Case& k : std::vector<Case>{{'H', true, 1, 1.0},
                                         {'G', true, 0, 0.0},
                                         {'C', true, 1, 1.0},
                                         {'Q', true, 0, 0.0},
                                         {'H', false, 1, 1.0},
                                         {'G', false, 1, golden_lower},
                                         {'C', false, 1, 1.0},
                                         {'Q', false, 0, 0.0}}) {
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
  // once) is taken as halving takes it.
  for (char mode : {'H', 'C'}) {
    OneDim o([](double a) { return a > 0.9 ? kDblMaxValue : 1.0 - a; }, mode, 0);
    EXPECT_EQ(o.run(), 1) << mode;
    EXPECT_EQ(o.x, 1.0) << mode;
  }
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
