// The fit (fit.h): the optimiser's callbacks answered by passes over the
// observations, and the final pass handed to the inference.
#include "module/proc/fit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "module/abi/constants.h"
#include "module/numeric/packed.h"
#include "module/optim/factored_step.h"
#include "module/optim/least_squares.h"
#include "module/optim/optimizer.h"
#include "module/proc/data_scale.h"
#include "module/proc/inference.h"
#include "module/proc/interrupt.h"
#include "module/proc/offset_measure.h"

namespace kovdorv {
namespace {

double nan_value() { return std::numeric_limits<double>::quiet_NaN(); }

// Thrown by a pass that the program stopped: the optimiser's run ends there,
// as every further pass would stop at the same observation.
struct ProgramStopped {};

// A double is usable when it is finite (host missing values are NaNs).
bool usable(double v) { return std::isfinite(v); }

// The second-order term S of NEWTON's matrix (packed order p), or null
// where the pass summed none.
const double* second_order_of(const PassSums& sums) {
  return sums.second_order.size() == sums.jtj.size() ? sums.second_order.data() : nullptr;
}

struct Engine {
  const FitRequest& req;
  ObservationSource& src;
  FitResults& res;
  int p = 0;
  OptimState st;
  PassSums cache;
  std::vector<std::uint8_t> cache_mask, mask_scratch;  // observations used by the cached pass
  std::vector<double> cache_at;
  std::vector<double> bound_values;
  // Per bound: the coefficients of its left and right side, -1 and 1, or
  // -(1 - e) and 1 - e for a strict comparison.
  std::vector<std::array<double, 2>> bound_coefs;
  std::vector<double> previous_params;
  // METHOD=NEWTON: the passes with derivatives also sum the second-order
  // term, and the optimiser's matrix is J'W'J - sum of w' r H.
  bool newton = false;
  bool floor_set = false;
  bool underflow = false;  // a pass found the squares of the dependent values underflowing

  Engine(const FitRequest& r, ObservationSource& s, FitResults& out)
      : req(r), src(s), res(out), newton(r.options.method == FitMethod::Newton) {
    pass_factor.set_weights_beside(true);
  }

  static Engine& self(OptimState* s) { return *static_cast<Engine*>(s->proc); }

  bool cache_current() const { return !cache_at.empty() && std::equal(cache_at.begin(), cache_at.end(), st.params); }

  // `with_factor`: the pass also factors the weighted Jacobian (where a pass
  // with derivatives is taken), for the step and the measure at this point.
  void pass(bool wanted, bool with_factor) {
    // NEWTON evaluates the derivatives at every point: an observation whose
    // derivatives are missing is then left out of every pass, not only of
    // those that sum the cross products.
    const bool derivatives = wanted || newton;
    PassSums sums;
    JacobianFactor* const factor = derivatives && with_factor ? &pass_factor : nullptr;
    full_pass(src, st.params, p, derivatives, sums, derivatives ? &mask_scratch : nullptr, newton, factor);
    if (src.stopped()) throw ProgramStopped{};
    st.objective = sums.objective;
    st.obs_used = sums.used;
    // The rounding the residuals y - f carry into the sum (least_squares.h).
    st.objective_rounding = req.has_loss ? 0.0 : sum_of_squares_rounding(sums.objective, sums.sum_wy2);
    // Squares that underflow sum to 0 whatever the fit: no point can be
    // judged, and 0 must not pass the zero-residual test.
    if (!req.has_loss && squares_underflow(sums)) underflow = true;
    // The first pass sets the scale of the zero-residual test.
    if (!floor_set && sums.used > 0) {
      floor_set = true;
      if (!req.has_loss) {
        res.exact_total = req.has_weight ? capped_total(src, st.params) : sums.sum_wy2;
        st.objective_floor = exact_fit_floor(res.exact_total);
      }
    }
    if (derivatives) {
      cache = std::move(sums);
      cache_mask.swap(mask_scratch);
      cache_at.assign(st.params, st.params + p);
      cache_factor = factor != nullptr && !pass_factor.refused() && pass_factor.rows() > 0;
    }
  }

  // Whether a pass with derivatives at a point that may become the next
  // base point should also factor the Jacobian: where the step and the
  // measure will read the factor (see jacobian_factor and offset_measure),
  // judged by the measure at the last base point (factor_ahead_wanted: with a
  // constraint active, always). Far from the criterion nothing of it is
  // computed.
  bool factor_ahead(const OptimState* s) const {
    if (newton || req.has_loss || !based || p <= 0) return false;
    return req.options.method == FitMethod::Gradient || factor_ahead_wanted(s);
  }

  // The matrix of the Newton-type step and of the covariance: the cross
  // products J'W'J, less the second-order term for NEWTON.
  static std::vector<double> hessian_of(const PassSums& sums, bool with_second) {
    std::vector<double> h = sums.jtj;
    if (with_second && sums.second_order.size() == h.size())
      for (std::size_t k = 0; k < h.size(); ++k) h[k] -= sums.second_order[k];
    return h;
  }

  static int evaluate(OptimState* s) {
    Engine& e = self(s);
    // The program sees the iteration it is evaluated for as _ITER_.
    if (e.req.iter_cell != nullptr) *e.req.iter_cell = s->iteration;
    const bool slopes = s->search_mode == 'C' && s->step_kind != 'M';
    const bool derivs = s->subiteration == 0 || s->need_derivatives != 0 || slopes;
    // A parameter that is not finite cannot be evaluated; its bounds would
    // read as satisfied, so the point is refused here.
    for (int a = 0; a < e.p; ++a)
      if (!usable(s->params[a])) return 1;
    // The factor is for a point the step may keep: the first point of a
    // step, or one whose derivatives are asked for; not the line search's
    // other points, whose slopes alone are wanted.
    e.pass(derivs, derivs && (s->subiteration == 0 || s->need_derivatives != 0) && e.factor_ahead(s));
    if (e.underflow) return 1;
    if (slopes && e.cache_current())
      for (int a = 0; a < e.p; ++a) s->grad_row[a] = e.cache.jte[a];
    if (s->obs_used == 0 || !usable(s->objective)) return 1;
    if (s->obs_used < s->old_obs_used) return 1;
    return 0;
  }

  static int hessian(OptimState* s) {
    Engine& e = self(s);
    if (!e.cache_current()) e.pass(true, e.factor_ahead(s));
    const int p = e.p;
    s->obs_used = e.cache.used;
    const bool identity = e.req.options.method == FitMethod::Gradient;
    const std::vector<double> h = hessian_of(e.cache, e.newton);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b) {
        const std::size_t k = get_packed_index(a, b);
        s->xpx[k] = identity ? (a == b ? 1.0 : 0.0) : h[k];
      }
    for (int b = 0; b <= p; ++b) s->xpx[get_packed_index(p, b)] = 0.0;
    return 0;
  }

  static int gradient(OptimState* s) {
    Engine& e = self(s);
    if (!e.cache_current()) e.pass(true, e.factor_ahead(s));
    s->obs_used = e.cache.used;
    load_gradient(s, e.cache.jte.data(), e.cache.objective);
    return 0;
  }

  static int constraint_values(OptimState* s) {
    Engine& e = self(s);
    const auto& bounds = e.req.bounds;
    for (std::size_t i = 0; i < bounds.size(); ++i)
      e.bound_values[i] = bound_constraint_value(bounds[i], s->params, e.req.options.strict_bound_epsilon);
    return 0;
  }

  static int constraint_gradients(OptimState* s) {
    if (active_count(s) == 0) return 0;
    return constraint_values(s);
  }

  static int report(OptimState* s) {
    Engine& e = self(s);
    std::vector<double> row;
    row.push_back(s->iteration);
    row.insert(row.end(), s->params, s->params + e.p);
    row.push_back(s->objective);
    e.res.history.push_back(std::move(row));
    if (e.req.report) e.req.report(e.req.report_user, s->iteration, s->params, e.p, s->objective);
    // TRACE: the optimiser's own row of the iteration (its relative offset
    // and step-search count beside the parameters).
    if (s->output_manager != nullptr && e.req.options.debug_prints >= 3) write_iteration_history(s);
    return 0;
  }

  // The relative offset from the factored Jacobian (offset_measure.h), in
  // place of the one the sweep of the cross products gives. Where the sweep's
  // value is far from the criterion its rounding cannot decide the test, and
  // the extra pass is saved; METHOD=GRADIENT steps along the gradient, so
  // its sweep measures no offset at all and the measure is always computed.
  // NEWTON's step matrix is not J'WJ: its measure stays the sweep's.
  static int offset_measure(OptimState* s) {
    Engine& e = self(s);
    const bool gradient = e.req.options.method == FitMethod::Gradient;
    if (e.newton) {
      e.measure_left_out(s, e.req.options.converge);
      e.measure_jacobian_offset(s, e.req.options.converge);
      return 0;
    }
    if (e.req.has_loss) return 0;
    e.based = true;
    if (!gradient && !(s->rel_offset < kFactorStepBelow)) return 0;
    const double r = e.offset_at(s->params);
    if (usable(r)) s->rel_offset = r < 1e-12 ? 0.0 : r;
    return 0;
  }

  // The measure at `params`, kept for the point it was computed at: from the
  // factor of the cached pass when that pass made one at this point, else
  // from a pass of its own.
  double offset_at(const double* params) {
    if (offset_params.size() == static_cast<std::size_t>(p) &&
        std::equal(offset_params.begin(), offset_params.end(), params))
      return offset_value;
    const char* const kept = determined.at(params);
    if (newton) {
      // NEWTON's passes leave out the observations whose second derivatives
      // are missing: the factor is of the rows its own pass uses.
      JacobianFactor factor(p);
      PassSums sums;
      std::vector<std::uint8_t> mask;
      full_pass(src, params, p, true, sums, &mask, true, &factor);
      if (src.stopped()) throw ProgramStopped{};
      offset_value = !factor.refused() && factor.rows() > 0 ? factor.relative_offset(req.options.tolerance, kept)
                                                            : std::numeric_limits<double>::quiet_NaN();
    } else if (cache_factor && cache_at_equals(params)) {
      offset_value = pass_factor.relative_offset(req.options.tolerance, kept);
    } else if (kept != nullptr) {
      JacobianFactor factor(p);
      offset_value = factor_jacobian(src, params, p, factor) ? factor.relative_offset(req.options.tolerance, kept)
                                                             : std::numeric_limits<double>::quiet_NaN();
    } else {
      offset_value = relative_offset_pass(src, params, p, req.options.tolerance);
    }
    offset_params.assign(params, params + p);
    return offset_value;
  }
  bool cache_at_equals(const double* params) const {
    return cache_at.size() == static_cast<std::size_t>(p) && std::equal(cache_at.begin(), cache_at.end(), params);
  }
  // The factor of the weighted Jacobian for the optimiser's step, where the
  // step matrix is J'WJ. Far from the criterion the cross products are
  // accurate enough and the pass is saved (the same rule as the measure's;
  // with a constraint active the factor is always made, factor_step_wanted);
  // the measure at the point is kept, so that the test does not pass again.
  // Which columns the step keeps is decided on the factor (weights_letters),
  // as the covariance at the estimates decides them.
  static int jacobian_factor(OptimState* s) {
    Engine& e = self(s);
    s->unit_triangle.clear();
    if (e.req.has_loss || e.req.options.method == FitMethod::Gradient) return 0;
    if (e.newton) return e.newton_factor(s);
    e.based = true;
    if (!e.left_out_for_weights(s) && !factor_step_wanted(s)) return 0;
    if (!(e.cache_factor && e.cache_at_equals(s->params))) {
      // The pass at this point made no factor: one of its own.
      if (!factor_jacobian(e.src, s->params, e.p, e.pass_factor) || e.pass_factor.rows() == 0) return 0;
      e.cache_factor = e.cache_at_equals(s->params);
    }
    const std::vector<double>& t = e.pass_factor.triangle();
    e.determined.decide(s, e.p, e.weights_letters(s->params, t));
    // Under active constraints the free directions are decided on the
    // factor's projection (solve_constrained_step): the unweighted rows' own
    // factor goes with it where the weights' spread can swamp it.
    if (e.req.has_weight && active_count(s) != 0) {
      std::vector<char> letters;
      double spread = 1;
      if (e.unweighted_rank(s->params, letters, &spread) >= 0 && weights_can_swamp(spread, e.req.options.tolerance)) {
        s->unit_triangle = e.unit_triangle;
        s->unit_spread = spread;
      }
    }
    std::copy(t.begin(), t.end(), s->jacobian_triangle.begin());
    e.offset_value = e.pass_factor.relative_offset(e.req.options.tolerance, e.determined.at(s->params));
    e.offset_params.assign(s->params, s->params + e.p);
    return 1;
  }
  // NEWTON: where the sweep of the Newton matrix left out columns that the
  // unweighted rows determine (a weight far above the others cancels their
  // digits), the step and its measure come from the Newton matrix's own
  // factor L'R (newton_step_triangle), which keeps them; where the matrix
  // has no such factor (it is not positive definite), the sweep's step
  // stands.
  int newton_factor(OptimState* s) {
    if (active_count(s) != 0) return newton_factor_with_constraints(s);
    if (!left_out_for_weights(s) || !cache_current()) return 0;
    JacobianFactor weighted(p);
    if (!factor_jacobian(src, s->params, p, weighted) || weighted.rows() == 0) return 0;
    std::vector<double> triangle;
    if (!newton_step_triangle(weighted.triangle().data(), p, req.options.tolerance, second_order_of(cache),
                              determined.at(s->params), triangle)) {
      // Indefinite along some column: the step on those it can take.
      std::vector<char> taken;
      if (determined.at(s->params) == nullptr ||
          !partial_newton_step_triangle(weighted.triangle().data(), p, req.options.tolerance, second_order_of(cache),
                                        s->inverse_work->pivot_letters, determined.at(s->params), triangle, taken))
        return 0;
      s->determined_columns = taken;
    }
    std::copy(triangle.begin(), triangle.end(), s->jacobian_triangle.begin());
    return 1;
  }
  // NEWTON under active constraints: where the sweep of the Newton matrix
  // in the free directions left one out and the weights' spread can swamp
  // it, the step comes from the Newton matrix's factor projected onto the
  // free directions (solve_constrained_step): the factor of the weighted
  // rows with S and, to decide the free directions the data determine, the
  // unweighted rows' factor. Where that matrix has no factor the sweep's
  // step stands.
  int newton_factor_with_constraints(OptimState* s) {
    const int free = p - s->active_set->active_rank;
    if (!req.has_weight || s->xpx_rank < 0 || s->xpx_rank >= free || !cache_current()) return 0;
    const double* second_order = second_order_of(cache);
    if (second_order == nullptr) return 0;
    std::vector<char> letters;
    double spread = 1;
    if (unweighted_rank(s->params, letters, &spread) < 0 || !weights_can_swamp(spread, req.options.tolerance)) return 0;
    JacobianFactor weighted(p);
    if (!factor_jacobian(src, s->params, p, weighted) || weighted.rows() == 0) return 0;
    s->unit_triangle = unit_triangle;
    s->unit_spread = spread;
    s->second_order.assign(second_order, second_order + packed_size(p));
    std::copy(weighted.triangle().begin(), weighted.triangle().end(), s->jacobian_triangle.begin());
    return 1;
  }
  // Whether the sweep of the cross products left out columns that the
  // unweighted rows determine, where the weights' spread can swamp it; then
  // the step comes from the factor, told which columns to keep
  // (determined_columns).
  bool left_out_for_weights(OptimState* s) {
    return determined.left_out_for_weights(
        s, p, req.has_weight != 0, req.options.tolerance,
        [&](std::vector<char>& kept, double& spread) { return unweighted_rank(s->params, kept, &spread); });
  }
  // The columns the unweighted rows determine, where the weights alone made
  // the factor of the weighted rows `t` ((p + 1) x (p + 1)) at `params`
  // leave columns out and their spread can swamp it: the unweighted rows'
  // letters when they keep more columns than the weighted factor's own rule,
  // else none (that rule decides). One rule for the step and the
  // covariance, with weights or without: weights that are all 1 leave the
  // factor's own rule.
  std::vector<char> weights_letters(const double* params, const std::vector<double>& t) {
    if (!req.has_weight) return {};
    return columns_only_weights_left_out(
        t.data(), p, req.options.tolerance,
        [&](std::vector<char>& unit, double& spread) { return unweighted_rank(params, unit, &spread); });
  }
  DeterminedColumns determined;
  // The rank of the unweighted rows of the observations used at `params`
  // (the factor's rule with the tolerance of the sweep), their letters and
  // the spread of their weights; -1 without a factor. Kept for the point it
  // was computed at.
  std::int32_t unweighted_rank(const double* params, std::vector<char>& kept, double* spread = nullptr) {
    if (unit_params.size() != static_cast<std::size_t>(p) ||
        !std::equal(unit_params.begin(), unit_params.end(), params)) {
      unit_params.assign(params, params + p);
      unit_rank = -1;
      unit_spread = 1;
      unit_triangle.clear();
      JacobianFactor unit(p);
      unit.set_unit_rows(true);
      if (factor_jacobian(src, params, p, unit) && unit.rows() > 0) {
        unit_letters.assign(static_cast<std::size_t>(p), '0');
        unit_rank = unit_rows_rank(unit.triangle().data(), p, req.options.tolerance, unit_letters.data());
        unit_spread = unit.weight_spread();
        unit_triangle = unit.triangle();
      }
    }
    kept = unit_letters;
    if (spread != nullptr) *spread = unit_spread;
    return unit_rank;
  }
  std::vector<double> unit_params;
  std::vector<char> unit_letters;
  std::int32_t unit_rank = -1;
  double unit_spread = 1;
  std::vector<double> unit_triangle;

  // NEWTON: where the sweep of the Hessian left parameters out (it is not
  // positive definite along them, or they are aliased), its step and its R
  // say nothing of those directions, and a point where the objective still
  // changes along them would pass the test. There the measure is the relative
  // offset of the Jacobian itself, |P r| / |r| (the weights' rule deciding
  // which columns the data determine), and it replaces the step's R when
  // larger. NaN where the sweep kept every parameter.
  double left_out_offset(OptimState* s) {
    if (!newton || req.has_loss || p <= 0 || s->xpx_rank < 0 || s->xpx_rank >= p) return nan_value();
    if (s->active_set->active_rank != 0 || active_count(s) != 0) return nan_value();
    left_out_for_weights(s);
    return offset_at(s->params);
  }
  // Measures the left-out directions at the optimiser's point against
  // `criterion`; returns false when they keep the fit from converging, and
  // then records (hessian_left_out) the parameters that the Hessian's sweep
  // left out while the unweighted rows determine them.
  bool measure_left_out(OptimState* s, double criterion) {
    hessian_left_out.clear();
    const double r = left_out_offset(s);
    if (!usable(r)) return true;
    if (!usable(s->rel_offset) || r > s->rel_offset) s->rel_offset = r;
    if (r < criterion) return true;
    std::vector<char> unit;
    if (unweighted_rank(s->params, unit) < 0) return false;
    const char* letters = s->inverse_work->pivot_letters;
    for (int a = 0; a < p; ++a)
      if (letters[a] != '1' && unit[a] == '1') hessian_left_out.push_back(a);
    return false;
  }
  std::vector<std::int32_t> hessian_left_out;
  // NEWTON: a point whose step passes the test while the residuals keep a
  // sizeable part along the Jacobian's columns (the measure of the
  // Gauss-Newton test) is no least-squares solution: the second-order term
  // alone made the Hessian's curvature there, as on a ridge that runs off
  // towards an asymptote, the model's column vanishing while the sum still
  // falls along it. Where the step's R meets `criterion`, the relative
  // offset of the Jacobian replaces it when larger; at a solution both
  // vanish.
  void measure_jacobian_offset(OptimState* s, double criterion) {
    if (req.has_loss || p <= 0 || !(s->rel_offset < criterion)) return;
    if (s->active_set->active_rank != 0 || active_count(s) != 0) return;
    const double r = offset_at(s->params);
    if (usable(r) && r > s->rel_offset) s->rel_offset = r;
  }
  // The R criterion that judges the left-out directions when CONVERGEOBJ= or
  // CONVERGEPARM= decides convergence: CONVERGE='s default.
  static constexpr double kLeftOutCriterion = 1e-5;

  std::vector<double> offset_params;
  double offset_value = 0;
  // The factor made by the last pass with one (cache_factor: the cached
  // pass's, at cache_at).
  JacobianFactor pass_factor;
  bool cache_factor = false;
  // The factor made by the cached pass carries the weights' column beside
  // (weights_triangle: that of [W^1/2 J, W^1/2]); whether it is that of the
  // estimates (the final pass kept the optimiser's last pass, which made it).
  bool weights_at_estimates = false;
  // A base point has been measured: before that, no measure says whether
  // the factor will be read.
  bool based = false;

  // Objective-change and parameter-change criteria (CONVERGEOBJ=,
  // CONVERGEPARM=). The first iterations never pass: the first m, m = 2 when
  // a bound is active, else 1. Relative changes are taken against the
  // previous value (the objective's plus 1e-6, a parameter's unless 0).
  static int converged(OptimState* s) {
    Engine& e = self(s);
    const ProcOptionsRun& o = e.req.options;
    const int m = !e.req.bounds.empty() && s->active_set->active_inequalities != 0 ? 2 : 1;
    // The objective at the start of the iteration (also without halving).
    const double before = s->old_objective;
    // With these criteria the summary's relative change of the objective is
    // the optimiser's (missing), unless NOHALVE hides the previous objective
    // from it: then it is the change over the last iteration.
    if (!o.halving) s->rel_objective_change = summary_objective_change(s);
    if (e.newton && !e.measure_left_out(s, kLeftOutCriterion)) {
      e.previous_params.assign(s->params, s->params + e.p);
      return 0;
    }
    bool result = false;
    if (o.criterion == 'S' || o.criterion == 'B') {
      // A change that is not a number fails the test.
      const bool objective_ok = s->iteration > m && relative_objective_change(s->objective, before) < o.converge;
      if (o.criterion == 'S' || !objective_ok) {
        if (objective_ok && s->iteration != 0) --s->iteration;
        return objective_ok ? 1 : 0;
      }
      result = true;
    } else if (o.criterion != 'P') {
      return 0;
    }
    if (e.previous_params.size() != static_cast<std::size_t>(e.p)) e.previous_params.assign(e.p, 0.0);
    bool all_small = true;
    for (int a = 0; a < e.p && all_small; ++a) {
      const double old = e.previous_params[a];
      // A change that is not a number does not stop the loop.
      if (std::fabs((s->params[a] - old) / (old != 0 ? old : 1.0)) > o.converge_parm) all_small = false;
    }
    if (s->iteration > m) result = all_small;
    e.previous_params.assign(s->params, s->params + e.p);
    if (result && s->iteration != 0) --s->iteration;
    return result ? 1 : 0;
  }
};

// The optimiser's run with its recovery point: an interrupt ends the run as
// one that did not converge, at the last iterate it reported; the rest of
// the fit (final pass, covariance) goes on from there. True when
// interrupted. A pass that the program stopped ends the run too (`stopped`):
// nothing is estimated.
bool run_to_the_end(Engine& e, bool& stopped) {
  stopped = false;
  try {
    run_optimizer(&e.st);
  } catch (const ProgramStopped&) {
    stopped = true;
    return false;
  } catch (const StepInterrupt&) {
    e.st.status = OPTIM_NO_USABLE_STEP;
    if (!e.res.history.empty()) std::copy_n(e.res.history.back().begin() + 1, e.p, e.st.params);
    else std::copy(e.req.start.begin(), e.req.start.end(), e.st.params);
    return true;
  }
  return false;
}

// RPC: the largest relative change of a parameter in the last iteration,
// and the parameter (missing before a second row of the history).
void record_largest_change(FitResults& res, int p) {
  res.measure_rpc = nan_value();
  if (res.history.size() < 2) return;
  const auto& now = res.history.back();
  const auto& before = res.history[res.history.size() - 2];
  double largest = 0;
  for (int a = 0; a < p; ++a) {
    const double change = std::fabs(now[a + 1] - before[a + 1]) / (std::fabs(before[a + 1]) + 1e-6);
    if (change >= largest) {
      largest = change;
      res.rpc_parameter = a;
    }
  }
  res.measure_rpc = largest;
}

// How the run ended: its status, iterations, convergence measures and the
// estimates.
void record_run(Engine& e, bool interrupted) {
  const OptimState& st = e.st;
  FitResults& res = e.res;
  const int p = e.p;
  res.status = st.status;
  res.converged = !interrupted && st.status == OPTIM_CONVERGED;
  res.interrupted = interrupted;
  res.iterations =
      interrupted && !res.history.empty() ? static_cast<std::int32_t>(res.history.back()[0]) : st.iteration;
  res.subiterations = st.total_subiterations;
  res.measure_r = st.rel_offset;
  // With METHOD=GRADIENT the optimiser's own measure is no relative offset;
  // the one shown is, also when another criterion decided.
  if (e.req.options.method == FitMethod::Gradient && !e.req.has_loss && p > 0) {
    const double r = e.offset_at(st.params);
    if (usable(r)) res.measure_r = r < 1e-12 ? 0.0 : r;
  }
  res.measure_ppc = st.ppc;
  res.ppc_parameter = st.ppc_index;
  record_largest_change(res, p);
  res.objective_change = st.rel_objective_change;
  res.estimates.assign(st.params, st.params + p);
  res.singular_steps = st.active_set->singular != 0 || st.xpx_rank < p;
  if (!res.converged) res.hessian_left_out = e.hessian_left_out;
  // NEWTON's own R says nothing of the directions its last step left out.
  if (e.newton && !interrupted) {
    const double r = e.left_out_offset(&e.st);
    if (usable(r) && !(res.measure_r >= r)) res.measure_r = r < 1e-12 ? 0.0 : r;
  }
}

// The final pass at the estimates: the sums of the tables and J'W'J, and
// the results' sums and counts from them.
PassSums final_pass(Engine& e) {
  const FitRequest& request = e.req;
  FitResults& res = e.res;
  // _ITER_ is missing from the final pass on (the OUTPUT= rows too) after a
  // converged run, or with SAVE; otherwise it keeps the last iteration. A
  // program that reads it may compute other values there, so the pass is
  // then made anew.
  if (request.iter_cell != nullptr && (res.converged || request.save_requested)) {
    *request.iter_cell = missing_value();
    if (request.program_reads_iter) {
      e.cache_at.clear();
      e.unit_params.clear();
    }
  }
  // The optimiser's last pass with derivatives is usually at the estimates:
  // then it is this pass (the same function at the same point), kept.
  PassSums sums;
  if (e.cache_current()) {
    e.weights_at_estimates = e.cache_factor && !e.pass_factor.refused() && e.pass_factor.rows() > 0;
    sums = std::move(e.cache);
    res.used_mask = std::move(e.cache_mask);
    e.cache_at.clear();
  } else {
    full_pass(e.src, res.estimates.data(), e.p, true, sums, &res.used_mask, e.newton);
  }
  res.sse = sums.sse;
  res.objective = sums.objective;
  res.loss_objective = request.has_loss || sums.loss_defined;
  res.obs_read = sums.read;
  res.obs_used = sums.used;
  res.sum_weight = sums.sum_weight;
  res.sum_wy = sums.sum_wy;
  res.sum_wy2 = sums.sum_wy2;
  // Weights of very different sizes: the corrected total from the
  // deviations themselves (sum w y^2 less its mean's part cancels to
  // nothing when one weight outweighs the others).
  if (request.has_weight && sums.used > 0)
    res.corrected_total = corrected_total(e.src, res.estimates.data(), res.used_mask);
  return sums;
}

// The largest M_kk C_kk (kCancelledBySweep, factored_step.h) over the parameters the sweep kept.
double cancelled_by_sweep(const std::vector<double>& information, const FitResults& res) {
  const int p = static_cast<int>(res.estimates.size());
  double largest = 0;
  for (int k = 0; k < p; ++k)
    if (res.pivot[k] == '1')
      largest =
          std::max(largest, information[get_packed_index(k, k)] * res.inverse[static_cast<std::size_t>(k) * p + k]);
  return largest;
}

// Whether two sets of letters keep the same columns ('1').
bool same_columns(const std::vector<char>& a, const std::vector<char>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if ((a[k] == '1') != (b[k] == '1')) return false;
  return true;
}

// NEWTON's covariance inverts the Newton matrix J'WJ - S, whose sweep cancels
// digits as that of J'WJ does. Its factor is L'R, R the factor of the
// weighted rows and LL' = I - U'SU (U = R^-1): where the sweep cancelled
// more than kCancelledBySweep, the covariance is taken through it
// (newton_factor_inverse) on the columns the sweep kept, with the inverse's
// factor for the leverages. Where I - U'SU is not positive definite (the
// Newton matrix has no such factor) or the factor's rule would keep other
// columns than the sweep, the sweep's covariance stands: NEWTON's steps and
// rank are the sweep's, but where the sweep left out columns only for the
// weights' spread (the unweighted rows determine them), the factor keeps
// them, as NEWTON's steps there do (newton_step_triangle). For a model
// linear in its parameters S is 0 and the covariance is GAUSS's.
void newton_covariance_from_factor(Engine& e, const PassSums& sums) {
  FitResults& res = e.res;
  const int p = e.p;
  if (e.req.options.g4_inverse && res.rank < p) return;
  JacobianFactor weighted(p);
  if (!factor_jacobian(e.src, res.estimates.data(), p, weighted) || weighted.rows() == 0) return;
  // Columns the sweep left out while the unweighted rows determine them,
  // where the weights' spread can swamp the sweep (the steps' rule,
  // newton_step_triangle): the factor keeps them.
  std::vector<char> unit;
  double spread = 1;
  const bool widened = res.rank < p && e.req.has_weight &&
                       e.unweighted_rank(res.estimates.data(), unit, &spread) > res.rank &&
                       weights_can_swamp(spread, e.req.options.tolerance);
  std::vector<char> allowed(res.pivot.begin(), res.pivot.end()), kept(static_cast<std::size_t>(p), '0');
  for (char& c : allowed) c = c == '1' ? '1' : '0';
  std::vector<double> inverse(static_cast<std::size_t>(p) * p, 0.0), factor(inverse.size(), 0.0);
  const std::int32_t rank = newton_factor_inverse(
      weighted.triangle().data(), p, e.req.options.tolerance, second_order_of(sums), widened ? nullptr : allowed.data(),
      inverse.data(), kept.data(), factor.data(), nullptr, widened ? unit.data() : nullptr);
  if (rank < 0) return;
  if (widened) {
    if (rank <= res.rank) return;
    res.pivot.assign(kept.begin(), kept.end());
    res.rank = rank;
  } else if (!same_columns(kept, res.pivot)) {
    return;
  }
  res.inverse = std::move(inverse);
  res.inverse_factor = std::move(factor);
}

// Which columns the data determine is decided on the orthogonal factor of
// the weighted rows at the estimates, by the rule the optimiser's steps
// apply there (weights_letters; the pivoted sweep's rule on the factor): the
// sweep of J'WJ decides it on a matrix whose rounding grows with the square
// of the Jacobian's condition, and beside a step that kept a column it could
// leave that column out (the estimates of one rank with the covariance and
// the degrees of freedom of another). Where the sweep kept every column
// without cancelling many digits the factor could not decide otherwise, and
// no pass is made. Where the factor keeps other columns than the sweep, or
// the sweep cancelled more than kCancelledBySweep, the covariance is (R'R)^-1
// from the factor's columns, and the inverse's factor is kept for the
// leverages; else the sweep's covariance stands. NEWTON keeps the sweep's
// columns (newton_covariance_from_factor).
void covariance_from_factor(Engine& e, const std::vector<double>& information, const PassSums& sums) {
  FitResults& res = e.res;
  const int p = e.p;
  if (e.req.has_loss || p <= 0) return;
  const bool cancelled = cancelled_by_sweep(information, res) > kCancelledBySweep;
  if (e.newton) {
    if (cancelled || res.rank < p) newton_covariance_from_factor(e, sums);
    return;
  }
  // The rank by the one rule of the fit and the refits (solution_rank), and
  // the inverse of the columns the factor keeps where it decides.
  JacobianFactor weighted(p);
  const SolutionRank decided = solution_rank(
      p, !e.newton, res.rank, cancelled,
      [&]() -> const double* {
        return factor_jacobian(e.src, res.estimates.data(), p, weighted) && weighted.rows() > 0
                   ? weighted.triangle().data()
                   : nullptr;
      },
      e.req.options.tolerance,
      [&](std::vector<char>& unit, double& spread) {
        return e.req.has_weight ? e.unweighted_rank(res.estimates.data(), unit, &spread) : -1;
      });
  if (!decided.from_factor) return;
  const std::int32_t rank = decided.rank;
  std::vector<double> inverse(static_cast<std::size_t>(p) * p, 0.0), factor(inverse.size(), 0.0);
  std::vector<char> kept(static_cast<std::size_t>(p), '0');
  factor_inverse(weighted.triangle().data(), p, e.req.options.tolerance,
                 decided.determined.empty() ? nullptr : decided.determined.data(), inverse.data(), kept.data(), nullptr,
                 factor.data());
  if (!cancelled && same_columns(kept, res.pivot)) return;
  // G4 gives a singular matrix the Moore-Penrose inverse, with every
  // parameter in it: that stands where the factor also leaves columns out.
  if (e.req.options.g4_inverse && rank < p) return;
  res.inverse = std::move(inverse);
  res.inverse_factor = std::move(factor);
  res.pivot.assign(kept.begin(), kept.end());
  res.rank = rank;
}

// With active bounds the covariance is the optimiser's inverse bordered by
// their gradients, a sweep of J'WJ (NEWTON: of its matrix) that cancels
// digits as the unbounded one does. Where it cancelled more than
// kCancelledBySweep (in the parameters' block or in a multiplier's
// variance), the same projection is taken from the orthogonal factor of the
// weighted rows at the estimates (NEWTON: from the Newton matrix's factor
// L'R) by factor_solution_inverse, with the inverse's factor for the
// leverages; where that factor would leave a free direction out, or NEWTON's
// matrix has no such factor, the bordered inverse stands.
void bounded_covariance_from_factor(Engine& e, const std::vector<double>& information, const PassSums& sums,
                                    SolutionInverse& constrained, std::vector<double>& inverse_factor) {
  const int p = e.p;
  if (e.req.has_loss || p <= 0) return;
  // A parameter the bordered sweep left out counts as every digit lost.
  const bool left_out = std::count(constrained.letters.begin(), constrained.letters.end(), '1') < p;
  if (!left_out && !(bordered_cancellation(&e.st, information.data(), constrained) > kCancelledBySweep)) return;
  JacobianFactor weighted(p);
  if (!factor_jacobian(e.src, e.res.estimates.data(), p, weighted) || weighted.rows() == 0) return;
  const double* triangle = weighted.triangle().data();
  // Beside a weight far above the others, the unweighted rows decide which
  // free directions the data determine (the steps' rule).
  JacobianFactor unit(p);
  unit.set_unit_rows(true);
  const bool with_unit = e.req.has_weight && factor_jacobian(e.src, e.res.estimates.data(), p, unit) && unit.rows() > 0;
  // NEWTON: the factor L'R of the Newton matrix, where it has one. Every
  // column with any part left takes part (tolerance 0): the rank that
  // counts, that of the free directions, is decided on L'R afterwards.
  std::vector<double> newton_triangle;
  if (e.newton) {
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    std::vector<double> inverse(pp), factor(pp);
    std::vector<char> kept(static_cast<std::size_t>(p));
    newton_triangle.assign(static_cast<std::size_t>(p + 1) * (p + 1), 0.0);
    if (newton_factor_inverse(triangle, p, 0.0, second_order_of(sums), nullptr, inverse.data(), kept.data(),
                              factor.data(), newton_triangle.data()) != p)
      return;
    triangle = newton_triangle.data();
  }
  factor_solution_inverse(&e.st, triangle, e.req.options.tolerance, constrained, inverse_factor,
                          with_unit ? unit.triangle().data() : nullptr, with_unit ? unit.weight_spread() : 1.0);
}

// Whether the weights' column lies in the span of the kept columns of the
// weighted Jacobian at the estimates (the mean-corrected analysis of
// variance): its share left beside them at most SINGULAR=. The share is
// taken from an orthogonal factor of [W'^1/2 J, W'^1/2] (W' the weights of
// the cross products), that of the optimiser's last pass (the weights'
// column carried beside) or of a pass of its own: from the cross products it
// would carry a rounding of about u times the square of J's condition,
// which for an ill-conditioned Jacobian is far above the tolerance, and the
// verdict would follow the rounding (the data permuted, a parameter
// rescaled).
bool weights_column_in_span(Engine& e, const std::vector<double>& bordered) {
  const int p = e.p;
  if (p > 0 && e.res.pivot.size() >= static_cast<std::size_t>(p)) {
    // The optimiser's last pass made it where that pass is the estimates';
    // else a pass of its own.
    std::vector<double> triangle;
    if (e.weights_at_estimates) {
      triangle = e.pass_factor.weights_triangle();
    } else {
      JacobianFactor ones(p);
      ones.set_weights_column(true);
      if (factor_jacobian(e.src, e.res.estimates.data(), p, ones) && ones.rows() > 0) triangle = ones.triangle();
    }
    if (!triangle.empty()) {
      e.res.weights_share = weights_residual_share(triangle.data(), p, e.res.pivot.data(), e.req.options.tolerance);
      return e.res.weights_share <= e.req.options.tolerance;
    }
  }
  return weights_in_span(bordered, p, e.req.options.tolerance);
}

// The covariance of the estimates and the quantities of the result tables
// from the final pass's sums.
void infer(Engine& e, const PassSums& sums) {
  const ProcOptionsRun& o = e.req.options;
  const int p = e.p;
  // The matrix inverted for the covariance: J'W'J, or for NEWTON the
  // Hessian J'W'J - sum of w' r H (observed information).
  const std::vector<double> information = Engine::hessian_of(sums, e.newton);
  // The cross products bordered by J'W'1 and the sum of W': the matrix that
  // decides whether the model holds a constant.
  std::vector<double> bordered(packed_size(p + 1), 0.0);
  std::copy(sums.jtj.begin(), sums.jtj.end(), bordered.begin());
  for (int a = 0; a < p; ++a) bordered[get_packed_index(p, a)] = sums.jt1[a];
  bordered[get_packed_index(p, p)] = sums.sum_wprime;
  // With active bounds the optimiser inverts the information bordered by
  // their gradients (and restricts `bordered` to the free directions).
  SolutionInverse constrained;
  const bool bounded = !e.req.bounds.empty() && active_count(&e.st) > 0;
  std::vector<double> bounded_factor;
  if (bounded) {
    invert_at_solution(&e.st, information.data(), sums.jte.data(), sums.objective, bordered.data(), constrained);
    bounded_covariance_from_factor(e, information, sums, constrained, bounded_factor);
  }
  set_covariance(o, information, e.req.bounds, bounded ? &constrained : nullptr, e.res);
  if (!bounded) covariance_from_factor(e, information, sums);
  if (!bounded_factor.empty()) e.res.inverse_factor = std::move(bounded_factor);
  e.res.intercept_in_span = bounded ? weights_in_span(bordered, p, o.tolerance) : weights_column_in_span(e, bordered);
  if (o.g4_inverse) e.res.null_vectors.clear();
  else set_null_vectors(information, e.res);
  compute_inference(o, e.res);
}

}  // namespace

namespace {

// The weights and dependent values of the observations at `params` that a
// pass without derivatives uses (the one acceptance rule), or (with `mask`)
// of those the mask marks used.
void weights_and_values(ObservationSource& source, const double* params, const std::vector<std::uint8_t>* mask,
                        std::vector<double>& w, std::vector<double>& y) {
  source.rewind(params);
  ObservationValues v;
  std::int32_t read = 0;
  for (;;) {
    const ObservationKind k = source.next_fresh(false, v);
    if (k == ObservationKind::End) break;
    const std::int32_t i = read++;
    if (mask != nullptr
            ? !observation_used(*mask, i)
            : k != ObservationKind::Used || !accept_observation(observation_check(v, 0), v.has_loss, v.has_resid).used)
      continue;
    w.push_back(v.weight);
    y.push_back(v.dependent);
  }
}

}  // namespace

double capped_total(ObservationSource& source, const double* params) {
  std::vector<double> w, y, scratch;
  weights_and_values(source, params, nullptr, w, y);
  return capped_weighted_total(w.data(), y.data(), w.size(), scratch);
}

double corrected_total(ObservationSource& source, const double* params, const std::vector<std::uint8_t>& mask) {
  std::vector<double> w, y;
  weights_and_values(source, params, &mask, w, y);
  if (w.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t heaviest = static_cast<std::size_t>(std::max_element(w.begin(), w.end()) - w.begin());
  std::vector<double> sorted = w;
  if (!(w[heaviest] > kTotalWeightCap * median_of(sorted))) return std::numeric_limits<double>::quiet_NaN();
  const double reference = y[heaviest];
  double sw = 0, swd = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    sw += w[i];
    swd += w[i] * (y[i] - reference);
  }
  const double mean = reference + swd / sw;
  double total = 0;
  for (std::size_t i = 0; i < w.size(); ++i) total += w[i] * (y[i] - mean) * (y[i] - mean);
  return total;
}

double bound_constraint_value(const ParamBound& b, const double* params, double eps) {
  double left, right;
  if (b.other >= 0) {
    left = params[b.param];
    right = params[b.other];
  } else if (b.upper) {
    left = params[b.param];
    right = b.value;
  } else {
    left = b.value;
    right = params[b.param];
  }
  if (!usable(left) || !usable(right)) return 0;
  return b.strict ? (right - left) * (1 - eps) - eps : right - left;
}

int fit_model(const FitRequest& request, ObservationSource& source, FitResults& res) {
  Engine e(request, source, res);
  const ProcOptionsRun& o = request.options;
  const int p = static_cast<int>(request.start.size());
  e.p = p;
  res = FitResults{};
  OptimState& st = e.st;
  st.proc = &e;
  LeastSquaresOptions so;
  so.step_kind = o.method == FitMethod::Marquardt ? kStepMarquardt : kStepLineSearch;
  so.converge = o.converge;
  so.singular_tol = o.tolerance;
  // A loss of the program's own may be negative or never come near 0: the
  // test of an objective below the tolerance is then off.
  so.objective_floor = request.has_loss ? -o.tolerance : o.tolerance;
  so.search_mode = static_cast<char>(o.smethod);
  // NOHALVE: every step is taken as it comes.
  so.accept_every_step = !o.halving;
  // MAXITER=0 evaluates the start and stops there.
  so.max_iter = o.maxiter;
  so.max_subiter = o.maxsubit;
  so.eigen_inverse = o.g4_inverse;
  st.print_level = 1;
  // FLOW, PRINT and TRACE print during the iterations: NOITPRINT hides them.
  if (request.output_manager != nullptr && o.debug_prints > 0 && !o.noitprint) {
    st.output_manager = request.output_manager;
    st.print_details = 1;
    st.print_xpx = st.print_inverse = o.debug_prints >= 2 ? 1 : 0;
  }
  const OptimLabels labels(request.names, p);

  const int nb = static_cast<int>(request.bounds.size());
  e.bound_values.assign(nb, 0.0);
  e.bound_coefs.assign(nb, {-1.0, 1.0});
  std::vector<LinearConstraintSpec> constraints(nb);
  for (int i = 0; i < nb; ++i) {
    const ParamBound& b = request.bounds[i];
    if (b.strict) e.bound_coefs[i] = {-(1 - o.strict_bound_epsilon), 1 - o.strict_bound_epsilon};
    LinearConstraintSpec& c = constraints[i];
    if (b.other >= 0 || b.upper) {
      c.params.push_back(b.param);
      c.coefs.push_back(&e.bound_coefs[i][0]);
    }
    if (b.other >= 0 || !b.upper) {
      c.params.push_back(b.other >= 0 ? b.other : b.param);
      c.coefs.push_back(&e.bound_coefs[i][1]);
    }
    c.value = &e.bound_values[i];
    c.name = b.name.empty() ? b.text.c_str() : b.name.c_str();
    c.symbol = &request.bounds[i];
    // The bound's tolerance is in the units of its parameters: relative to
    // the bound and the parameters' starts.
    const double unit_coefs[2] = {1.0, 1.0};
    c.scale = linear_constraint_scale(c.params.data(), unit_coefs, static_cast<int>(c.params.size()),
                                      b.other >= 0 ? 0.0 : b.value, request.start.data());
  }
  switch (set_up_least_squares(so, labels, constraints, request.start.data(), st)) {
    case LeastSquaresSetup::Ready: break;
    case LeastSquaresSetup::NoMemory: res.work_memory_missing = optimizer_work_bytes(p, nb, so.eigen_inverse); return 1;
    case LeastSquaresSetup::ConstraintRefused: return 1;
  }

  OptimCallbacks& cb = st.callbacks;
  cb.evaluate = &Engine::evaluate;
  cb.gradient = &Engine::gradient;
  cb.hessian = &Engine::hessian;
  if (nb > 0) {
    cb.constraint_values = &Engine::constraint_values;
    cb.constraint_gradients = &Engine::constraint_gradients;
  }
  cb.report = &Engine::report;
  if (o.criterion != 'R') cb.converged = &Engine::converged;
  cb.offset_measure = &Engine::offset_measure;
  cb.jacobian_factor = &Engine::jacobian_factor;

  bool stopped = false;
  const bool interrupted = run_to_the_end(e, stopped);
  if (stopped) return 1;
  if (e.underflow) {
    res.scale_fault = 'u';
    return 1;
  }
  record_run(e, interrupted);
  const PassSums sums = final_pass(e);
  if (sums.used == 0) return 1;
  infer(e, sums);
  return 0;
}

}  // namespace kovdorv
