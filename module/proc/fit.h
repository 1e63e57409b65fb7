// The fit: least squares through the constrained optimiser by passes over the
// observations (pass.h), then the covariance of the estimates and the shared
// quantities of the result tables (inference.h). This room holds only the
// glue: the optimiser's callbacks answered by passes, its bounds, and the
// final pass handed to the inference.
//
// The observations come from an ObservationSource: the procedure's own source
// reads the input data set and runs the compiled model program; tests give
// vectors. The fit knows nothing of data sets or programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/weighted_total.h"
#include "module/optim/least_squares.h"
#include "module/proc/pass.h"
#include "module/proc/proc_block.h"

namespace kovdorv {

// Called once per iteration (iteration number, parameters, objective).
using IterationReport = void (*)(void* user, std::int32_t iteration, const double* params, std::int32_t p,
                                 double objective);

struct FitRequest {
  ProcOptionsRun options;
  std::vector<std::string> names;   // parameter names
  std::vector<std::string> labels;  // their labels (empty when none is given)
  std::vector<double> start;        // starting values
  std::vector<ParamBound> bounds;
  IterationReport report = nullptr;
  void* report_user = nullptr;
  // The model program defines _WEIGHT_ / _LOSS_ (labels of the objective; a
  // loss also turns off the test of an objective near 0, which a loss may
  // pass or never reach).
  bool has_weight = false;
  bool has_loss = false;
  // Where the optimiser's working prints (options.debug_prints) go; none
  // without it.
  void* output_manager = nullptr;
  // The program's _ITER_ cell: set to the iteration at every evaluation,
  // and missing for the final pass after a converged run (or with
  // `save_requested`). `program_reads_iter`: the program uses _ITER_, so the
  // final pass cannot reuse the optimiser's last pass.
  double* iter_cell = nullptr;
  bool save_requested = false;
  bool program_reads_iter = false;
};

// Fits the model (METHOD=NEWTON: with the source's second derivatives).
// Returns 0 when the optimiser ran (converged or not; see
// results.status) and the results exist, 1 when the objective could not be
// computed at all (no usable observation). Throws std::bad_alloc when the
// optimiser has no memory for its work space.
int fit_model(const FitRequest& request, ObservationSource& source, FitResults& results);

// The uncorrected total that sets the zero-residual floor of a weighted fit
// (exact_fit_floor, module/abi/weighted_total.h): sum w y^2 over the
// observations used at `params`, each weight counted at most kTotalWeightCap
// times the median weight (module/abi/weighted_total.h).
double capped_total(ObservationSource& source, const double* params);

// The corrected total sum w (y - mean)^2 of the observations `mask` marks
// used at `params`, from the deviations from the weighted mean (taken about
// the heaviest observation's value, which the mean is nearest when one
// weight dominates). NaN unless some weight is above kTotalWeightCap times
// the median weight: elsewhere the sums give it as they always did.
double corrected_total(ObservationSource& source, const double* params, const std::vector<std::uint8_t>& mask);

// The value of a BOUNDS comparison left <= right at `params`: right - left,
// or (right - left)(1 - e) - e for a strict one (e the epsilon); it holds
// when the value is 0 or more. A side that is not finite gives 0.
double bound_constraint_value(const ParamBound& bound, const double* params, double epsilon);

}  // namespace kovdorv
