/*
 * Turns a limit level into an upper t quantile, or missing when none can be formed.
 */
#include "module/diag/output_cells.h"

#include "module/numeric/distributions.h"

namespace kovdorv {

double output_limit_quantile(double alpha, double error_df) {
  // Written as negations so that NaN arguments fail too.
  if (!(alpha > 0 && alpha < 1) || !(error_df > 0)) return missing_value();
  double t = 0;
  return compute_t_quantile(1 - 0.5 * alpha, error_df, &t) == 0 ? t : missing_value();
}

}  // namespace kovdorv
