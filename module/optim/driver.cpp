// The iteration driver: start, iterations of one step each, derivative
// refresh, penalty on the active constraints, activation and release of
// inequality constraints, rebuild of the step system and the convergence test.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/abi/messages.h"
#include "module/host/code_paths.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

inline double& at(double* a, idx_t i, idx_t j) { return a[get_packed_index(i, j)]; }

bool any_constraints(const OptimState* s) {
  return s->active_set->equality_count != 0 || s->active_set->inequality_entries != 0;
}

// Derivative refresh: the Hessian (or its quasi-Newton update) and the
// gradient at the current point. False when no Hessian can be had or the
// callbacks lost observations.
bool refresh_derivatives(OptimState* s) {
  const int before = s->obs_used;
  const OptimCallbacks& cb = s->callbacks;
  if (cb.hessian == nullptr) {
    optim_internal_error(s, "No hessian function defined -------");
    return false;
  }
  if (s->quasi_newton != 0) {
    std::memcpy(s->xpx, s->active_set->saved_xpx, static_cast<std::size_t>(s->xpx_bytes));
    if (cb.gradient != nullptr) cb.gradient(s);
    if (update_hessian_approximation(s) != 0) return false;
  } else {
    cb.hessian(s);
  }
  const int after_hessian = s->obs_used;
  const int floor = std::min(before, after_hessian);
  if (cb.gradient != nullptr) cb.gradient(s);
  const int after_gradient = s->obs_used;
  s->obs_used = std::min(s->obs_used, floor);
  std::memcpy(s->active_set->saved_xpx, s->xpx, static_cast<std::size_t>(s->xpx_bytes));
  return !(after_hessian < before || after_gradient < floor);
}

// Rebuild of the step system after new derivatives or an active-set change.
// Returns the sweep's result: 0 when no step could be formed.
int rebuild(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  if (s->callbacks.refresh != nullptr) s->callbacks.refresh(s);
  double& corner = at(s->xpx, p, p);
  if (corner == 0.0) {
    corner = s->objective;
    s->grad_row[p] = std::fabs(s->objective);
    for (int i = 0; i < p; ++i) at(s->xpx, p, i) = s->grad_row[i];
  }
  if (s->callbacks.constraint_gradients != nullptr) factor_active_constraints(s);
  // An active constraint is held on its bound: a point off it, if only
  // within the feasibility tolerance, is put back by the correction in the
  // next step. (Held where it lies, the constraint would pin the fit to the
  // optimum of a bound moved by as much, which a parameter of a large
  // column's scale turns into a visible change of the estimates.)
  for (int j = 0; j < active_count(s); ++j)
    if (s->active_values[j] != 0.0) as->correction_needed = 1;
  s->corner = s->grad_row[p];
  std::memcpy(as->saved_xpx, s->xpx, static_cast<std::size_t>(s->xpx_bytes));
  compute_search_direction(s);
  std::copy(s->params, s->params + p, s->base_params);
  if (as->active_rank < p) {
    std::fill(as->sweep_letters, as->sweep_letters + p, '1');
    const int r = sweep_cross_products(s, 1);
    // No step: R has nothing to measure (a stale value must not pass the
    // convergence test).
    if (r == 0) s->rel_offset = missing_value();
    s->need_derivatives = 0;
    return r;
  }
  s->rel_offset = 0;
  std::copy(as->correction_step, as->correction_step + p, as->step_vector);
  return 1;
}

bool default_convergence_test(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  bool converged = false;
  if (s->callbacks.offset_measure != nullptr && as->active_rank == 0) s->callbacks.offset_measure(s);
  if (!is_not_finite(s->rel_offset)) converged = s->rel_offset < s->converge;
  if (s->objective_floor > s->corner && s->obs_used > 0) converged = true;
  if (converged && as->active_inequalities > 0) {
    const int before = as->active_inequalities;
    release_constraint(s);
    if (as->active_inequalities < before) {
      std::memcpy(s->xpx, as->saved_xpx, static_cast<std::size_t>(s->xpx_bytes));
      rebuild(s);
      converged = false;
    }
  }
  s->rel_objective_change = summary_objective_change(s);
  if (as->active_inequalities == 0) {
    s->lagrangian_norm = 0;
  } else {
    const int m = active_count(s);
    double largest = 0, sum = 0;
    for (int i = 0; i < p; ++i) {
      double v = s->grad_row[i];
      for (int j = 0; j < m; ++j) v -= as->active_gradients[j][i] * as->multipliers[j];
      largest = std::max(largest, std::fabs(v));
      sum += std::fabs(v);
    }
    s->lagrangian_norm = largest > kOptimOverflowBound ? kOptimOverflowBound : sum;
  }
  if (converged && s->iteration != 0) --s->iteration;
  return converged;
}

bool convergence_test(OptimState* s) {
  if (s->callbacks.converged != nullptr) return s->callbacks.converged(s) != 0;
  return default_convergence_test(s);
}

// End of an iteration: report, close the iteration's group, count, test.
bool end_of_iteration(OptimState* s) {
  if (s->print_level != 0 && s->callbacks.report != nullptr) s->callbacks.report(s);
  if (s->print_level > 1 && s->iter_group != nullptr) {
    if (optim_hooks(s).close_group != nullptr) optim_hooks(s).close_group(s);
    s->iter_group = nullptr;
  }
  ++s->iteration;
  return convergence_test(s);
}

void open_iteration_group(OptimState* s, int iteration) {
  if (s->print_level <= 1 || optim_hooks(s).open_group == nullptr) return;
  char name[32];
  std::snprintf(name, sizeof name, "estiter%i", iteration);
  optim_hooks(s).open_group(s, name, 226, iteration);
}

// Penalty on the active constraints at the top of an iteration. False when a
// constraint value failed or overflowed.
bool update_penalty(OptimState* s, double* penalty) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  if (evaluate_constraints(s) != 0) return false;
  double* d = s->work_b;
  for (int i = 0; i < p; ++i) d[i] = as->step_vector[i] - as->correction_step[i];
  const double step_norm = compute_norm2(p, 1, d);
  const double correction_norm = compute_norm2(p, 1, as->correction_step);
  double w = as->penalty_weight == 0.0 ? kPenaltyFloor : as->penalty_weight;
  if (correction_norm > step_norm) w = std::min(3.0 * w, kPenaltyCap);
  else w = std::max(0.01 * w, kPenaltyFloor);
  as->penalty_weight = w;
  double sum = 0;
  const int m = active_count(s);
  for (int j = 0; j < m; ++j) {
    const double v = s->active_values[j];
    if (!(std::fabs(v) <= kOptimOverflowBound)) return false;
    sum += w * v * v;
  }
  *penalty = sum;
  return true;
}

int take_step(OptimState* s) {
  return s->step_kind == kStepMarquardt ? take_marquardt_step(s) : take_line_search_step(s);
}

// Failure end: no acceptable point and no constraint to activate. The
// objective and matrices are brought back to the base point.
int failure_end(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  s->ppc = missing_value();
  s->ppc_index = -1;
  s->need_derivatives = 1;
  std::copy(s->base_params, s->base_params + p, s->params);
  double penalty = 0;
  bool skip = false;
  if (any_constraints(s)) {
    if (evaluate_constraints(s) != 0) {
      skip = true;
    } else {
      const int m = active_count(s);
      for (int j = 0; j < m && !skip; ++j) {
        const double v = s->active_values[j];
        if (!(std::fabs(v) <= kOptimOverflowBound)) skip = true;
        else penalty += as->penalty_weight * v * v;
      }
      if (!skip) {
        as->violation_norm = compute_norm2(m, 1, s->active_values);
        if (as->violation_found != 0) skip = true;
      }
    }
  }
  if (!skip && s->callbacks.evaluate(s) == 0) {
    as->raw_objective = s->objective;
    s->objective = penalty + s->objective;
    refresh_derivatives(s);
  }
  rebuild(s);
  s->total_subiterations += s->subiteration;
  s->status = OPTIM_NO_PROGRESS;
  return 1;
}

}  // namespace

int evaluate_objective(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  double penalty = 0;
  if (any_constraints(s)) {
    if (evaluate_constraints(s) != 0) return 1;
    const int m = active_count(s);
    for (int j = 0; j < m; ++j) {
      const double v = s->active_values[j];
      if (!(std::fabs(v) <= kOptimOverflowBound)) return 1;
      penalty += as->penalty_weight * v * v;
    }
    as->violation_norm = compute_norm2(m, 1, s->active_values);
    if (as->violation_found != 0) return 2;
  }
  const int r = s->callbacks.evaluate(s);
  if (r != 0) return r;
  as->raw_objective = s->objective;
  s->objective = penalty + s->objective;
  if (s->need_derivatives == 0) return 0;
  refresh_derivatives(s);
  return 0;
}

bool accept_within_rounding(OptimState* s) {
  const double rounding = std::max(1e-13 * std::fabs(s->old_objective), s->objective_rounding);
  // Near a solution a step lowers the sum by about R^2 times itself: once
  // that is within the sum's rounding, the sum cannot tell the step's gain.
  const double gain = std::fabs(s->old_objective) * s->rel_offset * s->rel_offset;
  if (!(s->objective_floor > 0) || is_not_finite(s->rel_offset) || !(s->rel_offset < 1e-7 || gain <= rounding)) {
    s->rounding_steps = 0;
    return false;
  }
  if (!(s->objective <= s->old_objective + rounding)) return false;
  // A third step and more only while the steps still bring R down, which a
  // step the arithmetic cannot judge no longer does.
  if (s->rounding_steps >= 2 && !(s->rounding_steps_while_falling != 0 && s->rel_offset < 0.25 * s->rounding_offset))
    return false;
  ++s->rounding_steps;
  s->rounding_offset = s->rel_offset;
  return true;
}

int evaluate_hessian(OptimState* s) {
  if (s->callbacks.hessian == nullptr) {
    optim_internal_error(s, "No hessian function defined -------");
    return 1;
  }
  if (s->quasi_newton == 0) {
    s->callbacks.hessian(s);
    return 0;
  }
  std::memcpy(s->xpx, s->active_set->saved_xpx, static_cast<std::size_t>(s->xpx_bytes));
  if (s->callbacks.gradient != nullptr) s->callbacks.gradient(s);
  return update_hessian_approximation(s);
}

int reinitialize_iteration(OptimState* s) { return rebuild(s) == 0 ? 1 : 0; }

// The entry, written once and built twice (module/host/code_paths.h).
KOV_BODY int run_optimizer_body(OptimState* s) {
  ActiveSetWork* as = s->active_set;
  const int p = s->param_count;
  s->status = OPTIM_CONVERGED;
  if (s->inverse_work != nullptr) {
    s->inverse_work->hooks = s->hooks;
    s->inverse_work->sweep_step = s->sweep_step;
  }
  if (check_feasible_start(s) == 0) {
    s->status = OPTIM_INFEASIBLE_START;
    return 1;
  }
  open_iteration_group(s, 0);
  s->total_subiterations = 0;
  s->need_derivatives = 1;
  s->subiteration = 0;
  s->rel_objective_change = missing_value();
  s->ppc = missing_value();
  s->old_ppc = missing_value();
  s->reevaluated = false;
  const int first = evaluate_objective(s);
  if (first != 0) {
    s->status = OPTIM_FIRST_EVALUATION_FAILED;
    return first;
  }
  as->lambda = kInitialLambda;
  s->line_search.step = 1.0;
  s->line_search.prev_step = 1.0;

  if (rebuild(s) == 0) {
    const bool converged = convergence_test(s);
    if (converged && s->callbacks.reevaluate == nullptr) return 0;
    s->status = OPTIM_NO_USABLE_STEP;
    return 1;
  }
  bool converged = end_of_iteration(s);

  while (!converged && s->iteration <= s->max_iter) {
    open_iteration_group(s, s->iteration);
    double penalty = 0;
    if (active_count(s) > 0 && !update_penalty(s, &penalty)) {
      s->status = OPTIM_NO_PROGRESS;
      return 1;
    }
    s->objective = s->old_objective = penalty + as->raw_objective;
    s->old_obs_used = s->obs_used;
    as->previous_violation_norm = as->violation_norm;
    s->subiteration = 0;

    int r = take_step(s);
    if (r == 0 && !refresh_derivatives(s)) {
      s->need_derivatives = 1;
      r = take_step(s);
    }
    if (r != 0 && s->step_kind == kStepGaussFallback && as->constraint_hit == 0) {
      if (optim_hooks(s).note != nullptr) optim_hooks(s).note(s, optim_msg::kGaussNewtonFailed);
      s->step_kind = kStepMarquardt;
      s->subiteration = 0;
      std::fill(as->sweep_letters, as->sweep_letters + p, '1');
      r = take_marquardt_step(s);
      if (!refresh_derivatives(s)) {
        s->need_derivatives = 1;
        r = take_marquardt_step(s);
      }
      if (r != 0) std::copy(s->base_params, s->base_params + p, s->params);
    }

    bool activate = false;
    bool failed = false;
    if (r == 0 && as->correction_needed != 0) {
      as->correction_needed = 0;
      for (int j = as->equality_count; j < active_count(s); ++j)
        if (std::fabs(s->active_values[j]) > s->constraint_tol * s->active_list[j]->value_scale)
          as->correction_needed = 1;
      if (as->constraint_hit != 0) activate = true;
      else release_constraint(s);
    } else if (as->constraint_hit != 0) {
      activate = true;
    } else if (as->active_inequalities == 0) {
      failed = r != 0;
    } else if (r != 0) {
      failed = true;
    } else {
      release_constraint(s);
    }
    if (activate) {
      const int before = as->active_inequalities;
      activate_constraint(as->most_violated, s);
      if (as->active_inequalities > before) {
        as->lambda = 1.0;
        s->line_search.step = 1.0;
        s->line_search.prev_step = 1.0;
        if (!refresh_derivatives(s)) failed = true;
      } else if (r != 0) {
        failed = true;
      }
    }
    if (failed) return failure_end(s);

    s->total_subiterations += s->subiteration;
    if (s->callbacks.reevaluate != nullptr) {
      s->callbacks.reevaluate(s);
      as->raw_objective = s->objective;
      refresh_derivatives(s);
      s->reevaluated = true;
    }
    if (rebuild(s) == 0) {
      // The test decides; a pass must not count the iteration twice when the
      // end of the iteration tests again.
      const int iteration = s->iteration;
      if (!convergence_test(s)) {
        s->status = OPTIM_NO_USABLE_STEP;
        return 1;
      }
      s->iteration = iteration;
    }
    converged = end_of_iteration(s);
  }

  if (s->callbacks.reevaluate != nullptr && !s->reevaluated) {
    s->callbacks.reevaluate(s);
    as->raw_objective = s->objective;
    refresh_derivatives(s);
    rebuild(s);
  }
  if (s->iteration <= s->max_iter) return 0;
  s->status = OPTIM_ITERATION_LIMIT;
  return 1;
}

KOV_TWO_BUILDS(int, run_optimizer, (OptimState * s), (s))

double relative_objective_change(double objective, double start) {
  return std::fabs(objective - start) / std::fabs(start + 1e-6);
}

double summary_objective_change(const OptimState* s) {
  if (s->iteration > 1 && std::fabs(s->objective) < kOptimOverflowBound)
    return relative_objective_change(s->objective, s->old_objective);
  return missing_value();
}

}  // namespace kovdorv
