// Working storage of the observation diagnostics of one procedure step: which
// diagnostics a BY group asks for, the matrices the accumulation pass builds,
// and the per-observation arrays.
//
// Sizes: p parameters, b = p(p+1)/2 (a packed symmetric matrix of order p),
// d = p + b (first and second derivatives together), D = d(d+1)/2, n the
// observations read in the group. Packed matrices hold the lower triangle by
// rows. A value that cannot be formed is the missing value. The statistics of
// one observation are computed from this state on demand (obs_diagnostics.h).
//
// Weighted fits: every statistic is the unweighted one of the model scaled by
// sqrt(w) (rows sqrt(w) g and sqrt(w) H, residual sqrt(w) r), reported on
// the scale of the observation where the statistic is a residual. Without
// weights the two are the same.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "module/abi/statement_records.h"
#include "module/diag/large_column.h"

namespace kovdorv {

// The diagnostics a BY group needs. Summary and factor are implied by any of
// the others.
struct DiagRequest {
  bool want_residuals = false;   // residual, studentized residual, residual expectation
  bool want_projected = false;   // projected residuals and their variance
  bool want_leverage = false;    // tangent and Jacobian leverages
  bool want_lmax = false;        // direction of largest local influence
  bool want_curvature = false;   // the factor the curvature measures and the bias read (derivatives)
  bool want_regressors = false;  // the range of each regressor
  bool want_fit_values = false;  // predicted and observed value in each row
  bool want_hougaard = false;    // Hougaard's skewness of the estimates
  bool any() const {
    return want_residuals || want_projected || want_leverage || want_lmax || want_curvature || want_regressors ||
           want_fit_values || want_hougaard;
  }
};

struct DiagSummary {
  double sigma2 = 0;  // error variance used for studentizing: SIGSQ= when given, else mse
  double mse = 0;     // SSE over its residual degrees of freedom
  // The generalised inverse A of sum of w g g' over the used observations,
  // T T' from the factor (QrFactor) on the columns the fit kept (b).
  std::vector<double> wjtj_inverse;
  // The raw residuals y - f of the used observations: their count, mean and
  // sample variance sum (r - mean)^2 / (count - 1) (missing below two).
  std::int64_t raw_count = 0;
  double raw_mean = 0;
  double raw_variance = 0;
};

// Upper-triangular factor R of the rows sqrt(w) g of the used observations
// (R'R = sum of w g g'), stored transposed, and its inverse T = R^-1 on the
// columns the fit kept (rows and columns of the others 0).
struct QrFactor {
  std::vector<double> factor;          // R' as a packed lower triangle (b)
  std::vector<double> factor_inverse;  // T', packed lower triangle (b)
  bool full_rank = false;              // the fit kept every column and R has a part of each
};

// The factor of the rows sqrt(w) (g, H) of the used observations
// (derivative_factor.h), for the curvature measures, the bias and the
// residual expectation.
struct DerivativeDiag {
  // Order d, by rows (d x d). Without the curvature requested (and without
  // the projected residuals, whose factor holds it whole), only the first p
  // rows, R and B, are formed and the rest stays 0.
  std::vector<double> triangle;
  std::vector<double> trace_direction;  // A sum of w tr(A H) g (p)
};

struct ResidualDiag {
  // (s2 / 2) A sum of w tr(A H) g, with A = wjtj_inverse (p)
  std::vector<double> expectation_direction;
};

struct ProjectedDiag {
  double variance = 0;  // sum of w e_proj^2 over its degrees of freedom; missing when it cannot be formed
  double df = 0;        // used observations less the trace of the projection
  // The upper-triangular factor R of the rows sqrt(w) (v, r), v = (g, H),
  // by rows, order d + 1: its first d columns are those of Z = sqrt(w) V, its
  // last one Q' sqrt(w) r.
  std::vector<double> factor;
  std::vector<std::int32_t> kept;    // columns of V that span the projection, in order
  std::vector<double> triangle;      // the factor T of those columns, by rows (kept x kept)
  std::vector<double> coefficients;  // least-squares coefficients of r on V, 0 for a column left out (d)
  ObservationColumn proj_leverage;   // w v' (Z'Z)^- v by observation read (n)
};

// The leverages of an observation are w g'Cg (tangent), C the fit's
// generalised inverse of sum of w g g', and w g'Mg (Jacobian), M the
// generalised inverse of sum of w g g' - sum of w r H = R'(I - K)R with K =
// T'(sum of w r H)T: M = T (I - K)^- T', and w g'Mg = u'(I - K)^- u with u =
// sqrt(w) T'g.
struct LeverageResult {
  std::vector<double> jacobian_core;  // (I - K)^-, packed (b)
};

struct LmaxDiag {
  // The direction of largest local influence by observation read, of unit
  // Euclidean length over its finite entries (n).
  ObservationColumn per_obs;
  std::vector<double> residual_curvature;  // K = T'(sum of w r H)T, T = R^-1 (b)
  double largest_eigenvalue = 0;
  std::int32_t eigen_status = 0;  // of the eigen-decomposition: 0 or -1 for full accuracy
  bool eigen_direction = false;   // per_obs follows the eigenvector (else the scaled residuals)
};

struct RegressorDiag {
  std::int32_t count = 0;
  std::vector<double> low, high;  // over the used observations with finite values; missing when none
};

// Hougaard's third-order sums W (p x b by rows): element (j, m) the sum over
// used observations of w g[j] H[m]; and the skewness of each estimate.
struct HougaardDiag {
  std::vector<double> sums;
  std::vector<double> skewness;  // p
};

struct DiagState {
  DiagRequest request;
  std::int32_t p = 0;
  std::int64_t n = 0;
  std::int32_t calls = 0;  // groups prepared in this step
  // A record exists exactly when its request is set (summary and factor
  // whenever any request is).
  std::optional<DiagSummary> summary;
  std::optional<QrFactor> qr;
  std::optional<DerivativeDiag> derivatives;  // with residuals or curvature
  std::optional<ResidualDiag> residuals;
  std::optional<ProjectedDiag> projected;
  std::optional<LeverageResult> leverage;
  std::optional<LmaxDiag> lmax;
  std::optional<RegressorDiag> regressors;
  std::optional<HougaardDiag> hougaard;
};

// What asks for diagnostics besides the PLOTS request.
struct DiagAskers {
  // The OUTPUT statements' keywords RESEXPEC, PROJRES, PROJSTUDENT, J and
  // LMAX (any statement).
  bool resexpec = false, projres = false, projstudent = false, jacobian = false, lmax = false;
  bool bias = false;                // BIAS
  bool dorvmeasures = false;        // DORVMEASURES
  bool bootstrap_leverage = false;  // a residual bootstrap scaling residuals by JAC or TAN leverages
  bool hougaard = false;            // HOUGAARD
};

// The request of a step from its PLOTS request (null or inactive: no graph)
// and the other askers:
//   residuals   the residual graphs unless RESIDUALTYPE=PROJ, the diagnostics
//               graphs, a fit graph whose inset shows VAR, RESEXPEC;
//   projected   the residual graphs unless RESIDUALTYPE=RAW, the diagnostics
//               graphs, a fit graph whose inset shows PVAR, PROJRES,
//               PROJSTUDENT, DORVMEASURES;
//   leverage    the diagnostics graphs, J, the bootstrap's leverages;
//   lmax        the diagnostics graphs, LMAX;
//   curvature   a curvature statistic in the inset of the diagnostics or fit
//               graphs, BIAS, DORVMEASURES;
//   regressors  the residual or fit graphs;  fit values  the diagnostics or
//               fit graphs;  hougaard  HOUGAARD.
DiagRequest diagnostics_request(const PlotRequest* plots, const DiagAskers& askers);

// Sizes the records of `state` for a group of p parameters, n observations
// read and `regressor_count` regressors, and clears every accumulator. The
// request is the same for every group of a step; the records keep their
// storage from group to group.
void prepare_diagnostic_storage(DiagState& state, const DiagRequest& request, std::int32_t p, std::int64_t n,
                                std::int32_t regressor_count);

}  // namespace kovdorv
