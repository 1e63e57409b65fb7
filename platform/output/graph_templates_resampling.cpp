// The templates of the profile t plots, confidence curves, jackknife plots and
// bootstrap graphs.
#include <algorithm>
#include <cmath>

#include "platform/output/graph_templates.h"

namespace kov::graph::templates {

// ---- profile, confidence curve, jackknife -------------------------------------------

Scene profile_t_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  // The kept row numbers pick from both columns alike, so w[i] and l[i] come from the same table
  // row. Rows of other types share the table, and jackknife_plot reads type 2 from it.
  auto keep = rows_of_type(t, 1);
  std::string wcol = r.text(var::WSTAT), lcol = r.text(var::LSTAT);
  if (wcol.empty()) wcol = col::WaldPivotalStat;
  if (lcol.empty()) lcol = col::LikelihoodRatioPivotalStat;
  std::vector<double> w = pick(column(t, wcol), keep), l = pick(column(t, lcol), keep);
  Cell c;
  c.series.push_back(line("profile", "Profile t", w, l, Hue::Raw, false, 2));
  // The markers repeat the line's points, and their empty legend text leaves "Profile t" to the
  // line alone.
  Series pts = scatter("profile_points", "", w, l, Hue::Raw);
  c.series.push_back(std::move(pts));
  RefLine lin = ref(Ref::Diagonal, 0);
  lin.legend = "Linear approximation";
  c.refs.push_back(lin);
  c.empty = finite_pairs(w, l) == 0;
  std::string p = r.text(var::PARMNAME);
  fit_axes(c, "Wald statistic (" + p + ")", "Profile t (" + p + ")");
  // The title names the parameter already.
  return single(r, std::move(c), 480, false);
}

// Four columns are read over the same kept rows, so one index joins a parameter value, its y and
// its two Wald limits. The profile curve is then drawn in parameter order, and the Wald reference
// is built from the limits as one series with two branches.
Scene confidence_curve(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  auto keep = rows_of_type(t, 1);
  auto named = [&](const char* variable, const char* fallback) {
    std::string n = r.text(variable);
    // A request that names no column falls back to the standard column name.
    return pick(column(t, n.empty() ? fallback : n), keep);
  };
  std::vector<double> y = named(var::xValue, col::xValue), parm = named(var::PARM, col::ParameterValue),
                      up = named(var::UWALDREF, col::UWaldValue), low = named(var::LWALDREF, col::LWaldValue);
  // The curve runs in parameter order.
  std::vector<size_t> order(parm.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Row numbers are sorted instead of values, so that y can follow its parameter. Non-finite
  // parameters compare as infinity and go last, because a NaN compared directly would break the
  // strict ordering std::sort needs. Parameters {2, NaN, 1} give the order 2, 0, 1.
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
    // Each side is tested alone, so a row with only one finite limit still adds its point to that
    // branch.
    if (std::isfinite(low[i]) && std::isfinite(y[i])) lower.emplace_back(low[i], y[i]);
    if (std::isfinite(up[i]) && std::isfinite(y[i])) upper.emplace_back(up[i], y[i]);
  }
  // Pairs sort by limit first and by y on ties, so each branch runs from left to right.
  std::sort(lower.begin(), lower.end());
  std::sort(upper.begin(), upper.end());
  for (auto& p : lower) vx.push_back(p.first), vy.push_back(p.second);
  // The NaN pair parts the branches, so the last lower point is not followed directly by the first
  // upper one. With one branch empty there is nothing to part.
  if (!lower.empty() && !upper.empty()) vx.push_back(NAN), vy.push_back(NAN);
  for (auto& p : upper) vx.push_back(p.first), vy.push_back(p.second);
  c.series.push_back(line("wald", "Wald reference", vx, vy, Hue::Reference, true, 1.6));
  const struct {
    const char *value, *show, *label;
  } levels[] = {{var::tval99, var::show_tval99, "99%"},
                {var::tval95, var::show_tval95, "95%"},
                {var::tval90, var::show_tval90, "90%"},
                {var::tval80, var::show_tval80, "80%"}};
  for (const auto& level : levels) {
    double v = r.num(level.value);
    // A level needs both its switch and a finite value: 2.7 for 99% with the switch at 0 adds no
    // line.
    if (r.flag(level.show) && std::isfinite(v)) c.refs.push_back(ref(Ref::Horizontal, v, level.label));
  }
  // Only the profile curve counts here; Wald points alone leave the cell empty.
  c.empty = finite_pairs(px, py) == 0;
  std::string p = r.text(var::PARMNAME);
  fit_axes(c, p, "|Profile t|", false, false);
  return single(r, std::move(c), 480, false);
}

Scene jackknife_plot(const Graph& g) {
  Req r{g};
  const Table* t = r.data(0);
  auto keep = rows_of_type(t, 2);
  std::string name = r.text(var::PARMPERDIF);
  if (name.empty()) name = col::ParameterPercentageChange;
  // Both columns use the same kept rows, which pairs each change with its observation number.
  std::vector<double> obs = pick(column(t, col::Observation), keep), pc = pick(column(t, name), keep);
  Cell c;
  Series s = needle(name, "", obs, pc, Hue::Raw);
  c.series.push_back(std::move(s));
  c.empty = finite_pairs(obs, pc) == 0;
  fit_axes(c, "Observation left out", "Abs. relative change of " + r.text(var::PARMNAME) + " (%)", true, true);
  return single(r, std::move(c), 480, false);
}

// ---- bootstrap ------------------------------------------------------------------------

Scene bootstrap_histogram(const Graph& g) {
  Req r{g};
  std::string name = r.text(var::PARM);
  if (name.empty()) name = col::ParameterValue1;
  const Values v = column(r.data(0), name);
  // Both arguments must come from the same column, once in row order and once sorted.
  Cell c = histogram_cell(v, r.sorted_column(0, name), name, r.text(var::PARMNAME), Hue::Raw);
  double est = r.num(var::PARM_DORV_VAL);
  if (std::isfinite(est)) {
    RefLine e = ref(Ref::Vertical, est, "", false);
    e.hue = Hue::Fourth;
    e.legend = "Estimate";
    c.refs.push_back(e);
    // The axis is built anew over both edges of the bars and the estimate, so an estimate of 2.5
    // beside samples from 1 to 2 still falls inside it. The spans only view their values, so the
    // estimate needs a named vector that outlives the data_axis call.
    std::vector<std::span<const double>> xs;
    for (const auto& s : c.series) xs.push_back(s.x), xs.push_back(s.x2);
    const std::vector<double> at{est};
    xs.push_back(at);
    std::string label = c.x.label;
    c.x = data_axis(label, xs);
  }
  return single(r, std::move(c), 480, false);
}

Scene bootstrap_scatter(const Graph& g) {
  Req r{g};
  std::string cx = r.text(var::PARMX), cy = r.text(var::PARMY);
  if (cx.empty()) cx = col::ParameterValue1;
  if (cy.empty()) cy = col::ParameterValue2;
  Cell c;
  c.series.push_back(scatter("samples", "Bootstrap samples", column(r.data(0), cx), column(r.data(0), cy), Hue::Raw));
  double ex = r.num(var::PARM_X_DORV_VAL), ey = r.num(var::PARM_Y_DORV_VAL);
  if (std::isfinite(ex)) {
    RefLine a = ref(Ref::Vertical, ex, "", false);
    a.hue = Hue::Fourth;
    a.legend = "Estimates";
    c.refs.push_back(a);
  }
  if (std::isfinite(ey)) {
    RefLine b = ref(Ref::Horizontal, ey, "", false);
    b.hue = Hue::Fourth;
    // Two finite estimates share one legend entry, carried by the vertical line. The horizontal
    // line takes it over only when ex is not finite.
    b.legend = std::isfinite(ex) ? "" : "Estimates";
    c.refs.push_back(b);
  }
  // The samples must stay the first series for this test. Estimate lines alone do not make the
  // cell count as filled.
  c.empty = c.series[0].source_points == 0;
  fit_axes(c, r.text(var::PARMNAMEX), r.text(var::PARMNAMEY));
  return single(r, std::move(c), 480, false);
}

}  // namespace kov::graph::templates
