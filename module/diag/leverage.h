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

}  // namespace kovdorv
