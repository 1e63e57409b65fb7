// Test harness: a small "procedure" that serves the optimiser's callbacks
// for least-squares problems held in memory, so the optimiser can be proven
// without the real procedure. It follows the callback contract of the
// procedure driver: the objective is the sum of squared residuals e(x); the
// Hessian slot gives E'E (Gauss-Newton), E'E + sum e_i Hess(e_i) (Newton) or
// the identity (gradient method); the gradient slot puts E'e (half the
// gradient of the objective) into row p and |objective| into grad_row[p].
// Every callback call is recorded by name so tests can compare the order.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/optim/optimizer.h"

namespace kovdorv::testing {

// Residuals e (n values) and their Jacobian E (n x p, by rows) at x. A
// non-finite residual marks its observation as not used.
struct LsqProblem {
  std::string name;
  int p = 0;
  int n = 0;
  std::vector<double> start;
  std::function<void(const double* x, double* e)> residuals;
  std::function<void(const double* x, double* jac)> jacobian;
};

enum class HessianKind { GaussNewton, Newton, Identity };

struct LinearConstraint {
  std::vector<std::int32_t> params;
  std::vector<double> coefs;
  double rhs = 0;  // value = coefs . x - rhs (>= 0, or = 0)
  bool inequality = true;
  std::string name;
};

class OptimHarness {
 public:
  // Problem, step kind ('M' or 'S') and line-search mode.
  OptimHarness(LsqProblem problem, char step_kind = 'S', char search_mode = 'H',
               HessianKind hessian = HessianKind::GaussNewton)
      : problem_(std::move(problem)), hessian_kind_(hessian) {
    state_ = std::make_unique<OptimState>();
    s().step_kind = step_kind;
    s().search_mode = search_mode;
    s().converge = 1e-6;
    s().singular_tol = 1.110223024625157e-12;
    s().objective_floor = 1.110223024625157e-12;
    s().max_subiter = 30;
    s().print_level = 1;
    s().proc = this;
  }

  OptimState& s() { return *state_; }

  // Bounds lower <= x_k (lower) or x_k <= upper, as inequalities.
  void add_lower_bound(int k, double lower) {
    constraints_.push_back({{k}, {1.0}, lower, true, "lo" + std::to_string(k)});
  }
  void add_upper_bound(int k, double upper) {
    constraints_.push_back({{k}, {-1.0}, -upper, true, "up" + std::to_string(k)});
  }
  void add_constraint(LinearConstraint c) { constraints_.push_back(std::move(c)); }

  // Sets up the state; call after the options and constraints are set.
  int setup() {
    const int p = problem_.p;
    s().param_count = p;
    for (int i = 0; i < p; ++i) names_.push_back("x" + std::to_string(i + 1));
    names_.push_back("Residual");
    for (int i = 0; i <= p; ++i) proj_.push_back("Proj" + std::to_string(i));
    for (auto& n : names_) name_ptrs_.push_back(n.c_str());
    for (auto& n : proj_) proj_ptrs_.push_back(n.c_str());
    s().param_names = name_ptrs_.data();
    s().proj_names = proj_ptrs_.data();
    s().residual_name = name_ptrs_.back();
    int eq = 0, ineq = 0;
    for (auto& c : constraints_) (c.inequality ? ineq : eq)++;
    if (alloc_constraint_tables(eq, ineq, &s()) != 0) return 1;
    values_.assign(constraints_.size(), 0.0);
    coef_store_.clear();
    for (auto& c : constraints_) coef_store_.emplace_back(c.coefs);
    // Equalities first so the procedure's order of the inequalities is kept.
    for (int pass = 0; pass < 2; ++pass)
      for (std::size_t i = 0; i < constraints_.size(); ++i) {
        LinearConstraint& c = constraints_[i];
        if (c.inequality != (pass == 1)) continue;
        std::vector<const double*> ptrs;
        for (double& v : coef_store_[i]) ptrs.push_back(&v);
        if (kovdorv::add_constraint(c.params.data(), ptrs.data(), static_cast<int>(c.params.size()), &values_[i],
                                    c.inequality ? 1 : 0, nullptr, nullptr, nullptr, 0, c.name.c_str(), nullptr,
                                    &s()) != 0)
          return 1;
      }
    if (init_optimizer(&s()) != 0) return 1;
    std::copy(problem_.start.begin(), problem_.start.end(), s().params);
    return 0;
  }

  // Installs the callbacks and resets the run fields as the procedure does.
  void prepare_run() {
    OptimCallbacks& cb = s().callbacks;
    cb.evaluate = &evaluate;
    cb.gradient = &gradient;
    cb.hessian = &hessian;
    if (!constraints_.empty()) {
      cb.constraint_values = &constraint_values;
      cb.constraint_gradients = &constraint_gradients;
    }
    cb.report = &report;
    if (use_converged_callback) cb.converged = &converged_callback;
    if (use_reevaluate) cb.reevaluate = &reevaluate;
    ActiveSetWork* as = s().active_set;
    as->lambda = 0;
    as->penalty_weight = 1.110223024625157e-16;
    as->singular = 0;
    as->measure_bound = 0;
    as->raw_objective = 0;
    as->step_failed = 0;
    s().iteration = 0;
    s().old_obs_used = 0;
    s().skip_constraint_hessian = 0;
    s().line_search.tries = 0;
    s().line_search.step = 1.0;
    s().line_search.prev_step = 1.0;
    s().inverse_work->svd_switch = s().eigen_inverse != 0;
  }

  int run() {
    prepare_run();
    return run_optimizer(&s());
  }

  std::vector<double> params() const { return {state_->params, state_->params + problem_.p}; }

  // Objective at x, independent of the optimiser.
  double sse_at(const std::vector<double>& x) const {
    std::vector<double> e(static_cast<std::size_t>(problem_.n));
    problem_.residuals(x.data(), e.data());
    double sum = 0;
    for (double v : e)
      if (std::isfinite(v)) sum += v * v;
    return sum;
  }

  // Half the gradient of the objective at x, E'e.
  std::vector<double> half_gradient(const std::vector<double>& x) const {
    const int p = problem_.p, n = problem_.n;
    std::vector<double> e(n), jac(static_cast<std::size_t>(n) * p), g(p, 0.0);
    problem_.residuals(x.data(), e.data());
    problem_.jacobian(x.data(), jac.data());
    for (int i = 0; i < n; ++i)
      if (std::isfinite(e[i]))
        for (int j = 0; j < p; ++j) g[j] += jac[i * p + j] * e[i];
    return g;
  }

  // Callback log and knobs for made-up faults.
  std::vector<std::string> log;
  std::vector<std::vector<double>> report_params;
  bool use_converged_callback = false;
  bool use_reevaluate = false;
  std::function<int(OptimHarness&)> converged_rule;
  std::function<bool(const double* x)> evaluation_fails;  // evaluate returns 1
  int evaluations = 0;

 private:
  static OptimHarness& self(OptimState* s) { return *static_cast<OptimHarness*>(s->proc); }

  // One pass over the "data": objective, observations used and, when asked,
  // the derivative accumulation at the current parameters.
  void pass(bool derivatives) {
    OptimState& st = s();
    const int p = problem_.p, n = problem_.n;
    std::vector<double> e(n);
    problem_.residuals(st.params, e.data());
    double sse = 0;
    int used = 0;
    for (double v : e)
      if (std::isfinite(v)) {
        sse += v * v;
        ++used;
      }
    st.objective = sse;
    st.obs_used = used;
    // The cubic search takes the slope at every trial point, so the
    // gradient row is rebuilt at every evaluation in that mode.
    const bool slopes = st.search_mode == 'C' && st.step_kind != 'M';
    if (!derivatives && !slopes) return;
    std::vector<double> jac(static_cast<std::size_t>(n) * p);
    problem_.jacobian(st.params, jac.data());
    if (!derivatives) {
      for (int a = 0; a < p; ++a) {
        double sum = 0;
        for (int i = 0; i < n; ++i)
          if (std::isfinite(e[i])) sum += jac[static_cast<std::size_t>(i) * p + a] * e[i];
        st.grad_row[a] = sum;
      }
      return;
    }
    jtj_.assign(packed_size(p), 0.0);
    jte_.assign(p, 0.0);
    for (int i = 0; i < n; ++i) {
      if (!std::isfinite(e[i])) continue;
      const double* row = &jac[static_cast<std::size_t>(i) * p];
      for (int a = 0; a < p; ++a) {
        jte_[a] += row[a] * e[i];
        for (int b = 0; b <= a; ++b) jtj_[get_packed_index(a, b)] += row[a] * row[b];
      }
    }
    if (hessian_kind_ == HessianKind::Newton) add_second_order(e);
    for (int a = 0; a < p; ++a) st.grad_row[a] = jte_[a];
    deriv_at_.assign(st.params, st.params + p);
    deriv_sse_ = sse;
    deriv_used_ = used;
  }

  // Sum of e_i times the Hessian of e_i, by central differences of the
  // analytic Jacobian.
  void add_second_order(const std::vector<double>& e) {
    const int p = problem_.p, n = problem_.n;
    std::vector<double> x(s().params, s().params + p), jp(static_cast<std::size_t>(n) * p),
        jm(static_cast<std::size_t>(n) * p);
    for (int b = 0; b < p; ++b) {
      const double h = 1e-5 * std::max(1.0, std::fabs(x[b]));
      std::vector<double> xp = x, xm = x;
      xp[b] += h;
      xm[b] -= h;
      problem_.jacobian(xp.data(), jp.data());
      problem_.jacobian(xm.data(), jm.data());
      for (int a = b; a < p; ++a) {
        double sum = 0;
        for (int i = 0; i < n; ++i)
          if (std::isfinite(e[i])) sum += e[i] * (jp[i * p + a] - jm[i * p + a]) / (2 * h);
        jtj_[get_packed_index(a, b)] += sum;
      }
    }
  }

  bool derivatives_current() const {
    return !deriv_at_.empty() && std::equal(deriv_at_.begin(), deriv_at_.end(), state_->params);
  }

  static int evaluate(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("evaluate");
    ++h.evaluations;
    if (h.evaluation_fails && h.evaluation_fails(st->params)) return 1;
    h.pass(st->subiteration == 0 || st->need_derivatives != 0);
    if (st->obs_used < st->old_obs_used) return 1;
    return 0;
  }

  static int reevaluate(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("reevaluate");
    st->need_derivatives = 1;
    h.pass(true);
    return 0;
  }

  static int hessian(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("hessian");
    if (!h.derivatives_current()) h.pass(true);
    const int p = h.problem_.p;
    st->obs_used = h.deriv_used_;
    for (int a = 0; a < p; ++a)
      for (int b = 0; b <= a; ++b)
        st->xpx[get_packed_index(a, b)] =
            h.hessian_kind_ == HessianKind::Identity ? (a == b ? 1.0 : 0.0) : h.jtj_[get_packed_index(a, b)];
    // Row p is cleared (the gradient slot fills it); the corner keeps the
    // pass's sum of squares, as in the accumulated [E e]'[E e].
    for (int b = 0; b < p; ++b) st->xpx[get_packed_index(p, b)] = 0.0;
    st->xpx[get_packed_index(p, p)] = h.deriv_sse_;
    return 0;
  }

  static int gradient(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("gradient");
    if (!h.derivatives_current()) h.pass(true);
    const int p = h.problem_.p;
    st->obs_used = h.deriv_used_;
    for (int a = 0; a < p; ++a) st->grad_row[a] = h.jte_[a];
    st->grad_row[p] = h.deriv_sse_ != 0.0 ? std::fabs(h.deriv_sse_) : st->xpx[get_packed_index(p, p)];
    for (int a = 0; a < p; ++a) st->xpx[get_packed_index(p, a)] = st->grad_row[a];
    return 0;
  }

  static int constraint_values(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("constraint_values");
    for (std::size_t i = 0; i < h.constraints_.size(); ++i) {
      const LinearConstraint& c = h.constraints_[i];
      double v = -c.rhs;
      for (std::size_t t = 0; t < c.params.size(); ++t) v += c.coefs[t] * st->params[c.params[t]];
      h.values_[i] = v;
    }
    return 0;
  }

  static int constraint_gradients(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("constraint_gradients");
    if (active_count(st) == 0) return 0;
    h.log.pop_back();
    return constraint_values(st);
  }

  static int report(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("report");
    h.report_params.emplace_back(st->params, st->params + h.problem_.p);
    return 0;
  }

  static int converged_callback(OptimState* st) {
    OptimHarness& h = self(st);
    h.log.push_back("converged");
    return h.converged_rule ? h.converged_rule(h) : 0;
  }

  LsqProblem problem_;
  HessianKind hessian_kind_;
  std::unique_ptr<OptimState> state_;
  std::vector<LinearConstraint> constraints_;
  std::vector<double> values_;
  std::vector<std::vector<double>> coef_store_;
  std::vector<std::string> names_, proj_;
  std::vector<const char*> name_ptrs_, proj_ptrs_;
  std::vector<double> jtj_, jte_, deriv_at_;
  double deriv_sse_ = 0;
  int deriv_used_ = 0;
};

}  // namespace kovdorv::testing
