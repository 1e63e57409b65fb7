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

#include "module/proc/pass.h"

namespace kovdorv {

// The accumulated triangular factor of the rows [J_i, r_i], each row already
// scaled by the square root of its weight. Order p + 1, upper triangle, row
// major and full (the lower part stays 0). Rows are staged and reduced into
// the triangle kBlockRows at a time: the factor depends only on the rows and
// their order, not on how they were handed over.
class JacobianFactor {
 public:
  static constexpr std::int32_t kBlockRows = 256;
  // A row whose root of the weight is above this is rotated into the
  // triangle on its own (plane rotations) instead of being staged: a
  // reflection of a block that holds one row this much heavier than the
  // others loses the others' part of the columns to the rounding of the
  // heavy one, where the rotations keep it.
  static constexpr double kHeavyRoot = 0x1p20;

  explicit JacobianFactor(std::int32_t p = 0);

  // Empties the factor, for p parameters (the row mode below stays).
  void reset(std::int32_t p);

  // Unit rows: every row is taken with the root 1 in place of its weight's,
  // so that the factor is that of the unweighted rows of the observations
  // used. Which columns the data determine is decided there: the weights
  // alone never make a column a combination of the others.
  void set_unit_rows(bool unit) { unit_ = unit; }

  // Adds one row (p derivatives then the residual).
  void add_row(const double* row);
  // Adds the row root * (g[0][j], ..., g[p-1][j], resid).
  void add_scaled_row(double root, const double* const* g, std::size_t j, double resid) {
    if (unit_) root = 1;
    if (root > kHeavyRoot) return add_heavy_row(root, g, j, resid);
    double* slot = block_.data() + staged_;
    for (std::int32_t a = 0; a < p_; ++a) slot[static_cast<std::size_t>(a) * kBlockRows] = root * g[a][j];
    slot[static_cast<std::size_t>(p_) * kBlockRows] = root * resid;
    ++rows_;
    if (++staged_ == kBlockRows) reduce_staged();
  }

  // Adds, in order, the rows j < n with used[j] set: root[j] * (g[0][j],
  // ..., g[p-1][j], resid[j]). The same rows as add_scaled_row one by one,
  // staged a run of used rows at a time, column by column.
  void add_scaled_rows(const double* root, const double* const* g, const double* resid, const std::uint8_t* used,
                       std::int32_t n);

  // The rows are no least-squares problem (a loss of the program's own, or
  // cross-product weights of its own): no factor.
  void refuse() { refused_ = true; }
  bool refused() const { return refused_; }

  // The relative offset of the rows added so far (0 when the residual is 0,
  // the missing value NaN when nothing was added). `tolerance` is the
  // singularity tolerance of the sweep (SINGULAR=); `determined` as for
  // solve_factored_step (factored_step.h), may be null.
  double relative_offset(double tolerance, const char* determined = nullptr) const;

  std::int32_t rows() const { return rows_; }
  // The factor itself, (p + 1) x (p + 1).
  const std::vector<double>& triangle() const;

 private:
  void reduce_staged() const;
  void add_heavy_row(double root, const double* const* g, std::size_t j, double resid);

  std::int32_t p_ = 0;
  std::int32_t rows_ = 0;
  bool refused_ = false;
  bool unit_ = false;
  // The rows not yet in the triangle: staged_ of them, column by column
  // (column c at c * kBlockRows).
  mutable std::int32_t staged_ = 0;
  mutable std::vector<double> block_;
  mutable std::vector<double> t_;  // (p + 1) x (p + 1)
};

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
