// A task's copy at submission (its start values, the records its mask leaves
// out, its constraints) and, when it runs, the split of its parameters into
// the ones its equalities fix and the free ones under linear constraints.
#include <utility>

#include "platform/refit/task_run.h"

namespace kov::refit {
namespace {

using kovdorv::RefitConstraint;

// The records a mask of `bytes` bytes leaves out, ascending.
std::vector<std::int32_t> excluded_records(const unsigned char* mask, std::size_t bytes) {
  std::vector<std::int32_t> out;
  for (std::size_t b = 0; b < bytes; ++b) {
    if (mask[b] == 0) continue;
    for (int bit = 0; bit < 8; ++bit)
      if ((mask[b] & (0x80u >> bit)) != 0)
        out.push_back(static_cast<std::int32_t>(8 * b + static_cast<std::size_t>(bit)));
  }
  return out;
}

bool is_fixing(const RefitConstraint& k) {
  return k.form == kovdorv::kConstraintOneParameter && k.sense == kovdorv::kConstraintEq;
}

}  // namespace

bool copy_task(const kovdorv::RefitTask& in, std::size_t p, std::size_t mask_bytes, bool second_derivatives,
               TaskCopy& c) {
  if (in.start == nullptr && p > 0) return false;
  if (in.method != kovdorv::kRefitGaussNewton && in.method != kovdorv::kRefitMarquardt &&
      !(in.method == kovdorv::kRefitNewton && second_derivatives))
    return false;
  c.number = in.number;
  if (in.exclusion_mask != nullptr) c.excluded = excluded_records(in.exclusion_mask, mask_bytes);
  c.context = in.context;
  c.data = in.data;
  c.start.assign(in.start, in.start + p);
  c.halvings = in.step_halvings;
  c.iterations = in.max_iterations;
  c.evaluations = in.max_evaluations;
  c.convergence = in.convergence;
  c.tolerance = in.tolerance;
  c.method = in.method;
  c.search = in.search;
  c.factor_at_start = in.factor_at_start != 0;
  if (in.constraint_flag != kovdorv::kRefitConstrained || in.constraint_count <= 0) return true;
  if (in.constraints == nullptr) return false;
  for (std::int32_t k = 0; k < in.constraint_count; ++k) {
    const RefitConstraint* r = in.constraints[k];
    if (r == nullptr) return false;
    RefitConstraint copy = *r;
    std::vector<std::int32_t> idx;
    std::vector<double> coef;
    if (r->form == kovdorv::kConstraintSumOfTerms) {
      if (r->index < 0 || (r->index > 0 && (r->term_indices == nullptr || r->term_coefficients == nullptr)))
        return false;
      idx.assign(r->term_indices, r->term_indices + r->index);
      coef.assign(r->term_coefficients, r->term_coefficients + r->index);
    }
    copy.term_indices = nullptr;
    copy.term_coefficients = nullptr;
    c.constraints.push_back(copy);
    c.term_indices.push_back(std::move(idx));
    c.term_coefficients.push_back(std::move(coef));
  }
  return true;
}

// Fixes the parameters of form-0 equalities and turns the rest into
// constraints on the free parameters; a nonzero status when they cannot
// all hold.
std::int32_t TaskRun::set_up_constraints() {
  const int p = static_cast<int>(c_.params.size());
  std::vector<char> fixed(static_cast<std::size_t>(p), 0);
  for (const RefitConstraint& k : task_.constraints) {
    if (!is_fixing(k)) continue;
    if (k.index < 0 || k.index >= p) return kovdorv::kRefitInfeasible;
    const auto j = static_cast<std::size_t>(k.index);
    if (fixed[j] && full_[j] != k.rhs) return kovdorv::kRefitInfeasible;
    fixed[j] = 1;
    full_[j] = k.rhs;
  }
  reduced_.assign(static_cast<std::size_t>(p), -1);
  for (int j = 0; j < p; ++j)
    if (!fixed[static_cast<std::size_t>(j)]) {
      reduced_[static_cast<std::size_t>(j)] = static_cast<int>(free_.size());
      free_.push_back(j);
    }
  for (std::size_t i = 0; i < task_.constraints.size(); ++i) {
    if (is_fixing(task_.constraints[i])) continue;
    if (const std::int32_t status = add_linear(i); status != 0) return status;
  }
  return 0;
}

// Constraint i (not a fixing one) over the free parameters, the fixed ones
// moved into its constant; a nonzero status when it cannot hold.
std::int32_t TaskRun::add_linear(std::size_t i) {
  const int p = static_cast<int>(c_.params.size());
  const RefitConstraint& k = task_.constraints[i];
  Linear lin;
  // Written as sum coef x - rhs (>= 0 or = 0) before the sense flips it.
  std::vector<std::pair<std::int32_t, double>> terms;
  if (k.form == kovdorv::kConstraintOneParameter) {
    terms.emplace_back(k.index, 1.0);
  } else if (k.form == kovdorv::kConstraintSumOfTerms) {
    for (std::size_t t = 0; t < task_.term_indices[i].size(); ++t)
      terms.emplace_back(task_.term_indices[i][t], task_.term_coefficients[i][t]);
  } else {
    return kovdorv::kRefitInfeasible;
  }
  const double sign = k.sense == kovdorv::kConstraintLe ? -1.0 : 1.0;
  double constant = -k.rhs;
  for (auto [index, coef] : terms) {
    if (index < 0 || index >= p) return kovdorv::kRefitInfeasible;
    const int r = reduced_[static_cast<std::size_t>(index)];
    if (r < 0) {
      constant += coef * full_[static_cast<std::size_t>(index)];
    } else {
      lin.params.push_back(r);
      lin.coefs.push_back(sign * coef);
    }
  }
  lin.constant = sign * constant;
  lin.equality = k.sense == kovdorv::kConstraintEq;
  if (lin.params.empty()) {
    // Only fixed parameters: it holds or the task cannot be done.
    return (lin.equality ? lin.constant != 0 : lin.constant < 0) ? kovdorv::kRefitInfeasible : 0;
  }
  linear_.push_back(std::move(lin));
  return 0;
}

}  // namespace kov::refit
