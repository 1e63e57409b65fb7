/*
 * Checks the packed routines against plain triple-loop products of full matrices, and against
 * small integer cases whose results are exact. Data supplies the same pseudo-random matrices to
 * each test that builds one; a test packs them, runs a routine and compares the result with the
 * dense one. Many routines overwrite an argument, so inputs are copied or packed again before the
 * next call. Tolerances apply where rounding may differ between the two ways of summing, and exact
 * equality is used for the small integer cases.
 */
#include "module/numeric/packed_extra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "module/numeric/numeric_test_support.h"
#include "module/numeric/packed.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv {
namespace {

using Mat = std::vector<double>;

// The reference product uses neither packed storage nor the kernels under test. R must start at
// zero because the inner loop adds to it.
Mat dense_mul(const Mat& A, const Mat& B, int n) {
  Mat R(n * n, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) R[i * n + j] += A[i * n + k] * B[k * n + j];
  return R;
}
Mat transpose(const Mat& A, int n) {
  Mat T(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) T[j * n + i] = A[i * n + j];
  return T;
}
// Packed lower triangle of a full matrix, and the full form of a packed lower-triangular matrix.
Mat lower_full(const Mat& Lp, int n) {
  Mat L(n * n, 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) L[i * n + j] = Lp[get_packed_index(i, j)];
  return L;
}
// Looks only at the lower triangle of full, so the caller should pass a matrix known to be
// symmetric. The streamed indices name the element that failed.
void expect_packed_eq(const Mat& packed, const Mat& full, int n, double tol) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(packed[get_packed_index(i, j)], full[i * n + j], tol) << i << "," << j;
}

// Order 6 with a fixed seed, so a failure repeats. The constructor body relies on n already being
// set by its initializer.
struct Data {
  int n = 6;
  Mat A, B, Lp, L;  // A, B symmetric (full); Lp packed lower, L its full form
  Data() {
    std::mt19937_64 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    A = testing::random_spd(n, 1);
    B.assign(n * n, 0);
    // Each draw is stored on both sides of the diagonal, which makes B symmetric without making it
    // positive definite.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) B[i * n + j] = B[j * n + i] = u(g);
    Lp.assign(n * (n + 1) / 2, 0);
    for (auto& v : Lp) v = u(g);
    L = lower_full(Lp, n);
  }
};

TEST(PackedExtra, TracesAndTheirEdgeValues) {
  const Mat m3 = {1, 2, 3, 4, 5, 6};
  // The diagonal is at packed indices 0, 2 and 5: 1 + 3 + 6 = 10.
  EXPECT_EQ(compute_packed_trace(m3.data(), 3), 10);
  // Off-diagonal elements count twice: 1 + 9 + 36 + 2 * (4 + 16 + 25) = 136.
  EXPECT_EQ(compute_packed_trace_product(m3.data(), m3.data(), 3), 136);
  EXPECT_EQ(compute_packed_trace(m3.data(), 0), 0);
  Data d;
  const Mat Ap = testing::to_packed(d.A, d.n), Bp = testing::to_packed(d.B, d.n);
  const Mat AB = dense_mul(d.A, d.B, d.n);
  double tr = 0;
  for (int i = 0; i < d.n; ++i) tr += AB[i * d.n + i];
  EXPECT_NEAR(compute_packed_trace_product(Ap.data(), Bp.data(), d.n), tr, 1e-12);
}

TEST(PackedExtra, CongruenceTransforms) {
  Data d;
  const int n = d.n;
  Mat work(n * n);
  // Both references are formed from the full matrices before any packed transform runs.
  const Mat LVLt = dense_mul(dense_mul(d.L, d.A, n), transpose(d.L, n), n);
  const Mat LtVL = dense_mul(dense_mul(transpose(d.L, n), d.A, n), d.L, n);
  Mat V = testing::to_packed(d.A, n);
  transform_packed_congruence(d.Lp.data(), V.data(), n, work.data());
  expect_packed_eq(V, LVLt, n, 1e-12);
  // The first transform replaced V, so it is packed again from A.
  V = testing::to_packed(d.A, n);
  transform_packed_congruence_transposed(d.Lp.data(), V.data(), n, work.data());
  expect_packed_eq(V, LtVL, n, 1e-12);
  // A banded factor with its profile gives the same as without one.
  Mat band = d.Lp;
  std::vector<uint32_t> profile(n);
  for (int i = 0; i < n; ++i) {
    // Rows 0 and 1 keep 1 and 2 columns, later rows their last 2. The starts are 0, 0, 1, 2, 3, 4
    // and never move left, as the early stop of the transposed transform needs.
    profile[i] = i < 2 ? i + 1 : 2;
    // Zeroes whatever the profile leaves out: in row 3, columns 0 and 1 go while 2 and 3 stay.
    // Otherwise the call without a profile would use elements that the other one skips.
    for (int j = 0; j <= i; ++j)
      if (j < i - 1) band[get_packed_index(i, j)] = 0;
  }
  Mat V1 = testing::to_packed(d.A, n), V2 = V1, V3 = V1, V4 = V1;
  transform_packed_congruence(band.data(), V1.data(), n, work.data());
  transform_packed_congruence_profile(band.data(), V2.data(), n, work.data(), profile.data());
  transform_packed_congruence_transposed(band.data(), V3.data(), n, work.data());
  transform_packed_congruence_transposed_profile(band.data(), V4.data(), n, work.data(), profile.data());
  for (size_t i = 0; i < V1.size(); ++i) {
    EXPECT_NEAR(V1[i], V2[i], 1e-13);
    EXPECT_NEAR(V3[i], V4[i], 1e-13);
  }
  // Identity and 2I.
  Mat I = {1, 0, 1, 0, 0, 1}, twoI = {2, 0, 2, 0, 0, 2}, W = {1, 2, 3, 4, 5, 6}, w3(9);
  Mat W1 = W;
  // The packed identity has its ones at indices 0, 2 and 5, and transforming by it must return W
  // exactly.
  transform_packed_congruence(I.data(), W1.data(), 3, w3.data());
  EXPECT_EQ(W1, W);
  // W1 still equals W here, and (2I) W (2I) = 4W, hence 4 to 24 in steps of 4.
  transform_packed_congruence(twoI.data(), W1.data(), 3, w3.data());
  EXPECT_EQ(W1, (Mat{4, 8, 12, 16, 20, 24}));
  // B := A B A.
  Mat Bp = testing::to_packed(d.B, n);
  // The temporary packed A lives until the end of the full expression, so its data pointer stays
  // valid throughout the call.
  sandwich_packed_symmetric(testing::to_packed(d.A, n).data(), Bp.data(), n, work.data());
  expect_packed_eq(Bp, dense_mul(dense_mul(d.A, d.B, n), d.A, n), n, 1e-11);
}

TEST(PackedExtra, TriangularAndSymmetricProducts) {
  Data d;
  const int n = d.n;
  Mat LLt = d.Lp;
  // Works in place, so LLt begins as a copy and d.Lp stays available for the next product.
  multiply_packed_lower_by_transpose(LLt.data(), n);
  expect_packed_eq(LLt, dense_mul(d.L, transpose(d.L, n), n), n, 1e-13);
  Mat LtL = d.Lp;
  multiply_packed_transpose_by_lower(LtL.data(), n);
  expect_packed_eq(LtL, dense_mul(transpose(d.L, n), d.L, n), n, 1e-13);
  Mat small = {1, 2, 3};
  multiply_packed_lower_by_transpose(small.data(), 2);
  // For rows (1) and (2, 3), the last row becomes 2 * 1 = 2 and 2 * 2 + 3 * 3 = 13.
  EXPECT_EQ(small, (Mat{1, 2, 13}));

  const Mat Ap = testing::to_packed(d.A, n), Bp = testing::to_packed(d.B, n);
  Mat R(n * n);
  multiply_packed_symmetric_full(Ap.data(), Bp.data(), R.data(), n);
  const Mat AB = dense_mul(d.A, d.B, n);
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(R[i], AB[i], 1e-12);
  Mat S(n * (n + 1) / 2);
  square_packed_symmetric(Ap.data(), S.data(), n);
  expect_packed_eq(S, dense_mul(d.A, d.A, n), n, 1e-10);
  // S still holds A squared; the routine stores rather than adds, so no reset is needed.
  symmetrize_packed_product(Ap.data(), Bp.data(), S.data(), n);
  // The expected A B + B A is built from two dense products.
  Mat sym = AB;
  const Mat BA = dense_mul(d.B, d.A, n);
  for (int i = 0; i < n * n; ++i) sym[i] += BA[i];
  expect_packed_eq(S, sym, n, 1e-11);
  multiply_packed_symmetric_by_lower(Ap.data(), d.Lp.data(), R.data(), n);
  const Mat AL = dense_mul(d.A, d.L, n);
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(R[i], AL[i], 1e-12);
  // Y := X L with X of 2 rows.
  Mat X(2 * n), Y(2 * n);
  for (int i = 0; i < 2 * n; ++i) X[i] = std::cos(i);
  multiply_rows_by_packed_lower(X.data(), d.Lp.data(), Y.data(), 2, n);
  for (int r = 0; r < 2; ++r)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      // The reference sums over all k and lets the explicit zeros of the full L drop out, while
      // the routine starts at k = j.
      for (int k = 0; k < n; ++k) s += X[r * n + k] * d.L[k * n + j];
      EXPECT_NEAR(Y[r * n + j], s, 1e-13);
    }
  const Mat G = {1, 2, 3, 4, 5, 6}, H = {1, 0, 2, 1, 0, 3};
  Mat GH(4);
  multiply_general_matrices(G.data(), H.data(), GH.data(), 2, 3, 2);
  // The first row is 1 + 4 + 0 = 5 and 0 + 2 + 9 = 11.
  EXPECT_EQ(GH, (Mat{5, 11, 14, 23}));
}

TEST(PackedExtra, FormsCrossProductsAndUpdates) {
  testing::NumericHost host;
  Data d;
  const int n = d.n;
  const Mat Ap = testing::to_packed(d.A, n);
  Mat x(2 * n), y(n);
  // Every third element is zero, which exercises the branches that skip zero coefficients. The 12
  // values serve as a vector of stride 2, as two rows of 6 and as a 6 x 2 matrix.
  for (int i = 0; i < 2 * n; ++i) x[i] = i % 3 == 0 ? 0.0 : std::sin(i);
  // Dense u' A v with a separate stride for each vector; the expected values of the forms below
  // come from it.
  auto quad = [&](const double* u, int incu, const double* v, int incv) {
    double s = 0;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) s += u[i * incu] * d.A[i * n + j] * v[j * incv];
    return s;
  };
  multiply_packed_symmetric_strided(x.data(), Ap.data(), y.data(), 2, n);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int j = 0; j < n; ++j) s += d.A[i * n + j] * x[2 * j];
    EXPECT_NEAR(y[i], s, 1e-12);
  }
  EXPECT_NEAR(compute_full_quadratic_form(x.data(), d.A.data(), n, 2), quad(x.data(), 2, x.data(), 2), 1e-11);
  EXPECT_NEAR(compute_packed_bilinear_form(x.data(), x.data() + n, Ap.data(), n), quad(x.data(), 1, x.data() + n, 1),
              1e-11);
  // X (n x 2): trace(X'AX) and the column forms; rows of a 2 x n matrix.
  EXPECT_NEAR(compute_packed_trace_quadratic(x.data(), Ap.data(), n, 2),
              quad(x.data(), 2, x.data(), 2) + quad(x.data() + 1, 2, x.data() + 1, 2), 1e-11);
  // S is a packed matrix of order 2. work holds A times one column of X, so it needs as many
  // elements as X has rows.
  Mat S(3), work(n);
  compute_column_quadratic_forms(x.data(), Ap.data(), S.data(), n, 2, work.data(), 0);
  EXPECT_NEAR(S[0], quad(x.data(), 2, x.data(), 2), 1e-11);
  // S[1] is element (1, 0), the form that pairs column 1 with column 0.
  EXPECT_NEAR(S[1], quad(x.data() + 1, 2, x.data(), 2), 1e-11);
  EXPECT_NEAR(S[2], quad(x.data() + 1, 2, x.data() + 1, 2), 1e-11);
  // Scale 0 overwrites the column forms left in S by the previous call.
  compute_row_quadratic_forms(x.data(), Ap.data(), S.data(), 2, n, 0);
  EXPECT_NEAR(S[1], quad(x.data() + n, 1, x.data(), 1), 1e-11);
  const double before = S[2];
  compute_row_quadratic_forms(x.data(), Ap.data(), S.data(), 2, n, 2);
  // S[2] already holds the form once and scale 2 adds it twice more.
  EXPECT_NEAR(S[2], 3 * before, 1e-10);
  EXPECT_NEAR(compute_common_strided_dot(x.data(), y.data(), 3, 2), x[0] * y[0] + x[2] * y[2] + x[4] * y[4], 1e-15);
  EXPECT_NEAR(compute_two_strided_dot(x.data(), y.data(), 2, 3, 1), x[0] * y[0] + x[3] * y[1], 1e-15);
  // Cross products of a 3 x 2 matrix.
  const Mat X = {1, 2, 3, 4, 5, 6};
  Mat XtX(3, 1), XXt(6, 0);
  accumulate_column_cross_products(X.data(), 3, 2, XtX.data());
  // XtX starts at 1 to show that the products are added: 1 + (1 + 9 + 25) = 36, 1 + (2 + 12 + 30)
  // = 45, 1 + (4 + 16 + 36) = 57.
  EXPECT_EQ(XtX, (Mat{36, 45, 57}));
  accumulate_row_cross_products(X.data(), 3, 2, XXt.data());
  EXPECT_EQ(XXt, (Mat{5, 11, 25, 17, 39, 61}));
  // Outer products.
  Mat P = {1, 0, 1};
  const Mat v = {2, 0};
  EXPECT_EQ(add_scaled_outer_product(v.data(), 2, 0, P.data()), 0);
  EXPECT_EQ(P, (Mat{1, 0, 1}));
  // Element (0, 0) gains 0.5 * 2 * 2 = 2; the zero in v leaves row 1 alone.
  EXPECT_EQ(add_scaled_outer_product(v.data(), 2, 0.5, P.data()), 1);
  EXPECT_EQ(P, (Mat{3, 0, 1}));
  EXPECT_EQ(add_outer_product(v.data(), 2, P.data()), 1);
  EXPECT_EQ(P, (Mat{7, 0, 1}));
  // An empty update still reports 1, unlike a zero factor.
  EXPECT_EQ(add_outer_product(v.data(), 0, P.data()), 1);
  Mat F(4, 0);
  add_outer_product_full(v.data(), v.data(), F.data(), 2, 2);
  EXPECT_EQ(F, (Mat{4, 0, 0, 0}));
  // The small cases cover both ends of rows 0 to 2. The last is 3162 * 3163 / 2 + 3 = 5000706.
  for (auto [k, r, c] : {std::tuple{0, 0, 0}, std::tuple{1, 1, 0}, std::tuple{2, 1, 1}, std::tuple{3, 2, 0},
                         std::tuple{4, 2, 1}, std::tuple{5, 2, 2}, std::tuple{5000706, 3162, 3}}) {
    // The -1 presets would show an output that was never stored.
    int64_t col = -1, row = -1;
    EXPECT_EQ(packed_index_to_row_column(k, &col, &row), r);
    EXPECT_EQ(row, r);
    EXPECT_EQ(col, c);
  }
  EXPECT_TRUE(host.raised.empty());
}

}  // namespace
}  // namespace kovdorv
