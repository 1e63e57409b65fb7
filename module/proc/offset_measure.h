// The relative offset of a least-squares fit, computed from an orthogonal
// factorisation of the weighted Jacobian instead of from its cross products.
//
// At parameters x with residuals r = y - f(x), weights w and Jacobian J, the
// relative offset is
//
//   R = || P r || / || r ||,   P the projection onto the columns of W^1/2 J,
//
// measured in the weighted norm: how far the Gauss-Newton step would still
// move the fitted values, relative to the residual. R is 0 at a stationary
// point of the sum of squares and at most 1.
//
// Computed from the cross products J'WJ, the measure carries the rounding
// of a matrix whose condition number is the square of the Jacobian's, and a
// fit that has reached the last digit of its sum of squares can still show an
// R of 1e-9. Here the rows [w^1/2 J_i, w^1/2 r_i] are reduced into a
// triangular factor T = [[R11, z], [0, rho]] by orthogonal transformations
// (no cross products formed), and R = ||z|| / sqrt(||z||^2 + rho^2). The rows
// are taken in blocks of 256: each block, stacked under the triangle, is
// reduced by one Householder reflection per column (factored_step.h), which
// the pass over the observations does in the same loop as its sums.
//
// A column of J that is (numerically) a combination of the others is left
// out, by the rule the pivoted sweep of J'WJ applies (solve_factored_step):
// its remaining part is at most sqrt(tolerance) times its length. The step
// never moves along such a column, so the measure must not wait for it
// either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "module/optim/jacobian_factor.h"
#include "module/proc/pass.h"

namespace kovdorv {

// One pass over `source` at `params` that adds the weighted rows of the
// observations the fit uses (the same acceptance rule as every pass) to
// `factor`, which must be empty and of order p. False when the rows are no
// least-squares problem (a loss of the program's own, or cross-product
// weights of its own).
bool factor_jacobian(ObservationSource& source, const double* params, std::int32_t p, JacobianFactor& factor);

// One pass over `source` at `params` that factors the weighted Jacobian of
// the observations the fit uses (the same acceptance rule as every pass) and
// returns their relative offset; NaN when no observation was used.
double relative_offset_pass(ObservationSource& source, const double* params, std::int32_t p, double tolerance);

}  // namespace kovdorv
