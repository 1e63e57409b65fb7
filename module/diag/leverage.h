// Leverage of one observation: w g'Cg over a packed generalised inverse C.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "module/numeric/inline_kernels.h"

namespace kovdorv {

// Derivatives of this size or more make a leverage missing (their squares
// would overflow the quadratic form).
inline constexpr double kLargestDerivative = 1.3407807929942597e152;

// True when the p derivatives are finite and each is below kLargestDerivative
// in size.
inline bool derivatives_usable(const double* g, std::int32_t p) {
  for (std::int32_t i = 0; i < p; ++i) {
    if (is_not_finite(g[i]) || !(std::fabs(g[i]) < kLargestDerivative)) return false;
  }
  return true;
}

// w c for c = g'Cg as formed: missing unless the weight is finite and
// positive and c is finite.
inline double weighted_leverage(double c, double weight) {
  if (is_not_finite(weight) || !(weight > 0) || is_not_finite(c)) return missing_value();
  return c * weight;
}

// w g'Cg, C packed of order p; missing unless the derivatives are usable, the
// weight is finite and positive and the form is finite.
double observation_leverage(const double* g, std::int32_t p, double weight, const double* C);

// The same form through a factor of C = U U' (U p x p by rows, upper): w u'u
// with u = U'g, or w u'Su with `core` S (packed, may be null for the
// identity) for C = U S U'. Where C is the inverse of cross products that one
// observation's weight dominates, the entries of C cancel in g'Cg for that
// observation down to 1/w of themselves, and the form loses every digit; u
// is formed from U, whose entries do not cancel so.
double factored_leverage(const double* g, std::int32_t p, double weight, const double* U, const double* core = nullptr);

// factored_form for orders above those it keeps on the stack.
double factored_form_large(const double* g, std::int32_t p, const double* U, const double* core);

// u = U'g for U (p x p by rows, upper), the p values summed in order: the
// step of every quadratic form through a factor of the inverse.
inline void transpose_factor_times(const double* U, const double* g, std::int32_t p, double* u) {
  for (std::int32_t j = 0; j < p; ++j) {
    double sum = 0;
    for (std::int32_t i = 0; i <= j; ++i) sum += U[static_cast<std::size_t>(i) * p + j] * g[i];
    u[j] = sum;
  }
}

// The form of factored_leverage before its weight and its checks: u'u, or
// u'Su with `core` S, for u = U'g (whatever g holds). Inline: the passes
// form it for every observation.
inline double factored_form(const double* g, std::int32_t p, const double* U, const double* core = nullptr) {
  // On the stack for the usual orders.
  constexpr std::int32_t kOnStack = 32;
  if (p > kOnStack) return factored_form_large(g, p, U, core);
  double u[kOnStack];
  transpose_factor_times(U, g, p, u);
  return core != nullptr ? packed_quadratic_form_kernel(u, core, p, 1) : dot_kernel(u, u, p);
}

}  // namespace kovdorv
