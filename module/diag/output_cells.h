// The per-observation statistics of an OUTPUT= row: predicted value,
// residual, standard errors of the mean and of an individual prediction and
// of the residual, the studentized residual, confidence limits at 95% and at
// the statement's level, and the leverage. From the observation's prediction,
// dependent value, weight and derivatives, the fit's generalised inverse B of
// sum of w g g' and its error variance s2:
//
//   F = g'Bg (|U'g|^2 when B = U U' is given by its factor);  STDP = sqrt(s2 F);  STDI = sqrt(s2 (F + 1/w));
//   STDR = sqrt(s2 (1/w - F));  STUDENT = residual / STDR;  H = w F;
//   L95M, U95M = f -+ t975 STDP;  L95, U95 = f -+ t975 STDI;
//   LCLM, UCLM, LCL, UCL the same with the quantile of the statement's ALPHA=.
#pragma once

#include <cmath>
#include <cstdint>

#include "module/diag/leverage.h"
#include "module/numeric/inline_kernels.h"
#include "module/numeric/packed.h"

namespace kovdorv {

// The cells of a row that depend on F, by what they need beyond it; a row
// forms only those asked for (the others stay missing), so that a data set
// with a few of them does not pay for the square roots and divisions of the
// rest.
enum OutputCellGroup : std::uint32_t {
  kCellsMeanError = 1,         // STDP
  kCellsMeanLimits = 2,        // L95M, U95M, LCLM, UCLM
  kCellsIndividualError = 4,   // STDI
  kCellsIndividualLimits = 8,  // L95, U95, LCL, UCL
  kCellsResidualError = 16,    // STDR, STUDENT
  kCellsLeverage = 32,         // H
  kCellsAll = 63,
};

// What the statistics of every row of a group share.
struct OutputCellSettings {
  std::int32_t p = 0;
  const double* inverse = nullptr;  // B, packed order p
  // U with B = U U' (p x p by rows, upper), when the fit took B from the
  // orthogonal factor: F is then |U'g|^2 (leverage.h), or null.
  const double* inverse_factor = nullptr;
  double s2 = 0;    // error variance of the fit (missing when unknown)
  double t975 = 0;  // quantile of the 95% limits (missing when none)
  double tq = 0;    // quantile of the limits at the statement's level
  double tolerance = 1.110223024625157e-12;
  std::uint32_t wanted = kCellsAll;  // OutputCellGroup bits
};

// The quantile 1 - alpha/2 of the limits: of the t distribution with the
// error degrees of freedom; missing without error degrees of freedom (also
// when SIGSQ= fixes the variance: the rows then have standard errors but no
// limits, as the parameter estimates do).
double output_limit_quantile(double alpha, double error_df);

struct OutputCells {
  double predicted, stdp, l95m, u95m, l95, u95, residual, stdr, student, lclm, uclm, lcl, ucl, h, stdi;
};

// The cells of one observation whose model program ran; every cell that
// cannot be formed, or is not wanted, is missing. `resid`, when not null, is
// the residual the model program defines (used in place of observed -
// predicted). `form`, when not null, is F as already formed for this
// gradient through the settings' inverse (or its factor), missing where the
// derivatives are not usable (the diagnostics' TangentForm). Inline: a data
// set's rows take it once each, and its cells then go straight to where the
// row is put together.
inline OutputCells compute_output_cells(const OutputCellSettings& s, double predicted, double observed, double weight,
                                        const double* gradient, const double* resid = nullptr,
                                        const double* form = nullptr) {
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
  if ((s.wanted & kCellsAll) == 0 || !finite(f)) return c;
  if (form == nullptr && !derivatives_usable(gradient, s.p)) return c;
  const double F = form != nullptr               ? *form
                   : s.inverse_factor != nullptr ? factored_leverage(gradient, s.p, 1.0, s.inverse_factor)
                                                 : compute_packed_quadratic_form(gradient, s.inverse, s.p, 1);
  const double s2 = s.s2;
  if (!finite(s2) || !finite(F)) return c;
  const bool variance_ok = s2 > -s.tolerance;
  // Limits of the mean and of an individual prediction around f.
  const auto limits = [&](double se, double& l95, double& u95, double& lq, double& uq) {
    if (!finite(s.t975)) return;
    l95 = f - s.t975 * se;
    u95 = f + s.t975 * se;
    if (!finite(s.tq)) return;
    lq = f - s.tq * se;
    uq = f + s.tq * se;
  };
  if (variance_ok && (s.wanted & (kCellsMeanError | kCellsMeanLimits)) != 0) {
    c.stdp = s2 > 0 && F > 0 ? square_root(s2 * F) : 0.0;
    if ((s.wanted & kCellsMeanLimits) != 0) limits(c.stdp, c.l95m, c.u95m, c.lclm, c.uclm);
  }
  const double w = weight;
  if (!finite(w) || !(w > 0)) return c;
  if (variance_ok && (s.wanted & (kCellsIndividualError | kCellsIndividualLimits)) != 0) {
    c.stdi = F >= 0 && s2 > 0 ? square_root(s2 * (F + 1 / w)) : 0.0;
    if ((s.wanted & kCellsIndividualLimits) != 0) limits(c.stdi, c.l95, c.u95, c.lcl, c.ucl);
  }
  if (variance_ok && (s.wanted & kCellsResidualError) != 0) {
    const double rest = 1 / w - F;
    const double sr = rest > 0 ? square_root(s2 * rest) : 0.0;
    if (sr > 0 && finite(c.residual)) {
      c.stdr = sr;
      c.student = c.residual / sr;
    }
  }
  c.h = F * w;
  return c;
}

}  // namespace kovdorv
