// The score grids and the fit plots.
#include "module/resample/fit_graphs.h"

#include <algorithm>
#include <cmath>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/diag/leverage.h"
#include "module/numeric/distributions.h"

namespace kovdorv {

namespace {

// Includes both ends of the range, so there are 200 steps: a range from 0 to 10 has a step of
// 0.05.
constexpr int32_t kGridPoints = 201;
// Points along one side; the full grid has 50 times 50, or 2500, rows.
constexpr int32_t kGrid2dSide = 50;

using namespace graph_msg;
namespace var = graph_names::var;
namespace col = graph_names::col;

bool finite(double v) { return std::isfinite(v); }

}  // namespace

// The two-sided t quantile: alpha is split over both tails, so 0.05 asks for the 0.975 point. A
// missing value is returned for unusable input or when the quantile can't be computed.
double limit_quantile(double alpha, double df) {
  // Written as negated comparisons so that NaN, which fails them all, is rejected too.
  if (!(df > 0) || !(alpha > 0 && alpha < 1)) return missing_value();
  double t = 0;
  if (compute_t_quantile(1 - 0.5 * alpha, df, &t) != 0 || !finite(t)) return missing_value();
  return t;
}

PointLimits point_limits(const LimitInputs& in, const ModelPoint& point, bool want_clm, bool want_cli) {
  const double m = missing_value();
  // All four limits start as missing, so an early return or an unwanted pair leaves them that way.
  PointLimits r{m, m, m, m};
  const double yhat = point.predicted;
  if (!point.ran || !finite(yhat) || !finite(in.t) || point.gradient == nullptr) return r;
  // A derivative that is not finite or is huge either way makes g'Ag useless.
  if (!derivatives_usable(point.gradient, in.p)) return r;
  const double* g = point.gradient;
  double q = 0;
  // A factor of the inverse is preferred when there is one; otherwise q is summed from the full
  // matrix, which must then be present, stored by rows with element (i, j) at i * p + j.
  if (in.inverse_factor != nullptr) {
    q = factored_leverage(g, in.p, 1.0, in.inverse_factor);
    if (!finite(q)) return r;
  } else {
    for (int32_t i = 0; i < in.p; ++i) {
      double row = 0;
      for (int32_t j = 0; j < in.p; ++j) row += in.inverse[i * in.p + j] * g[j];
      q += g[i] * row;
    }
  }
  const double s2 = in.s2;
  // Rounding can leave g'Ag a little below 0 for a point where it is 0.
  if (q < 0) q = 0;
  // A variance slightly below 0, within the tolerance, is taken as 0 and gives limits equal to the
  // predicted value. Further below, the mean limits stay missing.
  if (want_clm && finite(s2) && s2 >= -in.tolerance) {
    const double se = s2 > 0 && q > 0 ? std::sqrt(s2 * q) : 0;
    r.ucm = yhat + in.t * se;
    r.lcm = yhat - in.t * se;
  }
  const double w = point.weight;
  // The weight is a divisor here, so a zero, negative or non-finite one leaves the prediction
  // limits missing while the mean limits still stand.
  if (want_cli && finite(w) && w > 0 && finite(s2)) {
    const double sep = s2 > 0 ? std::sqrt((q + 1 / w) * s2) : 0;
    r.uci = yhat + in.t * sep;
    r.lci = yhat - in.t * sep;
  }
  return r;
}

// Hands rows to the callback one at a time: first the 201 evenly spaced points, with a missing
// observed value, then the observations in the order the source yields them.
void score_grid_rows(const ScoreGridSource& source, bool want_clm, bool want_cli,
                     const std::function<void(const ScoreGridRow&)>& row) {
  const double m = missing_value();
  // A copy, so that t can be filled in without touching the caller's source.
  LimitInputs limits = source.limits;
  // Degrees of freedom are the observations used less the parameters; 20 observations and 3
  // parameters give 17.
  limits.t = want_clm || want_cli ? limit_quantile(source.alpha, source.used_count - limits.p) : m;
  const double step = (source.high - source.low) / (kGridPoints - 1);
  for (int32_t i = 0; i < kGridPoints; ++i) {
    // Computed from the index rather than by adding the step repeatedly, so rounding errors do not
    // build up along the grid.
    const double x = source.low + i * step;
    const ModelPoint point = source.at ? source.at(&x) : ModelPoint{};
    const PointLimits l = point_limits(limits, point, want_clm, want_cli);
    row({x, point.ran ? point.predicted : m, l.ucm, l.lcm, l.uci, l.lci, m});
  }
  if (!source.next_observation) return;
  double x[2] = {m, m}, observed = 0;
  ModelPoint point;
  while (source.next_observation(x, &observed, &point)) {
    const PointLimits l = point_limits(limits, point, want_clm, want_cli);
    row({x[0], point.ran ? point.predicted : m, l.ucm, l.lcm, l.uci, l.lci, observed});
    // Reset so that a field the callback leaves alone does not keep its value from the previous
    // observation.
    point = ModelPoint{};
  }
}

std::vector<ScoreGridRow> score_grid_rows(const ScoreGridSource& source, bool want_clm, bool want_cli) {
  std::vector<ScoreGridRow> rows;
  // Room for the grid points alone; the vector grows if the source also yields observations.
  rows.reserve(kGridPoints);
  score_grid_rows(source, want_clm, want_cli, [&rows](const ScoreGridRow& r) { rows.push_back(r); });
  return rows;
}

// Moves each end by 5% of its own value, not of the width: 10 to 20 becomes 9.5 to 21. A single
// value 8 becomes 7.6 to 8.4, which gives the grid a step above 0.
void widen_range(double& low, double& high) {
  low -= 0.05 * low;
  high += 0.05 * high;
}

// The first variable is the outer loop, so the row for (i, j) is at i * 50 + j. The ranges are
// taken by value, and widening them does not reach the caller.
std::vector<Grid2dRow> score_grid_2d_rows(double low_x, double high_x, double low_y, double high_y,
                                          const std::function<ModelPoint(const double* x)>& at) {
  widen_range(low_x, high_x);
  widen_range(low_y, high_y);
  const double step_x = (high_x - low_x) / (kGrid2dSide - 1), step_y = (high_y - low_y) / (kGrid2dSide - 1);
  std::vector<Grid2dRow> rows;
  rows.reserve(kGrid2dSide * kGrid2dSide);
  for (int32_t i = 0; i < kGrid2dSide; ++i)
    for (int32_t j = 0; j < kGrid2dSide; ++j) {
      const double xy[2] = {low_x + i * step_x, low_y + j * step_y};
      const ModelPoint point = at ? at(xy) : ModelPoint{};
      // A point without a usable prediction still gets a row, with a missing value, so the grid
      // stays complete.
      rows.push_back({xy[0], xy[1], point.ran && finite(point.predicted) ? point.predicted : missing_value()});
    }
  return rows;
}

namespace {

// The ScoreGrid data object, its rows written as the model runs; its handle
// (null when it could not be made).
OutputObject* render_score_grid(OutputObject* manager, const ScoreGridSource& source, bool clm, bool cli,
                                const VariableTexts& x, const VariableTexts& dep) {
  // The columns are tied to the addresses of this one row's fields. Each row is copied into it
  // before add_row, so it must not move or go away while data is in use.
  ScoreGridRow cell{};
  // The expected row count is 201 plus the observations, summed in 64 bits and capped before it is
  // narrowed.
  GraphData data(manager, "ScoreGrid", nullptr,
                 static_cast<int32_t>(std::min<int64_t>(kGridPoints + source.observation_count, INT32_MAX)));
  // The grid's columns are labelled by the variables' names.
  data.column(col::xgrid, &cell.x, x.name);
  data.column(col::ygrid, &cell.y, dep.name);
  if (clm) {
    data.column(col::ucmgrid, &cell.ucm, graph_message(kUpperMean));
    data.column(col::lcmgrid, &cell.lcm, graph_message(kLowerMean));
  }
  if (cli) {
    data.column(col::ucigrid, &cell.uci, graph_message(kUpperPrediction));
    data.column(col::lcigrid, &cell.lci, graph_message(kLowerPrediction));
    data.column(col::yvargrid, &cell.yvar, graph_message(kObservedWord));
  }
  OutputObject* handle = data.render("mekt.dorv.ScoreGrid");
  score_grid_rows(source, clm, cli, [&](const ScoreGridRow& r) {
    cell = r;
    data.add_row();
  });
  return handle;
}

// Works as the one-variable version does, with a row object tied to the columns, but the rows have
// been computed beforehand.
OutputObject* render_score_grid_2d(OutputObject* manager, const std::vector<Grid2dRow>& rows, const VariableTexts& x,
                                   const VariableTexts& y, const VariableTexts& dep) {
  Grid2dRow cell{};
  GraphData data(manager, "ScoreGrid2d");
  data.column(col::xgrid, &cell.x, x.name);
  data.column(col::ygrid, &cell.y, y.name);
  data.column(col::zgrid, &cell.z, dep.name);
  OutputObject* handle = data.render("mekt.dorv.ScoreGrid2d");
  for (const Grid2dRow& r : rows) {
    cell = r;
    data.add_row();
  }
  return handle;
}

void one_regressor(const FitGraphInputs& in, const FitPlotRequest& fit, const ScoreGridSource& source,
                   const Inset& inset) {
  const VariableTexts dep = variable_texts(in.dependent);
  const VariableTexts x = variable_texts(in.regressors[0]);
  const bool clm = !fit.no_clm, cli = !fit.no_cli;
  // As a percentage for the labels: alpha 0.05 gives 95.
  const double level = (1 - in.alpha) * 100;
  ScoreGridSource grid = source;
  // Optional observations are left out of the grid to save model runs, unless weighted prediction
  // limits need them or output_graph_data_listed holds. The count is cleared too, as it feeds the
  // expected row count.
  if (source.observations_optional && !(cli && in.weight_present) && !output_graph_data_listed(in.manager)) {
    grid.next_observation = nullptr;
    grid.observation_count = 0;
  }
  GraphRequest g;
  g.name = "FitPlot";
  g.template_path = "mekt.dorv.Graphics.FitPlot";
  g.label_first = true;
  g.data = {in.statistics_data, render_score_grid(in.manager, grid, clm, cli, x, dep)};
  if (!clm && !cli) g.label = graph_message_fmt(kFitNoLimits, dep.name, x.name);
  else if (!cli) g.label = graph_message_fmt(kFitConfidenceLimits, dep.name, x.name, level);
  else if (!clm) g.label = graph_message_fmt(kFitPredictionLimits, dep.name, x.name, level);
  else g.label = graph_message_fmt(kFitBothLimits, dep.name, x.name, level);
  g.sublabel = graph_message(kFitSublabel);
  DynamicPairs& d = g.pairs;
  d.text(var::XPRED, col::xgrid);
  d.text(var::YPRED, col::ygrid);
  // A limit's column is named under the same switch that created it in render_score_grid, so the
  // two must change together.
  d.text(var::UCM, clm ? col::ucmgrid : nullptr);
  d.text(var::LCM, clm ? col::lcmgrid : nullptr);
  d.text(var::UCI, cli ? col::ucigrid : nullptr);
  d.text(var::LCI, cli ? col::lcigrid : nullptr);
  d.text(var::XVAR, x.name);
  d.text(var::YVAR, col::Observed);
  // The observed values in the grid are named for weighted prediction limits alone, the case in
  // which the observations above are always kept.
  d.text(var::YVARGRID, cli && in.weight_present ? col::yvargrid : nullptr);
  d.real(var::HASPREDLIMITS, cli ? 1.0 : 0.0);
  d.real(var::HASCONFLIMITS, clm ? 1.0 : 0.0);
  d.text(var::PREDLIMLABEL,
         cli ? graph_message_fmt(in.weight_present ? kWeightedPredictionLimits : kPredictionLimits, level) : nullptr);
  d.text(var::CONFLABEL, clm ? graph_message_fmt(kConfidenceLimits, level) : nullptr);
  d.text(var::DEPNAME, dep.name);
  d.text(var::DEPLABEL, dep.label);
  d.text(var::SHORTDEPLABEL, dep.short_label);
  d.text(var::INDEPLABEL, x.label);
  d.text(var::SHORTINDEPLABEL, x.short_label);
  d.integer(var::WEIGHT, in.weight_present ? 1 : 0);
  add_inset_pairs(d, inset);
  request_graph(in.manager, g);
}

// The first range comes from the source and the second from the separate argument; the limit
// switches of the request play no part here.
void two_regressors(const FitGraphInputs& in, const FitPlotRequest& fit, const ScoreGridSource& source,
                    const ContourRange& second, const Inset& inset) {
  const VariableTexts dep = variable_texts(in.dependent);
  const VariableTexts x = variable_texts(in.regressors[0]);
  const VariableTexts y = variable_texts(in.regressors[1]);
  const std::vector<Grid2dRow> rows = score_grid_2d_rows(source.low, source.high, second.low2, second.high2, source.at);
  GraphRequest g;
  g.name = "ContourFitPlot";
  g.template_path = "mekt.dorv.Graphics.ContourFitPlot";
  g.label_first = true;
  g.data = {in.statistics_data, render_score_grid_2d(in.manager, rows, x, y, dep)};
  g.label = graph_message_fmt(kContourLabel, dep.name, x.name, y.name);
  g.sublabel = graph_message(kContourSublabel);
  DynamicPairs& d = g.pairs;
  d.text(var::XPRED, col::xgrid);
  d.text(var::YPRED, col::ygrid);
  d.text(var::ZPRED, col::zgrid);
  d.text(var::XVAR, x.name);
  d.text(var::YVAR, y.name);
  d.text(var::ZVAR, col::Observed);
  d.text(var::DEPNAME, dep.name);
  d.text(var::DEPLABEL, dep.label);
  d.text(var::XLABEL, x.label);
  d.text(var::YLABEL, y.label);
  d.text(var::SHORTXLABEL, x.short_label);
  d.text(var::SHORTYLABEL, y.short_label);
  d.integer(var::SHOWOBS, fit.obs_display);
  d.integer(var::SHOWCONTLEGEND, fit.contour_legend ? 1 : 0);
  add_inset_pairs(d, inset);
  request_graph(in.manager, g);
}

}  // namespace

void output_fit_plot(const FitGraphInputs& in, const FitPlotRequest& fit, const ScoreGridSource& source,
                     const ContourRange& second) {
  // Made once and passed to whichever plot applies. With no regressor, or more than two, nothing
  // is drawn.
  const Inset inset = make_inset(fit.stats, in.inset, InsetForm::Fit);
  if (in.regressors.size() == 1) {
    one_regressor(in, fit, source, inset);
    return;
  }
  // Two regressors: the contour fit plot, also where one takes a single
  // value in the group (its grid then spans that value widened by 5%).
  if (in.regressors.size() == 2) two_regressors(in, fit, source, second, inset);
}

}  // namespace kovdorv
