// Moving between packed symmetric storage and full square storage, and
// products of packed symmetric matrices, for the diagnostics and the
// curvature measures.
//
// A packed symmetric matrix of order n holds its lower triangle by rows,
// element (i, j), i >= j, at i(i+1)/2 + j; (i, j) with i < j reads (j, i).
// A full matrix is n*n doubles by rows. Every sum runs in one accumulator in
// ascending index order, so results repeat bit for bit. An order of 0 or less
// touches nothing. The result must not overlap an operand.
#pragma once

#include <cstdint>

namespace kovdorv {

// y := A x.
void multiply_packed_symmetric_vector(const double* A, const double* x, double* y, std::int32_t n);
// Full R := A B (a general product, not symmetric).
void multiply_packed_symmetric(const double* A, const double* B, double* R, std::int32_t n);
// Full F := A, both triangles written.
void unpack_packed_symmetric(const double* A, double* F, std::int32_t n);
// Packed A := the lower triangle of the full F (its upper triangle is not read).
void pack_full_matrix(const double* F, double* A, std::int32_t n);

}  // namespace kovdorv
