// Whole steps with PLOTS: which graphs a step draws for its model, and the
// scenes the host builds from the step's JSON document (the graph requests
// and their data objects, row by row). The limits of the fit plot are checked
// against the closed forms of models linear in their parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/output/graph_scene.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/step_test_support.h"
#include "tests/support/curvature_test_support.h"
#include "tests/support/step_graphs.h"

namespace {

using kovdorv::testing::graphs_of;
using kovdorv::testing::StepGraphs;
using kovdorv::testing::StepRunResult;
using nlohmann::json;
using Kind = kov::graph::Series::Kind;

// ---- checks of a scene ------------------------------------------------------------------

bool covers(const kov::graph::Axis& a, const kov::graph::Values& values) {
  for (double v : values)
    if (std::isfinite(v) && (v < a.lo || v > a.hi)) return false;
  return true;
}

double finite_min(const std::vector<double>& v) {
  double m = INFINITY;
  for (double x : v)
    if (std::isfinite(x)) m = std::min(m, x);
  return m;
}
double finite_max(const std::vector<double>& v) {
  double m = -INFINITY;
  for (double x : v)
    if (std::isfinite(x)) m = std::max(m, x);
  return m;
}

bool near(double want, double got, double tol = 1e-9) {
  return std::fabs(want - got) <= tol * std::max(1.0, std::fabs(want));
}

// ---- the steps ------------------------------------------------------------------------------

// y = b*x + c*x^2 (linear in b and c) on six points.
const char kQuadratic[] = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n5,10.2\n6,12.5\n";
const double kX[] = {1, 2, 3, 4, 5, 6}, kY[] = {2.1, 3.9, 6.2, 7.9, 10.2, 12.5};
// t quantiles (0.975) of 4 and 5 degrees of freedom.
constexpr double kT975df4 = 2.7764451051977987, kT975df5 = 2.5705818366147395;

// Data with `k` regressors x1..xk and a response linear in them (with a
// small deterministic disturbance), `n` rows.
std::string regressor_data(int k, int n) {
  std::ostringstream s;
  s.precision(17);
  for (int j = 1; j <= k; ++j) s << "x" << j << ",";
  s << "y\n";
  for (int i = 0; i < n; ++i) {
    double y = 1;
    for (int j = 1; j <= k; ++j) {
      const double x = std::sin(1.3 * i * j + j) + 0.1 * i;
      s << x << ",";
      y += j * x;
    }
    s << y + 0.05 * std::cos(7.0 * i) << "\n";
  }
  return s.str();
}

std::string linear_model(int k) {
  std::string parms = " parms b0=0", model = " model y = b0";
  for (int j = 1; j <= k; ++j) {
    parms += " b" + std::to_string(j) + "=1";
    model += " + b" + std::to_string(j) + "*x" + std::to_string(j);
  }
  return parms + ";\n" + model + ";\n";
}

class GraphSteps : public kovdorv::testing::StepTest {
 protected:
  // Runs a step with graphics on (as kov runs it) or off (--no-graphics).
  StepRunResult run_graphs(const std::string& data, const std::string& step, bool graphics = true) {
    write("d.csv", data);
    prepare_ = [graphics](kov::Runtime& rt) {
      kov::OutputOptions oo = kov::output_system(rt.host()).options();
      oo.graphics = graphics;
      kov::configure_output(rt.host(), oo);
    };
    want_json_ = true;
    return run(step);
  }
};

// Which graphs a step draws, in order, by the model's regressors and PLOTS.
TEST_F(GraphSteps, EachModelDrawsItsFamiliesInOrder) {
  const std::vector<std::string> diagnostics = {"FitDiagnosticsPanel", "LeveragePlot", "LocalInfluencePlot"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> v = diagnostics;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* what;
    std::string data, step;
    bool graphics;
    std::vector<std::string> graphs;
  } cases[] = {
      {"one regressor", kQuadratic, "proc dorv data=d plots=all;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       true, with({"ResidualPlot", "FitPlot"})},
      {"PLOTS alone draws the same", kQuadratic,
       "proc dorv data=d plots;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n", true,
       with({"ResidualPlot", "FitPlot"})},
      {"two regressors", regressor_data(2, 12), "proc dorv data=d plots=all;\n" + linear_model(2) + "run;\n", true,
       with({"ResidualPanel", "ContourFitPlot"})},
      {"five regressors: one panel, no fit plot", regressor_data(5, 14),
       "proc dorv data=d plots=all;\n" + linear_model(5) + "run;\n", true, with({"ResidualPanel"})},
      {"seven regressors: two panels", regressor_data(7, 16),
       "proc dorv data=d plots=all;\n" + linear_model(7) + "run;\n", true, with({"ResidualPanel", "ResidualPanel"})},
      {"UNPACK: a residual plot per regressor",
       regressor_data(2, 12),
       "proc dorv data=d plots(unpack)=residuals;\n" + linear_model(2) + "run;\n",
       true,
       {"ResidualPlot", "ResidualPlot"}},
      {"UNPACK: the nine diagnostics apart",
       kQuadratic,
       "proc dorv data=d plots=diagnostics(unpack);\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       true,
       {"RawResidualHistogram", "ProjectedResidualHistogram", "ObservedByPredictedPlot", "RStudentByPredictedPlot",
        "ResidualByPredictedPlot", "RawResidualExpectationPlot", "RStudentByTanLeveragePlot",
        "RStudentByJacLeveragePlot", "ResidualBoxPlot", "LeveragePlot", "LocalInfluencePlot"}},
      {"NOPRINT",
       kQuadratic,
       "proc dorv data=d noprint plots=all;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       true,
       {}},
      {"FIT only",
       kQuadratic,
       "proc dorv data=d plots=fit;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       true,
       {"FitPlot"}},
      {"PLOTS=NONE",
       kQuadratic,
       "proc dorv data=d plots=none;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       true,
       {}},
      {"no PLOTS", kQuadratic, "proc dorv data=d;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n", true, {}},
      {"without graphics",
       kQuadratic,
       "proc dorv data=d plots=all;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n",
       false,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StepRunResult r = run_graphs(c.data, c.step, c.graphics);
    EXPECT_EQ(r.rc, 0) << r.log;
    const StepGraphs g = graphs_of(r.json);
    EXPECT_EQ(g.names(), c.graphs);
    for (size_t i = 0; i < g.scenes.size(); ++i) EXPECT_TRUE(g.scenes[i].message.empty()) << g.graphs[i].name;
    // The statistics the graphs read are computed for them: none without graphs.
    EXPECT_EQ(g.data.count("OutputStatistics-1") == 1, !c.graphs.empty());
  }
}

// The fit plot of y = b*x + c*x^2: its band and prediction limits at each
// observation are the closed form of the linear model, t sqrt(s2 g'(X'X)^-1 g)
// with g = (x, x^2), and the scene shows them with the observations.
TEST_F(GraphSteps, FitPlotOfOneRegressorShowsTheExactLimits) {
  const StepRunResult r =
      run_graphs(kQuadratic, "proc dorv data=d plots=fit;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  const double *x = kX, *y = kY;
  double s11 = 0, s12 = 0, s22 = 0, r1 = 0, r2 = 0;
  for (int i = 0; i < 6; ++i) {
    s11 += x[i] * x[i], s12 += x[i] * x[i] * x[i], s22 += x[i] * x[i] * x[i] * x[i];
    r1 += x[i] * y[i], r2 += x[i] * x[i] * y[i];
  }
  const double det = s11 * s22 - s12 * s12;
  const double a11 = s22 / det, a12 = -s12 / det, a22 = s11 / det;
  const double b = a11 * r1 + a12 * r2, c = a12 * r1 + a22 * r2;
  double sse = 0;
  for (int i = 0; i < 6; ++i) sse += std::pow(y[i] - b * x[i] - c * x[i] * x[i], 2);
  const double s2 = sse / 4;

  const auto xs = g.column(*fit, 1, "xgrid"), yhat = g.column(*fit, 1, "ygrid"), ucm = g.column(*fit, 1, "ucmgrid"),
             lcm = g.column(*fit, 1, "lcmgrid"), uci = g.column(*fit, 1, "ucigrid"), lci = g.column(*fit, 1, "lcigrid");
  ASSERT_EQ(xs.size(), 201u + 6u);
  EXPECT_EQ(xs.front(), 1);
  EXPECT_EQ(xs[200], 6);
  for (size_t k = 0; k < xs.size(); ++k) {
    const double u = xs[k], q = a11 * u * u + 2 * a12 * u * u * u + a22 * u * u * u * u;
    const double f = b * u + c * u * u;
    EXPECT_TRUE(near(f, yhat[k])) << k;
    EXPECT_TRUE(near(f + kT975df4 * std::sqrt(s2 * q), ucm[k])) << k;
    EXPECT_TRUE(near(f - kT975df4 * std::sqrt(s2 * q), lcm[k])) << k;
    EXPECT_TRUE(near(f + kT975df4 * std::sqrt(s2 * (q + 1)), uci[k])) << k;
    EXPECT_TRUE(near(f - kT975df4 * std::sqrt(s2 * (q + 1)), lci[k])) << k;
  }
  // The observation rows, in read order.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(xs[201 + static_cast<size_t>(i)], x[i]);

  const kov::graph::Scene& s = *g.scene("FitPlot");
  const kov::graph::Cell& cell = s.cell();
  for (const char* id : {"clm", "lci", "uci", "observed", "fit"}) EXPECT_NE(cell.find(id), nullptr) << id;
  EXPECT_EQ(cell.find("observed")->source_points, 6u);
  EXPECT_TRUE(covers(cell.x, {1, 6}));
  EXPECT_TRUE(covers(cell.y, {finite_min(lci), finite_max(uci), 2.1, 12.5}));
  for (const char* entry : {"95% Confidence Limits", "95% Prediction Limits", "Fit"})
    EXPECT_NE(s.find_legend(entry), nullptr) << entry;
}

// The score grid's observation rows run the program over the group again
// from its start, after the grid's points: a RETAIN counter then counts the
// observations as in the fit, and each row's prediction is the fit's at that
// observation (the OUTPUT= value), not one the grid's runs moved on.
TEST_F(GraphSteps, ScoreGridObservationRowsStartTheGroupAgain) {
  const StepRunResult r = run_graphs(kQuadratic,
                                     "proc dorv data=d plots=fit;\n parms b=1 c=0;\n retain k 0;\n k = k + 1;\n"
                                     " model y = b*x + c*(k <= 3);\n output out=o p=p;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  const auto xs = g.column(*fit, 1, "xgrid"), yhat = g.column(*fit, 1, "ygrid");
  ASSERT_EQ(xs.size(), 201u + 6u);
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(xs[201 + i], kX[i]);
    EXPECT_TRUE(near(std::stod(o[i].at("p")), yhat[201 + i])) << i;
  }
  // The counter matters: the first three observations are shifted by c.
  const double b = std::stod(o[3].at("p")) / kX[3];
  EXPECT_GT(std::fabs(std::stod(o[0].at("p")) - b * kX[0]), 1e-3);
}

// With a bound held the error degrees of freedom count the bound, 19 for
// 20 observations and 2 parameters, and the OUTPUT= limits and the estimates
// use them; the fit plot's limits, mean and prediction alike, use t with
// n - p = 18. At each observation the half-widths differ by the ratio of the
// two quantiles (scipy: t(0.975, 18) = 2.10092204024096, t(0.975, 19) =
// 2.093024054408263), the standard errors being the same.
TEST_F(GraphSteps, FitPlotLimitsTakeNMinusPWhereTheErrorDfCountsABound) {
  std::string data = "x,y\n";
  for (int i = 0; i < 20; ++i)
    data += std::to_string(i) + "," + std::to_string(1.0 + 0.5 * i + 0.3 * ((i * 7) % 5 - 2)) + "\n";
  const StepRunResult r = run_graphs(data,
                                     "proc dorv data=d plots=fit;\n parms a=0.5 b=0.5;\n bounds a <= 0.5;\n"
                                     " model y = a + b*x;\n output out=o p=p u95m=um u95=ui;\nrun;\n");
  ASSERT_LE(r.rc, 4) << r.log;
  ASSERT_TRUE(kovdorv::testing::holds(r.listing, "a <= 0.5")) << r.listing;  // the bound is active
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  const auto yhat = g.column(*fit, 1, "ygrid"), ucm = g.column(*fit, 1, "ucmgrid"), uci = g.column(*fit, 1, "ucigrid");
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 20u);
  ASSERT_EQ(yhat.size(), 201u + 20u);
  const double ratio = 2.10092204024096 / 2.093024054408263;
  for (size_t i = 1; i < 20; ++i) {
    const double p = std::stod(o[i].at("p"));
    EXPECT_TRUE(near(ratio, (ucm[201 + i] - yhat[201 + i]) / (std::stod(o[i].at("um")) - p), 1e-12)) << i;
    EXPECT_TRUE(near(ratio, (uci[201 + i] - yhat[201 + i]) / (std::stod(o[i].at("ui")) - p), 1e-12)) << i;
  }
}

// The fit plot's file is the same whether a report lists the score grid's
// observation rows or nothing does (the program then runs no pass over the
// observations for the grid, unless its passes may differ): unweighted,
// weighted (whose intervals are drawn from those rows) and with a counter.
TEST_F(GraphSteps, FitPlotFileIsTheSameWhetherTheGridIsListedOrNot) {
  const char* programs[] = {" model y = b*x + c*x*x;\n", " model y = b*x + c*x*x;\n _weight_ = 1/x;\n",
                            " retain k 0;\n k = k + 1;\n model y = b*x + c*x*x + 0*k;\n"};
  const std::filesystem::path folder = dir_ / "graphs";
  for (const char* program : programs) {
    SCOPED_TRACE(program);
    std::map<std::string, std::string> files[2];
    for (const bool listed : {true, false}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
      write("d.csv", kQuadratic);
      prepare_ = [&](kov::Runtime& rt) {
        kov::OutputOptions oo = kov::output_system(rt.host()).options();
        oo.graphics = true;
        oo.graphs_dir = folder.string();
        kov::configure_output(rt.host(), oo);
      };
      want_json_ = listed;
      end_output_ = true;
      const StepRunResult r = run(std::string("proc dorv data=d plots=fit;\n parms b=1 c=0.1;\n") + program + "run;\n");
      ASSERT_EQ(r.rc, 0) << r.log;
      files[listed] = kov::testing::read_folder(folder.string());
    }
    ASSERT_EQ(files[true].size(), 1u);
    EXPECT_EQ(files[false], files[true]);
  }
}

// NOCLM, NOCLI and NOLIMITS take their limits out of the grid, the scene
// and the legend; the fit stays.
TEST_F(GraphSteps, FitPlotLimitsFollowTheSwitches) {
  struct Case {
    const char* options;
    bool clm, cli;
  } cases[] = {{"", true, true},
               {"(noclm)", false, true},
               {"(nocli)", true, false},
               {"(noclm nocli)", false, false},
               {"(nolimits)", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const StepRunResult r = run_graphs(kQuadratic, std::string("proc dorv data=d plots=fit") + c.options +
                                                       ";\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const StepGraphs g = graphs_of(r.json);
    const kov::graph::Scene* s = g.scene("FitPlot");
    ASSERT_NE(s, nullptr);
    const kov::graph::Cell& cell = s->cell();
    EXPECT_EQ(cell.find("clm") != nullptr, c.clm);
    EXPECT_EQ(cell.find("lci") != nullptr, c.cli);
    EXPECT_EQ(s->find_legend("95% Confidence Limits") != nullptr, c.clm);
    EXPECT_EQ(s->find_legend("95% Prediction Limits") != nullptr, c.cli);
    EXPECT_NE(s->find_legend("Fit"), nullptr);
    EXPECT_EQ(g.column(*g.graph("FitPlot"), 1, "ucmgrid").empty(), !c.clm);
    EXPECT_EQ(g.column(*g.graph("FitPlot"), 1, "ucigrid").empty(), !c.cli);
  }
}

// With _WEIGHT_ the prediction limits belong to each observation: y = b*x
// weighted by 1/x has b = sum y / sum x and the limits
// b x_i +- t sqrt(s2 (x_i^2 / sum x + x_i)), drawn as intervals.
TEST_F(GraphSteps, WeightedFitPlotDrawsEachObservationsLimits) {
  const StepRunResult r =
      run_graphs(kQuadratic, "proc dorv data=d plots=fit;\n parms b=1;\n model y = b*x;\n _weight_ = 1/x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  const double *x = kX, *y = kY;
  double sx = 0, sy = 0;
  for (int i = 0; i < 6; ++i) sx += x[i], sy += y[i];
  const double b = sy / sx;
  double sse = 0;
  for (int i = 0; i < 6; ++i) sse += (y[i] - b * x[i]) * (y[i] - b * x[i]) / x[i];
  const double s2 = sse / 5;
  const auto uci = g.column(*fit, 1, "ucigrid"), lci = g.column(*fit, 1, "lcigrid"),
             observed = g.column(*fit, 1, "yvargrid");
  ASSERT_EQ(uci.size(), 207u);
  for (int i = 0; i < 6; ++i) {
    const size_t k = 201 + static_cast<size_t>(i);
    const double half = kT975df5 * std::sqrt(s2 * (x[i] * x[i] / sx + x[i]));
    EXPECT_TRUE(near(b * x[i] + half, uci[k])) << i;
    EXPECT_TRUE(near(b * x[i] - half, lci[k])) << i;
    EXPECT_EQ(observed[k], y[i]);
  }
  const kov::graph::Scene& s = *g.scene("FitPlot");
  const kov::graph::Series* limits = s.cell().find("cli");
  ASSERT_NE(limits, nullptr);
  EXPECT_EQ(limits->kind, Kind::Interval);
  EXPECT_EQ(limits->source_points, 6u);
  EXPECT_TRUE(covers(s.cell().y, {finite_min(lci), finite_max(uci)}));
  bool weighted_entry = false;
  for (const auto& e : s.legend) weighted_entry = weighted_entry || e.label.find("Weighted") != std::string::npos;
  EXPECT_TRUE(weighted_entry);
}

// Variables with labels in the data set's description: the graphs' axes and
// the statistics data name them by their labels, the data's columns keep the
// variables' names (a label may be anything, such as another column's name).
TEST_F(GraphSteps, LabelsOfTheDataSetNameTheVariables) {
  write("d.meta.json", R"({"name":"d","variables":[{"name":"x","label":"Residual"},)"
                       R"({"name":"y","label":"Reaction rate"}]})");
  const StepRunResult r = run_graphs(kQuadratic,
                                     "proc dorv data=d plots(unpack)=(fit residuals diagnostics);\n parms b=1 c=0.1;\n"
                                     " model y = b*x + c*x*x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  ASSERT_NE(g.scene("FitPlot"), nullptr) << r.log;
  EXPECT_EQ(g.scene("FitPlot")->cell().x.label, "Residual");
  EXPECT_EQ(g.scene("FitPlot")->cell().y.label, "Reaction rate");
  ASSERT_NE(g.scene("ResidualPlot"), nullptr);
  EXPECT_EQ(g.scene("ResidualPlot")->cell().x.label, "Residual");
  // The residual plot reads the regressor's values, not the residuals.
  const kov::graph::Series* raw = g.scene("ResidualPlot")->cell().find("Residual");
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(raw->x.size(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(raw->x[i], kX[i]);
  ASSERT_NE(g.scene("ObservedByPredictedPlot"), nullptr);
  EXPECT_EQ(g.scene("ObservedByPredictedPlot")->cell().y.label, "Reaction rate");
  // The statistics data: columns by name, labelled by the labels.
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  const kov::Table& stats = *fit->data[0];
  ASSERT_GE(stats.column_index("x"), 0);
  EXPECT_EQ(stats.columns[static_cast<size_t>(stats.column_index("x"))].label, "Residual");
  EXPECT_EQ(stats.columns[static_cast<size_t>(stats.column_index("Observed"))].label, "Reaction rate");
}

// The inset's residual variance is that of the raw residuals y - f, weighted
// fit or not, beside the error mean square sum(w r^2) / (n - p) (y = b*x,
// b = sum(w x y) / sum(w x^2)).
TEST_F(GraphSteps, InsetResidualVarianceIsThatOfTheRawResiduals) {
  for (const bool weighted : {false, true}) {
    SCOPED_TRACE(weighted ? "weight 1/x" : "no weight");
    const StepRunResult r =
        run_graphs(kQuadratic, std::string("proc dorv data=d plots=diagnostics(stats=(mse var));\n parms b=1;\n"
                                           " model y = b*x;\n") +
                                   (weighted ? " _weight_ = 1/x;\n" : "") + "run;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    double w[6], sxy = 0, sxx = 0;
    for (int i = 0; i < 6; ++i) {
      w[i] = weighted ? 1 / kX[i] : 1;
      sxy += w[i] * kX[i] * kY[i];
      sxx += w[i] * kX[i] * kX[i];
    }
    const double b = sxy / sxx;
    double e[6], mean = 0, sse = 0;
    for (int i = 0; i < 6; ++i) {
      e[i] = kY[i] - b * kX[i];
      mean += e[i] / 6;
      sse += w[i] * e[i] * e[i];
    }
    double ss = 0;
    for (double v : e) ss += (v - mean) * (v - mean);
    const StepGraphs g = graphs_of(r.json);
    const kov::Graph* panel = g.graph("FitDiagnosticsPanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(near(sse / 5, panel->dynamic("_MSE")->number, 1e-8));
    EXPECT_TRUE(near(ss / 5, panel->dynamic("_VAR")->number, 1e-8)) << panel->dynamic("_VAR")->number;
  }
}

// Two regressors: the contour fit plot's surface is the fitted plane over
// the regressors' ranges, each bound moved by 5% of its own value, and its
// axes cover the observations.
TEST_F(GraphSteps, ContourFitPlotCoversTheRegressors) {
  const std::string data = regressor_data(2, 12);
  const StepRunResult r = run_graphs(data, "proc dorv data=d plots=fit(contleg);\n" + linear_model(2) + "run;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* contour = g.graph("ContourFitPlot");
  ASSERT_NE(contour, nullptr);
  const auto x1 = g.column(*contour, 0, "x1"), x2 = g.column(*contour, 0, "x2");
  const auto gx = g.column(*contour, 1, "xgrid"), gy = g.column(*contour, 1, "ygrid"),
             gz = g.column(*contour, 1, "zgrid");
  ASSERT_EQ(gz.size(), 2500u);
  const double b0 = g.estimate("b0"), b1 = g.estimate("b1"), b2 = g.estimate("b2");
  for (size_t k = 0; k < gz.size(); ++k) EXPECT_TRUE(near(b0 + b1 * gx[k] + b2 * gy[k], gz[k], 1e-12)) << k;
  auto widened = [](double lo, double hi) { return std::pair{lo - 0.05 * lo, hi + 0.05 * hi}; };
  const auto [lo1, hi1] = widened(finite_min(x1), finite_max(x1));
  const auto [lo2, hi2] = widened(finite_min(x2), finite_max(x2));
  EXPECT_TRUE(near(lo1, finite_min(gx), 1e-12) && near(hi1, finite_max(gx), 1e-12));
  EXPECT_TRUE(near(lo2, finite_min(gy), 1e-12) && near(hi2, finite_max(gy), 1e-12));

  const kov::graph::Scene& s = *g.scene("ContourFitPlot");
  const kov::graph::Series* surface = s.cell().find("surface");
  ASSERT_NE(surface, nullptr);
  EXPECT_FALSE(surface->polygons.empty());
  EXPECT_EQ(s.cell().find("observed")->source_points, 12u);
  EXPECT_TRUE(covers(s.cell().x, x1));
  EXPECT_TRUE(covers(s.cell().y, x2));
  EXPECT_TRUE(s.ramp.has_value()) << "CONTLEG shows the colour legend";
}

// BIAS and PLOTS=FIT(CONTLEG) are one option: either shows the contour fit
// plot's colour legend and adds the bias columns to the parameter estimates,
// also without graphics.
TEST_F(GraphSteps, BiasAndContlegAreOneOption) {
  const std::string data = regressor_data(2, 12);
  const struct {
    const char* options;
    bool graphics;
    bool shared;  // the legend (with graphics) and the bias
  } cases[] = {
      {"plots=fit(contleg)", true, true},
      {"bias plots=fit", true, true},
      {"plots=fit(contleg)", false, true},
      {"plots=fit", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.graphics ? "" : ", no graphics"));
    const StepRunResult r =
        run_graphs(data, std::string("proc dorv data=d ") + c.options + ";\n" + linear_model(2) + "run;\n", c.graphics);
    ASSERT_EQ(r.rc, 0) << r.log;
    bool bias_column = false;
    for (const json& step : json::parse(r.json))
      for (const json& item : step.at("items"))
        if (item.value("name", "") == "ParameterEstimates")
          for (const json& col : item.at("columns")) bias_column = bias_column || col.at("name") == "Bias";
    EXPECT_EQ(bias_column, c.shared);
    if (!c.graphics) continue;
    const StepGraphs g = graphs_of(r.json);
    const kov::graph::Scene* s = g.scene("ContourFitPlot");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ramp.has_value(), c.shared);
  }
}

// Two regressors of which one (the dose) takes a single value in each BY
// group: each group draws the contour fit plot all the same, over its time
// range and its dose widened by 5% of itself. Subjects 1 and 2 of R's Theoph
// data with the first-order compartment model; the estimates are R's nls()
// fits of SSfol(Dose, Time, lKe, lKa, lCl) to each subject.
TEST_F(GraphSteps, ConstantRegressorStillGivesTheContourFitPlot) {
  const std::string data =
      "subject,dose,time,conc\n"
      "1,4.02,0,0.74\n1,4.02,0.25,2.84\n1,4.02,0.57,6.57\n1,4.02,1.12,10.5\n1,4.02,2.02,9.66\n1,4.02,3.82,8.58\n"
      "1,4.02,5.1,8.36\n1,4.02,7.03,7.47\n1,4.02,9.05,6.89\n1,4.02,12.12,5.94\n1,4.02,24.37,3.28\n"
      "2,4.4,0,0\n2,4.4,0.27,1.72\n2,4.4,0.52,7.91\n2,4.4,1,8.31\n2,4.4,1.92,8.33\n2,4.4,3.5,6.85\n"
      "2,4.4,5.02,6.08\n2,4.4,7.03,5.4\n2,4.4,9,4.55\n2,4.4,12,3.01\n2,4.4,24.3,0.9\n";
  const StepRunResult r = run_graphs(data,
                                     "proc dorv data=d plots=fit;\n by subject;\n parms lke=-2.5 lka=0.5 lcl=-3.5;\n"
                                     " model conc = dose*exp(lke+lka-lcl)*(exp(-exp(lke)*time)-exp(-exp(lka)*time))"
                                     "/(exp(lka)-exp(lke));\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(r.log.find("single value"), std::string::npos) << r.log;
  const StepGraphs g = graphs_of(r.json);
  ASSERT_EQ(g.names(), (std::vector<std::string>{"ContourFitPlot", "ContourFitPlot"}));
  struct Subject {
    double dose, last_time, lke, lka, lcl;
  } subjects[] = {{4.02, 24.37, -2.9196142, 0.5751612, -3.9158566}, {4.4, 24.3, -2.2861083, 0.6640568, -3.1063169}};
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE(k + 1);
    const kov::Graph& fit = g.graphs[k];
    const Subject& s = subjects[k];
    const auto dose = g.column(fit, 1, "xgrid"), time = g.column(fit, 1, "ygrid"), conc = g.column(fit, 1, "zgrid");
    ASSERT_EQ(dose.size(), 2500u);
    EXPECT_TRUE(near(0.95 * s.dose, dose.front(), 1e-12));
    EXPECT_TRUE(near(1.05 * s.dose, dose.back(), 1e-12));
    EXPECT_EQ(time.front(), 0);
    EXPECT_TRUE(near(1.05 * s.last_time, time.back(), 1e-12));
    const double ke = std::exp(s.lke), ka = std::exp(s.lka);
    for (size_t i = 0; i < conc.size(); ++i) {
      const double want =
          dose[i] * std::exp(s.lke + s.lka - s.lcl) * (std::exp(-ke * time[i]) - std::exp(-ka * time[i])) / (ka - ke);
      EXPECT_NEAR(want, conc[i], 1e-4) << dose[i] << " " << time[i];
    }
    EXPECT_NE(g.scenes[k].cell().find("surface"), nullptr);
  }
}

// The residual panels of 2, 5 and 7 regressors: every regressor in one cell,
// in the model's order, at most six to a panel; one y range per panel that
// covers every residual.
TEST_F(GraphSteps, ResidualPanelsHoldEveryRegressor) {
  for (int k : {2, 5, 7}) {
    SCOPED_TRACE(k);
    const StepRunResult r =
        run_graphs(regressor_data(k, 16), "proc dorv data=d plots=residuals;\n" + linear_model(k) + "run;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const StepGraphs g = graphs_of(r.json);
    std::vector<std::string> labels;
    for (size_t i = 0; i < g.graphs.size(); ++i) {
      ASSERT_EQ(g.graphs[i].name, "ResidualPanel");
      const kov::graph::Scene& s = g.scenes[i];
      EXPECT_LE(s.cells.size(), 6u);
      EXPECT_LE(s.cells.size(), static_cast<size_t>(s.rows * s.cols));
      const auto residuals = g.column(g.graphs[i], 0, "Residual");
      ASSERT_EQ(residuals.size(), 16u);
      for (const auto& cell : s.cells) {
        labels.push_back(cell.x.label);
        EXPECT_TRUE(covers(cell.y, residuals)) << cell.x.label;
        EXPECT_TRUE(covers(cell.x, g.column(g.graphs[i], 0, cell.x.label))) << cell.x.label;
      }
    }
    std::vector<std::string> want;
    for (int j = 1; j <= k; ++j) want.push_back("x" + std::to_string(j));
    EXPECT_EQ(labels, want);
  }
}

// The diagnostics panel and the leverage plot show both kinds of residual
// and leverage with their reference lines, over the observations' range.
TEST_F(GraphSteps, DiagnosticsCoverTheObservations) {
  const StepRunResult r =
      run_graphs(kQuadratic, "proc dorv data=d plots=diagnostics;\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::graph::Scene* panel = g.scene("FitDiagnosticsPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->cells.size(), 9u);
  EXPECT_NE(panel->find_legend("Raw"), nullptr);
  EXPECT_NE(panel->find_legend("Projected"), nullptr);
  const kov::Graph& graph = *g.graph("FitDiagnosticsPanel");
  const auto observed = g.column(graph, 0, "Observed"), predicted = g.column(graph, 0, "Predicted");
  // Observed by predicted, with its diagonal.
  const kov::graph::Cell& diagonal = panel->cell(2);
  EXPECT_TRUE(covers(diagonal.x, predicted));
  EXPECT_TRUE(covers(diagonal.y, observed));
  bool has_diagonal = false;
  for (const auto& ref : diagonal.refs) has_diagonal = has_diagonal || ref.kind == kov::graph::Ref::Diagonal;
  EXPECT_TRUE(has_diagonal);
  // The leverages lie between 0 and 1 and their axes cover them.
  for (const char* column : {"TangentLeverage", "JacobianLeverage"}) {
    const auto h = g.column(graph, 0, column);
    ASSERT_EQ(h.size(), 6u) << column;
    for (double v : h) EXPECT_TRUE(v > 0 && v < 1) << column << " " << v;
  }
  EXPECT_TRUE(covers(panel->cell(6).x, g.column(graph, 0, "TangentLeverage")));
  EXPECT_TRUE(covers(panel->cell(7).x, g.column(graph, 0, "JacobianLeverage")));
  ASSERT_NE(g.scene("LeveragePlot"), nullptr);
  EXPECT_FALSE(g.scene("LeveragePlot")->cells.empty());
}

// OBS= and CONTLEG are for the contour fit plot: with one regressor each is
// named with its place in a warning, and the fit plot is still drawn.
TEST_F(GraphSteps, ContourOptionsWithOneRegressorAreNamedWithTheirPlace) {
  const std::string step =
      "proc dorv data=d plots=fit(obs=outline contleg);\n parms b=1 c=0.1;\n model y = b*x + c*x*x;\nrun;\n";
  const StepRunResult r = run_graphs(kQuadratic, step);
  EXPECT_EQ(r.rc, 4) << r.log;
  const auto at = [&](const char* option, const char* word) {
    return std::string(option) + " of PLOTS=FIT at line 1, column " + std::to_string(step.find(word) + 1) +
           " applies to the contour fit plot, which needs two regressors; the model has 1.";
  };
  EXPECT_NE(r.log.find(at("OBS=", "obs=")), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(at("CONTLEG", "contleg")), std::string::npos) << r.log;
  EXPECT_EQ(graphs_of(r.json).names(), std::vector<std::string>{"FitPlot"});
}

}  // namespace

// Each BY group draws its own graphs from its own observations.
TEST_F(GraphSteps, EachByGroupDrawsItsOwnGraphs) {
  const StepRunResult r = run_graphs("g,x,y\n1,1,2.1\n1,2,3.9\n1,3,6.2\n1,4,7.9\n2,1,1.0\n2,2,2.2\n2,3,2.9\n2,5,5.1\n",
                                     "proc dorv data=d plots=fit;\n by g;\n parms b=1;\n model y = b*x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  ASSERT_EQ(g.names(), (std::vector<std::string>{"FitPlot", "FitPlot"}));
  const double high[] = {4, 5};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(g.graphs[i].data[0], g.graphs[1 - i].data[0]);
    EXPECT_EQ(g.column(g.graphs[i], 0, "x").size(), 4u);
    EXPECT_EQ(g.column(g.graphs[i], 1, "xgrid")[200], high[i]);
    EXPECT_TRUE(covers(g.scenes[i].cell().x, {1, high[i]}));
  }
}

// Curvature statistics in the fit plot's inset are computed for it without
// DORVMEASURES (and without its table): BOD against the R and dense-search
// references of the curvature tests.
TEST_F(GraphSteps, FitPlotInsetShowsTheCurvatureMeasures) {
  std::map<std::string, std::vector<double>> oracle;
  std::vector<std::vector<double>> obs;
  ASSERT_TRUE(kovdorv::testing::read_curvature_oracle("../diag/testdata/curvature_bod.txt", oracle, obs));
  ASSERT_TRUE(kovdorv::testing::read_curvature_oracle("../diag/testdata/curvature_bod_max.txt", oracle, obs));
  std::ifstream in("testdata/curvature_bod.csv");
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const StepRunResult r =
      run_graphs(data,
                 "proc dorv data=d converge=1e-7 plots=fit(stats=(maxincurv maxpecurv rmsincurv "
                 "rmspecurv));\n parms th1=20 th2=0.5;\n model demand = th1*(1-exp(-th2*Time));\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* fit = g.graph("FitPlot");
  ASSERT_NE(fit, nullptr);
  auto dynamic = [&](const char* name) {
    const kov::GraphValue* v = fit->dynamic(name);
    return v != nullptr && v->numeric() ? v->number : NAN;
  };
  EXPECT_TRUE(near(oracle["max_in"][0], dynamic("_MAXIN"), 1e-6));
  EXPECT_TRUE(near(oracle["max_pe"][0], dynamic("_MAXPE"), 1e-6));
  EXPECT_TRUE(near(oracle["rms_in"][0], dynamic("_RMSIN"), 1e-6));
  EXPECT_TRUE(near(oracle["rms_pe"][0], dynamic("_RMSPE"), 1e-6));
  EXPECT_TRUE(near(oracle["critical"][0], dynamic("_CURVCRIT"), 1e-10));
  EXPECT_EQ(g.scene("FitPlot")->inset.size(), 5u) << "four measures and the critical value";
  for (const json& it : g.items) EXPECT_NE(it.value("name", ""), "NonlinearityMeasures");
}

// PLOTS alone makes the step keep the second derivatives the Jacobian
// leverage needs: for y = exp(b*x), g = x e^(bx), H = x^2 e^(bx), the
// leverages are g_i^2 / sum g^2 (tangent) and g_i^2 / (sum g^2 - sum r H)
// (Jacobian).
TEST_F(GraphSteps, JacobianLeverageUsesTheSecondDerivatives) {
  const double x[] = {0, 1, 2, 3, 4}, y[] = {1.02, 1.33, 1.85, 2.43, 3.35};
  const StepRunResult r = run_graphs("x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n",
                                     "proc dorv data=d converge=1e-10 plots=diagnostics;\n parms b=0.5;\n model y = "
                                     "exp(b*x);\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const StepGraphs g = graphs_of(r.json);
  const kov::Graph* panel = g.graph("FitDiagnosticsPanel");
  ASSERT_NE(panel, nullptr);
  const double b = g.estimate("b");
  double sgg = 0, srh = 0;
  for (int i = 0; i < 5; ++i) {
    const double e = std::exp(b * x[i]);
    sgg += x[i] * e * x[i] * e;
    srh += (y[i] - e) * x[i] * x[i] * e;
  }
  const auto tangent = g.column(*panel, 0, "TangentLeverage"), jacobian = g.column(*panel, 0, "JacobianLeverage");
  ASSERT_EQ(jacobian.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const double gi2 = std::pow(x[i] * std::exp(b * x[i]), 2);
    EXPECT_TRUE(near(gi2 / sgg, tangent[static_cast<size_t>(i)], 1e-7)) << i;
    EXPECT_TRUE(near(gi2 / (sgg - srh), jacobian[static_cast<size_t>(i)], 1e-7)) << i;
  }
}
