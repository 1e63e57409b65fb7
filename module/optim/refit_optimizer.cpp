// The optimiser lent to the host's refit engine (refit_optimizer.h): each
// task's minimisation set up as the fit's (least_squares.h) with the fit's
// method, on the engine's passes, and with the fit's rules near a solution
// (module/proc/fit.cpp): a step that changes the sum within its rounding is
// taken (the residuals' rounding counted in), and the step and the relative
// offset come from the factor of the weighted rows (jacobian_factor.h,
// factored_step.h) where the fit takes them from it: below the measure
// kFactorStepBelow, with a constraint active, or where a heavy weight made
// the cross products' sweep leave out columns the rows determine. Newton's
// steps come from the Hessian, whose left-out directions the Jacobian's
// offset measures.
#include "module/optim/refit_optimizer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/weighted_total.h"
#include "module/optim/factored_step.h"
#include "module/optim/jacobian_factor.h"
#include "module/optim/least_squares.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

// One minimisation: the optimiser's callbacks on the engine's pass, which
// is made again only when the optimiser moves or wants rows of a factor the
// last pass did not make.
class Minimisation {
 public:
  explicit Minimisation(RefitMinimisation& problem)
      : problem_(problem), m_(problem.parameter_count), newton_(problem.method == kRefitNewton) {
    sink_.self = this;
    sink_.add_rows = &add_rows;
  }

  std::int32_t run() {
    problem_.ran = 0;
    const int m = m_;
    OptimState st;
    st.hooks = &kSilentOptimHooks;
    st.sweep_step = problem_.sweep_step;
    st.proc = this;
    LeastSquaresOptions o;
    o.step_kind = problem_.method == kRefitMarquardt ? kStepMarquardt : kStepLineSearch;
    o.search_mode = std::string_view("HGCAQ").find(problem_.search) != std::string_view::npos ? problem_.search : 'H';
    o.converge = problem_.convergence;
    o.singular_tol = problem_.singular_tolerance;
    // The floor of the exact-fit test is set by the first pass, relative to
    // the data's total, as the fit sets it (exact_fit_floor).
    o.objective_floor = problem_.singular_tolerance;
    o.max_iter = problem_.max_iterations;
    o.max_subiter = problem_.max_halvings;
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(m) + 1);  // and the residual's, which the labels add
    for (int a = 0; a < m; ++a) names.push_back("p" + std::to_string(a + 1));
    const OptimLabels labels(std::move(names), m);
    const std::size_t k = static_cast<std::size_t>(std::max(problem_.constraint_count, 0));
    values_.assign(k, 0.0);
    std::vector<LinearConstraintSpec> constraints(k);
    for (std::size_t i = 0; i < k; ++i) {
      const RefitLinearConstraint& l = problem_.constraints[i];
      LinearConstraintSpec& c = constraints[i];
      c.params.assign(l.parameters, l.parameters + l.term_count);
      for (std::int32_t t = 0; t < l.term_count; ++t) c.coefs.push_back(&l.coefficients[t]);
      c.value = &values_[i];
      c.equality = l.equality != 0;
      c.name = "bound";
      c.scale = linear_constraint_scale(l.parameters, l.coefficients, l.term_count, l.constant, problem_.x);
    }
    switch (set_up_least_squares(o, labels, constraints, problem_.x, st)) {
      case LeastSquaresSetup::Ready: break;
      case LeastSquaresSetup::ConstraintRefused: return kRefitMinimumInfeasible;
      case LeastSquaresSetup::NoMemory: return kRefitMinimumNoMemory;
    }
    // Near a solution a step within the rounding of the sum is taken as long
    // as such steps still bring R down (optimizer.h).
    st.rounding_steps_while_falling = 1;
    OptimCallbacks& cb = st.callbacks;
    cb.evaluate = &evaluate;
    cb.gradient = &gradient;
    cb.hessian = &hessian;
    cb.offset_measure = &offset_measure;
    cb.jacobian_factor = &jacobian_factor;
    if (k > 0) {
      cb.constraint_values = &constraint_values;
      cb.constraint_gradients = &constraint_gradients;
    }

    run_optimizer(&st);
    problem_.ran = 1;
    std::copy_n(st.params, m, problem_.x);
    switch (st.status) {
      case OPTIM_CONVERGED:
        if (!newton_end_met(st)) return kRefitMinimumStalled;
        return determined_at_end(st) ? kRefitMinimumConverged : kRefitMinimumNotUnique;
      case OPTIM_INFEASIBLE_START: return kRefitMinimumInfeasible;
      case OPTIM_ITERATION_LIMIT: return kRefitMinimumIterationLimit;
      case OPTIM_FIRST_EVALUATION_FAILED: return kRefitMinimumNotComputable;
      default: return kRefitMinimumStalled;
    }
  }

 private:
  static bool same_point(const std::vector<double>& at, const double* x) {
    return !at.empty() && std::equal(at.begin(), at.end(), x);
  }

  // The engine's pass at `x`, handing its rows to the weighted factor and
  // (`unit`) to that of the unweighted rows as asked; 1 when it failed or
  // was refused (the sums of the last pass made still stand then).
  int pass(const double* x, bool weighted, bool unit) {
    if (weighted) {
      made(factor_).reset(m_);
      factor_at_.clear();
    }
    if (unit) {
      made(unit_).reset(m_);
      unit_->set_unit_rows(true);
      unit_at_.clear();
    }
    adding_weighted_ = weighted;
    adding_unit_ = unit;
    // The weighted factor alone takes the rows as the pass scaled them; the
    // unweighted one needs them before their scaling.
    sink_.add_scaled_block = weighted && !unit ? &add_scaled_block : nullptr;
    const std::int32_t rc = problem_.pass(problem_.context, x, weighted || unit ? &sink_ : nullptr, &sums_);
    adding_weighted_ = adding_unit_ = false;
    if (rc != 0) {
      if (rc != kRefitPassRefused) at_.clear();
      return 1;
    }
    at_.assign(x, x + m_);
    if (weighted) factor_at_ = at_;
    if (unit) unit_at_ = at_;
    return 0;
  }

  // The sums at `x`: the last pass's when it was made there, else a pass
  // that also factors the rows when `rows`.
  int sums_at(const double* x, bool rows) { return same_point(at_, x) ? 0 : pass(x, rows, false); }

  // The factors asked for at `x`, from a pass of their own where the passes
  // made there did not make them.
  int factors_at(const double* x, bool weighted, bool unit) {
    weighted = weighted && !same_point(factor_at_, x);
    unit = unit && !same_point(unit_at_, x);
    return weighted || unit ? pass(x, weighted, unit) : 0;
  }

  static void add_rows(void* self, std::int32_t count, const double* roots, const double* const* derivatives,
                       const double* residuals) {
    Minimisation& t = *static_cast<Minimisation*>(self);
    if (t.every_row_.size() < static_cast<std::size_t>(count)) t.every_row_.resize(static_cast<std::size_t>(count), 1);
    if (t.adding_weighted_) t.factor_->add_scaled_rows(roots, derivatives, residuals, t.every_row_.data(), count);
    if (t.adding_unit_) t.unit_->add_scaled_rows(roots, derivatives, residuals, t.every_row_.data(), count);
  }

  static void add_scaled_block(void* self, std::int32_t count, const double* roots, double* block,
                               std::int32_t stride) {
    static_cast<Minimisation*>(self)->factor_->add_scaled_block(roots, block, stride, count);
  }

  // Whether a pass at a point that may become the next base point also
  // factors the rows, as the fit's passes do: where the step and the measure
  // will read the factor, judged by the measure at the last base point
  // (factor_ahead_wanted; before the first, only the task's word: a bootstrap sample's start is seldom within 1e-3 of
  // its optimum, a jackknife refit's usually is).
  bool factor_ahead(const OptimState* s) const {
    if (newton_) return false;
    if (!based_) return problem_.factor_at_start != 0;
    return factor_ahead_wanted(s);
  }

  // Whether the sweep of the cross products at the base point lost digits
  // (which decides where the factor must judge the rank at the end):
  // it left a column out (the square of a small column may underflow, where
  // the factor keeps it), or it cancelled more than kCancelledBySweep of a
  // column it kept (M_kk C_kk, C in the swept matrix, M as it was before).
  static bool sweep_cancelled(const OptimState* s, int m) {
    if (s->xpx_rank < m) return true;
    const char* letters = s->inverse_work->pivot_letters;
    for (int k = 0; k < m; ++k) {
      if (letters[k] != '1') continue;
      const idx_t kk = get_packed_index(k, k);
      if (!(s->active_set->saved_xpx[kk] * std::fabs(s->xpx[kk]) <= kCancelledBySweep)) return true;
    }
    return false;
  }

  static Minimisation& self(OptimState* st) { return *static_cast<Minimisation*>(st->proc); }

  static int evaluate(OptimState* st) {
    Minimisation& t = self(st);
    const bool rows = (st->subiteration == 0 || st->need_derivatives != 0) && t.factor_ahead(st);
    // A parameter that is not finite cannot be evaluated (its bounds would
    // read as satisfied), as in the fit.
    for (int a = 0; a < t.m_; ++a)
      if (!std::isfinite(st->params[a])) return 1;
    if (t.sums_at(st->params, rows) != 0) return 1;
    if (!t.floor_set_ && t.sums_.used > 0) {
      t.floor_set_ = true;
      st->objective_floor = exact_fit_floor(t.sums_.zero_scale);
    }
    st->objective = t.sums_.sse;
    st->obs_used = t.sums_.used;
    st->objective_rounding = sum_of_squares_rounding(t.sums_.sse, t.sums_.sum_wy2);
    // The cubic search reads the slopes at its trial points (every pass has
    // the derivatives).
    if (st->search_mode == 'C' && st->step_kind != kStepMarquardt)
      for (int a = 0; a < t.m_; ++a) st->grad_row[a] = t.sums_.half_gradient[a];
    if (t.sums_.used == 0 || !std::isfinite(st->objective) || st->obs_used < st->old_obs_used) return 1;
    return 0;
  }

  static int hessian(OptimState* st) {
    Minimisation& t = self(st);
    if (t.sums_at(st->params, t.factor_ahead(st)) != 0) return 1;
    const int m = t.m_;
    st->obs_used = t.sums_.used;
    std::copy_n(t.sums_.cross_products, packed_size(m), st->xpx);
    // Newton's matrix: J'WJ less the second-order term.
    if (t.newton_ && t.sums_.second_order != nullptr)
      for (idx_t k = 0; k < packed_size(m); ++k) st->xpx[k] -= t.sums_.second_order[k];
    for (int b = 0; b <= m; ++b) st->xpx[get_packed_index(m, b)] = 0.0;
    return 0;
  }

  static int gradient(OptimState* st) {
    Minimisation& t = self(st);
    if (t.sums_at(st->params, t.factor_ahead(st)) != 0) return 1;
    st->obs_used = t.sums_.used;
    load_gradient(st, t.sums_.half_gradient, t.sums_.sse);
    return 0;
  }

  // The relative offset from the factor of the weighted rows in place of the
  // cross products' where that one is small enough for its rounding to
  // decide the test (the fit's rule).
  static int offset_measure(OptimState* st) {
    Minimisation& t = self(st);
    if (t.newton_) {
      t.measure_left_out(st);
      t.measure_jacobian_offset(st);
      return 0;
    }
    t.based_ = true;
    if (!(st->rel_offset < kFactorStepBelow)) return 0;
    const double r = t.offset_at(st);
    if (std::isfinite(r)) st->rel_offset = r < 1e-12 ? 0.0 : r;
    return 0;
  }

  // The measure at the optimiser's point, kept for the point it was computed
  // at.
  double offset_at(OptimState* st) {
    const double* x = st->params;
    if (same_point(offset_at_, x)) return offset_value_;
    offset_value_ = factors_at(x, true, false) == 0 && rows_of(factor_) > 0
                        ? factor_->relative_offset(problem_.singular_tolerance, determined_.at(x), &st->factored_work)
                        : std::numeric_limits<double>::quiet_NaN();
    offset_at_.assign(x, x + m_);
    return offset_value_;
  }

  // The factor of the weighted rows for the step at a new base point, where
  // the fit's step would read it: near a solution, or where the sweep of the
  // cross products left out columns that the unweighted rows determine.
  static int jacobian_factor(OptimState* st) {
    Minimisation& t = self(st);
    if (t.newton_) return t.newton_factor(st);
    t.based_ = true;
    t.cancelled_ = active_count(st) == 0 && sweep_cancelled(st, t.m_);
    // The factor where the weights alone left columns out, with a constraint
    // active, or near a solution (the fit's rule, factor_step_wanted): the
    // step and the measure the test reads are the fit's.
    if (!t.left_out_for_weights(st) && !factor_step_wanted(st)) return 0;
    if (t.factors_at(st->params, true, false) != 0 || rows_of(t.factor_) == 0) return 0;
    const std::vector<double>& tri = t.factor_->triangle();
    t.determined_.decide(st, t.m_, t.weights_letters(st->params));
    std::copy(tri.begin(), tri.end(), st->jacobian_triangle.begin());
    t.offset_value_ =
        t.factor_->relative_offset(t.problem_.singular_tolerance, t.determined_.at(st->params), &st->factored_work);
    t.offset_at_.assign(st->params, st->params + t.m_);
    return 1;
  }

  // NEWTON (the fit's rule): where the sweep of the Newton matrix left out
  // columns only for the weights' spread, the step and its measure come from
  // the Newton matrix's own factor (newton_step_triangle).
  int newton_factor(OptimState* st) {
    if (!left_out_for_weights(st)) return 0;
    // The factor's pass, when one is made, is at the same point: the sums'
    // second-order term stands.
    if (factors_at(st->params, true, false) != 0 || rows_of(factor_) == 0 || !same_point(at_, st->params)) return 0;
    std::vector<double> triangle;
    if (!newton_step_triangle(factor_->triangle().data(), m_, problem_.singular_tolerance, sums_.second_order,
                              determined_.at(st->params), triangle))
      return 0;
    std::copy(triangle.begin(), triangle.end(), st->jacobian_triangle.begin());
    return 1;
  }

  // Whether the sweep of the weighted cross products left out columns that
  // the unweighted rows determine (a weight far above the others); then
  // their letters go with the factor (unit_rows_rank). The rows of both
  // factors come from one pass: the step reads the weighted one next.
  bool left_out_for_weights(OptimState* st) {
    return determined_.left_out_for_weights(
        st, m_, problem_.weighted != 0, problem_.singular_tolerance,
        [&](std::vector<char>& kept, double& spread) { return unit_rank_at(st->params, kept, spread); });
  }
  // The same decision on the factor of the weighted rows at `x`, as the
  // fit's step and covariance make it (columns_only_weights_left_out).
  std::vector<char> weights_letters(const double* x) {
    if (problem_.weighted == 0) return {};
    return columns_only_weights_left_out(
        factor_->triangle().data(), m_, problem_.singular_tolerance,
        [&](std::vector<char>& kept, double& spread) { return unit_rank_at(x, kept, spread); });
  }
  // The rank of the unweighted rows at `x`, their letters and the spread of
  // their weights; -1 without a factor.
  int unit_rank_at(const double* x, std::vector<char>& kept, double& spread) {
    if (factors_at(x, true, true) != 0 || rows_of(unit_) == 0) return -1;
    spread = unit_->weight_spread();
    kept.assign(static_cast<std::size_t>(m_), '0');
    return unit_rows_rank(unit_->triangle().data(), m_, problem_.singular_tolerance, kept.data());
  }
  // NEWTON (the fit's rule): where the sweep of the Hessian left parameters
  // out, its step and its R say nothing of their directions; the relative
  // offset of the Jacobian itself (the weights' rule deciding which columns
  // the rows determine) replaces R when larger.
  void measure_left_out(OptimState* st) {
    if (st->xpx_rank < 0 || st->xpx_rank >= m_) return;
    if (st->active_set->active_rank != 0 || active_count(st) != 0) return;
    left_out_for_weights(st);
    const double r = offset_at(st);
    if (!std::isfinite(r)) return;
    if (!std::isfinite(st->rel_offset) || r > st->rel_offset) st->rel_offset = r;
  }

  // NEWTON (the fit's rule): where the step's R meets the criterion, the
  // relative offset of the Jacobian replaces it when larger (a ridge that
  // runs off towards an asymptote passes the Newton step's test alone).
  void measure_jacobian_offset(OptimState* st) {
    if (!(st->rel_offset < problem_.convergence)) return;
    if (st->active_set->active_rank != 0 || active_count(st) != 0) return;
    const double r = offset_at(st);
    if (std::isfinite(r) && r > st->rel_offset) st->rel_offset = r;
  }
  // The same at the end of a run beside active constraints, where the
  // optimiser measures no offset: the relative offset in their free
  // directions must meet the criterion too.
  bool newton_end_met(const OptimState& st) {
    if (!newton_ || active_count(&st) == 0) return true;
    if (factors_at(st.params, true, false) != 0 || rows_of(factor_) == 0) return true;
    const double r = free_directions_offset(&st, factor_->triangle().data());
    return !(r >= problem_.convergence);
  }

  // Whether the data determine every free parameter where the run ended (its
  // base point), by the fit's rule (solution_rank) on the matrix of its last
  // step: Newton's Hessian by its sweep, J'WJ by the factor of the weighted
  // rows (from the pass that made it there, or one of its own). Beside
  // active constraints the sweep of the step matrix over the directions they
  // leave free decides, as the fit's constrained inverse does.
  bool determined_at_end(const OptimState& st) {
    const int free = m_ - st.active_set->active_rank;
    if (free <= 0) return true;
    if (active_count(&st) != 0) return st.xpx_rank >= free;
    const double* x = st.params;
    return solution_rank(
               m_, !newton_, st.xpx_rank, cancelled_,
               [&]() -> const double* {
                 return factors_at(x, true, false) == 0 && rows_of(factor_) > 0 ? factor_->triangle().data() : nullptr;
               },
               problem_.singular_tolerance,
               [&](std::vector<char>& unit, double& spread) {
                 return problem_.weighted != 0 ? unit_rank_at(x, unit, spread) : -1;
               })
               .rank >= m_;
  }

  static int constraint_values(OptimState* st) {
    Minimisation& t = self(st);
    for (std::size_t i = 0; i < t.values_.size(); ++i) {
      const RefitLinearConstraint& l = t.problem_.constraints[i];
      double v = l.constant;
      for (std::int32_t k = 0; k < l.term_count; ++k) v += l.coefficients[k] * st->params[l.parameters[k]];
      t.values_[i] = v;
    }
    return 0;
  }

  static int constraint_gradients(OptimState* st) {
    if (active_count(st) == 0) return 0;
    return constraint_values(st);
  }

  RefitMinimisation& problem_;
  const int m_;
  const bool newton_;  // steps on the Hessian J'WJ - sum w r H; no factor
  RefitPassSums sums_;
  std::vector<double> at_;      // the point of the last pass made (empty: none)
  std::vector<double> values_;  // constraint values, written by the callback
  // The factors of the weighted and of the unweighted rows, and the points
  // their passes were made at.
  // Made on first use: most refits never factor their rows.
  std::optional<JacobianFactor> factor_, unit_;
  JacobianFactor& made(std::optional<JacobianFactor>& f) {
    if (!f) f.emplace(m_);
    return *f;
  }
  static std::int32_t rows_of(const std::optional<JacobianFactor>& f) { return f ? f->rows() : 0; }
  std::vector<double> factor_at_, unit_at_;
  RefitRowSink sink_;
  bool adding_weighted_ = false, adding_unit_ = false;
  std::vector<std::uint8_t> every_row_;  // the rows a run hands over are all used
  bool based_ = false;                   // a base point's measure has been taken
  bool floor_set_ = false;               // the zero-residual floor is set (the first pass)
  bool cancelled_ = false;               // the sweep at the last base point lost digits (sweep_cancelled)
  std::vector<double> offset_at_;
  double offset_value_ = 0;
  DeterminedColumns determined_;
};

std::int32_t minimise(const RefitOptimizer*, RefitMinimisation* problem) {
  if (problem == nullptr || problem->parameter_count < 1 || problem->x == nullptr || problem->pass == nullptr ||
      (problem->constraint_count > 0 && problem->constraints == nullptr)) {
    if (problem != nullptr) problem->ran = 0;
    return kRefitMinimumNotComputable;
  }
  if (problem->method != kRefitNewton) return Minimisation(*problem).run();
  // Newton's steps converge where Gauss-Newton's stall near a solution, and
  // stop where the Hessian is not positive definite along a parameter, which
  // the cross products always are: a refit whose Newton run does not converge
  // runs again from its start with Gauss-Newton steps.
  const std::vector<double> start(problem->x, problem->x + problem->parameter_count);
  const std::int32_t newton = Minimisation(*problem).run();
  if (newton == kRefitMinimumConverged || newton == kRefitMinimumInfeasible || problem->ran == 0) return newton;
  std::copy(start.begin(), start.end(), problem->x);
  RefitMinimisation steps = *problem;
  steps.method = kRefitGaussNewton;
  const std::int32_t outcome = Minimisation(steps).run();
  problem->ran = steps.ran;
  return outcome;
}

constexpr RefitOptimizer kRefitOptimizer{&minimise};

}  // namespace

const RefitOptimizer* refit_optimizer() { return &kRefitOptimizer; }

}  // namespace kovdorv
