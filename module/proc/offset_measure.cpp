// The relative offset from a triangular factor of the weighted Jacobian
// (offset_measure.h).
#include "module/proc/offset_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace kovdorv {
namespace {

// The rotation that takes (a, b) to (hypot(a, b), 0), applied to the rest of
// the two rows (columns `from` to `n` - 1).
void rotate(double* upper, double* lower, std::int32_t from, std::int32_t n) {
  const double a = upper[from], b = lower[from];
  if (b == 0) return;
  const double h = std::hypot(a, b);
  const double c = a / h, s = b / h;
  upper[from] = h;
  lower[from] = 0;
  for (std::int32_t j = from + 1; j < n; ++j) {
    const double u = upper[j], l = lower[j];
    upper[j] = c * u + s * l;
    lower[j] = c * l - s * u;
  }
}

}  // namespace

JacobianFactor::JacobianFactor(std::int32_t p)
    : p_(p), t_(static_cast<std::size_t>(p + 1) * static_cast<std::size_t>(p + 1), 0.0) {}

void JacobianFactor::add_row(double* row) {
  const std::int32_t n = p_ + 1;
  for (std::int32_t k = 0; k < n; ++k) rotate(&t_[static_cast<std::size_t>(k) * n], row, k, n);
  ++rows_;
}

double JacobianFactor::relative_offset(double tolerance) const {
  if (rows_ == 0) return std::numeric_limits<double>::quiet_NaN();
  const std::int32_t n = p_ + 1;
  std::vector<double> m = t_;
  auto row = [&](std::int32_t i) { return &m[static_cast<std::size_t>(i) * n]; };
  const double keep = std::sqrt(std::max(tolerance, 0.0));
  // Columns in order; `basis` rows hold the columns kept so far. The length
  // of a column is that of the same column of the factor (rotations keep it).
  std::int32_t basis = 0;
  for (std::int32_t c = 0; c < p_; ++c) {
    double length = 0;
    for (std::int32_t k = 0; k <= c; ++k) length = std::hypot(length, t_[static_cast<std::size_t>(k) * n + c]);
    for (std::int32_t j = basis + 1; j < n; ++j) rotate(row(basis), row(j), c, n);
    if (length > 0 && std::fabs(row(basis)[c]) > keep * length) ++basis;
  }
  double projected = 0, rest = 0;
  for (std::int32_t k = 0; k < n; ++k) {
    const double v = row(k)[p_];
    if (k < basis) projected = std::hypot(projected, v);
    else rest = std::hypot(rest, v);
  }
  const double total = std::hypot(projected, rest);
  if (total == 0) return 0;
  return std::min(1.0, projected / total);
}

namespace {

// One observation's row into the factor when the acceptance rule uses it;
// `g` holds its derivatives at the given stride.
void take_row(JacobianFactor& factor, std::vector<double>& row, std::int32_t p, double y, double f, double w,
              bool has_resid, double resid, const double* const* g, std::size_t j) {
  double finite = (y - y) + (f - f) + (w - w) + (has_resid ? resid - resid : 0.0);
  double largest = 0;
  for (std::int32_t a = 0; a < p; ++a) {
    const double d = g[a][j];
    finite += d - d;
    largest = std::max(largest, std::fabs(d));
  }
  const ObservationVerdict verdict = accept_observation({y, f, w, w, 0.0, resid, finite, largest}, false, has_resid);
  if (!verdict.used) return;
  const double root = std::sqrt(w);
  for (std::int32_t a = 0; a < p; ++a) row[static_cast<std::size_t>(a)] = root * g[a][j];
  row[static_cast<std::size_t>(p)] = root * verdict.resid;
  factor.add_row(row.data());
}

}  // namespace

bool factor_jacobian(ObservationSource& source, const double* params, std::int32_t p, JacobianFactor& factor) {
  std::vector<double> row(static_cast<std::size_t>(p) + 1);
  source.rewind(params);
  // A loss of the program's own, or cross-product weights of its own, make
  // the step something other than a least-squares projection: no measure.
  if (source.delivers_batches()) {
    constexpr int kCap = ObservationBatch::kCapacity;
    auto batch = std::make_unique<ObservationBatch>();
    ObservationBatch& b = *batch;
    b.size_for(p);
    std::vector<const double*> own_columns(static_cast<std::size_t>(std::max(p, 1)));
    const ObservationBatch::View own{b.dependent, b.predicted, b.weight, b.wgtjpj, b.loss, b.resid, own_columns.data()};
    for (;;) {
      b.view = nullptr;
      const int n = source.next_batch(true, b);
      if (n <= 0) break;
      if (b.has_loss || b.has_wgtjpj) return false;
      for (std::int32_t a = 0; a < p; ++a)
        own_columns[static_cast<std::size_t>(a)] = b.gradient.data() + static_cast<std::size_t>(a) * kCap;
      const ObservationBatch::View& c = b.view != nullptr ? *b.view : own;
      for (int j = 0; j < n; ++j)
        if (b.kind[j] == ObservationKind::Used)
          take_row(factor, row, p, c.dependent[j], c.predicted[j], c.weight[j], b.has_resid,
                   b.has_resid ? c.resid[j] : 0.0, c.gradient, static_cast<std::size_t>(j));
    }
  } else {
    std::vector<double> derivatives(static_cast<std::size_t>(std::max(p, 1)));
    std::vector<const double*> columns(derivatives.size());
    for (std::size_t a = 0; a < derivatives.size(); ++a) columns[a] = derivatives.data() + a;
    ObservationValues v;
    v.gradient = derivatives.data();
    for (;;) {
      v.weight = 1;
      v.has_loss = v.has_resid = v.has_wgtjpj = false;
      const ObservationKind kind = source.next(true, v);
      if (kind == ObservationKind::End) break;
      if (kind != ObservationKind::Used) continue;
      if (v.has_loss || v.has_wgtjpj) return false;
      take_row(factor, row, p, v.dependent, v.predicted, v.weight, v.has_resid, v.resid, columns.data(), 0);
    }
  }
  return true;
}

double relative_offset_pass(ObservationSource& source, const double* params, std::int32_t p, double tolerance) {
  JacobianFactor factor(p);
  if (!factor_jacobian(source, params, p, factor)) return std::numeric_limits<double>::quiet_NaN();
  return factor.relative_offset(tolerance);
}

}  // namespace kovdorv
