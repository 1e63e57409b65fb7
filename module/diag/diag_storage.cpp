/*
 * Works out which diagnostics a step needs and sizes the records that hold them. The plot requests
 * and the other askers are first merged into one set of flags. For each group, those flags then
 * decide which optional records in the state exist, and their arrays are refilled to the group's
 * sizes. Sums start at zero, while most results that may never be formed start as missing.
 */
#include "module/diag/diag_storage.h"

#include "module/numeric/packed.h"

namespace kovdorv {
namespace {

// Makes the record exist when wanted (dropping it otherwise) and returns it.
template <class T>
T* record(std::optional<T>& slot, bool wanted) {
  // An existing record is returned with its old contents, which lets its vectors reuse their
  // capacity. The caller must therefore reset whatever the next group should not inherit.
  if (!wanted) {
    slot.reset();
    return nullptr;
  }
  if (!slot) slot.emplace();
  return &*slot;
}

void zeroed(std::vector<double>& v, std::int64_t size) { v.assign(static_cast<std::size_t>(size), 0.0); }

}  // namespace

DiagRequest diagnostics_request(const PlotRequest* plots, const DiagAskers& askers) {
  DiagRequest r;
  if (plots != nullptr && plots->active) {
    const ResidualPlotRequest* residual = plots->residual_plot;
    const FitPlotRequest* fit = plots->fit_plot;
    const DiagnosticsPlotRequest* diagnostics = plots->diagnostics_plot;
    const bool has_residual = residual != nullptr && residual->active;
    const bool has_fit = fit != nullptr && fit->active;
    const bool has_diagnostics = diagnostics != nullptr && diagnostics->active;
    // The statistics pointer stays null unless its graph is active, so an inactive graph's inset
    // cannot switch anything on.
    const PlotSelection* fit_stats = has_fit ? fit->stats : nullptr;
    const PlotSelection* diag_stats = has_diagnostics ? diagnostics->stats : nullptr;
    const auto curvature = [](const PlotSelection* s) {
      return s != nullptr && (s->maxincurv || s->maxpecurv || s->rmsincurv || s->rmspecurv);
    };
    // Type 'R' asks for raw residuals only, 'P' for projected only, and any other value for both.
    r.want_residuals =
        (has_residual && residual->residual_type != 'P') || has_diagnostics || (fit_stats != nullptr && fit_stats->var);
    r.want_projected = (has_residual && residual->residual_type != 'R') || has_diagnostics ||
                       (fit_stats != nullptr && fit_stats->pvar);
    r.want_leverage = r.want_lmax = has_diagnostics;
    r.want_curvature = curvature(diag_stats) || curvature(fit_stats);
    r.want_regressors = has_residual || has_fit;
    r.want_fit_values = has_diagnostics || has_fit;
  }
  // From here the askers can only add to what the plots set, and they count even when no plot is
  // active.
  r.want_residuals = r.want_residuals || askers.resexpec;
  r.want_projected = r.want_projected || askers.projres || askers.projstudent || askers.dorvmeasures;
  r.want_leverage = r.want_leverage || askers.jacobian || askers.bootstrap_leverage;
  r.want_lmax = r.want_lmax || askers.lmax;
  r.want_curvature = r.want_curvature || askers.bias || askers.dorvmeasures;
  r.want_hougaard = askers.hougaard;
  return r;
}

void prepare_diagnostic_storage(DiagState& state, const DiagRequest& request, std::int32_t p, std::int64_t n,
                                std::int32_t regressor_count) {
  const std::int64_t b = packed_size(p);
  // With p = 3, b = 6 and d = 9, so the derivative triangle takes 81 values and the projected
  // factor, with its extra residual column, 100.
  const std::int64_t d = p + b;
  const bool any = request.any();
  state.request = request;
  state.p = p;
  state.n = n;
  ++state.calls;

  if (auto* s = record(state.summary, any)) {
    zeroed(s->wjtj_inverse, b);
    s->raw_count = 0;
    s->raw_mean = 0;
    s->raw_variance = missing_value();
  }
  if (auto* q = record(state.qr, any)) {
    zeroed(q->factor, b);
    zeroed(q->factor_inverse, b);
    q->full_rank = false;
  }
  // Projected residuals alone do not create this record.
  if (auto* f = record(state.derivatives, request.want_residuals || request.want_curvature)) {
    zeroed(f->triangle, d * d);
    zeroed(f->trace_direction, p);
  }
  if (auto* r = record(state.residuals, request.want_residuals)) zeroed(r->expectation_direction, p);
  if (auto* pr = record(state.projected, request.want_projected)) {
    zeroed(pr->factor, (d + 1) * (d + 1));
    // The number of kept columns is not known yet, so these two are emptied rather than sized.
    pr->kept.clear();
    pr->triangle.clear();
    zeroed(pr->coefficients, d);
    pr->proj_leverage.assign(static_cast<std::size_t>(n), 0.0);
    pr->variance = missing_value();
    pr->df = missing_value();
  }
  if (auto* l = record(state.leverage, request.want_leverage)) zeroed(l->jacobian_core, b);
  if (auto* l = record(state.lmax, request.want_lmax)) {
    l->per_obs.assign(static_cast<std::size_t>(n), missing_value());
    zeroed(l->residual_curvature, b);
    l->largest_eigenvalue = missing_value();
    l->eigen_status = 0;
    l->eigen_direction = false;
  }
  if (auto* g = record(state.regressors, request.want_regressors)) {
    g->count = regressor_count;
    g->low.assign(static_cast<std::size_t>(regressor_count), missing_value());
    g->high.assign(static_cast<std::size_t>(regressor_count), missing_value());
  }
  if (auto* h = record(state.hougaard, request.want_hougaard)) {
    // b is 64-bit, so the product is formed in 64 bits; p = 3 gives 18 sums.
    zeroed(h->sums, p * b);
    h->skewness.assign(static_cast<std::size_t>(p), missing_value());
  }
}

}  // namespace kovdorv
