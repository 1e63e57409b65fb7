// Restricting a cross-product matrix to the directions the active
// constraints leave free: the projector written from the constraint's
// gradient (P = I - g g'/g'g) as an independent form, and the edge cases.
// The inverse at a solution with active constraints taken from a factor of
// the cross products, against the closed forms of the bordered inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "module/numeric/packed.h"
#include "module/optim/optim_harness.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

using testing::LinearConstraint;
using testing::LsqProblem;
using testing::OptimHarness;

// A symmetric positive definite 3 x 3 matrix, packed by rows.
std::vector<double> sample() { return {4.0, 1.0, 3.0, 0.5, -0.25, 2.0}; }

double full(const std::vector<double>& v, int i, int j) { return v[get_packed_index(std::max(i, j), std::min(i, j))]; }

TEST(RestrictToFreeDirections, NoConstraintOrNoFreeDirectionLeavesTheMatrix) {
  const double z0[3] = {1, 0, 0}, z1[3] = {0, 1, 0}, z2[3] = {0, 0, 1};
  const double* all[3] = {z0, z1, z2};
  for (int k : {0, 3}) {
    std::vector<double> v = sample();
    restrict_to_free_directions(v.data(), 3, all, k);
    EXPECT_EQ(v, sample()) << k;
  }
}

// One free direction z: the result is (z'Vz) z z'.
TEST(RestrictToFreeDirections, OneFreeDirection) {
  const double s = 1 / std::sqrt(3.0);
  const double z[3] = {s, -s, s};
  const double* basis[1] = {z};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 1);
  const std::vector<double> V = sample();
  double q = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) q += z[i] * full(V, i, j) * z[j];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(full(v, i, j), q * z[i] * z[j], 1e-14) << i << j;
}

// A bound on parameter 1 alone: its row and column become 0, the rest is V's.
TEST(RestrictToFreeDirections, BoundOnOneParameterZeroesItsRowAndColumn) {
  const double z0[3] = {1, 0, 0}, z2[3] = {0, 0, 1};
  const double* basis[2] = {z0, z2};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 2);
  const std::vector<double> V = sample();
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(full(v, i, j), (i == 1 || j == 1) ? 0.0 : full(V, i, j), 1e-15) << i << j;
}

// A constraint between parameters 0 and 1 (gradient g = (1, -1, 0)): with an
// orthonormal basis of its null space the result is P V P.
TEST(RestrictToFreeDirections, ConstraintBetweenTwoParametersIsPVP) {
  const double s = 1 / std::sqrt(2.0);
  const double z0[3] = {s, s, 0}, z1[3] = {0, 0, 1};
  const double* basis[2] = {z0, z1};
  std::vector<double> v = sample();
  restrict_to_free_directions(v.data(), 3, basis, 2);
  const std::vector<double> V = sample();
  const double g[3] = {1, -1, 0};
  double P[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) P[i][j] = (i == j ? 1.0 : 0.0) - g[i] * g[j] / 2.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) {
      double pvp = 0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) pvp += P[i][a] * full(V, a, b) * P[b][j];
      EXPECT_NEAR(full(v, i, j), pvp, 1e-14) << i << j;
    }
}

// The inverse of a 3 x 3 matrix (full, row major) by cofactors.
std::vector<double> inverse3(const std::vector<double>& m) {
  auto at = [&](int i, int j) { return m[static_cast<std::size_t>(i % 3) * 3 + j % 3]; };
  std::vector<double> v(9);
  double det = 0;
  for (int j = 0; j < 3; ++j) det += m[j] * (at(1, j + 1) * at(2, j + 2) - at(1, j + 2) * at(2, j + 1));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      v[j * 3 + i] = (at(i + 1, j + 1) * at(i + 2, j + 2) - at(i + 1, j + 2) * at(i + 2, j + 1)) / det;
  return v;
}

// Linear residuals R x - (0, 1, 2), R'R = H = [[4,1,0],[1,3,1],[0,1,2]], with
// constraints that bind: one bound (two free directions), a constraint
// between two parameters, and bounds on all three (no free direction). The
// factor's inverse is H^-1 - H^-1 A'S^-1 A H^-1 (S = A H^-1 A', A the active
// gradients) and the multipliers' unscaled covariance S^-1, the closed forms
// of the bordered inverse; its factor U is upper with U U' the inverse.
TEST(FactorSolutionInverse, ClosedFormsOfTheBorderedInverse) {
  const double l22 = std::sqrt(3 - 0.25), l32 = 1 / l22, l33 = std::sqrt(2 - l32 * l32);
  const std::vector<double> r = {2, 0.5, 0, 0, l22, l32, 0, 0, l33};
  const std::vector<double> h = {4, 1, 0, 1, 3, 1, 0, 1, 2};
  // The unconstrained solution: R x = (0, 1, 2).
  double x[3];
  x[2] = 2 / l33;
  x[1] = (1 - l32 * x[2]) / l22;
  x[0] = -0.5 * x[1] / 2;
  struct Row {
    const char* what;
    std::vector<LinearConstraint> constraints;
  };
  const Row rows[] = {
      {"x1 bounded", {{{0}, {1.0}, x[0] + 1, true, "b"}}},
      {"x1 + x3 bounded", {{{0, 2}, {1.0, 1.0}, x[0] + x[2] + 1, true, "c"}}},
      {"all bounded",
       {{{0}, {1.0}, x[0] + 1, true, "b0"}, {{1}, {1.0}, x[1] + 1, true, "b1"}, {{2}, {1.0}, x[2] + 1, true, "b2"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LsqProblem prob{"H", 3, 3, {10, 10, 10}, {}, {}};
    prob.residuals = [r](const double* v, double* e) {
      for (int i = 0; i < 3; ++i) e[i] = r[3 * i] * v[0] + r[3 * i + 1] * v[1] + r[3 * i + 2] * v[2] - i;
    };
    prob.jacobian = [r](const double*, double* j) { std::copy(r.begin(), r.end(), j); };
    OptimHarness harness(prob, 'S', 'H');
    for (const LinearConstraint& c : row.constraints) harness.add_constraint(c);
    ASSERT_EQ(harness.setup(), 0);
    ASSERT_EQ(harness.run(), 0);
    OptimState& s = harness.s();
    const int m = active_count(&s);
    ASSERT_EQ(m, static_cast<int>(row.constraints.size()));
    std::vector<double> packed(6), gradient(3, 0.0), e(3);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) packed[get_packed_index(i, j)] = h[i * 3 + j];
    prob.residuals(s.params, e.data());
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i) gradient[j] += r[i * 3 + j] * e[i];
    SolutionInverse out;
    invert_at_solution(&s, packed.data(), gradient.data(), e[0] * e[0] + e[1] * e[1] + e[2] * e[2], nullptr, out);
    std::vector<double> triangle(16, 0.0), factor;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) triangle[i * 4 + j] = r[i * 3 + j];
    ASSERT_TRUE(factor_solution_inverse(&s, triangle.data(), 1e-12, out, factor));
    // S = A H^-1 A' and the closed forms.
    const std::vector<double> hi = inverse3(h);
    std::vector<std::vector<double>> hia(m, std::vector<double>(3, 0.0));  // H^-1 a_k
    for (int k = 0; k < m; ++k)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) hia[k][i] += hi[i * 3 + j] * s.active_set->active_gradients[k][j];
    std::vector<double> sm(9, 0.0);
    for (int k = 0; k < 3; ++k) sm[k * 3 + k] = 1;  // unit rows beyond m keep S invertible
    for (int k = 0; k < m; ++k)
      for (int l = 0; l < m; ++l) {
        double sum = 0;
        for (int i = 0; i < 3; ++i) sum += s.active_set->active_gradients[k][i] * hia[l][i];
        sm[k * 3 + l] = sum;
      }
    const std::vector<double> si = inverse3(sm);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) {
        double c = hi[i * 3 + j];
        for (int k = 0; k < m; ++k)
          for (int l = 0; l < m; ++l) c -= hia[k][i] * si[k * 3 + l] * hia[l][j];
        EXPECT_NEAR(out.inverse[get_packed_index(i, j)], c, 1e-14) << i << j;
        double uu = 0;
        for (int k = 0; k < 3; ++k) uu += factor[i * 3 + k] * factor[j * 3 + k];
        EXPECT_NEAR(uu, c, 1e-14) << "U U' " << i << j;
        EXPECT_EQ(factor[i * 3 + j], i == j ? factor[i * 3 + j] : 0.0) << "U upper " << i << j;
      }
    for (int k = 0; k < m; ++k) {
      ASSERT_TRUE(out.active[k].in_border);
      EXPECT_NEAR(out.active[k].variance, si[k * 3 + k], 1e-13 * si[k * 3 + k]) << "multiplier " << k;
    }
  }
}

}  // namespace
}  // namespace kovdorv
