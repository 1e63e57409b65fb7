// The graph templates: one builder per graph of the procedure. Each reads
// its data objects (by the column names the request's dynamic variables
// give, or by the fixed column names of its data object) and its switches,
// and builds the scene: series, reference lines, legend, inset and layout.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "platform/output/graph_scene.h"
#include "platform/output/number_format.h"

namespace kov::graph {

namespace {

using Kind = Series::Kind;

// ---- reading a request ----------------------------------------------------------

struct Req {
  const Graph& g;

  const GraphValue* value(std::string_view name) const { return g.dynamic(name); }
  // A text variable; empty when absent or no text.
  std::string text(std::string_view name) const {
    const GraphValue* v = value(name);
    return v != nullptr && v->kind == GraphValue::Kind::Text ? v->text : std::string();
  }
  bool has_text(std::string_view name) const { return !text(name).empty(); }
  double num(std::string_view name, double fallback = NAN) const {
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
  // A switch: a nonzero number, or the text "TRUE".
  bool flag(std::string_view name) const {
    const GraphValue* v = value(name);
    if (v == nullptr) return false;
    if (v->kind == GraphValue::Kind::Text) return iequals(v->text, "TRUE") || v->text == "1";
    return v->numeric() && v->number != 0 && !std::isnan(v->number);
  }
  const Table* data(size_t i) const { return i < g.data.size() ? g.data[i].get() : nullptr; }
  std::string title() const {
    std::string t = text("_TITLE");
    return t.empty() ? g.label : t;
  }
};

double cell_number(const kov::Cell& c) {
  if (auto* d = std::get_if<double>(&c)) return std::isfinite(*d) ? *d : NAN;
  if (auto* i = std::get_if<int64_t>(&c)) return static_cast<double>(*i);
  return NAN;
}

// A numeric column by name (case-insensitive); empty when the table lacks it.
// Rows [from, to) only when `to` is given.
std::vector<double> column(const Table* t, std::string_view name, size_t from = 0, size_t to = SIZE_MAX) {
  std::vector<double> v;
  if (t == nullptr || name.empty()) return v;
  int k = t->column_index(name);
  if (k < 0) return v;
  to = std::min(to, t->rows.size());
  for (size_t r = from; r < to; ++r) {
    const auto& row = t->rows[r];
    v.push_back(static_cast<size_t>(k) < row.size() ? cell_number(row[static_cast<size_t>(k)]) : NAN);
  }
  return v;
}

size_t finite_pairs(const std::vector<double>& x, const std::vector<double>& y) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(x.size(), y.size()); ++i) n += std::isfinite(x[i]) && std::isfinite(y[i]);
  return n;
}

// Rows of a profile data object of one kind (1 profile, 2 jackknife); every
// row when the object carries no StatType column.
std::vector<bool> rows_of_type(const Table* t, int type) {
  std::vector<double> st = column(t, "StatType");
  std::vector<bool> keep(t != nullptr ? t->rows.size() : 0, true);
  if (!st.empty())
    for (size_t i = 0; i < keep.size(); ++i) keep[i] = st[i] == type;
  return keep;
}

std::vector<double> pick(const std::vector<double>& v, const std::vector<bool>& keep) {
  std::vector<double> o;
  for (size_t i = 0; i < v.size() && i < keep.size(); ++i)
    if (keep[i]) o.push_back(v[i]);
  return o;
}

// ---- building blocks -------------------------------------------------------------

Series scatter(std::string id, std::string legend, std::vector<double> x, std::vector<double> y, Hue hue,
               Marker m = Marker::Circle) {
  Series s;
  s.kind = Kind::Scatter;
  s.id = std::move(id);
  s.legend = std::move(legend);
  s.style.hue = hue;
  s.style.marker = m;
  s.source_points = finite_pairs(x, y);
  s.x = std::move(x);
  s.y = std::move(y);
  return s;
}

Series line(std::string id, std::string legend, std::vector<double> x, std::vector<double> y, Hue hue,
            bool dashed = false, double width = 2) {
  Series s = scatter(std::move(id), std::move(legend), std::move(x), std::move(y), hue);
  s.kind = Kind::Line;
  s.style.dashed = dashed;
  s.style.width = width;
  return s;
}

Series needle(std::string id, std::string legend, std::vector<double> x, std::vector<double> y, Hue hue) {
  Series s = scatter(std::move(id), std::move(legend), std::move(x), std::move(y), hue);
  s.kind = Kind::Needle;
  return s;
}

RefLine ref(Ref kind, double value, std::string label = {}, bool dashed = true) {
  RefLine r;
  r.kind = kind;
  r.value = value;
  r.label = std::move(label);
  r.dashed = dashed;
  return r;
}

// Axes over everything the cell draws (and its horizontal and vertical
// reference lines, so that they show).
void fit_axes(Cell& c, std::string xlabel, std::string ylabel, bool x_integer = false, bool y_zero = false) {
  std::vector<std::vector<double>> extra_x(1), extra_y(1);
  std::vector<const std::vector<double>*> xs, ys;
  for (const auto& s : c.series) {
    xs.push_back(&s.x);
    xs.push_back(&s.x2);
    ys.push_back(&s.y);
    ys.push_back(&s.y2);
    for (const auto& b : s.boxes) {
      extra_y[0].insert(extra_y[0].end(), {b.whisker_lo, b.whisker_hi, b.mean});
      extra_y[0].insert(extra_y[0].end(), b.outliers.begin(), b.outliers.end());
    }
    for (const auto& p : s.polygons) {
      xs.push_back(&p.x);
      ys.push_back(&p.y);
    }
    if (s.kind == Kind::Needle) extra_y[0].push_back(0);
  }
  for (const auto& r : c.refs) {
    if (r.kind == Ref::Horizontal) extra_y[0].push_back(r.value);
    if (r.kind == Ref::Vertical) extra_x[0].push_back(r.value);
  }
  xs.push_back(&extra_x[0]);
  ys.push_back(&extra_y[0]);
  c.x = data_axis(std::move(xlabel), xs, x_integer);
  c.y = data_axis(std::move(ylabel), ys, false, y_zero);
}

std::string number_text(double v) {
  if (!std::isfinite(v)) return ".";
  return std::string(trim_blanks(format_best_fit(v, 10)));
}

// The statistics inset of the fit, diagnostics and leverage graphs.
std::vector<InsetRow> stats_inset(const Req& r) {
  std::vector<InsetRow> rows;
  if (!r.flag("_SHOWSTATS")) return rows;
  struct Item {
    const char *show, *value, *label;
    bool count;
  } items[] = {
      {"_SHOWNOBS", "_NOBS", "Observations", true},
      {"_SHOWNPARM", "_NPARM", "Parameters", true},
      {"_SHOWMSE", "_MSE", "Error Mean Square", false},
      {"_SHOWVAR", "_VAR", "Residual Variance", false},
      {"_SHOWPVAR", "_PVAR", "Proj. Residual Variance", false},
      {"_SHOWMAXIN", "_MAXIN", "Max Intrinsic Curvature", false},
      {"_SHOWMAXPE", "_MAXPE", "Max Param.-Effects Curv.", false},
      {"_SHOWRMSIN", "_RMSIN", "RMS Intrinsic Curvature", false},
      {"_SHOWRMSPE", "_RMSPE", "RMS Param.-Effects Curv.", false},
      {"_SHOWCURVCRIT", "_CURVCRIT", "Critical Curvature", false},
  };
  for (const auto& it : items) {
    if (!r.flag(it.show)) continue;
    double v = r.num(it.value);
    rows.push_back(
        {it.label, it.count && std::isfinite(v) ? std::to_string(static_cast<long long>(v)) : number_text(v)});
  }
  return rows;
}

void add_legend(Scene& s, const Series& series) {
  if (series.legend.empty()) return;
  s.legend.push_back({series.legend, series.kind, series.style, false});
}

void add_legend(Scene& s, const RefLine& r) {
  if (r.legend.empty()) return;
  Style st;
  st.hue = r.hue;
  st.dashed = r.dashed;
  st.width = 1.2;
  s.legend.push_back({r.legend, Kind::Line, st, true});
}

// The legend of a scene from its cells: each entry once, and only when it
// tells series apart (two or more entries).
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

// One cell; the statistics inset when the graph is one that carries it.
Scene single(const Req& r, Cell c, double height = 480, bool with_inset = true) {
  Scene s;
  s.title = r.title();
  s.height = height;
  s.cells.push_back(std::move(c));
  if (with_inset) s.inset = stats_inset(r);
  collect_legend(s);
  return s;
}

double height_of(const Req& r, double fallback) {
  double h = r.num("_HEIGHT", fallback);
  return std::isfinite(h) && h >= 200 && h <= 2000 ? h : fallback;
}

// Kernel density (Gaussian, Silverman's bandwidth) and the normal density
// with the sample's mean and standard deviation, both scaled to the percent
// scale of a histogram with bins of `width`, over [lo, hi].
void density_curves(const std::vector<double>& values, double width, double lo, double hi, Series* normal,
                    Series* kernel) {
  std::vector<double> v;
  for (double x : values)
    if (std::isfinite(x)) v.push_back(x);
  size_t n = v.size();
  if (n < 2 || !(hi > lo)) return;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= n;
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  double sd = std::sqrt(ss / (n - 1));
  if (!(sd > 0)) return;
  std::sort(v.begin(), v.end());
  double iqr = v[static_cast<size_t>(0.75 * (n - 1))] - v[static_cast<size_t>(0.25 * (n - 1))];
  double spread = iqr > 0 ? std::min(sd, iqr / 1.34) : sd;
  double bw = 0.9 * spread * std::pow(static_cast<double>(n), -0.2);
  // Linear binning onto a fine grid keeps the kernel estimate fast for any n.
  const int G = 512;
  double glo = v.front() - 4 * bw, ghi = v.back() + 4 * bw, gstep = (ghi - glo) / (G - 1);
  std::vector<double> mass(G, 0);
  for (double x : v) {
    double u = (x - glo) / gstep;
    int k = std::clamp(static_cast<int>(u), 0, G - 2);
    double f = u - k;
    mass[k] += 1 - f;
    mass[k + 1] += f;
  }
  const int P = 121;
  double scale = 100 * width;
  for (int i = 0; i < P; ++i) {
    double x = lo + (hi - lo) * i / (P - 1);
    double z = (x - mean) / sd;
    normal->x.push_back(x);
    normal->y.push_back(scale * std::exp(-0.5 * z * z) / (sd * std::sqrt(2 * M_PI)));
    double d = 0;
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

// A histogram (percent) of `values`, with the normal and kernel densities.
Cell histogram_cell(const std::vector<double>& values, std::string id, std::string xlabel, Hue hue) {
  Cell c;
  Bins b = histogram_bins(values);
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
    double pad = (hi - lo) * 0.06;
    density_curves(values, b.width, lo - pad, hi + pad, &normal, &kernel);
    if (!normal.x.empty()) {
      c.series.push_back(std::move(normal));
      c.series.push_back(std::move(kernel));
    }
  }
  fit_axes(c, std::move(xlabel), "Percent", false, true);
  return c;
}

// ---- profile, confidence curve, jackknife -------------------------------------------

Scene profile_t_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  auto keep = rows_of_type(t, 1);
  std::string wcol = r.text("_WSTAT"), lcol = r.text("_LSTAT");
  if (wcol.empty()) wcol = "WaldPivotalStat";
  if (lcol.empty()) lcol = "LikelihoodRatioPivotalStat";
  std::vector<double> w = pick(column(t, wcol), keep), l = pick(column(t, lcol), keep);
  Cell c;
  c.series.push_back(line("profile", "Profile t", w, l, Hue::Raw, false, 2));
  Series pts = scatter("profile_points", "", w, l, Hue::Raw);
  c.series.push_back(std::move(pts));
  RefLine lin = ref(Ref::Diagonal, 0);
  lin.legend = "Linear approximation";
  c.refs.push_back(lin);
  c.empty = finite_pairs(w, l) == 0;
  std::string p = r.text("_PARMNAME");
  fit_axes(c, "Wald statistic (" + p + ")", "Profile t (" + p + ")");
  // The title names the parameter already.
  return single(r, std::move(c), 480, false);
}

Scene confidence_curve(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  auto keep = rows_of_type(t, 1);
  auto col = [&](const char* var, const char* fallback) {
    std::string n = r.text(var);
    return pick(column(t, n.empty() ? fallback : n), keep);
  };
  std::vector<double> y = col("_xValue", "xValue"), parm = col("_PARM", "ParameterValue"),
                      up = col("_UWALDREF", "UWaldValue"), low = col("_LWALDREF", "LWaldValue");
  // The curve runs in parameter order.
  std::vector<size_t> order(parm.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    double pa = std::isfinite(parm[a]) ? parm[a] : INFINITY, pb = std::isfinite(parm[b]) ? parm[b] : INFINITY;
    return pa < pb;
  });
  std::vector<double> px, py;
  for (size_t i : order) px.push_back(parm[i]), py.push_back(y[i]);
  Cell c;
  c.series.push_back(line("curve", "Profile confidence curve", px, py, Hue::Raw, false, 2.2));
  // The Wald "V": the same confidence levels read from the linear approximation.
  std::vector<double> vx, vy;
  std::vector<std::pair<double, double>> lower, upper;
  for (size_t i = 0; i < y.size(); ++i) {
    if (std::isfinite(low[i]) && std::isfinite(y[i])) lower.emplace_back(low[i], y[i]);
    if (std::isfinite(up[i]) && std::isfinite(y[i])) upper.emplace_back(up[i], y[i]);
  }
  std::sort(lower.begin(), lower.end());
  std::sort(upper.begin(), upper.end());
  for (auto& p : lower) vx.push_back(p.first), vy.push_back(p.second);
  if (!lower.empty() && !upper.empty()) vx.push_back(NAN), vy.push_back(NAN);
  for (auto& p : upper) vx.push_back(p.first), vy.push_back(p.second);
  c.series.push_back(line("wald", "Wald reference", vx, vy, Hue::Reference, true, 1.6));
  const std::pair<const char*, const char*> levels[] = {
      {"_tval99", "99%"}, {"_tval95", "95%"}, {"_tval90", "90%"}, {"_tval80", "80%"}};
  for (const auto& [var, lab] : levels) {
    std::string show = std::string("_show") + var;
    double v = r.num(var);
    if (r.flag(show) && std::isfinite(v)) c.refs.push_back(ref(Ref::Horizontal, v, lab));
  }
  c.empty = finite_pairs(px, py) == 0;
  std::string p = r.text("_PARMNAME");
  fit_axes(c, p, "|Profile t|", false, false);
  return single(r, std::move(c), 480, false);
}

Scene jackknife_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  auto keep = rows_of_type(t, 2);
  std::string col = r.text("_PARMPERDIF");
  if (col.empty()) col = "ParameterPercentageChange";
  std::vector<double> obs = pick(column(t, "Observation"), keep), pc = pick(column(t, col), keep);
  Cell c;
  Series s = needle(col, "", obs, pc, Hue::Raw);
  c.series.push_back(std::move(s));
  c.empty = finite_pairs(obs, pc) == 0;
  fit_axes(c, "Observation left out", "Abs. relative change of " + r.text("_PARMNAME") + " (%)", true, true);
  return single(r, std::move(c), 480, false);
}

// ---- bootstrap ------------------------------------------------------------------------

Scene bootstrap_histogram(const Graph& g) {
  Req r{g};
  std::string col = r.text("_PARM");
  if (col.empty()) col = "ParameterValue1";
  std::vector<double> v = column(r.data(0), col);
  Cell c = histogram_cell(v, col, r.text("_PARMNAME"), Hue::Raw);
  double est = r.num("_PARM_DORV_VAL");
  if (std::isfinite(est)) {
    RefLine e = ref(Ref::Vertical, est, "", false);
    e.hue = Hue::Fourth;
    e.legend = "Estimate";
    c.refs.push_back(e);
    std::vector<const std::vector<double>*> xs;
    for (const auto& s : c.series) xs.push_back(&s.x), xs.push_back(&s.x2);
    std::vector<double> at{est};
    xs.push_back(&at);
    std::string label = c.x.label;
    c.x = data_axis(label, xs);
  }
  return single(r, std::move(c), 480, false);
}

Scene bootstrap_scatter(const Graph& g) {
  Req r{g};
  std::string cx = r.text("_PARMX"), cy = r.text("_PARMY");
  if (cx.empty()) cx = "ParameterValue1";
  if (cy.empty()) cy = "ParameterValue2";
  Cell c;
  c.series.push_back(scatter("samples", "Bootstrap samples", column(r.data(0), cx), column(r.data(0), cy), Hue::Raw));
  double ex = r.num("_PARM_X_DORV_VAL"), ey = r.num("_PARM_Y_DORV_VAL");
  if (std::isfinite(ex)) {
    RefLine a = ref(Ref::Vertical, ex, "", false);
    a.hue = Hue::Fourth;
    a.legend = "Estimates";
    c.refs.push_back(a);
  }
  if (std::isfinite(ey)) {
    RefLine b = ref(Ref::Horizontal, ey, "", false);
    b.hue = Hue::Fourth;
    b.legend = std::isfinite(ex) ? "" : "Estimates";
    c.refs.push_back(b);
  }
  c.empty = c.series[0].source_points == 0;
  fit_axes(c, r.text("_PARMNAMEX"), r.text("_PARMNAMEY"));
  return single(r, std::move(c), 480, false);
}

// ---- leverage and local influence ------------------------------------------------------

// Observation numbers as point labels: every point of a small fit, else the
// points beyond `threshold`.
void label_points(Series& s, double threshold) {
  bool all = s.source_points <= 60;
  s.labels.assign(s.x.size(), std::string());
  for (size_t i = 0; i < s.x.size(); ++i)
    if (std::isfinite(s.x[i]) && std::isfinite(s.y[i]) && (all || std::abs(s.y[i]) > threshold))
      s.labels[i] = tick_text(s.x[i], 1);
}

Scene leverage_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  std::vector<double> obs = column(t, "Observation");
  double nobs = r.num("_NOBS"), nparm = r.num("_NPARM");
  double cut = nobs > 0 && nparm > 0 ? 2 * nparm / nobs : NAN;
  Scene s;
  s.title = r.title();
  s.height = height_of(r, 420);
  bool both = r.flag("_SHOW_TAN") && r.flag("_SHOW_JAC");
  struct Kind2 {
    const char *show, *column, *legend;
    Hue hue;
  } kinds[] = {{"_SHOW_TAN", "TangentLeverage", "_TAN_LEG", Hue::Raw},
               {"_SHOW_JAC", "JacobianLeverage", "_JAC_LEG", Hue::Projected}};
  for (const auto& k : kinds) {
    if (!r.flag(k.show)) continue;
    Cell c;
    std::vector<double> lev = column(t, k.column);
    Series n = needle(k.column, "", obs, lev, k.hue);
    if (r.flag("_LABEL_WITH_DATA")) label_points(n, std::isfinite(cut) ? cut : INFINITY);
    c.empty = n.source_points == 0;
    c.series.push_back(std::move(n));
    if (std::isfinite(cut)) c.refs.push_back(ref(Ref::Horizontal, cut, "2p/n"));
    std::string ylab = both ? r.text(k.legend) : r.text("_LEV_LABEL");
    fit_axes(c, r.text("_X_LEV_LABEL"), ylab, true, true);
    s.cells.push_back(std::move(c));
  }
  s.rows = std::max<int>(1, static_cast<int>(s.cells.size()));
  s.share_y = false;
  s.inset = stats_inset(r);
  if (s.cells.empty()) s.message = "No leverage kind is selected.";
  return s;
}

Scene local_influence_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  Cell c;
  Series n = needle("LMAX", "", column(t, "Observation"), column(t, "LMAX"), Hue::Raw);
  if (r.flag("_LABEL_WITH_DATA")) {
    // Beyond twice the size of a direction spread evenly over the observations.
    double nobs = r.num("_NOBS");
    label_points(n, nobs > 0 ? 2 / std::sqrt(nobs) : INFINITY);
  }
  c.empty = n.source_points == 0;
  c.series.push_back(std::move(n));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, r.text("_X_LMAX_LABEL"), r.text("_LMAX_LABEL"), true, true);
  return single(r, std::move(c), height_of(r, 420));
}

// ---- fit diagnostics ----------------------------------------------------------------------

// The labels of the diagnostics block: long in separate graphs, short in the panel.
struct DiagWords {
  const Req& r;
  bool brief;
  std::string get(const char* long_name, const char* short_name) const {
    std::string v = brief ? r.text(short_name) : r.text(long_name);
    return v.empty() ? r.text(long_name) : v;
  }
};

Cell diag_histogram(const Req& r, bool brief, bool projected) {
  DiagWords w{r, brief};
  const char* col = projected ? "ProjectedResidual" : "Residual";
  Cell c = histogram_cell(column(r.data(0), col), col,
                          projected ? w.get("_X_PROJRESD_LABEL", "_X_SHORT_PROJRESD_LABEL")
                                    : w.get("_X_RAWRESD_LABEL", "_X_SHORT_RAWRESD_LABEL"),
                          projected ? Hue::Projected : Hue::Raw);
  c.y.label = w.get("_PER_LABEL", "_SHORT_PER_LABEL");
  if (c.y.label.empty()) c.y.label = "Percent";
  return c;
}

// Residual kinds against an x column: raw and projected series as the switches say.
Cell residual_kinds(const Req& r, const std::string& xcol, const char* raw_col, const char* proj_col,
                    const char* raw_leg, const char* proj_leg) {
  const Table* t = r.data(0);
  std::vector<double> x = column(t, xcol);
  Cell c;
  if (r.flag("_SHOW_RAW"))
    c.series.push_back(scatter(raw_col, r.text(raw_leg), x, column(t, raw_col), Hue::Raw, Marker::Circle));
  if (r.flag("_SHOW_PROJ"))
    c.series.push_back(scatter(proj_col, r.text(proj_leg), x, column(t, proj_col), Hue::Projected, Marker::Triangle));
  size_t n = 0;
  for (const auto& s : c.series) n += s.source_points;
  c.empty = n == 0;
  return c;
}

Cell diag_observed_predicted(const Req& r, bool brief) {
  DiagWords w{r, brief};
  const Table* t = r.data(0);
  Cell c;
  c.series.push_back(scatter("Observed", "", column(t, "Predicted"), column(t, "Observed"), Hue::Raw));
  c.refs.push_back(ref(Ref::Diagonal, 0));
  c.empty = c.series[0].source_points == 0;
  // Both axes over both ranges, so that the diagonal runs corner to corner.
  std::vector<const std::vector<double>*> both{&c.series[0].x, &c.series[0].y};
  std::string xl = w.get("_X_RESD_LABEL", "_X_SHORT_RESD_LABEL");
  if (xl.empty()) xl = "Predicted";
  c.x = data_axis(xl, both);
  c.y = data_axis(w.get("_DEPLABEL", "_SHORT_DEPLABEL"), both);
  return c;
}

Cell diag_studentized(const Req& r, bool brief, const std::string& xcol, std::string xlabel) {
  DiagWords w{r, brief};
  Cell c =
      residual_kinds(r, xcol, "StudentizedResidual", "StudentizedProjectedResidual", "_STURAW_LEG", "_STUPROJ_LEG");
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  c.refs.push_back(ref(Ref::Horizontal, 2));
  c.refs.push_back(ref(Ref::Horizontal, -2));
  double nobs = r.num("_NOBS"), nparm = r.num("_NPARM");
  if (xcol != "Predicted" && nobs > 0 && nparm > 0) c.refs.push_back(ref(Ref::Vertical, 2 * nparm / nobs));
  fit_axes(c, std::move(xlabel), w.get("_STURESD_LABEL", "_SHORT_STURESD_LABEL"));
  return c;
}

Cell diag_residual_predicted(const Req& r, bool brief) {
  DiagWords w{r, brief};
  Cell c = residual_kinds(r, "Predicted", "Residual", "ProjectedResidual", "_RAW_LEG", "_PROJ_LEG");
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, w.get("_X_RESD_LABEL", "_X_SHORT_RESD_LABEL"), w.get("_RESD_LABEL", "_SHORT_RESD_LABEL"));
  return c;
}

Cell diag_expectation(const Req& r, bool brief) {
  DiagWords w{r, brief};
  const Table* t = r.data(0);
  Cell c;
  c.series.push_back(
      scatter("ResidualExpectation", "", column(t, "Predicted"), column(t, "ResidualExpectation"), Hue::Third));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  c.empty = c.series[0].source_points == 0;
  fit_axes(c, w.get("_X_RESDEXPEC_LABEL", "_X_SHORT_RESDEXPEC_LABEL"),
           w.get("_RESDEXPEC_LABEL", "_SHORT_RESDEXPEC_LABEL"));
  return c;
}

Cell diag_boxes(const Req& r, bool brief) {
  DiagWords w{r, brief};
  const Table* t = r.data(0);
  Series b;
  b.kind = Kind::Box;
  b.id = "boxes";
  Axis cat;
  if (r.flag("_SHOW_RAW")) {
    b.boxes.push_back(box_stats(w.get("_X_RAWRESD_LABEL", "_X_SHORT_RAWRESD_LABEL"), column(t, "Residual")));
    b.source_points += b.boxes.back().n;
  }
  if (r.flag("_SHOW_PROJ")) {
    b.boxes.push_back(box_stats(w.get("_X_PROJRESD_LABEL", "_X_SHORT_PROJRESD_LABEL"), column(t, "ProjectedResidual")));
    b.source_points += b.boxes.back().n;
  }
  Cell c;
  c.empty = b.source_points == 0;
  c.series.push_back(std::move(b));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, "", w.get("_RESD_LABEL", "_SHORT_RESD_LABEL"));
  c.x = Axis{};
  for (const auto& bx : c.series[0].boxes) c.x.categories.push_back(bx.category);
  c.x.lo = 0.4;
  c.x.hi = c.x.categories.size() + 0.6;
  return c;
}

// The nine diagnostics in panel order.
Cell diagnostics_cell(const Req& r, int which, bool brief) {
  DiagWords w{r, brief};
  switch (which) {
    case 0: return diag_histogram(r, brief, false);
    case 1: return diag_histogram(r, brief, true);
    case 2: return diag_observed_predicted(r, brief);
    case 3: return diag_studentized(r, brief, "Predicted", w.get("_X_STURESD_LABEL", "_X_SHORT_STURESD_LABEL"));
    case 4: return diag_residual_predicted(r, brief);
    case 5: return diag_expectation(r, brief);
    case 6: return diag_studentized(r, brief, "TangentLeverage", w.get("_X_TAN_LEV_LABEL", "_X_SHORT_TAN_LEV_LABEL"));
    case 7: return diag_studentized(r, brief, "JacobianLeverage", w.get("_X_JAC_LEV_LABEL", "_X_SHORT_JAC_LEV_LABEL"));
    default: return diag_boxes(r, brief);
  }
}

template <int Which>
Scene diagnostics_graph(const Graph& g) {
  Req r{g};
  return single(r, diagnostics_cell(r, Which, false), height_of(r, r.flag("_SHOWSTATS") ? 360 : 420));
}

Scene diagnostics_panel(const Graph& g) {
  Req r{g};
  Scene s;
  s.title = r.title();
  s.subtitle = r.text("_DEPLABEL");
  s.rows = s.cols = 3;
  s.width = 820;
  s.height = std::max(height_of(r, 480), 690.0);
  s.shrink_fonts = true;
  // The legend names the density curves, and the residual kinds when both show.
  const bool both_kinds = r.flag("_SHOW_RAW") && r.flag("_SHOW_PROJ");
  for (int i = 0; i < 9; ++i) {
    s.cells.push_back(diagnostics_cell(r, i, true));
    if (!both_kinds)
      for (auto& se : s.cells.back().series)
        if (se.kind == Kind::Scatter) se.legend.clear();
  }
  s.inset = stats_inset(r);
  collect_legend(s);
  return s;
}

// ---- residual plots ------------------------------------------------------------------------

// One residual-by-regressor cell: the residual kinds, their loess smooths.
Cell residual_cell(const Req& r, const std::string& xcol, std::string xlabel) {
  const Table* t = r.data(0);
  std::vector<double> x = column(t, xcol);
  Cell c;
  struct KindCols {
    const char *show, *col, *legend, *smooth, *smooth_legend;
    Hue hue;
    Marker marker;
  } kinds[] = {
      {"_SHOWRAW", "_RAWRESD", "_RAWLEGENDLABEL", "_SMOOTHRAWRESD", "_LOESS_LEG_RAW", Hue::Raw, Marker::Circle},
      {"_SHOWPROJ", "_PROJRESD", "_PROJLEGENDLABEL", "_SMOOTHPROJRESD", "_LOESS_LEG_PROJ", Hue::Projected,
       Marker::Triangle}};
  std::vector<Series> smooths;
  for (const auto& k : kinds) {
    std::string col = r.text(k.col);
    if (!r.flag(k.show) || col.empty()) continue;
    std::vector<double> y = column(t, col);
    c.series.push_back(scatter(col, r.text(k.legend), x, y, k.hue, k.marker));
    // A smooth only of a kind that is shown.
    std::string scol = r.text(k.smooth);
    if (r.flag("_SHOWSMOOTH") && !scol.empty()) {
      std::vector<double> sy = column(t, scol);
      double lo = INFINITY, hi = -INFINITY;
      for (double v : x)
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
      if (lo < hi) {
        std::vector<double> at;
        for (int i = 0; i <= 100; ++i) at.push_back(lo + (hi - lo) * i / 100);
        Series s = line("loess:" + scol, r.text(k.smooth_legend), at, loess(x, sy, at), k.hue, false, 2.2);
        s.style.hue = k.hue == Hue::Raw ? Hue::Fit : Hue::Fourth;
        smooths.push_back(std::move(s));
      }
    }
  }
  size_t n = 0;
  for (const auto& s : c.series) n += s.source_points;
  c.empty = n == 0;
  for (auto& s : smooths) c.series.push_back(std::move(s));
  c.refs.push_back(ref(Ref::Horizontal, 0, "", false));
  fit_axes(c, std::move(xlabel), r.text("_Y_LABEL"));
  return c;
}

Scene residual_plot(const Graph& g) {
  Req r{g};
  Cell c = residual_cell(r, r.text("_XVAR"), r.text("_X_LABEL"));
  Scene s = single(r, std::move(c), 480, false);
  s.subtitle = r.text("_DEPLABEL");
  return s;
}

Scene residual_panel(const Graph& g) {
  Req r{g};
  Scene s;
  s.title = r.title();
  s.subtitle = r.text("_PanelLabel");
  int rows = static_cast<int>(r.num("_NROWS", 1)), cols = static_cast<int>(r.num("_NCOLS", 2));
  int plots = static_cast<int>(r.num("_NPLOTS", 0));
  rows = std::clamp(rows, 1, 6);
  cols = std::clamp(cols, 1, 6);
  plots = std::clamp(plots, 0, rows * cols);
  s.rows = rows;
  s.cols = cols;
  s.width = cols >= 3 ? 820 : 720;
  s.height = height_of(r, rows > 1 ? 480 : 360) + (rows > 1 ? 180 : 40);
  s.shrink_fonts = r.flag("_SHRINKFONTS");
  s.share_y = true;
  for (int j = 1; j <= plots; ++j) {
    std::string n = std::to_string(j);
    std::string label = s.shrink_fonts ? r.text("_SHORTLABEL" + n) : r.text("_LABEL" + n);
    if (label.empty()) label = r.text("_LABEL" + n);
    s.cells.push_back(residual_cell(r, r.text("_XVAR" + n), label));
  }
  // One y range for the whole panel.
  std::vector<const std::vector<double>*> ys;
  for (const auto& c : s.cells)
    for (const auto& se : c.series) ys.push_back(&se.y);
  std::vector<double> zero{0};
  ys.push_back(&zero);
  for (auto& c : s.cells) c.y = data_axis(c.y.label, ys);
  if (s.cells.empty()) s.message = "No regressor to plot.";
  collect_legend(s);
  return s;
}

// ---- fit plots -------------------------------------------------------------------------------

// Rows of the score grid that form the curve (the rest are the observations).
constexpr size_t kScoreGridPoints = 201;

Scene fit_plot(const Graph& g) {
  Req r{g};
  const Table* stats = r.data(0);
  const Table* grid = r.data(1);
  auto gcol = [&](const char* var, size_t from, size_t to) { return column(grid, r.text(var), from, to); };
  size_t gn = std::min(kScoreGridPoints, grid != nullptr ? grid->rows.size() : 0);
  size_t total = grid != nullptr ? grid->rows.size() : 0;
  std::vector<double> gx = gcol("_XPRED", 0, gn);
  bool weighted = r.num("_WEIGHT", 0) != 0;
  Cell c;
  if (r.num("_HASCONFLIMITS", 0) != 0 && r.has_text("_UCM") && r.has_text("_LCM")) {
    Series band;
    band.kind = Kind::Band;
    band.id = "clm";
    band.legend = r.text("_CONFLABEL");
    band.style.hue = Hue::Band;
    band.style.opacity = 0.45;
    band.x = gx;
    band.y = gcol("_LCM", 0, gn);
    band.y2 = gcol("_UCM", 0, gn);
    band.source_points = finite_pairs(band.y, band.y2);
    c.series.push_back(std::move(band));
  }
  // Observations: from the statistics data, or (weighted) from the score
  // grid's observation rows, which carry each observation's own limits.
  std::string xvar = r.text("_XVAR"), yvar = r.text("_YVAR");
  if (yvar.empty()) yvar = "Observed";
  if (r.num("_HASPREDLIMITS", 0) != 0 && r.has_text("_UCI") && r.has_text("_LCI")) {
    std::string leg = r.text("_PREDLIMLABEL");
    if (weighted) {
      Series iv;
      iv.kind = Kind::Interval;
      iv.id = "cli";
      iv.legend = leg;
      iv.style.hue = Hue::Prediction;
      iv.style.width = 1.3;
      iv.x = gcol("_XPRED", gn, total);
      iv.y = gcol("_LCI", gn, total);
      iv.y2 = gcol("_UCI", gn, total);
      iv.source_points = finite_pairs(iv.y, iv.y2);
      c.series.push_back(std::move(iv));
    } else {
      std::vector<double> lo = gcol("_LCI", 0, gn), hi = gcol("_UCI", 0, gn);
      c.series.push_back(line("lci", leg, gx, lo, Hue::Prediction, true, 1.6));
      c.series.push_back(line("uci", "", gx, hi, Hue::Prediction, true, 1.6));
    }
  }
  std::vector<double> ox, oy;
  if (weighted && r.has_text("_YVARGRID")) {
    ox = gcol("_XPRED", gn, total);
    oy = gcol("_YVARGRID", gn, total);
  } else {
    ox = column(stats, xvar);
    oy = column(stats, yvar);
  }
  c.series.push_back(scatter("observed", "", ox, oy, Hue::Raw, Marker::OpenCircle));
  c.series.push_back(line("fit", "Fit", gx, gcol("_YPRED", 0, gn), Hue::Fit, false, 2.2));
  c.empty = finite_pairs(ox, oy) == 0 && c.series.back().source_points == 0;
  std::string xl = r.text("_INDEPLABEL"), yl = r.text("_DEPLABEL");
  fit_axes(c, xl.empty() ? xvar : xl, yl.empty() ? r.text("_DEPNAME") : yl);
  Scene s = single(r, std::move(c), 480);
  // The legend keeps the fit even without limits.
  if (s.legend.empty() && s.cells[0].find("fit") != nullptr) add_legend(s, *s.cells[0].find("fit"));
  return s;
}

// Filled contour bands of a surface sampled on a grid: every grid square is
// split into two triangles, each clipped to each band (z linear inside).
struct Vertex {
  double x, y, z;
};

std::vector<Vertex> clip(const std::vector<Vertex>& poly, double level, bool keep_above) {
  std::vector<Vertex> out;
  size_t n = poly.size();
  for (size_t i = 0; i < n; ++i) {
    const Vertex& a = poly[i];
    const Vertex& b = poly[(i + 1) % n];
    bool ia = keep_above ? a.z >= level : a.z <= level;
    bool ib = keep_above ? b.z >= level : b.z <= level;
    if (ia) out.push_back(a);
    if (ia != ib) {
      double t = (level - a.z) / (b.z - a.z);
      out.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), level});
    }
  }
  return out;
}

void contour_bands(const std::vector<double>& xs, const std::vector<double>& ys,
                   const std::vector<std::vector<double>>& z, const std::vector<double>& levels, Series& out) {
  size_t nb = levels.size() - 1;
  auto triangle = [&](Vertex a, Vertex b, Vertex c) {
    double zmin = std::min({a.z, b.z, c.z}), zmax = std::max({a.z, b.z, c.z});
    for (size_t k = 0; k < nb; ++k) {
      if (levels[k + 1] < zmin || levels[k] > zmax) continue;
      std::vector<Vertex> p = {a, b, c};
      if (k > 0) p = clip(p, levels[k], true);
      if (p.size() >= 3 && k + 1 < nb) p = clip(p, levels[k + 1], false);
      if (p.size() < 3) continue;
      Polygon poly;
      for (const auto& v : p) poly.x.push_back(v.x), poly.y.push_back(v.y);
      out.polygons.push_back(std::move(poly));
      out.polygon_level.push_back(static_cast<int>(k));
    }
    // Contour lines at the inner levels.
    for (size_t k = 1; k < nb; ++k) {
      double l = levels[k];
      if (l <= zmin || l >= zmax) continue;
      Polygon seg;
      const Vertex* v[3] = {&a, &b, &c};
      for (int e = 0; e < 3; ++e) {
        const Vertex& p = *v[e];
        const Vertex& q = *v[(e + 1) % 3];
        if ((p.z < l) != (q.z < l)) {
          double t = (l - p.z) / (q.z - p.z);
          seg.x.push_back(p.x + t * (q.x - p.x));
          seg.y.push_back(p.y + t * (q.y - p.y));
        }
      }
      if (seg.x.size() == 2) out.lines.push_back(std::move(seg));
    }
  };
  for (size_t i = 0; i + 1 < xs.size(); ++i)
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      Vertex a{xs[i], ys[j], z[i][j]}, b{xs[i + 1], ys[j], z[i + 1][j]}, c{xs[i + 1], ys[j + 1], z[i + 1][j + 1]},
          d{xs[i], ys[j + 1], z[i][j + 1]};
      bool ok = std::isfinite(a.z) && std::isfinite(b.z) && std::isfinite(c.z) && std::isfinite(d.z);
      if (!ok) continue;
      triangle(a, b, c);
      triangle(a, c, d);
    }
}

Scene contour_fit_plot(const Graph& g) {
  Req r{g};
  const Table* stats = r.data(0);
  const Table* grid = r.data(1);
  std::vector<double> gx = column(grid, r.text("_XPRED")), gy = column(grid, r.text("_YPRED")),
                      gz = column(grid, r.text("_ZPRED"));
  std::vector<double> xs, ys;
  for (double v : gx)
    if (std::isfinite(v)) xs.push_back(v);
  for (double v : gy)
    if (std::isfinite(v)) ys.push_back(v);
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<std::vector<double>> z(xs.size(), std::vector<double>(ys.size(), NAN));
  for (size_t k = 0; k < gx.size() && k < gy.size() && k < gz.size(); ++k) {
    if (!std::isfinite(gx[k]) || !std::isfinite(gy[k])) continue;
    size_t i = static_cast<size_t>(std::lower_bound(xs.begin(), xs.end(), gx[k]) - xs.begin());
    size_t j = static_cast<size_t>(std::lower_bound(ys.begin(), ys.end(), gy[k]) - ys.begin());
    z[i][j] = gz[k];
  }
  std::vector<double> ox = column(stats, r.text("_XVAR")), oy = column(stats, r.text("_YVAR")),
                      oz = column(stats, r.text("_ZVAR").empty() ? std::string("Observed") : r.text("_ZVAR"));
  int show = static_cast<int>(r.num("_SHOWOBS", 1));
  // The colour levels cover the surface and, when coloured, the observations.
  std::vector<const std::vector<double>*> zs{&gz};
  if (show == 1 || show == 3) zs.push_back(&oz);
  double zlo = INFINITY, zhi = -INFINITY;
  for (const auto* v : zs)
    for (double x : *v)
      if (std::isfinite(x)) zlo = std::min(zlo, x), zhi = std::max(zhi, x);
  Ramp ramp;
  ramp.title = r.text("_DEPLABEL");
  if (zlo <= zhi) {
    double step = nice_step(zhi - zlo, 8);
    double lo = std::floor(zlo / step) * step, hi = std::ceil(zhi / step) * step;
    if (hi <= lo) hi = lo + step;
    for (double v = lo; v <= hi + step * 1e-9; v += step) ramp.levels.push_back(std::abs(v) < step * 1e-9 ? 0 : v);
    ramp.lo = lo;
    ramp.hi = ramp.levels.back();
  }
  Cell c;
  Series surface;
  surface.kind = Kind::Contour;
  surface.id = "surface";
  surface.source_points = finite_pairs(gx, gz);
  if (ramp.levels.size() >= 2 && xs.size() >= 2 && ys.size() >= 2) contour_bands(xs, ys, z, ramp.levels, surface);
  c.series.push_back(std::move(surface));
  if (show != 0) {
    Series obs = scatter("observed", "", ox, oy, Hue::Ink, show == 2 ? Marker::OpenCircle : Marker::Circle);
    if (show == 1 || show == 3) obs.z = oz;
    if (show == 3) obs.style.width = 1.4;  // outlined gradient markers
    if (show == 1) obs.style.width = 0;
    c.series.push_back(std::move(obs));
  }
  c.empty = c.series[0].source_points == 0;
  // The axes span the grid: the surface fills the plot.
  std::vector<const std::vector<double>*> ax{&xs}, ay{&ys};
  if (show != 0) ax.push_back(&ox), ay.push_back(&oy);
  std::string xl = r.text("_XLABEL"), yl = r.text("_YLABEL");
  c.x = data_axis(xl.empty() ? r.text("_XVAR") : xl, ax, false, false, 0);
  c.y = data_axis(yl.empty() ? r.text("_YVAR") : yl, ay, false, false, 0);
  Scene s = single(r, std::move(c), 520);
  s.width = 680;
  if (r.flag("_SHOWCONTLEGEND") && ramp.levels.size() >= 2) s.ramp = ramp;
  return s;
}

// ---- the registry ----------------------------------------------------------------------------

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

const std::vector<GraphTemplate>& graph_templates() { return kTemplates; }

const GraphTemplate* find_graph_template(std::string_view path) {
  size_t dot = path.rfind('.');
  std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  for (const auto& t : kTemplates)
    if (iequals(t.name, last)) return &t;
  return nullptr;
}

Scene build_scene(const Graph& request) {
  const GraphTemplate* t = find_graph_template(request.template_path);
  Scene s;
  if (t == nullptr) {
    s.title = request.label;
    s.by_line = request.by_line;
    s.message = "No graph template named " + request.template_path + ".";
    return s;
  }
  s = t->build(request);
  s.template_name = t->name;
  // The BY line is drawn under the titles; the plot keeps its size.
  s.by_line = request.by_line;
  if (!s.by_line.empty()) s.height += 18;
  if (s.cells.empty() && s.message.empty()) s.message = "Nothing to draw.";
  return s;
}

}  // namespace kov::graph
