// Leverage of one observation: w g'Cg over a packed generalised inverse C.
#pragma once

#include <cstdint>

namespace kovdorv {

// Derivatives of this size or more make a leverage missing (their squares
// would overflow the quadratic form).
inline constexpr double kLargestDerivative = 1.3407807929942597e152;

// True when the p derivatives are finite and each is below kLargestDerivative
// in size.
bool derivatives_usable(const double* g, std::int32_t p);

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

// u = U'g for U (p x p by rows, upper), the p values summed in order: the
// step of every quadratic form through a factor of the inverse.
void transpose_factor_times(const double* U, const double* g, std::int32_t p, double* u);

}  // namespace kovdorv
