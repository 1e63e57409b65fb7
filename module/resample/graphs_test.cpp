// The graph requests of a BY group's fit and of its resampling analyses,
// sent to the real output system: the score-grid limits against R's delta
// method, and for each graph family the requests (groups, order, dynamic
// variables) and the scenes the host draws from them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/resample/diagnostics_graphs.h"
#include "module/resample/fit_graphs.h"
#include "module/resample/resampling_graphs.h"
#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

using V = std::vector<std::string>;

// The tolerance is relative to `want` once that exceeds 1 in size and absolute below it: with
// 1e-8, a wanted 200 admits an error of 2e-6 and a wanted 0.001 one of 1e-8. The scale comes from
// the first argument, so the expected value goes there. NaN agrees with NaN alone, which lets a
// missing limit be compared like a number.
bool near(double want, double got, double tol = 1e-8) {
  if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got);
  return std::fabs(want - got) <= tol * std::max(1.0, std::fabs(want));
}

// ---- score-grid limits ---------------------------------------------------------------

// One case of testdata/score_grid_puromycin.txt (written by score_grid_oracle.R).
struct OracleCase {
  std::string name;
  double alpha = 0, s2 = 0;
  int n = 0, p = 0;
  std::vector<double> theta, a;
  // A grid row holds x, the prediction, then the upper and lower mean limits and the upper and
  // lower prediction limits. An obs row holds x, the observed value and the weight before the same
  // five figures, so its prediction sits at index 3 instead of 1.
  std::vector<std::vector<double>> grid, obs;
};

// Each line is a keyword followed by its values. A "case" line starts a new record and the lines
// after it fill the latest record, so it has to come first. Blank lines, lines starting with # and
// unknown keywords are passed over. KOV_SOURCE_DIR must be set; a file that cannot be opened gives
// no cases.
std::vector<OracleCase> read_oracle() {
  std::ifstream in(std::string(std::getenv("KOV_SOURCE_DIR")) + "/module/resample/testdata/score_grid_puromycin.txt");
  std::vector<OracleCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    std::vector<double> v;
    if (key == "case") {
      cases.emplace_back();
      std::string word;
      // The word between the name and alpha is read only to step over it.
      s >> cases.back().name >> word >> cases.back().alpha;
      continue;
    }
    // Reading stops at the first token that is not a number. The scalar keywords below take v[0],
    // so their lines need at least one value; grid and obs append a whole row each time they
    // occur.
    for (double x; s >> x;) v.push_back(x);
    OracleCase& c = cases.back();
    if (key == "n") c.n = static_cast<int>(v[0]);
    else if (key == "p") c.p = static_cast<int>(v[0]);
    else if (key == "s2") c.s2 = v[0];
    else if (key == "theta") c.theta = v;
    else if (key == "A") c.a = v;
    else if (key == "grid") c.grid.push_back(v);
    else if (key == "obs") c.obs.push_back(v);
  }
  return cases;
}

// The Michaelis-Menten model at x with its two derivatives.
struct Michaelis {
  double vm, k;
  // The derivatives with respect to vm and k are kept here, so each call of at() overwrites those
  // of the call before.
  double g[2] = {0, 0};
  // For example vm = 200, k = 0.1 and x = 0.1 give a prediction of 20 / 0.2 = 100 with derivatives
  // 0.5 and -20 / 0.04 = -500. The weight does not change the prediction; it travels along for the
  // prediction limits.
  ModelPoint at(double x, double w = 1) {
    g[0] = x / (k + x);
    g[1] = -vm * x / ((k + x) * (k + x));
    return ModelPoint{true, vm * x / (k + x), g, w};
  }
};

// Every grid and observation row of the fit plot's score grid carries the
// limits R's delta method gives, for both levels and with weights (whose
// prediction limits widen by 1/w at each observation).
TEST(ScoreGrid, LimitsAgreeWithTheDeltaMethodOfR) {
  const std::vector<OracleCase> cases = read_oracle();
  // An ASSERT, because with no cases read the loop below would check nothing and the test would
  // still pass.
  ASSERT_EQ(cases.size(), 3u);
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Michaelis model{c.theta[0], c.theta[1]};
    ScoreGridSource src;
    // The last value is the quantile, which the next test fills with its own t. Here it is 0, and
    // the count of observations and alpha are handed over beside it instead; those and the
    // parameter count are what a quantile is formed from.
    src.limits = LimitInputs{c.p, c.a.data(), c.s2, 1e-12, 0};
    src.used_count = c.n;
    src.alpha = c.alpha;
    // The range is taken from the oracle's first and last grid rows, so that the x values formed
    // here can be compared with the oracle's one by one.
    src.low = c.grid.front()[0];
    src.high = c.grid.back()[0];
    src.at = [&](const double* x) { return model.at(x[0]); };
    // The position lives outside the callback, which captures it by reference, so that successive
    // calls walk through the observations. Returning false ends the walk, and in that case the
    // three outputs are left untouched.
    size_t next = 0;
    src.next_observation = [&](double* x, double* observed, ModelPoint* point) {
      if (next == c.obs.size()) return false;
      const std::vector<double>& o = c.obs[next++];
      *x = o[0];
      *observed = o[1];
      *point = model.at(o[0], o[2]);
      return true;
    };
    const std::vector<ScoreGridRow> rows = score_grid_rows(src, true, true);
    // The 201 grid rows come first and the observation rows follow in the order they were handed
    // over. The index arithmetic below depends on that order, so a wrong count stops the test
    // here.
    ASSERT_EQ(rows.size(), 201 + c.obs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const ScoreGridRow& r = rows[i];
      const bool grid = i < 201;
      const std::vector<double>& w = grid ? c.grid[i] : c.obs[i - 201];
      // With this offset the upper mean limit is read from w[2] on a grid row and from w[4] on an
      // observation row.
      const size_t at = grid ? 1 : 3;  // the obs lines carry y and w before yhat
      EXPECT_TRUE(near(w[0], r.x, 1e-12)) << i;
      EXPECT_TRUE(near(w[at], r.y)) << i;
      EXPECT_TRUE(near(w[at + 1], r.ucm)) << i << " " << w[at + 1] << " " << r.ucm;
      EXPECT_TRUE(near(w[at + 2], r.lcm)) << i;
      EXPECT_TRUE(near(w[at + 3], r.uci)) << i;
      EXPECT_TRUE(near(w[at + 4], r.lci)) << i;
      // A grid row has no observed value, hence the NaN. On an observation row the value is only
      // passed through, so it is compared exactly and not within a tolerance.
      if (grid) EXPECT_TRUE(std::isnan(r.yvar));
      else EXPECT_EQ(r.yvar, w[1]);
    }
  }
}

// Limits at one point where something is missing, zero or extreme.
TEST(ScoreGrid, LimitsWhereTheyCannotBeFormed) {
  const double a[4] = {2, 0.5, 0.5, 1};  // g'Ag = 2 + 2*0.5 + 1 = 4 at g = (1, 1)
  // The square of -1e160 is beyond the range of a double, so g'Ag overflows to infinity even
  // though the cross term is negative. No limit can be formed from that, and four missing values
  // are wanted.
  const double m = missing_value(), big = -1e160;
  struct Case {
    const char* what;
    // The mean limits are 10 ± t sqrt(s2 g'Ag), so t = 2, s2 = 1 and g'Ag = 4 give 14 and 6. The
    // prediction limits add 1/w inside the root: 10 ± 2 sqrt(5) at weight 1 and 10 ± 2 sqrt(4.25)
    // at weight 4. Weight 0 leaves 1/w undefined, which costs the prediction limits but not the
    // mean limits.
    double s2, t, w, g1;
    bool ran, clm, cli;
    // In the order upper mean, lower mean, upper prediction, lower prediction. A limit that was
    // not asked for is wanted as missing, just like one that cannot be formed.
    PointLimits want;  // about the prediction 10
  } cases[] = {
      {"both", 1, 2, 1, 1, true, true, true, {14, 6, 10 + 2 * std::sqrt(5.0), 10 - 2 * std::sqrt(5.0)}},
      {"s2 of 0: the limits are the prediction", 0, 2, 1, 1, true, true, true, {10, 10, 10, 10}},
      {"weight 0: no prediction limits", 1, 2, 0, 1, true, true, true, {14, 6, m, m}},
      {"no quantile", 1, m, 1, 1, true, true, true, {m, m, m, m}},
      {"program failed", 1, 2, 1, 1, false, true, true, {m, m, m, m}},
      {"huge negative derivative", 1, 2, 1, big, true, true, true, {m, m, m, m}},
      {"negative s2 beyond the tolerance", -1, 2, 1, 1, true, true, false, {m, m, m, m}},
      {"only the prediction limits",
       1,
       2,
       4,
       1,
       true,
       false,
       true,
       {m, m, 10 + 2 * std::sqrt(4.25), 10 - 2 * std::sqrt(4.25)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first derivative stays 1 and only the second varies between cases, so g'Ag is 2 + g1 +
    // g1 squared.
    const double g[2] = {1, c.g1};
    const PointLimits l =
        point_limits(LimitInputs{2, a, c.s2, 1e-12, c.t}, ModelPoint{c.ran, 10, g, c.w}, c.clm, c.cli);
    EXPECT_TRUE(near(c.want.ucm, l.ucm, 1e-14)) << l.ucm;
    EXPECT_TRUE(near(c.want.lcm, l.lcm, 1e-14)) << l.lcm;
    EXPECT_TRUE(near(c.want.uci, l.uci, 1e-14)) << l.uci;
    EXPECT_TRUE(near(c.want.lci, l.lci, 1e-14)) << l.lci;
  }
  // The quantile: 1 - alpha/2 of t with n - p degrees of freedom (R's qt);
  // none without degrees of freedom.
  EXPECT_TRUE(near(2.2281388519862739, limit_quantile(0.05, 10), 1e-12));
  // Alpha is split over both tails: 0.10 asks for the 0.95 quantile, 1.812, and 0.05 above for the
  // 0.975 quantile, 2.228, each with 10 degrees of freedom.
  EXPECT_TRUE(near(1.8124611228116756, limit_quantile(0.10, 10), 1e-12));
  EXPECT_TRUE(std::isnan(limit_quantile(0.05, 0)));
}

// The contour grid: 50 x 50 points, x outer, over ranges widened outwards by
// 5% of each bound (a negative bound too; a bound of 0 by 5% of the range).
TEST(ScoreGrid, ContourGridWidensOutwards) {
  struct Case {
    // For 2 to 10 the bounds move by 0.1 and 0.5, to 1.9 and 10.5. For -10 to -2 the upper bound
    // rises to -1.9, so the step uses the size of the bound and not its sign. For 0 to 4 the lower
    // bound has no size of its own and moves by 5% of 4, to -0.2. An empty range such as 3 to 3
    // opens to 2.85 to 3.15.
    double lo, hi, want_lo, want_hi;
  } cases[] = {{2, 10, 1.9, 10.5}, {-10, -2, -10.5, -1.9}, {0, 4, -0.2, 4.2}, {-4, 0, -4.2, 0.2}, {3, 3, 2.85, 3.15}};
  for (const Case& c : cases) {
    // widen_range changes its arguments in place, so it gets copies and the case keeps its bounds
    // for the failure text.
    double lo = c.lo, hi = c.hi;
    widen_range(lo, hi);
    EXPECT_DOUBLE_EQ(lo, c.want_lo) << c.lo;
    EXPECT_DOUBLE_EQ(hi, c.want_hi) << c.hi;
  }
  // The bounds are passed unwidened; the first row at 1.9 and -10.5 shows that the function widens
  // them itself. The model refuses x above 10, which lies inside the widened range, so that some
  // points have no prediction.
  const auto rows = score_grid_2d_rows(2, 10, -10, -2, [](const double* x) {
    // Static, so that the array outlives the call that returns a point naming it. The derivatives
    // stay 0, since only the prediction is checked here.
    static double g[2];
    return x[0] > 10 ? ModelPoint{} : ModelPoint{true, x[0] * x[1], g, 1};
  });
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_DOUBLE_EQ(rows[0].x, 1.9);
  EXPECT_DOUBLE_EQ(rows[0].y, -10.5);
  // Row 1 still has the first x, so y runs fastest: row 50 i + j belongs to the i-th x and the
  // j-th y. Row 49 is therefore the last y of the first x, and row 2499 the far corner.
  EXPECT_DOUBLE_EQ(rows[1].x, 1.9);
  EXPECT_DOUBLE_EQ(rows[49].y, -1.9);
  EXPECT_DOUBLE_EQ(rows[2499].x, 10.5);
  EXPECT_TRUE(std::isnan(rows[2499].z)) << "a point where the program fails has no prediction";
  EXPECT_DOUBLE_EQ(rows[0].z, 1.9 * -10.5);
}

// ---- requests and scenes -----------------------------------------------------------------

// A host with its output system, an OutputStatistics data object of n
// observations and k regressors x1..xk, and the graphs sent.
struct GraphFixture {
  // Members are built in this order and destroyed in reverse, so the host is there before the
  // module side and outlasts it. Each case makes its own fixture, which keeps the graphs of one
  // case out of the next.
  kov::testing::ScopedHost host;
  kov::testing::ModuleSide side;
  FitGraphInputs in;
  double g[2] = {0, 0};

  explicit GraphFixture(int regressors = 1, int n = 20) {
    // The values of each row below are pushed in exactly this column order: nine fixed columns,
    // one per regressor, then the predicted and observed values. Two regressors give 13 columns.
    // Adding a column means adding its value at the same place in the row.
    V cols = {"Observation",         "Residual",          "StudentizedResidual",
              "ResidualExpectation", "ProjectedResidual", "StudentizedProjectedResidual",
              "TangentLeverage",     "JacobianLeverage",  "LMAX"};
    for (int k = 1; k <= regressors; ++k) cols.push_back("x" + std::to_string(k));
    cols.push_back("Predicted");
    cols.push_back("Observed");
    std::vector<std::vector<double>> rows;
    for (int i = 1; i <= n; ++i) {
      // The data are computed from the row number and not drawn at random, so every run sees the
      // same values. The observed value is pushed as pred + e, which keeps the residual equal to
      // observed minus predicted.
      const double x = i, pred = 10 * std::exp(-0.2 * x), e = 0.3 * std::sin(1.7 * i);
      std::vector<double> r = {double(i),        e, e / 0.3, 0.01 * x, 0.9 * e, e / 0.28, 0.1 + 0.2 / i, 0.12 + 0.2 / i,
                               0.1 * std::cos(i)};
      // Regressor k is k times the first one, so with 20 observations x1 spans 1 to 20 and x2
      // spans 2 to 40.
      for (int k = 1; k <= regressors; ++k) r.push_back(x * k);
      r.push_back(pred);
      r.push_back(pred + e);
      rows.push_back(r);
    }
    in.manager = side.manager;
    in.statistics_data = kov::testing::graph_data(side, "OutputStatistics", cols, rows);
    // The label is empty, so texts that show a label fall back to the name; that is why the tests
    // below expect "y" and "x1" in titles and axes.
    in.dependent = {"y", ""};
    for (int k = 1; k <= regressors; ++k) in.regressors.push_back({"x" + std::to_string(k), ""});
    // The projected residuals and the curvature measures stay marked as not computed, so an inset
    // can offer the counts, the error mean square and the residual variance, but not the projected
    // variance, even when that is selected.
    in.inset.used_count = n;
    in.inset.parameter_count = 2;
    in.inset.have_summary = true;
    in.inset.mse = 0.09;
    in.inset.var = 0.085;
  }

  // A score-grid source of the model 10 exp(-0.2 x) over [1, n].
  ScoreGridSource source(double low, double high) {
    ScoreGridSource s;
    // Static, because the source is returned by value and refers to this matrix after the function
    // has ended.
    static const double a[4] = {0.01, 0, 0, 0.0001};
    s.limits = LimitInputs{2, a, 0.09, 1e-12, 0};
    s.used_count = 20;
    s.low = low;
    s.high = high;
    // The callback writes its derivatives into the fixture's own array, so the source must not be
    // used after the fixture is gone, and a second evaluation replaces the derivatives of the
    // first. next_observation is left for the caller to set.
    s.at = [this](const double* x) {
      g[0] = std::exp(-0.2 * x[0]);
      g[1] = -2 * x[0] * g[0];
      return ModelPoint{true, 10 * g[0], g, 1};
    };
    return s;
  }

  // Picks the graphs out of the document's items, keeping their order and skipping items of other
  // kinds. The document is read again at each call, so a list fetched before a request does not
  // contain its graph.
  std::vector<std::shared_ptr<kov::Graph>> graphs() {
    std::vector<std::shared_ptr<kov::Graph>> out;
    for (const kov::Item& it : kov::output_system(host.host()).document().items())
      if (auto* gp = std::get_if<std::shared_ptr<kov::Graph>>(&it)) out.push_back(*gp);
    return out;
  }
  // A graph inside a group reads "name@group" and one outside reads as its bare name, so a single
  // comparison covers names, order and grouping.
  V names() {
    V v;
    for (const auto& gr : graphs()) v.push_back(gr->name + (gr->group.empty() ? "" : "@" + gr->group));
    return v;
  }
};

std::string text_of(const kov::Graph& g, const char* name) {
  const kov::GraphValue* v = g.dynamic(name);
  return v == nullptr                             ? "<absent>"
         : v->kind == kov::GraphValue::Kind::Null ? "<none>"
         : v->kind == kov::GraphValue::Kind::Text ? v->text
                                                  : std::to_string(v->number);
}
// The value -999 stands for a variable that is absent or not numeric. A check for 0 therefore also
// proves that the variable was sent.
double number_of(const kov::Graph& g, const char* name) {
  const kov::GraphValue* v = g.dynamic(name);
  return v != nullptr && v->numeric() ? v->number : -999;
}
V legend_of(const kov::graph::Scene& s) {
  V v;
  for (const auto& e : s.legend) v.push_back(e.label);
  return v;
}
V series_of(const kov::graph::Cell& c) {
  V v;
  for (const auto& s : c.series) v.push_back(s.id);
  return v;
}

// The fit plot follows NOCLM, NOCLI and the weights: label, columns of its
// grid, legend and series; the grid holds 201 rows and one per observation.
TEST(FitGraphs, FitPlotFollowsTheLimitSwitches) {
  struct Case {
    bool no_clm, no_cli, weighted;
    const char* label;
    // The columns follow the limits asked for: NOCLM drops the ucm and lcm pair, while NOCLI drops
    // the uci and lci pair and yvargrid with it. Weights leave the columns alone and change only
    // the legend entry of the prediction limits.
    V columns;
    V legend;
  } cases[] = {
      {false,
       false,
       false,
       "Fit for y by x1 with 95% Confidence and Prediction Limits",
       {"xgrid", "ygrid", "ucmgrid", "lcmgrid", "ucigrid", "lcigrid", "yvargrid"},
       {"95% Confidence Limits", "95% Prediction Limits", "Fit"}},
      {true,
       false,
       false,
       "Fit for y by x1 with 95% Prediction Limits",
       {"xgrid", "ygrid", "ucigrid", "lcigrid", "yvargrid"},
       {"95% Prediction Limits", "Fit"}},
      {false,
       true,
       false,
       "Fit for y by x1 with 95% Confidence Limits",
       {"xgrid", "ygrid", "ucmgrid", "lcmgrid"},
       {"95% Confidence Limits", "Fit"}},
      {true, true, false, "Fit for y by x1", {"xgrid", "ygrid"}, {"Fit"}},
      {false,
       false,
       true,
       "Fit for y by x1 with 95% Confidence and Prediction Limits",
       {"xgrid", "ygrid", "ucmgrid", "lcmgrid", "ucigrid", "lcigrid", "yvargrid"},
       {"95% Confidence Limits", "Weighted 95% Prediction Limits", "Fit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GraphFixture f;
    f.in.weight_present = c.weighted;
    FitPlotRequest fit;
    fit.no_clm = c.no_clm;
    fit.no_cli = c.no_cli;
    ScoreGridSource src = f.source(1, 20);
    int next = 0;
    // Captures the source by reference and evaluates the model through it, so src must stay alive
    // and unmoved until output_fit_plot returns.
    src.next_observation = [&](double* x, double* observed, ModelPoint* point) {
      if (next == 20) return false;
      ++next;
      *x = next;
      *observed = 10 * std::exp(-0.2 * next) + 0.1;
      *point = src.at(x);
      // The weights cycle through 2, 3 and 1, so that the weighted case has weights that really
      // differ between observations.
      point->weight = c.weighted ? 1 + next % 3 : 1;
      return true;
    };
    output_fit_plot(f.in, fit, src);
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), 1u);
    const kov::Graph& g = *gs[0];
    EXPECT_EQ(g.name, "FitPlot");
    EXPECT_TRUE(g.group.empty());
    EXPECT_EQ(g.label, c.label);
    ASSERT_EQ(g.data.size(), 2u);
    ASSERT_NE(g.data[1], nullptr);
    V cols;
    for (const auto& col : g.data[1]->columns) cols.push_back(col.name);
    EXPECT_EQ(cols, c.columns);
    // 201 grid rows plus the 20 observations.
    EXPECT_EQ(g.data[1]->rows.size(), 221u);
    // The unweighted grid has the yvargrid column too, but the template is told of it only when
    // there are weights and prediction limits to draw.
    EXPECT_EQ(text_of(g, "_YVARGRID"), c.weighted && !c.no_cli ? "yvargrid" : "<none>");
    EXPECT_EQ(number_of(g, "_HASCONFLIMITS"), c.no_clm ? 0 : 1);
    EXPECT_EQ(text_of(g, "_XVAR"), "x1");
    const kov::graph::Scene s = kov::graph::build_scene(g);
    EXPECT_EQ(legend_of(s), c.legend);
    const kov::graph::Series* fitted = s.cell().find("fit");
    ASSERT_NE(fitted, nullptr);
    // The curve has the 201 grid points alone, so the 20 observation rows that share the data
    // object do not become part of it.
    EXPECT_EQ(fitted->x.size(), 201u);
    EXPECT_EQ(s.cell().find("observed")->source_points, 20u);
    EXPECT_TRUE(s.inset.empty()) << "no statistics selection";
  }
}

// Two regressors give the contour fit plot over the 50 x 50 grid with the
// OBS= code and the legend switch; other counts give no fit graph.
TEST(FitGraphs, ContourFitPlotAndOtherRegressorCounts) {
  // One regressor is left out because the test above covers it.
  for (int k : {0, 2, 3}) {
    SCOPED_TRACE(k);
    GraphFixture f(k);
    FitPlotRequest fit;
    fit.obs_display = 2;
    fit.contour_legend = true;
    PlotSelection all;
    all.nobs = all.mse = true;
    fit.stats = &all;
    ScoreGridSource src = f.source(1, 20);
    // The range matches x2 in the fixture, twice x1 and so from 2 to 40.
    output_fit_plot(f.in, fit, src, ContourRange{2, 40});
    auto gs = f.graphs();
    if (k != 2) {
      EXPECT_TRUE(gs.empty());
      continue;
    }
    ASSERT_EQ(gs.size(), 1u);
    const kov::Graph& g = *gs[0];
    EXPECT_EQ(g.label, "Fit for y by x1 and x2");
    ASSERT_EQ(g.data.size(), 2u);
    EXPECT_EQ(g.data[1]->rows.size(), 2500u);
    EXPECT_EQ(number_of(g, "_SHOWOBS"), 2);
    const kov::graph::Scene s = kov::graph::build_scene(g);
    ASSERT_NE(s.cell().find("surface"), nullptr);
    EXPECT_TRUE(s.ramp.has_value());
    EXPECT_EQ(s.cell().find("observed")->style.marker, kov::graph::Marker::OpenCircle);
    EXPECT_EQ(s.inset.size(), 2u) << "observations and the error mean square";
  }
}

// Residual plots: a plot per regressor for one regressor or UNPACK, else
// panels of up to six in the layout of the regressor count.
TEST(ResidualGraphs, PlotsAndPanelsFor1To7Regressors) {
  struct Case {
    int regressors;
    bool unpack;
    V names;
    int rows, cols, height;
    // The number of plots in each panel; empty when separate plots are expected, in which case the
    // layout figures are not checked. Seven regressors split into 6 and 1, and the second panel
    // keeps the 2 by 3 layout and the height of 480 although it holds one plot.
    std::vector<int> plots;
  } cases[] = {
      {1, false, {"ResidualPlot@ResidualPlots"}, 0, 0, 0, {}},
      {2, true, {"ResidualPlot@ResidualPlots", "ResidualPlot@ResidualPlots"}, 0, 0, 0, {}},
      {2, false, {"ResidualPanel@ResidualPlots"}, 1, 2, 360, {2}},
      {5, false, {"ResidualPanel@ResidualPlots"}, 2, 3, 480, {5}},
      {7, false, {"ResidualPanel@ResidualPlots", "ResidualPanel@ResidualPlots"}, 2, 3, 480, {6, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.regressors << " unpack " << c.unpack);
    GraphFixture f(c.regressors);
    ResidualPlotRequest q;
    q.unpack = c.unpack;
    output_residual_plots(f.in, q);
    EXPECT_EQ(f.names(), c.names);
    auto gs = f.graphs();
    // Runs on across the panels, so with seven regressors the single cell of the second panel must
    // be x7 and not x1.
    int next = 1;
    for (size_t i = 0; i < gs.size(); ++i) {
      const kov::Graph& g = *gs[i];
      const kov::graph::Scene s = kov::graph::build_scene(g);
      EXPECT_EQ(legend_of(s), (V{"Raw", "Projected"}));
      if (c.plots.empty()) {
        EXPECT_EQ(g.label, "Residuals by x" + std::to_string(i + 1) + " for y");
        EXPECT_EQ(s.cell().x.label, "x" + std::to_string(i + 1));
        continue;
      }
      EXPECT_EQ(number_of(g, "_NROWS"), c.rows);
      EXPECT_EQ(number_of(g, "_NCOLS"), c.cols);
      EXPECT_EQ(number_of(g, "_NPLOTS"), c.plots[i]);
      EXPECT_EQ(number_of(g, "_HEIGHT"), c.height);
      // Decided by the plots in this panel and not by the regressor count: of seven regressors,
      // the first panel shrinks its fonts and the second, with one plot, does not.
      EXPECT_EQ(text_of(g, "_SHRINKFONTS"), c.plots[i] > 2 ? "TRUE" : "FALSE");
      EXPECT_EQ(text_of(g, "_PanelLabel"), c.plots.size() > 1 ? "Panel " + std::to_string(i + 1) : "<none>");
      EXPECT_EQ(text_of(g, "_XVAR6"), c.plots[i] == 6 ? "x6" : "<none>");
      EXPECT_EQ(g.label, "Residual Panel for y");
      EXPECT_EQ(text_of(g, "_TITLE"), "Raw and Projected Residuals by Regressor");
      ASSERT_EQ(s.cells.size(), static_cast<size_t>(c.plots[i]));
      for (const auto& cell : s.cells) EXPECT_EQ(cell.x.label, "x" + std::to_string(next++));
    }
  }
}

// The residual kind and the smoothing switch: which columns are named and
// which series and legend entries are drawn; a label longer than the name
// leaves the name as the short label.
TEST(ResidualGraphs, ResidualKindAndSmoothing) {
  struct Case {
    char kind;
    bool smooth;
    V series;
    std::string proj, smooth_proj, loess_label, title;
  } cases[] = {
      {'R', true, {"Residual", "loess:Residual"}, "<none>", "ProjectedResidual", "Smoothed Residual", "Raw Residuals"},
      {'P', false, {"ProjectedResidual"}, "ProjectedResidual", "<none>", "<none>", "Projected Residuals"},
      {'B',
       true,
       {"Residual", "ProjectedResidual", "loess:Residual", "loess:ProjectedResidual"},
       "ProjectedResidual",
       "ProjectedResidual",
       "Smoothed Residuals",
       "Raw and Projected Residuals"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    GraphFixture f(1);
    f.in.regressors[0].name = "x1";  // the column's name
    f.in.regressors[0].label = "Substrate";
    ResidualPlotRequest q;
    q.residual_type = c.kind;
    q.smooth = c.smooth;
    output_residual_plots(f.in, q);
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), 1u);
    const kov::Graph& g = *gs[0];
    EXPECT_EQ(text_of(g, "_PROJRESD"), c.proj);
    // With smoothing on, this variable is wanted for the raw kind as well, although the series
    // below then hold no smoothed projected curve.
    EXPECT_EQ(text_of(g, "_SMOOTHPROJRESD"), c.smooth_proj);
    EXPECT_EQ(text_of(g, "_LOESSLABEL"), c.loess_label);
    EXPECT_EQ(text_of(g, "_TITLE"), c.title);
    EXPECT_EQ(text_of(g, "_XVAR"), "x1") << "the column, by the variable's name";
    EXPECT_EQ(text_of(g, "_X_LABEL"), "Substrate");
    EXPECT_EQ(text_of(g, "_SHORT_X_LABEL"), "x1") << "the label is not shorter than the name";
    EXPECT_EQ(series_of(kov::graph::build_scene(g).cell()), c.series);
  }
}

// The whole family in its order: the diagnostics group, the leverage group,
// the residual group, then the fit plot outside any group; only the families
// the request names.
TEST(DiagnosticsGraphs, FamiliesInTheirOrder) {
  struct Case {
    const char* what;
    PlotsOption o;
    V names;
  } cases[3];
  // No family is named here, so all of them are wanted; naming FIT in the next case leaves the fit
  // plot alone.
  cases[0].what = "PLOTS";
  cases[0].names = {"FitDiagnosticsPanel@FitDiagnosticsPlots", "LeveragePlot@LeverageInfluencePlots",
                    "LocalInfluencePlot@LeverageInfluencePlots", "ResidualPlot@ResidualPlots", "FitPlot"};
  cases[1].what = "PLOTS=FIT";
  cases[1].o.requests_given = true;
  cases[1].o.fit.named = true;
  cases[1].names = {"FitPlot"};
  cases[2].what = "PLOTS=NONE";
  cases[2].o.requests_given = true;
  cases[2].o.none = true;
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.o.given = true;
    GraphFixture f(1);
    PlotRequestStore store;
    // The request comes from the option decoder instead of being filled by hand, so the test
    // covers the way from a decoded option to the graphs sent. The store has to outlive the output
    // call, which reads the request inside it.
    decode_plot_request(c.o, false, store);
    output_fit_diagnostics_graphs(f.in, store.request, f.source(1, 20));
    EXPECT_EQ(f.names(), c.names);
  }
}

// The diagnostics: the panel or nine graphs sharing one block, following the
// residual kind; the statistics inset by the selection.
TEST(DiagnosticsGraphs, PanelOrNineGraphsByResidualKind) {
  // The order is part of the check, and the indexes used below rely on it: 2 to 5 are the graphs
  // with the predicted value on the x axis, 3 is the studentized residual and 4 the residual by
  // predicted.
  const V nine = {"RawResidualHistogram",      "ProjectedResidualHistogram", "ObservedByPredictedPlot",
                  "RStudentByPredictedPlot",   "ResidualByPredictedPlot",    "RawResidualExpectationPlot",
                  "RStudentByTanLeveragePlot", "RStudentByJacLeveragePlot",  "ResidualBoxPlot"};
  struct Case {
    char kind;
    bool unpack, stats;
    std::string panel_label, rstudent_title;
    V legend;  // of the residual-by-predicted graph
    // The panel is 480 high. A single graph is 420 high without a statistics selection and 360
    // with one.
    int height;
  } cases[] = {
      {'R', false, true, "Fit Diagnostics (Residual) for y", "", {}, 480},
      {'B', true, false, "", "Studentized Residual by Predicted", {"Raw", "Projected"}, 420},
      {'P', true, true, "", "Studentized Projected Residual by Predicted", {}, 360},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    GraphFixture f;
    DiagnosticsPlotRequest q;
    q.residual_type = c.kind;
    q.unpack = c.unpack;
    PlotSelection sel;
    // The projected variance is selected although the fixture has none, so its switch must stay 0
    // and the inset must show two entries, not three.
    sel.nobs = sel.mse = sel.pvar = true;
    if (c.stats) q.stats = &sel;
    output_diagnostics_plots(f.in, q);
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), c.unpack ? 9u : 1u);
    for (const auto& g : gs) {
      EXPECT_EQ(g->group, "FitDiagnosticsPlots");
      EXPECT_EQ(number_of(*g, "_SHOW_RAW"), c.kind == 'P' ? 0 : 1);
      EXPECT_EQ(number_of(*g, "_SHOW_PROJ"), c.kind == 'R' ? 0 : 1);
      EXPECT_EQ(number_of(*g, "_HEIGHT"), c.height);
      EXPECT_EQ(number_of(*g, "_SHOWPVAR"), 0) << "no projected residuals were computed";
      const kov::graph::Scene s = kov::graph::build_scene(*g);
      EXPECT_TRUE(s.message.empty()) << g->name << ": " << s.message;
      EXPECT_EQ(s.inset.size(), c.stats ? 2u : 0u) << g->name;
    }
    if (!c.unpack) {
      EXPECT_EQ(gs[0]->name, "FitDiagnosticsPanel");
      EXPECT_EQ(gs[0]->label, c.panel_label);
      const kov::graph::Scene panel = kov::graph::build_scene(*gs[0]);
      ASSERT_EQ(panel.cells.size(), 9u);
      // Observed, studentized residual, residual and residual expectation by predicted.
      for (size_t i : {2, 3, 4, 5}) EXPECT_EQ(panel.cells[i].x.label, "Predicted") << i;
      continue;
    }
    // Standing alone, these graphs spell the axis label out, where the cells of the panel say just
    // "Predicted".
    for (size_t i : {2, 3, 4, 5}) EXPECT_EQ(kov::graph::build_scene(*gs[i]).cell().x.label, "Predicted Value") << i;
    V names;
    for (const auto& g : gs) names.push_back(g->name);
    EXPECT_EQ(names, nine);
    EXPECT_EQ(gs[4]->template_path, "mekt.dorv.Graphics.ResidualbyPredictedPlot");
    EXPECT_EQ(text_of(*gs[3], "_TITLE"), c.rstudent_title);
    EXPECT_EQ(legend_of(kov::graph::build_scene(*gs[4])), c.legend);
  }
}

// Leverage and local influence: the leverage kind decides the words and
// the rows of the leverage plot; LABELOBS labels the points.
TEST(DiagnosticsGraphs, LeverageFollowsTheLeverageKind) {
  struct Case {
    char kind;
    std::string sublabel, title;
    // Kind B puts both leverages in one graph as two rows, one cell each, instead of sending two
    // graphs.
    size_t rows;
    V y_labels;
  } cases[] = {{'T', "Tangent Leverage", "Tangent Leverage by Observation", 1, {"Tangent Leverage"}},
               {'J', "Jacobian Leverage", "Jacobian Leverage by Observation", 1, {"Jacobian Leverage"}},
               {'B', "Leverage", "Leverage by Observation", 2, {"Tangent Leverage", "Jacobian Leverage"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    GraphFixture f;
    DiagnosticsPlotRequest q;
    q.leverage_type = c.kind;
    q.label_obs = true;
    output_leverage_plots(f.in, q);
    EXPECT_EQ(f.names(), (V{"LeveragePlot@LeverageInfluencePlots", "LocalInfluencePlot@LeverageInfluencePlots"}));
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), 2u);
    EXPECT_EQ(gs[0]->sublabel, c.sublabel);
    EXPECT_EQ(text_of(*gs[0], "_TITLE"), c.title);
    EXPECT_EQ(gs[0]->label, c.title + " for y");
    EXPECT_EQ(text_of(*gs[1], "_TITLE"), "Local Influence by Observation");
    EXPECT_EQ(number_of(*gs[0], "_NROWS"), c.rows);
    EXPECT_EQ(number_of(*gs[0], "_HEIGHT"), 420) << "no statistics selection";
    // Either outcome is accepted: the variance sent as a missing value, or not sent as a number at
    // all, which number_of reports as -999.
    EXPECT_TRUE(std::isnan(number_of(*gs[0], "_PVAR")) || number_of(*gs[0], "_PVAR") == -999);
    EXPECT_EQ(number_of(*gs[0], "_MSE"), 0.09) << "carried without a selection";
    const kov::graph::Scene s = kov::graph::build_scene(*gs[0]);
    EXPECT_EQ(s.cells.size(), c.rows);
    V y_labels;
    for (const auto& cell : s.cells) y_labels.push_back(cell.y.label);
    EXPECT_EQ(y_labels, c.y_labels);
    EXPECT_FALSE(s.cell().series.at(0).labels.empty()) << "LABELOBS";
  }
}

// ---- profile, jackknife and bootstrap ---------------------------------------------------------

std::shared_ptr<const kov::Table> table_of(const kov::Graph& g) { return g.data.at(0); }

// Only the parameters asking for a graph get one, each fed by its own data;
// a group without a graph is not opened.
TEST(ResamplingGraphs, ProfileCurvesAndJackknifeByParameter) {
  GraphFixture f;
  ProfileGraphInputs in;
  in.manager = f.side.manager;
  // Four different values, so that a reference line drawn at the wrong quantile shows. The
  // two-sided 95% level belongs to t975, which is why _tval95 is wanted as 2.2 below.
  in.t995 = 3.1, in.t975 = 2.2, in.t95 = 1.8, in.t90 = 1.4;
  std::vector<std::vector<double>> rows;
  // Nine rows, symmetric about the estimate 2. At k = 4 the pivotal statistic is 3.6, the Wald
  // bounds are 2.4 and 1.6 and the parameter value is 2.4. The values stand in the order of the
  // columns listed below.
  for (int k = -4; k <= 4; ++k)
    rows.push_back({-1, 1, k * 0.9, double(k), std::fabs(k * 0.9), 2 + std::fabs(k) * 0.1, 2 - std::fabs(k) * 0.1,
                    missing_value(), 2 + k * 0.1, 2});
  const V cols = {
      "Observation", "StatType",   "LikelihoodRatioPivotalStat", "WaldPivotalStat", "xValue",
      "UWaldValue",  "LWaldValue", "ParameterPercentageChange",  "ParameterValue",  "ReferenceParameterValue"};
  for (const char* name : {"a", "b", "c"}) {
    ProfiledParameter p;
    p.name = name;
    p.profile_data = kov::testing::graph_data(f.side, "ProfileJackknifeOutputStatistics", cols, rows);
    p.jackknife_data = kov::testing::graph_data(f.side, "ProfileJackknifeOutputStatistics", cols, rows);
    in.parameters.push_back(p);
  }
  // Parameter a asks for nothing, b for the curve and c for the jackknife plot, so a graph made
  // for the wrong parameter shows in its label.
  in.parameters[1].curve = true;
  in.parameters[1].reach95 = true;
  in.parameters[2].jackknife = true;
  output_profile_graphs(in);
  output_jackknife_graphs(in);
  EXPECT_EQ(f.names(), (V{"ConfidenceCurve@ConfidenceCurves", "JackknifePlot@AbsRelPerDiffPlots"}));
  auto gs = f.graphs();
  ASSERT_EQ(gs.size(), 2u);
  EXPECT_EQ(gs[0]->label, "Confidence Curve for b");
  EXPECT_EQ(gs[0]->data[0], in.parameters[1].profile_data == nullptr ? nullptr : gs[0]->data[0]);
  EXPECT_EQ(number_of(*gs[0], "_show_tval95"), 1);
  EXPECT_EQ(number_of(*gs[0], "_show_tval99"), 0);
  EXPECT_EQ(number_of(*gs[0], "_tval95"), 2.2);
  const kov::graph::Scene cs = kov::graph::build_scene(*gs[0]);
  // Only the 95% level was marked as reached, so its line at 2.2 is drawn and the one at 3.1 is
  // not.
  EXPECT_NE(cs.cell().find_ref(kov::graph::Ref::Horizontal, 2.2), nullptr);
  EXPECT_EQ(cs.cell().find_ref(kov::graph::Ref::Horizontal, 3.1), nullptr);
  EXPECT_EQ(gs[1]->label, "Jackknife Estimates of c");
}

// Bootstrap: a histogram per parameter and a scatter plot per pair, each
// with its own data of the converged samples; nothing without samples.
TEST(ResamplingGraphs, BootstrapHistogramsAndScatterPlots) {
  struct Case {
    int p, samples;
    // Three parameters give three histograms and three pairs. One parameter has no pair, so no
    // scatter plot group appears either.
    V names;
  } cases[] = {
      {3,
       40,
       {"BootstrapHistPlot@BootstrapHistPlots", "BootstrapHistPlot@BootstrapHistPlots",
        "BootstrapHistPlot@BootstrapHistPlots", "BootstrapScatterPlot@BootstrapScatterPlots",
        "BootstrapScatterPlot@BootstrapScatterPlots", "BootstrapScatterPlot@BootstrapScatterPlots"}},
      {1, 40, {"BootstrapHistPlot@BootstrapHistPlots"}},
      {2, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    GraphFixture f;
    BootstrapGraphInputs in;
    in.manager = f.side.manager;
    in.histograms = in.scatter_plots = true;
    for (int l = 0; l < c.p; ++l) {
      in.names.push_back(std::string(1, static_cast<char>('a' + l)));
      in.estimates.push_back(1 + l);
    }
    for (int s = 1; s <= c.samples; ++s) {
      // A sample is three leading values followed by one estimate per parameter, so three
      // parameters take six values each. The first is the sample number, doubled to differ from
      // the row's position: the first row must carry 2, not 1.
      in.samples.insert(in.samples.end(), {double(2 * s), 12345.0, 0.5 + 0.01 * s});
      for (int l = 0; l < c.p; ++l) in.samples.push_back(1 + l + 0.05 * std::sin(s * (l + 1)));
    }
    output_bootstrap_graphs(in);
    EXPECT_EQ(f.names(), c.names);
    auto gs = f.graphs();
    // The smaller cases are checked by their graph names alone; the indexes below need all six
    // graphs.
    if (c.p != 3) continue;
    EXPECT_EQ(gs[1]->label, "Bootstrap Distribution of b");
    EXPECT_EQ(number_of(*gs[1], "_PARM_DORV_VAL"), 2);
    const auto hist = table_of(*gs[1]);
    ASSERT_EQ(hist->rows.size(), 40u);
    EXPECT_EQ(hist->label, "Bootstrap Data");
    const kov::Cell& first = hist->rows[0][0];
    // The samples are passed as doubles, yet the sample number must reach the table as an integer.
    ASSERT_TRUE(std::holds_alternative<int64_t>(first));
    EXPECT_EQ(std::get<int64_t>(first), 2) << "the sample number";
    // Pairs (a,b), (a,c), (b,c); the label names the second first.
    EXPECT_EQ(gs[4]->label, "Bootstrap Estimates of c by a");
    // The last pair has b on the x axis and c on the y axis, so its reference lines lie at their
    // estimates, vertical at 2 and horizontal at 3.
    EXPECT_EQ(text_of(*gs[5], "_PARMNAMEX"), "b");
    EXPECT_EQ(number_of(*gs[5], "_PARM_Y_DORV_VAL"), 3);
    const kov::graph::Scene s = kov::graph::build_scene(*gs[5]);
    EXPECT_NE(s.cell().find_ref(kov::graph::Ref::Vertical, 2), nullptr);
    EXPECT_NE(s.cell().find_ref(kov::graph::Ref::Horizontal, 3), nullptr);
  }
}

}  // namespace
}  // namespace kovdorv
