// Small fits that show the engine's rules: which observations are used, a run
// stopped by MAXITER=, a parameter held at a bound, and the other convergence
// criteria.
#include <gtest/gtest.h>

#include <cmath>

#include "module/proc/fit.h"
#include "module/proc/tables.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

Columns decay_data() {
  Columns c;
  c.names = {"x", "y", "w"};
  const double noise[] = {0.02, -0.01, 0.015, -0.02, 0.01, 0.0, -0.015, 0.02, -0.005, 0.01};
  for (int i = 0; i < 10; ++i) {
    double x = 0.5 * i;
    c.rows.push_back({x, 3.0 * std::exp(-0.4 * x) + noise[i], 1.0});
  }
  return c;
}

FitResults run(const std::string& program, const std::vector<std::string>& names, const std::vector<double>& start,
               Columns data, ProcOptionsRun options = {}, std::vector<ParamBound> bounds = {}) {
  ProgramSource source(program, names, std::move(data));
  FitRequest req;
  req.options = options;
  req.names = names;
  req.start = start;
  req.bounds = std::move(bounds);
  FitResults r;
  EXPECT_EQ(fit_model(req, source, r), 0);
  return r;
}

// Missing values, zero and negative weights and observations where the program
// fails are read but not used; the estimates are those of the clean rows.
TEST(FitCases, UnusableObservationsAreSkipped) {
  kov::testing::ScopedHost host;
  const std::string program = "_weight_ = w;\nt = log(x + 4);\nmodel y = a*exp(-b*x) + t - t;";
  Columns clean = decay_data();
  Columns dirty = clean;
  dirty.rows.push_back({1.0, kNaN, 1.0});  // missing dependent
  dirty.rows.push_back({1.5, 2.0, 0.0});   // zero weight
  dirty.rows.push_back({2.0, 1.0, -1.0});  // negative weight
  dirty.rows.push_back({-5.0, 1.0, 1.0});  // log of a negative number: program error
  dirty.rows.push_back({kNaN, 1.0, 1.0});  // missing regressor
  FitResults a = run(program, {"a", "b"}, {1, 0.1}, clean);
  FitResults b = run(program, {"a", "b"}, {1, 0.1}, dirty);
  EXPECT_EQ(b.obs_read, 15);
  EXPECT_EQ(b.obs_used, 10);
  EXPECT_EQ(b.df[1], 8);
  for (int j = 0; j < 2; ++j) EXPECT_NEAR(b.estimates[j], a.estimates[j], 1e-9 * std::fabs(a.estimates[j]));
  EXPECT_NEAR(b.sse, a.sse, 1e-9 * a.sse);
}

// MAXITER=1: the run stops unconverged with status 4 and the tables'
// quantities still exist.
TEST(FitCases, IterationLimitGivesTheNotConvergedStatus) {
  kov::testing::ScopedHost host;
  ProcOptionsRun o;
  o.maxiter = 1;
  FitResults r = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, decay_data(), o);
  EXPECT_FALSE(r.converged);
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(std::isfinite(r.std_errors[0]));
}

// b <= 0.3 binds (the unconstrained estimate is about 0.4): b sits on the
// bound, a is the closed-form least-squares value for b fixed, the bound is
// active with a positive multiplier, and the model loses a degree of freedom.
TEST(FitCases, ActiveBoundHoldsTheParameter) {
  kov::testing::ScopedHost host;
  Columns data = decay_data();
  ParamBound bound;
  bound.param = 1;
  bound.value = 0.3;
  bound.upper = true;
  bound.text = "b <= 0.3";
  FitResults r = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, data, ProcOptionsRun{}, {bound});
  ASSERT_EQ(r.bound_active.size(), 1u);
  EXPECT_TRUE(r.bound_active[0]);
  EXPECT_NEAR(r.estimates[1], 0.3, 1e-10);
  double sey = 0, see = 0;
  for (const auto& row : data.rows) {
    double e = std::exp(-0.3 * row[0]);
    sey += e * row[1];
    see += e * e;
  }
  EXPECT_NEAR(r.estimates[0], sey / see, 1e-7);
  EXPECT_GT(r.multipliers[0], 0);
  EXPECT_EQ(r.active_count, 1);
  EXPECT_EQ(r.df[0], 1);
  EXPECT_EQ(r.df[1], 9);
  EXPECT_EQ(r.std_errors[1], 0.0);
  // a's standard error is that of the one-parameter model: s / sqrt(sum e^2).
  EXPECT_NEAR(r.std_errors[0], std::sqrt(r.sse / 9 / see), 1e-7);
}

// CONVERGEOBJ= and CONVERGEPARM= end the run at the same estimates.
TEST(FitCases, OtherCriteriaConverge) {
  kov::testing::ScopedHost host;
  FitResults base = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, decay_data());
  for (char criterion : {'S', 'P', 'B'}) {
    ProcOptionsRun o;
    o.criterion = criterion;
    o.converge = 1e-10;
    o.converge_parm = 1e-8;
    FitResults r = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, decay_data(), o);
    EXPECT_TRUE(r.converged) << criterion;
    EXPECT_NEAR(r.estimates[1], base.estimates[1], 1e-5) << criterion;
  }
}

// As many observations as parameters: no error degrees of freedom. Without
// SIGSQ= the standard errors, tests and limits are missing (not a p-value of
// 0); with SIGSQ= the standard errors exist, the tests use the normal
// distribution and the limits, which need a t quantile, are missing.
TEST(FitCases, NoErrorDegreesOfFreedom) {
  kov::testing::ScopedHost host;
  Columns two;
  two.names = {"x", "y"};
  two.rows = {{0.0, 3.0}, {1.0, 2.0}};
  FitResults r = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, two);
  EXPECT_EQ(r.df[1], 0);
  EXPECT_TRUE(std::isnan(r.std_errors[0]));
  EXPECT_TRUE(std::isnan(r.p_values[0]));
  ProcOptionsRun known;
  known.sigsq = 0.04;
  known.sigsq_given = true;
  FitResults k = run("model y = a*exp(-b*x);", {"a", "b"}, {1, 0.1}, two, known);
  ASSERT_TRUE(std::isfinite(k.std_errors[0]));
  const double z = k.estimates[0] / k.std_errors[0];
  EXPECT_NEAR(k.p_values[0], std::erfc(std::fabs(z) / std::sqrt(2.0)), 1e-12);
  EXPECT_TRUE(std::isnan(k.lower[0]) && std::isnan(k.upper[0]));
}

}  // namespace
}  // namespace kovdorv::e2e
