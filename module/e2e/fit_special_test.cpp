// Fits with the model program's own loss, residual and cross-product weight
// (_LOSS_, _RESID_, _WGTJPJ_), and with a bound between two parameters that
// is active at the solution; checked against scipy / numpy results stored
// beside the data (special/make_fixtures.py) and against closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include <nlohmann/json.hpp>

#include "module/abi/program_records.h"
#include "module/proc/fit.h"
#include "platform/lang/program.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

// Runs the program one observation at a time and also reads the special
// variables the program assigns (_LOSS_, _RESID_, _WGTJPJ_) from their cells.
class SpecialSource : public ProgramSource {
 public:
  SpecialSource(const std::string& program, const std::vector<std::string>& params, Columns data)
      : ProgramSource(program, params, std::move(data)) {
    set_blocks(false);
    std::string lower = program;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto bind = [&](const char* n) { return lower.find(n) != std::string::npos ? compiled().find(n) : nullptr; };
    loss_ = bind("_loss_");
    resid_ = bind("_resid_");
    wgtjpj_ = bind("_wgtjpj_");
  }

  ObservationKind next(bool derivatives, ObservationValues& out) override {
    const ObservationKind k = ProgramSource::next(derivatives, out);
    if (k != ObservationKind::Used) return k;
    out.has_loss = loss_ != nullptr;
    out.has_resid = resid_ != nullptr;
    out.has_wgtjpj = wgtjpj_ != nullptr;
    if (loss_) out.loss = *loss_->value;
    if (resid_) out.resid = *resid_->value;
    out.wgtjpj = wgtjpj_ ? *wgtjpj_->value : out.weight;
    return k;
  }

 private:
  HostSymbol *loss_ = nullptr, *resid_ = nullptr, *wgtjpj_ = nullptr;
};

std::string dir() { return std::string(KOV_E2E_DIR) + "/special/"; }

nlohmann::json fixture(const std::string& name) {
  std::ifstream in(dir() + name + ".json");
  return nlohmann::json::parse(in);
}

FitResults fit(const std::string& program, const std::vector<std::string>& names, const std::vector<double>& start,
               Columns data, std::vector<ParamBound> bounds = {}, ProcOptionsRun options = {}) {
  SpecialSource source(program, names, std::move(data));
  FitRequest req;
  req.options = options;
  req.names = names;
  req.start = start;
  req.bounds = std::move(bounds);
  req.has_loss = program.find("_loss_") != std::string::npos;
  req.has_weight = program.find("_weight_") != std::string::npos;
  FitResults r;
  EXPECT_EQ(fit_model(req, source, r), 0);
  return r;
}

void expect_rel(double value, double truth, double tolerance, const char* what) {
  EXPECT_NEAR(value, truth, tolerance * std::max(1.0, std::fabs(truth))) << what;
}

// Poisson regression by Fisher scoring: the weight 1/mu gives the scoring
// step and the loss makes the objective the deviance. The estimates are the
// maximum-likelihood ones; the objective is the deviance while the sums of
// squares stay those of the weighted residuals (Pearson's chi-square).
TEST(FitSpecial, PoissonDevianceAsLoss) {
  kov::testing::ScopedHost host;
  const nlohmann::json truth = fixture("poisson");
  const std::string program =
      "mu = exp(a + b*x);\n_weight_ = 1/mu;\n_loss_ = mu*2*(y*log(y/mu) - (y - mu));\nmodel y = mu;";
  ProcOptionsRun o;
  o.converge = 1e-10;
  FitResults r = fit(program, {"a", "b"}, {0.0, 0.5}, read_csv(dir() + "poisson.csv"), {}, o);
  ASSERT_TRUE(r.converged) << r.status;
  EXPECT_TRUE(r.loss_objective);
  for (int j = 0; j < 2; ++j) expect_rel(r.estimates[j], truth["estimates"][j], 1e-8, "estimate");
  expect_rel(r.objective, truth["deviance"], 1e-10, "deviance");
  expect_rel(r.sse, truth["sse"], 1e-8, "Pearson chi-square");
  for (int j = 0; j < 2; ++j) expect_rel(r.std_errors[j], truth["stderr"][j], 1e-7, "standard error");
  EXPECT_EQ(r.obs_used, truth["n"].get<int>());
}

// The same likelihood written as its negative logarithm (up to a constant):
// an objective below 0 throughout, the same estimates.
TEST(FitSpecial, NegativeObjectiveOfTheProgramsLoss) {
  kov::testing::ScopedHost host;
  const nlohmann::json truth = fixture("poisson");
  const std::string program = "mu = exp(a + b*x);\n_weight_ = 1/mu;\n_loss_ = mu*(mu - y*log(mu));\nmodel y = mu;";
  FitResults r = fit(program, {"a", "b"}, {0.0, 0.5}, read_csv(dir() + "poisson.csv"));
  ASSERT_TRUE(r.converged) << r.status;
  EXPECT_LT(r.objective, 0);
  for (int j = 0; j < 2; ++j) expect_rel(r.estimates[j], truth["estimates"][j], 1e-8, "estimate");
}

// _RESID_ = k (y - f) with _WGTJPJ_ = k: the steps are those of least
// squares, so a straight line is fitted exactly in closed form; the sums of
// squares are k^2 times the residual sum of squares, the cross products k
// times X'X, so each standard error is sqrt(k) times the ordinary one. A
// program's loss never counts when absent: the objective is the sum of r^2.
TEST(FitSpecial, OwnResidualAndCrossProductWeight) {
  kov::testing::ScopedHost host;
  Columns data;
  data.names = {"x", "y"};
  const double ys[] = {1.1, 2.9, 5.2, 6.8, 9.1, 11.2, 12.8};
  for (int i = 0; i < 7; ++i) data.rows.push_back({static_cast<double>(i), ys[i]});
  // Ordinary least squares in closed form.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = 7;
  for (const auto& row : data.rows) {
    sx += row[0];
    sy += row[1];
    sxx += row[0] * row[0];
    sxy += row[0] * row[1];
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double intercept = (sy - slope * sx) / n;
  double rss = 0;
  for (const auto& row : data.rows) rss += std::pow(row[1] - intercept - slope * row[0], 2);
  const double det = n * sxx - sx * sx;
  const double se_intercept = std::sqrt(rss / (n - 2) * sxx / det), se_slope = std::sqrt(rss / (n - 2) * n / det);

  const double k = 3;
  FitResults r = fit("_resid_ = 3*(y - (a + b*x));\n_wgtjpj_ = 3;\nmodel y = a + b*x;", {"a", "b"}, {0, 0}, data);
  ASSERT_TRUE(r.converged);
  expect_rel(r.estimates[0], intercept, 1e-10, "intercept");
  expect_rel(r.estimates[1], slope, 1e-10, "slope");
  expect_rel(r.sse, k * k * rss, 1e-10, "SSE of the program's residuals");
  expect_rel(r.objective, k * k * rss, 1e-10, "objective");
  expect_rel(r.std_errors[0], std::sqrt(k) * se_intercept, 1e-9, "intercept standard error");
  expect_rel(r.std_errors[1], std::sqrt(k) * se_slope, 1e-9, "slope standard error");
}

// The pass's rules for the program's values: a weight for the cross
// products that is not positive, a negative weight even with a positive
// cross-product weight, a residual that is missing, or a residual too large
// to square leave the observation out of every sum (the used set is one set:
// counts, objective, sums of the analysis of variance).
TEST(FitSpecial, UnusableProgramValuesSkipTheObservation) {
  kov::testing::ScopedHost host;
  Columns data;
  data.names = {"x", "y", "v", "w"};
  for (int i = 0; i < 8; ++i) data.rows.push_back({static_cast<double>(i), 2.0 + 0.5 * i + 0.1 * (i % 3), 1.0, 1.0});
  Columns dirty = data;
  dirty.rows.insert(dirty.rows.begin(), {3.5, 40.0, 0.0, 1.0});  // _wgtjpj_ 0
  dirty.rows.push_back({4.5, 40.0, -1.0, 1.0});                  // _wgtjpj_ negative
  dirty.rows.push_back({5.5, 40.0, 2.0, 1.0});                   // _resid_ missing (v = 2)
  dirty.rows.push_back({6.5, 40.0, 1.0, -1.0});                  // negative _weight_, positive _wgtjpj_
  dirty.rows.push_back({2.5, 1e200, 1.0, 1.0});                  // residual beyond squaring
  const std::string program =
      "_weight_ = w;\n_wgtjpj_ = v;\nif v = 2 then _resid_ = .; else _resid_ = y - (a + b*x);\n"
      "model y = a + b*x;";
  FitResults clean = fit(program, {"a", "b"}, {0, 0}, data);
  FitResults r = fit(program, {"a", "b"}, {0, 0}, dirty);
  EXPECT_EQ(r.obs_read, 13);
  EXPECT_EQ(r.obs_used, 8);
  for (int j = 0; j < 2; ++j) expect_rel(r.estimates[j], clean.estimates[j], 1e-10, "estimate");
  expect_rel(r.sse, clean.sse, 1e-10, "SSE");
  expect_rel(r.sum_wy2, clean.sum_wy2, 1e-12, "uncorrected total");
  expect_rel(r.sum_weight, clean.sum_weight, 1e-12, "sum of weights");
  // Observations 2 to 9 are used (the 9th is the first bit of the second
  // byte), the first and the last 4 are not.
  EXPECT_EQ(r.used_mask, (std::vector<std::uint8_t>{0x7F, 0x80}));
}

ParamBound relate(std::int32_t left, std::int32_t right, const std::string& text) {
  ParamBound b;
  b.param = left;
  b.other = right;
  b.text = text;
  b.name = "Bound0";
  return b;
}

// a >= b is active: the estimates are those of the reduced model b = a, the
// covariance is that of the constrained estimates (the reduced model's,
// mapped back), the error degrees of freedom gain one, and the constraint's
// multiplier has its standard error, limits and test.
TEST(FitSpecial, ActiveBoundBetweenTwoParameters) {
  kov::testing::ScopedHost host;
  const nlohmann::json truth = fixture("bound2");
  ProcOptionsRun o;
  o.converge = 1e-7;
  FitResults r = fit("model y = a + b*exp(-c*x);", {"a", "b", "c"}, {3, 0.5, 0.3}, read_csv(dir() + "bound2.csv"),
                     {relate(1, 0, "b <= a")}, o);
  ASSERT_TRUE(r.converged) << r.status;
  for (int j = 0; j < 3; ++j) expect_rel(r.estimates[j], truth["estimates"][j], 1e-6, "estimate");
  expect_rel(r.sse, truth["sse"], 1e-10, "SSE");
  EXPECT_EQ(r.active_count, 1);
  ASSERT_EQ(r.active_bounds, std::vector<std::int32_t>{0});
  EXPECT_EQ(r.df[1], truth["df_error"].get<int>());
  EXPECT_EQ(r.df[0], 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) expect_rel(r.s2 * r.inverse[i * 3 + j], truth["covariance"][i][j], 2e-6, "covariance");
  for (int j = 0; j < 3; ++j) expect_rel(r.std_errors[j], truth["stderr"][j], 2e-6, "standard error");
  expect_rel(r.multipliers[0], truth["multiplier"], 2e-6, "multiplier");
  expect_rel(r.multiplier_se[0], truth["multiplier_se"], 2e-6, "multiplier standard error");
  expect_rel(r.multiplier_lower[0], truth["multiplier_lower"], 2e-6, "multiplier lower limit");
  expect_rel(r.multiplier_upper[0], truth["multiplier_upper"], 2e-6, "multiplier upper limit");
  const double p_truth = truth["multiplier_p"];
  EXPECT_NEAR(r.multiplier_p[0], p_truth, 1e-5 * p_truth);
}

// A chain a <= b <= 0.5 with both comparisons active leaves no free
// direction: the estimates are the bound, their covariance is 0, the error
// degrees of freedom are n, and the multipliers solve G'mu = -J'r (the
// Kuhn-Tucker conditions of the linearised problem) with covariance
// s2 (G (J'J)^-1 G')^-1, in closed form for the straight line.
TEST(FitSpecial, ChainWithEveryDirectionConstrained) {
  kov::testing::ScopedHost host;
  Columns data;
  data.names = {"x", "y"};
  for (int i = 0; i < 5; ++i) data.rows.push_back({double(i), 5 - 0.5 * i + (i % 2 ? 0.01 : -0.01)});
  ParamBound upper;
  upper.param = 1;
  upper.value = 0.5;
  upper.upper = true;
  upper.text = "b <= 0.5";
  FitResults r = fit("model y = a + b*x;", {"a", "b"}, {0, 0}, data, {relate(0, 1, "a <= b"), upper});
  ASSERT_TRUE(r.converged);
  EXPECT_NEAR(r.estimates[0], 0.5, 1e-12);
  EXPECT_NEAR(r.estimates[1], 0.5, 1e-12);
  EXPECT_EQ(r.std_errors[0], 0.0);
  EXPECT_EQ(r.std_errors[1], 0.0);
  EXPECT_EQ(r.active_count, 2);
  EXPECT_EQ(r.df[0], 0);
  EXPECT_EQ(r.df[1], 5);
  double sr = 0, sxr = 0, sse = 0, sx = 0, sxx = 0;
  for (const auto& row : data.rows) {
    const double e = row[1] - 0.5 - 0.5 * row[0];
    sr += e;
    sxr += row[0] * e;
    sse += e * e;
    sx += row[0];
    sxx += row[0] * row[0];
  }
  // Constraint gradients: b - a >= 0 is (-1, 1); 0.5 - b >= 0 is (0, -1).
  const double mu1 = sr, mu2 = sr + sxr;
  // (J'J)^-1 for the line, then M = G (J'J)^-1 G'.
  const double det = 5 * sxx - sx * sx;
  const double h00 = sxx / det, h01 = -sx / det, h11 = 5 / det;
  const double m00 = h00 - 2 * h01 + h11, m01 = h01 - h11, m11 = h11;
  const double mdet = m00 * m11 - m01 * m01;
  const double s2 = sse / 5;
  ASSERT_EQ(r.active_bounds.size(), 2u);
  expect_rel(r.multipliers[0], mu1, 1e-9, "multiplier of a <= b");
  expect_rel(r.multipliers[1], mu2, 1e-9, "multiplier of b <= 0.5");
  expect_rel(r.multiplier_se[0], std::sqrt(s2 * m11 / mdet), 1e-9, "its standard error");
  expect_rel(r.multiplier_se[1], std::sqrt(s2 * m00 / mdet), 1e-9, "its standard error");
}

// The same bound where the data keep it inactive: no constraint row and the
// unconstrained fit.
TEST(FitSpecial, InactiveBoundBetweenTwoParameters) {
  kov::testing::ScopedHost host;
  ProcOptionsRun o;
  o.converge = 1e-10;
  FitResults free_fit =
      fit("model y = a + b*exp(-c*x);", {"a", "b", "c"}, {3, 0.5, 0.3}, read_csv(dir() + "bound2.csv"), {}, o);
  FitResults r = fit("model y = a + b*exp(-c*x);", {"a", "b", "c"}, {3, 0.5, 0.3}, read_csv(dir() + "bound2.csv"),
                     {relate(0, 1, "a <= b")}, o);
  EXPECT_TRUE(r.active_bounds.empty());
  EXPECT_EQ(r.df[1], free_fit.df[1]);
  for (int j = 0; j < 3; ++j) expect_rel(r.estimates[j], free_fit.estimates[j], 1e-6, "estimate");
}

}  // namespace
}  // namespace kovdorv::e2e
