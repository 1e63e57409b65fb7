// The triangular factor of the weighted rows (jacobian_factor.h).
#include "module/optim/jacobian_factor.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "module/optim/factored_step.h"

namespace kovdorv {

JacobianFactor::JacobianFactor(std::int32_t p) { reset(p); }

void JacobianFactor::reset(std::int32_t p) {
  if (companion_ != nullptr) companion_->reset(p);
  p_ = p;
  rows_ = 0;
  staged_ = 0;
  refused_ = false;
  roots_low_ = roots_high_ = 0;
  const std::size_t n = static_cast<std::size_t>(p + 1);
  t_.assign(n * n, 0.0);
  block_.resize(n * kBlockRows);
}

void JacobianFactor::add_row(const double* row) {
  double* slot = block_.data() + staged_;
  for (std::int32_t a = 0; a <= p_; ++a) slot[static_cast<std::size_t>(a) * kBlockRows] = row[a];
  ++rows_;
  if (++staged_ == kBlockRows) reduce_staged();
}

void JacobianFactor::add_heavy_row(double root, const double* const* g, std::size_t j, double resid) {
  const std::int32_t n = p_ + 1;
  std::vector<double> x(static_cast<std::size_t>(n));
  for (std::int32_t a = 0; a < p_; ++a) x[static_cast<std::size_t>(a)] = root * g[a][j];
  x[static_cast<std::size_t>(p_)] = root * resid;
  rotate_in(x.data());
}

void JacobianFactor::rotate_in(double* row) {
  const std::int32_t n = p_ + 1;
  for (std::int32_t i = 0; i < n; ++i) rotate_rows(t_.data() + static_cast<std::size_t>(i) * n, row, i, n);
  ++rows_;
}

void JacobianFactor::add_scaled_block(const double* roots, double* block, std::int32_t stride, std::int32_t count) {
  // The companion takes the rows first, from a copy (this factor may
  // overwrite the block).
  if (companion_ != nullptr) {
    std::vector<double> copy(block, block + static_cast<std::size_t>(p_) * stride + count);
    companion_->add_scaled_block(roots, copy.data(), stride, count);
  }
  // The weights' column: the root times 1 in place of the scaled residual.
  if (ones_) std::copy_n(roots, count, block + static_cast<std::size_t>(p_) * stride);
  bool heavy = false;
  for (std::int32_t j = 0; j < count; ++j) heavy |= roots[j] > kHeavyRoot;
  if (!heavy && staged_ == 0 && count == kBlockRows && stride == kBlockRows) {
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
      rows_ += take;
      staged_ += take;
      j += take;
      if (staged_ == kBlockRows) reduce_staged();
    }
    return;
  }
  // Row by row, as add_scaled_row takes them: a heavy row rotated in at
  // once, the others staged.
  std::vector<double> x(static_cast<std::size_t>(p_ + 1));
  for (std::int32_t j = 0; j < count; ++j) {
    if (roots[j] > kHeavyRoot) {
      for (std::int32_t c = 0; c <= p_; ++c)
        x[static_cast<std::size_t>(c)] = block[static_cast<std::size_t>(c) * stride + j];
      rotate_in(x.data());
      continue;
    }
    double* const slot = block_.data() + staged_;
    for (std::int32_t c = 0; c <= p_; ++c)
      slot[static_cast<std::size_t>(c) * kBlockRows] = block[static_cast<std::size_t>(c) * stride + j];
    ++rows_;
    if (++staged_ == kBlockRows) reduce_staged();
  }
}

void JacobianFactor::add_scaled_rows(const double* root, const double* const* g, const double* resid,
                                     const std::uint8_t* used, std::int32_t n) {
  // The companion takes the rows once, here (not again through
  // add_scaled_row below).
  JacobianFactor* const companion = companion_;
  if (companion != nullptr) companion->add_scaled_rows(root, g, resid, used, n);
  companion_ = nullptr;
  add_own_rows(root, g, resid, used, n);
  companion_ = companion;
}

void JacobianFactor::add_own_rows(const double* root, const double* const* g, const double* resid,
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
    rows_ += end - j;
    staged_ += end - j;
    if (staged_ == kBlockRows) reduce_staged();
    j = end;
  }
}

void JacobianFactor::reduce_staged() const {
  if (staged_ == 0) return;
  reduce_block_into_triangle(t_.data(), p_ + 1, block_.data(), kBlockRows, staged_);
  staged_ = 0;
}

const std::vector<double>& JacobianFactor::triangle() const {
  reduce_staged();
  return t_;
}

double JacobianFactor::relative_offset(double tolerance, const char* determined) const {
  if (rows_ == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> step(static_cast<std::size_t>(p_));
  std::vector<char> kept(static_cast<std::size_t>(p_));
  return solve_factored_step(triangle().data(), p_, nullptr, tolerance, 0, nullptr, step.data(), kept.data(),
                             determined)
      .offset;
}

}  // namespace kovdorv
