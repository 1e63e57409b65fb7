// The one set-up of a least-squares run, as the refits use it through the
// optimiser lent to the host's engine: the options are taken as given, 0
// included, as the procedure's fit takes MAXITER=0.
#include "module/optim/least_squares.h"

#include <gtest/gtest.h>

#include <vector>

#include "module/abi/refit_optimizer.h"
#include "module/optim/refit_optimizer.h"
#include "platform/ext/num_sweep.h"

namespace kovdorv {
namespace {

// y = a + b x on six points; the pass counts its calls.
struct Line {
  std::vector<double> x = {0, 1, 2, 3, 4, 5};
  std::vector<double> y = {1.1, 2.9, 5.2, 6.8, 9.1, 11.0};
  double jte[2] = {0, 0}, jtj[3] = {0, 0, 0};
  int passes = 0;
};

std::int32_t line_pass(void* context, const double* p, const RefitRowSink*, RefitPassSums* sums) {
  Line& l = *static_cast<Line*>(context);
  ++l.passes;
  double sse = 0;
  l.jte[0] = l.jte[1] = 0;
  l.jtj[0] = l.jtj[1] = l.jtj[2] = 0;
  for (std::size_t i = 0; i < l.x.size(); ++i) {
    const double r = p[0] + p[1] * l.x[i] - l.y[i];  // target - y
    sse += r * r;
    l.jte[0] += r;
    l.jte[1] += l.x[i] * r;
    l.jtj[0] += 1;
    l.jtj[1] += l.x[i];
    l.jtj[2] += l.x[i] * l.x[i];
  }
  sums->sse = sse;
  sums->used = static_cast<std::int32_t>(l.x.size());
  sums->half_gradient = l.jte;
  sums->cross_products = l.jtj;
  return 0;
}

void sweep(double* a, std::int64_t k, std::int64_t n, char* status, double* work, double tol) {
  kov::num_sweep_step(a, k, n, status, work, tol);
}

TEST(LeastSquares, IterationLimitIsTakenAsGivenZeroIncluded) {
  // The least-squares line through the points, in closed form.
  const Line ref;
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < ref.x.size(); ++i) {
    sx += ref.x[i];
    sy += ref.y[i];
    sxx += ref.x[i] * ref.x[i];
    sxy += ref.x[i] * ref.y[i];
  }
  const double n = static_cast<double>(ref.x.size());
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double a = (sy - b * sx) / n;
  const struct {
    std::int32_t iterations;
    std::int32_t outcome;
    std::vector<double> end;  // empty: the start
  } cases[] = {
      {0, kRefitMinimumIterationLimit, {}},  // the start evaluated, no step
      {20, kRefitMinimumConverged, {a, b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iterations);
    Line line;
    std::vector<double> x = {0.0, 0.0};
    RefitMinimisation problem;
    problem.parameter_count = 2;
    problem.x = x.data();
    problem.convergence = 1e-8;
    problem.singular_tolerance = 1e-12;
    problem.max_iterations = c.iterations;
    problem.max_halvings = 10;
    problem.pass = &line_pass;
    problem.context = &line;
    problem.sweep_step = &sweep;
    const RefitOptimizer* o = refit_optimizer();
    EXPECT_EQ(o->minimise(o, &problem), c.outcome);
    EXPECT_EQ(problem.ran, 1);
    const std::vector<double> want = c.end.empty() ? std::vector<double>{0.0, 0.0} : c.end;
    EXPECT_NEAR(x[0], want[0], 1e-10);
    EXPECT_NEAR(x[1], want[1], 1e-10);
    if (c.iterations == 0) {
      EXPECT_EQ(line.passes, 1);
    }
  }
}

}  // namespace
}  // namespace kovdorv
