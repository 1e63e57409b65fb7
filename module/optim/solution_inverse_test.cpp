// Restricting a cross-product matrix to the directions the active
// constraints leave free: the projector written from the constraint's
// gradient (P = I - g g'/g'g) as an independent form, and the edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "module/numeric/packed.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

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

}  // namespace
}  // namespace kovdorv
