// The optimiser driven through the callback harness on problems with known
// answers: the least-squares problems of More, Garbow and Hillstrom (ACM TOMS
// 7 (1981) 17-41) from their standard starts, whose published minima are
// refined in testdata/mgh_reference.txt (scipy, testdata/mgh_reference.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"

namespace kovdorv::testing {
namespace {

struct MghCase {
  LsqProblem (*make)();
  double sse;             // published minimum (refined)
  std::vector<double> x;  // a minimiser (empty: not unique)
  double x_tol;
  int max_iter = 100;
};

// Minima: Rosenbrock 0 at (1, 1); Powell singular 0 at 0; Freudenstein-Roth
// 48.9842... at (11.41..., -0.8968...) from the standard start (the local
// minimum); Box 3-D 0 at (1, 10, 1); Meyer 87.9458...; Bard 8.21487...e-3;
// Kowalik-Osborne 3.07505...e-4.
const MghCase kCases[] = {
    {rosenbrock, 0.0, {1, 1}, 1e-5},
    {powell_singular, 0.0, {0, 0, 0, 0}, 2e-3},
    {freudenstein_roth, 48.984253679240013, {11.412778996439314, -0.8968052534700411}, 1e-5},
    {box3d, 0.0, {1, 10, 1}, 1e-5},
    {meyer, 87.945855170808784, {5.609635318608669e-03, 6.181346517467852e+03, 3.452236403836456e+02}, 1e-4, 500},
    {bard, 0.0082148773065789712, {0.08241055949671769, 1.1330360892560616, 2.3436951810715465}, 1e-6},
    {kowalik_osborne,
     0.0003075056038492374,
     {0.19280693505424104, 0.191282319879524, 0.12305650661931646, 0.13606232651584627},
     1e-4},
};

struct Method {
  const char* name;
  char step_kind;
  char search_mode;
  HessianKind hessian;
};

const Method kMethods[] = {
    {"GaussHalving", 'S', 'H', HessianKind::GaussNewton}, {"GaussGolden", 'S', 'G', HessianKind::GaussNewton},
    {"GaussCubic", 'S', 'C', HessianKind::GaussNewton},   {"GaussQuadratic", 'S', 'Q', HessianKind::GaussNewton},
    {"Marquardt", 'M', 'H', HessianKind::GaussNewton},    {"Newton", 'S', 'H', HessianKind::Newton},
};

class MghByMethod : public ::testing::TestWithParam<std::tuple<int, int>> {};

// The golden section accepts its last point while tries remain, also above
// the start, and has no halving to fall back on: from the standard start it
// stops with a failed step on Freudenstein-Roth (SSE 52.86) and climbs from
// 5.3e-3 to 2.3 on Kowalik-Osborne, then runs into the iteration limit.
// Both end reported as not converged.
bool not_solved(const std::string& problem, const Method& m) {
  return m.search_mode == 'G' && (problem == "FreudensteinRoth" || problem == "KowalikOsborne");
}

TEST_P(MghByMethod, ReachesPublishedMinimum) {
  const MghCase& c = kCases[std::get<0>(GetParam())];
  const Method& m = kMethods[std::get<1>(GetParam())];
  OptimHarness h(c.make(), m.step_kind, m.search_mode, m.hessian);
  h.s().max_iter = c.max_iter;
  ASSERT_EQ(h.setup(), 0);
  const int r = h.run();
  const std::vector<double> x = h.params();
  SCOPED_TRACE(c.make().name + std::string(" by ") + m.name);
  if (not_solved(c.make().name, m)) {
    EXPECT_NE(h.s().status, 0);
    return;
  }
  EXPECT_EQ(r, 0) << "status " << h.s().status << " after " << h.s().iteration << " iterations";
  EXPECT_EQ(h.s().status, 0);
  const double sse = h.sse_at(x);
  // A zero-residual problem stops at the objective floor (1.11e-12).
  if (c.sse == 0.0) EXPECT_LT(sse, 1.2e-12);
  else EXPECT_NEAR(sse, c.sse, 1e-10 * c.sse);
  EXPECT_NEAR(h.s().objective, sse, 1e-12 * std::max(1.0, sse));
  for (std::size_t i = 0; i < c.x.size(); ++i) EXPECT_NEAR(x[i], c.x[i], c.x_tol * std::max(1.0, std::fabs(c.x[i])));
}

INSTANTIATE_TEST_SUITE_P(Problems, MghByMethod, ::testing::Combine(::testing::Range(0, 7), ::testing::Range(0, 6)),
                         [](const auto& param_info) {
                           return kCases[std::get<0>(param_info.param)].make().name + "_" +
                                  kMethods[std::get<1>(param_info.param)].name;
                         });

TEST(GradientMethod, SteepestDescentReachesTheMinimum) {
  // The gradient method (identity in place of the cross products) on a
  // well-conditioned sum of squares: residuals (x1 - 1, 2 (x2 + 1),
  // 1.5 (x3 - 2)), minimum 0 at (1, -1, 2); slow but sure.
  LsqProblem p{"Scaled", 3, 3, {0, 0, 0}, {}, {}};
  p.residuals = [](const double* x, double* e) { e[0] = x[0] - 1, e[1] = 2 * (x[1] + 1), e[2] = 1.5 * (x[2] - 2); };
  p.jacobian = [](const double*, double* j) {
    const double r[9] = {1, 0, 0, 0, 2, 0, 0, 0, 1.5};
    std::copy(r, r + 9, j);
  };
  OptimHarness h(p, 'S', 'H', HessianKind::Identity);
  h.s().max_iter = 1000;
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0) << "status " << h.s().status;
  EXPECT_GT(h.s().iteration, 3);  // not one Newton step
  EXPECT_NEAR(h.params()[0], 1, 1e-5);
  EXPECT_NEAR(h.params()[1], -1, 1e-5);
  EXPECT_NEAR(h.params()[2], 2, 1e-5);
}

}  // namespace
}  // namespace kovdorv::testing
