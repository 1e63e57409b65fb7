// ESTIMATE and CONTRAST: inference on functions of the parameters.
//
// ESTIMATE 'label' g(theta) </ ALPHA= DF=> reports g at the estimates with
// its delta-method standard error sqrt(g' V g), a t test and Wald limits;
// CONTRAST 'label' g1, g2, ... </ DF=> tests g1 = g2 = ... = 0 jointly with a
// Wald F test whose numerator degrees of freedom are the rank of the
// covariance of the g's. V is the covariance of the estimates the fit reports
// (s2 times the generalised inverse, restricted to the free directions when
// bounds are active).
//
// The expressions are compiled with exact first derivatives at set-up; they
// may use parameters and what the program computes from parameters only. They
// are evaluated once per BY group at the estimates, running only the
// statements they need, never the statements that read an observation.
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Set-up, after the parameters and the input variables are declared and
// before the program is finalised: gathers the statements, compiles their
// expressions and checks them. 0, 3000 after a message for a statement
// error (a data variable, a name that is not a parameter, ALPHA= out of
// range), or 1012 when the compiler fails.
int32_t setup_additional_estimates(StepRun& run);

// After a BY group's result tables: the AdditionalEstimates table (with
// CovMatAddEst, CorrMatAddEst and DerMatAddEst when ECOV, ECORR, EDER ask
// for them) and the Contrasts table. The group's return code from them: 0,
// RC_WARNING when an output message failed, or RC_SETUP_FAILED when the
// expressions cannot be evaluated (message 603).
int32_t print_additional_estimates(StepRun& run, const FitResults& results);

// ---- the computations, on plain numbers --------------------------------------

// One ESTIMATE row. `derivs` holds the p derivatives of g (zeros when they
// are not finite); `cov` the p x p covariance V of the estimates (row major);
// `factor`, when not null, W (p x p by rows, upper) with V = W W', from which
// every quadratic form is formed instead (below).
struct EstimateRow {
  double estimate = 0, std_error = 0, df = 0, alpha = 0, t_value = 0, p_value = 0, lower = 0, upper = 0;
};
EstimateRow estimate_row(double value, const std::vector<double>& derivs, const std::vector<double>& cov, double alpha,
                         double df, const double* factor = nullptr);

// Whether the function with derivative row `g` (p values) is estimable in a
// fit whose estimates are not unique: g is orthogonal, within `tolerance` of
// the terms g_j v_j, to each of `null_vectors` (FitResults::null_vectors, p
// values each). Where the estimates are unique there are none and every
// function is estimable. One that is not has no standard error, test or
// limits: the covariance leaves the parameter out as if it were known.
bool estimable(const double* g, std::size_t p, const std::vector<double>& null_vectors, double tolerance);

// The variance g' V g of a derivative row, or NaN when it is not positive
// beyond rounding (all derivatives zero, or cancellation down to rounding
// noise of the terms). With `factor` W: |W'g|^2, NaN when not positive. The
// fit has W where its covariance comes from an orthogonal factor (one weight
// far above the others): there g'Vg cancels the digits of a combination the
// heavy observation pins (at a weight of 1e12 among weights of 1 the
// standard error of the mean at that observation was off in the 6th digit,
// at 1e15 it was lost to the rounding and shown missing).
double delta_variance(const double* g, const std::vector<double>& cov, std::size_t p, const double* factor = nullptr);

// One CONTRAST row: the m expressions' values and derivative rows (m x p,
// row major). Pivots are taken in order; one whose variance, after those
// already taken, is within 1.11e-12 of its own variance is dependent on
// them and left out. With `factor` W (V = W W') the rows are decided and
// the test formed through W instead: a row is left out when the part of
// W'd_i outside the kept rows' W'd is within 2^-47 (64 units of rounding) of
// the terms that make up
// W'd_i (a combination of the kept rows in the parameters, or a difference
// along directions the covariance does not reach), so that neither the
// correlations of the estimates, which one heavy weight can bring within
// 1e-12 of 1, nor rows near in units of the standard errors yet far apart in
// variance, leave out a row that adds to the test; the quadratic form comes
// from the reduction of the columns W'd_i, never from D V D'.
// `left_out` says for each expression why it is not in the test, if it is not.
struct ContrastRow {
  static constexpr char kKept = 0, kDependent = 'd', kNoVariance = 'v';
  double num_df = 0, den_df = 0, f_value = 0, p_value = 0;
  std::vector<char> left_out;
};
ContrastRow contrast_row(const std::vector<double>& values, const std::vector<double>& derivs,
                         const std::vector<double>& cov, double den_df, const double* factor = nullptr);

}  // namespace kovdorv
