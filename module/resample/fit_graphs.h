// The fit plot (one regressor) and the contour fit plot (two regressors),
// and the score grids they draw: the model evaluated on a grid of the
// regressors, with confidence limits for the mean and prediction limits by
// the delta method,
//   mean:        yhat +- t sqrt(s^2 g'Ag)
//   prediction:  yhat +- t sqrt(s^2 (g'Ag + 1/w))
// g the derivatives of the prediction at the point, A the fit's inverse of
// J'WJ, t the 1 - alpha/2 quantile of t with (used - p) degrees of freedom.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "module/resample/graph_requests.h"

namespace kovdorv {

// What the model program left after running at one point.
struct ModelPoint {
  bool ran = false;  // the program ran without failing
  double predicted = 0;
  const double* gradient = nullptr;  // the p derivatives of the prediction
  double weight = 1;                 // the _WEIGHT_ value (1 without weights)
};

// What the limits need of the fit.
struct LimitInputs {
  int32_t p = 0;
  const double* inverse = nullptr;  // p x p, row major: the fit's inverse A of J'WJ
  double s2 = 0;                    // error mean square
  double tolerance = 0;             // a negative s2 above -tolerance counts as 0
  double t = 0;                     // the quantile; NaN (missing) leaves every limit missing
  // U with A = U U' (FitResults::inverse_factor), or null: g'Ag is then
  // formed from it, as the output data set's limits are, which keeps the
  // digits a sweep of J'WJ loses beside a heavy weight.
  const double* inverse_factor = nullptr;
};

// The limits at one point (missing where they cannot be formed).
struct PointLimits {
  double ucm, lcm, uci, lci;
};
PointLimits point_limits(const LimitInputs& in, const ModelPoint& point, bool want_clm, bool want_cli);

// The 1 - alpha/2 quantile of t with `df` degrees of freedom, or missing.
double limit_quantile(double alpha, double df);

// One row of the ScoreGrid: a grid point or an observation read.
struct ScoreGridRow {
  double x, y, ucm, lcm, uci, lci, yvar;
};

// The model over one regressor, as the score grid needs it.
struct ScoreGridSource {
  LimitInputs limits;  // t is set from alpha and the used observations
  int32_t used_count = 0;
  double alpha = 0.05;
  double low = 0, high = 0;  // the regressor's range over the used observations
  // Runs the program with the regressor(s) at x[0] (and x[1]).
  std::function<ModelPoint(const double* x)> at;
  // The next observation read in the group (used or not): its regressor
  // values (x[0], and x[1] with two regressors), its observed value and the
  // program's results for it; false when there is none.
  std::function<bool(double* x, double* observed, ModelPoint* point)> next_observation;
  std::int64_t observation_count = 0;  // the observations it gives (room made for them)
  // Running the program over the observations again shows nothing and
  // changes nothing the step reads later: the fit plot leaves the
  // observation rows out where no reader has them (output_fit_plot).
  bool observations_optional = false;
};

// 201 grid rows from low to high, then one row per observation read, each
// handed to `row` as it is made.
void score_grid_rows(const ScoreGridSource& source, bool want_clm, bool want_cli,
                     const std::function<void(const ScoreGridRow&)>& row);
std::vector<ScoreGridRow> score_grid_rows(const ScoreGridSource& source, bool want_clm, bool want_cli);

// The 50 x 50 grid of two regressors (x outer, y inner) over their ranges
// widened by 5% of each bound's value; z the prediction or missing.
struct Grid2dRow {
  double x, y, z;
};
// A range widened for the contour grid: each bound moves by 5% of its own
// value, the lower one down and the upper one up as signed numbers ([2, 10]
// gives [1.9, 10.5], [-10, -2] gives [-9.5, -2.1], a bound of 0 stays).
void widen_range(double& low, double& high);
std::vector<Grid2dRow> score_grid_2d_rows(double low_x, double high_x, double low_y, double high_y,
                                          const std::function<ModelPoint(const double* x)>& at);

// The fit plot of a group with one regressor, or the contour fit plot with
// two (nothing for any other count): builds the score grid from `source`
// (for two regressors `source.low/high` are the first regressor's range and
// `low2/high2` the second's), renders it, and requests the graph fed by the
// OutputStatistics data and the grid. The grid's observation rows are read
// by the plot only for the prediction limits of a weighted fit, and by a
// report that lists graph data: with neither, a source whose observations
// are optional gives the grid rows alone (the program runs a pass less).
struct ContourRange {
  double low2 = 0, high2 = 0;
};
void output_fit_plot(const FitGraphInputs& in, const FitPlotRequest& fit, const ScoreGridSource& source,
                     const ContourRange& second = {});

}  // namespace kovdorv
