#include "module/optim/refit_optimizer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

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
    st.step_kind = kStepLineSearch;
    st.search_mode = 'H';
    st.converge = problem_.convergence;
    st.singular_tol = problem_.singular_tolerance;
    st.objective_floor = st.singular_tol;
    st.max_iter = problem_.max_iterations;
    st.max_subiter = problem_.max_halvings;
    st.line_search.max_tries = st.max_subiter;
    std::copy_n("        ", 9, st.caption_label);
    for (int a = 0; a < m; ++a) names_.push_back("p" + std::to_string(a + 1));
    names_.push_back("Residual");
    for (int a = 0; a <= m; ++a) proj_.push_back("Proj" + std::to_string(a));
    for (auto& s : names_) name_ptrs_.push_back(s.c_str());
    for (auto& s : proj_) proj_ptrs_.push_back(s.c_str());
    st.param_names = name_ptrs_.data();
    st.proj_names = proj_ptrs_.data();
    st.residual_name = name_ptrs_.back();
    st.param_count = m;
    const std::size_t k = static_cast<std::size_t>(std::max(problem_.constraint_count, 0));
    int eq = 0;
    for (std::size_t i = 0; i < k; ++i) eq += problem_.constraints[i].equality != 0 ? 1 : 0;
    if (alloc_constraint_tables(eq, static_cast<int>(k) - eq, &st) != 0) return kRefitMinimumNotComputable;
    values_.assign(k, 0.0);
    // Equalities first, then the inequalities, each in the task's order.
    for (int pass_kind = 0; pass_kind < 2; ++pass_kind)
      for (std::size_t i = 0; i < k; ++i) {
        const RefitLinearConstraint& l = problem_.constraints[i];
        if ((l.equality != 0) != (pass_kind == 0)) continue;
        std::vector<const double*> coefs;
        for (std::int32_t t = 0; t < l.term_count; ++t) coefs.push_back(&l.coefficients[t]);
        if (add_constraint(l.parameters, coefs.data(), l.term_count, &values_[i], l.equality != 0 ? 0 : 1, nullptr,
                           nullptr, nullptr, 0, "bound", nullptr, &st) != 0)
          return kRefitMinimumInfeasible;
      }
    if (init_optimizer(&st) != 0) return kRefitMinimumNotComputable;
    std::copy_n(problem_.x, m, st.params);
    OptimCallbacks& cb = st.callbacks;
    cb.evaluate = &evaluate;
    cb.gradient = &gradient;
    cb.hessian = &hessian;
    if (k > 0) {
      cb.constraint_values = &constraint_values;
      cb.constraint_gradients = &constraint_gradients;
    }
    ActiveSetWork* as = st.active_set;
    as->lambda = 0;
    as->penalty_weight = kPenaltyFloor;
    st.line_search.step = 1.0;
    st.line_search.prev_step = 1.0;
    st.inverse_work->svd_switch = false;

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
    const int m = t.problem_.parameter_count;
    st->obs_used = t.sums_.used;
    for (int a = 0; a < m; ++a) st->grad_row[a] = t.sums_.half_gradient[a];
    st->grad_row[m] = t.sums_.sse != 0.0 ? std::fabs(t.sums_.sse) : st->xpx[get_packed_index(m, m)];
    for (int a = 0; a < m; ++a) st->xpx[get_packed_index(m, a)] = st->grad_row[a];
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
  std::vector<std::string> names_, proj_;
  std::vector<const char*> name_ptrs_, proj_ptrs_;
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
