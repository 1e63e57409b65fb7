/*
 * Forwards the products to the numeric routines and converts between packed and full layouts by
 * walking the lower triangle.
 */
#include "module/diag/packed_kernels.h"

#include "module/numeric/packed.h"
#include "module/numeric/packed_extra.h"

namespace kovdorv {

void multiply_packed_symmetric_vector(const double* A, const double* x, double* y, std::int32_t n) {
  // x goes before A here; both are const double*, so swapping them would still compile.
  multiply_packed_symmetric_strided(x, A, y, 1, n);
}

void multiply_packed_symmetric(const double* A, const double* B, double* R, std::int32_t n) {
  multiply_packed_symmetric_full(A, B, R, n);
}

void unpack_packed_symmetric(const double* A, double* F, std::int32_t n) {
  for (idx_t i = 0; i < n; ++i) {
    const double* row = A + packed_size(i);
    // On the diagonal both targets are the same element.
    for (idx_t j = 0; j <= i; ++j) F[i * n + j] = F[j * n + i] = row[j];
  }
}

void pack_full_matrix(const double* F, double* A, std::int32_t n) {
  for (idx_t i = 0; i < n; ++i) {
    double* row = A + packed_size(i);
    for (idx_t j = 0; j <= i; ++j) row[j] = F[i * n + j];
  }
}

}  // namespace kovdorv
