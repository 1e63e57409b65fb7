// A task's pass over the engine's records: the program run on each record
// (those the task's mask leaves out and those the fit did not use too, for
// the values the program retains from them, but outside the sums), with the dependent (and carried) values
// from the task's data callback, and the sums the optimiser reads: the
// objective, the records used, J'Wr and J'WJ over the free parameters.
//
// A record enters the sums by the rule of the procedure's own passes
// (module/abi/observation_rule.h): its values are numbers, its weight is
// positive, and its derivatives, residual and contribution are small enough
// to be summed safely.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/abi/observation_rule.h"
#include "platform/refit/task_run.h"

namespace kov::refit {

using kovdorv::RefitDataRequest;

// Without carried variables the dependent values of every record come in
// one request.
bool TaskRun::fetch_supplied() {
  supplied_.assign(static_cast<std::size_t>(std::max<std::int64_t>(n_, 1)), 0.0);
  if (n_ == 0) return true;
  RefitDataRequest rq;
  rq.buffer = supplied_.data();
  rq.task = task_.number;
  rq.context = task_.context;
  rq.stride = 1;
  rq.first = 0;
  rq.count = static_cast<std::int32_t>(n_);
  return task_.data != nullptr && task_.data(&rq) == 0 && rq.served == rq.count;
}

// With carried variables: record i's values from the data callback, which
// from the second record on echoes the program's own carried values.
bool TaskRun::supply_values(std::int64_t i, bool first, double* values, double* own,
                            const std::vector<const double*>& own_ptrs, const std::vector<std::int32_t>& own_kinds) {
  const std::size_t k = c_.supplied.size();
  for (std::size_t v = 1; v < k; ++v) own[v - 1] = *b_.supplied[v];
  RefitDataRequest rq;
  rq.buffer = values;
  rq.task = task_.number;
  rq.context = task_.context;
  rq.stride = static_cast<std::int32_t>(k);
  rq.own_kinds = own_kinds.data();
  rq.own_values = own_ptrs.data();
  rq.first = static_cast<std::int32_t>(i);
  rq.count = 1;
  rq.own_flag = first ? 0 : 1;
  return task_.data != nullptr && task_.data(&rq) == 0 && rq.served == 1;
}

// One pass over the records at full_. False when a data callback fails.
bool TaskRun::pass() {
  ++passes_;
  const std::size_t m = free_.size();
  jte_.assign(m, 0.0);
  jtj_.assign(m * (m + 1) / 2, 0.0);
  sse_ = 0;
  used_ = 0;
  inst_.reset(1);
  for (std::size_t j = 0; j < b_.params.size(); ++j) *b_.params[j] = full_[j];
  const std::size_t k = c_.supplied.size();
  LineVector<double> values(k), own(k > 1 ? k - 1 : 0);
  std::vector<const double*> own_ptrs(own.size());
  std::vector<std::int32_t> own_kinds(own.size(), kovdorv::kRefitOwnValuePlain);
  for (std::size_t i = 0; i < own.size(); ++i) own_ptrs[i] = &own[i];
  bool first = true;
  // A record the mask leaves out, or one the fit did not use, stays out of
  // the sums but still runs, so that the values the program retains from it
  // for the next records are those of the fit: leaving an observation out
  // must not change what the program computes for the others (a retained
  // count or running sum). Both lists ascend: the next record left out is
  // the smaller of their heads.
  auto next_excluded = task_.excluded.begin();
  auto next_outside = outside_.begin();
  auto next_left_out = [&] {
    const std::int64_t a = next_excluded != task_.excluded.end() ? *next_excluded : n_;
    const std::int64_t b = next_outside != outside_.end() ? *next_outside : n_;
    return std::min(a, b);
  };
  std::int64_t left_out_at = next_left_out();
  for (std::int64_t i = 0; i < n_; ++i) {
    const bool left_out = i == left_out_at;
    if (left_out) {
      if (next_excluded != task_.excluded.end() && *next_excluded == i) ++next_excluded;
      if (next_outside != outside_.end() && *next_outside == i) ++next_outside;
      left_out_at = next_left_out();
    }
    if (k == 1) {
      values[0] = supplied_[static_cast<std::size_t>(i)];
    } else {
      if (!supply_values(i, first, values.data(), own.data(), own_ptrs, own_kinds)) return false;
      first = false;
    }
    inst_.reset(0);
    load_record(i);
    for (std::size_t v = 0; v < k; ++v) *b_.supplied[v] = values[v];
    const lang::ExecResult r = inst_.execute(true);
    if (r.status != lang::kExecOk || left_out) continue;
    accumulate();
  }
  return true;
}

void TaskRun::load_record(std::int64_t i) {
  const unsigned char* rec = records_.data() + i * size_;
  for (const BoundInstance::Field& f : b_.fields) {
    if (f.cell != nullptr) {
      std::memcpy(f.cell, rec + f.offset, sizeof(double));
    } else {
      std::size_t len = static_cast<std::size_t>(f.length);
      const char* text = reinterpret_cast<const char*>(rec + f.offset);
      while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\0')) --len;
      f.text->assign(text, len);
    }
  }
}

// The record just run, into the sums when the rule accepts it. A value is a
// number when v - v is 0 (NaN for an infinity or a missing value); the
// derivatives are those of the free parameters, which the sums take.
void TaskRun::accumulate() {
  const double term = *b_.objective;
  const double w = b_.weight != nullptr ? *b_.weight : 1.0;
  const double y = *b_.supplied[0];
  const double f = *b_.target;
  const std::size_t m = free_.size();
  grad_.resize(m);
  // The objective is the program's own weighted square of the residual: the
  // rule bounds that residual and its weighted square, and the term itself
  // must be a number.
  kovdorv::ObservationCheck check =
      kovdorv::observation_check(y, f, w, 1.0, nullptr, nullptr, static_cast<int>(m), [&](int a) {
        const double* d = b_.derivs[static_cast<std::size_t>(free_[static_cast<std::size_t>(a)])];
        grad_[static_cast<std::size_t>(a)] = d != nullptr ? *d : 0.0;
        return grad_[static_cast<std::size_t>(a)];
      });
  check.finite += term - term;
  const kovdorv::ObservationVerdict verdict = kovdorv::accept_observation(check, false, false);
  if (!verdict.used) return;
  const double resid = f - y;
  sse_ += term;
  ++used_;
  for (std::size_t a = 0; a < m; ++a) {
    const double wa = w * grad_[a];
    jte_[a] += wa * resid;
    double* row = &jtj_[a * (a + 1) / 2];
    for (std::size_t b = 0; b <= a; ++b) row[b] += wa * grad_[b];
  }
}

}  // namespace kov::refit
