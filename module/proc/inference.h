// The inference of a fit: the unscaled covariance of the estimates (the
// generalised inverse of the information matrix, or the optimiser's inverse
// bordered by the active bounds), then the shared quantities of the result
// tables (analysis of variance, s2, standard errors, t tests, Wald limits,
// the multipliers' tests, the soundness of the covariance, correlations).
//
// Everything here reads and writes FitResults; nothing runs a pass. The
// covariance of the estimates is s2 * `inverse` (p x p, row major); entries
// of a parameter whose pivot is '0' (aliased) are 0. Code after a fit
// (diagnostics, curvature, profile, resampling) reads `inverse`, `pivot`,
// `s2` and `df_error` from the results, and recomputes the tables'
// quantities of a refit with compute_inference().
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/proc_block.h"

namespace kovdorv {

struct SolutionInverse;

// The unscaled covariance into `res` (inverse, pivot, rank; with active
// bounds their flags, multipliers and the multipliers' unscaled variances).
// `information` is the matrix of the fit at the estimates (packed order p:
// J'W'J, or the observed information for NEWTON); `constrained`, when not
// null, the optimiser's inverse at a solution with active bounds (then
// `information` is not read). `res.estimates` and `res.sse` must be set.
void set_covariance(const ProcOptionsRun& options, const std::vector<double>& information,
                    const std::vector<ParamBound>& bounds, const SolutionInverse* constrained, FitResults& res);

// Per parameter left out of the basis ('0' in `res.pivot`) while the rank
// is below p, the direction along which the data leave the estimates free
// (FitResults::null_vectors), from `information` (packed order p); none with
// active bounds or under a generalised inverse whose letters are not per
// parameter (G4).
void set_null_vectors(const std::vector<double>& information, FitResults& res);

// Whether the weights' column lies in the span of the Jacobian's columns:
// `bordered` is J'W'J bordered by J'W'1 and the sum of W' (packed order
// p + 1), restricted to the free directions when bounds are active.
bool weights_in_span(const std::vector<double>& bordered, std::int32_t p, double tolerance);

// The share of the weights' column left beside the kept columns of the
// weighted Jacobian, ||(I - P) W^1/2 1||^2 / sum W with P the projection onto
// the columns of W^1/2 J whose letter in `kept` (p letters) is '1'. From the
// triangular factor `triangle` (order p + 1, upper, row major) of
// [W^1/2 J, W^1/2] (JacobianFactor::set_weights_column), so that no cross
// products are formed: the share carries the rounding of the columns
// themselves, not that of a matrix of squared condition, and does not depend
// on the units of the data, the weights or the parameters. A kept column
// whose part beside the kept columns before it is at most sqrt(tolerance)
// of its length takes no part. NaN when the weights' column is 0.
double weights_residual_share(const double* triangle, std::int32_t p, const char* kept, double tolerance);

// The tables' shared quantities from the final pass's sums and the
// covariance already in `results`.
void compute_inference(const ProcOptionsRun& options, FitResults& results);

// Generalised inverse of a symmetric p x p matrix (full storage, in place) by
// sweeping on the largest remaining diagonal relative to its original value;
// pivots below `tolerance` are left out (their rows and columns set to 0).
// Returns the rank; `pivot` gets '1' or '0' per parameter.
// With `zero_residual` (an exact fit: exact_fit_floor), a pivot
// left out whose coefficients on every swept column are within the
// tolerance gets '2': it is not aliased with the others, and its standard
// error (0 with a zero residual) is shown; its row and column are 0.
// (The library's packed sweep picks among near-equal pivots by a margin and
// orders its updates differently: the tables' digits come from this one.)
std::int32_t sweep_inverse(std::vector<double>& a, std::int32_t p, double tolerance, std::vector<char>& pivot,
                           bool zero_residual = false);

}  // namespace kovdorv
