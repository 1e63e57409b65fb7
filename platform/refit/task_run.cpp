// A task's refit from its start values: the constraints set up, a single
// pass when every parameter is fixed, otherwise the minimisation by the
// optimiser the module lends, within the task's budget of passes, ending
// with a pass of its own at the point the optimiser ends at.
#include "platform/refit/task_run.h"

#include "module/abi/iteration_limits.h"
#include "platform/core/host.h"
#include "platform/ext/num_sweep.h"

namespace kov::refit {
namespace {

// The engine's values for a task's tolerances left at 0. An iteration limit
// means what it says, 0 included (module/abi/iteration_limits.h).
constexpr double kDefaultConvergence = 1e-8;
constexpr double kDefaultTolerance = 1e-7;

void sweep_step(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double tol) {
  num_sweep_step(A, k, n, status, work, tol);
}

// An interrupt of the running step stops the refits still to run: the
// driver sees the pending request at its next safe point.
bool interrupt_pending() { return Host::interrupt_pending(); }

}  // namespace

void TaskRun::run(TaskOutcome& out) {
  const int p = static_cast<int>(c_.params.size());
  full_ = task_.start;
  full_.resize(static_cast<std::size_t>(p), 0.0);
  out.estimates = full_;
  out.result.count = 0;
  std::int32_t status = set_up_constraints();
  if (status == 0 && c_.supplied.size() == 1) status = fetch_supplied() ? 0 : kovdorv::kRefitDataFailed;
  if (status == 0) status = free_.empty() ? evaluate_fixed() : optimise();
  if (stopped_) status = kovdorv::kRefitStopped;
  out.estimates = full_;
  out.sse = sse_;
  out.result.status = status;
  out.result.count = status == kovdorv::kRefitDataFailed ? 0 : used_;
}

std::int32_t TaskRun::evaluate_fixed() {
  if (!pass()) return kovdorv::kRefitDataFailed;
  return used_ > 0 ? kovdorv::kRefitConverged : kovdorv::kRefitNotComputable;
}

std::int32_t TaskRun::optimise() {
  using namespace kovdorv;
  const std::size_t m = free_.size();
  std::vector<RefitLinearConstraint> constraints;
  for (const Linear& l : linear_)
    constraints.push_back(
        {l.params.data(), l.coefs.data(), static_cast<std::int32_t>(l.params.size()), l.constant, l.equality ? 1 : 0});
  std::vector<double> x(m);
  for (std::size_t a = 0; a < m; ++a) x[a] = full_[static_cast<std::size_t>(free_[a])];
  RefitMinimisation problem;
  problem.parameter_count = static_cast<std::int32_t>(m);
  problem.x = x.data();
  problem.constraints = constraints.data();
  problem.constraint_count = static_cast<std::int32_t>(constraints.size());
  problem.convergence = task_.convergence > 0 ? task_.convergence : kDefaultConvergence;
  problem.singular_tolerance = task_.tolerance > 0 ? task_.tolerance : kDefaultTolerance;
  problem.max_iterations = task_.iterations >= 0 ? task_.iterations : kovdorv::kDefaultMaxIter;
  // The budget of passes: the task's per iteration it may take.
  budget_ = static_cast<std::int64_t>(task_.evaluations) * (static_cast<std::int64_t>(problem.max_iterations) + 1);
  problem.max_halvings = task_.halvings > 0 ? task_.halvings : kRefitDefaultHalvings;
  problem.method = task_.method;
  problem.search = task_.search;
  problem.factor_at_start = task_.factor_at_start || start_likely_near(m) ? 1 : 0;
  problem.weighted = b_.weight != nullptr ? 1 : 0;
  problem.pass = &pass_for_optimizer;
  problem.context = this;
  problem.sweep_step = &sweep_step;
  const std::int32_t outcome = optimizer_.minimise(&optimizer_, &problem);
  // The optimiser had no memory for its work space: no result, whatever it
  // reached (std::bad_alloc from it is taken the same way, by the worker).
  if (outcome == kRefitMinimumNoMemory) return kRefitNoMemoryForTask;
  if (problem.ran == 0) {
    return outcome == kRefitMinimumInfeasible ? kRefitInfeasible : kRefitNotComputable;
  }
  // The result is the point the optimiser ends at, with the sums of a pass
  // there: the optimiser's last pass when it was made there, else one of
  // its own.
  bool there = last_pass_made_;
  for (std::size_t a = 0; a < m && there; ++a) there = full_[static_cast<std::size_t>(free_[a])] == x[a];
  set_free(x.data());
  if (stopped_) return kRefitStopped;
  if (data_failed_) return kRefitDataFailed;
  if (!there && !pass()) return kRefitDataFailed;
  if (over_budget_) return kRefitEvaluationLimit;
  return minimum_status(outcome);
}

// Whether the start is likely within the relative offset below which the
// optimiser's steps read the factor of the rows (1e-3), so that its first
// pass should hand them: a sample's optimum lies about a standard error from
// the fit's estimates it starts from, where the offset is about sqrt(m / n)
// for n records, below 1e-3 once n exceeds m * 1e6. Otherwise the factor at
// the start would take a pass of its own; handing rows that go unused costs
// less than that pass.
bool TaskRun::start_likely_near(std::size_t m) const {
  const auto used = static_cast<double>(n_) - static_cast<double>(task_.excluded.size());
  return used * 1e-6 > static_cast<double>(m);
}

// The task's status for what the minimisation ended with.
std::int32_t TaskRun::minimum_status(std::int32_t outcome) {
  using namespace kovdorv;
  switch (outcome) {
    case kRefitMinimumConverged: return kRefitConverged;
    case kRefitMinimumInfeasible: return kRefitInfeasible;
    case kRefitMinimumIterationLimit: return kRefitIterationLimit;
    case kRefitMinimumNotComputable: return kRefitNotComputable;
    case kRefitMinimumNotUnique: return kRefitNotUnique;
    default: return used_ > 0 ? kRefitStalled : kRefitNotComputable;
  }
}

void TaskRun::set_free(const double* x) {
  for (std::size_t a = 0; a < free_.size(); ++a) full_[static_cast<std::size_t>(free_[a])] = x[a];
}

// A pass for the optimiser at the free parameters x, within the task's
// budget of passes.
std::int32_t TaskRun::pass_for_optimizer(void* context, const double* x, const kovdorv::RefitRowSink* rows,
                                         kovdorv::RefitPassSums* sums) {
  TaskRun& t = *static_cast<TaskRun*>(context);
  if (t.task_.evaluations > 0 && t.passes_ >= t.budget_) {
    t.over_budget_ = true;
    return kovdorv::kRefitPassRefused;
  }
  if (t.stop_.load(std::memory_order_relaxed) || interrupt_pending()) {
    t.stopped_ = true;
    return kovdorv::kRefitPassRefused;
  }
  t.set_free(x);
  t.last_pass_made_ = t.pass(rows);
  if (!t.last_pass_made_) {
    t.data_failed_ = true;
    return kovdorv::kRefitPassFailed;
  }
  sums->sse = t.sse_;
  sums->sum_wy2 = t.sum_wy2_;
  sums->zero_scale = t.zero_scale_;
  sums->used = t.used_;
  sums->half_gradient = t.a_.jte.data();
  sums->cross_products = t.a_.jtj.data();
  sums->second_order = t.a_.second.empty() ? nullptr : t.a_.second.data();
  return 0;
}

}  // namespace kov::refit
