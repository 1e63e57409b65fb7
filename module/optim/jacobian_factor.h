// The triangular factor of the weighted least-squares rows [w^1/2 J_i,
// w^1/2 r_i] (J the Jacobian of the fitted values, r = y - f), reduced by
// orthogonal transformations as the rows come, so that no cross products are
// formed: the fit's passes (module/proc/offset_measure.h) and the refits'
// passes (refit_optimizer.cpp) build it alike, and the steps and the relative
// offset are solved from it (factored_step.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovdorv {

struct FactoredWork;  // factored_step.h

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
  // used. Which columns the data determine is decided there where the
  // spread of the weights could swamp the weighted rows' decision
  // (weights_can_swamp in factored_step.h), with the spread the roots set
  // aside give.
  void set_unit_rows(bool unit) { unit_ = unit; }
  // Weights' column: the last column of every row is the root of its weight
  // (the row root * (g, 1)) in place of the weighted residual, so that the
  // factor is that of [W'^1/2 J, W'^1/2]: how far the weights' column is
  // from the span of the weighted Jacobian's (weights_residual_share). The
  // weights are those of the cross products (the program's own where it
  // sets them), and a loss of the program's own does not refuse the rows.
  void set_weights_column(bool ones) { ones_ = ones; }
  bool weights_column() const { return ones_; }
  // The weights beside: every row carries one more column after the
  // residual, the root of its weight, so that the same reduction gives the
  // factor of [W^1/2 J, W^1/2 r, W^1/2]. triangle() stays that of the first
  // p + 1 columns; weights_triangle() is that of [W^1/2 J, W^1/2] (the
  // residual's column taken out), for weights_residual_share, without a
  // factor or a pass of its own. Empties the factor.
  void set_weights_beside(bool beside) {
    beside_ = beside;
    reset(p_);
  }
  // Unit rows: the largest weight of the rows added over the smallest (the
  // squares of their roots), 1 before any row.
  double weight_spread() const {
    const double r = roots_low_ > 0 ? roots_high_ / roots_low_ : 1;
    return r * r;
  }

  // Adds one row (p derivatives, the residual, and with the weights beside
  // the root of the weight).
  void add_row(const double* row);
  // Adds the row root * (g[0][j], ..., g[p-1][j], resid).
  void add_scaled_row(double root, const double* const* g, std::size_t j, double resid) {
    if (unit_) {
      roots_low_ = roots_low_ > 0 ? std::min(roots_low_, root) : root;
      roots_high_ = std::max(roots_high_, root);
      root = 1;
    }
    if (ones_) resid = 1;
    if (root > kHeavyRoot) return add_heavy_row(root, g, j, resid);
    double* slot = block_.data() + staged_;
    for (std::int32_t a = 0; a < p_; ++a) slot[static_cast<std::size_t>(a) * kBlockRows] = root * g[a][j];
    slot[static_cast<std::size_t>(p_) * kBlockRows] = root * resid;
    if (beside_) slot[static_cast<std::size_t>(p_ + 1) * kBlockRows] = root;
    ++rows_;
    if (++staged_ == kBlockRows) reduce_staged();
  }

  // Adds, in order, the rows j < n with used[j] set: root[j] * (g[0][j],
  // ..., g[p-1][j], resid[j]). The same rows as add_scaled_row one by one,
  // staged a run of used rows at a time, column by column.
  void add_scaled_rows(const double* root, const double* const* g, const double* resid, const std::uint8_t* used,
                       std::int32_t n);

  // Adds, in order, the `count` rows of `block`, already scaled (column c
  // of row j at block[c * stride + j], its root of the weight at roots[j]):
  // the same factor as add_scaled_rows of the rows before their scaling. A
  // whole block of kBlockRows rows that starts a block of the factor is
  // reduced where it lies (and overwritten); otherwise the rows are staged.
  // Not for unit rows, which need the rows before their scaling; the
  // weights' column is served as add_scaled_rows serves it; with the
  // weights beside, the rows are staged.
  void add_scaled_block(const double* roots, double* block, std::int32_t stride, std::int32_t count);

  // The rows are no least-squares problem (a loss of the program's own, or
  // cross-product weights of its own): no factor.
  void refuse() { refused_ = true; }
  // Rows that carry a loss or cross-product weights of the program's own are
  // refused, unless only the weights' column is factored (it reads neither).
  void refuse_own_terms(bool has_loss, bool has_wgtjpj) {
    if ((has_loss || has_wgtjpj) && !ones_) refuse();
  }
  bool refused() const { return refused_; }

  // The relative offset of the rows added so far (0 when the residual is 0,
  // the missing value NaN when nothing was added). `tolerance` is the
  // singularity tolerance of the sweep (SINGULAR=); `determined` as for
  // solve_factored_step (factored_step.h), may be null; so may `work`, the
  // storage of the solve (kept by a caller that measures again and again).
  double relative_offset(double tolerance, const char* determined = nullptr, FactoredWork* work = nullptr) const;

  std::int32_t rows() const { return rows_; }
  // The factor itself, (p + 1) x (p + 1).
  const std::vector<double>& triangle() const;
  // With the weights beside: the factor of [W^1/2 J, W^1/2], (p + 1) x
  // (p + 1), from the same reduction.
  std::vector<double> weights_triangle() const;

 private:
  // Columns of a row: p derivatives, the residual, and the root of the
  // weight with the weights beside.
  std::int32_t width() const { return p_ + (beside_ ? 2 : 1); }
  void reduce_staged() const;
  void add_heavy_row(double root, const double* const* g, std::size_t j, double resid);
  void rotate_in(double* row);

  std::int32_t p_ = 0;
  std::int32_t rows_ = 0;
  bool refused_ = false;
  bool unit_ = false;
  bool ones_ = false;
  bool beside_ = false;
  double roots_low_ = 0, roots_high_ = 0;  // unit rows: the roots set aside
  // The rows not yet in the triangle: staged_ of them, column by column
  // (column c at c * kBlockRows).
  mutable std::int32_t staged_ = 0;
  mutable std::vector<double> block_;
  mutable std::vector<double> t_;       // width() x width()
  mutable std::vector<double> narrow_;  // with the weights beside: t_'s first p + 1 columns
};

}  // namespace kovdorv
