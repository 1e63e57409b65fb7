// Hougaard's measure of the skewness of each parameter estimate of a
// nonlinear regression:
//
//   gamma_l = -s^4 S_l / (s^2 L_ll)^(3/2),
//   S_l = sum over i, j, k of (W_ijk + W_jik + W_kij) L_li L_lj L_lk,
//   W_ijk = sum over the used observations of w g_i H_jk,
//
// with L the generalised inverse of sum of w g g', g and H the first and
// second derivatives of the model. The sums W are gathered one observation
// at a time in a pass over the data and contracted once at the end.
//
// Where the fit has L from an orthogonal factor (L = U U', the sweep of the
// cross products having cancelled digits: one weight far above the others),
// the contraction of W cancels the light observations' part beside the
// heavy one (at a weight of 1e15 among weights of 1 the skewness was 20%
// off). S_l is then summed over the observations as 3 w (L g)_l (u_l' H u_l),
// u_l the row l of L and (L g)_l formed as (row l of U) . (U' g).
#pragma once

#include <cstdint>

namespace kovdorv {

// Skewness values of this size or more are not reported (missing).
inline constexpr double kLargestSkewness = 10.0;
// An inverse with an element above this size gives no skewness.
inline constexpr double kLargestInverseElement = 5.643803094122288e102;

// Adds w g[j] H[m] into sums[j * b + m] (b = p(p+1)/2, H packed). Nothing is
// added, and false returned, when the weight is not finite and positive or
// when g or H holds a value that is not finite or of size 1.34e152 or more.
bool add_hougaard_terms(double* sums, const double* g, const double* H, double w, std::int32_t p);

// The skewness of each estimate into skewness[0..p) from the sums, the
// packed generalised inverse L and the error variance s2. A value is missing
// when s2 is not finite, L holds an element above kLargestInverseElement,
// s2 L_ll is not within (1.49e-154, 5.64e102) or the value's size is above
// kLargestSkewness.
void compute_hougaard_skewness(const double* sums, const double* L, double s2, std::int32_t p, double* skewness);

// With the factor U (p x p by rows, upper; FitResults::inverse_factor) of the
// packed L: adds w (L g)_l (u_l' H u_l) into sums[l] for each l < p; nothing,
// and false, on the same inputs as add_hougaard_terms.
bool add_factored_hougaard_terms(double* sums, const double* g, const double* H, double w, std::int32_t p,
                                 const double* U, const double* L);
// The skewness from those sums (S_l = 3 sums[l]), missing as above.
void compute_factored_hougaard_skewness(const double* sums, const double* L, double s2, std::int32_t p,
                                        double* skewness);

}  // namespace kovdorv
