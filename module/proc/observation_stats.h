// The observation statistics of the current BY group, as the diagnostics
// pass leaves them for the readers after it (the OUTPUT= rows, the
// OutputStatistics table, the graphs). Read-only for everyone but the pass
// (diag_pass.cpp); valid from the end of the group's fit to the start of the
// next group's.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/diag/obs_diagnostics.h"
#include "module/proc/id_columns.h"

namespace kovdorv {

struct OutputObject;

struct GroupObservationStatistics {
  DiagRequest request;  // what was computed (a value not requested is missing)
  std::int32_t p = 0;
  std::int64_t read = 0;  // observations read in the group
  // Per observation read, in read order, the OUTPUT= diagnostics (in
  // output_diagnostics' order: residual expectation, projected and
  // studentized projected residual, Jacobian leverage, LMAX) of the
  // observations the fit used, missing for the others. Only the columns a
  // reader asked for are kept (kept_output_columns); the others are empty.
  // Every statistic of every observation is in the OutputStatistics data
  // object, which the graphs read.
  std::array<ObservationColumn, 5> output_columns;
  // Regressors: the numeric input variables the model depends on, and their
  // range over the used observations with finite values.
  std::vector<std::string> regressor_names;
  std::vector<double> regressor_low, regressor_high;
  // ID variables: the columns of the OutputStatistics table.
  std::vector<IdColumn> ids;
  // Variances: the error mean square (SSE over its degrees of freedom), the
  // error variance used for studentizing (SIGSQ= when given), the sample
  // variance of the raw residuals of the used observations, the variance of
  // the projected residuals and its degrees of freedom.
  double mse = 0, sigma2 = 0, raw_variance = 0, projected_variance = 0, projected_df = 0;
  // The engine's state after the passes: the matrices the curvature
  // measures of the same group read instead of passes of their own.
  DiagState state;
  // Hougaard's skewness of each estimate (p values, when requested).
  std::vector<double> skewness;
  // The rendered OutputStatistics data object of the group (the source of
  // its graphs), null when none was made.
  OutputObject* data_handle = nullptr;

  // Diagnostic k (0 to 4, as above) of observation i: missing when its
  // column is not kept or the fit did not use the observation.
  double output_diagnostic(std::int64_t i, std::size_t k) const {
    const ObservationColumn& c = output_columns[k];
    return i >= 0 && static_cast<std::size_t>(i) < c.size() ? c[static_cast<std::size_t>(i)] : missing_value();
  }
};

}  // namespace kovdorv
