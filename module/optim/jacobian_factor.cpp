// The triangular factor of the weighted rows (jacobian_factor.h).
#include "module/optim/jacobian_factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module/optim/factored_step.h"

namespace kovdorv {

JacobianFactor::JacobianFactor(std::int32_t p) { reset(p); }

void JacobianFactor::reset(std::int32_t p) {
  p_ = p;
  rows_ = 0;
  staged_ = 0;
  refused_ = false;
  roots_low_ = roots_high_ = 0;
  const std::size_t n = static_cast<std::size_t>(width());
  t_.assign(n * n, 0.0);
  block_.resize(n * kBlockRows);
}

void JacobianFactor::add_row(const double* row) {
  double* slot = block_.data() + staged_;
  for (std::int32_t a = 0; a < width(); ++a) slot[static_cast<std::size_t>(a) * kBlockRows] = row[a];
  ++rows_;
  if (++staged_ == kBlockRows) reduce_staged();
}

void JacobianFactor::add_heavy_row(double root, const double* const* g, std::size_t j, double resid) {
  std::vector<double> x(static_cast<std::size_t>(width()));
  for (std::int32_t a = 0; a < p_; ++a) x[static_cast<std::size_t>(a)] = root * g[a][j];
  x[static_cast<std::size_t>(p_)] = root * resid;
  if (beside_) x[static_cast<std::size_t>(p_ + 1)] = root;
  rotate_in(x.data());
}

void JacobianFactor::rotate_in(double* row) {
  const std::int32_t n = width();
  for (std::int32_t i = 0; i < n; ++i) rotate_rows(t_.data() + static_cast<std::size_t>(i) * n, row, i, n);
  ++rows_;
}

void JacobianFactor::add_scaled_block(const double* roots, double* block, std::int32_t stride, std::int32_t count) {
  // The weights' column: the root times 1 in place of the scaled residual.
  if (ones_) std::copy_n(roots, count, block + static_cast<std::size_t>(p_) * stride);
  bool heavy = false;
  for (std::int32_t j = 0; j < count; ++j) heavy |= roots[j] > kHeavyRoot;
  if (!heavy && !beside_ && staged_ == 0 && count == kBlockRows && stride == kBlockRows) {
    reduce_block_into_triangle(t_.data(), p_ + 1, block, stride, count);
    rows_ += count;
    return;
  }
  if (!heavy) {
    // Staged a column at a time, as much as each block of the factor holds.
    for (std::int32_t j = 0; j < count;) {
      const std::int32_t take = std::min(count - j, kBlockRows - staged_);
      for (std::int32_t c = 0; c <= p_; ++c)
        std::copy_n(block + static_cast<std::size_t>(c) * stride + j, take,
                    block_.data() + static_cast<std::size_t>(c) * kBlockRows + staged_);
      if (beside_)
        std::copy_n(roots + j, take, block_.data() + static_cast<std::size_t>(p_ + 1) * kBlockRows + staged_);
      rows_ += take;
      staged_ += take;
      j += take;
      if (staged_ == kBlockRows) reduce_staged();
    }
    return;
  }
  // Row by row, as add_scaled_row takes them: a heavy row rotated in at
  // once, the others staged.
  std::vector<double> x(static_cast<std::size_t>(width()));
  for (std::int32_t j = 0; j < count; ++j) {
    for (std::int32_t c = 0; c <= p_; ++c)
      x[static_cast<std::size_t>(c)] = block[static_cast<std::size_t>(c) * stride + j];
    if (beside_) x[static_cast<std::size_t>(p_ + 1)] = roots[j];
    if (roots[j] > kHeavyRoot) {
      rotate_in(x.data());
      continue;
    }
    double* const slot = block_.data() + staged_;
    for (std::int32_t c = 0; c < width(); ++c)
      slot[static_cast<std::size_t>(c) * kBlockRows] = x[static_cast<std::size_t>(c)];
    ++rows_;
    if (++staged_ == kBlockRows) reduce_staged();
  }
}

void JacobianFactor::add_scaled_rows(const double* root, const double* const* g, const double* resid,
                                     const std::uint8_t* used, std::int32_t n) {
  // Unit rows, or a heavy row among these: one row at a time (the same rows
  // in the same order, so the same factor).
  bool one_by_one = unit_;
  for (std::int32_t j = 0; j < n && !one_by_one; ++j) one_by_one = used[j] && root[j] > kHeavyRoot;
  if (one_by_one) {
    for (std::int32_t j = 0; j < n; ++j)
      if (used[j]) add_scaled_row(root[j], g, static_cast<std::size_t>(j), resid[j]);
    return;
  }
  std::int32_t j = 0;
  while (j < n) {
    if (!used[j]) {
      ++j;
      continue;
    }
    // The run of used rows from j that fits in what is left of the block.
    std::int32_t end = j + 1;
    const std::int32_t last = std::min(n, j + (kBlockRows - staged_));
    while (end < last && used[end]) ++end;
    const std::size_t m = static_cast<std::size_t>(end - j);
    double* const slot = block_.data() + staged_;
    const double* const r = root + j;
    for (std::int32_t a = 0; a < p_; ++a) {
      double* const to = slot + static_cast<std::size_t>(a) * kBlockRows;
      const double* const from = g[a] + j;
      for (std::size_t k = 0; k < m; ++k) to[k] = r[k] * from[k];
    }
    double* const to = slot + static_cast<std::size_t>(p_) * kBlockRows;
    if (ones_) std::copy(r, r + m, to);
    else
      for (std::size_t k = 0; k < m; ++k) to[k] = r[k] * resid[j + static_cast<std::int32_t>(k)];
    if (beside_) std::copy(r, r + m, to + kBlockRows);
    rows_ += end - j;
    staged_ += end - j;
    if (staged_ == kBlockRows) reduce_staged();
    j = end;
  }
}

void JacobianFactor::reduce_staged() const {
  if (staged_ == 0) return;
  reduce_block_into_triangle(t_.data(), width(), block_.data(), kBlockRows, staged_);
  staged_ = 0;
}

const std::vector<double>& JacobianFactor::triangle() const {
  reduce_staged();
  if (!beside_) return t_;
  // The factor of the first p + 1 columns is the leading part of the
  // factor of all of them.
  const std::size_t n = static_cast<std::size_t>(p_ + 1), w = n + 1;
  narrow_.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(t_.data() + i * w + i, n - i, narrow_.data() + i * n + i);
  return narrow_;
}

std::vector<double> JacobianFactor::weights_triangle() const {
  reduce_staged();
  // The factor of [W^1/2 J, W^1/2 r, W^1/2] with its residual column taken
  // out: the Jacobian's columns stay triangular, the weights' column has
  // two entries below them (rows p and p + 1), which one rotation makes one.
  const std::size_t p = static_cast<std::size_t>(p_), n = p + 1, w = p + 2;
  std::vector<double> t(n * n, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    std::copy_n(t_.data() + i * w + i, p - i, t.data() + i * n + i);
    t[i * n + p] = t_[i * w + p + 1];
  }
  t[p * n + p] = std::hypot(t_[p * w + p + 1], t_[(p + 1) * w + p + 1]);
  return t;
}

double JacobianFactor::relative_offset(double tolerance, const char* determined, FactoredWork* work) const {
  if (rows_ == 0) return std::numeric_limits<double>::quiet_NaN();
  FactoredWork own;
  FactoredWork& w = work != nullptr ? *work : own;
  w.step.assign(static_cast<std::size_t>(p_), 0.0);
  w.kept.assign(static_cast<std::size_t>(p_), '0');
  return solve_factored_step(triangle().data(), p_, nullptr, tolerance, 0, nullptr, w.step.data(), w.kept.data(),
                             determined, &w)
      .offset;
}

}  // namespace kovdorv
