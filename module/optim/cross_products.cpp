// The cross-product sweep that yields each step, the convergence measures of
// a step, the constrained inverse for the final covariance and the projection
// onto the null space of the active constraints.
#include <algorithm>
#include <cmath>
#include <vector>

#include "module/numeric/sweep.h"
#include "module/optim/factored_step.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

constexpr double kTiny = 1.491668147e-154;

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

}  // namespace

int sweep_cross_products(OptimState* s, int allow_print) {
  ActiveSetWork* as = s->active_set;
  InverseWork* iw = s->inverse_work;
  const int p = s->param_count;
  const int k = as->active_rank;
  const int len = p - k;
  s->xpx_rank = -1;
  for (int i = 0; i <= len; ++i) iw->pivot_letters[i] = '0';

  // Row labels of the listings: the parameters, or the null-space
  // coordinates, with the last row named "Residual".
  const char* const* names = k > 0 ? s->proj_names : s->param_names;
  std::vector<const char*> labels;
  char caption[61] = {0};
  const bool list_xpx = s->print_level != 0 && s->print_xpx != 0 && allow_print != 0;
  const bool list_inverse = s->print_level != 0 && s->print_inverse != 0 && allow_print != 0;
  const bool list_change = (s->print_level > 1 || s->print_details != 0) && allow_print != 0;
  if ((list_xpx || list_inverse || list_change) && names != nullptr) {
    labels.assign(names, names + len + 1);
    labels[len] = s->residual_name;
    format_iteration_caption(s->iteration < 0 ? missing_value() : s->iteration, s->caption_label, caption,
                             sizeof caption, optim_hooks(s));
  }
  if (list_xpx && !labels.empty() && optim_hooks(s).matrix != nullptr)
    optim_hooks(s).matrix(s, "qab.fenra.XPXMatrix", "XPXMat", 284, caption, s->xpx, len + 1, labels.data());

  iw->tolerance = s->singular_tol;
  int refused = 0;
  if (len > 0) refused = invert_symmetric(s->xpx, as->sweep_letters, len, len + 1, iw);
  else iw->rank = 0;
  s->xpx_rank = iw->rank;
  as->singular = s->xpx_rank < len ? 1 : 0;

  if (s->xpx_rank < len && (s->print_level > 1 || s->print_details != 0) && optim_hooks(s).singular_rows != nullptr &&
      names != nullptr) {
    std::vector<const char*> left_out;
    for (int i = 0; i < len; ++i)
      if (iw->pivot_letters[i] == '0') left_out.push_back(names[i]);
    optim_hooks(s).singular_rows(s, s->xpx_rank + k, p, p - s->xpx_rank - k, left_out.data(),
                                 static_cast<int>(left_out.size()));
  }

  if (list_inverse && !labels.empty() && optim_hooks(s).matrix != nullptr)
    optim_hooks(s).matrix(s, "qab.fenra.InvXPX", "InvXPXMat", 203, caption, s->xpx, len + 1, labels.data());

  if (refused != 0) {
    // A refused inversion yields no step at all (not a zero step, which the
    // measures would take for convergence).
    s->rel_offset = missing_value();
    return 0;
  }
  if (s->xpx_rank <= 0 && k == 0) return 0;

  for (int i = 0; i < len; ++i) as->step_vector[i] = iw->pivot_letters[i] == '1' ? at(s->xpx, len, i) : 0.0;
  // Where the caller gives a factor of its Jacobian, the step is solved from
  // that instead (factored_step.h).
  const FactorUse factored = use_jacobian_factor(s);

  if (list_change) optim_vector(s, "qab.fenra.pvec", "ParmChange", 204, as->step_vector, len, names, caption);

  const int measured = compute_convergence_measures(s);
  if (factored.used && as->in_marquardt_sweep == 0) s->rel_offset = factored.offset < 1e-12 ? 0.0 : factored.offset;
  return measured;
}

int compute_convergence_measures(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int k = as->active_rank;
  if (k >= p) return 0;
  double* d = as->step_vector;
  const double* g = s->grad_row;
  double b = 0;
  if (k > 0) {
    const int q = p - k;
    double* saved = s->work_a;
    std::copy(d, d + q, saved);
    for (int i = 0; i < p; ++i) {
      double sum = 0;
      for (int j = 0; j < q; ++j) sum += as->null_basis[j][i] * saved[j];
      d[i] = sum;
    }
    if (as->hessian_constraints != 0 || as->correction_needed != 0)
      for (int i = 0; i < p; ++i) d[i] += as->correction_step[i];
    estimate_second_multipliers(s);
    const int m = active_count(s);
    double* v = s->work_b;
    for (int i = 0; i < p; ++i) {
      double sum = g[i];
      for (int j = 0; j < m; ++j) sum -= as->active_gradients[j][i] * as->multipliers[j];
      v[i] = sum;
    }
    b = std::fabs(compute_dot(d, v, p));
  } else {
    b = compute_dot(d, g, p);
  }

  if ((s->print_level > 1 && k > 0) || s->print_details != 0)
    optim_vector(s, "qab.fenra.pvec", "ParmChange", 677, d, p, s->param_names);

  if (as->in_marquardt_sweep == 0) {
    const double c = s->corner;
    if (c > kTiny) {
      double r = b / c;
      if (r > 0) r = std::sqrt(r);
      if (r < 0) r = 1;
      s->rel_offset = std::min(1.0, r);
    }
    s->old_ppc = s->ppc;
    s->old_ppc_index = s->ppc_index;
    s->ppc = 0;
    s->ppc_index = 0;
    for (int j = 0; j < p; ++j) {
      const double ratio = std::fabs(d[j]) / (std::fabs(s->params[j]) + 1e-6);
      if (ratio > s->ppc) {
        s->ppc = ratio;
        s->ppc_index = j;
      }
    }
    if (s->ppc < 1e-12) s->ppc = 0;
    if (!is_not_finite(s->rel_offset) && s->rel_offset < 1e-12) s->rel_offset = 0;
    as->measure_bound = 1.3407807929942597e152;
    // Every parameter, the first included, is checked for a step that is too
    // large to use.
    if (s->ppc_index >= 0 && std::fabs(d[s->ppc_index]) > as->measure_bound) return 0;
  }

  if (s->trace != 0) {
    double sg = 0, gg = 0, dd = 0;
    const double* grow = as->saved_xpx + get_packed_index(p, 0);
    for (int i = 0; i < p; ++i) {
      const double gi = grow[i], di = d[i];
      if (!(std::fabs(gi) <= as->measure_bound) || !(std::fabs(di) <= as->measure_bound)) return 1;
      sg += gi * di;
      gg += gi * gi;
      dd += di * di;
    }
    const double dn = dd == 0 ? 0 : std::sqrt(dd);
    const double gn = std::sqrt(gg);
    s->phi = (dn > kTiny && s->objective > kTiny) ? sg / dn / s->objective : missing_value();
    if (gn * dn > kTiny) {
      const double cosine = sg / (gn * dn);
      s->theta = (cosine >= -1.0 && cosine <= 1.0) ? std::acos(cosine) / 3.141592653589793 * 180.0 : missing_value();
    }
  }
  return 1;
}

int invert_with_constraints(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  if (as->active_rank == 0 || m == 0) return 0;
  // The border is made of the independent active gradients (the slots whose
  // letter is '1'), in slot order; dependent slots would make it singular.
  std::vector<int> slots;
  for (int j = 0; j < m; ++j)
    if (as->active_letters[j] == '1') slots.push_back(j);
  const int k = static_cast<int>(slots.size());
  if (k == 0) return 0;
  const RunSweepControl control(s->sweep_step);
  if (control.failed()) return 1;
  const int q = as->null_basis_count;
  std::vector<int> used(static_cast<std::size_t>(p), 0);
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < q; ++i)
      if (std::fabs(as->null_basis[i][j]) > 1.110223024625157e-16) {
        used[j] = 1;
        break;
      }
  std::fill(s->xpx, s->xpx + s->xpx_bytes / 8, 0.0);
  std::copy(as->saved_xpx, as->saved_xpx + packed_size(p), s->xpx);
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < p; ++j) at(s->xpx, p + i, j) = as->active_gradients[slots[i]][j];
  double trace = 0;
  for (int j = 0; j < p; ++j) trace += at(s->xpx, j, j);
  InverseWork* iw = s->inverse_work;
  char* letters = iw->pivot_letters;
  for (int j = 0; j < p + k; ++j) letters[j] = '0';
  for (int j = 0; j < p; ++j)
    if (used[j] == 0) letters[j] = '2';
  if (s->eigen_inverse != 0 && !iw->svd_switch) iw->svd_switch = true;
  const int refused = invert_symmetric(s->xpx, nullptr, p, p + k, iw);
  for (int j = 0; j < p + k; ++j)
    if (letters[j] == '2') letters[j] = '0';
  // What is left is swept in turns until nothing more goes in: first the
  // rows of the constraints, at the tolerance over the trace (their pivots,
  // -a H^-1 a', go as the inverse of the cross products), then the
  // parameters, each against its own diagonal as the sweep tests the free
  // parameters (their pivots go as the cross products themselves). A
  // constraint row taken first turns a parameter that the data leave beside
  // the others into one the constraint ties to them (b7 of b6 <= b7); a
  // parameter held by a bound alone goes in before its bound's row can. With
  // the parameters also tested at the tolerance over the trace, the test
  // compared the cross products' units with their inverse's: in small units
  // a parameter held by a bound alone was left out with its bound.
  const double tol = -iw->tolerance * (trace > kTiny ? 1.0 / trace : 1.0);
  std::vector<double> own(static_cast<std::size_t>(p + k), 0.0);
  for (int j = 0; j < p; ++j) own[j] = std::fabs(at(as->saved_xpx, j, j));
  for (bool more = true; more;) {
    more = false;
    for (const bool rows : {true, false})
      for (int j = rows ? p : 0; j < (rows ? p + k : p); ++j) {
        if (letters[j] != '0') continue;
        if (!rows && own[j] > kTiny)
          sweep_pivots(s->xpx, j, j, p + k, letters, own.data(), s->work_packed, -iw->tolerance, nullptr, nullptr,
                       control.get(), 0);
        else
          sweep_pivots(s->xpx, j, j, p + k, letters, nullptr, s->work_packed, tol, nullptr, nullptr, control.get(), 0);
        more = more || letters[j] != '0';
      }
  }
  for (int j = 0; j < p; ++j)
    if (used[j] == 0)
      for (int c = 0; c < p; ++c) at(s->xpx, j, c) = 0.0;
  for (int j = 0; j < p; ++j) as->inverse_letters[j] = letters[j];
  for (int i = 0; i < k; ++i) as->active_letters[slots[i]] = letters[p + i];
  return refused;
}

void project_to_null_space(OptimState* s, double* v, int n) {
  ActiveSetWork* as = s->active_set;
  if (as->active_rank == 0) return;
  const int q = as->null_basis_count;
  double* c = s->work_a;
  for (int i = 0; i < q; ++i) c[i] = compute_dot(v, as->null_basis[i], n);
  for (int j = 0; j < n; ++j) {
    double sum = 0;
    for (int i = 0; i < q; ++i) sum += as->null_basis[i][j] * c[i];
    v[j] = sum;
  }
}

}  // namespace kovdorv
