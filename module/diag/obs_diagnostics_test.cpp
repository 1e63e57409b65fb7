// Observation diagnostics against independent reference values, and the
// properties that catch faults the references might share.
//
// Reference values: testdata/diagnostics_oracle.py (numpy, dense matrices,
// from the analytic derivatives of each model at its least squares
// estimates); its output is testdata/diagnostics_<fixture>.txt.
#include "module/diag/obs_diagnostics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/diag/derivative_factor.h"
#include "module/diag/hougaard.h"
#include "module/diag/output_cells.h"
#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

using testing::NumericHost;

// ---- models: value, gradient and packed Hessian at one x --------------------
struct Eval {
  double f;
  std::vector<double> g, h;
};
using Model = std::function<Eval(const std::vector<double>&, double)>;

Eval expdecay(const std::vector<double>& t, double x) {
  const double a = t[0], b = t[1], e = std::exp(-b * x);
  return {a * e, {e, -a * x * e}, {0.0, -x * e, a * x * x * e}};
}
Eval michaelis(const std::vector<double>& t, double x) {
  const double vm = t[0], k = t[1], d = k + x;
  return {vm * x / d, {x / d, -vm * x / (d * d)}, {0.0, -x / (d * d), 2 * vm * x / (d * d * d)}};
}
Eval logistic(const std::vector<double>& t, double x) {
  const double a = t[0], b = t[1], c = t[2];
  const double u = std::exp(b - c * x), d = 1 + u, q = u * (1 - u) / (d * d * d);
  return {a / d,
          {1 / d, -a * u / (d * d), a * x * u / (d * d)},
          {0.0, -u / (d * d), -a * q, x * u / (d * d), a * x * q, -a * x * x * q}};
}
Eval linear(const std::vector<double>& t, double x) { return {t[0] + t[1] * x, {1.0, x}, {0.0, 0.0, 0.0}}; }

Model model_named(const std::string& name) {
  if (name == "expdecay") return expdecay;
  if (name == "michaelis") return michaelis;
  if (name == "logistic") return logistic;
  return linear;
}

// ---- one BY group: data, estimates and (from a fixture) reference values ----
struct Row {
  double x, y, w;
  // residual studentized expectation projected studproj tangent jacobian lmax, then the
  // OUTPUT= cells predicted stdp l95m u95m l95 u95 stdr student lclm uclm lcl ucl h stdi
  std::vector<double> expect;
};
struct Group {
  std::vector<double> theta, inverse, skewness;
  std::string pivot;  // the fit's letters; empty: every parameter in the basis
  std::map<std::string, double> scalars;
  std::vector<Row> rows;
};
struct Fixture {
  std::string model;
  std::vector<Group> groups;
};

std::vector<double> numbers(std::istringstream& in) {
  std::vector<double> v;
  std::string tok;
  while (in >> tok) v.push_back(std::strtod(tok.c_str(), nullptr));
  return v;
}

Fixture read_fixture(const std::string& name) {
  std::ifstream file("testdata/diagnostics_" + name + ".txt");
  EXPECT_TRUE(file.good()) << name;
  Fixture fx;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#') continue;
    if (key == "model") {
      in >> fx.model;
    } else if (key == "group") {
      fx.groups.emplace_back();
    } else if (key == "theta") {
      fx.groups.back().theta = numbers(in);
    } else if (key == "inverse") {
      fx.groups.back().inverse = numbers(in);
    } else if (key == "skewness") {
      fx.groups.back().skewness = numbers(in);
    } else if (key == "row") {
      const std::vector<double> v = numbers(in);
      fx.groups.back().rows.push_back({v[0], v[1], v[2], std::vector<double>(v.begin() + 3, v.end())});
    } else {
      fx.groups.back().scalars[key] = numbers(in).at(0);
    }
  }
  return fx;
}

// Feeds a group to the engine the way the procedure's passes do.
struct GroupRun {
  std::vector<Eval> evals;
  std::vector<DiagObservation> obs;
  std::vector<ObservationStatistics> stats;
  std::string pivot;
};

DiagRequest everything() {
  DiagRequest r;
  r.want_residuals = r.want_projected = r.want_leverage = r.want_lmax = true;
  r.want_curvature = r.want_regressors = r.want_fit_values = r.want_hougaard = true;
  return r;
}

GroupRun run_group(ObservationDiagnostics& diag, const Model& model, const Group& g, const DiagRequest& request) {
  GroupRun run;
  const auto p = static_cast<std::int32_t>(g.theta.size());
  run.pivot = g.pivot.empty() ? std::string(static_cast<std::size_t>(p), '1') : g.pivot;
  double sse = 0;
  std::int32_t used = 0;
  for (const Row& row : g.rows) run.evals.push_back(model(g.theta, row.x));
  for (std::size_t i = 0; i < g.rows.size(); ++i) {
    const Row& row = g.rows[i];
    DiagObservation o;
    o.index = static_cast<std::int64_t>(i);
    o.ran = true;
    o.used = row.w > 0 && !std::isnan(row.y);
    o.observed = std::isnan(row.y) ? missing_value() : row.y;
    o.predicted = run.evals[i].f;
    o.weight = row.w;
    o.gradient = run.evals[i].g.data();
    o.hessian = run.evals[i].h.data();
    o.regressors = &row.x;
    if (o.used) {
      sse += row.w * (row.y - o.predicted) * (row.y - o.predicted);
      ++used;
    }
    run.obs.push_back(o);
  }
  DiagFit fit;
  fit.p = p;
  fit.inverse = g.inverse.data();
  fit.pivot = run.pivot.c_str();
  fit.sse = sse;
  fit.obs_used = used;
  fit.obs_read = static_cast<std::int64_t>(g.rows.size());
  fit.regressor_count = 1;
  diag.begin_group(request, fit);
  run_diagnostic_passes(diag, [&](auto&& visit) {
    for (const DiagObservation& o : run.obs) visit(o);
  });
  for (const DiagObservation& o : run.obs) run.stats.push_back(diag.statistics(o));
  return run;
}

double column(const ObservationStatistics& s, int k) {
  const double v[] = {s.residual,
                      s.studentized_residual,
                      s.residual_expectation,
                      s.projected_residual,
                      s.studentized_projected_residual,
                      s.tangent_leverage,
                      s.jacobian_leverage,
                      s.lmax};
  return v[k];
}
const char* const kColumns[] = {"residual", "studentized", "expectation", "projected",
                                "studproj", "tangent",     "jacobian",    "lmax"};

std::vector<double> cells(const OutputCells& c) {
  return {c.predicted, c.stdp, c.l95m, c.u95m, c.l95, c.u95, c.stdr,
          c.student,   c.lclm, c.uclm, c.lcl,  c.ucl, c.h,   c.stdi};
}
const char* const kCells[] = {"predicted", "stdp", "l95m", "u95m", "l95", "u95", "stdr",
                              "student",   "lclm", "uclm", "lcl",  "ucl", "h",   "stdi"};
constexpr double kOutputAlpha = 0.1;  // the fixtures' ALPHA= of LCLM, UCLM, LCL and UCL

bool same(double got, double want, double tol = 1e-8) {
  if (std::isnan(want)) return is_missing(got);
  return std::fabs(got - want) <= tol * std::fabs(want) + 1e-13;
}

class OracleFixtures : public ::testing::TestWithParam<const char*> {};

// Every statistic of every row (the diagnostics and the OUTPUT= cells), the
// group's scalars and Hougaard's skewness agree with the reference to 1e-8
// relative; unused observations have the missing values the reference gives
// them. The groups of a fixture run
// through one engine, as the BY groups of a step do.
TEST_P(OracleFixtures, EveryStatisticMatchesTheReference) {
  NumericHost host;
  const Fixture fx = read_fixture(GetParam());
  ASSERT_FALSE(fx.groups.empty());
  ObservationDiagnostics diag;
  for (std::size_t gi = 0; gi < fx.groups.size(); ++gi) {
    SCOPED_TRACE("group " + std::to_string(gi + 1));
    const Group& g = fx.groups[gi];
    const GroupRun run = run_group(diag, model_named(fx.model), g, everything());
    // LMAX is defined up to its sign: the reference makes its largest entry positive.
    double largest = 0;
    for (const auto& s : run.stats)
      if (!is_missing(s.lmax) && std::fabs(s.lmax) > std::fabs(largest)) largest = s.lmax;
    const double sign = largest < 0 ? -1 : 1;
    const DiagState& st = diag.state();
    OutputCellSettings settings;
    settings.p = static_cast<std::int32_t>(g.theta.size());
    settings.inverse = g.inverse.data();
    settings.s2 = st.summary->sigma2;
    const double df = diag.used_count() - settings.p;
    settings.t975 = output_limit_quantile(0.05, df);
    settings.tq = output_limit_quantile(kOutputAlpha, df);
    EXPECT_TRUE(same(settings.t975, g.scalars.at("t975")) && same(settings.tq, g.scalars.at("tq")));
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      const ObservationStatistics& s = run.stats[i];
      EXPECT_EQ(s.observation, static_cast<int>(i + 1));
      for (int k = 0; k < 8; ++k) {
        const double got = k == 7 && !is_missing(s.lmax) ? sign * s.lmax : column(s, k);
        EXPECT_TRUE(same(got, g.rows[i].expect[k]))
            << "row " << i + 1 << " " << kColumns[k] << ": " << got << " vs " << g.rows[i].expect[k];
      }
      EXPECT_TRUE(is_missing(s.intrinsic_acceleration) && is_missing(s.parameter_effects_acceleration));
      EXPECT_EQ(s.predicted, run.obs[i].predicted);
      const DiagObservation& o = run.obs[i];
      const std::vector<double> c =
          cells(compute_output_cells(settings, o.predicted, o.observed, o.weight, o.gradient));
      for (int k = 0; k < 14; ++k) {
        EXPECT_TRUE(same(c[k], g.rows[i].expect[8 + k]))
            << "row " << i + 1 << " " << kCells[k] << ": " << c[k] << " vs " << g.rows[i].expect[8 + k];
      }
      // The cells from the form the statistics formed are those the cells
      // form themselves, bit for bit.
      TangentForm form;
      diag.statistics(o, form);
      ASSERT_TRUE(form.formed);
      const std::vector<double> shared =
          cells(compute_output_cells(settings, o.predicted, o.observed, o.weight, o.gradient, nullptr, &form.value));
      EXPECT_EQ(0, std::memcmp(shared.data(), c.data(), sizeof(double) * c.size())) << "row " << i + 1;
    }
    const std::map<std::string, double> got = {
        {"sigma2", st.summary->sigma2},
        {"mse", st.summary->mse},
        {"raw_variance", st.summary->raw_variance},
        {"proj_variance", st.projected->variance},
        {"proj_df", st.projected->df},
        {"largest_eigenvalue", st.lmax->largest_eigenvalue},
        {"eigen_direction", st.lmax->eigen_direction ? 1.0 : 0.0},
        {"low", st.regressors->low[0]},
        {"high", st.regressors->high[0]},
    };
    for (const auto& [key, value] : got) {
      // The eigenvalue of a matrix whose entries are sums of products near
      // cancellation: agreement to 1e-7.
      EXPECT_TRUE(same(value, g.scalars.at(key), key == "largest_eigenvalue" ? 1e-7 : 1e-8))
          << key << ": " << value << " vs " << g.scalars.at(key);
    }
    for (std::size_t l = 0; l < g.skewness.size(); ++l) {
      EXPECT_TRUE(same(st.hougaard->skewness[l], g.skewness[l]))
          << "skewness " << l << ": " << st.hougaard->skewness[l] << " vs " << g.skewness[l];
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, OracleFixtures, ::testing::Values("expdecay", "michaelis", "weighted", "bygroups"));

// Properties every fixture must keep: LMAX has unit length; the factor R
// satisfies R'R = sum of w g g' (a factor left unscaled would not); the
// tangent leverages of an unweighted full-rank fit sum to p.
TEST(ObservationDiagnostics, LmaxUnitLengthFactorAndLeverageSum) {
  NumericHost host;
  for (const char* name : {"expdecay", "michaelis", "weighted", "bygroups"}) {
    SCOPED_TRACE(name);
    const Fixture fx = read_fixture(name);
    ObservationDiagnostics diag;
    for (const Group& g : fx.groups) {
      const GroupRun run = run_group(diag, model_named(fx.model), g, everything());
      const auto p = static_cast<std::int32_t>(g.theta.size());
      double norm = 0, leverage = 0;
      bool weighted = false;
      std::vector<double> wgg(static_cast<std::size_t>(packed_size(p)), 0.0);
      for (std::size_t i = 0; i < run.stats.size(); ++i) {
        if (!run.obs[i].used) continue;
        norm += run.stats[i].lmax * run.stats[i].lmax;
        leverage += run.stats[i].tangent_leverage;
        weighted = weighted || run.obs[i].weight != 1;
        update_rank_one(run.obs[i].gradient, p, run.obs[i].weight, wgg.data());
      }
      EXPECT_NEAR(norm, 1.0, 1e-14);
      if (!weighted) {
        EXPECT_NEAR(leverage, p, 1e-12);
      }
      const std::vector<double>& f = diag.state().qr->factor;  // R', lower
      for (std::int32_t i = 0; i < p; ++i)
        for (std::int32_t j = 0; j <= i; ++j) {
          double rr = 0;
          for (std::int32_t k = 0; k <= j; ++k) rr += f[get_packed_index(i, k)] * f[get_packed_index(j, k)];
          EXPECT_NEAR(rr, wgg[get_packed_index(i, j)], 1e-12 * wgg[get_packed_index(i, i)]);
        }
    }
  }
}

// The residual expectation without the curvature or the projected
// residuals reads only the first rows of the derivatives' factor, which are
// then all that is formed: the same bits as with everything asked.
TEST(ObservationDiagnostics, ResidualExpectationFromTheLeadingRowsAlone) {
  NumericHost host;
  for (const char* name : {"expdecay", "weighted", "bygroups"}) {
    SCOPED_TRACE(name);
    const Fixture fx = read_fixture(name);
    for (const Group& g : fx.groups) {
      DiagRequest residuals;
      residuals.want_residuals = true;
      ObservationDiagnostics alone, all;
      const GroupRun r = run_group(alone, model_named(fx.model), g, residuals);
      const GroupRun e = run_group(all, model_named(fx.model), g, everything());
      for (std::size_t i = 0; i < r.stats.size(); ++i)
        EXPECT_EQ(0, std::memcmp(&r.stats[i].residual_expectation, &e.stats[i].residual_expectation, sizeof(double)))
            << i;
      const auto p = static_cast<std::size_t>(g.theta.size());
      const std::vector<double>& f = alone.state().derivatives->triangle;
      const std::size_t d = p + p * (p + 1) / 2;
      EXPECT_EQ(0, std::memcmp(f.data(), all.state().derivatives->triangle.data(), sizeof(double) * p * d));
      EXPECT_TRUE(
          std::all_of(f.begin() + static_cast<std::ptrdiff_t>(p * d), f.end(), [](double v) { return v == 0; }));
    }
  }
}

// Where the LMAX direction follows the eigenvector, the influence pass takes
// each observation's value along it: two passes over the data, not three,
// and the same values, to the bit, as the direction pass of a request
// without projected residuals.
TEST(ObservationDiagnostics, InfluencePassTakesTheLmaxDirection) {
  NumericHost host;
  const Fixture fx = read_fixture("bygroups");
  bool seen = false;
  for (const Group& g : fx.groups) {
    DiagRequest alone;
    alone.want_lmax = true;
    ObservationDiagnostics with_projected, without;
    const GroupRun both = run_group(with_projected, model_named(fx.model), g, everything());
    const GroupRun one = run_group(without, model_named(fx.model), g, alone);
    if (!with_projected.state().lmax->eigen_direction) continue;
    seen = true;
    ASSERT_TRUE(without.state().lmax->eigen_direction);
    for (std::size_t i = 0; i < both.stats.size(); ++i)
      EXPECT_EQ(0, std::memcmp(&both.stats[i].lmax, &one.stats[i].lmax, sizeof(double))) << i;
    // The passes themselves.
    ObservationDiagnostics diag;
    GroupRun again = run_group(diag, model_named(fx.model), g, everything());
    DiagFit fit;
    fit.p = static_cast<std::int32_t>(g.theta.size());
    fit.inverse = g.inverse.data();
    fit.pivot = again.pivot.c_str();
    fit.sse = 1;
    fit.obs_used = static_cast<std::int32_t>(g.rows.size());
    fit.obs_read = static_cast<std::int64_t>(g.rows.size());
    fit.regressor_count = 1;
    diag.begin_group(everything(), fit);
    std::vector<DiagPass> passes;
    while (diag.pass() != DiagPass::Done) {
      passes.push_back(diag.pass());
      for (const DiagObservation& o : again.obs) diag.observe(o);
      diag.end_pass();
    }
    EXPECT_EQ((std::vector<DiagPass>{DiagPass::Accumulate, DiagPass::Influence}), passes);
  }
  EXPECT_TRUE(seen) << "no group of the fixture follows the eigenvector";
}

// A straight line: the second derivatives vanish, so the Jacobian leverage is
// the tangent leverage, the projected residuals are the residuals, LMAX is
// the residuals scaled to unit length and the estimates have no skewness.
TEST(ObservationDiagnostics, LinearModelReducesToOrdinaryStatistics) {
  NumericHost host;
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7};
  const std::vector<double> y = {2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.7};
  // Least squares line and the inverse of X'X, from the normal equations.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  const double n = static_cast<double>(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double det = n * sxx - sx * sx;
  Group g;
  g.theta = {(sxx * sy - sx * sxy) / det, (n * sxy - sx * sy) / det};
  g.inverse = {sxx / det, -sx / det, n / det};
  for (std::size_t i = 0; i < x.size(); ++i) g.rows.push_back({x[i], y[i], 1.0, {}});
  ObservationDiagnostics diag;
  const GroupRun run = run_group(diag, linear, g, everything());
  double rr = 0;
  for (const auto& s : run.stats) rr += s.residual * s.residual;
  const double sign = run.stats[0].lmax * run.stats[0].residual < 0 ? -1 : 1;
  for (const auto& s : run.stats) {
    EXPECT_NEAR(s.jacobian_leverage, s.tangent_leverage, 1e-14);
    EXPECT_NEAR(s.projected_residual, s.residual, 1e-12);
    EXPECT_NEAR(sign * s.lmax, s.residual / std::sqrt(rr), 1e-14);
    EXPECT_NEAR(s.residual_expectation, 0.0, 1e-15);
  }
  EXPECT_FALSE(diag.state().lmax->eigen_direction);
  for (double v : diag.state().hougaard->skewness) EXPECT_EQ(v, 0.0);
}

// The projection is that of the space of the first and second derivatives,
// whatever the parametrisation: the logistic of the census populations in
// years and in years from 1880 (same fitted values) gives R's projected
// residuals and variance (testdata/projection_oracle.R) both ways. In years
// the scaled derivative columns have singular values down to 8.5e-6 before
// the two that vanish: a rank taken from cross products drops that direction.
TEST(ObservationDiagnostics, ProjectedResidualsDoNotDependOnTheParametrisation) {
  NumericHost host;
  std::ifstream file("testdata/projection_uspop.txt");
  ASSERT_TRUE(file.good());
  std::map<std::string, std::vector<double>> ref;
  for (std::string line; std::getline(file, line);) {
    std::istringstream in(line);
    std::string key;
    if (in >> key && key[0] != '#') ref[key] = numbers(in);
  }
  const std::vector<double>& x = ref.at("x");
  const std::vector<double>& want = ref.at("projected");
  const double n = static_cast<double>(x.size());
  for (const char* form : {"raw", "centred"}) {
    SCOPED_TRACE(form);
    const double shift = std::string(form) == "raw" ? 0.0 : 1880.0;
    Group g;
    g.theta = ref.at(form);
    g.inverse.assign(6, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i) g.rows.push_back({x[i] - shift, ref.at("y")[i], 1.0, {}});
    DiagRequest request;
    request.want_projected = true;
    ObservationDiagnostics diag;
    const GroupRun run = run_group(diag, logistic, g, request);
    ASSERT_EQ(run.stats.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(run.stats[i].projected_residual, want[i], 1e-7) << "row " << i + 1;
    const ProjectedDiag& pr = *diag.state().projected;
    EXPECT_EQ(static_cast<double>(pr.kept.size()), ref.at("rank")[0]);
    EXPECT_NEAR(pr.df, n - ref.at("rank")[0], 1e-9);
    EXPECT_NEAR(pr.variance, ref.at("variance")[0], 1e-8 * ref.at("variance")[0]);
  }
}

// Only what is asked is kept; a group with nothing asked is done at once; a
// model program that failed gives a row of missing values under its number.
TEST(ObservationDiagnostics, RequestsAndFailedObservations) {
  NumericHost host;
  const Fixture fx = read_fixture("expdecay");
  ObservationDiagnostics diag;
  DiagRequest leverage_only;
  leverage_only.want_leverage = true;
  const GroupRun run = run_group(diag, expdecay, fx.groups[0], leverage_only);
  const DiagState& st = diag.state();
  EXPECT_TRUE(st.summary && st.qr && st.leverage);
  EXPECT_FALSE(st.residuals || st.projected || st.lmax || st.derivatives || st.regressors || st.hougaard);
  EXPECT_TRUE(is_missing(run.stats[0].residual) && is_missing(run.stats[0].lmax));
  EXPECT_TRUE(same(run.stats[0].jacobian_leverage, fx.groups[0].rows[0].expect[6]));

  DiagObservation failed = run.obs[3];
  failed.ran = false;
  const ObservationStatistics s = diag.statistics(failed);
  EXPECT_EQ(s.observation, 4);
  EXPECT_TRUE(is_missing(s.weight) && is_missing(s.tangent_leverage) && is_missing(s.jacobian_leverage));

  diag.begin_group(DiagRequest{}, DiagFit{});
  EXPECT_EQ(diag.pass(), DiagPass::Done);
  EXPECT_FALSE(diag.state().summary.has_value());
}

// The form g'Cg the statistics hand out: the tangent leverage is w times it
// (missing where observation_leverage makes it missing), and the OUTPUT=
// cells formed from it are those the cells form themselves, bit for bit,
// also for observations with a weight of 0, below 0 or missing, an
// unusable derivative or a missing prediction.
TEST(ObservationDiagnostics, TangentFormServesTheOutputCells) {
  NumericHost host;
  const Fixture fx = read_fixture("weighted");
  const Group& g = fx.groups[0];
  ObservationDiagnostics diag;
  const GroupRun run = run_group(diag, model_named(fx.model), g, everything());
  const auto p = static_cast<std::int32_t>(g.theta.size());
  OutputCellSettings settings;
  settings.p = p;
  settings.inverse = g.inverse.data();
  settings.s2 = diag.state().summary->sigma2;
  settings.t975 = 2.1;
  settings.tq = 1.7;
  const double m = missing_value();
  std::vector<double> huge(run.evals[1].g);
  huge[0] = 1e200;
  struct Case {
    const char* name;
    double weight, predicted;
    const double* gradient;
  };
  const DiagObservation& base = run.obs[1];
  const Case cases[] = {{"as read", base.weight, base.predicted, base.gradient},
                        {"weight 0", 0.0, base.predicted, base.gradient},
                        {"weight below 0", -2.0, base.predicted, base.gradient},
                        {"weight missing", m, base.predicted, base.gradient},
                        {"prediction missing", base.weight, m, base.gradient},
                        {"derivative too large", base.weight, base.predicted, huge.data()}};
  auto bits = [](double x) { return double_bits(x); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagObservation o = base;
    o.weight = c.weight;
    o.predicted = c.predicted;
    o.gradient = c.gradient;
    TangentForm form;
    const ObservationStatistics s = diag.statistics(o, form);
    ASSERT_TRUE(form.formed);
    const double tangent =
        is_not_finite(o.predicted) ? m : observation_leverage(o.gradient, p, o.weight, g.inverse.data());
    EXPECT_EQ(bits(s.tangent_leverage), bits(tangent));
    const std::vector<double> own =
        cells(compute_output_cells(settings, o.predicted, o.observed, o.weight, o.gradient));
    const std::vector<double> shared =
        cells(compute_output_cells(settings, o.predicted, o.observed, o.weight, o.gradient, nullptr, &form.value));
    ASSERT_EQ(own.size(), shared.size());
    for (std::size_t k = 0; k < own.size(); ++k) EXPECT_EQ(bits(shared[k]), bits(own[k])) << kCells[k];
  }
  DiagObservation failed = base;
  failed.ran = false;
  TangentForm form;
  diag.statistics(failed, form);
  EXPECT_FALSE(form.formed);
}

// The factor R of the rows sqrt(w) g is the same to the bit whether it is
// formed on its own or taken from the leading block of the wider factor of
// (g, H, r) or (g, H): with every row in the wider factor, and with rows
// whose second derivatives are not finite (R alone takes them) first, in
// the middle, last or twice, across the batches the rows are rotated in.
TEST(ObservationDiagnostics, FactorOfFirstDerivativesWhateverTheWiderFactorTakes) {
  NumericHost host;
  const Fixture fx = read_fixture("expdecay");
  const Group& g = fx.groups[0];
  const auto p = static_cast<std::int32_t>(g.theta.size());
  DiagRequest residuals, leverage;
  residuals.want_residuals = true;
  leverage.want_leverage = true;
  const struct {
    const char* name;
    DiagRequest request;
    std::vector<std::size_t> unusable_hessian;
  } cases[] = {
      {"everything", everything(), {}},           {"everything first", everything(), {0}},
      {"everything middle", everything(), {5}},   {"everything last", everything(), {9}},
      {"everything twice", everything(), {3, 8}}, {"residuals", residuals, {}},
      {"residuals middle", residuals, {6}},       {"leverage", leverage, {}},
  };
  for (const auto& c : cases) {
    std::vector<Eval> evals;
    std::vector<DiagObservation> obs;
    for (const Row& row : g.rows) evals.push_back(expdecay(g.theta, row.x));
    for (std::size_t i : c.unusable_hessian) evals[i].h[1] = std::nan("");
    std::vector<double> r(static_cast<std::size_t>(p) * p, 0.0), x(static_cast<std::size_t>(p));
    double sse = 0;
    for (std::size_t i = 0; i < g.rows.size(); ++i) {
      DiagObservation o;
      o.index = static_cast<std::int64_t>(i);
      o.ran = o.used = true;
      o.observed = g.rows[i].y;
      o.predicted = evals[i].f;
      o.weight = 1.0 + 0.25 * static_cast<double>(i);
      o.gradient = evals[i].g.data();
      o.hessian = evals[i].h.data();
      obs.push_back(o);
      sse += o.weight * (o.observed - o.predicted) * (o.observed - o.predicted);
      for (std::int32_t j = 0; j < p; ++j) x[j] = std::sqrt(o.weight) * o.gradient[j];
      rotate_row_into_triangle(r.data(), p, x.data());
    }
    const std::string pivot(static_cast<std::size_t>(p), '1');
    DiagFit fit;
    fit.p = p;
    fit.inverse = g.inverse.data();
    fit.pivot = pivot.c_str();
    fit.sse = sse;
    fit.obs_used = static_cast<std::int32_t>(obs.size());
    fit.obs_read = static_cast<std::int64_t>(obs.size());
    ObservationDiagnostics diag;
    diag.begin_group(c.request, fit);
    run_diagnostic_passes(diag, [&](auto&& visit) {
      for (const DiagObservation& o : obs) visit(o);
    });
    const std::vector<double>& factor = diag.state().qr->factor;
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t k = 0; k <= i; ++k)
        EXPECT_EQ(0,
                  std::memcmp(&factor[get_packed_index(i, k)], &r[static_cast<std::size_t>(k) * p + i], sizeof(double)))
            << c.name << " R(" << k << ", " << i << ")";
  }
}

// The error variance of the diagnostics: SIGSQ= when given, whatever its
// value, except that a negative one leaves it missing while the mean square
// error (SSE over used - rank) is still formed; an exact fit (SSE 0) or no
// error degree of freedom leaves the mean square error missing.
TEST(ObservationDiagnostics, ErrorVarianceFromSigsq) {
  NumericHost host;
  const double m = missing_value();
  const struct {
    bool given;
    double sigsq, sse;
    std::int32_t used;
    double mse, sigma2;
  } cases[] = {{false, 0, 2, 5, 0.5, 0.5}, {true, 0, 2, 5, 0.5, 0}, {true, -1, 2, 5, 0.5, m}, {true, 2, 2, 5, 0.5, 2},
               {false, 0, 0, 5, m, m},     {true, 3, 0, 5, m, 3},   {false, 0, 2, 1, m, m}};
  const double inverse[1] = {1.0};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sigsq) + (c.given ? " given" : "") + ", sse " + std::to_string(c.sse));
    DiagFit fit;
    fit.p = 1;
    fit.inverse = inverse;
    fit.pivot = "1";
    fit.sse = c.sse;
    fit.obs_used = c.used;
    fit.obs_read = c.used;
    fit.sigsq_given = c.given;
    fit.sigsq = c.sigsq;
    DiagRequest residuals;
    residuals.want_residuals = true;
    ObservationDiagnostics diag;
    diag.begin_group(residuals, fit);
    ASSERT_TRUE(diag.state().summary.has_value());
    EXPECT_TRUE(same(diag.state().summary->mse, c.mse)) << diag.state().summary->mse;
    EXPECT_TRUE(same(diag.state().summary->sigma2, c.sigma2)) << diag.state().summary->sigma2;
  }
}

// A rank-deficient fit (y = a b x): the factor has no inverse, so LMAX is
// missing; the leverages are still formed from the generalised inverses.
TEST(ObservationDiagnostics, RankDeficientFitLeavesLmaxMissing) {
  NumericHost host;
  Model product = [](const std::vector<double>& t, double x) {
    return Eval{t[0] * t[1] * x, {t[1] * x, t[0] * x}, {0.0, x, 0.0}};
  };
  Group g;
  g.theta = {2.0, 1.5};
  // C: the generalised inverse of J'J = S [b^2 ab; ab a^2] keeping pivot a.
  double s = 0;
  for (double x : {1.0, 2.0, 3.0, 4.0}) {
    g.rows.push_back({x, 3 * x + 0.1 * (x - 2.5), 1.0, {}});
    s += x * x;
  }
  g.inverse = {1 / (s * 1.5 * 1.5), 0.0, 0.0};
  g.pivot = "10";
  ObservationDiagnostics diag;
  const GroupRun run = run_group(diag, product, g, everything());
  EXPECT_FALSE(diag.state().qr->full_rank);
  for (const auto& st : run.stats) {
    EXPECT_TRUE(is_missing(st.lmax));
    EXPECT_FALSE(is_missing(st.tangent_leverage));
  }
}

TEST(Hougaard, CutOffAndUnusableObservations) {
  // p = 1, L = 1, s2 = 1: the skewness is -3 W.
  const double L = 1.0;
  double skew = 0;
  for (const auto& [w, reported] : std::vector<std::pair<double, bool>>{{-3.33, true}, {-3.34, false}}) {
    compute_hougaard_skewness(&w, &L, 1.0, 1, &skew);
    EXPECT_EQ(!is_missing(skew), reported) << w;
  }
  const double zero = 0;
  compute_hougaard_skewness(&skew, &zero, 1.0, 1, &skew);  // s2 L_ll = 0
  EXPECT_TRUE(is_missing(skew));
  double sums[1] = {0};
  const double g = 1, bad_h = std::nan("");
  EXPECT_FALSE(add_hougaard_terms(sums, &g, &bad_h, 1.0, 1));
  EXPECT_EQ(sums[0], 0.0);
}

}  // namespace
}  // namespace kovdorv

namespace kovdorv {
namespace {

// The eigen-decomposition of the local-influence matrix: full accuracy (0)
// and the exact bisection fallback (-1) pass silently; every other status
// (clustered vectors found dependent, too few eigenvalues, a failed inverse
// iteration, with or without the fallback) is noted in the log, once.
TEST(ObservationDiagnostics, EigenStatusOtherThanExactIsNoted) {
  const struct {
    std::int32_t status;
    bool noted;
  } cases[] = {{0, false}, {-1, false}, {97, true}, {98, true}, {1, true}, {-2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testing::NumericHost host;
    std::vector<std::string> notes;
    host.on<KOV_SVC_host_log_note>([&](const char* text, const HostArg*, int32_t) {
      notes.emplace_back(text);
      return 0;
    });
    EXPECT_EQ(note_eigen_accuracy(c.status), c.noted);
    if (c.noted)
      EXPECT_EQ(notes,
                std::vector<std::string>{"there might be some loss of accuracy in the eigenvalue/vec computation"});
    else EXPECT_TRUE(notes.empty());
  }
}

}  // namespace
}  // namespace kovdorv
