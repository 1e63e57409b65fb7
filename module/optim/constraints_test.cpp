// Constrained problems with closed-form solutions and multipliers, through
// the harness: the point, the active set and the first-order multipliers, and
// the KKT conditions at the answer (half gradient E'e = sum mu_j a_j over the
// active constraints, mu_j >= 0 for inequalities, every constraint holds).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "module/optim/mgh_problems.h"
#include "module/optim/optim_harness.h"
#include "module/optim/optim_io.h"
#include "module/rng/lcg_normal.h"

namespace kovdorv::testing {
namespace {

// Sum of (x_i - c_i)^2: the unconstrained minimum is c.
LsqProblem separable(std::vector<double> c, std::vector<double> start) {
  const int p = static_cast<int>(c.size());
  LsqProblem prob{"Separable", p, p, std::move(start), {}, {}};
  prob.residuals = [c](const double* x, double* e) {
    for (std::size_t i = 0; i < c.size(); ++i) e[i] = x[i] - c[i];
  };
  prob.jacobian = [p](const double*, double* j) {
    for (int i = 0; i < p * p; ++i) j[i] = (i % (p + 1) == 0) ? 1.0 : 0.0;
  };
  return prob;
}

// e = (x1 - x2 - 1, 0.1 (x2 - 1)): the unconstrained minimum is (2, 1).
// Under x1 <= 1 the answer is (1, 1/101) with sum of squares 1/101 and
// multiplier 1/101 (half gradient (-1/101, 0) against the bound's (-1, 0)).
// Along x1 = 1 from x2 = -0.5 the half gradient (0.5, -0.515) points away
// from the bound, so its first-order multiplier is negative there, while
// the Gauss-Newton step (1, 1.5) runs into it.
LsqProblem sheared(std::vector<double> start) {
  LsqProblem prob{"Sheared", 2, 2, std::move(start), {}, {}};
  prob.residuals = [](const double* x, double* e) {
    e[0] = x[0] - x[1] - 1;
    e[1] = 0.1 * (x[1] - 1);
  };
  prob.jacobian = [](const double*, double* j) {
    j[0] = 1, j[1] = -1;
    j[2] = 0, j[3] = 0.1;
  };
  return prob;
}

// The KKT conditions at the end of a run.
void expect_kkt(OptimHarness& h, double tol) {
  OptimState& s = h.s();
  ActiveSetWork* as = s.active_set;
  const int p = s.param_count, m = active_count(&s);
  const std::vector<double> x = h.params();
  std::vector<double> g = h.half_gradient(x);
  for (int j = 0; j < m; ++j) {
    if (j >= as->equality_count) {
      EXPECT_GE(as->multipliers[j], -tol) << "slot " << j;
    }
    EXPECT_NEAR(s.active_values[j], 0.0, 1e-9) << "slot " << j;
    for (int i = 0; i < p; ++i) g[i] -= as->multipliers[j] * as->active_gradients[j][i];
  }
  for (int i = 0; i < p; ++i) EXPECT_NEAR(g[i], 0.0, tol) << "component " << i;
  for (int i = 0; i < as->inequality_entries; ++i) EXPECT_GE(*s.inequality_list[i]->value_slot, -1e-9);
}

TEST(Bounds, BoundActiveAtTheOptimum) {
  for (char kind : {'S', 'M'}) {
    OptimHarness h(separable({1, -2, 3}, {0.5, 1, 0.5}), kind, 'H');
    h.add_lower_bound(1, 0.0);
    ASSERT_EQ(h.setup(), 0);
    ASSERT_EQ(h.run(), 0) << kind << " status " << h.s().status;
    const std::vector<double> x = h.params();
    EXPECT_NEAR(x[0], 1, 1e-8);
    EXPECT_NEAR(x[1], 0, 1e-9);
    EXPECT_NEAR(x[2], 3, 1e-8);
    ASSERT_EQ(h.s().active_set->active_inequalities, 1);
    EXPECT_NEAR(h.s().active_set->multipliers[0], 2.0, 1e-7);  // half gradient at x2 = 0
    expect_kkt(h, 1e-7);
  }
}

TEST(Bounds, RedundantAndDuplicateBounds) {
  // x1 >= 0 twice and x2 >= 0 from a start that violates all three; x1 <= 10
  // never binds. The duplicate is dependent ('0', multiplier 0); the null
  // space is x3 alone even though the dependent slot comes before x2's.
  OptimHarness h(separable({-1, -2, 3}, {-1, -1, 0.5}), 'S', 'H');
  h.add_lower_bound(0, 0.0);
  h.add_lower_bound(0, 0.0);
  h.add_upper_bound(0, 10.0);
  h.add_lower_bound(1, 0.0);
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0) << "status " << h.s().status;
  const std::vector<double> x = h.params();
  EXPECT_NEAR(x[0], 0, 1e-9);
  EXPECT_NEAR(x[1], 0, 1e-9);
  EXPECT_NEAR(x[2], 3, 1e-8);
  ActiveSetWork* as = h.s().active_set;
  ASSERT_EQ(as->active_inequalities, 3);
  EXPECT_EQ(std::string(as->active_letters, as->active_letters + 3), "101");
  EXPECT_EQ(as->active_rank, 2);
  EXPECT_NEAR(as->multipliers[0], 1.0, 1e-7);
  EXPECT_EQ(as->multipliers[1], 0.0);
  EXPECT_NEAR(as->multipliers[2], 2.0, 1e-7);
  EXPECT_EQ(h.s().inequality_list[2]->status_letter, '0');  // the upper bound
  expect_kkt(h, 1e-7);
}

TEST(Bounds, InfeasibleStartIsRestoredThenReleased) {
  // The start violates x2 >= 0; the restored start has it active, but at the
  // optimum (1, 2, 3) it does not bind (its multiplier turns negative) and
  // it is released. Every step search restores the same start, on the
  // bound; under the golden section the restoration halves its steps, as
  // that search keeps no trial value for it to read (it read a stale one and
  // stopped outside the region, at x2 = -6.6e-4).
  for (char mode : {'H', 'G', 'C', 'Q'}) {
    OptimHarness h(separable({1, 2, 3}, {0, -5, 0}), 'S', mode);
    h.add_lower_bound(1, 0.0);
    ASSERT_EQ(h.setup(), 0);
    ASSERT_EQ(h.run(), 0) << mode << " status " << h.s().status;
    ASSERT_FALSE(h.report_params.empty());
    EXPECT_NEAR(h.report_params[0][1], 0.0, 1e-12) << mode;  // the restored start
    // The golden section places a step only to its bracket's width (0.001
    // relative), so its iterations stop farther from the optimum.
    const double tol = mode == 'G' ? 1e-6 : 1e-8;
    const std::vector<double> x = h.params();
    EXPECT_NEAR(x[0], 1, tol) << mode;
    EXPECT_NEAR(x[1], 2, tol) << mode;
    EXPECT_NEAR(x[2], 3, tol) << mode;
    EXPECT_EQ(h.s().active_set->active_inequalities, 0) << mode;
    expect_kkt(h, 10 * tol);
  }
}

TEST(Bounds, GeneralLinearInequality) {
  // x1 + x2 <= 1 with the unconstrained minimum at (1, 1): the answer is
  // (0.5, 0.5) with multiplier 0.5.
  OptimHarness h(separable({1, 1}, {0, 0}), 'S', 'H');
  h.add_constraint({{0, 1}, {-1.0, -1.0}, -1.0, true, "sum"});
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0) << "status " << h.s().status;
  const std::vector<double> x = h.params();
  EXPECT_NEAR(x[0], 0.5, 1e-8);
  EXPECT_NEAR(x[1], 0.5, 1e-8);
  EXPECT_NEAR(h.s().active_set->multipliers[0], 0.5, 1e-7);
  expect_kkt(h, 1e-7);
}

TEST(Bounds, RosenbrockWithAnUpperBound) {
  // x1 <= 0.5: the answer is (0.5, 0.25) with sum of squares 0.25 and
  // multiplier 0.5 (half gradient (-0.5, 0) against the bound's (-1, 0)).
  for (char kind : {'S', 'M'}) {
    OptimHarness h(rosenbrock(), kind, 'H');
    h.add_upper_bound(0, 0.5);
    ASSERT_EQ(h.setup(), 0);
    ASSERT_EQ(h.run(), 0) << kind << " status " << h.s().status;
    const std::vector<double> x = h.params();
    EXPECT_NEAR(x[0], 0.5, 1e-9);
    EXPECT_NEAR(x[1], 0.25, 1e-7);
    EXPECT_NEAR(h.s().objective, 0.25, 1e-12);
    // Converged to R < 1e-6: the multiplier and the Lagrangian gradient are
    // that close.
    EXPECT_NEAR(h.s().active_set->multipliers[0], 0.5, 2e-5);
    expect_kkt(h, 2e-5);
  }
}

TEST(Bounds, StepsBlockedByABoundNearTheStart) {
  // Started just inside x1 <= 1 (or on it), every Gauss-Newton step runs
  // into the bound and is halved to a point inside, where the bound's
  // multiplier is still negative. Taking the bound in only when the
  // multiplier says so, the fit crept along the bound by ever shorter steps
  // and ended at the iteration limit (or reached the answer only after the
  // steps vanished below rounding). Once the point lies on the bound the
  // bound must stay active, and the fit ends at the constrained minimum well
  // within 10 iterations.
  for (double gap : {1e-6, 1e-8, 0.0}) {
    for (char kind : {'S', 'G'}) {
      SCOPED_TRACE(std::string("gap ") + std::to_string(gap) + " kind " + kind);
      OptimHarness h(sheared({1 - gap, -0.5}), kind, 'H');
      h.add_upper_bound(0, 1.0);
      h.s().max_iter = 10;
      ASSERT_EQ(h.setup(), 0);
      ASSERT_EQ(h.run(), 0) << "status " << h.s().status << " at iteration " << h.s().iteration;
      const std::vector<double> x = h.params();
      EXPECT_NEAR(x[0], 1, 1e-10);
      EXPECT_NEAR(x[1], 1.0 / 101, 1e-9);
      EXPECT_NEAR(h.s().objective, 1.0 / 101, 1e-14);
      ASSERT_EQ(h.s().active_set->active_inequalities, 1);
      EXPECT_NEAR(h.s().active_set->multipliers[0], 1.0 / 101, 1e-9);
      expect_kkt(h, 1e-9);
    }
  }
}

TEST(Bounds, EveryDirectionConstrained) {
  // Both bounds bind: no reduced system exists (rank = p); the step is the
  // correction alone and the answer is the corner (0, 0) with multipliers
  // (1, 2).
  OptimHarness h(separable({-1, -2}, {3, 4}), 'S', 'H');
  h.add_lower_bound(0, 0.0);
  h.add_lower_bound(1, 0.0);
  ASSERT_EQ(h.setup(), 0);
  ASSERT_EQ(h.run(), 0) << "status " << h.s().status;
  EXPECT_NEAR(h.params()[0], 0, 1e-9);
  EXPECT_NEAR(h.params()[1], 0, 1e-9);
  ASSERT_EQ(h.s().active_set->active_rank, 2);
  for (int j = 0; j < 2; ++j) {
    const double expected = std::string(h.s().active_list[j]->name) == "lo0" ? 1.0 : 2.0;
    EXPECT_NEAR(h.s().active_set->multipliers[j], expected, 1e-9);
  }
  expect_kkt(h, 1e-9);
}

TEST(Bounds, MultiplierVectorsAreLabelledByConstraint) {
  // Every active constraint's multiplier carries that constraint's own name
  // (there is one projection name per parameter, not per constraint).
  static std::vector<std::string> labels;
  labels.clear();
  OptimHostHooks hooks = host_optim_hooks();
  hooks.vector = [](OptimState*, const char*, const char* object, int, const double*, int n, const char* const* names,
                    const char*) {
    if (std::string(object) == "FirstLagrMultEst")
      for (int i = 0; i < n; ++i) labels.push_back(names[i]);
  };
  OptimHarness h(separable({-1, -2, 3}, {-1, -1, 0}), 'S', 'H');
  h.add_lower_bound(0, 0.0);
  h.add_lower_bound(1, 0.0);
  h.s().print_details = 1;
  h.s().hooks = &hooks;
  ASSERT_EQ(h.setup(), 0);
  h.run();
  ASSERT_GE(labels.size(), 2u);
  EXPECT_EQ(labels[0], "lo0");
  EXPECT_EQ(labels[1], "lo1");
}

TEST(ConstraintPass, ViolationThresholdTiesActiveAndNonFinite) {
  // Bounds x1 >= 0, x2 >= 0, x3 >= 0 evaluated at chosen points.
  OptimHarness h(separable({0, 0, 0}, {0, 0, 0}), 'S', 'H');
  for (int k = 0; k < 3; ++k) h.add_lower_bound(k, 0.0);
  ASSERT_EQ(h.setup(), 0);
  h.prepare_run();
  OptimState& s = h.s();
  auto at = [&](double a, double b, double c) {
    s.params[0] = a, s.params[1] = b, s.params[2] = c;
    return evaluate_constraints(&s);
  };
  // Exactly at minus the tolerance: not violated; just below: violated.
  ASSERT_EQ(at(-1e-10, 0, 0), 0);
  EXPECT_EQ(s.active_set->violation_found, 0);
  ASSERT_EQ(at(-1.01e-10, 0, 0), 0);
  EXPECT_EQ(s.active_set->violation_found, 1);
  EXPECT_EQ(s.inequality_list[0]->status_letter, 'v');
  // Two equally most negative values: the first is named.
  ASSERT_EQ(at(0, -2, -2), 0);
  EXPECT_EQ(s.active_set->most_violated, 1);
  EXPECT_EQ(s.inequality_list[0]->status_letter, '0');  // re-marked as satisfied
  // An active inequality below its bound is neither re-marked nor counted.
  s.inequality_list[1]->status_letter = '1';
  s.active_list[0] = s.inequality_list[1];
  s.active_set->active_inequalities = 1;
  ASSERT_EQ(at(0, -2, 0), 0);
  EXPECT_EQ(s.active_set->violation_found, 0);
  EXPECT_EQ(s.inequality_list[1]->status_letter, '1');
  EXPECT_EQ(s.active_values[0], -2);
  EXPECT_EQ(check_constraint_violations(&s), 2.0);
  // A value that is not finite fails, even on an inactive constraint.
  EXPECT_EQ(at(0, 0, std::nan("")), 1);
  EXPECT_EQ(check_constraint_violations(&s), 1.7976931348623157e308);
}

TEST(Activation, GuardsAndUndo) {
  // x2 >= 0 with the minimum of the objective at x2 = -2.
  auto make = [](char kind) {
    auto h = std::make_unique<OptimHarness>(separable({1, -2}, {1, 0}), kind, 'H');
    h->add_lower_bound(1, 0.0);
    EXPECT_EQ(h->setup(), 0);
    h->prepare_run();
    OptimState& s = h->s();
    std::copy(s.params, s.params + 2, s.base_params);
    s.need_derivatives = 1;
    EXPECT_EQ(evaluate_objective(&s), 0);
    s.old_objective = s.objective;
    s.old_obs_used = s.obs_used;
    return h;
  };
  {
    // A Marquardt step with lambda below 1 never activates.
    auto h = make('M');
    h->s().active_set->lambda = 0.5;
    activate_constraint(0, &h->s());
    EXPECT_EQ(h->s().active_set->active_inequalities, 0);
  }
  {
    // A step that moved the parameters by more than 0.1 per cent on average
    // does not activate.
    auto h = make('S');
    h->s().params[0] = 2;
    activate_constraint(0, &h->s());
    EXPECT_EQ(h->s().active_set->active_inequalities, 0);
  }
  {
    // With no tries allowed every call activates, and nothing is undone.
    auto h = make('S');
    h->s().max_subiter = 0;
    activate_constraint(0, &h->s());
    EXPECT_EQ(h->s().active_set->active_inequalities, 1);
    EXPECT_EQ(h->s().active_set->active_set_changed, 1);
  }
  {
    // Started on the bound with a gradient pushing away from it (multiplier
    // -1 for x2 >= 0 when the minimum is at x2 = +1): the activation is
    // taken out again, the parameters are where they were.
    auto h = std::make_unique<OptimHarness>(separable({1, 1}, {1, 0}), 'S', 'H');
    h->add_lower_bound(1, 0.0);
    ASSERT_EQ(h->setup(), 0);
    h->prepare_run();
    OptimState& s = h->s();
    std::copy(s.params, s.params + 2, s.base_params);
    s.need_derivatives = 1;
    ASSERT_EQ(evaluate_objective(&s), 0);
    s.old_objective = s.objective;
    s.old_obs_used = s.obs_used;
    activate_constraint(0, &s);
    EXPECT_EQ(s.active_set->active_inequalities, 0);
    EXPECT_EQ(s.inequality_list[0]->status_letter, '0');
    EXPECT_EQ(h->params(), (std::vector<double>{1, 0}));
    EXPECT_EQ(s.active_set->active_set_changed, 1);
  }
}

TEST(Activation, StepBlockedByABoundThePointLiesOn) {
  // The sheared problem at x2 = -0.5, x1 <= 1, with the Gauss-Newton step
  // d = (-1, -1.5) (x = x0 - alpha d runs into the bound) or its opposite.
  // The bound's first-order multiplier is -0.5 at every point here, which
  // takes an activation out again, unless the point already lay on the bound
  // (to the feasibility tolerance, 1e-10) and the step runs into it: then no
  // step along d can move, and the bound stays active.
  const struct {
    const char* name;
    double x1;
    double direction;
    bool stays;
  } cases[] = {
      {"on the bound, step into it", 1.0, 1.0, true},
      {"inside the tolerance, step into it", 1.0 - 5e-11, 1.0, true},
      {"beyond within the tolerance, step into it", 1.0 + 5e-11, 1.0, true},
      {"on the bound, step away from it", 1.0, -1.0, false},
      {"1e-6 inside, step into it", 1.0 - 1e-6, 1.0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OptimHarness h(sheared({c.x1, -0.5}), 'S', 'H');
    h.add_upper_bound(0, 1.0);
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    OptimState& s = h.s();
    std::copy(s.params, s.params + 2, s.base_params);
    s.active_set->step_vector[0] = -c.direction;
    s.active_set->step_vector[1] = -1.5 * c.direction;
    s.need_derivatives = 1;
    ASSERT_EQ(evaluate_objective(&s), 0);
    s.old_objective = s.objective;
    s.old_obs_used = s.obs_used;
    activate_constraint(0, &s);
    EXPECT_EQ(s.active_set->active_inequalities, c.stays ? 1 : 0);
    EXPECT_EQ(s.inequality_list[0]->status_letter, c.stays ? '1' : '0');
    // Within the tolerance the bound holds already: the point stays.
    EXPECT_EQ(h.params(), (std::vector<double>{c.x1, -0.5}));
    if (c.stays) {
      EXPECT_NEAR(s.active_set->multipliers[0], -0.5, 1e-9);
    }
  }
}

TEST(FeasibleStart, RestorationSearchesWithTheStepSearchAskedFor) {
  // From x2 = -5 against x2 >= 0 with no step halvings left (MAXSUBIT=0):
  // halving, the golden section (which halves in the restoration) and the
  // cubic search take the full correction at once; the quadratic search
  // accepts no point on its last permitted trial, so its restoration stops.
  for (char mode : {'H', 'G', 'C', 'Q'}) {
    OptimHarness h(separable({1, 2, 3}, {0, -5, 0}), 'S', mode);
    h.s().max_subiter = 0;
    h.add_lower_bound(1, 0.0);
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    const int restored = check_feasible_start(&h.s());
    EXPECT_EQ(restored, mode == 'Q' ? 0 : 1) << mode;
    if (restored != 0) {
      EXPECT_NEAR(h.params()[1], 0.0, 1e-12) << mode;
    }
    EXPECT_EQ(h.s().line_search.mode, mode) << mode;
  }
}

TEST(FeasibleStart, DegenerateEqualityIsPerturbedReproducibly) {
  // An equality whose gradient is zero at the start gives no direction: its
  // parameter moves by the first normal deviate of seed 123.
  for (int run = 0; run < 2; ++run) {
    OptimHarness h(separable({1, 2}, {0.25, 0.5}), 'S', 'H');
    h.add_constraint({{0}, {0.0}, 1.0, false, "flat"});
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    EXPECT_EQ(check_feasible_start(&h.s()), 0);  // it cannot be satisfied
    std::uint32_t seed = 123;
    const double deviate = draw_normal_box_muller(&seed);
    EXPECT_NEAR(deviate, -0.3265929156277881, 1e-15);
    EXPECT_DOUBLE_EQ(h.params()[0], 0.25 + deviate);
    EXPECT_DOUBLE_EQ(h.params()[1], 0.5);
  }
}

// A state with x1 >= 0 and x2 >= 0 active, H = I and the step d = (-1, 0)
// taken with alpha 1: the first-order multipliers are the gradient, the
// second-order ones the gradient predicted after the step, g - H d.
struct Release : ::testing::Test {
  OptimHarness h{separable({0, 0}, {0, 0})};
  void SetUp() override {
    h.add_lower_bound(0, 0.0);
    h.add_lower_bound(1, 0.0);
    ASSERT_EQ(h.setup(), 0);
    h.prepare_run();
    OptimState& s = h.s();
    s.active_list[0] = s.inequality_list[0];
    s.active_list[1] = s.inequality_list[1];
    s.inequality_list[0]->status_letter = s.inequality_list[1]->status_letter = '1';
    s.active_set->active_inequalities = 2;
    double* saved = s.active_set->saved_xpx;
    saved[0] = 1, saved[1] = 0, saved[2] = 1;
    s.active_set->step_vector[0] = -1;
    s.active_set->step_vector[1] = 0;
    s.line_search.prev_step = 1;
    s.converge = 1e-5;
    s.corner = 1;
  }
  void gradient(double g0, double g1) {
    h.s().grad_row[0] = g0;
    h.s().grad_row[1] = g1;
    ASSERT_EQ(factor_active_constraints(&h.s()), 0);
  }
};

TEST_F(Release, EstimatesMustAgreeUnlessConverged) {
  // Slot 0: first -2, second -1 (relative disagreement 0.5 > 0.1); slot 1
  // has first 0 and does not count.
  gradient(-2, 0);
  h.s().rel_offset = 0.5;  // not converged
  release_constraint(&h.s());
  EXPECT_EQ(h.s().active_set->active_inequalities, 2);
  h.s().rel_offset = 1e-6;  // converged: released
  release_constraint(&h.s());
  EXPECT_EQ(h.s().active_set->active_inequalities, 1);
  EXPECT_EQ(h.s().inequality_list[0]->status_letter, '0');
  EXPECT_EQ(h.s().active_list[0], h.s().inequality_list[1]);
  EXPECT_EQ(h.s().active_set->active_set_changed, 1);
}

TEST_F(Release, MostNegativeEstimateWinsAcrossBothEstimates) {
  // (first, second) = (-1, 0) on slot 0 and (-0.5, -0.5) on slot 1: slot 0
  // becomes the candidate at 0, slot 1 takes over at -0.5.
  gradient(-1, -0.5);
  EXPECT_NEAR(h.s().active_set->second_multipliers[1], -0.5, 0);
  h.s().rel_offset = 1e-6;
  release_constraint(&h.s());
  ASSERT_EQ(h.s().active_set->active_inequalities, 1);
  EXPECT_EQ(h.s().active_list[0], h.s().inequality_list[0]);
}

TEST(Factorisation, SingleConstraintMultiplierAndDependentSlots) {
  // One active constraint a = (3, 4) against the gradient g = (1, 2): the
  // multiplier is a.g / a.a = 11/25. A second, identical constraint is
  // dependent: letter '0', multiplier 0, rank 1.
  OptimHarness h(separable({0, 0}, {2, 3}), 'S', 'H');
  h.add_constraint({{0, 1}, {3.0, 4.0}, 100.0, true, "a"});
  h.add_constraint({{0, 1}, {3.0, 4.0}, 100.0, true, "b"});
  ASSERT_EQ(h.setup(), 0);
  h.prepare_run();
  OptimState& s = h.s();
  ActiveSetWork* as = s.active_set;
  s.active_list[0] = s.inequality_list[0];
  s.active_list[1] = s.inequality_list[1];
  as->active_inequalities = 2;
  s.grad_row[0] = 1;
  s.grad_row[1] = 2;
  ASSERT_EQ(factor_active_constraints(&s), 0);
  EXPECT_EQ(std::string(as->active_letters, as->active_letters + 2), "10");
  EXPECT_EQ(as->active_rank, 1);
  EXPECT_NEAR(as->multipliers[0], 11.0 / 25.0, 1e-15);
  EXPECT_EQ(as->multipliers[1], 0.0);
  // Without a valid factorisation nothing is estimated.
  as->factor_valid = 0;
  as->multipliers[0] = 7;
  EXPECT_EQ(estimate_first_multipliers(&s), 0);
  EXPECT_EQ(as->multipliers[0], 7);
}

// The free directions of the active constraints follow the parameters: a
// parameter no active constraint touches is a direction of its own, and the
// constrained ones move together as the constraints leave them (b6 <= b7:
// (e6 + e7) / sqrt 2). The reflections of the factorisation put x0, which
// no constraint touches, into two directions mixed with x6 and x7: columns
// of very different scales then become two nearly equal columns of the
// reduced cross products, and the sweep left one of them out.
TEST(NullSpace, FreeDirectionsFollowTheParameters) {
  const double h = std::sqrt(0.5), t = std::sqrt(1.0 / 3);
  struct Row {
    const char* what;
    std::vector<LinearConstraint> active;
    std::vector<std::vector<double>> basis;  // in the order of their parameters
  };
  auto unit = [](int j) {
    std::vector<double> e(8, 0.0);
    e[j] = 1;
    return e;
  };
  auto along = [](std::vector<int> params, double v) {
    std::vector<double> e(8, 0.0);
    for (int j : params) e[j] = v;
    return e;
  };
  const LinearConstraint tie67{{6, 7}, {-1.0, 1.0}, 0.0, true, "x6 <= x7"};
  const LinearConstraint tie56{{5, 6}, {-1.0, 1.0}, 0.0, true, "x5 <= x6"};
  const LinearConstraint low0{{0}, {1.0}, 4.0, true, "x0 >= 4"};
  const LinearConstraint low7{{7}, {1.0}, 0.0, true, "x7 >= 0"};
  const Row rows[] = {
      {"x6 <= x7", {tie67}, {unit(0), unit(1), unit(2), unit(3), unit(4), unit(5), along({6, 7}, h)}},
      {"x7 >= 0", {low7}, {unit(0), unit(1), unit(2), unit(3), unit(4), unit(5), unit(6)}},
      {"x0 >= 4, x6 <= x7", {low0, tie67}, {unit(1), unit(2), unit(3), unit(4), unit(5), along({6, 7}, h)}},
      {"x5 <= x6 <= x7", {tie56, tie67}, {unit(0), unit(1), unit(2), unit(3), unit(4), along({5, 6, 7}, t)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    OptimHarness h8(separable(std::vector<double>(8, 0.0), std::vector<double>(8, 1.0)), 'S', 'H');
    for (const LinearConstraint& c : row.active) h8.add_constraint(c);
    ASSERT_EQ(h8.setup(), 0);
    h8.prepare_run();
    OptimState& s = h8.s();
    ActiveSetWork* as = s.active_set;
    for (std::size_t j = 0; j < row.active.size(); ++j) s.active_list[j] = s.inequality_list[j];
    as->active_inequalities = static_cast<int>(row.active.size());
    ASSERT_EQ(factor_active_constraints(&s), 0);
    ASSERT_EQ(compute_search_direction(&s), 1);
    ASSERT_EQ(as->null_basis_count, static_cast<int>(row.basis.size()));
    for (std::size_t k = 0; k < row.basis.size(); ++k)
      for (int j = 0; j < 8; ++j) EXPECT_NEAR(as->null_basis[k][j], row.basis[k][j], 1e-15) << k << ", " << j;
  }
}

}  // namespace
}  // namespace kovdorv::testing
