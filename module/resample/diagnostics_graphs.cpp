// The fit-diagnostics, leverage and residual graph families of a BY group.
#include "module/resample/diagnostics_graphs.h"

#include <string>

#include "module/abi/constants.h"
#include "module/abi/messages.h"

namespace kovdorv {

namespace {

using namespace graph_msg;
namespace var = graph_names::var;
namespace col = graph_names::col;

// Maps a residual kind to one of three message numbers. Any letter but 'R' and 'P' falls to the
// last one, so 'B' takes the neutral wording that fits both kinds.
int32_t by_letter(char letter, int32_t raw, int32_t projected, int32_t other) {
  return letter == 'R' ? raw : letter == 'P' ? projected : other;
}

// ---- FitDiagnosticsPlots ------------------------------------------------------------

DynamicPairs diagnostics_block(const FitGraphInputs& in, const DiagnosticsPlotRequest& q, const VariableTexts& dep) {
  // The result is attached to the single panel or to all nine separate graphs alike, so a value
  // set here reaches each of them. What differs between graphs, such as the title, has to stay out
  // of it.
  const char k = q.residual_type;
  // The inset is used twice below: for its own pairs and for the height, since a shown inset
  // changes the height of an unpacked graph.
  const Inset inset = make_inset(q.stats, in.inset, InsetForm::Diagnostics);
  DynamicPairs d;
  d.text(var::DEPNAME, dep.name);
  d.text(var::DEPLABEL, dep.label);
  d.text(var::SHORT_DEPLABEL, dep.short_label);
  d.integer(var::SHOW_TAN, 1);
  d.integer(var::SHOW_JAC, 1);
  d.text(var::RESDEXPEC_LABEL, graph_message(kExpectationWord));
  d.text(var::SHORT_RESDEXPEC_LABEL, graph_message(kExpectationShort));
  d.text(var::X_RESDEXPEC_LABEL, graph_message(kPredictedAxis));
  d.text(var::X_SHORT_RESDEXPEC_LABEL, graph_message(kPredictedAxisShort));
  // The long and short forms differ for 'P' alone, which has a shorter message of its own; 'R' and
  // the rest use one message for both. The studentized labels below follow the same pattern.
  d.text(var::RESD_LABEL, graph_message(by_letter(k, kRawWord, kProjectedWord, kResidualWord)));
  d.text(var::SHORT_RESD_LABEL, graph_message(by_letter(k, kRawWord, kShortProjected, kResidualWord)));
  d.text(var::X_RESD_LABEL, graph_message(kPredictedAxis));
  d.text(var::X_SHORT_RESD_LABEL, graph_message(kPredictedAxisShort));
  d.text(var::STURESD_LABEL, graph_message(by_letter(k, kStudentizedRaw, kStudentizedProjected, kStudentizedWord)));
  d.text(var::SHORT_STURESD_LABEL,
         graph_message(by_letter(k, kStudentizedRaw, kShortStudentizedProjected, kStudentizedWord)));
  d.text(var::X_STURESD_LABEL, graph_message(kPredictedAxis));
  d.text(var::X_SHORT_STURESD_LABEL, graph_message(kPredictedAxisShort));
  d.text(var::X_TAN_LEV_LABEL, graph_message(kTanLevWord));
  d.text(var::X_SHORT_TAN_LEV_LABEL, graph_message(kTanLevShort));
  d.text(var::X_JAC_LEV_LABEL, graph_message(kJacLevWord));
  d.text(var::X_SHORT_JAC_LEV_LABEL, graph_message(kJacLevShort));
  d.text(var::PER_LABEL, graph_message(kPercentWord));
  d.text(var::SHORT_PER_LABEL, graph_message(kPercentWord));
  d.text(var::X_RAWRESD_LABEL, graph_message(kRawWord));
  d.text(var::X_SHORT_RAWRESD_LABEL, graph_message(kResidualWord));
  d.text(var::X_PROJRESD_LABEL, graph_message(kProjectedWord));
  d.text(var::X_SHORT_PROJRESD_LABEL, graph_message(kShortProjected));
  d.text(var::RAW_LEG, graph_message(kRawLegend));
  d.text(var::PROJ_LEG, graph_message(kProjectedLegend));
  d.text(var::STURAW_LEG, graph_message(kRawLegend));
  d.text(var::STUPROJ_LEG, graph_message(kProjectedLegend));
  // The flags work by exclusion: 'P' switches raw off and 'R' switches projected off. So 'R' gives
  // 1 and 0, 'P' gives 0 and 1, and 'B' gives 1 and 1.
  d.integer(var::SHOW_RAW, k == 'P' ? 0 : 1);
  d.integer(var::SHOW_PROJ, k == 'R' ? 0 : 1);
  d.integer(var::NROWS, 3);
  add_inset_pairs(d, inset);
  // The panel is 480 high with or without an inset. An unpacked graph is 420 high, or 360 when the
  // inset is shown.
  d.integer(var::HEIGHT, !q.unpack ? 480 : inset.show ? 360 : 420);
  return d;
}

// Holds just what varies from one graph of the group to the next; the request loop adds the data
// object and the common block, which are the same for all.
struct DiagnosticGraph {
  const char* name;
  const char* template_path;
  TextObject label, sublabel, title;
};

}  // namespace

// Resolves the wording once, builds the common block, then fills a list of one or nine graphs and
// requests them in list order. Both forms go through the same loop, so a change there affects the
// panel and the separate graphs alike.
void output_diagnostics_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& q) {
  const VariableTexts dep = variable_texts(in.dependent);
  const char k = q.residual_type;
  // These words are pieces of labels and titles. For 'R' and 'P' the studentized word here is a
  // different message from the axis label in the block, so a change of wording may be needed in
  // both places.
  const TextObject residual = graph_message(by_letter(k, kRawWord, kProjectedWord, kResidualWord));
  const TextObject studentized =
      graph_message(by_letter(k, kStudentizedRawWord, kStudentizedProjectedWord, kStudentizedWord));
  const TextObject expectation = graph_message(kExpectationWord), predicted = graph_message(kPredictedWord);
  const TextObject tan = graph_message(kTanLevWord), jac = graph_message(kJacLevWord);
  const TextObject raw = graph_message(kRawWord), projected = graph_message(kProjectedWord);
  const DynamicPairs block = diagnostics_block(in, q, dep);

  // The group object lives until the function returns, so the requests below are made while it is
  // open. The fit plot, which is requested after the function has returned, then lands outside any
  // group.
  GraphGroup group(in.manager, "FitDiagnosticsPlots", kDiagnosticsGroup);
  group.open();
  std::vector<DiagnosticGraph> graphs;
  if (q.unpack) {
    // Gives the short "y by x" form used for both sublabel and title; with 'B' the studentized
    // graph reads "Studentized Residual by Predicted". The by_for form below also takes the
    // dependent variable's name and serves as the label.
    const auto by = [&](TextObject y, TextObject x) { return graph_message_fmt(kByWords, y, x); };
    const auto by_for = [&](TextObject y, TextObject x) { return graph_message_fmt(kByFor, y, x, dep.name); };
    // List order is request order. All nine entries are present whatever the residual kind, so
    // both histograms are requested even for 'R' or 'P'. A template path can't be derived from the
    // graph's name: ResidualByPredictedPlot has a path spelled with a lower-case "by".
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
    // The residual kind shows up in the label alone, as in "Fit Diagnostics (Residual) for y" for
    // 'R'; sublabel and title use the same fixed text.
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
    // The title goes into the request's own pairs because the block is common to the whole group.
    g.pairs.text(var::TITLE, x.title);
    // The request holds a pointer, not a copy, so the block must stay alive and in place until
    // request_graph has been called.
    g.block = &block;
    request_graph(in.manager, g);
  }
}

// ---- LeverageInfluencePlots ---------------------------------------------------------

void output_leverage_plots(const FitGraphInputs& in, const DiagnosticsPlotRequest& q) {
  // One set of pairs serves both plots of the group: the LEV variables and the LMAX variables are
  // filled side by side, and both requests point to the same object.
  const VariableTexts dep = variable_texts(in.dependent);
  const char k = q.leverage_type;
  const Inset inset = make_inset(q.stats, in.inset, InsetForm::Diagnostics);
  DynamicPairs d;
  d.text(var::DEPNAME, dep.name);
  d.integer(var::SHOW_TAN, k == 'J' ? 0 : 1);
  d.integer(var::SHOW_JAC, k == 'T' ? 0 : 1);
  // Any letter but 'T' and 'J' counts as both kinds, in line with the two flags above, which each
  // switch off for the opposite letter.
  const bool both = k != 'T' && k != 'J';
  // Legend texts are set just when two kinds have to be told apart. For a single kind the pair is
  // still sent, with a null text.
  d.text(var::TAN_LEG, both ? graph_message(kTangentLegend) : nullptr);
  d.text(var::JAC_LEG, both ? graph_message(kJacobianLegend) : nullptr);
  // A single kind labels the axis with its own legend message; for both kinds one common message
  // serves as the long and the short label.
  d.text(var::LEV_LABEL, graph_message(k == 'T' ? kTangentLegend : k == 'J' ? kJacobianLegend : kLeverageBoth));
  d.text(var::SHORT_LEV_LABEL, graph_message(k == 'T' ? kTangentShort : k == 'J' ? kJacobianShort : kLeverageBoth));
  d.text(var::X_LEV_LABEL, graph_message(kAxisWord));
  d.text(var::X_SHORT_LEV_LABEL, graph_message(kAxisShort));
  d.text(var::LMAX_LABEL, graph_message(kLocalInfluence));
  d.text(var::SHORT_LMAX_LABEL, graph_message(kInfluenceShort));
  d.text(var::X_LMAX_LABEL, graph_message(kAxisWord));
  d.text(var::X_SHORT_LMAX_LABEL, graph_message(kAxisShort));
  d.integer(var::NCOLS, 2);
  add_inset_pairs(d, inset);
  d.integer(var::HEIGHT, inset.show ? 360 : 420);
  // One row per leverage kind: 'B' gives 2, 'T' and 'J' give 1. It is sent as a real here, while
  // the diagnostics block and the residual panels send their row count as an integer.
  d.real(var::NROWS, both ? 2.0 : 1.0);
  d.integer(var::LABEL_WITH_DATA, q.label_obs ? 1 : 0);

  const TextObject leverage = graph_message(k == 'T' ? kTangentLeverage : k == 'J' ? kJacobianLeverage : kLeverage);
  const TextObject influence = graph_message(kLocalInfluence), axis = graph_message(kAxisWord);
  GraphGroup group(in.manager, "LeverageInfluencePlots", kLeverageGroup);
  group.open();
  // The two plots differ in name, template, leading word and title message; the label format is
  // the same for both.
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
    // With 'T' and a dependent variable y this gives "Tangent Leverage by Observation for y",
    // while the title leaves out the "for y" part.
    g.label = graph_message_fmt(kLeverageLabel, x.word, axis, dep.name);
    g.sublabel = x.word;
    g.data = {in.statistics_data};
    g.pairs.text(var::TITLE, graph_message_fmt(x.title, x.word, axis));
    g.block = &d;
    request_graph(in.manager, g);
  }
}

// ---- ResidualPlots --------------------------------------------------------------------

PanelLayout residual_panel_layout(int32_t n) {
  // Starts with zero rows and columns and no panels, which is also the answer for n below 2. A
  // caller that loops over the plots then requests nothing.
  PanelLayout l;
  if (n < 2) return l;
  // Two regressors give 1 by 2, three or four give 2 by 2, and five or more give 2 by 3.
  l.rows = n == 2 ? 1 : 2;
  l.cols = n <= 4 ? 2 : 3;
  if (n < 5) {
    l.plots = {n};
    return l;
  }
  // Takes six at a time and leaves the rest to the last panel: 7 gives 6 and 1, 12 gives 6 and 6.
  // Rows and columns hold for all panels, so a last panel with one plot still has the 2 by 3
  // layout.
  for (int32_t left = n; left > 0; left -= 6) l.plots.push_back(left < 6 ? left : 6);
  return l;
}

namespace {

// The pairs every residual plot and panel carries.
void residual_pairs(DynamicPairs& d, const ResidualPlotRequest& q, const VariableTexts& dep, TextObject title) {
  const char k = q.residual_type;
  // 'B' sets both switches. They decide below which residual columns and legend labels are named
  // and which are sent as null.
  const bool raw = k == 'R' || k == 'B', projected = k == 'P' || k == 'B';
  d.text(var::TITLE, title);
  d.text(var::DEPLABEL, dep.label);
  d.integer(var::SHOWSMOOTH, q.smooth ? 1 : 0);
  // The plural message is used when both kinds are smoothed: "Smoothed Residuals" for 'B' against
  // "Smoothed Residual" for 'R' or 'P'. Without smoothing the text is null.
  d.text(var::LOESSLABEL, q.smooth ? graph_message(raw && projected ? kLoessBoth : kLoessOne) : nullptr);
  d.text(var::LOESS_LEG_RAW, q.smooth ? graph_message(kLoessRaw) : nullptr);
  d.text(var::LOESS_LEG_PROJ, q.smooth ? graph_message(kLoessProjected) : nullptr);
  d.text(var::Y_LABEL, graph_message(by_letter(k, kRawY, kProjectedY, kResidualY)));
  d.text(var::SHORT_Y_LABEL, graph_message(by_letter(k, kShortRaw, kShortProjectedY, kResidualY)));
  d.integer(var::SHOWRAW, raw ? 1 : 0);
  d.text(var::RAWRESD, raw ? col::Residual : nullptr);
  d.text(var::RAWLEGENDLABEL, raw ? graph_message(kRawLegend) : nullptr);
  // Both smoothing columns depend on the smoothing switch, not on the residual kind. So 'R' with
  // smoothing still names ProjectedResidual here, although its PROJRESD is null.
  d.text(var::SMOOTHRAWRESD, q.smooth ? col::Residual : nullptr);
  d.integer(var::SHOWPROJ, projected ? 1 : 0);
  d.text(var::PROJRESD, projected ? col::ProjectedResidual : nullptr);
  d.text(var::PROJLEGENDLABEL, projected ? graph_message(kProjectedLegend) : nullptr);
  d.text(var::SMOOTHPROJRESD, q.smooth ? col::ProjectedResidual : nullptr);
}

// The texts of the family: the dependent variable, the regressors and the
// title naming the residual kinds.
struct ResidualTexts {
  VariableTexts dep;
  // In the order of the request's regressors, which is the order in which plots and panel cells
  // are filled.
  std::vector<VariableTexts> x;
  // Used unchanged as the title of a single plot; the panels put it in front of the "by Regressor"
  // part.
  TextObject kind_title;
};

// One ResidualPlot per regressor.
void residual_plot_each(const FitGraphInputs& in, const ResidualPlotRequest& q, const ResidualTexts& t) {
  for (const VariableTexts& x : t.x) {
    GraphRequest g;
    g.name = "ResidualPlot";
    g.template_path = "mekt.dorv.Graphics.ResidualPlot";
    g.label = graph_message_fmt(q.smooth ? kSmoothResidualLabel : kResidualLabel, x.name, t.dep.name);
    g.sublabel = x.name;
    g.data = {in.statistics_data};
    // XVAR names the data column, so it must be the variable's name; the descriptive label goes
    // into X_LABEL.
    g.pairs.text(var::XVAR, x.name);
    g.pairs.text(var::X_LABEL, x.label);
    g.pairs.text(var::SHORT_X_LABEL, x.short_label);
    residual_pairs(g.pairs, q, t.dep, t.kind_title);
    request_graph(in.manager, g);
  }
}

// ResidualPanel graphs of up to six regressors each, in order.
void residual_panels(const FitGraphInputs& in, const ResidualPlotRequest& q, const ResidualTexts& t) {
  // Relies on the caller for at least two regressors; with fewer the layout has no panels and the
  // loop below requests nothing.
  const PanelLayout layout = residual_panel_layout(static_cast<int32_t>(t.x.size()));
  const TextObject panel_title = graph_message_fmt(kPanelTitleFormat, t.kind_title, graph_message(kByRegressor));
  const TextObject label = graph_message_fmt(q.smooth ? kSmoothPanelGraphLabel : kPanelGraphLabel, t.dep.name);
  // The panel number is shown in the graph just when there are two or more panels, while the
  // sublabel carries it even for a single one.
  const bool several = layout.plots.size() > 1;
  // Runs on across panels and is not reset: with 7 regressors the first panel takes indexes 0 to 5
  // and the second takes index 6.
  size_t next = 0;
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
    d.text(var::PanelLabel, several ? panel_label : nullptr);
    d.integer(var::NROWS, layout.rows);
    d.integer(var::NCOLS, layout.cols);
    d.integer(var::NPLOTS, plots);
    d.text(var::SHRINKFONTS, plots > 2 ? "TRUE" : "FALSE");
    residual_pairs(d, q, t.dep, panel_title);
    d.integer(var::HEIGHT, layout.rows == 1 ? 360 : 480);
    // Built anew for each panel and attached as the block, while the remaining pairs are in the
    // request itself. It must live until request_graph is called.
    DynamicPairs cells;
    // All six slots are written, so the unused ones are explicitly null: the second panel of 7
    // regressors fills slot 0 and sends null for slots 1 to 5. The bound must match the largest
    // panel in residual_panel_layout.
    for (int32_t j = 0; j < 6; ++j) {
      // The index advances for used slots only. As the panel counts add up to the number of
      // regressors, it can't run past the end of t.x.
      const VariableTexts* v = j < plots ? &t.x[next++] : nullptr;
      cells.text(var::kPanelXVar[j], v != nullptr ? v->name : nullptr);
      cells.text(var::kPanelLabel[j], v != nullptr ? v->label : nullptr);
      cells.text(var::kPanelShortLabel[j], v != nullptr ? v->short_label : nullptr);
    }
    g.block = &cells;
    request_graph(in.manager, g);
  }
}

}  // namespace

// Returns before the group is opened when there is no regressor, so no empty group is left behind.
// Otherwise the texts are resolved once and shared by all the plots or panels.
void output_residual_plots(const FitGraphInputs& in, const ResidualPlotRequest& q) {
  // Without a regressor there is nothing to plot the residuals against.
  if (in.regressors.empty()) return;
  const char k = q.residual_type;
  const bool raw = k == 'R' || k == 'B', projected = k == 'P' || k == 'B';
  ResidualTexts t;
  t.dep = variable_texts(in.dependent);
  for (const VariableNames& v : in.regressors) t.x.push_back(variable_texts(v));
  t.kind_title = graph_message(raw && projected ? kBothKinds : raw ? kRawKind : kProjectedKind);
  GraphGroup group(in.manager, "ResidualPlots", kResidualGroup);
  group.open();
  // A single regressor must take the first branch, because the panel layout is empty below two.
  if (t.x.size() == 1 || q.unpack) residual_plot_each(in, q, t);
  else residual_panels(in, q, t);
}

// ---- the family, in order -------------------------------------------------------------

void output_fit_diagnostics_graphs(const FitGraphInputs& in, const PlotRequest& request, const ScoreGridSource& grid,
                                   const ContourRange& second) {
  // A null pointer means the family was not requested. The one diagnostics request drives two
  // groups, so the leverage plots can't be had without the diagnostics plots.
  if (request.diagnostics_plot != nullptr) {
    output_diagnostics_plots(in, *request.diagnostics_plot);
    output_leverage_plots(in, *request.diagnostics_plot);
  }
  if (request.residual_plot != nullptr) output_residual_plots(in, *request.residual_plot);
  // Comes last, when the groups above have gone out of scope. The grid source and the second range
  // are used by this family alone.
  if (request.fit_plot != nullptr) output_fit_plot(in, *request.fit_plot, grid, second);
}

}  // namespace kovdorv
