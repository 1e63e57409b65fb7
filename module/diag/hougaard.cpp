/*
 * Turns weighted products of first and second derivatives into one skewness per parameter, by two
 * routes whose sums are laid out differently and must not be mixed. One gathers p blocks of packed
 * sums and contracts them with L at the end; the other contracts each observation as it comes,
 * leaving one sum per parameter. Both adders only add, so the caller clears the sums first, and
 * the matching compute function finishes with shared scaling and missing-value rules.
 */
#include "module/diag/hougaard.h"

#include <cmath>
#include <vector>

#include "module/diag/leverage.h"
#include "module/numeric/packed.h"

namespace kovdorv {

bool add_hougaard_terms(double* sums, const double* g, const double* H, double w, std::int32_t p) {
  const idx_t b = packed_size(p);
  if (is_not_finite(w) || !(w > 0) || !derivatives_usable(g, p) ||
      !derivatives_usable(H, static_cast<std::int32_t>(b))) {
    return false;
  }
  for (idx_t j = 0; j < p; ++j) {
    const double a = w * g[j];
    // Block j holds the packed H values weighted by g[j]: with p = 2, b is 3 and block 1 starts at
    // sums[3].
    double* row = sums + j * b;
    for (idx_t m = 0; m < b; ++m) row[m] += a * H[m];
  }
  return true;
}

namespace {

// The skewness of estimate l from S_l; missing by the rules of the header.
double skewness_of(double s, const double* L, double s2, idx_t l) {
  const double v = s2 * L[get_packed_index(l, l)];
  if (!(v < kLargestInverseElement && s2 < kClampBound && v > kUnderflowGuard)) return missing_value();
  const double c = s2 * s2 * -s / std::sqrt(v * v * v);
  // If the cube of v underflows to zero, c is infinite or NaN, and this comparison turns either
  // into a missing value.
  return std::fabs(c) <= kLargestSkewness ? c : missing_value();
}

bool skewness_possible(const double* L, double s2, std::int32_t p) {
  return p > 0 && !is_not_finite(s2) && find_max_abs(L, packed_size(p)) <= kLargestInverseElement;
}

}  // namespace

void compute_hougaard_skewness(const double* sums, const double* L, double s2, std::int32_t p, double* skewness) {
  const idx_t b = packed_size(p);
  for (idx_t l = 0; l < p; ++l) skewness[l] = missing_value();
  if (!skewness_possible(L, s2, p)) return;
  std::vector<double> u(static_cast<std::size_t>(p));
  for (idx_t l = 0; l < p; ++l) {
    for (idx_t i = 0; i < p; ++i) u[i] = L[get_packed_index(l, i)];
    // The three terms of S_l are equal by the symmetry of the L product.
    double s = 0;
    // Block i carries g_i, so its form weighted by u[i] gives the W_ijk term alone; the factor 3
    // below supplies the other two.
    for (idx_t i = 0; i < p; ++i) s += u[i] * compute_packed_quadratic_form(u.data(), sums + i * b, p, 1);
    skewness[l] = skewness_of(3 * s, L, s2, l);
  }
}

bool add_factored_hougaard_terms(double* sums, const double* g, const double* H, double w, std::int32_t p,
                                 const double* U, const double* L) {
  const idx_t b = packed_size(p);
  if (is_not_finite(w) || !(w > 0) || !derivatives_usable(g, p) ||
      !derivatives_usable(H, static_cast<std::int32_t>(b))) {
    return false;
  }
  // Formed for every observation: on the stack for the usual orders.
  constexpr std::int32_t kOnStack = 32;
  double near_z[kOnStack], near_u[kOnStack];
  std::vector<double> far(p > kOnStack ? 2 * static_cast<std::size_t>(p) : 0);
  // Above order 32 both vectors share one heap buffer: for p = 40 it holds 80 values and u starts
  // at 40.
  double* const z = p > kOnStack ? far.data() : near_z;
  double* const u = p > kOnStack ? far.data() + p : near_u;
  transpose_factor_times(U, g, p, z);
  for (idx_t l = 0; l < p; ++l) {
    double lg = 0;  // (L g)_l = (row l of U) . z
    for (idx_t k = l; k < p; ++k) lg += U[l * p + k] * z[k];
    for (idx_t i = 0; i < p; ++i) u[i] = L[get_packed_index(l, i)];
    sums[l] += w * lg * compute_packed_quadratic_form(u, H, p, 1);
  }
  return true;
}

void compute_factored_hougaard_skewness(const double* sums, const double* L, double s2, std::int32_t p,
                                        double* skewness) {
  for (idx_t l = 0; l < p; ++l) skewness[l] = missing_value();
  if (!skewness_possible(L, s2, p)) return;
  for (idx_t l = 0; l < p; ++l) skewness[l] = skewness_of(3 * sums[l], L, s2, l);
}

}  // namespace kovdorv
