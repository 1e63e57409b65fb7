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
#include "module/abi/weighted_total.h"
#include "platform/core/vector_clones.h"
#include "platform/refit/task_run.h"

namespace kov::refit {

using kovdorv::RefitDataRequest;

namespace {

// The rule's verdict on `count` slots whose values lie column by column
// (the objective's term, the weight, the dependent and predicted values,
// then the m derivatives): used[j] 1 for a slot the sums take. The inputs
// of observation_check a column at a time (the sum of v - v over the
// values, 0 exactly when all are finite in any order, and the largest
// derivative), then accept_observation; loops on vector registers, as wide
// as the processor has (the verdict is the same on either build).
__attribute__((KOV_AVX2_CLONES)) void judge_columns(int count, int m, const double* const* columns,
                                                    std::int64_t* __restrict used) {
  constexpr int kBlock = lang::Instance::kBlockSize;
  const double* __restrict term = columns[0];
  const double* __restrict w = columns[1];
  const double* __restrict y = columns[2];
  const double* __restrict f = columns[3];
  alignas(64) double finite[kBlock], largest[kBlock];
  for (int j = 0; j < count; ++j) {
    finite[j] = (y[j] - y[j]) + (f[j] - f[j]) + (w[j] - w[j]) + (term[j] - term[j]);
    largest[j] = 0;
  }
  for (int a = 0; a < m; ++a) {
    const double* __restrict d = columns[4 + a];
    for (int j = 0; j < count; ++j) {
      finite[j] += d[j] - d[j];
      largest[j] = std::max(largest[j], std::fabs(d[j]));
    }
  }
  for (int j = 0; j < count; ++j) {
    const kovdorv::ObservationCheck check{y[j], f[j], w[j], 1.0, 0.0, 0.0, finite[j], largest[j]};
    used[j] = kovdorv::accept_observation(check, false, false).used;
  }
}

// The sums of `count` slots that all enter them, in the slots' order: the
// same additions in the same order as add_used record by record, with the
// running sums held in registers over the block (kM > 0 derivatives).
template <int kM>
[[gnu::always_inline]] inline void sum_taken_slots(int count, const double* term, const double* w, const double* y,
                                                   const double* f, const double* const* g, double& sse_io,
                                                   double& wy2_io, double* jte_io, double* jtj_io) {
  constexpr int kPacked = kM * (kM + 1) / 2;
  double sse = sse_io, wy2 = wy2_io, jte[kM], jtj[kPacked];
  const double* d[kM];
#pragma GCC unroll 8
  for (int a = 0; a < kM; ++a) {
    jte[a] = jte_io[a];
    d[a] = g[a];
  }
#pragma GCC unroll 32
  for (int k = 0; k < kPacked; ++k) jtj[k] = jtj_io[k];
  for (int j = 0; j < count; ++j) {
    const double resid = f[j] - y[j];
    sse += term[j];
    wy2 += w[j] * y[j] * y[j];
    int k = 0;
#pragma GCC unroll 8
    for (int a = 0; a < kM; ++a) {
      const double wa = w[j] * d[a][j];
      jte[a] += wa * resid;
#pragma GCC unroll 8
      for (int b = 0; b <= a; ++b) jtj[k++] += wa * d[b][j];
    }
  }
  sse_io = sse;
  wy2_io = wy2;
#pragma GCC unroll 8
  for (int a = 0; a < kM; ++a) jte_io[a] = jte[a];
#pragma GCC unroll 32
  for (int k = 0; k < kPacked; ++k) jtj_io[k] = jtj[k];
}

}  // namespace

// Without carried variables the dependent values of every record come in
// one request.
bool TaskRun::fetch_supplied() {
  // The worker's array, as large as the largest task's records so far: the
  // callback writes every value a pass reads.
  a_.supplied.resize(std::max(a_.supplied.size(), static_cast<std::size_t>(std::max<std::int64_t>(n_, 1))));
  if (n_ == 0) return true;
  RefitDataRequest rq;
  rq.buffer = a_.supplied.data();
  rq.task = task_.number;
  rq.context = task_.context;
  rq.stride = 1;
  rq.first = 0;
  rq.count = static_cast<std::int32_t>(n_);
  return task_.data != nullptr && task_.data(&rq) == 0 && rq.served == rq.count;
}

// With carried variables: record i's values from the data callback, which
// from the second record on echoes the program's own carried values.
bool TaskRun::supply_values(std::int64_t i, bool first) {
  const std::size_t k = c_.supplied.size();
  for (std::size_t v = 1; v < k; ++v) a_.own[v - 1] = *b_.supplied[v];
  RefitDataRequest rq;
  rq.buffer = a_.values.data();
  rq.task = task_.number;
  rq.context = task_.context;
  rq.stride = static_cast<std::int32_t>(k);
  rq.own_kinds = a_.own_kinds.data();
  rq.own_values = a_.own_ptrs.data();
  rq.first = static_cast<std::int32_t>(i);
  rq.count = 1;
  rq.own_flag = first ? 0 : 1;
  return task_.data != nullptr && task_.data(&rq) == 0 && rq.served == 1;
}

// One pass over the records at full_, handing the rows of the records it
// sums to `rows` when given. False when a data callback fails.
bool TaskRun::pass(const kovdorv::RefitRowSink* rows) {
  ++passes_;
  // The first pass sets the scale of the zero-residual test; with weights,
  // from the weights and values it gathers.
  const bool first_pass = passes_ == 1;
  collect_total_ = first_pass && b_.weight != nullptr;
  if (collect_total_) {
    a_.total_w.clear();
    a_.total_y.clear();
  }
  const std::size_t m = free_.size();
  a_.jte.assign(m, 0.0);
  a_.jtj.assign(m * (m + 1) / 2, 0.0);
  a_.grad.resize(m);
  a_.second.assign(task_.method == kovdorv::kRefitNewton ? m * (m + 1) / 2 : 0, 0.0);
  a_.hessian.resize(a_.second.size());
  sse_ = 0;
  sum_wy2_ = 0;
  used_ = 0;
  inst_.reset(1);
  for (std::size_t j = 0; j < b_.params.size(); ++j) *b_.params[j] = full_[j];
  const std::size_t k = c_.supplied.size();
  a_.values.assign(k, 0.0);
  a_.own.assign(k > 1 ? k - 1 : 0, 0.0);
  a_.own_ptrs.resize(a_.own.size());
  a_.own_kinds.assign(a_.own.size(), kovdorv::kRefitOwnValuePlain);
  for (std::size_t i = 0; i < a_.own.size(); ++i) a_.own_ptrs[i] = &a_.own[i];
  double* const values = a_.values.data();
  // The record's sums, built for what this pass takes.
  const bool second = !a_.second.empty();
  const Take take = second
                        ? (rows != nullptr ? &TaskRun::accumulate<true, true, 0> : &TaskRun::accumulate<false, true, 0>)
                        : accumulate_for(rows != nullptr, m);
  if (rows != nullptr) {
    const std::size_t run = static_cast<std::size_t>(TaskArrays::kRowRun);
    a_.row_roots.resize(run);
    a_.row_residuals.resize(run);
    a_.row_derivatives.resize(run * (m + 1));
    a_.rows_scaled = rows->add_scaled_block != nullptr;
    a_.row_columns.resize(m);
    for (std::size_t a = 0; a < m; ++a) a_.row_columns[a] = a_.row_derivatives.data() + a * run;
    a_.rows_staged = 0;
  }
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
  const auto is_left_out = [&](std::int64_t i) {
    if (i != left_out_at) return false;
    if (next_excluded != task_.excluded.end() && *next_excluded == i) ++next_excluded;
    if (next_outside != outside_.end() && *next_outside == i) ++next_outside;
    left_out_at = next_left_out();
    return true;
  };
  if (k == 1 && inst_.block_capable(true)) {
    // A program that carries nothing from one record to the next runs over
    // blocks of records, one instruction at a time over the block; a record
    // whose run met a value the one-at-a-time road treats specially is run
    // again alone when fetched. A record left out need not run at all.
    constexpr std::int64_t kBlock = lang::Instance::kBlockSize;
    const TakeSlots take_slots = second ? nullptr : slots_for(rows != nullptr, m);
    // What staging a record copies into the block's columns: its fields and
    // its dependent value, which change from record to record, and the rest
    // (the parameters, the cells every record starts as missing), which do
    // not: taken once, before any record runs.
    inst_.reset(0);
    int pairs = 0;
    double* const* plan = inst_.block_stage_plan(&pairs);
    auto& varying = a_.stage_varying;
    auto& fixed = a_.stage_fixed;
    varying.clear();
    fixed.clear();
    for (int p = 0; plan != nullptr && p < pairs; ++p) {
      double* const source = plan[2 * p];
      double* const column = plan[2 * p + 1];
      std::int64_t offset = -1;  // the supplied value
      bool per_record = source == b_.supplied[0];
      for (const BoundInstance::Field& f : b_.fields)
        if (!per_record && f.cell == source) {
          offset = f.offset;
          per_record = true;
        }
      if (per_record) varying.push_back({column, offset, source});
      else fixed.push_back({column, *source});
    }
    for (std::int64_t start = 0; start < n_; start += kBlock) {
      const int count = static_cast<int>(std::min(kBlock, n_ - start));
      if (plan == nullptr) {
        for (int j = 0; j < count; ++j) {
          inst_.reset(0);
          load_record(start + j);
          *b_.supplied[0] = a_.supplied[static_cast<std::size_t>(start + j)];
          inst_.block_stage(j);
        }
      } else {
        for (const TaskArrays::FixedStage& f : fixed) std::fill_n(f.column, count, f.value);
        for (const TaskArrays::VaryingStage& v : varying) {
          if (v.offset < 0) {
            std::copy_n(a_.supplied.data() + start, count, v.column);
            continue;
          }
          const unsigned char* rec = records_.data() + start * size_ + v.offset;
          for (int j = 0; j < count; ++j, rec += size_) std::memcpy(v.column + j, rec, sizeof(double));
        }
      }
      inst_.block_run(count, true);
      // A slot the block ran whole is read from the columns; one it must run
      // again alone, through the fetch that runs it.
      const std::uint8_t* rerun = plan != nullptr && !second ? inst_.block_rerun_flags() : nullptr;
      if (rerun != nullptr && block_values(varying)) {
        std::uint8_t out[kBlock];
        // The records left out in this block, from the lists' heads.
        std::fill_n(out, count, std::uint8_t{0});
        for (std::int64_t i = left_out_at; i < start + count; i = left_out_at) {
          if (i >= start) out[i - start] = 1;
          is_left_out(i);
        }
        (this->*take_slots)(rows, out, rerun, count);
        continue;
      }
      for (int j = 0; j < count; ++j) {
        if (is_left_out(start + j)) continue;
        if (inst_.block_fetch(j).status == lang::kExecOk) (this->*take)(rows);
      }
    }
  } else {
    for (std::int64_t i = 0; i < n_; ++i) {
      const bool left_out = is_left_out(i);
      if (k == 1) {
        values[0] = a_.supplied[static_cast<std::size_t>(i)];
      } else {
        if (!supply_values(i, first)) return false;
        first = false;
      }
      inst_.reset(0);
      load_record(i);
      for (std::size_t v = 0; v < k; ++v) *b_.supplied[v] = values[v];
      const lang::ExecResult r = inst_.execute(true);
      if (r.status != lang::kExecOk || left_out) continue;
      (this->*take)(rows);
    }
  }
  if (rows != nullptr) hand_rows(rows);
  if (first_pass)
    zero_scale_ = collect_total_ ? kovdorv::capped_weighted_total(a_.total_w.data(), a_.total_y.data(),
                                                                  a_.total_w.size(), a_.total_scratch)
                                 : sum_wy2_;
  collect_total_ = false;
  return true;
}

// The record's sums without second derivatives, built for the number of
// free parameters up to six (their loops then unrolled), else for any.
template <bool kRows>
TaskRun::Take TaskRun::accumulate_sized(std::size_t m) {
  switch (m) {
    case 1: return &TaskRun::accumulate<kRows, false, 1>;
    case 2: return &TaskRun::accumulate<kRows, false, 2>;
    case 3: return &TaskRun::accumulate<kRows, false, 3>;
    case 4: return &TaskRun::accumulate<kRows, false, 4>;
    case 5: return &TaskRun::accumulate<kRows, false, 5>;
    case 6: return &TaskRun::accumulate<kRows, false, 6>;
    default: return &TaskRun::accumulate<kRows, false, 0>;
  }
}

TaskRun::Take TaskRun::accumulate_for(bool rows, std::size_t m) {
  return rows ? accumulate_sized<true>(m) : accumulate_sized<false>(m);
}

TaskRun::TakeSlots TaskRun::slots_for(bool rows, std::size_t m) {
  switch (m) {
    case 1: return rows ? &TaskRun::take_slots<true, 1> : &TaskRun::take_slots<false, 1>;
    case 2: return rows ? &TaskRun::take_slots<true, 2> : &TaskRun::take_slots<false, 2>;
    case 3: return rows ? &TaskRun::take_slots<true, 3> : &TaskRun::take_slots<false, 3>;
    case 4: return rows ? &TaskRun::take_slots<true, 4> : &TaskRun::take_slots<false, 4>;
    case 5: return rows ? &TaskRun::take_slots<true, 5> : &TaskRun::take_slots<false, 5>;
    case 6: return rows ? &TaskRun::take_slots<true, 6> : &TaskRun::take_slots<false, 6>;
    default: return rows ? &TaskRun::take_slots<true, 0> : &TaskRun::take_slots<false, 0>;
  }
}

// Where the values a record's sums read lie after a block's run: the
// columns of the values the program computed, the staged columns of those
// it read from the record, else the one value every slot shares (a
// parameter, a constant derivative, no weight). False where a value comes
// from a record without being staged (the fetch then puts it in place).
bool TaskRun::block_values(const std::vector<TaskArrays::VaryingStage>& varying) {
  static const double kOne = 1.0, kZero = 0.0;
  bool whole = true;
  const auto where = [&](const kovdorv::HostSymbol* symbol, const double* cell,
                         const double& none) -> TaskArrays::BlockValue {
    if (cell == nullptr) return {&none, 0};
    if (const double* column = inst_.block_column(symbol)) return {column, 1};
    for (const TaskArrays::VaryingStage& v : varying)
      if (v.source == cell) return {v.column, 1};
    for (const BoundInstance::Field& f : b_.fields) whole = whole && f.cell != cell;
    whole = whole && cell != b_.supplied[0];
    return {cell, 0};
  };
  a_.objective = where(c_.objective, b_.objective, kZero);
  a_.target = where(c_.target, b_.target, kZero);
  a_.weight = where(c_.weight, b_.weight, kOne);
  a_.dependent = where(c_.supplied[0], b_.supplied[0], kZero);
  a_.derivs.resize(free_.size());
  for (std::size_t a = 0; a < free_.size(); ++a) {
    const auto p = static_cast<std::size_t>(free_[a]);
    a_.derivs[a] = where(c_.derivs[p], b_.derivs[p], kZero);
  }
  return whole;
}

// The rows staged so far, to the optimiser.
void TaskRun::hand_rows(const kovdorv::RefitRowSink* rows) {
  if (a_.rows_staged > 0 && a_.rows_scaled)
    rows->add_scaled_block(rows->self, a_.rows_staged, a_.row_roots.data(), a_.row_derivatives.data(),
                           TaskArrays::kRowRun);
  else if (a_.rows_staged > 0)
    rows->add_rows(rows->self, a_.rows_staged, a_.row_roots.data(), a_.row_columns.data(), a_.row_residuals.data());
  a_.rows_staged = 0;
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

// The record just run, into the sums (and its row to `rows`, when given)
// when the rule accepts it. A value is a number when v - v is 0 (NaN for an
// infinity or a missing value); the derivatives are those of the free
// parameters, which the sums take; kM of them (0: as many as there are).
template <bool kRows, bool kSecond, int kM>
void TaskRun::accumulate(const kovdorv::RefitRowSink* rows) {
  add_from_cells<kRows, kSecond, kM>(rows, Sums{sse_, sum_wy2_, used_, a_.jte.data(), a_.jtj.data()});
}

// The record whose values are in the program's cells, into `sums`.
template <bool kRows, bool kSecond, int kM>
[[gnu::always_inline]] inline void TaskRun::add_from_cells(const kovdorv::RefitRowSink* rows, const Sums& sums) {
  add_record<kRows, kSecond, kM>(
      rows, *b_.objective, b_.weight != nullptr ? *b_.weight : 1.0, *b_.supplied[0], *b_.target,
      [&](std::size_t a) {
        const double* d = b_.derivs[static_cast<std::size_t>(free_[a])];
        return d != nullptr ? *d : 0.0;
      },
      sums);
}

// The rule's verdict (observation_rule.h) on each of `count` slots of a
// block: `values` the objective's term, the weight, the dependent and
// predicted values and the kM derivatives; `columns` receives where each
// lies slot by slot, one value for every slot spread over its column of
// `scratch` (4 + kM columns of the block's size); `used` 1 for a slot the
// sums take.
template <int kM>
void TaskRun::judge_slots(int count, const TaskArrays::BlockValue* values, const double** columns, std::int64_t* used,
                          double* scratch) {
  constexpr int kBlock = lang::Instance::kBlockSize;
  for (int k = 0; k < 4 + kM; ++k) {
    if (values[k].step != 0) {
      columns[k] = values[k].at;
      continue;
    }
    double* const c = scratch + static_cast<std::ptrdiff_t>(k) * kBlock;
    std::fill_n(c, count, values[k].at[0]);
    columns[k] = c;
  }
  judge_columns(count, kM, columns, used);
}

// The rows of `count` records whose values lie column by column (the
// weights, dependent and predicted values, the m derivatives) from slot
// `first` on, staged from row `at` on as add_used stages them one at a
// time: the roots of the weights, and the derivatives and the residual
// y - f as the optimiser takes them (times the root where it takes them
// scaled).
// The square roots are the processor's, correctly rounded whether taken
// one or several at a time (the weights of rows in the sums are positive:
// no error to report).
__attribute__((optimize("no-math-errno"))) void TaskRun::stage_rows(std::size_t m, int at, int first, int count,
                                                                    const double* w, const double* y, const double* f,
                                                                    const double* const* g) {
  constexpr std::size_t kRun = TaskArrays::kRowRun;
  double* __restrict roots = a_.row_roots.data() + at;
  y += first;
  f += first;
  if (a_.weight.step == 0) {
    const double root = std::sqrt(w[0]);
    for (int j = 0; j < count; ++j) roots[j] = root;
  } else {
    w += first;
    for (int j = 0; j < count; ++j) roots[j] = std::sqrt(w[j]);
  }
  double* const columns = a_.row_derivatives.data() + at;
  if (a_.rows_scaled) {
    for (std::size_t a = 0; a < m; ++a) {
      double* __restrict to = columns + a * kRun;
      const double* __restrict from = g[a] + first;
      for (int j = 0; j < count; ++j) to[j] = roots[j] * from[j];
    }
    double* __restrict to = columns + m * kRun;
    for (int j = 0; j < count; ++j) to[j] = roots[j] * (y[j] - f[j]);
    return;
  }
  double* __restrict residuals = a_.row_residuals.data() + at;
  for (int j = 0; j < count; ++j) residuals[j] = y[j] - f[j];
  for (std::size_t a = 0; a < m; ++a) std::copy_n(g[a] + first, count, columns + a * kRun);
}

// The rows of `count` slots that all enter the sums, after the rows staged
// before them, handed each time the run is full: the optimiser then takes
// whole runs, which its factor reduces where they lie.
void TaskRun::stage_slots(const kovdorv::RefitRowSink* rows, std::size_t m, int count, const double* w, const double* y,
                          const double* f, const double* const* g) {
  for (int first = 0; first < count;) {
    const int take = std::min(count - first, TaskArrays::kRowRun - a_.rows_staged);
    stage_rows(m, a_.rows_staged, first, take, w, y, f, g);
    a_.rows_staged += take;
    first += take;
    if (a_.rows_staged == TaskArrays::kRowRun) hand_rows(rows);
  }
}

// The slots of the block just run that are not left out (`out`): those the
// block ran whole read from where block_values found their values, those it
// must run again alone fetched into the program's cells first. The sums of
// a fixed number of parameters are held in locals over the block (the same
// additions in the same order as record by record).
template <bool kRows, int kM>
void TaskRun::take_slots(const kovdorv::RefitRowSink* rows, const std::uint8_t* out, const std::uint8_t* rerun,
                         int count) {
  constexpr std::size_t kPacked = kM > 0 ? static_cast<std::size_t>(kM * (kM + 1) / 2) : 1;
  double sse = sse_, wy2 = sum_wy2_;
  std::int32_t used = used_;
  double jte[kM > 0 ? kM : 1], jtj[kPacked];
  Sums local{sse, wy2, used, a_.jte.data(), a_.jtj.data()};
  if constexpr (kM > 0) {
    std::copy_n(a_.jte.data(), kM, jte);
    std::copy_n(a_.jtj.data(), kPacked, jtj);
    local.jte = jte;
    local.jtj = jtj;
  }
  if constexpr (kM > 0) {
    // The rule's verdict on every slot first, each slot apart from the
    // others (loops the compiler runs on vector registers), then the sums
    // in the slots' order: the same additions in the same order as record
    // by record.
    constexpr int kBlock = lang::Instance::kBlockSize;
    TaskArrays::BlockValue all[4 + kM] = {a_.objective, a_.weight, a_.dependent, a_.target};
    std::copy_n(a_.derivs.data(), kM, all + 4);
    const std::size_t scratch = static_cast<std::size_t>(4 + kM) * kBlock;
    if (a_.slot_columns.size() < scratch) a_.slot_columns.resize(scratch);
    const double* columns[4 + kM];
    alignas(64) std::int64_t taken[kBlock];
    judge_slots<kM>(count, all, columns, taken, a_.slot_columns.data());
    const double* const term = columns[0];
    const double* const w = columns[1];
    const double* const y = columns[2];
    const double* const f = columns[3];
    const double* const* const g = columns + 4;
    // A block whose every slot enters the sums takes them with the running
    // sums in registers, and stages its rows as a whole after its sums
    // (loops on vector registers), after the rows staged before it.
    std::int64_t every = 1;
    unsigned any_out = 0;
    for (int j = 0; j < count; ++j) {
      every &= taken[j];
      any_out |= static_cast<unsigned>(out[j] | rerun[j]);
    }
    if (every != 0 && any_out == 0) {
      sum_taken_slots<kM>(count, term, w, y, f, g, sse, wy2, jte, jtj);
      used += count;
      if (collect_total_) {
        a_.total_w.insert(a_.total_w.end(), w, w + count);
        a_.total_y.insert(a_.total_y.end(), y, y + count);
      }
      if constexpr (kRows) stage_slots(rows, kM, count, w, y, f, g);
    } else {
      for (int j = 0; j < count; ++j) {
        if (out[j] != 0) continue;
        if (rerun[j] == 0) {
          if (taken[j] != 0)
            add_used<kRows, kM>(
                rows, term[j], w[j], y[j], f[j], [&](std::size_t a) { return g[a][j]; }, local);
        } else if (inst_.block_fetch(j).status == lang::kExecOk) {
          add_from_cells<kRows, false, kM>(rows, local);
        }
      }
    }
  } else {
    const TaskArrays& v = a_;
    for (int j = 0; j < count; ++j) {
      if (out[j] != 0) continue;
      if (rerun[j] == 0) {
        add_record<kRows, false, kM>(
            rows, v.objective[j], v.weight[j], v.dependent[j], v.target[j],
            [&](std::size_t a) { return v.derivs[a][j]; }, local);
      } else if (inst_.block_fetch(j).status == lang::kExecOk) {
        add_from_cells<kRows, false, kM>(rows, local);
      }
    }
  }
  if constexpr (kM > 0) {
    std::copy_n(jte, kM, a_.jte.data());
    std::copy_n(jtj, kPacked, a_.jtj.data());
  }
  sse_ = sse;
  sum_wy2_ = wy2;
  used_ = used;
}

// A record's values (the objective's term, the weight, the dependent and
// predicted values, and the derivatives of the free parameters) into the
// sums.
template <bool kRows, bool kSecond, int kM, typename Derivative>
[[gnu::always_inline]] inline void TaskRun::add_record(const kovdorv::RefitRowSink* rows, double term, double w,
                                                       double y, double f, Derivative&& derivative, const Sums& sums) {
  const std::size_t m = kM > 0 ? static_cast<std::size_t>(kM) : free_.size();
  // The worker's arrays, sized by the pass: their storage in locals, which
  // the stores into them cannot change.
  double* const grad = a_.grad.data();
  double* const hessian = a_.hessian.data();
  const std::size_t second_size = kSecond ? a_.second.size() : 0;
  // The objective is the program's own weighted square of the residual: the
  // rule bounds that residual and its weighted square, and the term itself
  // must be a number.
  kovdorv::ObservationCheck check =
      kovdorv::observation_check(y, f, w, 1.0, nullptr, nullptr, static_cast<int>(m), [&](int a) {
        grad[a] = derivative(static_cast<std::size_t>(a));
        return grad[a];
      });
  check.finite += term - term;
  // Newton steps: the record's second derivatives too, and one that is not a
  // number leaves the record out of every sum, as in the fit's passes.
  if constexpr (kSecond) {
    std::size_t k = 0;
    for (std::size_t a = 0; a < m; ++a)
      for (std::size_t b = 0; b <= a; ++b) {
        const auto i = static_cast<std::size_t>(free_[a]), j = static_cast<std::size_t>(free_[b]);
        const double* h = b_.second[std::max(i, j) * (std::max(i, j) + 1) / 2 + std::min(i, j)];
        hessian[k] = h != nullptr ? *h : 0.0;
        check.finite += hessian[k] - hessian[k];
        ++k;
      }
  }
  const kovdorv::ObservationVerdict verdict = kovdorv::accept_observation(check, false, false);
  if (!verdict.used) return;
  if constexpr (kSecond) {
    double* const second = a_.second.data();
    const double wr = w * verdict.resid;
    for (std::size_t k = 0; k < second_size; ++k) second[k] += wr * hessian[k];
  }
  add_used<kRows, kM>(
      rows, term, w, y, f, [&](std::size_t a) { return grad[a]; }, sums);
}

// A record the rule accepted into the sums (and its row to `rows`, when
// given): its objective term, weight, dependent and predicted values, and
// the derivatives of the free parameters.
template <bool kRows, int kM, typename Derivative>
[[gnu::always_inline]] inline void TaskRun::add_used(const kovdorv::RefitRowSink* rows, double term, double w, double y,
                                                     double f, Derivative&& derivative, const Sums& sums) {
  const std::size_t m = kM > 0 ? static_cast<std::size_t>(kM) : free_.size();
  const double resid = f - y;
  sums.sse += term;
  sums.wy2 += w * y * y;
  ++sums.used;
  if (collect_total_) {
    a_.total_w.push_back(w);
    a_.total_y.push_back(y);
  }
  if constexpr (kRows) {
    // The rows' residual is the rule's, y - f.
    const double row_resid = y - f;
    const auto j = static_cast<std::size_t>(a_.rows_staged);
    const double root = std::sqrt(w);
    a_.row_roots[j] = root;
    double* const column = a_.row_derivatives.data() + j;
    if (a_.rows_scaled) {
      for (std::size_t a = 0; a < m; ++a) column[a * TaskArrays::kRowRun] = root * derivative(a);
      column[m * TaskArrays::kRowRun] = root * row_resid;
    } else {
      a_.row_residuals[j] = row_resid;
      for (std::size_t a = 0; a < m; ++a) column[a * TaskArrays::kRowRun] = derivative(a);
    }
    if (++a_.rows_staged == TaskArrays::kRowRun) hand_rows(rows);
  }
  double* const jte = sums.jte;
  double* const jtj = sums.jtj;
  for (std::size_t a = 0; a < m; ++a) {
    const double wa = w * derivative(a);
    jte[a] += wa * resid;
    double* row = jtj + a * (a + 1) / 2;
    for (std::size_t b = 0; b <= a; ++b) row[b] += wa * derivative(b);
  }
}

}  // namespace kov::refit
