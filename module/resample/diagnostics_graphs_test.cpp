// The fit-diagnostics, leverage and residual graph families sent to the real
// output system: groups, order, dynamic variables and the scenes the host
// draws from them.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/resample/diagnostics_graphs.h"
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

// Residual plots: a plot per regressor for one regressor or UNPACK, else
// panels of up to six in the layout of the regressor count.
TEST(ResidualGraphs, PlotsAndPanelsFor1To7Regressors) {
  // An empty plots list marks a case with one graph per regressor; its rows, cols and height are
  // then 0 and never compared. Otherwise the list holds the plot count of each expected panel.
  struct Case {
    int regressors;
    bool unpack;
    V names;
    int rows, cols, height;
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
    // The fixture supplies regressors x1, x2 and so on and the dependent variable y, which the
    // expected labels below rely on.
    GraphFixture f(c.regressors);
    ResidualPlotRequest q;
    q.unpack = c.unpack;
    output_residual_plots(f.in, q);
    EXPECT_EQ(f.names(), c.names);
    auto gs = f.graphs();
    // Counts the regressors across panels. For 7 regressors the first panel is expected to show x1
    // to x6 and the second x7, which would fail if the cell index started over with each panel.
    int next = 1;
    for (size_t i = 0; i < gs.size(); ++i) {
      const kov::Graph& g = *gs[i];
      const kov::graph::Scene s = kov::graph::build_scene(g);
      // The request leaves the residual kind at its default, and both legend entries are expected,
      // so this also pins the default to both kinds.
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
      // The last panel of 7 regressors has one plot and expects "FALSE", although the full panel
      // before it expects "TRUE": the switch follows the panel, not the total.
      EXPECT_EQ(text_of(g, "_SHRINKFONTS"), c.plots[i] > 2 ? "TRUE" : "FALSE");
      EXPECT_EQ(text_of(g, "_PanelLabel"), c.plots.size() > 1 ? "Panel " + std::to_string(i + 1) : "<none>");
      // The sixth slot is filled in a full panel alone. It must be null for 5 regressors and for
      // the second panel of 7, with nothing carried over from the first panel.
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
  // The series list says what is drawn, the strings say which variables were sent. For 'R' with
  // smoothing the two differ: the projected smoothing column is named but no such series is drawn.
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
    // Name and label are made different here, so the checks below can tell which of the two went
    // into each variable.
    f.in.regressors[0].name = "x1";  // the column's name
    f.in.regressors[0].label = "Substrate";
    ResidualPlotRequest q;
    q.residual_type = c.kind;
    q.smooth = c.smooth;
    output_residual_plots(f.in, q);
    auto gs = f.graphs();
    // Must stop the test on failure, since the next line takes the first graph without a check.
    ASSERT_EQ(gs.size(), 1u);
    const kov::Graph& g = *gs[0];
    EXPECT_EQ(text_of(g, "_PROJRESD"), c.proj);
    EXPECT_EQ(text_of(g, "_SMOOTHPROJRESD"), c.smooth_proj);
    EXPECT_EQ(text_of(g, "_LOESSLABEL"), c.loess_label);
    EXPECT_EQ(text_of(g, "_TITLE"), c.title);
    EXPECT_EQ(text_of(g, "_XVAR"), "x1") << "the column, by the variable's name";
    EXPECT_EQ(text_of(g, "_X_LABEL"), "Substrate");
    EXPECT_EQ(text_of(g, "_SHORT_X_LABEL"), "x1") << "the label is not shorter than the name";
    // The scene marks a smoothed series with "loess:" before its column. The order is residual
    // columns first, then their smoothed curves.
    EXPECT_EQ(series_of(kov::graph::build_scene(g).cell()), c.series);
  }
}

// The whole family in its order: the diagnostics group, the leverage group,
// the residual group, then the fit plot outside any group; only the families
// the request names.
TEST(DiagnosticsGraphs, FamiliesInTheirOrder) {
  // The three switches choose which request pointers are set; an empty name list means that no
  // graph at all may be sent.
  struct Case {
    const char* what;
    bool residuals, diagnostics, fit;
    V names;
  } cases[] = {
      {"PLOTS",
       true,
       true,
       true,
       {"FitDiagnosticsPanel@FitDiagnosticsPlots", "LeveragePlot@LeverageInfluencePlots",
        "LocalInfluencePlot@LeverageInfluencePlots", "ResidualPlot@ResidualPlots", "FitPlot"}},
      {"PLOTS=FIT", false, false, true, {"FitPlot"}},
      {"PLOTS=NONE", false, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GraphFixture f(1);
    PlotRequestStore store;
    store.request.active = store.request.graphics_active = true;
    // All families are marked active in each case, so the outcome depends on the pointers set
    // below and not on these flags.
    store.residual.active = store.diagnostics.active = store.fit.active = true;
    // The request merely points into the store, so the store has to outlive the output call.
    if (c.residuals) store.request.residual_plot = &store.residual;
    if (c.diagnostics) store.request.diagnostics_plot = &store.diagnostics;
    if (c.fit) store.request.fit_plot = &store.fit;
    // The range of a second regressor is left at its default, as the plot for a single regressor
    // does not receive it.
    output_fit_diagnostics_graphs(f.in, store.request, f.source(1, 20));
    EXPECT_EQ(f.names(), c.names);
  }
}

// The diagnostics: the panel or nine graphs sharing one block, following the
// residual kind; the statistics inset by the selection. The projected
// residual's short word is its own message, never the Contrasts table's.
TEST(DiagnosticsGraphs, PanelOrNineGraphsByResidualKind) {
  // The names are compared as a whole list, so this fixes the order of the graphs as well as their
  // number.
  const V nine = {"RawResidualHistogram",      "ProjectedResidualHistogram", "ObservedByPredictedPlot",
                  "RStudentByPredictedPlot",   "ResidualByPredictedPlot",    "RawResidualExpectationPlot",
                  "RStudentByTanLeveragePlot", "RStudentByJacLeveragePlot",  "ResidualBoxPlot"};
  // The panel label is read for the packed case alone; the title and the legend are read for the
  // unpacked ones, so the fields a case does not use are left empty.
  struct Case {
    char kind;
    bool unpack, stats;
    std::string panel_label, rstudent_title;
    V legend;  // of the residual-by-predicted graph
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
    sel.nobs = sel.mse = sel.pvar = true;
    // The selection is passed by pointer, and a null pointer stands for no selection, as in the
    // 'B' case.
    if (c.stats) q.stats = &sel;
    output_diagnostics_plots(f.in, q);
    auto gs = f.graphs();
    ASSERT_EQ(gs.size(), c.unpack ? 9u : 1u);
    for (const auto& g : gs) {
      EXPECT_EQ(g->group, "FitDiagnosticsPlots");
      // Checked on all the graphs of a case, because the flags come from the block they share.
      EXPECT_EQ(number_of(*g, "_SHOW_RAW"), c.kind == 'P' ? 0 : 1);
      EXPECT_EQ(number_of(*g, "_SHOW_PROJ"), c.kind == 'R' ? 0 : 1);
      EXPECT_EQ(text_of(*g, "_SHORT_RESD_LABEL"), c.kind == 'P' ? "Proj Residual" : "Residual");
      EXPECT_EQ(text_of(*g, "_X_SHORT_PROJRESD_LABEL"), "Proj Residual");
      // The three cases cover the three heights: 480 for the panel even with statistics, 420 for
      // separate graphs without an inset, and 360 with one.
      EXPECT_EQ(number_of(*g, "_HEIGHT"), c.height);
      EXPECT_EQ(number_of(*g, "_SHOWPVAR"), 0) << "no projected residuals were computed";
      const kov::graph::Scene s = kov::graph::build_scene(*g);
      EXPECT_TRUE(s.message.empty()) << g->name << ": " << s.message;
      // Three statistics are selected but two are expected: the projected variance drops out, in
      // line with its switch being 0 above.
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
    // The separate graphs show the long axis label "Predicted Value" where the panel cells show
    // the short "Predicted". Indexes 2 to 5 are the plots against the predicted value in both
    // forms.
    for (size_t i : {2, 3, 4, 5}) EXPECT_EQ(kov::graph::build_scene(*gs[i]).cell().x.label, "Predicted Value") << i;
    V names;
    for (const auto& g : gs) names.push_back(g->name);
    EXPECT_EQ(names, nine);
    // The path has a lower-case "by", unlike the graph's name, and has to stay that way.
    EXPECT_EQ(gs[4]->template_path, "mekt.dorv.Graphics.ResidualbyPredictedPlot");
    EXPECT_EQ(text_of(*gs[3], "_TITLE"), c.rstudent_title);
    // A legend is expected for 'B' alone, where two kinds are drawn; 'P' has nothing to tell
    // apart.
    EXPECT_EQ(legend_of(kov::graph::build_scene(*gs[4])), c.legend);
  }
}

// Leverage and local influence: the leverage kind decides the words and
// the rows of the leverage plot; LABELOBS labels the points.
TEST(DiagnosticsGraphs, LeverageFollowsTheLeverageKind) {
  // The row count is compared both with the variable sent and with the number of cells drawn, and
  // there is one y label for each row.
  struct Case {
    char kind;
    std::string sublabel, title;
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
    // The label is the title with the dependent variable added, so 'T' expects "Tangent Leverage
    // by Observation for y".
    EXPECT_EQ(gs[0]->label, c.title + " for y");
    // The second plot keeps the same title for all three leverage kinds.
    EXPECT_EQ(text_of(*gs[1], "_TITLE"), "Local Influence by Observation");
    EXPECT_EQ(number_of(*gs[0], "_NROWS"), c.rows);
    EXPECT_EQ(number_of(*gs[0], "_HEIGHT"), 420) << "no statistics selection";
    EXPECT_TRUE(std::isnan(number_of(*gs[0], "_PVAR")) || number_of(*gs[0], "_PVAR") == -999);
    EXPECT_EQ(number_of(*gs[0], "_MSE"), 0.09) << "carried without a selection";
    const kov::graph::Scene s = kov::graph::build_scene(*gs[0]);
    // Ties the row count in the block to the drawing: 'B' must give two cells, tangent first, and
    // the single kinds one.
    EXPECT_EQ(s.cells.size(), c.rows);
    V y_labels;
    for (const auto& cell : s.cells) y_labels.push_back(cell.y.label);
    EXPECT_EQ(y_labels, c.y_labels);
    EXPECT_FALSE(s.cell().series.at(0).labels.empty()) << "LABELOBS";
  }
}

// ---- profile, jackknife and bootstrap ---------------------------------------------------------

}  // namespace
}  // namespace kovdorv
