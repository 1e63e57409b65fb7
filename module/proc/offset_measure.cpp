// The relative offset from a triangular factor of the weighted Jacobian
// (offset_measure.h).
#include "module/proc/offset_measure.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "module/optim/factored_step.h"

namespace kovdorv {

JacobianFactor::JacobianFactor(std::int32_t p)
    : p_(p), t_(static_cast<std::size_t>(p + 1) * static_cast<std::size_t>(p + 1), 0.0) {}

void JacobianFactor::add_row(double* row) {
  const std::int32_t n = p_ + 1;
  for (std::int32_t k = 0; k < n; ++k) rotate_rows(&t_[static_cast<std::size_t>(k) * n], row, k, n);
  ++rows_;
}

double JacobianFactor::relative_offset(double tolerance) const {
  if (rows_ == 0) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> step(static_cast<std::size_t>(p_));
  std::vector<char> kept(static_cast<std::size_t>(p_));
  return solve_factored_step(t_.data(), p_, nullptr, tolerance, 0, nullptr, step.data(), kept.data()).offset;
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
