#include "module/diag/output_cells.h"

#include <cmath>

#include "module/diag/leverage.h"
#include "module/numeric/distributions.h"
#include "module/numeric/packed.h"

namespace kovdorv {

double output_limit_quantile(double alpha, double error_df) {
  if (!(alpha > 0 && alpha < 1) || !(error_df > 0)) return missing_value();
  double t = 0;
  return compute_t_quantile(1 - 0.5 * alpha, error_df, &t) == 0 ? t : missing_value();
}

OutputCells compute_output_cells(const OutputCellSettings& s, double predicted, double observed, double weight,
                                 const double* gradient, const double* resid) {
  const double m = missing_value();
  OutputCells c{m, m, m, m, m, m, m, m, m, m, m, m, m, m, m};
  const auto finite = [](double x) { return !is_not_finite(x); };
  const double f = predicted;
  c.predicted = f;
  if (resid != nullptr) {
    c.residual = *resid;
  } else if (finite(f) && finite(observed)) {
    c.residual = observed - f;
  }
  if (!finite(f) || !derivatives_usable(gradient, s.p)) return c;
  const double F = s.inverse_factor != nullptr ? factored_leverage(gradient, s.p, 1.0, s.inverse_factor)
                                               : compute_packed_quadratic_form(gradient, s.inverse, s.p, 1);
  const double s2 = s.s2;
  if (!finite(s2) || !finite(F)) return c;
  const bool variance_ok = s2 > -s.tolerance;
  if (variance_ok) c.stdp = s2 > 0 && F > 0 ? std::sqrt(s2 * F) : 0.0;
  // Limits of the mean and of an individual prediction around f.
  const auto limits = [&](double se, double& l95, double& u95, double& lq, double& uq) {
    if (!finite(s.t975)) return;
    l95 = f - s.t975 * se;
    u95 = f + s.t975 * se;
    if (!finite(s.tq)) return;
    lq = f - s.tq * se;
    uq = f + s.tq * se;
  };
  if (variance_ok) limits(c.stdp, c.l95m, c.u95m, c.lclm, c.uclm);
  const double w = weight;
  if (!finite(w) || !(w > 0)) return c;
  if (variance_ok) {
    c.stdi = F >= 0 && s2 > 0 ? std::sqrt(s2 * (F + 1 / w)) : 0.0;
    limits(c.stdi, c.l95, c.u95, c.lcl, c.ucl);
    const double rest = 1 / w - F;
    const double sr = rest > 0 ? std::sqrt(s2 * rest) : 0.0;
    if (sr > 0 && finite(c.residual)) {
      c.stdr = sr;
      c.student = c.residual / sr;
    }
  }
  c.h = F * w;
  return c;
}

}  // namespace kovdorv
