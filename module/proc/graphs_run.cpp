/*
 * Draws a BY group's fit graphs by gathering the inset values, axis ranges and limit inputs of the
 * finished fit and handing them to the graph writer. The writer gets two callbacks into one model
 * program: one evaluates it at a chosen point, the other walks the group's observations again.
 * Both work on the same run and its program variables, so a point evaluation makes the next
 * observation read start the group over. Inset values come first, because they may run the program
 * themselves, and the grid program then sets the parameters to the estimates.
 */
#include "module/proc/graphs_run.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/host/return_codes.h"
#include "module/proc/curvature_step.h"
#include "module/proc/diag_pass.h"
#include "module/proc/grid.h"
#include "module/proc/model_source.h"
#include "module/proc/plot_request.h"
#include "module/resample/diagnostics_graphs.h"

namespace kovdorv {
namespace {

// Any inset of the request shows a curvature measure.
bool inset_needs_curvature(const PlotRequest& request) {
  // A plot without a STATS list has a null selection, which counts as asking for no curvature.
  const auto curvature = [](const PlotSelection* s) {
    return s != nullptr && (s->maxincurv || s->maxpecurv || s->rmsincurv || s->rmspecurv);
  };
  return (request.fit_plot != nullptr && curvature(request.fit_plot->stats)) ||
         (request.diagnostics_plot != nullptr && curvature(request.diagnostics_plot->stats));
}

// Copies the summary values from the fit and the group's statistics, and runs the curvature
// computation only when an inset shows one of its measures. Otherwise, or when the computation
// leaves no result, have_curvature keeps its default.
InsetValues inset_values(StepRun& run, const FitResults& results, const GroupObservationStatistics& g) {
  InsetValues v;
  v.used_count = results.obs_used;
  v.parameter_count = static_cast<int32_t>(results.estimates.size());
  v.have_summary = g.request.any();
  v.mse = g.mse;
  v.var = g.raw_variance;
  v.projected = g.request.want_projected;
  v.pvar = g.projected_variance;
  if (!inset_needs_curvature(run.plot_request.request)) return v;
  // The measures of the group's fit, computed on a copy: the result tables
  // show them only when DORVMEASURES asks.
  FitResults copy = results;
  CurvatureAsk ask;
  ask.dorvmeasures = true;
  ModelSource source(run);
  compute_fit_curvature(ask, run.options, source, run.curvature_solver.holder, copy);
  if (copy.nonlinearity) {
    const NonlinearityFacts& f = *copy.nonlinearity;
    v.have_curvature = true;
    v.max_intrinsic = f.max_intrinsic;
    v.max_parameter_effects = f.max_parameter_effects;
    v.rms_intrinsic = f.rms_intrinsic;
    v.rms_parameter_effects = f.rms_parameter_effects;
    v.critical = f.critical_value;
  }
  return v;
}

// The model program run away from the data: at grid points of the
// regressors (the other variables of the data missing), and over the
// group's observations again for the rows the score grid adds (by rows:
// blocks of observations where the program runs in blocks).
class GridProgram {
 public:
  // The estimates are held by reference, so the results must outlive this object. The gradient
  // buffer has at least one element, which keeps its pointer valid for a model without parameters.
  GridProgram(StepRun& run, const FitResults& results)
      : run_(run),
        source_(run),
        estimates_(results.estimates),
        regressors_(model_regressors(run)),
        gradient_(std::max<size_t>(results.estimates.size(), 1)) {
    for (size_t k = 0; k < regressors_.size() && k < 2; ++k) cells_.push_back(regressors_[k]);
    rows_.p = static_cast<int32_t>(estimates_.size());
    // The parameters at the estimates for the grid points.
    source_.rewind(estimates_.data());
  }

  // Runs the program once with the first two regressors set to x. It does not set the parameters
  // but relies on the last rewind having put them at the estimates. The returned gradient points
  // into a shared buffer that the next call overwrites.
  ModelPoint at(const double* x) {
    host_code_reset(0, 0, 0, &run_.program);
    for (size_t k = 0; k < regressors_.size() && k < 2; ++k) *regressors_[k]->value = x[k];
    run_.model_cell = 0;
    ModelPoint point;
    point.ran = execute_model_program(run_) == 0;
    // This run may have moved on variables that carry values between observations, such as a
    // RETAIN counter, so the next observation read has to rewind first.
    rewound_ = false;
    if (!point.ran) return point;
    point.predicted = *run_.predicted_value;
    point.weight = *run_.weight_value;
    point.gradient = read_gradient();
    return point;
  }

  // Hands out one observation per call from the current block and reads a new block when that is
  // used up; false means the group has ended. A row where the program failed still returns true,
  // with ran false and a missing observed value. The gradient points into the block, so it holds
  // only until the block is refilled.
  bool next_observation(double* x, double* observed, ModelPoint* point) {
    if (!rewound_) {
      source_.rewind(estimates_.data());
      rewound_ = true;
      rows_.count = cursor_ = 0;
    }
    if (cursor_ >= rows_.count) {
      cursor_ = 0;
      if (source_.next_rows(false, cells_, rows_) == 0) return false;
    }
    const int32_t j = cursor_++;
    const double m = missing_value();
    // Cells lie row by row: with two regressors, row 3 has its second value at 3 * 2 + 1 = 7. With
    // one regressor x[1] is missing.
    for (size_t k = 0; k < 2; ++k)
      x[k] = k < cells_.size() ? rows_.cells[static_cast<size_t>(j) * cells_.size() + k] : m;
    point->ran = rows_.ran[j];
    *observed = point->ran ? rows_.dependent[j] : m;
    if (point->ran) {
      point->predicted = rows_.predicted[j];
      point->weight = rows_.weight[j];
      point->gradient = rows_.gradient.data() + static_cast<size_t>(j) * rows_.p;
    }
    return true;
  }

 private:
  const double* read_gradient() {
    for (size_t k = 0; k < run_.parameters.size() && k < gradient_.size(); ++k) {
      const HostSymbol* d = run_.parameters[k].derivative;
      // A parameter without a derivative variable contributes a zero.
      gradient_[k] = d != nullptr && d->value != nullptr ? *d->value : 0.0;
    }
    return gradient_.data();
  }

  StepRun& run_;
  ModelSource source_;
  const std::vector<double>& estimates_;
  std::vector<HostSymbol*> regressors_;
  std::vector<const HostSymbol*> cells_;  // the first two regressors
  std::vector<double> gradient_;
  ObservationRows rows_;
  int32_t cursor_ = 0;
  bool rewound_ = false;
};

}  // namespace

void check_fit_graph_options(StepRun& run) {
  if (!run.plot_request_active || run.proc == nullptr) return;
  const auto regressors = static_cast<int32_t>(model_regressors(run).size());
  if (check_contour_options(run.proc->plots, regressors) > 0) run.rc.raise(RC_WARNING);
}

// Does nothing when no plots are active, under NOPRINT, or when the group has no statistics data
// for the graphs to read.
void run_fit_graphs(StepRun& run, const FitResults& results) {
  if (!run.plot_request_active || run.noprint || run.output_manager == nullptr) return;
  const GroupObservationStatistics* g = run.observation_statistics.get();
  if (g == nullptr || g->data_handle == nullptr) return;
  const PlotRequest& request = run.plot_request.request;

  FitGraphInputs in;
  in.manager = run.output_manager;
  in.statistics_data = g->data_handle;
  in.dependent = input_variable(run, run.dependent_name);
  // The regressors keep the names of their columns in the statistics data.
  for (const std::string& name : g->regressor_names) in.regressors.push_back({name, input_variable(run, name).label});
  in.inset = inset_values(run, results, *g);
  in.alpha = run.options.alpha;
  in.weight_present = run.has_weight;

  GridProgram program(run, results);
  ScoreGridSource grid;
  grid.limits.p = static_cast<int32_t>(results.estimates.size());
  grid.limits.inverse = results.inverse.data();
  grid.limits.inverse_factor = results.inverse_factor_or_null();
  grid.limits.s2 = results.s2;
  grid.limits.tolerance = run.options.tolerance;
  grid.used_count = results.obs_used;
  grid.observation_count = results.obs_read;
  grid.observations_optional = passes_interchangeable(run);
  grid.alpha = run.options.alpha;
  ContourRange second;
  // Only the first two regressors have axes; a model without regressors leaves the ranges at their
  // defaults.
  if (!g->regressor_low.empty()) {
    grid.low = g->regressor_low[0];
    grid.high = g->regressor_high[0];
  }
  if (g->regressor_low.size() > 1) {
    second.low2 = g->regressor_low[1];
    second.high2 = g->regressor_high[1];
  }
  // The callbacks capture the local program by reference, so the grid must not be used after this
  // function returns.
  grid.at = [&](const double* x) { return program.at(x); };
  grid.next_observation = [&](double* x, double* observed, ModelPoint* point) {
    return program.next_observation(x, observed, point);
  };
  // The limits need the fit's inverse; without it the plot shows the fit only.
  const std::vector<double> no_inverse(results.estimates.size() * results.estimates.size(), missing_value());
  // A full inverse has p * p values, 9 for three parameters. Any other size switches to the
  // missing-valued matrix, and the factor and s2 are dropped with it so that no limit is built
  // from them.
  if (results.inverse.size() != no_inverse.size()) {
    grid.limits.inverse = no_inverse.data();
    grid.limits.inverse_factor = nullptr;
    grid.limits.s2 = missing_value();
  }
  output_fit_diagnostics_graphs(in, request, grid, second);
}

}  // namespace kovdorv
