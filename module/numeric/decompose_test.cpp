/*
 * Tests the eigen-decomposition, the pivoted Householder QR and the SVD against LAPACK, closed
 * forms and the defining matrix identities. The run helpers copy the input before the destructive
 * call and return the results by value, so a test still holds the original matrix for its checks.
 * Eigenvectors are stored one after another, while the QR and SVD matrices are row-major, which
 * decides the index order in the loops. The test that calls the tridiagonal routines directly
 * keeps the order they depend on: reduce, find values, iterate vectors, transform back, fix signs.
 */
#include "module/numeric/decompose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

using testing::to_packed;

// Draws the lower triangle and writes each value to both mirror positions, so the matrix is
// exactly symmetric and not just up to rounding.
std::vector<double> random_symmetric(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> a(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = u(g);
  return a;
}

// Takes the matrix by value because dsyev overwrites it. The row-major layout needs no
// transposing, since a symmetric matrix reads the same by columns, and the ascending result is
// reversed to match eigen_decompose.
std::vector<double> lapack_eigenvalues_desc(std::vector<double> a, int n) {
  std::vector<double> w(n);
  int lwork = 64 * n, info = 0;
  std::vector<double> work(lwork);
  dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
  std::reverse(w.begin(), w.end());
  return w;
}

// w holds all n eigenvalues even when fewer vectors were asked for; vector j occupies z[j * n] to
// z[j * n + n - 1].
struct Eigen {
  std::vector<double> w, z;
  int32_t rc;
};
Eigen run_eigen(const std::vector<double>& full, int n, int k) {
  Eigen r;
  std::vector<double> a = to_packed(full, n), work(9 * n);
  r.w.assign(n, 0);
  // One column is allocated even for k = 0, so z.data() points at real storage in an
  // eigenvalues-only call.
  r.z.assign(static_cast<size_t>(n) * (k > 0 ? k : 1), 0);
  r.rc = eigen_decompose(n, a.data(), r.w.data(), k, r.z.data(), work.data());
  return r;
}

// Residual |A z - w z|, orthonormality and the sign rule of every vector.
void check_vectors(const std::vector<double>& A, int n, const Eigen& r, int k, double tol) {
  for (int j = 0; j < k; ++j) {
    const double* zj = r.z.data() + j * n;
    for (int i = 0; i < n; ++i) {
      double s = 0;
      for (int c = 0; c < n; ++c) s += A[i * n + c] * zj[c];
      EXPECT_NEAR(s, r.w[j] * zj[i], tol) << "vector " << j;
    }
    // l runs up to and including j, which tests the unit length once and each pair of vectors
    // once.
    for (int l = 0; l <= j; ++l) {
      double d = 0;
      for (int i = 0; i < n; ++i) d += zj[i] * r.z[l * n + i];
      EXPECT_NEAR(d, l == j ? 1.0 : 0.0, tol);
    }
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += zj[i];
    // A sum within the margin is zero up to rounding and its sign says nothing; such vectors fall
    // under the first-dominant-component rule tested further down.
    if (std::fabs(sum) >= kTieMargin) {
      EXPECT_GT(sum, 0);
    }
  }
}

TEST(Eigen, AgreesWithLapackOnRandomMatrices) {
  testing::NumericHost host;
  for (int n : {2, 5, 12, 40}) {
    const std::vector<double> A = random_symmetric(n, 30 + n);
    const Eigen r = run_eigen(A, n, n);
    EXPECT_EQ(r.rc, 0);
    const std::vector<double> want = lapack_eigenvalues_desc(A, n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(r.w[i], want[i], 1e-13 * n);
    check_vectors(A, n, r, n, 1e-12 * n);
  }
  EXPECT_TRUE(host.raised.empty());
}

TEST(Eigen, ClosedFormsAndClusters) {
  testing::NumericHost host;
  {  // tridiag(-1, 2, -1): 2 - 2 cos(k pi / (n + 1))
    const int n = 10;
    std::vector<double> A(n * n, 0);
    for (int i = 0; i < n; ++i) {
      A[i * n + i] = 2;
      if (i > 0) A[i * n + i - 1] = A[(i - 1) * n + i] = -1;
    }
    const Eigen r = run_eigen(A, n, 3);
    EXPECT_EQ(r.rc, 0);
    // The formula ascends in its index while w descends, hence n + 1 - k: for k = 1 it gives 2 - 2
    // cos(10 pi / 11), about 3.919, the largest value. All ten values are checked although three
    // vectors were requested.
    for (int k = 1; k <= n; ++k) EXPECT_NEAR(r.w[k - 1], 2 - 2 * std::cos((n + 1 - k) * M_PI / (n + 1)), 1e-14);
    check_vectors(A, n, r, 3, 1e-13);
  }
  {  // 2 on the diagonal, 1 elsewhere: 4, 1, 1; the double root gets an echelon basis
    const std::vector<double> A = {2, 1, 1, 1, 2, 1, 1, 1, 2};
    const Eigen r = run_eigen(A, 3, 3);
    EXPECT_EQ(r.rc, 0);
    EXPECT_NEAR(r.w[0], 4, 1e-14);
    EXPECT_NEAR(r.w[1], 1, 1e-14);
    EXPECT_NEAR(r.w[2], 1, 1e-14);
    check_vectors(A, 3, r, 3, 1e-13);
    // Canonical: the second vector of the cluster is zero at the first one's pivot
    // (its largest coordinate), whatever basis inverse iteration produced.
    const double* z1 = r.z.data() + 3;
    const double* z2 = r.z.data() + 6;
    int piv = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(z1[i]) > std::fabs(z1[piv])) piv = i;
    EXPECT_EQ(z2[piv], 0.0);
  }
  {  // diagonal with a repeated value in rows 1 and 3: unit vectors, row 1 first
    const std::vector<double> A = {5, 0, 0, 0, 0, 3, 0, 0, 0, 0, 7, 0, 0, 0, 0, 3};
    const Eigen r = run_eigen(A, 4, 4);
    EXPECT_EQ(r.rc, 0);
    // Exact comparison is possible because the matrix is already diagonal: 7 comes from row 2, 5
    // from row 0 and the two 3s from rows 1 and 3, and the unit vectors below follow that order.
    EXPECT_EQ(r.w, (std::vector<double>{7, 5, 3, 3}));
    const std::vector<double> want = {0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(r.z, want);
  }
  {  // a vector summing to zero takes the sign of its first dominant component
    const std::vector<double> A = {0, 1, 1, 0};
    const Eigen r = run_eigen(A, 2, 2);
    // The eigenvalues are 1 and -1, so z[2] and z[3] form the vector of -1. Its components cancel,
    // so the sum cannot fix the sign and the first one must come out positive.
    EXPECT_NEAR(r.z[2], M_SQRT1_2, 1e-15);
    EXPECT_NEAR(r.z[3], -M_SQRT1_2, 1e-15);
  }
  {  // order 1, and eigenvalues only
    const Eigen r = run_eigen({-3}, 1, 1);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.w[0], -3);
    EXPECT_EQ(r.z[0], 1);
    const Eigen v = run_eigen(random_symmetric(6, 1), 6, 0);
    EXPECT_EQ(v.rc, 0);
  }
  // Order 0, vectors requested without storage, and more vectors than the order are refused; the
  // last check shows that the refusal comes before the matrix is overwritten.
  std::vector<double> a = {1}, w(1), work(9);
  EXPECT_EQ(eigen_decompose(0, a.data(), w.data(), 0, nullptr, work.data()), 99);
  EXPECT_EQ(eigen_decompose(1, a.data(), w.data(), 1, nullptr, work.data()), 99);
  EXPECT_EQ(eigen_decompose(1, a.data(), w.data(), 2, w.data(), work.data()), 99);
  EXPECT_EQ(a[0], 1);  // untouched
}

// The bisection fallback and the inverse iteration, called directly on a
// tridiagonal form.
TEST(Eigen, BisectionAndInverseIteration) {
  testing::NumericHost host;
  const int n = 9;
  const std::vector<double> A = random_symmetric(n, 77);
  std::vector<double> a = to_packed(A, n), t(3 * n), t_copy;
  tridiagonalize_packed(n, a.data(), t.data());
  // bisect_tridiagonal stores its order flag in t[2n], so a copy is kept and restored before the
  // next bisection of this matrix.
  t_copy = t;
  const std::vector<double> want = lapack_eigenvalues_desc(A, n);
  std::vector<double> w(n), scratch(5 * n);
  std::vector<int32_t> tags(n);
  EXPECT_EQ(bisect_tridiagonal(n, n, 0.0, t.data(), w.data(), tags.data(), scratch.data()), n);
  EXPECT_EQ(t[2 * n], 2.0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], want[i], 1e-13);
  // The three smallest, ascending.
  t = t_copy;
  std::vector<double> w3(n);
  EXPECT_EQ(bisect_tridiagonal(n, -3, 0.0, t.data(), w3.data(), tags.data(), scratch.data()), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(w3[i], want[n - 1 - i], 1e-13);
  EXPECT_EQ(t[2 * n], 0.0);
  t = t_copy;
  EXPECT_EQ(bisect_tridiagonal(n, 0, 0.0, t.data(), w3.data(), tags.data(), scratch.data()), 0);
  // Vectors of the bisection's values, taken back to the packed matrix.
  t = t_copy;
  // The full bisection is run again because inverse iteration needs values, tags and t from the
  // same run, and the calls above left those of other requests.
  bisect_tridiagonal(n, n, 0.0, t.data(), w.data(), tags.data(), scratch.data());
  Eigen r;
  r.w = w;
  r.z.assign(n * n, 0);
  EXPECT_EQ(inverse_iterate_eigenvectors(n, n, t.data(), w.data(), tags.data(), r.z.data(), scratch.data()), 0);
  // The vectors so far belong to the tridiagonal matrix. The reflectors that tridiagonalize_packed
  // left in a carry them back to A, and the signs are fixed last because check_vectors tests the
  // sums of the final components.
  apply_tridiagonal_reflectors(n, n, a.data(), r.z.data());
  fix_eigenvector_signs(n, n, r.z.data());
  check_vectors(A, n, r, n, 1e-12);
  // All couplings zero: every block has one element.
  std::vector<double> diag_t = {3, -1, 2, 0, 0, 0, 0, 0, 0}, wd(3), zd(9);
  std::vector<int32_t> td(3);
  EXPECT_EQ(bisect_tridiagonal(3, 3, 0.0, diag_t.data(), wd.data(), td.data(), scratch.data()), 3);
  EXPECT_EQ(wd, (std::vector<double>{3, 2, -1}));
  EXPECT_EQ(inverse_iterate_eigenvectors(3, 3, diag_t.data(), wd.data(), td.data(), zd.data(), scratch.data()), 0);
  EXPECT_EQ(zd, (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 1, 0}));
  // An eigenvalue at zero.
  std::vector<double> zero_t = {1, 1, 0, 1, 0, 1};  // [[1, 1], [1, 1]]: 2 and 0
  std::vector<double> wz(2);
  std::vector<int32_t> tz(2);
  EXPECT_EQ(bisect_tridiagonal(2, 2, 0.0, zero_t.data(), wz.data(), tz.data(), scratch.data()), 2);
  EXPECT_NEAR(wz[0], 2, 1e-15);
  EXPECT_NEAR(wz[1], 0.0, 3e-16);
}

TEST(HouseholderQr, FactorsAndRotatesY) {
  testing::NumericHost host;
  const int m = 9, n = 5, ny = 2;
  std::mt19937_64 g(11);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> X(m * n), Y(m * ny);
  for (auto& v : X) v = u(g);
  for (auto& v : Y) v = u(g);
  std::vector<double> x = X, y = Y, diag(n), aux(n);
  EXPECT_EQ(compute_householder_qr(m, n, ny, n, ny, nullptr, 1e-15, x.data(), y.data(), diag.data(), aux.data()), 0);
  // R is assembled from two places, its diagonal from diag and the rest from the upper part of x.
  // The lambda captures diag by reference, so it has to be used before the pivoted call overwrites
  // that array.
  auto R = [&](int i, int j) { return i == j ? diag[i] : (j > i ? x[i * n + j] : 0.0); };
  // R'R = X'X and R' (Q'Y)[0:n] = X'Y.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      double rr = 0, xx = 0;
      for (int k = 0; k < n; ++k) rr += R(k, i) * R(k, j);
      for (int k = 0; k < m; ++k) xx += X[k * n + i] * X[k * n + j];
      EXPECT_NEAR(rr, xx, 1e-13);
    }
    for (int v = 0; v < ny; ++v) {
      double ry = 0, xy = 0;
      for (int k = 0; k < n; ++k) ry += R(k, i) * y[k * ny + v];
      for (int k = 0; k < m; ++k) xy += X[k * n + i] * Y[k * ny + v];
      EXPECT_NEAR(ry, xy, 1e-13);
    }
  }
  // With free pivots: |R(i, i)| as LAPACK's pivoted QR has them.
  std::vector<double> xp = X;
  std::vector<int32_t> piv(n, 0);
  EXPECT_EQ(compute_householder_qr(m, n, 0, n, 0, piv.data(), 1e-15, xp.data(), nullptr, diag.data(), aux.data()), 0);
  std::vector<double> colmajor(m * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) colmajor[j * m + i] = X[i * n + j];
  std::vector<int> jpvt(n, 0);
  std::vector<double> tau(n), work(256);
  int lwork = 256, info = 0;
  dgeqp3_(&m, &n, colmajor.data(), &m, jpvt.data(), tau.data(), work.data(), &lwork, &info);
  for (int i = 0; i < n; ++i) {
    // The sign of a diagonal element depends on how the reflector is chosen, so magnitudes are
    // compared. jpvt counts columns from 1 and piv from 0, hence the - 1 below.
    EXPECT_NEAR(std::fabs(diag[i]), std::fabs(colmajor[i * m + i]), 1e-13);
    EXPECT_EQ(piv[i], jpvt[i] - 1);
  }
}

TEST(HouseholderQr, DeficiencyAndPivotGroups) {
  testing::NumericHost host;
  const int m = 4, n = 3;
  // Column 1 is zero.
  std::vector<double> x = {1, 0, 2, 3, 0, 1, 5, 0, 4, 1, 0, 1}, diag(n), aux(n);
  // Without pivots the zero column stays in place: its step is the one deficiency and leaves a
  // zero diagonal element, and the factorisation still goes on to column 2.
  EXPECT_EQ(compute_householder_qr(m, n, 0, n, 0, nullptr, 1e-15, x.data(), nullptr, diag.data(), aux.data()), 1);
  EXPECT_EQ(diag[1], 0);
  EXPECT_EQ(x[1 * n + 1], 0);
  EXPECT_NE(diag[2], 0);
  // With pivots the zero column moves to the end and is counted last.
  std::vector<double> xp = {1, 0, 2, 3, 0, 1, 5, 0, 4, 1, 0, 1};
  std::vector<int32_t> piv = {1, 0, 0};  // column 0 leads
  EXPECT_EQ(compute_householder_qr(m, n, 0, n, 0, piv.data(), 1e-15, xp.data(), nullptr, diag.data(), aux.data()), 1);
  EXPECT_EQ(piv, (std::vector<int32_t>{0, 2, 1}));
  EXPECT_EQ(diag[2], 0);
  // Trailing group and an inconsistent array.
  std::vector<double> xt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0, 2};
  std::vector<int32_t> pt = {-3, 0, 0};
  EXPECT_EQ(compute_householder_qr(m, n, 0, n, 0, pt.data(), 1e-15, xt.data(), nullptr, diag.data(), aux.data()), 0);
  EXPECT_EQ(pt[2], 0);
  // Column 0 asks for leading position 2 while no column carries 1, so the result is -1 for the
  // missing position.
  std::vector<int32_t> bad = {2, 0, 0};  // position 1 has no column
  EXPECT_EQ(compute_householder_qr(m, n, 0, n, 0, bad.data(), 1e-15, xt.data(), nullptr, diag.data(), aux.data()), -1);
  // Equal norms: the last of them is taken first.
  std::vector<double> eq = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int32_t> pe = {0, 0, 0};
  compute_householder_qr(m, n, 0, n, 0, pe.data(), 1e-15, eq.data(), nullptr, diag.data(), aux.data());
  EXPECT_EQ(pe[0], 1);
  EXPECT_EQ(compute_householder_qr(0, n, 0, n, 0, nullptr, 1e-15, eq.data(), nullptr, diag.data(), aux.data()), 0);
}

struct Svd {
  std::vector<double> U, V, W;
  int32_t rc;
};
Svd run_svd(const std::vector<double>& A, int m, int n) {
  Svd s;
  s.U = A;
  s.V.assign(n * n, 0);
  s.W.assign(n, 0);
  std::vector<double> e(n);
  s.rc = compute_svd(m, n, s.U.data(), s.V.data(), s.W.data(), e.data());
  return s;
}

TEST(Svd, AgreesWithLapackAndReconstructs) {
  testing::NumericHost host;
  for (auto [m, n] : {std::pair{7, 5}, std::pair{6, 6}, std::pair{30, 12}}) {
    std::mt19937_64 g(m * 100 + n);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> A(m * n);
    for (auto& v : A) v = u(g);
    const Svd s = run_svd(A, m, n);
    ASSERT_EQ(s.rc, 0);
    std::vector<double> cm(m * n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) cm[j * m + i] = A[i * n + j];
    std::vector<double> sv(n), work(1024);
    int lwork = 1024, info = 0, one = 1;
    dgesvd_("N", "N", &m, &n, cm.data(), &m, sv.data(), nullptr, &one, nullptr, &one, work.data(), &lwork, &info);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(s.W[i], sv[i], 1e-14 * n);
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) {
        double r = 0;
        // Row i of U, the singular values and row j of V rebuild A(i, j). V itself is stored, not
        // its transpose, so the column index k comes last in both.
        for (int k = 0; k < n; ++k) r += s.U[i * n + k] * s.W[k] * s.V[j * n + k];
        EXPECT_NEAR(r, A[i * n + j], 1e-13 * n);
      }
    for (int a = 0; a < n; ++a)
      for (int b = 0; b < n; ++b) {
        double uu = 0, vv = 0;
        for (int i = 0; i < m; ++i) uu += s.U[i * n + a] * s.U[i * n + b];
        for (int i = 0; i < n; ++i) vv += s.V[i * n + a] * s.V[i * n + b];
        EXPECT_NEAR(uu, a == b, 1e-13 * n);
        EXPECT_NEAR(vv, a == b, 1e-13 * n);
      }
    for (int j = 0; j < n; ++j) {  // the sign rule: U and V columns sum to a positive number
      double sum = 0;
      for (int i = 0; i < m; ++i) sum += s.U[i * n + j];
      for (int i = 0; i < n; ++i) sum += s.V[i * n + j];
      if (std::fabs(sum) >= kTieMargin) {
        EXPECT_GT(sum, 0);
      }
    }
  }
}

TEST(Svd, SmallCases) {
  testing::NumericHost host;
  {
    const Svd s = run_svd({1, 0, 0, 1}, 2, 2);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.W, (std::vector<double>{1, 1}));
    EXPECT_EQ(s.U, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(s.V, (std::vector<double>{1, 0, 0, 1}));
  }
  {
    const Svd s = run_svd({1, 0, 0, 3}, 2, 2);
    // The values have to be sorted downwards, so the columns of U and V are exchanged together
    // with them.
    EXPECT_EQ(s.W, (std::vector<double>{3, 1}));
    EXPECT_EQ(s.U, (std::vector<double>{0, 1, 1, 0}));
    EXPECT_EQ(s.V, (std::vector<double>{0, 1, 1, 0}));
  }
  {
    const Svd s = run_svd({0, 1, 1, 0}, 2, 2);
    // Both singular values are 1, so the vectors are not unique, and the test checks the product U
    // W V' instead of fixed entries.
    EXPECT_EQ(s.W, (std::vector<double>{1, 1}));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        double r = 0;
        for (int k = 0; k < 2; ++k) r += s.U[i * 2 + k] * s.W[k] * s.V[j * 2 + k];
        EXPECT_NEAR(r, i != j ? 1.0 : 0.0, 1e-15);
      }
  }
  {  // rank one
    const Svd s = run_svd({1, 2, 2, 4}, 2, 2);
    // The matrix is 5 times the outer product of (1, 2) / sqrt(5) with itself, which gives the
    // value 5 and the same first column in U and V.
    EXPECT_NEAR(s.W[0], 5, 1e-14);
    EXPECT_LT(s.W[1], 1e-14);
    EXPECT_NEAR(s.U[0], 1 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(s.U[2], 2 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(s.V[0], 1 / std::sqrt(5.0), 1e-15);
    EXPECT_NEAR(s.V[2], 2 / std::sqrt(5.0), 1e-15);
  }
  {
    const Svd s = run_svd({0, 0, 0, 0}, 2, 2);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.W, (std::vector<double>{0, 0}));
  }
}

}  // namespace
}  // namespace kovdorv
