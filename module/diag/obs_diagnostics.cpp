#include "module/diag/obs_diagnostics.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "module/abi/host_services.h"
#include "module/diag/derivative_factor.h"
#include "module/diag/hougaard.h"
#include "module/diag/leverage.h"
#include "module/diag/packed_kernels.h"
#include "module/numeric/decompose.h"
#include "module/numeric/inline_kernels.h"
#include "module/numeric/packed.h"
#include "module/numeric/packed_extra.h"
#include "module/numeric/sweep.h"

namespace kovdorv {
namespace {

// A pivot whose remaining diagonal falls to this fraction of its original
// value is left out of a generalised inverse; a column of the factor that the
// fit left out, or whose part independent of the earlier columns is this
// small, is left out of the factor's inverse.
constexpr double kSweepTolerance = 1.110223024625157e-9;
// LMAX follows the eigenvector of the residual curvature when its largest
// eigenvalue is above this; else the scaled residuals.
constexpr double kLmaxEigenThreshold = 0.5;
// Degrees of freedom of the projected residuals below this give no variance.
constexpr double kSmallestProjectedDf = 0.0001;
// A column of the first and second derivatives joins the projection when the
// part of it independent of the columns kept before it is longer than this
// fraction of the column: the decision of a QR factorisation on the scaled
// columns, made on the factor itself, never on cross products, whose
// squares would drop directions that are well determined.
constexpr double kProjectionRankTolerance = 1e-7;

bool finite(double x) { return !is_not_finite(x); }

bool all_finite(const double* x, idx_t n) {
  for (idx_t i = 0; i < n; ++i) {
    if (is_not_finite(x[i])) return false;
  }
  return true;
}

void add_scaled(double* y, const double* x, idx_t n, double a) {
  for (idx_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// From the factor R (order d + 1, by rows) of the rows sqrt(w) (v, r): the
// columns of V kept in order by Householder reflections on R (a column whose
// remaining part is at most kProjectionRankTolerance of its length is left
// out and the next one tried), their triangular factor T and the
// least-squares coefficients of r on them.
void factor_projection(ProjectedDiag& pr, idx_t d) {
  const idx_t n = d + 1;
  std::vector<double> M = pr.factor;
  std::vector<double> v(static_cast<std::size_t>(n));
  pr.kept.clear();
  idx_t k = 0;  // columns kept so far: rows 0 .. k-1 are final
  for (idx_t j = 0; j < d && k < n; ++j) {
    double length2 = 0, rest2 = 0;
    for (idx_t i = 0; i <= j; ++i) length2 += pr.factor[i * n + j] * pr.factor[i * n + j];
    for (idx_t i = k; i < n; ++i) rest2 += M[i * n + j] * M[i * n + j];
    const double rest = std::sqrt(rest2);
    if (!(length2 > 0) || !finite(rest) || !(rest > kProjectionRankTolerance * std::sqrt(length2))) continue;
    const double alpha = M[k * n + j] > 0 ? -rest : rest;
    for (idx_t i = k; i < n; ++i) v[i] = M[i * n + j];
    v[k] -= alpha;
    const double vv = compute_dot(v.data() + k, v.data() + k, static_cast<std::int32_t>(n - k));
    for (idx_t c = j + 1; c < n; ++c) {
      double t = 0;
      for (idx_t i = k; i < n; ++i) t += v[i] * M[i * n + c];
      t *= 2 / vv;
      for (idx_t i = k; i < n; ++i) M[i * n + c] -= t * v[i];
    }
    M[k * n + j] = alpha;
    for (idx_t i = k + 1; i < n; ++i) M[i * n + j] = 0;
    pr.kept.push_back(static_cast<std::int32_t>(j));
    ++k;
  }
  pr.triangle.assign(static_cast<std::size_t>(k * k), 0.0);
  for (idx_t a = 0; a < k; ++a)
    for (idx_t b = a; b < k; ++b) pr.triangle[a * k + b] = M[a * n + pr.kept[b]];
  std::vector<double> c(static_cast<std::size_t>(k));
  for (idx_t a = k - 1; a >= 0; --a) {
    double sum = M[a * n + d];
    for (idx_t b = a + 1; b < k; ++b) sum -= pr.triangle[a * k + b] * c[b];
    c[a] = sum / pr.triangle[a * k + a];
  }
  std::fill(pr.coefficients.begin(), pr.coefficients.end(), 0.0);
  for (idx_t a = 0; a < k; ++a) pr.coefficients[pr.kept[a]] = c[a];
}

constexpr std::int32_t kLeveragesAtOnce = 8;

// w v'(Z'Z)^- v for the kept columns: |u|^2 with T'u = sqrt(w) v_kept; for
// `count` observations at once (v and u `stride` apart, w and the results
// one per observation), each with the operations of its own solve in its
// own order.
void projection_leverages(const ProjectedDiag& pr, std::int32_t count, const double* v, double* u, idx_t stride,
                          const double* w, double* sum) {
  const idx_t k = static_cast<idx_t>(pr.kept.size());
  double sw[kLeveragesAtOnce];
  for (std::int32_t m = 0; m < count; ++m) {
    sw[m] = std::sqrt(w[m]);
    sum[m] = 0;
  }
  for (idx_t b = 0; b < k; ++b) {
    const double* column = pr.triangle.data() + b;
    const double pivot = column[b * k];
    const idx_t at = pr.kept[b];
    for (std::int32_t m = 0; m < count; ++m) {
      double* um = u + m * stride;
      double t = sw[m] * v[m * stride + at];
      for (idx_t a = 0; a < b; ++a) t -= column[a * k] * um[a];
      um[b] = t / pivot;
      sum[m] += um[b] * um[b];
    }
  }
}

// In place: the generalised inverse of the packed symmetric A of order n,
// sweeping the largest remaining diagonal relative to its original value
// while it stays above kSweepTolerance; rows and columns of the pivots left
// out are zero.
void invert_by_sweeping(std::vector<double>& A, idx_t n) {
  if (n <= 0) return;
  std::string status(static_cast<std::size_t>(n), '0');
  std::vector<double> reference(static_cast<std::size_t>(n));
  std::vector<double> work(static_cast<std::size_t>(n));
  sweep_pivots(A.data(), 0, n - 1, n, status.data(), reference.data(), work.data(), kSweepTolerance, nullptr, "0dz",
               nullptr, -1);
}

// The statistic of a residual kind, all missing.
ObservationStatistics missing_statistics(std::int32_t observation) {
  const double m = missing_value();
  ObservationStatistics s;
  s.observation = observation;
  s.weight = s.residual = s.studentized_residual = s.residual_expectation = m;
  s.projected_residual = s.studentized_projected_residual = m;
  s.tangent_leverage = s.jacobian_leverage = m;
  s.intrinsic_acceleration = s.parameter_effects_acceleration = m;
  s.lmax = s.predicted = s.observed = m;
  return s;
}

}  // namespace

const char* columns_the_fit_determines(const DiagFit& fit) {
  if (fit.pivot == nullptr) return nullptr;
  std::int32_t ones = 0;
  for (std::int32_t i = 0; i < fit.p; ++i) ones += fit.pivot[i] == '1';
  return fit.rank < 0 || ones == fit.rank ? fit.pivot : nullptr;
}

std::array<double, 5> output_diagnostics(const ObservationStatistics& s, bool used) {
  if (!used) {
    const double m = missing_value();
    return {m, m, m, m, m};
  }
  return {s.residual_expectation, s.projected_residual, s.studentized_projected_residual, s.jacobian_leverage, s.lmax};
}

void ObservationDiagnostics::begin_group(const DiagRequest& request, const DiagFit& fit) {
  fit_ = fit;
  const std::int32_t p = fit.p;
  const idx_t b = packed_size(p);
  const idx_t d = p + b;
  prepare_diagnostic_storage(state_, request, p, fit.obs_read, fit.regressor_count);
  used_ = 0;
  pass_ = request.any() ? DiagPass::Accumulate : DiagPass::Done;
  curvature_sum_.assign(static_cast<std::size_t>(b), 0.0);
  r_.assign(static_cast<std::size_t>(p) * p, 0.0);
  t_.assign(static_cast<std::size_t>(p) * p, 0.0);
  t_rows_.assign(static_cast<std::size_t>(p) * p, 0.0);
  direction_.assign(static_cast<std::size_t>(p), 0.0);
  scratch_.assign(static_cast<std::size_t>(p), 0.0);
  pending_count_ = 0;
  pending_rows_.assign(static_cast<std::size_t>(kInfluenceBatch * d), 0.0);
  pending_u_.assign(static_cast<std::size_t>(kInfluenceBatch * d), 0.0);
  r_rows_.reset(r_.data(), p);
  projected_rows_.reset(state_.projected ? state_.projected->factor.data() : nullptr, static_cast<std::int32_t>(d + 1));
  // Without the curvature only the rows of B are read (the bias direction
  // of the residual expectation): C is then not formed.
  derivative_rows_.reset(state_.derivatives ? state_.derivatives->triangle.data() : nullptr,
                         static_cast<std::int32_t>(d), request.want_curvature ? -1 : p);
  mirror_ = state_.projected ? &projected_rows_ : state_.derivatives ? &derivative_rows_ : nullptr;
  r_mirrored_ = mirror_ != nullptr;
  eigen_note_due_ = false;
  // Hougaard's sums by observations where the fit's inverse is its factor's
  // (hougaard.h); the hougaard sums' first p places then hold them.
  hougaard_factored_ = state_.hougaard && fit.inverse != nullptr && fit.inverse_factor != nullptr;
  if (!state_.summary) return;

  // Error variance: SSE over used - rank (+ active constraints), or SIGSQ=.
  DiagSummary& s = *state_.summary;
  std::int32_t rank = 0;
  for (std::int32_t i = 0; i < p && fit.pivot != nullptr; ++i) rank += fit.pivot[i] == '1';
  const std::int32_t active = fit.uncorrected_df ? 0 : fit.active_constraints;
  const std::int32_t df = fit.obs_used - rank + active;
  s.mse = df > 0 && fit.sse > 0 ? fit.sse / df : missing_value();
  const double chosen = fit.sigsq_given ? fit.sigsq : s.mse;
  s.sigma2 = finite(chosen) && chosen < 0 ? missing_value() : chosen;
}

void ObservationDiagnostics::observe(const DiagObservation& obs) {
  if (obs.index < 0 || obs.index >= state_.n) return;
  switch (pass_) {
    case DiagPass::Accumulate: accumulate(obs); break;
    case DiagPass::Influence: influence(obs); break;
    case DiagPass::Direction: direction(obs); break;
    case DiagPass::Done: break;
  }
}

void ObservationDiagnostics::accumulate(const DiagObservation& obs) {
  if (!obs.ran || !obs.used) return;
  const std::int32_t p = fit_.p;
  const idx_t b = packed_size(p);
  const idx_t d = p + b;
  const double w = obs.weight;
  const double r = finite(obs.observed) && finite(obs.predicted) ? obs.observed - obs.predicted : missing_value();
  ++used_;

  DiagSummary& s = *state_.summary;
  if (finite(r)) {  // running mean and sum of squared deviations
    ++s.raw_count;
    const double delta = r - s.raw_mean;
    s.raw_mean += delta / static_cast<double>(s.raw_count);
    s.raw_variance = (s.raw_count == 1 ? 0.0 : s.raw_variance) + delta * (r - s.raw_mean);
  }
  if (state_.regressors && obs.regressors != nullptr) {
    RegressorDiag& g = *state_.regressors;
    for (std::int32_t i = 0; i < g.count; ++i) {
      const double x = obs.regressors[i];
      if (!finite(x)) continue;
      if (!finite(g.low[i])) {
        g.low[i] = g.high[i] = x;
      } else {
        g.low[i] = std::min(g.low[i], x);
        g.high[i] = std::max(g.high[i], x);
      }
    }
  }
  if (!derivatives_usable(obs.gradient, p) || !finite(w) || !(w > 0)) return;
  const double* g = obs.gradient;
  const double* H = obs.hessian;
  const bool h_ok = H != nullptr && all_finite(H, b);

  // A used observation has a finite residual: the projection's factor of
  // sqrt(w) (g, H, r) then holds the derivatives' factor as its leading block.
  const bool projected = state_.projected && finite(r);
  TriangleRowBatch* wide = !h_ok                ? nullptr
                           : projected          ? &projected_rows_
                           : state_.derivatives ? &derivative_rows_
                                                : nullptr;

  // One row sqrt(w) g into the triangular factor by plane rotations.
  const double sw = std::sqrt(w);
  if (r_mirrored_ && wide != mirror_) leave_mirror();
  if (!r_mirrored_) {
    double* x = r_rows_.next_row();
    for (std::int32_t j = 0; j < p; ++j) x[j] = sw * g[j];
  }

  if (!h_ok) return;
  if (state_.hougaard) {
    if (hougaard_factored_) {
      add_factored_hougaard_terms(state_.hougaard->sums.data(), g, H, w, p, fit_.inverse_factor, fit_.inverse);
    } else {
      add_hougaard_terms(state_.hougaard->sums.data(), g, H, w, p);
    }
  }
  if (wide != nullptr) {
    double* v = wide->next_row();
    for (idx_t i = 0; i < p; ++i) v[i] = sw * g[i];
    for (idx_t i = 0; i < b; ++i) v[p + i] = sw * H[i];
    if (projected) v[d] = sw * r;
  }
  if (!finite(r)) return;
  if (state_.leverage || state_.lmax) add_scaled(curvature_sum_.data(), H, b, w * r);
  if (state_.lmax) state_.lmax->per_obs[obs.index] = sw * r;
}

void ObservationDiagnostics::leave_mirror() {
  r_mirrored_ = false;
  mirror_->flush();
  const std::int32_t p = fit_.p;
  const std::int32_t n = mirror_->order();
  const double* t = mirror_->triangle();
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t j = 0; j < p; ++j) r_[static_cast<idx_t>(i) * p + j] = t[static_cast<idx_t>(i) * n + j];
  // R's own batch starts from R as it now stands (the batch works on a copy).
  r_rows_.reset(r_.data(), p);
}

void ObservationDiagnostics::finish_accumulation() {
  const std::int32_t p = fit_.p;
  const idx_t b = packed_size(p);
  const idx_t d = p + b;
  if (r_mirrored_) leave_mirror();
  r_rows_.flush();
  projected_rows_.flush();
  derivative_rows_.flush();
  DiagSummary& s = *state_.summary;
  s.raw_variance = s.raw_count > 1 ? s.raw_variance / static_cast<double>(s.raw_count - 1) : missing_value();

  // The factor R' packed, and T = R^-1 on the columns the fit kept: every
  // inverse below is formed from T, never by sweeping sum of w g g', whose
  // pivots cancel the light observations' digits beside a heavy one.
  QrFactor& q = *state_.qr;
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t k = 0; k <= i; ++k) q.factor[get_packed_index(i, k)] = r_[static_cast<idx_t>(k) * p + i];
  const LeadingInverse inv = invert_leading_block(r_.data(), p, p, columns_the_fit_determines(fit_), kSweepTolerance);
  q.full_rank = p > 0 && inv.rank == p;
  t_ = inv.factor;
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t k = 0; k < p; ++k) {
      t_rows_[static_cast<idx_t>(i) * p + k] = t_[static_cast<idx_t>(k) * p + i];
      if (k <= i) q.factor_inverse[get_packed_index(i, k)] = t_[static_cast<idx_t>(k) * p + i];
    }
  s.wjtj_inverse = inv.inverse;

  if (state_.derivatives) {
    DerivativeDiag& f = *state_.derivatives;
    if (state_.projected) {
      for (idx_t i = 0; i < d; ++i)
        std::copy_n(state_.projected->factor.begin() + i * (d + 1), d, f.triangle.begin() + i * d);
    }
    f.trace_direction = trace_direction(f.triangle.data(), p, inv);
    if (state_.residuals) {
      std::vector<double>& e = state_.residuals->expectation_direction;
      for (std::int32_t i = 0; i < p; ++i) e[i] = 0.5 * s.sigma2 * f.trace_direction[i];
    }
  }
  if (state_.leverage || state_.lmax) {
    // K = T'(sum of w r H)T.
    std::vector<double> k(static_cast<std::size_t>(b));
    compute_quadratic_forms(curvature_sum_.data(), p, t_rows_.data(), p, k.data(), scratch_.data(), 0);
    if (state_.lmax) state_.lmax->residual_curvature = k;
    if (state_.leverage) {
      std::vector<double>& core = state_.leverage->jacobian_core;
      for (std::int32_t i = 0; i < p; ++i)
        for (std::int32_t j = 0; j <= i; ++j)
          core[get_packed_index(i, j)] = (i == j ? 1.0 : 0.0) - k[get_packed_index(i, j)];
      invert_by_sweeping(core, p);
    }
  }
  if (state_.projected) factor_projection(*state_.projected, d);

  if (state_.hougaard && fit_.inverse != nullptr) {
    if (hougaard_factored_) {
      compute_factored_hougaard_skewness(state_.hougaard->sums.data(), fit_.inverse, s.sigma2, p,
                                         state_.hougaard->skewness.data());
    } else {
      compute_hougaard_skewness(state_.hougaard->sums.data(), fit_.inverse, s.sigma2, p,
                                state_.hougaard->skewness.data());
    }
  }
  if (state_.projected) state_.projected->variance = 0;
}

bool ObservationDiagnostics::lmax_possible() const { return state_.lmax && state_.qr->full_rank; }

void ObservationDiagnostics::influence(const DiagObservation& obs) {
  if (state_.lmax && state_.lmax->eigen_direction) direction(obs);
  if (!obs.ran || !obs.used) return;
  const std::int32_t p = fit_.p;
  const idx_t b = packed_size(p);
  const idx_t d = p + b;
  const double w = obs.weight;
  const double* g = obs.gradient;
  const double* H = obs.hessian;
  if (!finite(obs.observed) || !finite(obs.predicted) || !derivatives_usable(g, p) || !finite(w) || !(w > 0) ||
      H == nullptr || !all_finite(H, b)) {
    return;
  }
  const double r = obs.observed - obs.predicted;
  if (state_.projected) {
    double* v = pending_rows_.data() + static_cast<idx_t>(pending_count_) * d;
    std::copy(g, g + p, v);
    std::copy(H, H + b, v + p);
    pending_[pending_count_++] = {obs.index, w, r};
    if (pending_count_ == kInfluenceBatch) flush_influence();
  }
}

void ObservationDiagnostics::flush_influence() {
  const std::int32_t count = pending_count_;
  pending_count_ = 0;
  if (count == 0 || !state_.projected) return;
  ProjectedDiag& pr = *state_.projected;
  const idx_t d = static_cast<idx_t>(fit_.p) + packed_size(fit_.p);
  static_assert(kInfluenceBatch <= kLeveragesAtOnce);
  double w[kInfluenceBatch], leverage[kInfluenceBatch];
  for (std::int32_t m = 0; m < count; ++m) w[m] = pending_[m].weight;
  projection_leverages(pr, count, pending_rows_.data(), pending_u_.data(), d, w, leverage);
  // In observation order: the variance is a sum.
  for (std::int32_t m = 0; m < count; ++m) {
    const PendingInfluence& o = pending_[m];
    pr.proj_leverage[o.index] = leverage[m];
    const double e = o.residual - compute_dot(pending_rows_.data() + m * d, pr.coefficients.data(), d);
    pr.variance += o.weight * e * e;
  }
}

void ObservationDiagnostics::finish_influence() {
  flush_influence();
  if (state_.projected) {
    // Degrees of freedom: used observations less the trace of the projection.
    ProjectedDiag& pr = *state_.projected;
    double trace = 0;
    for (double h : pr.proj_leverage) {
      if (h < 0) {
        trace = missing_value();
        break;
      }
      trace += h;
    }
    pr.df = finite(trace) ? used_ - trace : missing_value();
    if (!finite(pr.df) || pr.df < kSmallestProjectedDf || pr.df > used_ || pr.variance < 0) {
      pr.variance = missing_value();
    } else {
      pr.variance /= pr.df;
    }
  }
}

// The LMAX direction from the eigen-decomposition of the residual curvature.
void ObservationDiagnostics::finish_lmax_direction() {
  const std::int32_t p = fit_.p;
  if (!state_.lmax) return;
  LmaxDiag& l = *state_.lmax;
  if (!lmax_possible()) {
    std::fill(l.per_obs.begin(), l.per_obs.end(), missing_value());
    return;
  }
  std::vector<double> a = l.residual_curvature;
  std::vector<double> values(static_cast<std::size_t>(p));
  std::vector<double> vector(static_cast<std::size_t>(p));
  std::vector<double> work(static_cast<std::size_t>(9) * p);
  l.eigen_status = eigen_decompose(p, a.data(), values.data(), 1, vector.data(), work.data());
  eigen_note_due_ = true;
  l.largest_eigenvalue = values[0];
  l.eigen_direction = values[0] > kLmaxEigenThreshold;
  if (l.eigen_direction) {
    // T e, with T upper triangular: (T e)_i = sum over k >= i of T'(k, i) e_k.
    for (std::int32_t i = 0; i < p; ++i) {
      double t = 0;
      for (std::int32_t k = i; k < p; ++k) t += t_rows_[static_cast<idx_t>(k) * p + i] * vector[k];
      direction_[i] = t;
    }
  }
}

bool note_eigen_accuracy(std::int32_t status) {
  if (status == 0 || status == -1) return false;
  host_log_note("there might be some loss of accuracy in the eigenvalue/vec computation");
  return true;
}

void ObservationDiagnostics::direction(const DiagObservation& obs) {
  double& l = state_.lmax->per_obs[obs.index];
  l = missing_value();
  if (!obs.ran || !obs.used || !derivatives_usable(obs.gradient, fit_.p) || !finite(obs.weight) || !(obs.weight > 0)) {
    return;
  }
  l = std::sqrt(obs.weight) * compute_dot(obs.gradient, direction_.data(), fit_.p);
}

void ObservationDiagnostics::finish_lmax() {
  if (!state_.lmax) return;
  ObservationColumn& l = state_.lmax->per_obs;
  double sum = 0;
  for (double x : l) {
    if (finite(x)) sum += x * x;
  }
  const double norm = std::sqrt(sum);
  for (double& x : l) {
    if (!(norm > kRelPrec)) {
      x = missing_value();
    } else if (finite(x)) {
      x /= norm;
    }
  }
}

void ObservationDiagnostics::note_lmax_accuracy() {
  if (!eigen_note_due_) return;
  eigen_note_due_ = false;
  note_eigen_accuracy(state_.lmax->eigen_status);
}

void ObservationDiagnostics::end_pass() {
  switch (pass_) {
    case DiagPass::Accumulate:
      finish_accumulation();
      // The LMAX direction needs the accumulation alone: the influence pass,
      // when there is one, takes each observation's value along it too.
      finish_lmax_direction();
      if (state_.projected) {
        pass_ = DiagPass::Influence;
        return;
      }
      note_lmax_accuracy();
      if (state_.lmax && state_.lmax->eigen_direction) {
        pass_ = DiagPass::Direction;
        return;
      }
      break;
    case DiagPass::Influence:
      finish_influence();
      note_lmax_accuracy();
      break;
    case DiagPass::Direction: break;
    case DiagPass::Done: return;
  }
  finish_lmax();
  pass_ = DiagPass::Done;
}

ObservationStatistics ObservationDiagnostics::statistics(const DiagObservation& obs, TangentForm& form) const {
  // The usual orders with loops of fixed length, which the compiler lays
  // out: the same operations in the same order as for any order.
  switch (fit_.p) {
    case 1: return statistics_of_order<1>(obs, form);
    case 2: return statistics_of_order<2>(obs, form);
    case 3: return statistics_of_order<3>(obs, form);
    case 4: return statistics_of_order<4>(obs, form);
    case 5: return statistics_of_order<5>(obs, form);
    case 6: return statistics_of_order<6>(obs, form);
    default: return statistics_of_order<0>(obs, form);
  }
}

template <std::int32_t P>
ObservationStatistics ObservationDiagnostics::statistics_of_order(const DiagObservation& obs, TangentForm& form) const {
  ObservationStatistics out = missing_statistics(static_cast<std::int32_t>(obs.index + 1));
  form.formed = false;
  if (!obs.ran || !state_.summary || obs.index < 0 || obs.index >= state_.n) return out;
  const std::int32_t p = P > 0 ? P : fit_.p;
  const idx_t b = packed_size(p);
  const double w = obs.weight;
  const double x = obs.predicted;
  const double y = obs.observed;
  const double* g = obs.gradient;
  const double* H = obs.hessian;
  const double s2 = state_.summary->sigma2;
  const bool w_ok = finite(w) && w > 0;
  const bool h_ok = H != nullptr && all_finite(H, b);
  const bool g_usable = derivatives_usable(g, p);
  const double e = finite(x) && finite(y) ? y - x : missing_value();
  out.weight = w;

  // The tangent leverage w g'Cg (leverage.h), its form kept for the caller.
  form.formed = fit_.inverse_factor != nullptr || fit_.inverse != nullptr;
  form.value = !form.formed || !finite(x) || !g_usable ? missing_value()
               : fit_.inverse_factor != nullptr        ? factored_form(g, p, fit_.inverse_factor)
                                                       : packed_quadratic_form_kernel(g, fit_.inverse, p, 1);
  const double tangent = weighted_leverage(form.value, w);
  if (state_.request.want_residuals) {
    out.residual = e;
    if (finite(e) && w_ok && finite(s2) && s2 >= 0 && finite(tangent) && std::fabs(tangent) < 1) {
      const double z = (1 - tangent) / w;
      const double v = z > 0 ? square_root(s2 * z) : 0.0;
      if (v > 0) out.studentized_residual = e / v;
    }
    if (w_ok && h_ok && finite(e) && all_finite(g, p)) {
      const double c = 0.5 * s2 * packed_trace_product_kernel(H, state_.summary->wjtj_inverse.data(), p);
      if (finite(c)) {
        out.residual_expectation = dot_kernel(g, state_.residuals->expectation_direction.data(), p) - c;
      }
    }
  }
  if (state_.projected) {
    const ProjectedDiag& pr = *state_.projected;
    if (finite(e) && finite(pr.variance) && w_ok && h_ok && all_finite(g, p)) {
      double fitted = 0;
      for (idx_t i = 0; i < p; ++i) fitted += g[i] * pr.coefficients[i];
      for (idx_t i = 0; i < b; ++i) fitted += H[i] * pr.coefficients[p + i];
      out.projected_residual = e - fitted;
      const double rest = 1 - pr.proj_leverage[obs.index];
      if (finite(out.projected_residual) && rest > kRelPrec && finite(s2) && s2 > 0) {
        out.studentized_projected_residual = out.projected_residual * square_root(w) / square_root(s2 * rest);
      }
    }
  }
  if (state_.leverage) {
    out.tangent_leverage = tangent;
    if (finite(x) && finite(y) && g_usable && w_ok) {
      out.jacobian_leverage =
          weighted_leverage(factored_form(g, p, t_.data(), state_.leverage->jacobian_core.data()), w);
    }
  }
  if (state_.lmax) out.lmax = state_.lmax->per_obs[obs.index];
  if (state_.request.want_fit_values) {
    out.predicted = x;
    out.observed = y;
  }
  return out;
}

}  // namespace kovdorv
