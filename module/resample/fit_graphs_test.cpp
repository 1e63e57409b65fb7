// The score grids and the fit plots: the score-grid limits against R's delta
// method, and the fit plot and contour fit plot requests (dynamic variables,
// data columns) sent to the real output system with the scenes the host
// draws from them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/resample/fit_graphs.h"
#include "platform/output/graph_scene.h"
#include "tests/support/graph_writer_support.h"

namespace kovdorv {
namespace {

using testing::GraphFixture;
using testing::legend_of;
using testing::number_of;
using testing::series_of;
using testing::text_of;
using testing::V;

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
  std::vector<std::vector<double>> grid, obs;
};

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
      s >> cases.back().name >> word >> cases.back().alpha;
      continue;
    }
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
  double g[2] = {0, 0};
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
  ASSERT_EQ(cases.size(), 3u);
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Michaelis model{c.theta[0], c.theta[1]};
    ScoreGridSource src;
    src.limits = LimitInputs{c.p, c.a.data(), c.s2, 1e-12, 0};
    src.used_count = c.n;
    src.alpha = c.alpha;
    src.low = c.grid.front()[0];
    src.high = c.grid.back()[0];
    src.at = [&](const double* x) { return model.at(x[0]); };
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
    ASSERT_EQ(rows.size(), 201 + c.obs.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const ScoreGridRow& r = rows[i];
      const bool grid = i < 201;
      const std::vector<double>& w = grid ? c.grid[i] : c.obs[i - 201];
      const size_t at = grid ? 1 : 3;  // the obs lines carry y and w before yhat
      EXPECT_TRUE(near(w[0], r.x, 1e-12)) << i;
      EXPECT_TRUE(near(w[at], r.y)) << i;
      EXPECT_TRUE(near(w[at + 1], r.ucm)) << i << " " << w[at + 1] << " " << r.ucm;
      EXPECT_TRUE(near(w[at + 2], r.lcm)) << i;
      EXPECT_TRUE(near(w[at + 3], r.uci)) << i;
      EXPECT_TRUE(near(w[at + 4], r.lci)) << i;
      if (grid) EXPECT_TRUE(std::isnan(r.yvar));
      else EXPECT_EQ(r.yvar, w[1]);
    }
  }
}

// Limits at one point where something is missing, zero or extreme.
TEST(ScoreGrid, LimitsWhereTheyCannotBeFormed) {
  const double a[4] = {2, 0.5, 0.5, 1};  // g'Ag = 2 + 2*0.5 + 1 = 4 at g = (1, 1)
  const double m = missing_value(), big = -1e160;
  struct Case {
    const char* what;
    double s2, t, w, g1;
    bool ran, clm, cli;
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
    const double g[2] = {1, c.g1};
    const PointLimits l =
        point_limits(LimitInputs{2, a, c.s2, 1e-12, c.t}, ModelPoint{c.ran, 10, g, c.w}, c.clm, c.cli);
    EXPECT_TRUE(near(c.want.ucm, l.ucm, 1e-14)) << l.ucm;
    EXPECT_TRUE(near(c.want.lcm, l.lcm, 1e-14)) << l.lcm;
    EXPECT_TRUE(near(c.want.uci, l.uci, 1e-14)) << l.uci;
    EXPECT_TRUE(near(c.want.lci, l.lci, 1e-14)) << l.lci;
  }
  // A g'Ag that rounding leaves below 0 counts as 0: the prediction limits
  // keep the observation's own variance s2/w (t sqrt(1/4) = 1 here).
  const double below[4] = {-1e-17, 0, 0, 0}, g[2] = {1, 1};
  const PointLimits l = point_limits(LimitInputs{2, below, 1, 1e-12, 2}, ModelPoint{true, 10, g, 4}, true, true);
  EXPECT_EQ(l.ucm, 10);
  EXPECT_EQ(l.uci, 11);
  EXPECT_EQ(l.lci, 9);
  // The quantile: 1 - alpha/2 of t with n - p degrees of freedom (R's qt);
  // none without degrees of freedom.
  EXPECT_TRUE(near(2.2281388519862739, limit_quantile(0.05, 10), 1e-12));
  EXPECT_TRUE(near(1.8124611228116756, limit_quantile(0.10, 10), 1e-12));
  EXPECT_TRUE(std::isnan(limit_quantile(0.05, 0)));
}

// The contour grid: 50 x 50 points, x outer, over ranges whose bounds move
// by 5% of their own signed values: the lower one by -5% of itself, the
// upper one by +5% (a negative range moves in, a bound of 0 stays, one value
// gives a range around it).
TEST(ScoreGrid, ContourGridWidensEachBoundByItsValue) {
  struct Case {
    double lo, hi, want_lo, want_hi;
  } cases[] = {{2, 10, 1.9, 10.5}, {-10, -2, -9.5, -2.1}, {0, 8, 0, 8.4},
               {-4, 0, -3.8, 0},   {3, 3, 2.85, 3.15},    {0, 0, 0, 0}};
  for (const Case& c : cases) {
    double lo = c.lo, hi = c.hi;
    widen_range(lo, hi);
    EXPECT_DOUBLE_EQ(lo, c.want_lo) << c.lo;
    EXPECT_DOUBLE_EQ(hi, c.want_hi) << c.hi;
  }
  const auto rows = score_grid_2d_rows(2, 10, -10, -2, [](const double* x) {
    static double g[2];
    return x[0] > 10 ? ModelPoint{} : ModelPoint{true, x[0] * x[1], g, 1};
  });
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_DOUBLE_EQ(rows[0].x, 1.9);
  EXPECT_DOUBLE_EQ(rows[0].y, -9.5);
  EXPECT_DOUBLE_EQ(rows[1].x, 1.9);
  EXPECT_DOUBLE_EQ(rows[49].y, -2.1);
  EXPECT_DOUBLE_EQ(rows[2499].x, 10.5);
  EXPECT_TRUE(std::isnan(rows[2499].z)) << "a point where the program fails has no prediction";
  EXPECT_DOUBLE_EQ(rows[0].z, 1.9 * -9.5);
}

// ---- fit plots ---------------------------------------------------------------------------

// The fit plot follows NOCLM, NOCLI and the weights: label, columns of its
// grid (x and y labelled by the variables' names, whatever their labels),
// legend and series; the grid holds 201 rows and one per observation.
TEST(FitGraphs, FitPlotFollowsTheLimitSwitches) {
  struct Case {
    bool no_clm, no_cli, weighted;
    const char* label;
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
    f.in.dependent.label = "Rate";
    f.in.regressors[0].label = "Dose";
    FitPlotRequest fit;
    fit.no_clm = c.no_clm;
    fit.no_cli = c.no_cli;
    ScoreGridSource src = f.source(1, 20);
    int next = 0;
    src.next_observation = [&](double* x, double* observed, ModelPoint* point) {
      if (next == 20) return false;
      ++next;
      *x = next;
      *observed = 10 * std::exp(-0.2 * next) + 0.1;
      *point = src.at(x);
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
    EXPECT_EQ(g.data[1]->columns[0].label, "x1");
    EXPECT_EQ(g.data[1]->columns[1].label, "y");
    EXPECT_EQ(g.data[1]->rows.size(), 221u);
    EXPECT_EQ(text_of(g, "_YVARGRID"), c.weighted && !c.no_cli ? "yvargrid" : "<none>");
    EXPECT_EQ(number_of(g, "_HASCONFLIMITS"), c.no_clm ? 0 : 1);
    EXPECT_EQ(text_of(g, "_XVAR"), "x1");
    const kov::graph::Scene s = kov::graph::build_scene(g);
    EXPECT_EQ(legend_of(s), c.legend);
    const kov::graph::Series* fitted = s.cell().find("fit");
    ASSERT_NE(fitted, nullptr);
    EXPECT_EQ(fitted->x.size(), 201u);
    EXPECT_EQ(s.cell().find("observed")->source_points, 20u);
    EXPECT_TRUE(s.inset.empty()) << "no statistics selection";
  }
}

// The grid's observation rows are read by the intervals of a weighted fit
// with prediction limits and by a report that lists graph data; a source
// whose observations are optional runs over them only for such a reader.
TEST(FitGraphs, ScoreGridRunsOverTheObservationsOnlyForAReader) {
  struct Case {
    const char* what;
    bool optional, weighted, no_cli, listed, rows;
  } cases[] = {
      {"nothing reads them", true, false, false, false, false},
      {"weighted without prediction limits", true, true, true, false, false},
      {"the weighted prediction limits", true, true, false, false, true},
      {"a report lists them", true, false, false, true, true},
      {"a program whose passes differ", false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f(1, 20, c.listed);
    f.in.weight_present = c.weighted;
    FitPlotRequest fit;
    fit.no_cli = c.no_cli;
    ScoreGridSource src = f.source(1, 20);
    src.observations_optional = c.optional;
    src.observation_count = 20;
    int read = 0;
    src.next_observation = [&](double* x, double* observed, ModelPoint* point) {
      if (read == 20) return false;
      *x = ++read;
      *observed = 1;
      *point = src.at(x);
      return true;
    };
    output_fit_plot(f.in, fit, src);
    EXPECT_EQ(read, c.rows ? 20 : 0);
  }
}

// Two regressors give the contour fit plot over the 50 x 50 grid (its
// columns labelled by the variables' names) with the OBS= code and the
// legend switch; other counts give no fit graph.
TEST(FitGraphs, ContourFitPlotAndOtherRegressorCounts) {
  for (int k : {0, 2, 3}) {
    SCOPED_TRACE(k);
    GraphFixture f(k);
    f.in.dependent.label = "Rate";
    for (auto& r : f.in.regressors) r.label = "Dose " + r.name;
    FitPlotRequest fit;
    fit.obs_display = 2;
    fit.contour_legend = true;
    PlotSelection all;
    all.nobs = all.mse = true;
    fit.stats = &all;
    ScoreGridSource src = f.source(1, 20);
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
    V labels;
    for (const auto& col : g.data[1]->columns) labels.push_back(col.label);
    EXPECT_EQ(labels, (V{"x1", "x2", "y"}));
    EXPECT_EQ(number_of(g, "_SHOWOBS"), 2);
    const kov::graph::Scene s = kov::graph::build_scene(g);
    ASSERT_NE(s.cell().find("surface"), nullptr);
    EXPECT_TRUE(s.ramp.has_value());
    EXPECT_EQ(s.cell().find("observed")->style.marker, kov::graph::Marker::OpenCircle);
    EXPECT_EQ(s.inset.size(), 2u) << "observations and the error mean square";
  }
}

// Two regressors of which one (or both) takes a single value in the group:
// the contour fit plot all the same, its grid over that value widened by 5%
// of itself (a value of 0 gives a grid of one value, over which no surface is
// drawn), and the graph builds.
TEST(FitGraphs, ConstantRegressorStillGivesTheContourFitPlot) {
  struct Case {
    double lo1, hi1, lo2, hi2;
    double x_first, x_last, y_first, y_last;  // the grid's corners
    bool surface;
  } cases[] = {
      {4, 4, 0, 24, 3.8, 4.2, 0, 25.2, true},
      {1, 20, 7, 7, 0.95, 21, 6.65, 7.35, true},
      {3, 3, 7, 7, 2.85, 3.15, 6.65, 7.35, true},
      {1, 20, 0, 0, 0.95, 21, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lo1) + " " + std::to_string(c.lo2));
    GraphFixture f(2);
    FitPlotRequest fit;
    ScoreGridSource src = f.source(c.lo1, c.hi1);
    src.at = [&](const double* x) {
      f.g[0] = std::exp(-0.2 * x[0]);
      f.g[1] = -2 * x[0] * f.g[0];
      return ModelPoint{true, 10 * f.g[0] + x[1], f.g, 1};
    };
    output_fit_plot(f.in, fit, src, ContourRange{c.lo2, c.hi2});
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), 1u);
    const kov::Graph& g = *gs[0];
    EXPECT_EQ(g.name, "ContourFitPlot");
    const kov::Table& grid = *g.data[1];
    ASSERT_EQ(grid.rows.size(), 2500u);
    EXPECT_NEAR(std::get<double>(grid.rows[0][0]), c.x_first, 1e-12);
    EXPECT_NEAR(std::get<double>(grid.rows[0][1]), c.y_first, 1e-12);
    EXPECT_NEAR(std::get<double>(grid.rows[2499][0]), c.x_last, 1e-12);
    EXPECT_NEAR(std::get<double>(grid.rows[2499][1]), c.y_last, 1e-12);
    const kov::graph::Scene scene = kov::graph::build_scene(g);
    const kov::graph::Series* surface = scene.cell().find("surface");
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(!surface->polygons.empty(), c.surface);
  }
}

}  // namespace
}  // namespace kovdorv
