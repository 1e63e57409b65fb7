// Fits checked against a peer implementation (R's nls, fixtures made by
// make_fixtures.R beside them): estimates, standard errors, t and p values,
// Wald limits, the analysis of variance, F and its p value, and the
// correlations of the estimates, to 1e-7 relative. The rank-deficient model is
// compared with the reduced model through its SSE and fitted values. The cases
// that follow hold the rank and the covariance's digits to R's lm() or to
// 60-digit values (the scripts that made them beside their fixtures).
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "module/abi/refit_optimizer.h"
#include "module/optim/refit_optimizer.h"
#include "platform/ext/num_sweep.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

constexpr double kRel = 1e-7;

void expect_rel(double value, double expected, const std::string& what) {
  EXPECT_NEAR(value, expected, kRel * std::max(std::fabs(expected), 1e-300)) << what;
}

struct Case {
  nlohmann::json fixture;
  Columns data;
  std::vector<std::string> names;
  std::vector<double> start;
  std::string program;
};

Case load(const std::string& name) {
  Case c;
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/" + name + ".json");
  c.fixture = nlohmann::json::parse(in);
  c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/" + name + ".csv");
  c.program = split_parms(c.fixture["program"].get<std::string>(), c.names, c.start);
  return c;
}

FitResults fit(Case& c, ProgramSource& source) {
  FitRequest req;
  req.options.method = FitMethod::Marquardt;
  req.options.converge = 1e-8;
  req.options.maxiter = 500;
  req.names = c.names;
  req.start = c.start;
  FitResults res;
  EXPECT_EQ(fit_model(req, source, res), 0);
  EXPECT_TRUE(res.converged) << "status " << res.status;
  return res;
}

// A weighted fit as the heavy-weight cases run it (the default method, the
// criterion tightened to 1e-9); returns the fit's return code.
std::int32_t fit_weighted(const Case& c, ProgramSource& source, FitResults& r) {
  FitRequest req;
  req.options.converge = 1e-9;
  req.has_weight = true;
  req.names = c.names;
  req.start = c.start;
  return fit_model(req, source, r);
}

class RnlsAgreement : public ::testing::TestWithParam<const char*> {};

TEST_P(RnlsAgreement, TablesAgreeWithThePeer) {
  kov::testing::ScopedHost host;
  Case c = load(GetParam());
  ProgramSource source(c.program, c.names, c.data);
  FitResults r = fit(c, source);
  const auto& f = c.fixture;
  const std::size_t p = c.names.size();
  for (std::size_t j = 0; j < p; ++j) {
    const std::string n = c.names[j];
    expect_rel(r.estimates[j], f["estimate"][j], "estimate " + n);
    expect_rel(r.std_errors[j], f["std_error"][j], "std error " + n);
    expect_rel(r.t_values[j], f["t_value"][j], "t " + n);
    expect_rel(r.p_values[j], f["p_value"][j], "p " + n);
    expect_rel(r.lower[j], f["wald_lower"][j], "lower " + n);
    expect_rel(r.upper[j], f["wald_upper"][j], "upper " + n);
    for (std::size_t k = 0; k < p; ++k)
      EXPECT_NEAR(r.corr[j * p + k], f["corr_b"][j][k].get<double>(), kRel) << "corr " << j << "," << k;
  }
  EXPECT_EQ(r.corrected, f["corrected_anova"].get<bool>());
  expect_rel(r.ss[0], f["ss_model"], "model SS");
  EXPECT_EQ(r.df[0], f["df_model"].get<int>());
  expect_rel(r.ss[1], f["ss_error"], "error SS");
  EXPECT_EQ(r.df[1], f["df_error"].get<int>());
  expect_rel(r.ss[2], f["uncorrected_total"], "uncorrected total");
  expect_rel(r.ss[3], f["corrected_total"], "corrected total");
  expect_rel(r.ms[1], f["mse"], "MSE");
  expect_rel(r.f_value, f["f_value"], "F");
  expect_rel(r.f_p, f["f_p_value"], "p of F");
}

INSTANTIATE_TEST_SUITE_P(Peer, RnlsAgreement, ::testing::Values("michaelis", "intercept", "expdecay", "wlogistic"));

// a*exp(-k*x) + c*exp(-k*x): a and c are aliased. The fit must reach the
// reduced model's SSE and fitted values, with rank 2, one parameter set aside,
// the error degrees of freedom of the reduced model and k's standard error.
TEST(RnlsAgreement, RankDeficientModelMatchesTheReducedModel) {
  kov::testing::ScopedHost host;
  Case c = load("rankdef_reduced");
  ProgramSource source(c.program, c.names, c.data);
  FitResults r = fit(c, source);
  const auto& f = c.fixture;
  EXPECT_EQ(r.rank, 2);
  EXPECT_EQ(std::count(r.pivot.begin(), r.pivot.end(), '0'), 1);
  expect_rel(r.sse, f["ss_error"], "SSE");
  EXPECT_EQ(r.df[1], f["df_error"].get<int>());
  expect_rel(r.estimates[0] + r.estimates[1], f["estimate"][0], "a + c");
  expect_rel(r.estimates[2], f["estimate"][1], "k");
  expect_rel(r.std_errors[2], f["std_error"][1], "std error of k");
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/rankdef_reduced.fitted.txt");
  std::vector<double> fitted;
  for (double v; in >> v;) fitted.push_back(v);
  std::vector<double> mine = source.predictions(r.estimates);
  ASSERT_EQ(mine.size(), fitted.size());
  for (std::size_t i = 0; i < fitted.size(); ++i) expect_rel(mine[i], fitted[i], "fitted " + std::to_string(i));
}

// One observation weighted far above the others (heavy_weight.csv, 1e13 in
// the file): the fit estimates every parameter, as R's weighted nls does,
// whatever the weight. A weight too large for the sums leaves the observation
// out: then the fit is that of the others. From 1e15 on R itself stops on a
// singular gradient; the reference there is the limit of an infinite weight
// (the others' fit with the model through the heavy observation, also from
// R). Estimates, standard errors, SSE, error degrees of freedom and the
// corrected total to 1e-6 relative: R stops at its own tolerance.
TEST(RnlsAgreement, OneHeavyWeightLeavesEveryParameterEstimated) {
  struct Row {
    double weight;
    const char* reference;
    std::int32_t used;
  };
  const Row rows[] = {
      {1e13, "weight_1e13", 17},    {1e100, "infinite_weight", 17}, {1e150, "infinite_weight", 17},
      {1e160, "without_heavy", 16}, {1e300, "without_heavy", 16},
  };
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/heavy_weight.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  const std::size_t heavy = fixture["heavy_observation"].get<std::size_t>() - 1;
  for (const Row& row : rows) {
    char label[32];
    std::snprintf(label, sizeof label, "weight %g", row.weight);
    SCOPED_TRACE(label);
    kov::testing::ScopedHost host;
    Case c;
    c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/heavy_weight.csv");
    c.program = split_parms(fixture["program"].get<std::string>(), c.names, c.start);
    const auto w = std::find(c.data.names.begin(), c.data.names.end(), "w") - c.data.names.begin();
    c.data.rows[heavy][static_cast<std::size_t>(w)] = row.weight;
    ProgramSource source(c.program, c.names, c.data);
    FitResults r;
    ASSERT_EQ(fit_weighted(c, source, r), 0);
    EXPECT_TRUE(r.converged) << "status " << r.status;
    const auto& f = fixture[row.reference];
    EXPECT_EQ(r.obs_used, row.used);
    EXPECT_EQ(r.rank, 3);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(r.estimates[j], f["estimate"][j].get<double>(), 1e-6 * std::fabs(f["estimate"][j].get<double>()))
          << c.names[j];
      EXPECT_NEAR(r.std_errors[j], f["std_error"][j].get<double>(), 1e-6 * f["std_error"][j].get<double>())
          << "std error " << c.names[j];
    }
    EXPECT_NEAR(r.ss[1], f["ss_error"].get<double>(), 1e-6 * f["ss_error"].get<double>());
    EXPECT_EQ(r.df[1], f["df_error"].get<int>());
    if (f.contains("corrected_total")) {
      EXPECT_NEAR(r.ss[3], f["corrected_total"].get<double>(), 1e-6 * f["corrected_total"].get<double>());
    }
  }
}

// The same data with a and c aliased (a e^-bx + c e^-bx + d): the heavy
// weight keeps b and d, and the aliased pair stays one direction, its sum
// R's a.
TEST(RnlsAgreement, OneHeavyWeightStillLeavesAnAliasedParameterOut) {
  kov::testing::ScopedHost host;
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/heavy_weight.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  Case c;
  c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/heavy_weight.csv");
  c.program = split_parms("parms a=1 b=0.25 c=1 d=0.9;\n  model y = a*exp(-b*x) + c*exp(-b*x) + d;\n  _weight_ = w;",
                          c.names, c.start);
  ProgramSource source(c.program, c.names, c.data);
  FitResults r;
  ASSERT_EQ(fit_weighted(c, source, r), 0);
  const auto& f = fixture["weight_1e13"];
  EXPECT_EQ(r.rank, 3);
  EXPECT_EQ(std::count(r.pivot.begin(), r.pivot.end(), '0'), 1);
  EXPECT_NEAR(r.estimates[0] + r.estimates[2], f["estimate"][0].get<double>(), 1e-6);
  EXPECT_NEAR(r.estimates[1], f["estimate"][1].get<double>(), 1e-6);
  EXPECT_NEAR(r.estimates[3], f["estimate"][2].get<double>(), 1e-6);
  EXPECT_NEAR(r.std_errors[3], f["std_error"][2].get<double>(), 1e-6 * f["std_error"][2].get<double>());
}

// A polynomial of degree 7 whose columns are nearly dependent (poly7.csv):
// the pivoted sweep leaves x^5 out at SINGULAR=1.11e-12 (its share after the
// other columns is 3.6e-13), and keeps it below that. One decision feeds the
// steps, the covariance, the rank and the error degrees of freedom, with
// weights or without: the estimates, their standard errors, the SSE and
// the degrees of freedom are those of R's lm() of the same columns (b5 held
// at its start when left out), and weights that are all exactly 1 change
// nothing. Standard errors to 1e-9 (R's own are good to 1e-10); estimates to
// 1e-8 (lm's to 7e-10 in 60-digit arithmetic, check_poly7.py).
TEST(RnlsAgreement, OneRankDecidesTheStepsTheCovarianceAndTheDegreesOfFreedom) {
  struct Row {
    const char* what;
    double singular;
    const char* weight;  // the _weight_ statement, or none
    const char* reference;
    const char* pivot;
  };
  const Row rows[] = {
      {"no weights", 1.110223024625157e-12, nullptr, "reduced", "11111011"},
      {"weights all 1", 1.110223024625157e-12, "_weight_ = 1 + 0*x;", "reduced", "11111011"},
      {"no weights, SINGULAR=1e-14", 1e-14, nullptr, "full", "11111111"},
      {"weights all 1, SINGULAR=1e-14", 1e-14, "_weight_ = 1 + 0*x;", "full", "11111111"},
  };
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/poly7.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    kov::testing::ScopedHost host;
    Case c;
    c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/poly7.csv");
    std::string program = fixture["program"].get<std::string>();
    if (row.weight != nullptr) program += std::string("\n  ") + row.weight;
    c.program = split_parms(program, c.names, c.start);
    ProgramSource source(c.program, c.names, c.data);
    FitRequest req;
    req.options.converge = 1e-10;
    req.options.tolerance = row.singular;
    req.has_weight = row.weight != nullptr;
    req.names = c.names;
    req.start = c.start;
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    EXPECT_TRUE(r.converged) << "status " << r.status;
    const auto& f = fixture[row.reference];
    EXPECT_EQ(std::string(r.pivot.begin(), r.pivot.end()), row.pivot);
    EXPECT_EQ(r.rank, static_cast<std::int32_t>(std::count(row.pivot, row.pivot + 8, '1')));
    EXPECT_EQ(r.df[1], f["df_error"].get<int>());
    EXPECT_NEAR(r.sse, f["ss_error"].get<double>(), 1e-10 * f["ss_error"].get<double>());
    for (std::size_t j = 0; j < 8; ++j) {
      const double b = f["estimate"][j].get<double>();
      EXPECT_NEAR(r.estimates[j], b, 1e-8 * std::fabs(b)) << c.names[j];
      if (f["std_error"][j].is_null()) {
        EXPECT_TRUE(std::isnan(r.std_errors[j])) << "std error " << c.names[j];
      } else {
        const double se = f["std_error"][j].get<double>();
        EXPECT_NEAR(r.std_errors[j], se, 1e-9 * se) << "std error " << c.names[j];
      }
    }
  }
}

// The same polynomial with a bound that binds (poly7_bound.json, 60-digit
// values from make_poly7_bound.py): the covariance under an active bound is
// the inverse bordered by the bound's gradient, whose sweep of X'X cancels
// more than ten digits here; it and the multiplier's variance come from the
// orthogonal factor instead. A bound on one parameter (held at the bound, the
// others free) and one between two (the free directions rotated against the
// parameters; that fit starts at the solution and keeps every direction,
// SINGULAR=1e-14). Standard errors of the estimates and of the multiplier
// to 1e-8, by GAUSS and by NEWTON (whose matrix is X'X here: its factor is
// the rows' own).
TEST(RnlsAgreement, ActiveBoundCovarianceKeepsItsDigits) {
  struct Row {
    ParamBound bound;
    bool from_solution;
    double singular;
  };
  ParamBound held, tied;
  held.param = 0;
  held.value = 4000000;
  held.text = "b0 >= 4000000";
  tied.param = 6;
  tied.other = 7;
  tied.text = "b6 <= b7";
  const Row rows[] = {{held, false, 1.110223024625157e-12}, {tied, true, 1e-14}};
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/poly7_bound.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  std::ifstream poly_in(std::string(KOV_E2E_DIR) + "/rnls/poly7.json");
  const std::string program = nlohmann::json::parse(poly_in)["program"].get<std::string>();
  for (std::size_t k = 0; k < 2 * std::size(rows); ++k) {
    const Row& row = rows[k % std::size(rows)];
    const FitMethod method = k < std::size(rows) ? FitMethod::Gauss : FitMethod::Newton;
    const auto& f = fixture["cases"][k % std::size(rows)];
    ASSERT_EQ(f["bound"].get<std::string>(), row.bound.text);
    SCOPED_TRACE(row.bound.text + (method == FitMethod::Newton ? ", NEWTON" : ""));
    kov::testing::ScopedHost host;
    Case c;
    c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/poly7.csv");
    c.program = split_parms(program, c.names, c.start);
    if (row.from_solution) c.start = f["estimate"].get<std::vector<double>>();
    else c.start[0] = row.bound.value;
    ProgramSource source(c.program, c.names, c.data);
    FitRequest req;
    req.options.method = method;
    req.options.converge = 1e-10;
    req.options.tolerance = row.singular;
    req.names = c.names;
    req.start = c.start;
    req.bounds = {row.bound};
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    EXPECT_TRUE(r.converged) << "status " << r.status;
    ASSERT_EQ(r.active_bounds, std::vector<std::int32_t>{0});
    EXPECT_EQ(r.df[1], f["df_error"].get<int>());
    EXPECT_NEAR(r.sse, f["ss_error"].get<double>(), 1e-10 * f["ss_error"].get<double>());
    for (std::size_t j = 0; j < 8; ++j) {
      const double b = f["estimate"][j].get<double>(), se = f["std_error"][j].get<double>();
      EXPECT_NEAR(r.estimates[j], b, 1e-8 * std::fabs(b)) << c.names[j];
      EXPECT_NEAR(r.std_errors[j], se, 1e-8 * se) << "std error " << c.names[j];
    }
    const double mse = f["multiplier_std_error"].get<double>();
    EXPECT_NEAR(r.multiplier_se[0], mse, 1e-8 * mse) << "multiplier's std error";
  }
}

// Bounds that bind on the same polynomial (poly7_binding.json, the
// constrained optima in 60-digit arithmetic from make_poly7_binding.py): one
// between two parameters, one on the parameter of the smallest column, one
// on that of the largest, and two at once. Each fit from the zero start
// (inside every region) and from the unbounded estimates (outside), by each
// method, at the default SINGULAR=: in the free directions every column
// keeps more than the tolerance, so a fit that converges is at the
// constrained optimum (estimates to 1e-8, SSE to 1e-10) with those bounds
// active. GAUSS and MARQUARDT step from the factor of the rows there and
// converge; NEWTON's steps and R come from its matrix's cross products, whose
// rounding (about 1e-7 here) is above the criterion: it may stop short of it
// ("no progress"), but never converges away from the optimum.
TEST(RnlsAgreement, BindingBoundsConvergeOnlyAtTheConstrainedOptimum) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/poly7_binding.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  std::ifstream poly_in(std::string(KOV_E2E_DIR) + "/rnls/poly7.json");
  const std::string program = nlohmann::json::parse(poly_in)["program"].get<std::string>();
  const std::vector<double> unbounded = fixture["start_unbounded"].get<std::vector<double>>();
  const Columns data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/poly7.csv");
  const auto parse_bound = [](const std::string& text) {
    // "bI <= bJ" or "bI >= value"
    ParamBound b;
    b.text = text;
    b.param = text[1] - '0';
    const std::string right = text.substr(text.find('=') + 2);
    if (right[0] == 'b') b.other = right[1] - '0';
    else b.value = std::stod(right);
    b.upper = text.find("<=") != std::string::npos && b.other < 0;
    return b;
  };
  for (const auto& f : fixture["cases"]) {
    std::vector<ParamBound> bounds;
    std::string label;
    for (const auto& t : f["bounds"]) {
      bounds.push_back(parse_bound(t.get<std::string>()));
      label += (label.empty() ? "" : ", ") + t.get<std::string>();
    }
    for (const bool from_unbounded : {false, true})
      for (const FitMethod method : {FitMethod::Gauss, FitMethod::Marquardt, FitMethod::Newton}) {
        SCOPED_TRACE(label + (from_unbounded ? ", from the unbounded estimates" : ", from 0") +
                     (method == FitMethod::Gauss       ? ", GAUSS"
                      : method == FitMethod::Marquardt ? ", MARQUARDT"
                                                       : ", NEWTON"));
        kov::testing::ScopedHost host;
        Case c;
        c.data = data;
        c.program = split_parms(program, c.names, c.start);
        if (from_unbounded) c.start = unbounded;
        ProgramSource source(c.program, c.names, c.data);
        FitRequest req;
        req.options.method = method;
        req.options.converge = 1e-10;
        req.names = c.names;
        req.start = c.start;
        req.bounds = bounds;
        FitResults r;
        ASSERT_EQ(fit_model(req, source, r), 0);
        if (method == FitMethod::Newton && !r.converged) {
          EXPECT_EQ(r.status, 2) << "no progress";
          continue;
        }
        ASSERT_TRUE(r.converged) << "status " << r.status << ", SSE " << r.sse;
        EXPECT_EQ(r.active_bounds, f["active"].get<std::vector<std::int32_t>>());
        EXPECT_EQ(r.df[1], f["df_error"].get<int>());
        EXPECT_NEAR(r.sse, f["ss_error"].get<double>(), 1e-10 * f["ss_error"].get<double>());
        for (std::size_t j = 0; j < 8; ++j) {
          const double b = f["estimate"][j].get<double>();
          EXPECT_NEAR(r.estimates[j], b, 1e-8 * std::fabs(b) + 1e-12) << c.names[j];
        }
      }
  }
}

// The refits minimise with the fit's optimiser and take its rules: the same
// bounds on the same polynomial, minimised by the optimiser lent to the
// refit engine on a pass of the polynomial's own (its sums, and the rows when
// the optimiser asks for them), from the same starts by each method, end at
// the constrained optimum, or (NEWTON) stalled, never converged elsewhere.
struct Poly7Pass {
  std::vector<double> x, y;
  std::vector<double> half_gradient, cross_products, second_order, residual;
  std::vector<std::vector<double>> columns;

  static std::int32_t pass(void* context, const double* b, const RefitRowSink* rows, RefitPassSums* sums) {
    Poly7Pass& c = *static_cast<Poly7Pass*>(context);
    const std::size_t n = c.x.size();
    c.half_gradient.assign(8, 0.0);
    c.cross_products.assign(36, 0.0);
    c.second_order.assign(36, 0.0);
    c.residual.assign(n, 0.0);
    c.columns.assign(8, std::vector<double>(n));
    double sse = 0, wy2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      double f = 0, power = 1;
      for (int a = 0; a < 8; ++a, power *= c.x[i]) {
        c.columns[a][i] = power;
        f += b[a] * power;
      }
      const double e = f - c.y[i];
      c.residual[i] = -e;
      sse += e * e;
      wy2 += c.y[i] * c.y[i];
      for (int a = 0; a < 8; ++a) {
        c.half_gradient[a] += c.columns[a][i] * e;
        for (int k = 0; k <= a; ++k) c.cross_products[a * (a + 1) / 2 + k] += c.columns[a][i] * c.columns[k][i];
      }
    }
    sums->sse = sse;
    sums->sum_wy2 = wy2;
    sums->used = static_cast<std::int32_t>(n);
    sums->half_gradient = c.half_gradient.data();
    sums->cross_products = c.cross_products.data();
    sums->second_order = c.second_order.data();
    if (rows != nullptr) {
      const std::vector<double> roots(n, 1.0);
      const double* derivatives[8];
      for (int a = 0; a < 8; ++a) derivatives[a] = c.columns[a].data();
      rows->add_rows(rows->self, static_cast<std::int32_t>(n), roots.data(), derivatives, c.residual.data());
    }
    return 0;
  }
  static void sweep(double* a, std::int64_t k, std::int64_t n, char* status, double* work, double tol) {
    kov::num_sweep_step(a, k, n, status, work, tol);
  }
};

TEST(RnlsAgreement, RefitsOfBindingBoundsConvergeOnlyAtTheConstrainedOptimum) {
  kov::testing::ScopedHost host;
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/poly7_binding.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  const Columns data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/poly7.csv");
  Poly7Pass poly;
  for (const auto& row : data.rows) {
    poly.x.push_back(row[0]);
    poly.y.push_back(row[1]);
  }
  for (const auto& f : fixture["cases"]) {
    // "bI <= bJ" as bJ - bI >= 0, "bI >= value" as bI - value >= 0.
    std::vector<std::int32_t> params;
    std::vector<double> coefficients;
    std::vector<RefitLinearConstraint> constraints;
    std::string label;
    params.reserve(4);
    coefficients.reserve(4);
    for (const auto& t : f["bounds"]) {
      const std::string text = t.get<std::string>();
      label += (label.empty() ? "" : ", ") + text;
      RefitLinearConstraint c;
      const std::string right = text.substr(text.find('=') + 2);
      c.parameters = &params.emplace_back(text[1] - '0');
      c.coefficients = &coefficients.emplace_back(right[0] == 'b' ? -1.0 : 1.0);
      c.term_count = 1;
      if (right[0] == 'b') {
        params.push_back(right[1] - '0');
        coefficients.push_back(1.0);
        c.term_count = 2;
      } else {
        c.constant = -std::stod(right);
      }
      constraints.push_back(c);
    }
    for (const bool from_unbounded : {false, true})
      for (const std::int32_t method : {kRefitGaussNewton, kRefitMarquardt, kRefitNewton}) {
        SCOPED_TRACE(label + (from_unbounded ? ", from the unbounded estimates" : ", from 0") +
                     (method == kRefitGaussNewton ? ", GAUSS"
                      : method == kRefitMarquardt ? ", MARQUARDT"
                                                  : ", NEWTON"));
        std::vector<double> b(8, 0.0);
        if (from_unbounded) b = fixture["start_unbounded"].get<std::vector<double>>();
        RefitMinimisation problem;
        problem.parameter_count = 8;
        problem.x = b.data();
        problem.constraints = constraints.data();
        problem.constraint_count = static_cast<std::int32_t>(constraints.size());
        problem.convergence = 1e-10;
        problem.singular_tolerance = 1.110223024625157e-12;
        problem.max_iterations = 100;
        problem.max_halvings = 30;
        problem.method = method;
        problem.pass = &Poly7Pass::pass;
        problem.context = &poly;
        problem.sweep_step = &Poly7Pass::sweep;
        const std::int32_t outcome = refit_optimizer()->minimise(refit_optimizer(), &problem);
        if (method == kRefitNewton && outcome != kRefitMinimumConverged) {
          // Stalled: the refits' Newton runs again by Gauss-Newton steps, so
          // this is their outcome too.
          EXPECT_EQ(outcome, kRefitMinimumStalled);
          continue;
        }
        ASSERT_EQ(outcome, kRefitMinimumConverged);
        for (std::size_t j = 0; j < 8; ++j) {
          const double e = f["estimate"][j].get<double>();
          EXPECT_NEAR(b[j], e, 1e-8 * std::fabs(e) + 1e-12) << "b" << j;
        }
      }
  }
}

// Which columns a weighted fit keeps (weighted_rank.json, 60-digit values
// from make_weighted_rank.py): x3 = x1 + x2 + 3e-5 z, z nonzero on 10 rows
// only, whose weights are 0.1 (others 1): x3 keeps 3.8e-13 of its weighted
// length, below SINGULAR=, and is left out (error DF 37) although the
// unweighted rows keep 2.6e-12 of it: a spread of 10 swamps nothing, and the
// weighted rows decide as the sweep does. Likewise with the other rows
// weighted 5e11, a spread below 1/SINGULAR=; at 2e12 the weights could swamp
// any column, and the unweighted rows, which determine x3, keep it (DF 36).
// Estimates and standard errors to 1e-8.
TEST(RnlsAgreement, WeightsDecideTheRankWhereTheirSpreadCannotSwampIt) {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/rnls/weighted_rank.json");
  const nlohmann::json fixture = nlohmann::json::parse(in);
  for (const auto& f : fixture["cases"]) {
    const std::string weight = f["weight"].get<std::string>();
    SCOPED_TRACE(weight);
    kov::testing::ScopedHost host;
    Case c;
    c.data = read_csv(std::string(KOV_E2E_DIR) + "/rnls/weighted_rank.csv");
    c.program = split_parms(fixture["program"].get<std::string>() + "\n  _weight_ = " + weight + ";", c.names, c.start);
    ProgramSource source(c.program, c.names, c.data);
    FitRequest req;
    req.options.converge = 1e-6;
    req.has_weight = true;
    req.names = c.names;
    req.start = c.start;
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    EXPECT_TRUE(r.converged) << "status " << r.status;
    EXPECT_EQ(std::string(r.pivot.begin(), r.pivot.end()), f["kept"].get<std::string>());
    EXPECT_EQ(r.df[1], f["df_error"].get<int>());
    EXPECT_NEAR(r.sse, f["ss_error"].get<double>(), 1e-10 * f["ss_error"].get<double>());
    for (std::size_t j = 0; j < 4; ++j) {
      const double b = f["estimate"][j].get<double>();
      EXPECT_NEAR(r.estimates[j], b, 1e-8 * std::fabs(b)) << c.names[j];
      if (f["std_error"][j].is_null()) {
        EXPECT_TRUE(std::isnan(r.std_errors[j])) << "std error " << c.names[j];
      } else {
        const double se = f["std_error"][j].get<double>();
        EXPECT_NEAR(r.std_errors[j], se, 1e-8 * se) << "std error " << c.names[j];
      }
    }
  }
}

// METHOD=NEWTON's covariance inverts the Newton matrix J'WJ - S, whose sweep
// cancels digits as that of J'WJ does; it is taken through the factor of the
// rows there, as GAUSS's is. A model linear in its parameters (S = 0) with
// nearly dependent columns (newton_linear.json: the sweep cancels 10 digits):
// NEWTON's standard errors are GAUSS's and R's lm()'s, to 1e-8.
TEST(RnlsAgreement, NewtonCovarianceOfALinearModelIsLeastSquares) {
  for (const FitMethod method : {FitMethod::Newton, FitMethod::Gauss}) {
    SCOPED_TRACE(method == FitMethod::Newton ? "NEWTON" : "GAUSS");
    kov::testing::ScopedHost host;
    Case c = load("newton_linear");
    ProgramSource source(c.program, c.names, c.data);
    FitRequest req;
    req.options.method = method;
    req.options.converge = 1e-10;
    req.names = c.names;
    req.start = c.start;
    FitResults r;
    ASSERT_EQ(fit_model(req, source, r), 0);
    EXPECT_TRUE(r.converged) << "status " << r.status;
    const auto& f = c.fixture;
    EXPECT_EQ(r.rank, 3);
    EXPECT_EQ(r.df[1], f["df_error"].get<int>());
    EXPECT_NEAR(r.sse, f["ss_error"].get<double>(), 1e-10 * f["ss_error"].get<double>());
    for (std::size_t j = 0; j < 3; ++j) {
      const double b = f["estimate"][j].get<double>(), se = f["std_error"][j].get<double>();
      EXPECT_NEAR(r.estimates[j], b, 1e-8 * std::fabs(b)) << c.names[j];
      EXPECT_NEAR(r.std_errors[j], se, 1e-8 * se) << "std error " << c.names[j];
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
