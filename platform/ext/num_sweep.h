// The host's serial sweep service: one sweep step on a packed symmetric
// matrix (lower triangle by rows), with the pivot-status letters.
#pragma once

#include <cstdint>

namespace kov {

// One step on pivot k of the packed matrix A of order n. Skipped (nothing
// changes) when step_tol >= 0 and A(k,k) <= step_tol, or step_tol < 0 and
// |A(k,k)| <= -step_tol. Otherwise A(k,k) becomes 1/d, the pivot row and
// column are scaled, every other element gets its rank-one correction with
// the sign that the swept states of its row and column call for, and
// status[k] flips ('1' <-> '0'; any other letter becomes '1'). work holds at
// least n doubles. Returns 1 when the step was made, 0 when skipped or k is
// out of range.
//
// The arithmetic is exactly that of the module's threaded step (pivot row
// copied with signs, then A(i,m) -= copy[m] * scaled[i]), so both give the
// same bits.
int num_sweep_step(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double step_tol);

}  // namespace kov
