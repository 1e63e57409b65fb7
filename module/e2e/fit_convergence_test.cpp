// Convergence of the fit engine: the units of the data, the criteria of
// CONVERGEOBJ= and CONVERGEPARM=, the measure shown for METHOD=GRADIENT and
// the covariance under G4.
//
// The units of the data must not change a fit: the same exponential decay with
// the dependent variable multiplied by 1e-7 or 1e7, or with weights of 1e-13,
// gives the unscaled estimates times the scale, and R's nls() on the scaled
// data agrees (fixture scale/scale.json, made by scale/make_fixtures.R). A test
// of a sum of squares against a fixed small number would take the 1e-7 data
// (SSE 2.8e-15) for a perfect fit at the starting values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

struct ScaledFit {
  std::string label;
  double y_scale = 1, weight = 1;
  std::vector<double> estimate, std_error;
  double sse = 0;
};

std::vector<ScaledFit> load_fits(nlohmann::json& fixture) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/scale/scale.json");
  fixture = nlohmann::json::parse(in);
  std::vector<ScaledFit> out;
  for (const auto& f : fixture["fits"])
    out.push_back({f["case"], f["y_scale"], f["weight"], f["estimate"].get<std::vector<double>>(),
                   f["std_error"].get<std::vector<double>>(), f["sse"]});
  return out;
}

FitResults fit_scaled(const ScaledFit& c, const ProcOptionsRun& options) {
  Columns data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/expdecay.csv");
  data.names.push_back("w");
  for (auto& row : data.rows) {
    row[1] *= c.y_scale;
    row.push_back(c.weight);
  }
  const std::vector<std::string> names = {"a", "k", "c"};
  ProgramSource source("model y = a*exp(-k*x) + c;\n_weight_ = w;", names, data);
  FitRequest req;
  req.options = options;
  req.names = names;
  // The starting values in the units of the data.
  req.start = {10 * c.y_scale, 0.3, 1 * c.y_scale};
  req.has_weight = true;
  FitResults res;
  EXPECT_EQ(fit_model(req, source, res), 0);
  return res;
}

// Estimates in the units of the unscaled data (a and c divided by the scale).
std::vector<double> unscaled(const std::vector<double>& v, double scale) { return {v[0] / scale, v[1], v[2] / scale}; }

TEST(ScaleOfTheData, EstimatesFollowTheUnitsAndAgreeWithThePeer) {
  kov::testing::ScopedHost host;
  nlohmann::json fixture;
  const std::vector<ScaledFit> fits = load_fits(fixture);
  ASSERT_EQ(fits.size(), 4u);
  ProcOptionsRun tight;
  tight.method = FitMethod::Marquardt;
  tight.converge = 1e-8;
  tight.maxiter = 500;
  const ProcOptionsRun defaults;
  const FitResults reference = fit_scaled(fits[0], defaults);
  for (const ScaledFit& c : fits) {
    SCOPED_TRACE(c.label);
    // With the defaults: the same iterations as the unscaled data, the
    // estimates times the scale.
    const FitResults d = fit_scaled(c, defaults);
    EXPECT_TRUE(d.converged);
    EXPECT_EQ(d.iterations, reference.iterations);
    const std::vector<double> back = unscaled(d.estimates, c.y_scale);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(back[j], reference.estimates[j], 1e-9 * std::fabs(reference.estimates[j]));
    // Tight: R's nls on the same scaled data, to 1e-7.
    const FitResults t = fit_scaled(c, tight);
    EXPECT_TRUE(t.converged);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(t.estimates[j], c.estimate[j], 1e-7 * std::fabs(c.estimate[j])) << "estimate " << j;
      EXPECT_NEAR(t.std_errors[j], c.std_error[j], 1e-7 * std::fabs(c.std_error[j])) << "std error " << j;
    }
    EXPECT_NEAR(t.sse, c.sse, 1e-9 * c.sse);
  }
}

// A straight line: y = 1 + 2x + e with e orthogonal to (1, x), so that the
// least-squares line is exactly (1, 2) and its residual e.
Columns line_data() {
  Columns c;
  c.names = {"x", "y"};
  const double e[] = {1, -2, 0, 2, -1};  // sums of e and of x e are 0
  for (int i = 0; i < 5; ++i) c.rows.push_back({double(i), 1 + 2.0 * i + e[i]});
  return c;
}

FitResults fit_line(const ProcOptionsRun& options, std::vector<double> start = {0, 0}) {
  const std::vector<std::string> names = {"a", "b"};
  ProgramSource source("model y = a + b*x;", names, line_data());
  FitRequest req;
  req.options = options;
  req.names = names;
  req.start = std::move(start);
  FitResults res;
  EXPECT_EQ(fit_model(req, source, res), 0);
  return res;
}

// A bound that binds holds in every unit. The line y = 1 + 2x + e (above)
// with b >= 3: the constrained optimum is b = 3, a = mean(y - 3x) = -1, SSE =
// sum (2 - x + e)^2 = 20 on 5 - 2 + 1 = 4 degrees of freedom, so s^2 = 5,
// SE(a) = sqrt(s^2/5) = 1 and SE(b) = 0. The same fit with y in units c,
// weights w and b = s*phi (so phi >= 3c/s) must give phi = 3c/s, a = -c, SSE
// = 20 c^2 w, SE(a) = c, the bound active and its row in the bordered
// inverse. A feasibility tolerance in absolute units let phi sit at the
// unconstrained 2c/s whenever 3c/s was below 1e-10; a rank test of the
// bordered inverse in absolute units dropped the bound and the parameter it
// holds when c^2 w was tiny.
TEST(ScaleOfTheData, AnActiveBoundHoldsInEveryUnit) {
  kov::testing::ScopedHost host;
  struct Case {
    double c, w, s;
  };
  const Case cases[] = {{1, 1, 1},      {1, 1, 3e10},      {1, 1, 1e-9},      {1e-5, 1.35e-13, 1},
                        {1e5, 1e13, 1}, {2.2e-10, 1, 1e8}, {1e6, 1e-13, 1e-9}};
  for (const Case& k : cases) {
    char trace[96];
    std::snprintf(trace, sizeof trace, "c %g, w %g, s %g", k.c, k.w, k.s);
    SCOPED_TRACE(trace);
    Columns data = line_data();
    data.names.push_back("w");
    for (auto& row : data.rows) {
      row[1] *= k.c;
      row.push_back(k.w);
    }
    char program[160];
    std::snprintf(program, sizeof program, "model y = a + %.17g*phi*x;\n_weight_ = w;", k.s);
    const std::vector<std::string> names = {"a", "phi"};
    ProgramSource source(program, names, data);
    FitRequest req;
    req.names = names;
    req.start = {0, 3.5 * k.c / k.s};
    req.has_weight = true;
    ParamBound b;
    b.param = 1;
    b.value = 3 * k.c / k.s;
    b.text = "3 <= phi";
    b.name = "Bound0";
    req.bounds = {b};
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.bound_active.size(), 1u);
    EXPECT_EQ(r.bound_active[0], 1);
    EXPECT_NEAR(r.estimates[1] * k.s / k.c, 3, 1e-12);
    EXPECT_NEAR(r.estimates[0] / k.c, -1, 1e-9);
    EXPECT_NEAR(r.sse / (k.c * k.c * k.w), 20, 1e-8);
    EXPECT_EQ(r.df_error, 4);
    EXPECT_EQ(r.df_model, 0);  // two parameters, less the bound, less the constant (corrected)
    EXPECT_EQ(r.covariance_status, 0);
    ASSERT_EQ(r.std_errors.size(), 2u);
    EXPECT_NEAR(r.std_errors[0] / k.c, 1, 1e-8);
    EXPECT_EQ(r.std_errors[1], 0);
    ASSERT_EQ(r.multiplier_var.size(), 1u);
    EXPECT_TRUE(std::isfinite(r.multiplier_var[0]) && r.multiplier_var[0] > 0);
  }
}

// The objective and parameter criteria, applied by hand to the iterations
// the run reports: the first iteration k >= m (m = 1 without bounds) whose
// change from iteration k - 1 passes, the objective's relative to
// |f(k-1) + 1e-6|, a parameter's relative to its previous value; with both
// criteria the previous parameters are those of the last iteration whose
// objective test passed. The iteration that passes is not counted: the run
// reports k iterations.
Columns decay_data() {
  Columns c;
  c.names = {"x", "y"};
  const double noise[] = {0.02, -0.01, 0.015, -0.02, 0.01, 0.0, -0.015, 0.02, -0.005, 0.01};
  for (int i = 0; i < 10; ++i) c.rows.push_back({0.5 * i, 3.0 * std::exp(-0.4 * 0.5 * i) + noise[i]});
  return c;
}

int expected_iterations(const FitResults& r, char criterion, double c, double cp) {
  // The last row reported for each iteration.
  std::vector<std::vector<double>> h;
  for (const auto& row : r.history) {
    const auto k = static_cast<std::size_t>(row[0]);
    if (h.size() <= k) h.resize(k + 1);
    h[k] = row;
  }
  std::vector<double> previous(2, 0.0);
  for (std::size_t k = 0; k < h.size(); ++k) {
    const double f = h[k][3];
    const bool objective_ok = k >= 1 && std::fabs(f - h[k - 1][3]) / std::fabs(h[k - 1][3] + 1e-6) < c;
    if (criterion == 'S') {
      if (objective_ok) return static_cast<int>(k);
      continue;
    }
    if (criterion == 'B' && !objective_ok) continue;
    bool parameters_ok = true;
    for (int a = 0; a < 2; ++a) {
      const double old = previous[a];
      if (std::fabs((h[k][1 + a] - old) / (old != 0 ? old : 1.0)) > cp) parameters_ok = false;
    }
    previous = {h[k][1], h[k][2]};
    if (k >= 1 && parameters_ok) return static_cast<int>(k);
  }
  return -1;
}

TEST(ConvergenceCriteria, ObjectiveAndParameterCriteriaByTheIterationsReported) {
  kov::testing::ScopedHost host;
  struct Case {
    char criterion;
    double converge, converge_parm;
  };
  for (const Case c : {Case{'S', 1e-6, 0}, Case{'S', 1e-12, 0}, Case{'P', 1e-4, 1e-4}, Case{'P', 1e-7, 1e-7},
                       Case{'B', 1e-6, 1e-3}, Case{'B', 1e-3, 1e-8}}) {
    SCOPED_TRACE(std::string(1, c.criterion) + " " + std::to_string(c.converge) + " " +
                 std::to_string(c.converge_parm));
    const std::vector<std::string> names = {"a", "b"};
    ProgramSource source("model y = a*exp(-b*x);", names, decay_data());
    FitRequest req;
    req.options.criterion = c.criterion;
    req.options.converge = c.converge;
    req.options.converge_parm = c.converge_parm;
    req.names = names;
    req.start = {1, 0.1};
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    ASSERT_TRUE(r.converged) << "status " << r.status;
    const int k = expected_iterations(r, c.criterion, c.converge, c.converge_parm);
    EXPECT_GE(k, 2);
    EXPECT_EQ(r.iterations, k);
  }
}

// With CONVERGEOBJ= or CONVERGEPARM= deciding, the estimation summary's
// relative change of the objective is the optimiser's, which its own test
// alone computes: missing. Under NOHALVE, which hides the previous objective
// from the optimiser, it is the change over the last iteration, as it is
// under the default criterion.
TEST(ConvergenceCriteria, ObjectiveChangeOnlyFromTheDefaultCriterionOrNohalve) {
  kov::testing::ScopedHost host;
  struct Case {
    char criterion;
    bool halving, shown;
  };
  for (const Case c : {Case{'R', true, true}, Case{'S', true, false}, Case{'P', true, false}, Case{'B', true, false},
                       Case{'S', false, true}, Case{'B', false, true}}) {
    SCOPED_TRACE(std::string(1, c.criterion) + (c.halving ? "" : " NOHALVE"));
    const std::vector<std::string> names = {"a", "b"};
    ProgramSource source("model y = a*exp(-b*x);", names, decay_data());
    FitRequest req;
    req.options.criterion = c.criterion;
    req.options.converge = 1e-6;
    req.options.converge_parm = 1e-4;
    req.options.halving = c.halving;
    req.names = names;
    req.start = {1, 0.1};
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    ASSERT_TRUE(r.converged) << "status " << r.status;
    EXPECT_EQ(std::isfinite(r.objective_change), c.shown) << r.objective_change;
    if (c.shown) {
      EXPECT_GE(r.objective_change, 0);
    }
  }
}

// METHOD=GRADIENT steps along the gradient; the R it shows is the relative
// offset of the Gauss-Newton step at its estimates, |P r| / |r|. For the
// line at (a, b) = (1, 2) + (da, db): P r = -(da + db x), |r|^2 = 10 + |P r|^2.
TEST(ConvergenceCriteria, GradientShowsTheRelativeOffset) {
  kov::testing::ScopedHost host;
  ProcOptionsRun o;
  o.method = FitMethod::Gradient;
  o.maxiter = 3;
  const FitResults r = fit_line(o);
  const double da = r.estimates[0] - 1, db = r.estimates[1] - 2;
  double pr2 = 0;
  for (int i = 0; i < 5; ++i) pr2 += (da + db * i) * (da + db * i);
  const double expected = std::sqrt(pr2 / (10 + pr2));
  ASSERT_GT(expected, 1e-6) << "three steepest-descent steps do not reach the line";
  EXPECT_NEAR(r.measure_r, expected, 1e-9 * expected);
  // Given the iterations it needs, it converges to the line.
  o.maxiter = 10000;
  const FitResults done = fit_line(o);
  EXPECT_TRUE(done.converged);
  EXPECT_LT(done.measure_r, o.converge);
  EXPECT_NEAR(done.estimates[1], 2, 1e-4);
}

// G4: a model with aliased parameters (y = a b x) gets the Moore-Penrose
// inverse of J'J for its covariance: every parameter has a standard error,
// and the inverse is the pseudo-inverse (J'J A J'J = J'J, A symmetric).
TEST(ConvergenceCriteria, G4GivesTheMoorePenroseCovariance) {
  kov::testing::ScopedHost host;
  const std::vector<std::string> names = {"a", "b"};
  ProgramSource source("model y = a*b*x;", names, line_data());
  FitRequest req;
  req.options.g4_inverse = true;
  req.names = names;
  req.start = {1, 1};
  FitResults r;
  ASSERT_EQ(fit_model(req, source, r), 0);
  const double a = r.estimates[0], b = r.estimates[1];
  double sxx = 0;
  for (int i = 0; i < 5; ++i) sxx += double(i) * i;
  // J'J = sxx v v' with v = (b, a): rank 1. A is a generalised inverse of it
  // (J'J A J'J = J'J) and the Moore-Penrose one, v v' / (sxx |v|^4).
  const double m[2][2] = {{sxx * b * b, sxx * a * b}, {sxx * a * b, sxx * a * a}};
  double mam[2][2] = {{0, 0}, {0, 0}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k)
        for (int l = 0; l < 2; ++l) mam[i][j] += m[i][k] * r.inverse[k * 2 + l] * m[l][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(mam[i][j], m[i][j], 1e-9 * sxx * (a * a + b * b));
  const double v2 = a * a + b * b;
  EXPECT_NEAR(r.inverse[0], b * b / (sxx * v2 * v2), 1e-9 * std::fabs(r.inverse[0]));
  EXPECT_TRUE(std::isfinite(r.std_errors[0]));
  EXPECT_TRUE(std::isfinite(r.std_errors[1]));
}

}  // namespace
}  // namespace kovdorv::e2e
