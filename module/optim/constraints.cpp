// Active-set handling of linear constraints: constraint evaluation, the
// feasible start, feasibility restoration, the factorisation of the active
// constraint gradients with first- and second-order multipliers, the search
// direction in their null space, and activating and releasing inequalities.
//
// Factorisation. The m active gradients (rows of A, in slot order) are
// reduced by Householder reflections, A Q = L. A slot whose remaining norm
// does not exceed the singularity tolerance is dependent (letter '0') and is
// passed over; each independent slot takes the next pivot column, so the
// pivot of the r-th independent slot is column r. Then L has its nonzeros in
// the pivot columns 0 .. rank-1 and the last p - rank columns of Q span the
// null space of A, also when a dependent slot comes before an independent one.
// The reflector of pivot column r (length p - r, first entry 1) is stored in
// `reflectors` at r p - r(r-1)/2; its scale, by slot, in `reflector_scales`.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "module/abi/messages.h"
#include "module/host/code_paths.h"
#include "module/optim/constraint_print.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"
#include "module/rng/lcg_normal.h"

namespace kovdorv {
namespace {

constexpr double kDblMaxValue = 1.7976931348623157e308;

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

// The feasibility tolerance of c, in the units of its values: constraint_tol
// relative to the magnitude the caller gave for them.
inline double feasibility_tol(const OptimState* s, const OptimConstraint* c) {
  return s->constraint_tol * c->value_scale;
}

inline double* reflector(ActiveSetWork* as, int p, int r) {
  return as->reflectors + static_cast<idx_t>(r) * p - static_cast<idx_t>(r) * (r - 1) / 2;
}

// Pivot column of each slot ('1' slots: their rank position; '0' slots: -1).
void pivot_positions(const ActiveSetWork* as, int m, int* pos) {
  int r = 0;
  for (int j = 0; j < m; ++j) pos[j] = as->active_letters[j] == '1' ? r++ : -1;
}

// The pass that refreshes every constraint's value and marks violated
// inequalities. 0, the callback's nonzero result, or 1 for a value that is
// not finite.
int constraint_pass(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  if (s->callbacks.constraint_values != nullptr) {
    const int r = s->callbacks.constraint_values(s);
    if (r != 0) return r;
  }
  as->violation_found = 0;
  for (int i = 0; i < as->inequality_entries; ++i)
    if (s->inequality_list[i]->status_letter != '1') s->inequality_list[i]->status_letter = '0';
  const int m = active_count(s);
  for (int j = 0; j < m; ++j) {
    const double v = *s->active_list[j]->value_slot;
    if (is_not_finite(v)) return 1;
    s->active_values[j] = v;
  }
  double lowest = 0;
  for (int i = 0; i < as->inequality_entries; ++i) {
    OptimConstraint* c = s->inequality_list[i];
    const double v = *c->value_slot;
    if (is_not_finite(v)) return 1;
    if (c->status_letter != '1' && v < -feasibility_tol(s, c)) {
      as->violation_found = 1;
      c->status_letter = 'v';
      if (v < lowest) {
        lowest = v;
        as->most_violated = i;
      }
    }
  }
  return 0;
}

double violation_eval(void* user) { return check_constraint_violations(static_cast<OptimState*>(user)); }

// Sum over parameters moved noticeably of |d_i / x_i|, d = params - base.
double relative_change(const OptimState* s) {
  const int p = s->param_count;
  const double norm = compute_norm2(p, 1, s->params);
  double sum = 0;
  for (int i = 0; i < p; ++i) {
    const double x = s->params[i];
    const double d = x - s->base_params[i];
    if (std::fabs(x) > 0.001 * norm && !(std::fabs(d) < 2.2250738585072014e-308)) sum += std::fabs(d / x);
  }
  return sum;
}

// Whether the step ran into the inequality c (active now) where the point
// before its activation (`before`) already lay on it, to the feasibility
// tolerance: the step direction lowers c's value (x = x0 - alpha d), and c's
// value at `before`, which follows from its value at the current point as the
// constraints are linear, is within the tolerance of 0.
bool step_blocked_by(const OptimState* s, const OptimConstraint* c, const double* before) {
  const ActiveSetWork* as = s->active_set;
  const int m = active_count(s);
  int slot = 0;
  while (slot < m && s->active_list[slot] != c) ++slot;
  if (slot == m) return false;
  const double* a = as->active_gradients[slot];
  double v = s->active_values[slot];
  for (int i = 0; i < s->param_count; ++i) v += a[i] * (before[i] - s->params[i]);
  return std::fabs(v) <= feasibility_tol(s, c) && compute_dot(a, as->step_vector, s->param_count) > 0;
}

void append_active(OptimState* s, OptimConstraint* c) {
  ActiveSetWork* as = s->active_set;
  s->active_list[as->equality_count + as->active_inequalities] = c;
  ++as->active_inequalities;
  c->status_letter = '1';
  as->factor_valid = 0;
}

// Removes active slot `slot` (an inequality), closing up the list.
void remove_active(OptimState* s, int slot) {
  ActiveSetWork* as = s->active_set;
  const int m = active_count(s);
  s->active_list[slot]->status_letter = '0';
  for (int j = slot; j + 1 < m; ++j) s->active_list[j] = s->active_list[j + 1];
  --as->active_inequalities;
  as->factor_valid = 0;
}

const char* const* multiplier_labels(OptimState* s, std::vector<const char*>& labels) {
  const int m = active_count(s);
  labels.assign(static_cast<std::size_t>(m), "");
  for (int j = 0; j < m; ++j)
    if (s->active_list[j]->name != nullptr) labels[j] = s->active_list[j]->name;
  return labels.data();
}

// s = Q (y, 0) with L y = the active values on the independent slots.
void minimum_norm_correction(OptimState* s, double* out) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  std::vector<int> pos(static_cast<std::size_t>(m));
  pivot_positions(as, m, pos.data());
  std::fill(out, out + std::max(m, p), 0.0);
  for (int i = 0; i < m; ++i) {
    if (pos[i] < 0) continue;
    double sum = s->active_values[i];
    for (int k = 0; k < i; ++k)
      if (pos[k] >= 0) sum -= out[pos[k]] * as->factor_rows[i][pos[k]];
    out[pos[i]] = sum / as->factor_rows[i][pos[i]];
  }
  for (int i = m - 1; i >= 0; --i) {
    if (pos[i] < 0) continue;
    const int r = pos[i];
    const double* v = reflector(as, p, r);
    const double g = as->reflector_scales[i] * compute_dot(out + r, v, p - r);
    for (int e = 0; e < p - r; ++e) out[r + e] += g * v[e];
  }
}

// Least-squares multipliers of w (p values, overwritten by Q'w) into mu.
void solve_multipliers(OptimState* s, double* w, double* mu) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  std::vector<int> pos(static_cast<std::size_t>(m));
  pivot_positions(as, m, pos.data());
  for (int j = 0; j < m; ++j) {
    if (pos[j] < 0) continue;
    const int r = pos[j];
    const double* v = reflector(as, p, r);
    const double g = as->reflector_scales[j] * compute_dot(w + r, v, p - r);
    for (int e = 0; e < p - r; ++e) w[r + e] += g * v[e];
  }
  std::fill(mu, mu + m, 0.0);
  for (int i = m - 1; i >= 0; --i) {
    if (pos[i] < 0) continue;
    double sum = w[pos[i]];
    for (int k = i + 1; k < m; ++k) sum -= mu[k] * as->factor_rows[k][pos[i]];
    mu[i] = sum / as->factor_rows[i][pos[i]];
  }
}

// Turns the null-space basis (the d orthonormal rows `z`, p values each) into
// the orthonormal basis of the same space that follows the parameters: a
// parameter that no active constraint touches is a direction of its own (its
// unit vector), and the others' directions are taken one parameter at a
// time, each the part of that parameter's unit vector left beside the
// directions taken before, the parameter with the largest part first (near
// ties, within the sweep's margin, to the lower index). The rows come out in
// the order of their parameters.
//
// The columns of the reduced cross products are then those of the model's
// own parameters, as far as the constraints allow: the sweep's test of a
// column (its share of its length left beside the others) reads them as it
// reads the unconstrained fit's. The reflections that made `z` mix a free
// parameter into the constrained ones (b0 with b6 and b7 for b6 <= b7): two
// coordinates then carry nearly the same large column and differ by the
// small one, and the sweep leaves one of them out although the parameters
// keep every direction; the step then holds the free parameter where it is
// and the fit converges beside its optimum.
void align_null_basis(const OptimState* s, double* const* z, int d) {
  const ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  constexpr double kMargin = 1.053671212772351e-08;
  std::vector<char> touched(static_cast<std::size_t>(p), 0);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i < p; ++i)
      if (as->active_gradients[j][i] != 0.0) touched[i] = 1;
  // Reflections of the rows among themselves keep them orthonormal and
  // their span; the pivot of row k is the parameter its reflection took.
  std::vector<double> w(static_cast<std::size_t>(d) * p);
  for (int k = 0; k < d; ++k) std::copy(z[k], z[k] + p, w.begin() + static_cast<std::size_t>(k) * p);
  auto row = [&](int k) { return &w[static_cast<std::size_t>(k) * p]; };
  std::vector<int> pivot(static_cast<std::size_t>(d));
  std::vector<char> taken(static_cast<std::size_t>(p), 0);
  std::vector<double> v(static_cast<std::size_t>(d));
  for (int k = 0; k < d; ++k) {
    int best = -1;
    double bar = 0, best_part = 0;
    for (const bool free_pass : {true, false}) {
      for (int c = 0; c < p; ++c) {
        if (taken[c] != 0 || (touched[c] == 0) != free_pass) continue;
        double part = 0;
        for (int i = k; i < d; ++i) part += row(i)[c] * row(i)[c];
        if (part > bar) {
          best = c;
          best_part = part;
          bar = part + kMargin;
        }
      }
      if (best >= 0) break;
    }
    if (best < 0) return;  // rounding left no part: keep the basis as it was
    taken[best] = 1;
    pivot[k] = best;
    // The reflection of rows k..d-1 that takes their column `best` to
    // (e, 0, ..., 0), e > 0 its length.
    const int len = d - k;
    const double e = std::sqrt(best_part);
    const double f = row(k)[best];
    const double sign = f >= 0 ? 1.0 : -1.0;
    v[0] = 1.0;
    for (int i = 1; i < len; ++i) v[i] = row(k + i)[best] / (f + sign * e);
    double vv = 0;
    for (int i = 0; i < len; ++i) vv += v[i] * v[i];
    const double beta = -2.0 / vv;
    for (int c = 0; c < p; ++c) {
      double sum = 0;
      for (int i = 0; i < len; ++i) sum += v[i] * row(k + i)[c];
      sum *= beta;
      for (int i = 0; i < len; ++i) row(k + i)[c] += sum * v[i];
    }
    for (int i = k + 1; i < d; ++i) row(i)[best] = 0.0;
    if (row(k)[best] < 0)
      for (int c = 0; c < p; ++c) row(k)[c] = -row(k)[c];
  }
  // What holds exactly is set so: a free parameter's direction is its unit
  // vector, and no other direction moves it.
  for (int k = 0; k < d; ++k)
    for (int c = 0; c < p; ++c)
      if (touched[c] == 0) row(k)[c] = c == pivot[k] ? 1.0 : 0.0;
  std::vector<int> order(static_cast<std::size_t>(d));
  for (int k = 0; k < d; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return pivot[a] < pivot[b]; });
  for (int k = 0; k < d; ++k) std::copy(row(order[k]), row(order[k]) + p, z[k]);
}

}  // namespace

int evaluate_constraints(OptimState* s) {
  if (s->callbacks.constraint_values == nullptr) return 0;
  return constraint_pass(s);
}

double check_constraint_violations(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  int failed = 0;
  if (s->callbacks.constraint_values != nullptr) failed = constraint_pass(s);
  if (failed != 0 || as->violation_found != 0) {
    if (as->violation_found != 0) as->constraint_hit = 1;
    return kDblMaxValue;
  }
  double sum = 0;
  const int m = active_count(s);
  for (int j = 0; j < m; ++j) {
    if (is_not_finite(s->active_values[j])) return kDblMaxValue;
    // Each value relative to its own magnitude: the sum is compared with
    // constraint_tol, whatever the units of the parameters.
    sum += std::fabs(s->active_values[j]) / s->active_list[j]->value_scale;
  }
  return sum;
}

int check_feasible_start(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int eq = as->equality_count;
  if (as->active_letters != nullptr) std::fill(as->active_letters, as->active_letters + eq, '1');
  as->factor_valid = 0;
  as->active_set_changed = 0;
  for (int i = 0; i < as->inequality_entries; ++i) s->inequality_list[i]->status_letter = '0';
  as->active_inequalities = 0;

  if (check_constraint_violations(s) == kDblMaxValue && as->violation_found == 0) return 0;
  if (as->violation_found != 0) {
    for (int i = 0; i < as->inequality_entries; ++i)
      if (s->inequality_list[i]->status_letter == 'v') append_active(s, s->inequality_list[i]);
    std::fill(as->active_letters, as->active_letters + active_count(s), '1');
    if (check_constraint_violations(s) == kDblMaxValue) return 0;
  }
  if (factor_active_constraints(s) != 0) return 0;
  std::copy(s->params, s->params + p, s->base_params);

  // An equality constraint whose gradient vanishes at the start gives no
  // direction to restore it: move its parameters by normal deviates from a
  // fixed seed, so that two runs from the same start move alike.
  std::uint32_t seed = 123;
  bool perturbed = false;
  for (int j = 0; j < eq; ++j) {
    const OptimConstraint* c = s->active_list[j];
    bool degenerate = true;
    for (int t = 0; t < c->term_count && degenerate; ++t) {
      const double g = as->active_gradients[j][s->param_index[c->term_params[t]]];
      if (!(g == 0.0)) degenerate = false;  // a NaN counts as nonzero
    }
    if (!degenerate) continue;
    perturbed = true;
    for (int t = 0; t < c->term_count; ++t)
      s->params[s->param_index[c->term_params[t]]] += draw_normal_box_muller(&seed);
  }
  if (!perturbed) return restore_feasibility(s);
  if (check_constraint_violations(s) == kDblMaxValue) return 0;
  if (factor_active_constraints(s) != 0) return 0;
  std::copy(s->params, s->params + p, s->base_params);
  return restore_feasibility(s);
}

int restore_feasibility(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  std::copy(s->params, s->params + p, s->base_params);
  if (active_count(s) == 0) return 1;

  LineSearchControl& ls = s->line_search;
  const double saved_step = ls.step, saved_prev = ls.prev_step;
  const char saved_mode = ls.mode;
  ls.eval = &violation_eval;
  ls.user = s;
  ls.progress = nullptr;
  ls.max_tries = s->max_subiter;
  ls.step = 1.0;
  // The golden section keeps no trial value, which the restoration reads as
  // the violation left: it halves instead.
  if (ls.mode == 'G') ls.mode = 'H';
  double* corr = s->work_a;
  std::fill(corr, corr + s->work_a_capacity, 0.0);

  double v = check_constraint_violations(s);
  print_constraint_matrix(s, optim_msg::kActiveGradientsTitle, as->active_gradients, active_count(s));
  int k = 0;
  if (s->max_iter >= 0) {
    for (;;) {
      const int m = active_count(s);
      print_constraint_matrix(s, optim_msg::kFactoredRowsTitle, as->factor_rows, m);
      minimum_norm_correction(s, corr);
      if (v < s->constraint_tol) break;
      double predicted = 0;
      for (int j = 0; j < m; ++j) {
        double row = 0;
        for (int i = 0; i < p; ++i) row += std::fabs(as->active_gradients[j][i] * corr[i]);
        predicted += row / s->active_list[j]->value_scale;
      }
      if (s->print_details != 0) optim_logf(s, "Sum %g and oldobj %g", predicted, v);
      bool all_independent = true;
      for (int j = 0; j < m; ++j) all_independent = all_independent && as->active_letters[j] == '1';
      if (v != kDblMaxValue && predicted < 0.001 * v && all_independent) break;

      as->constraint_hit = 0;
      ls.base_objective = v;
      const int accepted = run_line_search(corr, s->params, s->base_params, p, &ls);
      v = ls.trial_objective;
      bool rebuilt = false;
      if (accepted == 0) {
        if (as->constraint_hit == 0) {
          if (s->notes != 0) optim_message(s, optim_msg::kRestorationStopped, k);
          ls.mode = saved_mode;
          return 0;
        }
        for (int i = 0; i < as->inequality_entries; ++i)
          if (s->inequality_list[i]->status_letter == 'v') append_active(s, s->inequality_list[i]);
        rebuilt = true;
      } else if (as->constraint_hit != 0 && relative_change(s) / p < 0.001) {
        if (as->most_violated >= 0 && as->most_violated < as->inequality_entries &&
            s->inequality_list[as->most_violated]->status_letter != '1')
          append_active(s, s->inequality_list[as->most_violated]);
        rebuilt = true;
      }
      if (rebuilt) {
        std::fill(as->active_letters, as->active_letters + active_count(s), '1');
        std::copy(s->base_params, s->base_params + p, s->params);
        v = check_constraint_violations(s);
      } else if (as->active_inequalities != 0 && as->active_set_changed == 0) {
        // Active inequalities strictly inside the allowed region leave the
        // set; the values are read in the order that held before.
        const int eq = as->equality_count;
        std::vector<double> values(s->active_values + eq, s->active_values + m);
        std::vector<OptimConstraint*> slots(s->active_list + eq, s->active_list + m);
        for (std::size_t j = 0; j < values.size(); ++j) {
          if (!(values[j] > 0.0)) continue;
          const int slot = static_cast<int>(std::find(s->active_list + eq, s->active_list + active_count(s), slots[j]) -
                                            s->active_list);
          remove_active(s, slot);
        }
      }
      std::copy(s->params, s->params + p, s->base_params);
      if (factor_active_constraints(s) != 0) {
        ls.mode = saved_mode;
        return 0;
      }
      if (v < s->constraint_tol) break;
      if (s->print_level > 1 || s->print_details != 0) {
        optim_vector(s, "qab.fenra.pvec", "ParmChange", 671, corr, p, s->param_names);
        optim_vector(s, "qab.fenra.vec", "ParmVector", 335, s->params, p, s->param_names);
      }
      ++k;
      if (k > s->max_iter) break;
    }
  }
  ls.mode = saved_mode;
  const int m = active_count(s);
  int rank = 0;
  for (int j = 0; j < m; ++j) rank += as->active_letters[j] == '1';
  as->active_rank = rank;
  if (k > s->max_iter && as->active_set_changed == 0) {
    if (s->notes != 0) {
      optim_message(s, optim_msg::kRestorationStopped, k);
      if (rank < m) optim_message(s, optim_msg::kDependentConstraints);
    }
    return 0;
  }
  ls.step = saved_step;
  ls.prev_step = saved_prev;
  return 1;
}

int factor_active_constraints(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  as->active_rank = 0;
  if (s->callbacks.constraint_gradients == nullptr || m == 0) return 0;
  const int r = s->callbacks.constraint_gradients(s);
  if (r != 0) return r;
  for (int j = 0; j < m; ++j) std::fill(as->active_gradients[j], as->active_gradients[j] + p, 0.0);
  for (int j = 0; j < m; ++j) {
    const OptimConstraint* c = s->active_list[j];
    for (int t = 0; t < c->term_count; ++t) {
      const double v = *c->term_coefs[t];
      if (is_not_finite(v)) return 1;
      as->active_gradients[j][s->param_index[c->term_params[t]]] = v;  // a later term overwrites
    }
  }
  for (int j = 0; j < m; ++j) std::copy(as->active_gradients[j], as->active_gradients[j] + p, as->factor_rows[j]);
  // The reflection coefficients live in the upper half of work_a: the lower
  // half may hold a correction that the caller still needs.
  double* w = s->work_a + s->work_a_capacity / 2;
  int rank = 0;
  for (int j = 0; j < m; ++j) {
    const int col = rank;
    const int len = p - col;
    double* row = as->factor_rows[j] + col;
    const double e = col < p ? compute_norm2(len, 1, row) : 0.0;
    if (e > s->singular_tol) {
      double* v = reflector(as, p, col);
      const double f = row[0];
      const double sign = f >= 0.0 ? 1.0 : -1.0;
      v[0] = 1.0;
      const double inv = 1.0 / (f + sign * e);
      for (int i = 1; i < len; ++i) v[i] = row[i] * inv;
      const double beta = -2.0 / compute_dot(v, v, len);
      as->active_letters[j] = '1';
      as->reflector_scales[j] = beta;
      for (int k = j; k < m; ++k) w[k - j] = beta * compute_dot(as->factor_rows[k] + col, v, len);
      for (int k = j; k < m; ++k) {
        double* rk = as->factor_rows[k] + col;
        for (int i = 0; i < len; ++i) rk[i] += w[k - j] * v[i];
      }
      ++rank;
    } else {
      as->active_letters[j] = '0';
      as->reflector_scales[j] = 0.0;
    }
  }
  as->factor_valid = 1;
  as->active_rank = rank;
  estimate_first_multipliers(s);
  return 0;
}

int estimate_first_multipliers(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  if (as->factor_valid == 0) return 0;
  const int p = s->param_count;
  const int m = active_count(s);
  double* g = s->work_b;
  std::copy(s->grad_row, s->grad_row + p, g);
  solve_multipliers(s, g, as->multipliers);
  if ((s->print_level >= 2 || s->print_details != 0) && m > 0) {
    std::vector<const char*> labels;
    optim_vector(s, "qab.fenra.vec", "FirstLagrMultEst", 672, as->multipliers, m, multiplier_labels(s, labels));
  }
  std::copy(as->multipliers, as->multipliers + m, as->second_multipliers);
  return 1;
}

int estimate_second_multipliers(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  const int m = active_count(s);
  if (m == 0) return 1;
  const double alpha = s->line_search.prev_step;
  double* w = s->work_b;
  for (int i = 0; i < p; ++i) {
    const double hd = compute_packed_lower_row_dot(as->saved_xpx + get_packed_index(i, 0), i, as->step_vector, p);
    w[i] = s->grad_row[i] + (-hd * alpha);
  }
  solve_multipliers(s, w, as->second_multipliers);
  if (s->print_level > 1 || s->print_details != 0) {
    std::vector<const char*> labels;
    optim_vector(s, "qab.fenra.vec", "SecondLagrMultEst", 673, as->second_multipliers, m, multiplier_labels(s, labels));
  }
  return 1;
}

// The direction, written once and built twice (module/host/code_paths.h).
KOV_BODY int compute_search_direction_body(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  if (as->active_rank == 0 || as->active_rank >= p) {
    // No null space to span (or no constraint): a basis left from an earlier
    // active set must not be read as this one's.
    as->null_basis_count = 0;
    return 0;
  }
  factor_active_constraints(s);
  const int r = as->active_rank;
  const int m = active_count(s);
  if (r == 0) {
    // Every active gradient vanished: the full system stands as it is.
    as->null_basis_count = 0;
    return 0;
  }
  if (r >= p) {
    // Every direction is constrained: no reduced system exists. Leave a
    // consistent order-1 matrix (the corner) for anyone who reads it.
    as->null_basis_count = 0;
    s->xpx[0] = s->corner;
    return 0;
  }
  const int d = p - r;
  std::vector<int> pos(static_cast<std::size_t>(m));
  pivot_positions(as, m, pos.data());

  // Q' explicitly: row i of the block is column i of Q.
  double* q0 = as->q_rows[0];
  std::fill(q0, q0 + static_cast<idx_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i) as->q_rows[i][i] = 1.0;
  for (int j = m - 1; j >= 0; --j) {
    if (pos[j] < 0) continue;
    const int c = pos[j];
    const double* v = reflector(as, p, c);
    const double beta = as->reflector_scales[j];
    for (int i = 0; i < p; ++i) {
      double* row = as->q_rows[i] + c;
      const double wi = beta * compute_dot(row, v, p - c);
      for (int e = 0; e < p - c; ++e) row[e] += v[e] * wi;
    }
  }
  for (int k = 0; k < d; ++k) as->null_basis[k] = as->q_rows[r + k];
  as->null_basis_count = d;
  align_null_basis(s, as->null_basis, d);

  compute_quadratic_forms(s->xpx, p, as->null_basis[0], d, s->work_packed, s->work_b, 0);
  std::copy(s->work_packed, s->work_packed + packed_size(d), s->xpx);

  if (as->hessian_constraints != 0 && s->skip_constraint_hessian == 0) {
    std::copy(s->xpx, s->xpx + packed_size(d), s->work_packed);
    if (as->factor_valid != 0) estimate_first_multipliers(s);
    double* t = s->work_a;
    for (int c = 0; c < p; ++c) {
      std::fill(t, t + d, 0.0);
      for (int i = 0; i < m; ++i) {
        const ConstraintHessian* h = s->active_list[i]->hessian_block.get();
        if (h == nullptr) continue;
        for (int l = h->column_start[c]; l < h->column_start[c + 1]; ++l) {
          const double hv = *h->entry_coefs[l];
          const int row = s->param_index[h->entry_rows[l]];
          for (int k = 0; k < d; ++k) t[k] += -hv * as->multipliers[i] * as->null_basis[k][row];
        }
      }
      const int col = s->param_index[c];
      for (int k = 0; k < d; ++k)
        for (int j = k; j < d; ++j) at(s->xpx, j, k) += as->null_basis[k][col] * t[j];
    }
    bool dominant = true;
    for (int j = 0; j < d && dominant; ++j) {
      const double diag = at(s->xpx, j, j);
      double off = 0;
      for (int k = 0; k < d; ++k)
        if (k != j) off += std::fabs(at(s->xpx, j, k));
      dominant = diag >= 0.0 && off <= diag;
    }
    if (!dominant) {
      std::copy(s->work_packed, s->work_packed + packed_size(d), s->xpx);
    } else {
      for (int i = 0; i < m; ++i) {
        const ConstraintHessian* h = s->active_list[i]->hessian_block.get();
        if (h == nullptr) continue;
        for (int c = 0; c < p; ++c)
          for (int l = h->column_start[c]; l < h->column_start[c + 1]; ++l) {
            const int row = s->param_index[h->entry_rows[l]];
            if (row >= c) at(as->saved_xpx, row, c) += -(*h->entry_coefs[l]) * as->multipliers[i];
          }
      }
    }
  }

  if (as->hessian_constraints == 0 && as->correction_needed == 0) {
    std::fill(as->correction_step, as->correction_step + p, 0.0);
    as->correction_within_tolerance = 0;
  } else {
    print_constraint_matrix(s, optim_msg::kActiveGradientsTitle, as->active_gradients, m);
    print_constraint_matrix(s, optim_msg::kFactoredRowsTitle, as->factor_rows, m);
    minimum_norm_correction(s, as->correction_step);
    as->correction_within_tolerance = 1;
    for (int j = 0; j < m; ++j)
      if (!(std::fabs(s->active_values[j]) <= feasibility_tol(s, s->active_list[j])))
        as->correction_within_tolerance = 0;
    if (s->print_level >= 2 || s->print_details != 0)
      optim_vector(s, "qab.fenra.pvec", "ParmChange", 675, as->correction_step, p, s->param_names);
    int rank = 0;
    for (int j = 0; j < m; ++j) rank += as->active_letters[j] == '1';
    as->active_rank = rank;
    if (s->print_level != 0 && rank < m) optim_message(s, optim_msg::kDependentConstraints);
  }

  for (int i = 0; i < p; ++i)
    as->correction_gradient[i] =
        -compute_packed_lower_row_dot(as->saved_xpx + get_packed_index(i, 0), i, as->correction_step, p);
  if (s->print_level >= 2 || s->print_details != 0)
    optim_vector(s, "qab.fenra.vec", "YkVector", 676, as->correction_gradient, p, s->param_names);
  for (int i = 0; i < p; ++i) s->work_a[i] = s->grad_row[i] + as->correction_gradient[i];
  for (int k = 0; k < d; ++k) at(s->xpx, d, k) = compute_dot(s->work_a, as->null_basis[k], p);
  at(s->xpx, d, d) = s->corner;
  return 1;
}

KOV_TWO_BUILDS(int, compute_search_direction, (OptimState * s), (s))

void activate_constraint(int inequality_index, OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  LineSearchControl& ls = s->line_search;
  if (s->max_subiter > 0) {
    if (as->step_failed == 0 && relative_change(s) / p > 0.001) return;
    if (s->step_kind == kStepMarquardt && as->lambda < 1.0) return;
    if (s->step_kind == kStepGaussFallback && ls.step > 0.001) return;
  }
  if (inequality_index < 0 || inequality_index >= as->inequality_entries) return;
  OptimConstraint* c = s->inequality_list[inequality_index];
  if (c->status_letter == '1') return;  // already active
  // A step search that failed leaves its last rejected trial in params; the
  // point the step started from is the one that lay inside the region. (The
  // line search sets step_failed for each step; a Marquardt step that
  // succeeds leaves it as it was, so it tells nothing there.)
  std::vector<double> step_start;
  if (s->max_subiter > 0 && as->step_failed != 0 && s->step_kind != kStepMarquardt)
    step_start.assign(s->base_params, s->base_params + p);
  append_active(s, c);
  as->correction_needed = 1;
  std::copy(s->params, s->params + p, s->work_c);
  factor_active_constraints(s);
  as->active_set_changed = 1;
  restore_feasibility(s);
  const int old_failed = as->step_failed;
  s->in_trial = 1;
  as->step_failed = evaluate_objective(s);
  s->in_trial = 0;

  const auto undo = [&]() {
    c->status_letter = '0';
    --as->active_inequalities;
    as->correction_needed = 0;
  };
  // A step that ran into an inequality on which the point already lay (to
  // the feasibility tolerance) can move no further along its direction: left
  // inactive, the inequality would cut every later step to a sliver of the
  // tolerance band and the fit would creep along the bound without end. Such
  // an inequality stays active whatever the point's objective and the sign
  // of its multiplier; the release at convergence drops it again when it
  // does not bind at the answer.
  bool blocked = false;
  if (s->max_subiter > 0 &&
      (as->step_failed != 0 || s->obs_used < s->old_obs_used || s->objective > s->old_objective)) {
    std::copy(s->work_c, s->work_c + p, s->params);
    as->step_failed = evaluate_objective(s);
    blocked = as->step_failed == 0 && step_blocked_by(s, c, s->work_c);
    if (!blocked && !step_start.empty()) {
      // Every trial of the failed search lay beyond c, the last one by more
      // than the tolerance when the step is large next to it. When the step
      // started on c, c blocks it: keep c active and go back to that start.
      std::copy(step_start.begin(), step_start.end(), s->params);
      as->step_failed = evaluate_objective(s);
      blocked = as->step_failed == 0 && step_blocked_by(s, c, step_start.data());
      if (!blocked) {
        std::copy(s->work_c, s->work_c + p, s->params);
        as->step_failed = evaluate_objective(s);
      }
    }
    if (c->hessian_block == nullptr && !blocked) {
      undo();
      return;
    }
  } else if (s->max_subiter > 0) {
    blocked = step_blocked_by(s, c, s->work_c);
  }
  evaluate_hessian(s);
  if (s->callbacks.gradient != nullptr) s->callbacks.gradient(s);
  estimate_first_multipliers(s);
  factor_active_constraints(s);
  if (as->hessian_constraints != 0) {
    std::memcpy(as->saved_xpx, s->xpx, static_cast<std::size_t>(s->xpx_bytes));
    estimate_second_multipliers(s);
  }
  if (s->obs_used < p) as->step_failed = 1;
  if (s->max_subiter <= 0 || old_failed != 0) return;
  const int slot = active_count(s) - 1;
  const double b = as->multipliers[slot];
  const double cc = as->second_multipliers[slot];
  // The two estimates' disagreement is taken relative to b (negative here),
  // so that the decision does not depend on the units of the objective.
  if (!blocked && b < 0 && (as->hessian_constraints == 0 || cc < 0) &&
      s->multiplier_tol > (std::fabs(b) - std::fabs(cc)) / std::fabs(b)) {
    undo();
    std::copy(s->work_c, s->work_c + p, s->params);
    evaluate_objective(s);
    evaluate_hessian(s);
    if (s->callbacks.gradient != nullptr) s->callbacks.gradient(s);
    factor_active_constraints(s);
  }
}

void release_constraint(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  estimate_first_multipliers(s);
  estimate_second_multipliers(s);
  const int m = active_count(s);
  const int eq = as->equality_count;
  double disagreement = 0;
  const bool converged =
      (!is_not_finite(s->rel_offset) && s->rel_offset < s->converge) || s->objective_floor > s->corner;
  if (!converged) {
    for (int j = eq; j < m; ++j) {
      const double b = as->multipliers[j];
      if (b == 0.0) continue;  // a NaN counts as not 0
      // Relative to the multiplier itself (b is not 0 here), whatever the
      // units of the objective and of the constraint.
      disagreement += std::fabs(std::fabs(b) - std::fabs(as->second_multipliers[j])) / std::fabs(b);
    }
  }
  if (disagreement > s->multiplier_tol) return;
  double lowest = 0;
  int candidate = -1;
  for (int j = eq; j < m; ++j) {
    const double b = as->multipliers[j], c = as->second_multipliers[j];
    if (c <= lowest && b < 0) {
      candidate = j;
      lowest = c;
    }
    if (b <= lowest && c < 0) {
      candidate = j;
      lowest = b;
    }
  }
  if (candidate < 0) return;
  remove_active(s, candidate);
  factor_active_constraints(s);
  as->active_set_changed = 1;
}

}  // namespace kovdorv
