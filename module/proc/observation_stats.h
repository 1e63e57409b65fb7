// The observation statistics of the current BY group, as the diagnostics
// pass leaves them for the readers after it (the OUTPUT= rows, the
// OutputStatistics table, the graphs). Read-only for everyone but the pass
// (diag_pass.cpp); valid from the end of the group's fit to the start of the
// next group's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/diag/obs_diagnostics.h"
#include "module/proc/id_columns.h"

namespace kovdorv {

struct OutputObject;

struct GroupObservationStatistics {
  DiagRequest request;  // what was computed (a value not requested is missing)
  std::int32_t p = 0;
  std::int64_t read = 0;  // observations read in the group
  // One row per observation read, in read order: observation number, weight,
  // residual, studentized residual, residual expectation, projected and
  // studentized projected residual, tangent and Jacobian leverage, LMAX,
  // predicted and observed value.
  std::vector<ObservationStatistics> rows;
  std::vector<std::uint8_t> used;  // per observation read: 1 when the fit used it
  // Regressors: the numeric input variables the model depends on, their
  // values by observation (read x regressor_names.size(), by rows) and their
  // range over the used observations with finite values.
  std::vector<std::string> regressor_names;
  std::vector<double> regressor_values;
  std::vector<double> regressor_low, regressor_high;
  // ID variables: their columns and values by observation (read x
  // ids.size(), by rows; a number or a text by the column's kind).
  std::vector<IdColumn> ids;
  std::vector<double> id_numbers;
  std::vector<std::string> id_texts;
  // Variances: the error mean square (SSE over its degrees of freedom), the
  // error variance used for studentizing (SIGSQ= when given), the sample
  // variance of the raw residuals of the used observations, the variance of
  // the projected residuals and its degrees of freedom.
  double mse = 0, sigma2 = 0, raw_variance = 0, projected_variance = 0, projected_df = 0;
  // The sample variance of the weighted residuals sqrt(w) r of the used
  // observations with a positive weight: on the scale of the error mean
  // square (the raw residual variance when there are no weights).
  double weighted_variance = 0;
  // The engine's state after the passes: the matrices the curvature
  // measures of the same group read instead of passes of their own.
  DiagState state;
  // Hougaard's skewness of each estimate (p values, when requested).
  std::vector<double> skewness;
  // The rendered OutputStatistics data object of the group (the source of
  // its graphs), null when none was made.
  OutputObject* data_handle = nullptr;

  double regressor(std::int64_t observation, std::size_t k) const {
    return regressor_values[static_cast<std::size_t>(observation) * regressor_names.size() + k];
  }
};

}  // namespace kovdorv
