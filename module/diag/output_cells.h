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

#include <cstdint>

namespace kovdorv {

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
// cannot be formed is missing. `resid`, when not null, is the residual the
// model program defines (used in place of observed - predicted).
OutputCells compute_output_cells(const OutputCellSettings& s, double predicted, double observed, double weight,
                                 const double* gradient, const double* resid = nullptr);

}  // namespace kovdorv
