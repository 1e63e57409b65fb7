// The templates of the leverage and local-influence plots, the fit
// diagnostics (the panel and its nine graphs) and the residual plots.
#include <algorithm>
#include <cmath>
#include <string>

#include "platform/output/graph_templates.h"

namespace kov::graph::templates {

// ---- leverage and local influence ------------------------------------------------------

namespace {

// Observation numbers as point labels: every point of a small fit, else the
// points beyond `threshold`.
void label_points(Series& s, double threshold) {
  // The count is of drawable points, not rows. In a larger fit an infinite threshold labels
  // nothing, which is how callers ask for no labels when they have no cutoff.
  bool all = s.source_points <= 60;
  // One slot for each point, so labels and points share an index; an empty string means no label.
  s.labels.assign(s.x.size(), std::string());
  // A data object without the plotted column gives no y values to label.
  for (size_t i = 0; i < s.x.size() && i < s.y.size(); ++i)
    if (std::isfinite(s.x[i]) && std::isfinite(s.y[i]) && (all || std::abs(s.y[i]) > threshold))
      s.labels[i] = tick_text(s.x[i], 1);
}

}  // namespace

// Stacks one cell for each leverage kind that is switched on, both against the observation numbers
// of the same data object.
Scene leverage_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  const Values obs = column(t, col::Observation);
  double nobs = r.num(var::NOBS), nparm = r.num(var::NPARM);
  // Twice the parameters over the observations: 4 parameters and 50 observations give 0.16. A
  // count that is missing or not positive gives NAN, which leaves out the reference line and the
  // cutoff for labels.
  double cut = nobs > 0 && nparm > 0 ? 2 * nparm / nobs : NAN;
  Scene s;
  s.title = r.title();
  s.height = height_of(r, 420);
  // With both kinds shown, each cell's y axis carries its own kind's text to tell them apart; a
  // single cell takes the common leverage label.
  bool both = r.flag(var::SHOW_TAN) && r.flag(var::SHOW_JAC);
  struct Kind2 {
    const char *show, *column, *legend;
    Hue hue;
  } kinds[] = {{var::SHOW_TAN, col::TangentLeverage, var::TAN_LEG, Hue::Raw},
               {var::SHOW_JAC, col::JacobianLeverage, var::JAC_LEG, Hue::Projected}};
  for (const auto& k : kinds) {
    if (!r.flag(k.show)) continue;
    Cell c;
    const Values lev = column(t, k.column);
    Series n = needle(k.column, "", obs, lev, k.hue);
    if (r.flag(var::LABEL_WITH_DATA)) label_points(n, std::isfinite(cut) ? cut : INFINITY);
    // Must be read before the series is moved into the cell.
    c.empty = n.source_points == 0;
    c.series.push_back(std::move(n));
    // Added before fit_axes, so that the cutoff is in view even when every leverage lies below it.
    if (std::isfinite(cut)) c.refs.push_back(ref(Ref::Horizontal, cut, "2p/n"));
    std::string ylab = both ? r.text(k.legend) : r.text(var::LEV_LABEL);
    fit_axes(c, r.text(var::X_LEV_LABEL), ylab, true, true);
    s.cells.push_back(std::move(c));
  }
  // At least one row, even when no kind is selected and the scene holds only its message.
  s.rows = std::max<int>(1, static_cast<int>(s.cells.size()));
  // Each kind keeps the y range that fit_axes gave its own cell.
  s.share_y = false;
  s.inset = stats_inset(r);
  if (s.cells.empty()) s.message = "No leverage kind is selected.";
  return s;
}

Scene local_influence_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  Cell c;
  Series n = needle("LMAX", "", column(t, col::Observation), column(t, col::LMAX), Hue::Raw);
  if (r.flag(var::LABEL_WITH_DATA)) {
    // Beyond twice the size of a direction spread evenly over the observations.
    double nobs = r.num(var::NOBS);
    // A direction of length one spread evenly over n observations has entries of size 1/sqrt(n).
    // With 100 observations that is 0.1, so points beyond 0.2 are labelled. Without a count only a
    // small fit gets labels.
    label_points(n, nobs > 0 ? 2 / std::sqrt(nobs) : INFINITY);
  }
  c.empty = n.source_points == 0;
  c.series.push_back(std::move(n));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  // The unlabelled solid line at zero is already in the cell, and zero is asked for on the y axis
  // as well.
  fit_axes(c, r.text(var::X_LMAX_LABEL), r.text(var::LMAX_LABEL), true, true);
  return single(r, std::move(c), height_of(r, 420));
}

// ---- fit diagnostics ----------------------------------------------------------------------

namespace {

// The labels of the diagnostics block: long in separate graphs, short in the panel.
struct DiagWords {
  // Borrowed, so the words must not outlive the request they read from.
  const Req& r;
  bool brief;
  // In the panel an empty short label gives way to the long one. In a separate graph the short one
  // is never consulted, and the result may be empty.
  std::string get(const char* long_name, const char* short_name) const {
    std::string v = brief ? r.text(short_name) : r.text(long_name);
    return v.empty() ? r.text(long_name) : v;
  }
};

Cell diag_histogram(const Req& r, bool brief, bool projected) {
  DiagWords w{r, brief};
  const char* name = projected ? col::ProjectedResidual : col::Residual;
  // The sorted values come from the request's cache, so in the panel the box plot of the same
  // column need not sort it again.
  Cell c = histogram_cell(column(r.data(0), name), r.sorted_column(0, name), name,
                          projected ? w.get(var::X_PROJRESD_LABEL, var::X_SHORT_PROJRESD_LABEL)
                                    : w.get(var::X_RAWRESD_LABEL, var::X_SHORT_RAWRESD_LABEL),
                          projected ? Hue::Projected : Hue::Raw);
  // histogram_cell has already fitted the axes with its own "Percent" label. Only the text is
  // replaced here, so the range stays.
  c.y.label = w.get(var::PER_LABEL, var::SHORT_PER_LABEL);
  if (c.y.label.empty()) c.y.label = "Percent";
  return c;
}

// Residual kinds against an x column: raw and projected series as the switches say.
Cell residual_kinds(const Req& r, const std::string& xcol, const char* raw_col, const char* proj_col,
                    const char* raw_leg, const char* proj_leg) {
  const Table* t = r.data(0);
  // Read once and used by both kinds, so that their points share the same x values.
  const Values x = column(t, xcol);
  Cell c;
  if (r.flag(var::SHOW_RAW))
    c.series.push_back(scatter(raw_col, r.text(raw_leg), x, column(t, raw_col), Hue::Raw, Marker::Circle));
  if (r.flag(var::SHOW_PROJ))
    c.series.push_back(scatter(proj_col, r.text(proj_leg), x, column(t, proj_col), Hue::Projected, Marker::Triangle));
  size_t n = 0;
  // The cell is empty only when no shown kind has a drawable point, which includes the case of
  // both switches being off.
  for (const auto& s : c.series) n += s.source_points;
  c.empty = n == 0;
  return c;
}

Cell diag_observed_predicted(const Req& r, bool brief) {
  DiagWords w{r, brief};
  const Table* t = r.data(0);
  Cell c;
  c.series.push_back(scatter("Observed", "", column(t, col::Predicted), column(t, col::Observed), Hue::Raw));
  c.refs.push_back(ref(Ref::Diagonal, 0));
  c.empty = c.series[0].source_points == 0;
  // Both axes over both ranges, so that the diagonal runs corner to corner.
  const std::vector<std::span<const double>> both{c.series[0].x, c.series[0].y};
  std::string xl = w.get(var::X_RESD_LABEL, var::X_SHORT_RESD_LABEL);
  // Without a label from the request the axis shows the column's name.
  if (xl.empty()) xl = col::Predicted;
  c.x = data_axis(xl, both);
  c.y = data_axis(w.get(var::DEPLABEL, var::SHORT_DEPLABEL), both);
  return c;
}

// Serves three diagnostics that differ only in their x column: predicted values, tangent leverage
// and Jacobian leverage.
Cell diag_studentized(const Req& r, bool brief, const std::string& xcol, std::string xlabel) {
  DiagWords w{r, brief};
  Cell c = residual_kinds(r, xcol, col::StudentizedResidual, col::StudentizedProjectedResidual, var::STURAW_LEG,
                          var::STUPROJ_LEG);
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  // The lines at 2 and -2 widen the y axis through fit_axes, so the band shows even when all
  // residuals are small.
  c.refs.push_back(ref(Ref::Horizontal, 2));
  c.refs.push_back(ref(Ref::Horizontal, -2));
  double nobs = r.num(var::NOBS), nparm = r.num(var::NPARM);
  // The leverage cutoff makes sense only on a leverage axis, so it is left out against predicted
  // values. With 3 parameters and 30 observations it stands at 0.2.
  if (xcol != col::Predicted && nobs > 0 && nparm > 0) c.refs.push_back(ref(Ref::Vertical, 2 * nparm / nobs));
  fit_axes(c, std::move(xlabel), w.get(var::STURESD_LABEL, var::SHORT_STURESD_LABEL));
  return c;
}

// Only the zero line is drawn: these residuals are in the units of the response, so fixed limits
// of 2 and -2 would mean nothing.
Cell diag_residual_predicted(const Req& r, bool brief) {
  DiagWords w{r, brief};
  Cell c = residual_kinds(r, col::Predicted, col::Residual, col::ProjectedResidual, var::RAW_LEG, var::PROJ_LEG);
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, w.get(var::X_RESD_LABEL, var::X_SHORT_RESD_LABEL), w.get(var::RESD_LABEL, var::SHORT_RESD_LABEL));
  return c;
}

Cell diag_expectation(const Req& r, bool brief) {
  DiagWords w{r, brief};
  const Table* t = r.data(0);
  Cell c;
  // Drawn whatever the raw and projected switches say. Its legend text is empty, so it adds no
  // entry to the panel's legend.
  c.series.push_back(
      scatter("ResidualExpectation", "", column(t, col::Predicted), column(t, col::ResidualExpectation), Hue::Third));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  c.empty = c.series[0].source_points == 0;
  fit_axes(c, w.get(var::X_RESDEXPEC_LABEL, var::X_SHORT_RESDEXPEC_LABEL),
           w.get(var::RESDEXPEC_LABEL, var::SHORT_RESDEXPEC_LABEL));
  return c;
}

Cell diag_boxes(const Req& r, bool brief) {
  DiagWords w{r, brief};
  Series b;
  b.kind = Kind::Box;
  b.id = "boxes";
  Axis cat;
  if (r.flag(var::SHOW_RAW)) {
    // A copy of the cached box, so naming its category on the next line leaves the cache unnamed.
    b.boxes.push_back(r.box_of(0, col::Residual));
    b.boxes.back().category = w.get(var::X_RAWRESD_LABEL, var::X_SHORT_RAWRESD_LABEL);
    b.source_points += b.boxes.back().n;
  }
  if (r.flag(var::SHOW_PROJ)) {
    b.boxes.push_back(r.box_of(0, col::ProjectedResidual));
    b.boxes.back().category = w.get(var::X_PROJRESD_LABEL, var::X_SHORT_PROJRESD_LABEL);
    b.source_points += b.boxes.back().n;
  }
  Cell c;
  // Taken before the series is moved into the cell.
  c.empty = b.source_points == 0;
  c.series.push_back(std::move(b));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  // Only the y axis of this fit is kept; the x axis is replaced below by one of categories, in the
  // order of the boxes.
  fit_axes(c, "", w.get(var::RESD_LABEL, var::SHORT_RESD_LABEL));
  c.x = Axis{};
  for (const auto& bx : c.series[0].boxes) c.x.categories.push_back(bx.category);
  c.x.lo = 0.4;
  // One box gives a range of 0.4 to 1.6 and two give 0.4 to 2.6, which leaves 0.6 beyond the first
  // and last whole-number positions.
  c.x.hi = c.x.categories.size() + 0.6;
  return c;
}

// The nine diagnostics in panel order.
Cell diagnostics_cell(const Req& r, int which, bool brief) {
  DiagWords w{r, brief};
  // These numbers are a contract with the registry's diagnostics_graph<n> and with the cell order
  // of the panel. The last case also takes every number outside 0 to 7.
  switch (which) {
    case 0: return diag_histogram(r, brief, false);
    case 1: return diag_histogram(r, brief, true);
    case 2: return diag_observed_predicted(r, brief);
    case 3: return diag_studentized(r, brief, col::Predicted, w.get(var::X_STURESD_LABEL, var::X_SHORT_STURESD_LABEL));
    case 4: return diag_residual_predicted(r, brief);
    case 5: return diag_expectation(r, brief);
    case 6:
      return diag_studentized(r, brief, col::TangentLeverage, w.get(var::X_TAN_LEV_LABEL, var::X_SHORT_TAN_LEV_LABEL));
    case 7:
      return diag_studentized(r, brief, col::JacobianLeverage, w.get(var::X_JAC_LEV_LABEL, var::X_SHORT_JAC_LEV_LABEL));
    default: return diag_boxes(r, brief);
  }
}

}  // namespace

// The number is a template argument, so each diagnostic has a plain function address for the
// registry to hold. The body is visible only in this source file, so each number the registry
// names must be instantiated below, or the program would not link.
template <int Which>
Scene diagnostics_graph(const Graph& g) {
  Req r{g};
  // The 360 or 420 is only the fallback; a usable HEIGHT in the request wins.
  return single(r, diagnostics_cell(r, Which, false), height_of(r, r.flag(var::SHOWSTATS) ? 360 : 420));
}

// The registry names each of the nine.
template Scene diagnostics_graph<0>(const Graph& g);
template Scene diagnostics_graph<1>(const Graph& g);
template Scene diagnostics_graph<2>(const Graph& g);
template Scene diagnostics_graph<3>(const Graph& g);
template Scene diagnostics_graph<4>(const Graph& g);
template Scene diagnostics_graph<5>(const Graph& g);
template Scene diagnostics_graph<6>(const Graph& g);
template Scene diagnostics_graph<7>(const Graph& g);
template Scene diagnostics_graph<8>(const Graph& g);

Scene diagnostics_panel(const Graph& g) {
  Req r{g};
  Scene s;
  s.title = r.title();
  s.subtitle = r.text(var::DEPLABEL);
  s.rows = s.cols = 3;
  s.width = 820;
  // Three rows need room, so a requested height below 690 is raised to it.
  s.height = std::max(height_of(r, 480), 690.0);
  s.shrink_fonts = true;
  // The legend names the density curves, and the residual kinds when both show.
  const bool both_kinds = r.flag(var::SHOW_RAW) && r.flag(var::SHOW_PROJ);
  // The order matters: cells 0 and 1 sort the two residual columns, and cell 8 draws the boxes
  // kept from them.
  for (int i = 0; i < 9; ++i) {
    s.cells.push_back(diagnostics_cell(r, i, true));
    // Past its histogram a residual column's sorted values are needed only
    // for its box: its statistics are kept, and its memory sorts the next.
    if (i == 0) r.let_sorted_go(0, col::Residual, r.flag(var::SHOW_RAW));
    // With the projected kind switched off no box will be drawn, so the column is dropped without
    // working one out.
    if (i == 1) r.let_sorted_go(0, col::ProjectedResidual, r.flag(var::SHOW_PROJ));
    // Done before collect_legend, which skips empty texts; the density curves are lines and keep
    // theirs.
    if (!both_kinds)
      for (auto& se : s.cells.back().series)
        if (se.kind == Kind::Scatter) se.legend.clear();
  }
  s.inset = stats_inset(r);
  collect_legend(s);
  return s;
}

// ---- residual plots ------------------------------------------------------------------------

namespace {

// One residual-by-regressor cell: the residual kinds, their loess smooths.
Cell residual_cell(const Req& r, const std::string& xcol, std::string xlabel) {
  // The column names come from the request's text variables here, not from fixed names as in the
  // diagnostics.
  const Table* t = r.data(0);
  const Values x = column(t, xcol);
  Cell c;
  struct KindCols {
    const char *show, *col, *legend, *smooth, *smooth_legend;
    Hue hue;
    Marker marker;
  } kinds[] = {{var::SHOWRAW, var::RAWRESD, var::RAWLEGENDLABEL, var::SMOOTHRAWRESD, var::LOESS_LEG_RAW, Hue::Raw,
                Marker::Circle},
               {var::SHOWPROJ, var::PROJRESD, var::PROJLEGENDLABEL, var::SMOOTHPROJRESD, var::LOESS_LEG_PROJ,
                Hue::Projected, Marker::Triangle}};
  std::vector<Series> smooths;
  for (const auto& k : kinds) {
    std::string name = r.text(k.col);
    // A kind needs both its switch and a column name. Skipping it here skips its smooth too.
    if (!r.flag(k.show) || name.empty()) continue;
    const Values y = column(t, name);
    c.series.push_back(scatter(name, r.text(k.legend), x, y, k.hue, k.marker));
    // A smooth only of a kind that is shown.
    std::string scol = r.text(k.smooth);
    if (r.flag(var::SHOWSMOOTH) && !scol.empty()) {
      const Values sy = column(t, scol);
      double lo = INFINITY, hi = -INFINITY;
      for (double v : x)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      // False when x has no finite value, as the limits are still infinite, and when all values
      // are equal. Neither leaves a range to smooth over.
      if (lo < hi) {
        std::vector<double> at;
        // 101 evenly spaced points with both ends included: x from 2 to 12 gives 2, 2.1 and so on
        // up to 12.
        for (int i = 0; i <= 100; ++i) at.push_back(lo + (hi - lo) * i / 100);
        Series s = line("loess:" + scol, r.text(k.smooth_legend), at, loess(x, sy, at), k.hue, false, 2.2);
        // The smooth gets a hue other than its points', so that it can be told from them.
        s.style.hue = k.hue == Hue::Raw ? Hue::Fit : Hue::Fourth;
        smooths.push_back(std::move(s));
      }
    }
  }
  size_t n = 0;
  // Only the points decide whether the cell is empty, so the smooths are held back until after
  // this count.
  for (const auto& s : c.series) n += s.source_points;
  c.empty = n == 0;
  for (auto& s : smooths) c.series.push_back(std::move(s));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, std::move(xlabel), r.text(var::Y_LABEL));
  return c;
}

}  // namespace

Scene residual_plot(const Graph& g) {
  Req r{g};
  Cell c = residual_cell(r, r.text(var::XVAR), r.text(var::X_LABEL));
  // The false leaves out the statistics inset, whatever SHOWSTATS says.
  Scene s = single(r, std::move(c), 480, false);
  s.subtitle = r.text(var::DEPLABEL);
  return s;
}

Scene residual_panel(const Graph& g) {
  Req r{g};
  Scene s;
  s.title = r.title();
  s.subtitle = r.text(var::PanelLabel);
  int rows = static_cast<int>(r.num(var::NROWS, 1)), cols = static_cast<int>(r.num(var::NCOLS, 2));
  int plots = static_cast<int>(r.num(var::NPLOTS, 0));
  rows = std::clamp(rows, 1, 6);
  cols = std::clamp(cols, 1, 6);
  // The cells never outnumber the grid: 8 plots asked of a 2 by 3 panel give 6.
  plots = std::clamp(plots, 0, rows * cols);
  s.rows = rows;
  s.cols = cols;
  s.width = cols >= 3 ? 820 : 720;
  // Without a usable HEIGHT a single row comes to 400 and several rows to 660. A requested height
  // is raised by the same 40 or 180.
  s.height = height_of(r, rows > 1 ? 480 : 360) + (rows > 1 ? 180 : 40);
  s.shrink_fonts = r.flag(var::SHRINKFONTS);
  s.share_y = true;
  for (int j = 0; j < plots; ++j) {
    // A panel names at most six regressors; a cell beyond them has no names.
    const bool named = j < 6;
    std::string label, x;
    if (named) {
      label = r.text(s.shrink_fonts ? var::kPanelShortLabel[j] : var::kPanelLabel[j]);
      // With shrunken fonts a missing short label gives way to the long one.
      if (label.empty()) label = r.text(var::kPanelLabel[j]);
      x = r.text(var::kPanelXVar[j]);
    }
    // An empty column name yields no x values, so such a cell keeps its place in the grid but is
    // marked empty.
    s.cells.push_back(residual_cell(r, x, label));
  }
  // One y range for the whole panel.
  std::vector<std::span<const double>> ys;
  for (const auto& c : s.cells)
    for (const auto& se : c.series) ys.push_back(se.y);
  // A named vector, because the span taken from it must stay valid until the axes are made.
  const std::vector<double> zero{0};
  ys.push_back(zero);
  // Replaces the y range each cell got from its own fit_axes and keeps its label. The spans in
  // `ys` point into the cells' series, which this loop leaves untouched.
  for (auto& c : s.cells) c.y = data_axis(c.y.label, ys);
  if (s.cells.empty()) s.message = "No regressor to plot.";
  collect_legend(s);
  return s;
}

}  // namespace kov::graph::templates
