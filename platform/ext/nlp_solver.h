// The nonlinear-solver extension "qzhept": a trust-region Newton minimiser
// with the exact Hessian, on R^n or on the unit sphere for scale-invariant
// objectives. The contract (records, callbacks, statuses) is in
// module/abi/nlp_solver_ext.h.
#pragma once

#include <cstdint>

#include "module/abi/nlp_solver_ext.h"

namespace kov {

// A new extension object (release frees it); null never.
kovdorv::HostExtension* make_nlp_solver_extension();

// The trust-region subproblem: minimise g's + s'Hs/2 over ||s|| <= radius,
// for a symmetric H of order m (full, m*m doubles; only read). Writes s (m
// doubles) and returns the predicted decrease -(g's + s'Hs/2), or a negative
// number when the eigen-decomposition fails. Exposed for tests.
double solve_trust_region_step(const double* H, const double* g, int32_t m, double radius, double* s);

}  // namespace kov
