// The graph templates: one builder per graph of the procedure. Each reads
// its data objects (by the column names the request's dynamic variables
// give, or by the fixed column names of its data object) and its switches,
// and builds the scene: series, reference lines, legend, inset and layout.
// This file holds the reading of a request, the building blocks, the
// registry and build_scene; the builders are in graph_templates_*.cpp.
#include "platform/output/graph_templates.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/output/number_format.h"

namespace kov::graph {

namespace {
// The set that Req::value and column add names to while a recording is on. It is held per thread,
// so scenes built on another thread add nothing to it. The pointer is borrowed: pass null to
// record_template_reads before the set it points to goes out of scope.
thread_local TemplateReads* tls_reads = nullptr;
}  // namespace

void record_template_reads(TemplateReads* reads) { tls_reads = reads; }

namespace templates {

// ---- reading a request ----------------------------------------------------------

const GraphValue* Req::value(std::string_view name) const {
  // The name is noted before the lookup, so a variable the request does not carry is recorded as
  // well.
  if (tls_reads != nullptr) tls_reads->variables.insert(std::string(name));
  return g.dynamic(name);
}

// A text value is read by strtod, which takes the longest numeric start: "12 obs" gives 12, while
// "abc" consumes nothing and gives the fallback. A numeric value is returned as it is, even when
// it is NaN, so callers still test the result.
double Req::num(std::string_view name, double fallback) const {
  const GraphValue* v = value(name);
  if (v == nullptr) return fallback;
  if (v->numeric()) return v->number;
  if (v->kind == GraphValue::Kind::Text) {
    char* end = nullptr;
    double d = std::strtod(v->text.c_str(), &end);
    if (end != v->text.c_str()) return d;
  }
  return fallback;
}

// The cache is keyed by object index and the name as spelled, so two spellings of one column are
// sorted twice. A map never moves its entries, so the returned reference stays good while other
// columns are added, until let_sorted_go erases this one.
const SortedValues& Req::sorted_column(size_t i, std::string_view name) const {
  std::pair<size_t, std::string> key{i, std::string(name)};
  auto it = sorted_columns.find(key);
  if (it == sorted_columns.end()) it = sorted_columns.emplace(key, finite_sorted(column(data(i), name))).first;
  return it->second;
}

// The box is kept with an empty category. A caller that draws it copies it and names the copy, as
// diag_boxes does.
const BoxStats& Req::box_of(size_t i, std::string_view name) const {
  std::pair<size_t, std::string> key{i, std::string(name)};
  auto it = boxes.find(key);
  if (it == boxes.end()) it = boxes.emplace(key, box_stats_sorted(std::string(), sorted_column(i, name))).first;
  return it->second;
}

void Req::let_sorted_go(size_t i, std::string_view name, bool box) const {
  // The box must be worked out before the erase, since box_of reads the sorted column; the other
  // way round, the column would be sorted a second time and stay in the cache.
  if (box) box_of(i, name);
  sorted_columns.erase({i, std::string(name)});
}

// Text counts as on only for "TRUE" in any case or exactly "1", so the text "2" is off although
// the number 2 is on.
bool Req::flag(std::string_view name) const {
  const GraphValue* v = value(name);
  if (v == nullptr) return false;
  if (v->kind == GraphValue::Kind::Text) return iequals(v->text, "TRUE") || v->text == "1";
  // NaN compares unequal to 0, so without the last test a missing number would switch things on.
  return v->numeric() && v->number != 0 && !std::isnan(v->number);
}

namespace {

// NAN stands for missing throughout the drawing: infinities and cells that hold no number become
// NAN here.
double cell_number(const kov::Cell& c) {
  if (auto* d = std::get_if<double>(&c)) return std::isfinite(*d) ? *d : NAN;
  if (auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  return NAN;
}

}  // namespace

// Three ways lead to the values: a closed table's numbers are shared, other columns held as
// doubles are copied, and the rest are read cell by cell. A null table, an empty or unknown name
// and an empty row range all give no values at all rather than a run of NAN, so callers must check
// sizes before pairing columns.
Values column(const Table* t, std::string_view name, size_t from, size_t to) {
  if (t == nullptr || name.empty()) return {};
  if (tls_reads != nullptr) tls_reads->columns.insert(std::string(name));
  int k = t->column_index(name);
  if (k < 0) return {};
  // Clipping lets the default SIZE_MAX mean the last row. The test after it also keeps the
  // unsigned `to - from` below from wrapping round.
  to = std::min(to, t->rows.size());
  if (from >= to) return {};
  const size_t c = static_cast<size_t>(k);
  std::vector<double> v;
  // Handed on to the Values with the pointer, so that the shared numbers stay alive for as long as
  // the drawing uses them.
  std::shared_ptr<const void> owner;
  if (const double* d = t->closed ? t->rows.number_values(c, &owner) : t->rows.doubles(c)) {
    // A closed data object's column is shared as it is (a run, such as the
    // observation numbers, laid out without reading it cell by cell),
    // unless it holds an infinity (read as missing). Its own doubles (not a
    // run laid out for this read) are the drawing's for as long as it lasts.
    if (t->closed) {
      const std::span<const double> rows(d + from, to - from);
      const bool stored = d == t->rows.doubles(c);
      // The two tests have opposite senses: true from fixed_column allows sharing, true from
      // holds_infinity forbids it. When sharing is refused, control falls through to the copy
      // below, which turns each infinity into NAN.
      if (!(stored ? fixed_column(rows.data(), rows.size()) : holds_infinity(rows)))
        return Values(std::move(owner), rows.data(), rows.size());
    }
    v.reserve(to - from);
    for (size_t r = from; r < to; ++r) v.push_back(std::isfinite(d[r]) ? d[r] : NAN);
    return v;
  }
  v.reserve(to - from);
  for (size_t r = from; r < to; ++r) v.push_back(cell_number(t->rows.cell(r, c)));
  return v;
}

// Counts the points that can be drawn; scatter stores the result as source_points. A NaN fails the
// comparison just as an infinity does, so x = {1, NaN, 3} with y = {2, 5, infinity} gives 1.
// Columns of unequal length are compared up to the shorter one.
size_t finite_pairs(std::span<const double> x, std::span<const double> y) {
  // Two columns of the drawing without missing values are walked no more.
  if (x.size() == y.size() && fixed_columns_finite(x.data(), y.data(), x.size())) return x.size();
  size_t n = 0;
  // Without a branch: a million pairs a scatter.
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
    n += (std::fabs(x[i]) < INFINITY) & (std::fabs(y[i]) < INFINITY);
  return n;
}

// The result has one entry for each table row, and none for a null table. A row whose StatType is
// missing is dropped, because NaN equals no type.
std::vector<bool> rows_of_type(const Table* t, int type) {
  const Values st = column(t, col::StatType);
  std::vector<bool> keep(t != nullptr ? t->rows.size() : 0, true);
  if (!st.empty())
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = st[i] == type;
  return keep;
}

// Stops at the shorter of the two, so a column the table lacks gives an empty result. Missing
// values in kept rows stay, which keeps columns picked with the same mask in step.
std::vector<double> pick(std::span<const double> v, const std::vector<bool>& keep) {
  std::vector<double> o;
  for (size_t i = 0; i < v.size() && i < keep.size(); ++i)
    if (keep[i]) o.push_back(v[i]);
  return o;
}

// ---- building blocks -------------------------------------------------------------

Series scatter(std::string id, std::string legend, Values x, Values y, Hue hue, Marker m) {
  Series s;
  s.kind = Kind::Scatter;
  s.id = std::move(id);
  s.legend = std::move(legend);
  s.style.hue = hue;
  s.style.marker = m;
  // Counted before the moves below, which may leave `x` and `y` empty.
  s.source_points = finite_pairs(x, y);
  s.x = std::move(x);
  s.y = std::move(y);
  return s;
}

// Built on scatter, so that the count of drawable points follows the same rule; only the kind and
// the stroke differ.
Series line(std::string id, std::string legend, Values x, Values y, Hue hue, bool dashed, double width) {
  Series s = scatter(std::move(id), std::move(legend), std::move(x), std::move(y), hue);
  s.kind = Kind::Line;
  s.style.dashed = dashed;
  s.style.width = width;
  return s;
}

Series needle(std::string id, std::string legend, Values x, Values y, Hue hue) {
  Series s = scatter(std::move(id), std::move(legend), std::move(x), std::move(y), hue);
  s.kind = Kind::Needle;
  return s;
}

RefLine ref(Ref kind, double value, std::string label, bool dashed) {
  RefLine r;
  r.kind = kind;
  r.value = value;
  r.label = std::move(label);
  r.dashed = dashed;
  return r;
}

// Call this after the series and reference lines are in the cell, since later ones do not widen
// the axes. It replaces both axes whole, so anything a caller sets on them, such as categories or
// another label, must come afterwards.
void fit_axes(Cell& c, std::string xlabel, std::string ylabel, bool x_integer, bool y_zero) {
  // Values that lie in no column are gathered here. Their spans are taken only at the end, because
  // a growing vector may move its storage and leave an earlier span dangling.
  std::vector<double> extra_x, extra_y;
  std::vector<std::span<const double>> xs, ys;
  for (const auto& s : c.series) {
    xs.push_back(s.x);
    xs.push_back(s.x2);
    ys.push_back(s.y);
    ys.push_back(s.y2);
    for (const auto& b : s.boxes) {
      extra_y.insert(extra_y.end(), {b.whisker_lo, b.whisker_hi, b.mean});
      extra_y.insert(extra_y.end(), b.outliers.begin(), b.outliers.end());
    }
    for (const auto& p : s.polygons) {
      xs.push_back(p.x);
      ys.push_back(p.y);
    }
    // A needle's foot must be in the range as well as its tip.
    if (s.kind == Kind::Needle) extra_y.push_back(0);
  }
  // A diagonal adds nothing here; diag_observed_predicted gives both its axes one common range
  // instead.
  for (const auto& r : c.refs) {
    if (r.kind == Ref::Horizontal) extra_y.push_back(r.value);
    if (r.kind == Ref::Vertical) extra_x.push_back(r.value);
  }
  xs.push_back(extra_x);
  ys.push_back(extra_y);
  c.x = data_axis(std::move(xlabel), xs, x_integer);
  c.y = data_axis(std::move(ylabel), ys, false, y_zero);
}

namespace {

std::string number_text(double v) {
  if (!std::isfinite(v)) return ".";
  return std::string(trim_blanks(format_best_fit(v, 10)));
}

}  // namespace

// SHOWSTATS gates the whole inset, then each row has its own switch. A row that is switched on but
// has no value is still listed, with "." as its value.
std::vector<InsetRow> stats_inset(const Req& r) {
  std::vector<InsetRow> rows;
  if (!r.flag(var::SHOWSTATS)) return rows;
  struct Item {
    const char *show, *value, *label;
    bool count;
  } items[] = {
      {var::SHOWNOBS, var::NOBS, "Observations", true},
      {var::SHOWNPARM, var::NPARM, "Parameters", true},
      {var::SHOWMSE, var::MSE, "Error Mean Square", false},
      {var::SHOWVAR, var::VAR, "Residual Variance", false},
      {var::SHOWPVAR, var::PVAR, "Proj. Residual Variance", false},
      {var::SHOWMAXIN, var::MAXIN, "Max Intrinsic Curvature", false},
      {var::SHOWMAXPE, var::MAXPE, "Max Param.-Effects Curv.", false},
      {var::SHOWRMSIN, var::RMSIN, "RMS Intrinsic Curvature", false},
      {var::SHOWRMSPE, var::RMSPE, "RMS Param.-Effects Curv.", false},
      {var::SHOWCURVCRIT, var::CURVCRIT, "Critical Curvature", false},
  };
  for (const auto& it : items) {
    if (!r.flag(it.show)) continue;
    double v = r.num(it.value);
    // Counts are printed as whole numbers, so 24 observations read "24"; the other statistics go
    // through the best-fit format of width 10.
    rows.push_back(
        {it.label, it.count && std::isfinite(v) ? std::to_string(static_cast<long long>(v)) : number_text(v)});
  }
  return rows;
}

void add_legend(Scene& s, const Series& series) {
  if (series.legend.empty()) return;
  s.legend.push_back({series.legend, series.kind, series.style, false});
}

namespace {

void add_legend(Scene& s, const RefLine& r) {
  if (r.legend.empty()) return;
  Style st;
  st.hue = r.hue;
  st.dashed = r.dashed;
  st.width = 1.2;
  s.legend.push_back({r.legend, Kind::Line, st, true});
}

}  // namespace

// Entries are matched by their text, and the first one met gives the style, so the "Normal" curve
// of two histograms in a panel is listed once. Run it when the cells are complete and any unwanted
// legend texts have been cleared.
void collect_legend(Scene& s) {
  std::set<std::string> seen;
  for (const auto& c : s.cells) {
    for (const auto& se : c.series)
      if (!se.legend.empty() && seen.insert(se.legend).second) add_legend(s, se);
    for (const auto& r : c.refs)
      if (!r.legend.empty() && seen.insert(r.legend).second) add_legend(s, r);
  }
  if (s.legend.size() < 2) s.legend.clear();
}

Scene single(const Req& r, Cell c, double height, bool with_inset) {
  Scene s;
  s.title = r.title();
  s.height = height;
  s.cells.push_back(std::move(c));
  if (with_inset) s.inset = stats_inset(r);
  // Reads the cells of the scene, so the cell must have been moved in by now.
  collect_legend(s);
  return s;
}

double height_of(const Req& r, double fallback) {
  double h = r.num(var::HEIGHT, fallback);
  // A height out of range is not clamped but dropped: 2500 with a fallback of 420 gives 420.
  return std::isfinite(h) && h >= 200 && h <= 2000 ? h : fallback;
}

namespace {

// Kernel density (Gaussian, Silverman's bandwidth) and the normal density
// with the sample's mean and standard deviation, both scaled to the percent
// scale of a histogram with bins of `width`, over [lo, hi].
void density_curves(std::span<const double> values, std::span<const double> v, double width, double lo, double hi,
                    Series* normal, Series* kernel) {
  // The moments over the values in their order; the rest over them sorted.
  size_t n = v.size();
  // Returning early leaves both curves empty, which histogram_cell takes as the sign to draw
  // neither. Fewer than two values have no standard deviation.
  if (n < 2 || !(hi > lo)) return;
  double mean = 0;
  for (double x : values)
    if (std::isfinite(x)) mean += x;
  // The divisor is the size of the sorted span, so `v` must hold exactly the finite values of
  // `values`.
  mean /= n;
  double ss = 0;
  for (double x : values)
    if (std::isfinite(x)) ss += (x - mean) * (x - mean);
  double sd = std::sqrt(ss / (n - 1));
  // Written as a negation so that a NaN is turned away along with zero; both would spoil the
  // divisions below.
  if (!(sd > 0)) return;
  // Quartiles by truncated index: with 10 values, the items at 6 and 2.
  double iqr = v[static_cast<size_t>(0.75 * (n - 1))] - v[static_cast<size_t>(0.25 * (n - 1))];
  // For normal data the interquartile range is about 1.34 standard deviations, so the division
  // makes the two comparable. Many ties can make the range zero; the standard deviation then
  // stands alone, or the bandwidth would be zero.
  double spread = iqr > 0 ? std::min(sd, iqr / 1.34) : sd;
  // With 100 values and a spread of 1 this gives about 0.36.
  double bw = 0.9 * spread * std::pow(static_cast<double>(n), -0.2);
  // Linear binning onto a fine grid keeps the kernel estimate fast for any n.
  const int G = 512;
  double glo = v.front() - 4 * bw, ghi = v.back() + 4 * bw, gstep = (ghi - glo) / (G - 1);
  std::vector<double> mass(G, 0);
  for (double x : v) {
    double u = (x - glo) / gstep;
    // The upper limit leaves room for node k + 1, which takes the rest of the value's weight.
    int k = std::clamp(static_cast<int>(u), 0, G - 2);
    double f = u - k;
    // Each value's weight of 1 is split by nearness: a value at position 10.25 gives 0.75 to node
    // 10 and 0.25 to node 11. The total stays n, which the final division relies on.
    mass[k] += 1 - f;
    mass[k + 1] += f;
  }
  const int P = 121;
  // Density times bin width is the share of a bin, and 100 makes it percent: a density of 0.4 with
  // bins of 0.5 gives 20.
  double scale = 100 * width;
  for (int i = 0; i < P; ++i) {
    double x = lo + (hi - lo) * i / (P - 1);
    double z = (x - mean) / sd;
    normal->x.push_back(x);
    normal->y.push_back(scale * std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * M_PI)));
    double d = 0;
    // Nodes more than four bandwidths away are skipped, where the kernel is down to exp(-8), about
    // 0.0003 of its peak. The limits are held to the grid, since the curve may run past it.
    int k0 = std::max(0, static_cast<int>((x - 4 * bw - glo) / gstep));
    int k1 = std::min(G - 1, static_cast<int>((x + 4 * bw - glo) / gstep) + 1);
    for (int k = k0; k <= k1; ++k) {
      if (mass[k] == 0) continue;
      double u = (x - (glo + k * gstep)) / bw;
      d += mass[k] * std::exp(-0.5 * u * u);
    }
    kernel->x.push_back(x);
    kernel->y.push_back(scale * d / (n * bw * std::sqrt(2 * M_PI)));
  }
  normal->source_points = kernel->source_points = P;
}

}  // namespace

// `values` gives the count and the moments, `sorted` the bins, quartiles and kernel grid; both
// must come from the same column.
Cell histogram_cell(std::span<const double> values, std::span<const double> sorted, std::string id, std::string xlabel,
                    Hue hue) {
  Cell c;
  Bins b = histogram_bins_sorted(sorted);
  Series bars;
  bars.kind = Kind::Bars;
  bars.id = std::move(id);
  bars.style.hue = hue;
  bars.style.opacity = 0.55;
  bars.x = b.left;
  bars.x2 = b.right;
  bars.y = b.percent;
  for (double x : values) bars.source_points += std::isfinite(x);
  if (bars.source_points == 0) c.empty = true;
  c.series.push_back(std::move(bars));
  if (!b.left.empty()) {
    Series normal = line("normal", "Normal", {}, {}, Hue::Fit, false, 1.8);
    // The curves keep their colours whatever the bars' colour.
    Series kernel = line("kernel", "Kernel", {}, {}, Hue::Third, true, 1.8);
    double lo = b.left.front(), hi = b.right.back();
    // The curves run six percent past the bins on each side: bins from 0 to 50 give curves from -3
    // to 53.
    double pad = (hi - lo) * 0.06;
    density_curves(values, sorted, b.width, lo - pad, hi + pad, &normal, &kernel);
    // density_curves fills both curves or neither, so testing one is enough.
    if (!normal.x.empty()) {
      c.series.push_back(std::move(normal));
      c.series.push_back(std::move(kernel));
    }
  }
  // Comes after the curves are added, since a curve can rise above the tallest bar.
  fit_axes(c, std::move(xlabel), "Percent", false, true);
  return c;
}

// ---- the registry ----------------------------------------------------------------------------

namespace {

// The number in diagnostics_graph<n> must agree with the cases of diagnostics_cell, or a name
// would draw another diagnostic.
const std::vector<GraphTemplate> kTemplates = {
    {"FitPlot", "observed values, fitted curve, confidence band and prediction limits", &fit_plot},
    {"ContourFitPlot", "filled contours of the fitted surface of two regressors, with the observations",
     &contour_fit_plot},
    {"FitDiagnosticsPanel", "the nine fit diagnostics in a 3 by 3 panel", &diagnostics_panel},
    {"RawResidualHistogram", "histogram of the raw residuals with normal and kernel densities", &diagnostics_graph<0>},
    {"ProjectedResidualHistogram", "histogram of the projected residuals with normal and kernel densities",
     &diagnostics_graph<1>},
    {"ObservedByPredictedPlot", "observed against predicted values, with the diagonal", &diagnostics_graph<2>},
    {"RStudentByPredictedPlot", "studentized residuals against predicted values", &diagnostics_graph<3>},
    {"ResidualByPredictedPlot", "residuals against predicted values", &diagnostics_graph<4>},
    {"RawResidualExpectationPlot", "expected raw residuals against predicted values", &diagnostics_graph<5>},
    {"RStudentByTanLeveragePlot", "studentized residuals against tangent leverage", &diagnostics_graph<6>},
    {"RStudentByJacLeveragePlot", "studentized residuals against Jacobian leverage", &diagnostics_graph<7>},
    {"ResidualBoxPlot", "box plots of the raw and projected residuals", &diagnostics_graph<8>},
    {"LeveragePlot", "tangent and Jacobian leverage of each observation", &leverage_plot},
    {"LocalInfluencePlot", "the local-influence direction (LMAX) of each observation", &local_influence_plot},
    {"ResidualPlot", "residuals against one regressor, with optional loess smooths", &residual_plot},
    {"ResidualPanel", "residuals against up to six regressors in one panel", &residual_panel},
    {"ProfiletPlot", "profile t statistic against the Wald statistic", &profile_t_plot},
    {"ConfidenceCurve", "profile confidence curve with the Wald reference and t quantiles", &confidence_curve},
    {"JackknifePlot", "absolute relative change of a parameter when each observation is left out", &jackknife_plot},
    {"BootstrapHistPlot", "histogram of a parameter's bootstrap estimates", &bootstrap_histogram},
    {"BootstrapScatterPlot", "bootstrap estimates of two parameters", &bootstrap_scatter},
};

}  // namespace

}  // namespace templates

const std::vector<GraphTemplate>& graph_templates() { return templates::kTemplates; }

// Only the part after the last dot counts, in any case: "A.B.FitPlot" and "fitplot" both find
// FitPlot. The pointer is into the registry, so the caller does not own it.
const GraphTemplate* find_graph_template(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& t : templates::kTemplates)
    if (iequals(t.name, last)) return &t;
  return nullptr;
}

// An unknown template is no failure: the caller gets a scene without cells whose message names the
// path.
Scene build_scene(const Graph& request) {
  const GraphTemplate* t = find_graph_template(request.template_path);
  Scene s;
  if (t == nullptr) {
    s.title = request.label;
    s.by_line = request.by_line;
    s.message = "No graph template named " + request.template_path + ".";
    return s;
  }
  // The builder's scene replaces `s` whole, so the template name and BY line can be set only after
  // this.
  s = t->build(request);
  s.template_name = t->name;
  // The BY line is drawn under the titles; the plot keeps its size.
  s.by_line = request.by_line;
  if (!s.by_line.empty()) s.height += 18;
  // A message the builder set itself, such as the one for no leverage kind, is kept.
  if (s.cells.empty() && s.message.empty()) s.message = "Nothing to draw.";
  return s;
}

}  // namespace kov::graph
