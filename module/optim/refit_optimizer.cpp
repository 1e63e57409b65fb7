// The optimiser lent to the host's refit engine (refit_optimizer.h): each
// task's minimisation set up as the fit's (least_squares.h), on the engine's
// passes.
#include "module/optim/refit_optimizer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "module/optim/least_squares.h"
#include "module/optim/optimizer.h"

namespace kovdorv {
namespace {

// One minimisation: the optimiser's callbacks on the engine's pass, which
// is made again only when the optimiser moves.
class Minimisation {
 public:
  explicit Minimisation(RefitMinimisation& problem) : problem_(problem) {}

  std::int32_t run() {
    problem_.ran = 0;
    const int m = problem_.parameter_count;
    OptimState st;
    st.hooks = &kSilentOptimHooks;
    st.sweep_step = problem_.sweep_step;
    st.proc = this;
    LeastSquaresOptions o;
    o.step_kind = kStepLineSearch;
    o.search_mode = 'H';
    o.converge = problem_.convergence;
    o.singular_tol = problem_.singular_tolerance;
    o.objective_floor = problem_.singular_tolerance;
    o.max_iter = problem_.max_iterations;
    o.max_subiter = problem_.max_halvings;
    std::vector<std::string> names;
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
    }
    switch (set_up_least_squares(o, labels, constraints, problem_.x, st)) {
      case LeastSquaresSetup::Ready: break;
      case LeastSquaresSetup::ConstraintRefused: return kRefitMinimumInfeasible;
      case LeastSquaresSetup::NoMemory: return kRefitMinimumNotComputable;
    }
    OptimCallbacks& cb = st.callbacks;
    cb.evaluate = &evaluate;
    cb.gradient = &gradient;
    cb.hessian = &hessian;
    if (k > 0) {
      cb.constraint_values = &constraint_values;
      cb.constraint_gradients = &constraint_gradients;
    }

    run_optimizer(&st);
    problem_.ran = 1;
    std::copy_n(st.params, m, problem_.x);
    switch (st.status) {
      case OPTIM_CONVERGED: return kRefitMinimumConverged;
      case OPTIM_INFEASIBLE_START: return kRefitMinimumInfeasible;
      case OPTIM_ITERATION_LIMIT: return kRefitMinimumIterationLimit;
      case OPTIM_FIRST_EVALUATION_FAILED: return kRefitMinimumNotComputable;
      default: return kRefitMinimumStalled;
    }
  }

 private:
  // The engine's pass at the optimiser's point unless the last one was made
  // there.
  int pass_at(const OptimState* st) {
    const std::size_t m = static_cast<std::size_t>(problem_.parameter_count);
    if (have_pass_ && std::equal(at_.begin(), at_.end(), st->params)) return 0;
    const std::int32_t rc = problem_.pass(problem_.context, st->params, &sums_);
    if (rc != 0) {
      if (rc != kRefitPassRefused) have_pass_ = false;
      return 1;
    }
    at_.assign(st->params, st->params + m);
    have_pass_ = true;
    return 0;
  }

  static Minimisation& self(OptimState* st) { return *static_cast<Minimisation*>(st->proc); }

  static int evaluate(OptimState* st) {
    Minimisation& t = self(st);
    if (t.pass_at(st) != 0) return 1;
    st->objective = t.sums_.sse;
    st->obs_used = t.sums_.used;
    if (t.sums_.used == 0 || st->obs_used < st->old_obs_used) return 1;
    return 0;
  }

  static int hessian(OptimState* st) {
    Minimisation& t = self(st);
    if (t.pass_at(st) != 0) return 1;
    const int m = t.problem_.parameter_count;
    st->obs_used = t.sums_.used;
    std::copy_n(t.sums_.cross_products, packed_size(m), st->xpx);
    for (int b = 0; b <= m; ++b) st->xpx[get_packed_index(m, b)] = 0.0;
    return 0;
  }

  static int gradient(OptimState* st) {
    Minimisation& t = self(st);
    if (t.pass_at(st) != 0) return 1;
    st->obs_used = t.sums_.used;
    load_gradient(st, t.sums_.half_gradient, t.sums_.sse);
    return 0;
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
  RefitPassSums sums_;
  std::vector<double> at_;      // the point of the last pass
  std::vector<double> values_;  // constraint values, written by the callback
  bool have_pass_ = false;
};

std::int32_t minimise(const RefitOptimizer*, RefitMinimisation* problem) {
  if (problem == nullptr || problem->parameter_count < 1 || problem->x == nullptr || problem->pass == nullptr ||
      (problem->constraint_count > 0 && problem->constraints == nullptr)) {
    if (problem != nullptr) problem->ran = 0;
    return kRefitMinimumNotComputable;
  }
  return Minimisation(*problem).run();
}

constexpr RefitOptimizer kRefitOptimizer{&minimise};

}  // namespace

const RefitOptimizer* refit_optimizer() { return &kRefitOptimizer; }

}  // namespace kovdorv
