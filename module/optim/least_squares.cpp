// The one set-up of a least-squares run of the optimiser, and the shared
// part of its gradient callback (least_squares.h).
#include "module/optim/least_squares.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "module/numeric/packed.h"
#include "module/optim/optimizer.h"

namespace kovdorv {

// With p = 2 the names become the two parameters and "Residual", and the projections Proj0 to
// Proj2. A negative p counts as 0 for the names.
OptimLabels::OptimLabels(std::vector<std::string> names, int p) : names_(std::move(names)) {
  const std::size_t count = static_cast<std::size_t>(std::max(p, 0)) + 1;
  names_.reserve(count);
  // Pads a short list with empty names and drops extra ones, so that "Residual" lands at index p,
  // where attach() finds it as the last entry.
  names_.resize(count - 1);
  names_.push_back("Residual");
  proj_.reserve(count);
  name_ptrs_.reserve(count);
  proj_ptrs_.reserve(count);
  for (int i = 0; i <= p; ++i) proj_.push_back("Proj" + std::to_string(i));
  // Pointers are gathered only once both string lists are complete: a later reallocation could
  // move short strings and leave these dangling.
  for (const auto& n : names_) name_ptrs_.push_back(n.c_str());
  for (const auto& n : proj_) proj_ptrs_.push_back(n.c_str());
}

// The state only borrows these arrays; nothing is copied.
void OptimLabels::attach(OptimState& st) const {
  st.param_names = name_ptrs_.data();
  st.proj_names = proj_ptrs_.data();
  st.residual_name = name_ptrs_.back();
}

// On any result but Ready the state is left partly filled and prepare_run has not been called.
LeastSquaresSetup set_up_least_squares(const LeastSquaresOptions& o, const OptimLabels& labels,
                                       const std::vector<LinearConstraintSpec>& constraints, const double* start,
                                       OptimState& st) {
  const int p = labels.parameter_count();
  st.step_kind = o.step_kind;
  labels.attach(st);
  st.param_count = p;
  st.converge = o.converge;
  st.singular_tol = o.singular_tol;
  st.objective_floor = o.objective_floor;
  st.search_mode = o.search_mode;
  st.accept_every_step = o.accept_every_step ? 1 : 0;
  st.max_iter = o.max_iter;
  st.max_subiter = o.max_subiter;
  st.eigen_inverse = o.eigen_inverse ? 1 : 0;
  std::memcpy(st.caption_label, "        ", 9);

  int equalities = 0;
  for (const LinearConstraintSpec& c : constraints) equalities += c.equality ? 1 : 0;
  const int inequalities = static_cast<int>(constraints.size()) - equalities;
  if (alloc_constraint_tables(equalities, inequalities, &st) != 0) return LeastSquaresSetup::NoMemory;
  // Two passes over the same list: an order of inequality A, equality B, inequality C is added as
  // B, A, C.
  for (const bool equality : {true, false})
    for (const LinearConstraintSpec& c : constraints) {
      if (c.equality != equality) continue;
      const int added = add_constraint(c.params.data(), c.coefs.data(), static_cast<int>(c.params.size()), c.value,
                                       c.equality ? 0 : 1, nullptr, nullptr, nullptr, 0, c.name, c.symbol, &st);
      // A failed allocation is not a refused constraint: the fit (or the
      // refit) is not set up for want of memory, as with its work arrays.
      if (added == 2) return LeastSquaresSetup::NoMemory;
      if (added != 0) return LeastSquaresSetup::ConstraintRefused;
      // A zero, negative, infinite or NaN scale leaves the constraint's value_scale untouched.
      if (c.scale > 0 && std::isfinite(c.scale)) st.storage.constraints.back()->value_scale = c.scale;
    }
  if (init_optimizer(&st) != 0) return LeastSquaresSetup::NoMemory;
  // The start goes in after init_optimizer has succeeded and before prepare_run.
  std::copy_n(start, p, st.params);
  prepare_run(&st);
  return LeastSquaresSetup::Ready;
}

double linear_constraint_scale(const std::int32_t* params, const double* coefs, int terms, double constant,
                               const double* x) {
  double scale = std::isfinite(constant) ? std::fabs(constant) : 0.0;
  for (int t = 0; t < terms; ++t) {
    // Non-finite terms are skipped. With constant -4 and one term 0.5 * 10, the scale is max(4, 5)
    // = 5.
    const double v = std::fabs(coefs[t] * x[params[t]]);
    if (std::isfinite(v)) scale = std::max(scale, v);
  }
  return scale > 0 ? scale : 1.0;
}

double sum_of_squares_rounding(double sse, double sum_wy2) {
  // The negated test also sends NaN sums to 0. For sums 4 and 100 the root is 20, giving 160
  // epsilon, about 3.6e-14.
  return !(sse > 0 && sum_wy2 > 0) ? 0.0 : 8 * std::numeric_limits<double>::epsilon() * std::sqrt(sse * sum_wy2);
}

void load_gradient(OptimState* st, const double* half_gradient, double objective) {
  const int p = st->param_count;
  for (int a = 0; a < p; ++a) st->grad_row[a] = half_gradient[a];
  // A NaN objective compares unequal to 0, so it is passed on as NaN rather than replaced by the
  // corner.
  st->grad_row[p] = objective != 0.0 ? std::fabs(objective) : st->xpx[get_packed_index(p, p)];
  // Stops before entry p, so the corner of the cross products keeps its value.
  for (int a = 0; a < p; ++a) st->xpx[get_packed_index(p, a)] = st->grad_row[a];
}

}  // namespace kovdorv
