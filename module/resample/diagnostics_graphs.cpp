// The fit-diagnostics, leverage and residual graph families of a BY group.
#include "module/resample/diagnostics_graphs.h"

#include <string>

#include "module/abi/constants.h"
#include "module/abi/messages.h"

namespace kovdorv {

namespace {

using namespace graph_msg;

int32_t by_letter(char letter, int32_t raw, int32_t projected, int32_t other) {
  return letter == 'R' ? raw : letter == 'P' ? projected : other;
}

// ---- FitDiagnosticsPlots ------------------------------------------------------------

DynamicPairs diagnostics_block(const FitGraphInputs& in, const DiagnosticsPlotRequest& q, const VariableTexts& dep) {
  const char k = q.residual_type;
  const Inset inset = make_inset(q.stats, in.inset, InsetForm::Diagnostics);
  DynamicPairs d;
  d.text("_DEPNAME", dep.name);
  d.text("_DEPLABEL", dep.label);
  d.text("_SHORT_DEPLABEL", dep.short_label);
  d.integer("_SHOW_TAN", 1);
  d.integer("_SHOW_JAC", 1);
  d.text("_RESDEXPEC_LABEL", graph_message(kExpectationWord));
  d.text("_SHORT_RESDEXPEC_LABEL", graph_message(kExpectationShort));
  d.text("_X_RESDEXPEC_LABEL", graph_message(kPredictedAxis));
  d.text("_X_SHORT_RESDEXPEC_LABEL", graph_message(kPredictedAxisShort));
  d.text("_RESD_LABEL", graph_message(by_letter(k, kRawWord, kProjectedWord, kResidualWord)));
  d.text("_SHORT_RESD_LABEL", graph_message(by_letter(k, kRawWord, kShortProjected, kResidualWord)));
  d.text("_X_RESD_LABEL", graph_message(kPredictedAxis));
  d.text("_X_SHORT_RESD_LABEL", graph_message(kPredictedAxisShort));
  d.text("_STURESD_LABEL", graph_message(by_letter(k, kStudentizedRaw, kStudentizedProjected, kStudentizedWord)));
  d.text("_SHORT_STURESD_LABEL",
         graph_message(by_letter(k, kStudentizedRaw, kShortStudentizedProjected, kStudentizedWord)));
  d.text("_X_STURESD_LABEL", graph_message(kPredictedAxis));
  d.text("_X_SHORT_STURESD_LABEL", graph_message(kPredictedAxisShort));
  d.text("_X_TAN_LEV_LABEL", graph_message(kTanLevWord));
  d.text("_X_SHORT_TAN_LEV_LABEL", graph_message(kTanLevShort));
  d.text("_X_JAC_LEV_LABEL", graph_message(kJacLevWord));
  d.text("_X_SHORT_JAC_LEV_LABEL", graph_message(kJacLevShort));
  d.text("_PER_LABEL", graph_message(kPercentWord));
  d.text("_SHORT_PER_LABEL", graph_message(kPercentWord));
  d.text("_X_RAWRESD_LABEL", graph_message(kRawWord));
  d.text("_X_SHORT_RAWRESD_LABEL", graph_message(kResidualWord));
  d.text("_X_PROJRESD_LABEL", graph_message(kProjectedWord));
  d.text("_X_SHORT_PROJRESD_LABEL", graph_message(kShortProjected));
  d.text("_RAW_LEG", graph_message(kRawLegend));
  d.text("_PROJ_LEG", graph_message(kProjectedLegend));
  d.text("_STURAW_LEG", graph_message(kRawLegend));
  d.text("_STUPROJ_LEG", graph_message(kProjectedLegend));
  d.integer("_SHOW_RAW", k == 'P' ? 0 : 1);
  d.integer("_SHOW_PROJ", k == 'R' ? 0 : 1);
  d.integer("_NROWS", 3);
  add_inset_pairs(d, inset);
  d.integer("_HEIGHT", !q.unpack ? 480 : inset.show ? 360 : 420);
  return d;
}

struct DiagnosticGraph {
  const char* name;
  const char* template_path;
  TextObject label, sublabel, title;
};

}  // namespace

void output_diagnostics_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& q) {
  const VariableTexts dep = variable_texts(in.dependent);
  const char k = q.residual_type;
  const TextObject residual = graph_message(by_letter(k, kRawWord, kProjectedWord, kResidualWord));
  const TextObject studentized =
      graph_message(by_letter(k, kStudentizedRawWord, kStudentizedProjectedWord, kStudentizedWord));
  const TextObject expectation = graph_message(kExpectationWord), predicted = graph_message(kPredictedWord);
  const TextObject tan = graph_message(kTanLevWord), jac = graph_message(kJacLevWord);
  const TextObject raw = graph_message(kRawWord), projected = graph_message(kProjectedWord);
  const DynamicPairs block = diagnostics_block(in, q, dep);

  GraphGroup group(in.manager, "FitDiagnosticsPlots", kDiagnosticsGroup);
  group.open();
  std::vector<DiagnosticGraph> graphs;
  if (q.unpack) {
    const auto by = [&](TextObject y, TextObject x) { return graph_message_fmt(kByWords, y, x); };
    const auto by_for = [&](TextObject y, TextObject x) { return graph_message_fmt(kByFor, y, x, dep.name); };
    graphs = {
        {"RawResidualHistogram", "mekt.dorv.Graphics.RawResidualHistogram",
         graph_message_fmt(kHistogramLabel, raw, dep.name), graph_message_fmt(kHistogramSublabel, raw),
         graph_message_fmt(kRawHistogramTitle)},
        {"ProjectedResidualHistogram", "mekt.dorv.Graphics.ProjectedResidualHistogram",
         graph_message_fmt(kHistogramLabel, projected, dep.name), graph_message_fmt(kHistogramSublabel, projected),
         graph_message_fmt(kProjectedHistogramTitle)},
        {"ObservedByPredictedPlot", "mekt.dorv.Graphics.ObservedByPredictedPlot",
         graph_message_fmt(kObservedByPredictedFor, dep.name), graph_message(kObservedByPredicted),
         graph_message(kObservedByPredicted)},
        {"RStudentByPredictedPlot", "mekt.dorv.Graphics.RStudentByPredictedPlot", by_for(studentized, predicted),
         by(studentized, predicted), by(studentized, predicted)},
        {"ResidualByPredictedPlot", "mekt.dorv.Graphics.ResidualbyPredictedPlot", by_for(residual, predicted),
         by(residual, predicted), by(residual, predicted)},
        {"RawResidualExpectationPlot", "mekt.dorv.Graphics.RawResidualExpectationPlot",
         graph_message_fmt(kExpectationLabel, expectation, dep.name), expectation,
         graph_message_fmt(kExpectationTitle, expectation)},
        {"RStudentByTanLeveragePlot", "mekt.dorv.Graphics.RStudentByTanLeveragePlot", by_for(studentized, tan),
         by(studentized, tan), by(studentized, tan)},
        {"RStudentByJacLeveragePlot", "mekt.dorv.Graphics.RStudentByJacLeveragePlot", by_for(studentized, jac),
         by(studentized, jac), by(studentized, jac)},
        {"ResidualBoxPlot", "mekt.dorv.Graphics.ResidualBoxPlot", graph_message_fmt(kBoxLabel, dep.name),
         graph_message(kBoxSublabel), graph_message(kBoxTitle)},
    };
  } else {
    graphs = {{"FitDiagnosticsPanel", "mekt.dorv.Graphics.FitDiagnosticsPanel",
               graph_message_fmt(kPanelLabel, residual, dep.name), graph_message_fmt(kPanelTitle),
               graph_message_fmt(kPanelTitle)}};
  }
  for (const DiagnosticGraph& x : graphs) {
    GraphRequest g;
    g.name = x.name;
    g.template_path = x.template_path;
    g.label = x.label;
    g.sublabel = x.sublabel;
    g.data = {in.statistics_data};
    g.pairs.text("_TITLE", x.title);
    g.block = &block;
    request_graph(in.manager, g);
  }
}

// ---- LeverageInfluencePlots ---------------------------------------------------------

void output_leverage_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& q) {
  const VariableTexts dep = variable_texts(in.dependent);
  const char k = q.leverage_type;
  const Inset inset = make_inset(q.stats, in.inset, InsetForm::Diagnostics);
  DynamicPairs d;
  d.text("_DEPNAME", dep.name);
  d.integer("_SHOW_TAN", k == 'J' ? 0 : 1);
  d.integer("_SHOW_JAC", k == 'T' ? 0 : 1);
  const bool both = k != 'T' && k != 'J';
  d.text("_TAN_LEG", both ? graph_message(kTangentLegend) : nullptr);
  d.text("_JAC_LEG", both ? graph_message(kJacobianLegend) : nullptr);
  d.text("_LEV_LABEL", graph_message(k == 'T' ? kTangentLegend : k == 'J' ? kJacobianLegend : kLeverageBoth));
  d.text("_SHORT_LEV_LABEL", graph_message(k == 'T' ? kTangentShort : k == 'J' ? kJacobianShort : kLeverageBoth));
  d.text("_X_LEV_LABEL", graph_message(kAxisWord));
  d.text("_X_SHORT_LEV_LABEL", graph_message(kAxisShort));
  d.text("_LMAX_LABEL", graph_message(kLocalInfluence));
  d.text("_SHORT_LMAX_LABEL", graph_message(kInfluenceShort));
  d.text("_X_LMAX_LABEL", graph_message(kAxisWord));
  d.text("_X_SHORT_LMAX_LABEL", graph_message(kAxisShort));
  d.integer("_NCOLS", 2);
  add_inset_pairs(d, inset);
  d.integer("_HEIGHT", inset.show ? 360 : 420);
  d.real("_NROWS", both ? 2.0 : 1.0);
  d.integer("_LABEL_WITH_DATA", q.label_obs ? 1 : 0);

  const TextObject leverage = graph_message(k == 'T' ? kTangentLeverage : k == 'J' ? kJacobianLeverage : kLeverage);
  const TextObject influence = graph_message(kLocalInfluence), axis = graph_message(kAxisWord);
  GraphGroup group(in.manager, "LeverageInfluencePlots", kLeverageGroup);
  group.open();
  const struct {
    const char* name;
    const char* template_path;
    TextObject word;
    int32_t title;
  } graphs[2] = {{"LeveragePlot", "mekt.dorv.Graphics.LeveragePlot", leverage, kLeverageTitle},
                 {"LocalInfluencePlot", "mekt.dorv.Graphics.LocalInfluencePlot", influence, kInfluenceTitle}};
  for (const auto& x : graphs) {
    GraphRequest g;
    g.name = x.name;
    g.template_path = x.template_path;
    g.label = graph_message_fmt(kLeverageLabel, x.word, axis, dep.name);
    g.sublabel = x.word;
    g.data = {in.statistics_data};
    g.pairs.text("_TITLE", graph_message_fmt(x.title, x.word, axis));
    g.block = &d;
    request_graph(in.manager, g);
  }
}

// ---- ResidualPlots --------------------------------------------------------------------

PanelLayout residual_panel_layout(int32_t n) {
  PanelLayout l;
  if (n < 2) return l;
  l.rows = n == 2 ? 1 : 2;
  l.cols = n <= 4 ? 2 : 3;
  if (n < 5) {
    l.plots = {n};
    return l;
  }
  for (int32_t left = n; left > 0; left -= 6) l.plots.push_back(left < 6 ? left : 6);
  return l;
}

void output_residual_plots(const FitGraphInputs& in, const ResidualPlotRequest& q) {
  const int32_t n = static_cast<int32_t>(in.regressors.size());
  // Without a regressor there is nothing to plot the residuals against.
  if (n == 0) return;
  const char k = q.residual_type;
  const bool raw = k == 'R' || k == 'B', projected = k == 'P' || k == 'B';
  const VariableTexts dep = variable_texts(in.dependent);
  std::vector<VariableTexts> x;
  for (const VariableNames& v : in.regressors) x.push_back(variable_texts(v));
  const TextObject kind_title = graph_message(raw && projected ? kBothKinds : raw ? kRawKind : kProjectedKind);

  const auto shared = [&](DynamicPairs& d, TextObject title) {
    d.text("_TITLE", title);
    d.text("_DEPLABEL", dep.label);
    d.integer("_SHOWSMOOTH", q.smooth ? 1 : 0);
    d.text("_LOESSLABEL", q.smooth ? graph_message(raw && projected ? kLoessBoth : kLoessOne) : nullptr);
    d.text("_LOESS_LEG_RAW", q.smooth ? graph_message(kLoessRaw) : nullptr);
    d.text("_LOESS_LEG_PROJ", q.smooth ? graph_message(kLoessProjected) : nullptr);
    d.text("_Y_LABEL", graph_message(by_letter(k, kRawY, kProjectedY, kResidualY)));
    d.text("_SHORT_Y_LABEL", graph_message(by_letter(k, kShortRaw, kShortProjectedY, kResidualY)));
    d.integer("_SHOWRAW", raw ? 1 : 0);
    d.text("_RAWRESD", raw ? "Residual" : nullptr);
    d.text("_RAWLEGENDLABEL", raw ? graph_message(kRawLegend) : nullptr);
    d.text("_SMOOTHRAWRESD", q.smooth ? "Residual" : nullptr);
    d.integer("_SHOWPROJ", projected ? 1 : 0);
    d.text("_PROJRESD", projected ? "ProjectedResidual" : nullptr);
    d.text("_PROJLEGENDLABEL", projected ? graph_message(kProjectedLegend) : nullptr);
    d.text("_SMOOTHPROJRESD", q.smooth ? "ProjectedResidual" : nullptr);
  };

  GraphGroup group(in.manager, "ResidualPlots", kResidualGroup);
  group.open();
  if (n == 1 || q.unpack) {
    for (int32_t i = 0; i < n; ++i) {
      GraphRequest g;
      g.name = "ResidualPlot";
      g.template_path = "mekt.dorv.Graphics.ResidualPlot";
      g.label = graph_message_fmt(q.smooth ? kSmoothResidualLabel : kResidualLabel, x[i].name, dep.name);
      g.sublabel = x[i].name;
      g.data = {in.statistics_data};
      g.pairs.text("_XVAR", x[i].name);
      g.pairs.text("_X_LABEL", x[i].label);
      g.pairs.text("_SHORT_X_LABEL", x[i].short_label);
      shared(g.pairs, kind_title);
      request_graph(in.manager, g);
    }
    return;
  }
  const PanelLayout layout = residual_panel_layout(n);
  const TextObject panel_title = graph_message_fmt(kPanelTitleFormat, kind_title, graph_message(kByRegressor));
  const TextObject label = graph_message_fmt(q.smooth ? kSmoothPanelGraphLabel : kPanelGraphLabel, dep.name);
  const bool several = layout.plots.size() > 1;
  int32_t next = 0;
  for (size_t panel = 0; panel < layout.plots.size(); ++panel) {
    const int32_t plots = layout.plots[panel];
    const TextObject panel_label = graph_message_fmt(kPanelNumber, static_cast<int64_t>(panel + 1));
    GraphRequest g;
    g.name = "ResidualPanel";
    g.template_path = "mekt.dorv.Graphics.ResidualPanel";
    g.label = label;
    g.sublabel = panel_label;
    g.data = {in.statistics_data};
    DynamicPairs& d = g.pairs;
    d.text("_PanelLabel", several ? panel_label : nullptr);
    d.integer("_NROWS", layout.rows);
    d.integer("_NCOLS", layout.cols);
    d.integer("_NPLOTS", plots);
    d.text("_SHRINKFONTS", plots > 2 ? "TRUE" : "FALSE");
    shared(d, panel_title);
    d.integer("_HEIGHT", layout.rows == 1 ? 360 : 480);
    DynamicPairs cells;
    for (int32_t j = 1; j <= 6; ++j) {
      const bool here = j <= plots;
      const VariableTexts* v = here ? &x[next++] : nullptr;
      const std::string J = std::to_string(j);
      cells.text(("_XVAR" + J).c_str(), here ? v->name : nullptr);
      cells.text(("_LABEL" + J).c_str(), here ? v->label : nullptr);
      cells.text(("_SHORTLABEL" + J).c_str(), here ? v->short_label : nullptr);
    }
    g.block = &cells;
    request_graph(in.manager, g);
  }
}

// ---- the family, in order -------------------------------------------------------------

void output_fit_diagnostics_graphs(const FitGraphInputs& in, const PlotRequest& request, const ScoreGridSource& grid,
                                   const ContourRange& second) {
  if (request.diagnostics_plot != nullptr) {
    output_diagnostics_plots(in, *request.diagnostics_plot);
    output_leverage_plots(in, *request.diagnostics_plot);
  }
  if (request.residual_plot != nullptr) output_residual_plots(in, *request.residual_plot);
  if (request.fit_plot != nullptr) output_fit_plot(in, *request.fit_plot, grid, second);
}

}  // namespace kovdorv
