// Matrix decompositions: the symmetric eigen-decomposition of a packed
// matrix (Householder tridiagonalisation, implicit QL with a bisection
// fallback, inverse iteration, back-transformation, canonical bases for
// clusters and a sign convention), Householder QR with column pivoting, and
// the singular value decomposition. All work on caller-supplied arrays and
// allocate nothing.
#pragma once

#include <cstdint>

namespace kovdorv {

// ---- symmetric eigen-decomposition ------------------------------------------
// Eigenvalues of the packed symmetric a (order n, destroyed) into w in
// descending order, and, for k > 0, the eigenvectors of the k largest into z
// (k columns of n doubles, column j belongs to w[j]). work: 9n doubles.
// Returns 0; -1 after the bisection fallback; -10/-20/-30 (-11/-21/-31) when
// an eigenvector was accepted at reduced growth; 97 dependent cluster vectors;
// 98 the fallback delivered fewer than n values; 99 invalid arguments.
int32_t eigen_decompose(int32_t n, double* a, double* w, int32_t k, double* z, double* work);

// Tridiagonal form: d = t[0..n), e = t[n..2n) (e[i] couples i-1 and i,
// e[0] = 0), e2 = t[2n..3n) (squares; a 0 splits the matrix; e2[0] is the
// order flag: 0 ascending, 2 descending eigenvalue lists).
void tridiagonalize_packed(int32_t n, double* a, double* t);
int32_t solve_tridiagonal_ql(int32_t n, double* t, double* w, int32_t* tags, double* scratch);
// The count largest (count > 0, delivered descending) or |count| smallest
// eigenvalues by Sturm bisection; returns the number delivered.
int32_t bisect_tridiagonal(int32_t n, int32_t count, double eps1, double* t, double* w, int32_t* tags, double* scratch);
// Eigenvectors of the first k entries of w by inverse iteration; 0, -10,
// -20 or -30 (the weakest acceptance met). scratch: 5n doubles.
int32_t inverse_iterate_eigenvectors(int32_t n, int32_t k, const double* t, const double* w, int32_t* tags, double* z,
                                     double* scratch);
void apply_tridiagonal_reflectors(int32_t n, int32_t k, const double* a, double* z);
int32_t find_eigenvalue_clusters(int32_t n, int32_t k, const double* t, const double* w, double* z, double* scratch);
int32_t canonicalize_cluster_basis(int32_t c, int32_t n, const int32_t* members, int32_t* pivots, double tolerance,
                                   double* z, double* norms, double* reference, double* vector);
void fix_eigenvector_signs(int32_t n, int32_t k, double* z);

// ---- Householder QR ---------------------------------------------------------
// Factors the m x n row-major x (row stride ldx) and applies Q' to y (m x ny,
// row stride ldy; may be null). pivots (or null): 0 free, t > 0 leading
// position t, -t trailing position t; on return the input index of each
// column. Returns the number of deficient steps (remaining column norm <=
// tolerance), or -t when no column carries target position t.
int32_t compute_householder_qr(int32_t m, int32_t n, int32_t ny, int32_t ldx, int32_t ldy, int32_t* pivots,
                               double tolerance, double* x, double* y, double* diag, double* aux);

// ---- singular value decomposition -------------------------------------------
// A (m x n, row-major) = U W V'; U overwrites A, V is n x n, W descending and
// non-negative, e n doubles of scratch. 0, 1 (a superdiagonal element above
// sqrt(tol) remains) or ~k (value k did not converge in 50 sweeps).
int32_t compute_svd(int32_t m, int32_t n, double* A, double* V, double* W, double* e);
double bidiagonalize(int32_t m, int32_t n, double* A, double* V, double* W, double* e);
int32_t diagonalize_bidiagonal(int32_t m, int32_t n, double* A, double* V, double* W, double* e, double norm);
void normalize_eigenvectors(int32_t m, int32_t n, double* A, double* V, double* W);

}  // namespace kovdorv
