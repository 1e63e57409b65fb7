// The cross-product sweep, the convergence measures, the constrained inverse
// and the projection, on small states built by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"
#include "module/optim/optim_io.h"

namespace kovdorv::testing {
namespace {

LsqProblem plane(int p) {
  LsqProblem prob{"Plane", p, p, std::vector<double>(p, 0.0), {}, {}};
  prob.residuals = [p](const double* x, double* e) {
    for (int i = 0; i < p; ++i) e[i] = x[i] - (i + 1);
  };
  prob.jacobian = [p](const double*, double* j) {
    for (int i = 0; i < p * p; ++i) j[i] = (i % (p + 1) == 0) ? 1.0 : 0.0;
  };
  return prob;
}

struct Measures : ::testing::Test {
  OptimHarness h{plane(2)};
  void SetUp() override { ASSERT_EQ(h.setup(), 0); }
  OptimState& s() { return h.s(); }
  void set(std::vector<double> g, std::vector<double> d, double corner, std::vector<double> x = {1, 1}) {
    for (int i = 0; i < 2; ++i) {
      s().grad_row[i] = g[i];
      s().active_set->step_vector[i] = d[i];
      s().params[i] = x[i];
    }
    s().corner = corner;
  }
};

TEST_F(Measures, RelativeOffsetAndParameterChange) {
  set({2, 0}, {1, 0}, 8);
  EXPECT_EQ(compute_convergence_measures(&s()), 1);
  EXPECT_DOUBLE_EQ(s().rel_offset, 0.5);  // sqrt(2 / 8)
  set({-2, 0}, {1, 0}, 8);                // d . g < 0
  compute_convergence_measures(&s());
  EXPECT_EQ(s().rel_offset, 1.0);
  set({0, 0}, {1e-7, 1}, 0, {0, 100});  // corner 0: R keeps its value
  compute_convergence_measures(&s());
  EXPECT_EQ(s().rel_offset, 1.0);
  EXPECT_NEAR(s().ppc, 0.1, 1e-12);
  EXPECT_EQ(s().ppc_index, 0);
  EXPECT_EQ(s().old_ppc_index, 0);
  set({0, 0}, {0, 0}, 1);
  compute_convergence_measures(&s());
  EXPECT_EQ(s().ppc, 0.0);
  EXPECT_NEAR(s().old_ppc, 0.1, 1e-12);  // the previous call's
}

TEST_F(Measures, HugeStepInTheFirstParameterIsUnusable) {
  // The magnitude check covers every parameter, the first included.
  set({1, 1}, {1e160, 0}, 1);
  EXPECT_EQ(compute_convergence_measures(&s()), 0);
  set({1, 1}, {0, 1e160}, 1);
  EXPECT_EQ(compute_convergence_measures(&s()), 0);
}

TEST_F(Measures, AnglesInTraceMode) {
  s().trace = 1;
  s().objective = 4;
  set({1, 0}, {0, 2}, 1);
  const int p = 2;
  double* grow = s().active_set->saved_xpx + get_packed_index(p, 0);
  grow[0] = 1, grow[1] = 0;
  compute_convergence_measures(&s());
  EXPECT_NEAR(s().theta, 90.0, 1e-12);
  EXPECT_EQ(s().phi, 0.0);
  grow[0] = 0, grow[1] = 3;
  compute_convergence_measures(&s());
  EXPECT_NEAR(s().theta, 0.0, 1e-6);
  EXPECT_NEAR(s().phi, 3.0 * 2 / 2 / 4, 1e-15);  // s / |d| / objective
}

TEST_F(Measures, RefusedInversionGivesNoStepNotConvergence) {
  // A first sweep succeeds (rank 2), then a matrix whose scaled elements
  // exceed the accepted magnitude is refused: no step, rank 0, R missing.
  double* a = s().xpx;
  const double good[6] = {2, 0, 2, 1, 1, 5};
  std::copy(good, good + 6, a);
  std::fill(s().active_set->sweep_letters, s().active_set->sweep_letters + 2, '1');
  s().corner = 5;
  EXPECT_EQ(sweep_cross_products(&s(), 0), 1);
  EXPECT_EQ(s().xpx_rank, 2);
  const double bad[6] = {1e-300, 1, 1e-300, 0, 0, 1e-300};
  std::copy(bad, bad + 6, a);
  EXPECT_EQ(sweep_cross_products(&s(), 0), 0);
  EXPECT_EQ(s().xpx_rank, 0);
  EXPECT_TRUE(is_missing(s().rel_offset));
}

TEST(ConstrainedInverse, BorderedInverseAndProjection) {
  // H = [[4,1,0],[1,3,1],[0,1,2]] with x1 >= 0 active: the covariance part
  // of the bordered inverse is Z (Z'HZ)^-1 Z' with Z = {e2, e3}, that is
  // inv([[3,1],[1,2]]) = [[0.4,-0.2],[-0.2,0.6]] in rows 2-3, zero in row 1.
  LsqProblem prob{"H", 3, 3, {1, 1, 1}, {}, {}};
  // Residual Jacobian R with R'R = H (Cholesky factor of H, upper).
  const double l11 = 2, l21 = 0.5, l22 = std::sqrt(3 - 0.25), l32 = 1 / l22, l33 = std::sqrt(2 - l32 * l32);
  const double r[9] = {l11, l21, 0, 0, l22, l32, 0, 0, l33};
  prob.residuals = [r](const double* x, double* e) {
    for (int i = 0; i < 3; ++i) e[i] = r[3 * i] * x[0] + r[3 * i + 1] * x[1] + r[3 * i + 2] * x[2] - i;
  };
  prob.jacobian = [r](const double*, double* j) { std::copy(r, r + 9, j); };
  OptimHarness h(prob, 'S', 'H');
  h.add_lower_bound(0, 1.0);
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0);
  OptimState& s = h.s();
  ASSERT_EQ(s.active_set->active_inequalities, 1);
  // After the run the procedure makes the full matrix again, rebuilds the
  // reduced system and inverts.
  s.callbacks.hessian(&s);
  s.callbacks.gradient(&s);
  std::memcpy(s.active_set->saved_xpx, s.xpx, static_cast<std::size_t>(s.xpx_bytes));
  ASSERT_EQ(compute_search_direction(&s), 1);
  ASSERT_EQ(invert_with_constraints(&s), 0);
  const double expect[3][3] = {{0, 0, 0}, {0, 0.4, -0.2}, {0, -0.2, 0.6}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(s.xpx[get_packed_index(i, j)], expect[i][j], 1e-12) << i << j;
  std::vector<double> v = {1, 2, 3};
  project_to_null_space(&s, v.data(), 3);
  EXPECT_NEAR(v[0], 0, 1e-15);
  EXPECT_NEAR(v[1], 2, 1e-15);
  EXPECT_NEAR(v[2], 3, 1e-15);
}

TEST(ConstrainedInverse, DependentSlotBeforeAnIndependentOne) {
  // Active slots: x1 >= 0, the same bound again (dependent), x2 >= 0. The
  // border must be made of the two independent gradients; the covariance
  // part is then Z (Z'HZ)^-1 Z' with Z = {e3}: 1 / H33 at (3, 3), zero
  // elsewhere.
  LsqProblem prob{"Diag", 3, 3, {-1, -1, 1}, {}, {}};
  prob.residuals = [](const double* x, double* e) { e[0] = 2 * x[0] + 1, e[1] = x[1] + 2, e[2] = 4 * x[2] - 3; };
  prob.jacobian = [](const double*, double* j) {
    const double r[9] = {2, 0, 0, 0, 1, 0, 0, 0, 4};
    std::copy(r, r + 9, j);
  };
  OptimHarness h(prob, 'S', 'H');
  h.add_lower_bound(0, 0.0);
  h.add_lower_bound(0, 0.0);
  h.add_lower_bound(1, 0.0);
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0) << h.s().status;
  OptimState& s = h.s();
  ASSERT_EQ(s.active_set->active_inequalities, 3);
  s.callbacks.hessian(&s);
  s.callbacks.gradient(&s);
  std::memcpy(s.active_set->saved_xpx, s.xpx, static_cast<std::size_t>(s.xpx_bytes));
  ASSERT_EQ(compute_search_direction(&s), 1);
  invert_with_constraints(&s);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j)
      EXPECT_NEAR(s.xpx[get_packed_index(i, j)], (i == 2 && j == 2) ? 1.0 / 16 : 0.0, 1e-14) << i << j;
}

TEST(History, ParameterChangeTextsAreBounded) {
  // The texts of the largest relative changes fit their 256-byte buffers
  // whatever the name's length.
  OptimHarness h(rosenbrock(), 'S', 'H');
  ASSERT_EQ(h.setup(), 0);
  OptimState& s = h.s();
  std::string long_name(400, 'n');
  const char* names[3] = {long_name.c_str(), "b", "Residual"};
  s.param_names = names;
  s.trace = 1;
  s.ppc = 0.125;
  s.ppc_index = 0;
  s.old_ppc = 0.5;
  s.old_ppc_index = 1;
  s.iteration = 2;
  OptimHostHooks hooks = host_optim_hooks();
  hooks.history_row = nullptr;
  s.hooks = &hooks;
  write_iteration_history(&s);
  EXPECT_EQ(std::string(s.ppc_text).size(), 255u);
  EXPECT_EQ(std::string(s.ppc_text).substr(0, 6), "0.125(");
  EXPECT_STREQ(s.rpc_text, "0.5(b)");
}

}  // namespace
}  // namespace kovdorv::testing
