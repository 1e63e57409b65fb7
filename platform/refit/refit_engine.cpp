#include "platform/refit/refit_engine.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/host.h"
#include "platform/ext/num_sweep.h"
#include "platform/ext/thread_pool.h"
#include "platform/lang/program.h"
#include "platform/refit/worker_pools.h"

namespace kov {
namespace {

using kovdorv::RefitConstraint;
using kovdorv::RefitDataRequest;
using kovdorv::RefitResult;
using kovdorv::RefitTask;

constexpr std::int32_t kReadChunk = 1024;  // records per read request
constexpr std::int32_t kDefaultIterations = 100;
constexpr double kDefaultConvergence = 1e-8;
constexpr double kDefaultTolerance = 1e-7;

// The process-wide sums behind refit_engine_counters(), in nanoseconds.
struct Sums {
  std::atomic<std::int64_t> worker_cpu{0}, caller_cpu{0}, batch_wall{0}, batches{0};
};
Sums g_sums;

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The compiled refit program and what the engine binds in it. Built on the
// procedure's thread; only read (through instances) once runs start.
struct Compiled {
  std::unique_ptr<lang::Program> program;
  std::vector<kovdorv::HostSymbol*> params;  // by parameter index
  std::vector<kovdorv::HostSymbol*> derivs;  // d target / d param (null: none)
  kovdorv::HostSymbol* objective = nullptr;
  kovdorv::HostSymbol* target = nullptr;
  kovdorv::HostSymbol* weight = nullptr;
  struct Field {
    kovdorv::HostSymbol* symbol;
    std::int32_t offset, length;
    bool numeric;
  };
  std::vector<Field> fields;                   // from the record
  std::vector<kovdorv::HostSymbol*> supplied;  // by supplied index: dependent, carried...
  bool ready = false;                          // derivatives made, program finalised
};

// A task as submitted, with its own copies of what the caller may rewrite.
struct TaskCopy {
  std::int32_t number = 0;
  // The records the mask leaves out, ascending: a jackknife batch of n tasks
  // then holds n numbers, not n masks of n bits.
  std::vector<std::int32_t> excluded;
  void* context = nullptr;
  kovdorv::RefitDataCallback data = nullptr;
  std::vector<double> start;
  std::int32_t halvings = 0, iterations = 0, evaluations = 0;
  double convergence = 0, tolerance = 0;
  std::vector<RefitConstraint> constraints;
  std::vector<std::vector<std::int32_t>> term_indices;
  std::vector<std::vector<double>> term_coefficients;
};

// A line of its own per task: workers write their tasks' outcomes side by side.
struct alignas(64) TaskOutcome {
  RefitResult result;
  std::vector<double> estimates;
  double sse = 0;
};

void sweep_step(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double tol) {
  num_sweep_step(A, k, n, status, work, tol);
}

// An allocator that gives every array whole cache lines of its own. The
// small arrays a pass reads or writes at every record would otherwise share
// lines with blocks the allocator hands to other threads (a block freed on
// one thread is reused by the next allocation there), and each worker's
// writes would keep evicting the others' lines.
template <class T>
struct LineAllocator {
  using value_type = T;
  static constexpr std::size_t kLine = 64;
  LineAllocator() = default;
  template <class U>
  explicit LineAllocator(const LineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    const std::size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
    return static_cast<T*>(::operator new (bytes, std::align_val_t{kLine}));
  }
  void deallocate(T* p, std::size_t) { ::operator delete (p, std::align_val_t{kLine}); }
  bool operator==(const LineAllocator&) const { return true; }
};
template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

// The records a mask of `bytes` bytes leaves out, ascending.
std::vector<std::int32_t> excluded_records(const unsigned char* mask, std::size_t bytes) {
  std::vector<std::int32_t> out;
  for (std::size_t b = 0; b < bytes; ++b) {
    if (mask[b] == 0) continue;
    for (int bit = 0; bit < 8; ++bit)
      if ((mask[b] & (0x80u >> bit)) != 0) out.push_back(static_cast<std::int32_t>(8 * b + static_cast<std::size_t>(bit)));
  }
  return out;
}

// An interrupt of the running step stops the refits still to run: the
// driver sees the pending request at its next safe point.
bool interrupt_pending() { return Host::interrupt_pending(); }

// A worker's own program instance and the cells of the symbols the engine
// reads and writes, found once: a pass touches them for every record.
struct BoundInstance {
  std::unique_ptr<lang::Instance> instance;
  LineVector<double*> params;    // by parameter index
  LineVector<double*> derivs;    // d target / d param (null: none)
  LineVector<double*> supplied;  // by supplied index
  struct Field {
    double* cell;       // numeric fields
    std::string* text;  // character fields
    std::int32_t offset, length;
  };
  std::vector<Field> fields;
  double* objective = nullptr;
  double* target = nullptr;
  double* weight = nullptr;

  void bind(const Compiled& c) {
    instance = c.program->new_instance();
    lang::Instance& in = *instance;
    auto cell = [&](const kovdorv::HostSymbol* s) { return s != nullptr ? &in.cell(s) : nullptr; };
    for (const kovdorv::HostSymbol* s : c.params) params.push_back(cell(s));
    for (const kovdorv::HostSymbol* s : c.derivs) derivs.push_back(cell(s));
    for (const kovdorv::HostSymbol* s : c.supplied) supplied.push_back(cell(s));
    for (const Compiled::Field& f : c.fields)
      fields.push_back(
          {f.numeric ? cell(f.symbol) : nullptr, f.numeric ? nullptr : &in.text(f.symbol), f.offset, f.length});
    objective = cell(c.objective);
    target = cell(c.target);
    weight = cell(c.weight);
  }
};

// One task's refit on one worker's program instance.
class TaskRun {
 public:
  TaskRun(const Compiled& c, const kovdorv::RefitOptimizer& optimizer, BoundInstance& bound,
          const std::vector<unsigned char>& records, std::int64_t record_count, std::int64_t record_size,
          const TaskCopy& task, const std::atomic<bool>& stop)
      : c_(c),
        optimizer_(optimizer),
        inst_(*bound.instance),
        b_(bound),
        records_(records),
        n_(record_count),
        size_(record_size),
        task_(task),
        stop_(stop) {}

  void run(TaskOutcome& out) {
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

 private:
  // Fixes the parameters of form-0 equalities and turns the rest into
  // constraints on the free parameters; a nonzero status when they cannot
  // all hold.
  std::int32_t set_up_constraints() {
    const int p = static_cast<int>(c_.params.size());
    std::vector<char> fixed(static_cast<std::size_t>(p), 0);
    for (const RefitConstraint& k : task_.constraints) {
      if (k.form != kovdorv::kConstraintOneParameter || k.sense != kovdorv::kConstraintEq) continue;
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
      const RefitConstraint& k = task_.constraints[i];
      if (k.form == kovdorv::kConstraintOneParameter && k.sense == kovdorv::kConstraintEq) continue;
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
        if (lin.equality ? lin.constant != 0 : lin.constant < 0) return kovdorv::kRefitInfeasible;
        continue;
      }
      linear_.push_back(std::move(lin));
    }
    return 0;
  }

  // Without carried variables the dependent values of every record come in
  // one request.
  bool fetch_supplied() {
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

  // One pass over the records at full_: the objective, the records used,
  // and J'Wr and J'WJ over the free parameters. False when a data callback
  // fails.
  bool pass() {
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
    auto next_out = task_.excluded.begin();
    for (std::int64_t i = 0; i < n_; ++i) {
      if (next_out != task_.excluded.end() && *next_out == i) {
        ++next_out;
        continue;
      }
      if (k == 1) {
        values[0] = supplied_[static_cast<std::size_t>(i)];
      } else {
        for (std::size_t v = 1; v < k; ++v) own[v - 1] = *b_.supplied[v];
        RefitDataRequest rq;
        rq.buffer = values.data();
        rq.task = task_.number;
        rq.context = task_.context;
        rq.stride = static_cast<std::int32_t>(k);
        rq.own_kinds = own_kinds.data();
        rq.own_values = own_ptrs.data();
        rq.first = static_cast<std::int32_t>(i);
        rq.count = 1;
        rq.own_flag = first ? 0 : 1;
        if (task_.data == nullptr || task_.data(&rq) != 0 || rq.served != 1) return false;
        first = false;
      }
      inst_.reset(0);
      load_record(i);
      for (std::size_t v = 0; v < k; ++v) *b_.supplied[v] = values[v];
      const lang::ExecResult r = inst_.execute(true);
      if (r.status != lang::kExecOk) continue;
      accumulate();
    }
    return true;
  }

  void load_record(std::int64_t i) {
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

  void accumulate() {
    const double term = *b_.objective;
    const double w = b_.weight != nullptr ? *b_.weight : 1.0;
    if (!std::isfinite(term) || !std::isfinite(w) || !(w > 0)) return;
    const double resid = *b_.target - *b_.supplied[0];
    if (!std::isfinite(resid)) return;
    const std::size_t m = free_.size();
    grad_.resize(m);
    for (std::size_t a = 0; a < m; ++a) {
      const double* d = b_.derivs[static_cast<std::size_t>(free_[a])];
      grad_[a] = d != nullptr ? *d : 0.0;
      if (!std::isfinite(grad_[a])) return;
    }
    sse_ += term;
    ++used_;
    for (std::size_t a = 0; a < m; ++a) {
      const double wa = w * grad_[a];
      jte_[a] += wa * resid;
      double* row = &jtj_[a * (a + 1) / 2];
      for (std::size_t b = 0; b <= a; ++b) row[b] += wa * grad_[b];
    }
  }

  std::int32_t evaluate_fixed() {
    if (!pass()) return kovdorv::kRefitDataFailed;
    return used_ > 0 ? kovdorv::kRefitConverged : kovdorv::kRefitNotComputable;
  }

  std::int32_t optimise() {
    using namespace kovdorv;
    const std::size_t m = free_.size();
    std::vector<RefitLinearConstraint> constraints;
    for (const Linear& l : linear_)
      constraints.push_back({l.params.data(), l.coefs.data(), static_cast<std::int32_t>(l.params.size()), l.constant,
                             l.equality ? 1 : 0});
    std::vector<double> x(m);
    for (std::size_t a = 0; a < m; ++a) x[a] = full_[static_cast<std::size_t>(free_[a])];
    RefitMinimisation problem;
    problem.parameter_count = static_cast<std::int32_t>(m);
    problem.x = x.data();
    problem.constraints = constraints.data();
    problem.constraint_count = static_cast<std::int32_t>(constraints.size());
    problem.convergence = task_.convergence > 0 ? task_.convergence : kDefaultConvergence;
    problem.singular_tolerance = task_.tolerance > 0 ? task_.tolerance : kDefaultTolerance;
    problem.max_iterations = task_.iterations > 0 ? task_.iterations : kDefaultIterations;
    problem.max_halvings = task_.halvings > 0 ? task_.halvings : kRefitDefaultHalvings;
    problem.pass = &pass_for_optimizer;
    problem.context = this;
    problem.sweep_step = &sweep_step;
    const std::int32_t outcome = optimizer_.minimise(&optimizer_, &problem);
    if (problem.ran == 0) {
      return outcome == kRefitMinimumInfeasible ? kRefitInfeasible : kRefitNotComputable;
    }
    // The result is the point the optimiser ends at, with its own pass.
    set_free(x.data());
    if (stopped_) return kRefitStopped;
    if (data_failed_) return kRefitDataFailed;
    if (!pass()) return kRefitDataFailed;
    if (over_budget_) return kRefitEvaluationLimit;
    switch (outcome) {
      case kRefitMinimumConverged: return kRefitConverged;
      case kRefitMinimumInfeasible: return kRefitInfeasible;
      case kRefitMinimumIterationLimit: return kRefitIterationLimit;
      case kRefitMinimumNotComputable: return kRefitNotComputable;
      default: return used_ > 0 ? kRefitStalled : kRefitNotComputable;
    }
  }

  void set_free(const double* x) {
    for (std::size_t a = 0; a < free_.size(); ++a) full_[static_cast<std::size_t>(free_[a])] = x[a];
  }

  // A pass for the optimiser at the free parameters x, within the task's
  // budget of passes.
  static std::int32_t pass_for_optimizer(void* context, const double* x, kovdorv::RefitPassSums* sums) {
    TaskRun& t = *static_cast<TaskRun*>(context);
    if (t.task_.evaluations > 0 && t.passes_ >= t.task_.evaluations) {
      t.over_budget_ = true;
      return kovdorv::kRefitPassRefused;
    }
    if (t.stop_.load(std::memory_order_relaxed) || interrupt_pending()) {
      t.stopped_ = true;
      return kovdorv::kRefitPassRefused;
    }
    t.set_free(x);
    if (!t.pass()) {
      t.data_failed_ = true;
      return kovdorv::kRefitPassFailed;
    }
    sums->sse = t.sse_;
    sums->used = t.used_;
    sums->half_gradient = t.jte_.data();
    sums->cross_products = t.jtj_.data();
    return 0;
  }

  // sum coefs x + constant (>= 0, or = 0) over free parameters.
  struct Linear {
    std::vector<std::int32_t> params;
    std::vector<double> coefs;
    double constant = 0;
    bool equality = false;
  };

  const Compiled& c_;
  const kovdorv::RefitOptimizer& optimizer_;
  lang::Instance& inst_;
  const BoundInstance& b_;
  const std::vector<unsigned char>& records_;
  std::int64_t n_, size_;
  const TaskCopy& task_;
  const std::atomic<bool>& stop_;  // the engine is released
  std::vector<double> full_;  // every parameter
  std::vector<int> free_;     // free parameter -> parameter index
  std::vector<int> reduced_;  // parameter index -> free index, or -1 when fixed
  std::vector<Linear> linear_;
  std::vector<double> supplied_;  // dependent values without carried variables
  LineVector<double> jte_, jtj_, grad_;
  double sse_ = 0;
  std::int32_t used_ = 0;
  std::int32_t passes_ = 0;
  bool data_failed_ = false, over_budget_ = false, stopped_ = false;
};

struct Engine;

// One queued item per worker: it takes tasks in turn and runs them on its
// own program instance. The worker's thread makes the instance on its first
// run, so that the cells every pass writes lie in that thread's memory and
// share no cache line with another worker's.
struct alignas(64) WorkerSlot {
  Engine* engine = nullptr;
  BoundInstance bound;
  bool unusable = false;  // its instance could not be made
  bool queued = false;    // an item of it is queued or running (under the engine's mutex)
};

// The tasks of one run and their outcomes. Tasks are taken in order, from
// the oldest batch first.
struct Batch {
  std::vector<TaskCopy> tasks;
  std::vector<TaskOutcome> outcomes;
  std::size_t taken = 0, finished = 0;  // under the engine's mutex
  bool done() const { return finished == tasks.size(); }
};

struct Engine : kovdorv::RefitEngine {
  kovdorv::RefitEngineDescription description;
  std::string text;
  kovdorv::RefitDataProvider provider;
  Compiled compiled;
  bool parameters_set = false, variables_set = false;
  std::int32_t threads = 1;

  std::vector<unsigned char> records;
  std::int64_t record_count = 0;
  bool records_loaded = false;

  // A batch is submitted into `filling`, run (queued behind the batches
  // still running, so the workers go on to it without waiting), waited for
  // (oldest first) and then `collected` until the next submission or wait.
  // These lines, written at every task, share none with what the passes
  // read (the records, the compiled program).
  alignas(64) std::unique_ptr<Batch> filling;
  std::unique_ptr<Batch> collected;
  std::deque<std::unique_ptr<Batch>> queued;
  std::mutex mutex;  // queued, the batches' counters, the slots' queued flags, active
  std::condition_variable changed;
  std::size_t active = 0;  // worker items queued or running
  std::atomic<bool> stopping{false};  // released: no task starts, and a running one stops at its next pass

  alignas(64) std::int64_t caller_cpu0 = 0, wall0 = 0;  // since the engine last became busy
  kovdorv::ThreadPool* pool = nullptr;                  // borrowed at the first run (worker_pools.h)
  std::vector<WorkerSlot> workers;

  ~Engine() { give_back_refit_pool(pool); }  // drained: release waits before it deletes

  // The batch that submissions go to: the collected one when there is one
  // (its results are given up, and its arrays keep their capacity).
  Batch& filling_batch() {
    if (filling == nullptr) {
      filling = collected != nullptr ? std::move(collected) : std::make_unique<Batch>();
      filling->tasks.clear();
      filling->taken = filling->finished = 0;
    }
    return *filling;
  }

  bool busy() {
    std::lock_guard<std::mutex> lock(mutex);
    return !queued.empty();
  }

  bool finish_compile() {
    if (compiled.ready) return true;
    if (!parameters_set || !variables_set) return false;
    lang::Program& prog = *compiled.program;
    compiled.objective = prog.find(kovdorv::kRefitObjectiveName);
    const auto targets = prog.symbols_with_prefix("MODEL.");
    if (compiled.objective == nullptr || targets.empty()) return false;
    compiled.target = targets.front();
    // The weight counts only when the objective is computed from it.
    kovdorv::HostSymbol* weight = prog.find("_WEIGHT_");
    for (kovdorv::HostSymbol* s : prog.dependencies(compiled.objective))
      if (weight != nullptr && s == weight) compiled.weight = weight;
    kovdorv::CodeBlock block{};
    try {
      const lang::InterruptsIgnoredWhileCompiling refits_stop_themselves;
      prog.derive(&block, {compiled.target}, compiled.params, 101);
      prog.finalize();
    } catch (const std::exception&) {
      return false;
    }
    compiled.derivs.assign(compiled.params.size(), nullptr);
    for (std::size_t j = 0; j < compiled.params.size(); ++j)
      if (block.has_derivative[j] != 0) compiled.derivs[j] = block.derivatives.items[j];
    compiled.ready = true;
    return true;
  }

  // Pulls every record through the provider's read callback, in order.
  bool load_records() {
    records.clear();
    record_count = 0;
    const std::int64_t size = provider.record_size;
    if (provider.read == nullptr || size < 0) return false;
    // The records are held once, here: reserved whole, never regrown.
    records.shrink_to_fit();
    records.reserve(static_cast<std::size_t>(std::max(provider.used_count, 0)) * static_cast<std::size_t>(size));
    std::vector<unsigned char> chunk(static_cast<std::size_t>(std::max<std::int64_t>(size * kReadChunk, 1)));
    for (;;) {
      kovdorv::RefitReadRequest rq;
      rq.context = provider.context;
      rq.buffer = chunk.data();
      rq.stride = static_cast<std::int32_t>(size);
      rq.wanted = kReadChunk;
      const std::int32_t rc = provider.read(&rq);
      if (rq.delivered < 0 || rq.delivered > kReadChunk) return false;
      if (rq.delivered > 0) {
        if (rq.first != record_count) return false;
        records.insert(records.end(), chunk.begin(), chunk.begin() + rq.delivered * size);
        record_count += rq.delivered;
      }
      if (rc != 0 || rq.delivered == 0) break;
    }
    records_loaded = true;
    return true;
  }

  bool open_pool() {
    if (pool != nullptr) return true;
    pool = borrow_refit_pool(threads, &run_worker);
    if (pool == nullptr) return false;
    workers.resize(static_cast<std::size_t>(threads));
    for (WorkerSlot& w : workers) w.engine = this;
    return true;
  }

  void run_tasks(WorkerSlot& w) {
    const std::int64_t cpu0 = thread_cpu_ns();
    run_tasks_counted(w);
    g_sums.worker_cpu.fetch_add(thread_cpu_ns() - cpu0, std::memory_order_relaxed);
  }

  // Runs tasks of the queued batches until none is left to take, then ends
  // the item. The last item to end fails the tasks no worker could take.
  void run_tasks_counted(WorkerSlot& w) {
    if (w.bound.instance == nullptr && !w.unusable) {
      try {
        w.bound.bind(compiled);
      } catch (const std::exception&) {
        w.bound = BoundInstance{};
        w.unusable = true;  // the other workers take its tasks
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    while (!w.unusable) {
      // Released, or the step interrupted: the tasks no worker took fail.
      if (stopping.load(std::memory_order_relaxed) || interrupt_pending()) {
        stop_untaken_tasks();
        break;
      }
      Batch* b = nullptr;
      for (const auto& q : queued)
        if (q->taken < q->tasks.size()) {
          b = q.get();
          break;
        }
      if (b == nullptr) break;
      const std::size_t t = b->taken++;
      lock.unlock();
      TaskRun run(compiled, *description.optimizer, w.bound, records, record_count, provider.record_size, b->tasks[t],
                  stopping);
      run.run(b->outcomes[t]);
      lock.lock();
      if (++b->finished == b->tasks.size()) changed.notify_all();
    }
    w.queued = false;
    if (--active == 0) fail_untaken_tasks();
    changed.notify_all();
  }

  // Under the mutex, with no item queued: tasks that no worker could take
  // (none could make its instance) fail, at their start values.
  void fail_untaken_tasks() {
    for (const auto& q : queued) {
      for (std::size_t t = q->taken; t < q->tasks.size(); ++t) {
        TaskOutcome& o = q->outcomes[t];
        o.result.status = kovdorv::kRefitNotComputable;
        o.estimates = q->tasks[t].start;
        o.estimates.resize(compiled.params.size(), 0.0);
      }
      q->finished += q->tasks.size() - q->taken;
      q->taken = q->tasks.size();
    }
  }

  // Under the mutex: the tasks no worker took yet end stopped, at their
  // start values.
  void stop_untaken_tasks() {
    for (const auto& q : queued) {
      for (std::size_t t = q->taken; t < q->tasks.size(); ++t) {
        TaskOutcome& o = q->outcomes[t];
        o.result.status = kovdorv::kRefitStopped;
        o.result.count = 0;
        o.estimates = q->tasks[t].start;
        o.estimates.resize(compiled.params.size(), 0.0);
      }
      q->finished += q->tasks.size() - q->taken;
      q->taken = q->tasks.size();
    }
    changed.notify_all();
  }

  // Under the mutex: the slots to queue so that up to `threads` items run
  // while tasks are left to take.
  std::vector<WorkerSlot*> slots_to_queue() {
    std::size_t untaken = 0;
    for (const auto& q : queued) untaken += q->tasks.size() - q->taken;
    std::vector<WorkerSlot*> out;
    for (WorkerSlot& w : workers) {
      if (active >= std::min<std::size_t>(workers.size(), untaken)) break;
      if (w.queued || w.unusable) continue;
      w.queued = true;
      ++active;
      out.push_back(&w);
    }
    return out;
  }

  static int run_worker(void*, void* item) {
    auto* w = static_cast<WorkerSlot*>(item);
    w->engine->run_tasks(*w);
    return 0;
  }
};

Engine& as_engine(kovdorv::RefitEngine* e) { return *static_cast<Engine*>(e); }

std::int32_t set_parameters(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitParameterRecord* r,
                            std::int32_t count) {
  Engine& e = as_engine(self);
  if (e.parameters_set || count != e.description.parameter_count || (count > 0 && r == nullptr)) return 1;
  e.compiled.params.assign(static_cast<std::size_t>(count), nullptr);
  for (std::int32_t i = 0; i < count; ++i) {
    if (r[i].name == nullptr || r[i].name_length <= 0 || r[i].index < 0 || r[i].index >= count) return 1;
    auto& slot = e.compiled.params[static_cast<std::size_t>(r[i].index)];
    if (slot != nullptr) return 1;
    try {
      slot = e.compiled.program->add_parameter(std::string_view(r[i].name, static_cast<std::size_t>(r[i].name_length)),
                                               {0.0});
    } catch (const std::exception&) {
      return 1;
    }
    if (slot == nullptr) return 1;
  }
  e.parameters_set = true;
  return 0;
}

std::int32_t set_variables(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitVariableRecord* r,
                           std::int32_t count) {
  Engine& e = as_engine(self);
  if (e.variables_set || count != e.description.variable_count || (count > 0 && r == nullptr)) return 1;
  const std::int32_t supplied = e.description.supplied_per_observation;
  if (supplied != e.description.carried_count + 1) return 1;
  e.compiled.supplied.assign(static_cast<std::size_t>(supplied), nullptr);
  lang::Program& prog = *e.compiled.program;
  for (std::int32_t i = 0; i < count; ++i) {
    const kovdorv::RefitVariableRecord& v = r[i];
    if (v.name == nullptr || v.name_length <= 0) return 1;
    const std::string name(v.name, static_cast<std::size_t>(v.name_length));
    kovdorv::HostSymbol* s = prog.find(name);
    if (s == nullptr) {
      if (!v.numeric) return 1;  // a character variable the program never names
      s = prog.define(name, 'v', 'n');
    }
    if (v.source == kovdorv::kRefitSupplied) {
      if (!v.numeric || v.location < 0 || v.location >= supplied) return 1;
      auto& slot = e.compiled.supplied[static_cast<std::size_t>(v.location)];
      if (slot != nullptr) return 1;
      slot = s;
    } else if (v.source == kovdorv::kRefitFromRecord) {
      const std::int32_t width = v.numeric ? 8 : v.storage_length;
      if (v.location < 0 || width <= 0 || v.location + width > e.provider.record_size) return 1;
      e.compiled.fields.push_back({s, v.location, width, v.numeric != 0});
    } else {
      return 1;
    }
  }
  for (auto* s : e.compiled.supplied)
    if (s == nullptr) return 1;
  e.variables_set = true;
  return 0;
}

std::int32_t attach_provider(kovdorv::RefitEngine* self, std::int64_t, const kovdorv::RefitDataProvider* p,
                             std::int32_t, std::int64_t) {
  Engine& e = as_engine(self);
  if (p == nullptr || e.busy()) return 1;
  e.provider = *p;
  e.records_loaded = false;
  return 0;
}

std::int32_t submit_tasks(kovdorv::RefitEngine* self, std::int64_t, const RefitTask* t, std::int32_t count) {
  Engine& e = as_engine(self);
  if (count < 0 || (count > 0 && t == nullptr)) return 1;
  std::vector<TaskCopy>& tasks = e.filling_batch().tasks;
  const std::size_t p = static_cast<std::size_t>(e.description.parameter_count);
  const std::size_t mask_bytes = static_cast<std::size_t>((std::max(e.provider.used_count, 0) + 7) / 8);
  try {
    for (std::int32_t i = 0; i < count; ++i) {
      const RefitTask& in = t[i];
      if (in.start == nullptr && p > 0) return 1;
      TaskCopy c;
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
      if (in.constraint_flag == kovdorv::kRefitConstrained && in.constraint_count > 0) {
        if (in.constraints == nullptr) return 1;
        for (std::int32_t k = 0; k < in.constraint_count; ++k) {
          const RefitConstraint* r = in.constraints[k];
          if (r == nullptr) return 1;
          RefitConstraint copy = *r;
          std::vector<std::int32_t> idx;
          std::vector<double> coef;
          if (r->form == kovdorv::kConstraintSumOfTerms) {
            if (r->index < 0 || (r->index > 0 && (r->term_indices == nullptr || r->term_coefficients == nullptr)))
              return 1;
            idx.assign(r->term_indices, r->term_indices + r->index);
            coef.assign(r->term_coefficients, r->term_coefficients + r->index);
          }
          copy.term_indices = nullptr;
          copy.term_coefficients = nullptr;
          c.constraints.push_back(copy);
          c.term_indices.push_back(std::move(idx));
          c.term_coefficients.push_back(std::move(coef));
        }
      }
      tasks.push_back(std::move(c));
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

std::int32_t run(kovdorv::RefitEngine* self, std::int64_t) {
  Engine& e = as_engine(self);
  if (!e.finish_compile()) return 1;
  if (!e.records_loaded && !e.load_records()) return 1;
  if (!e.open_pool()) return 1;
  e.filling_batch();
  std::unique_ptr<Batch> batch = std::move(e.filling);
  batch->outcomes.assign(batch->tasks.size(), TaskOutcome{});
  std::vector<WorkerSlot*> slots;
  {
    std::lock_guard<std::mutex> lock(e.mutex);
    if (e.queued.empty()) {
      e.caller_cpu0 = thread_cpu_ns();
      e.wall0 = wall_ns();
    }
    e.queued.push_back(std::move(batch));
    slots = e.slots_to_queue();
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (e.pool->vodrelEnque(e.pool, slots[i], 0, 0, 0) == 0) continue;
    // The tasks these slots would have taken are taken by the items already
    // queued, or here, on the first slot, when this run queued none.
    {
      std::lock_guard<std::mutex> lock(e.mutex);
      for (std::size_t j = i == 0 ? 1 : i; j < slots.size(); ++j) {
        slots[j]->queued = false;
        --e.active;
      }
    }
    if (i == 0) e.run_tasks(*slots[0]);
    break;
  }
  std::lock_guard<std::mutex> lock(e.mutex);
  if (e.active == 0) e.fail_untaken_tasks();  // no slot could run them
  return 0;
}

std::int32_t wait(kovdorv::RefitEngine* self, std::int64_t) {
  Engine& e = as_engine(self);
  std::unique_lock<std::mutex> lock(e.mutex);
  if (e.queued.empty()) return 0;
  e.changed.wait(lock, [&] { return e.queued.front()->done(); });
  e.collected = std::move(e.queued.front());
  e.queued.pop_front();
  if (e.queued.empty()) {
    g_sums.caller_cpu.fetch_add(thread_cpu_ns() - e.caller_cpu0, std::memory_order_relaxed);
    g_sums.batch_wall.fetch_add(wall_ns() - e.wall0, std::memory_order_relaxed);
  }
  g_sums.batches.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

std::int32_t collect(kovdorv::RefitEngine* self, std::int64_t, std::int64_t, std::int32_t, const RefitResult** slots) {
  Engine& e = as_engine(self);
  if (slots == nullptr) return 1;
  if (e.collected == nullptr) return 0;
  for (std::size_t t = 0; t < e.collected->outcomes.size(); ++t) {
    TaskOutcome& o = e.collected->outcomes[t];
    o.result.estimates = o.estimates.data();
    o.result.sse = &o.sse;
    slots[t] = &o.result;
  }
  return 0;
}

void release(kovdorv::RefitEngine* self) {
  if (self == nullptr) return;
  Engine& e = as_engine(self);
  {
    // A batch still queued is given up: no task of it starts, a running one
    // stops at its next pass, and the items end.
    std::unique_lock<std::mutex> lock(e.mutex);
    e.stopping.store(true, std::memory_order_relaxed);
    e.stop_untaken_tasks();
    e.changed.wait(lock, [&] { return e.active == 0; });
  }
  if (e.pool != nullptr) {
    // Until every item has left the pool's hands too.
    DrainSignal drained;
    if (e.pool->signal_when_drained(e.pool, &drained) == 0) drained.wait();
    e.pool->reset(e.pool);
  }
  delete &e;
}

kovdorv::RefitEngine* create_engine(kovdorv::RefitExtension*, std::int64_t, const kovdorv::RefitEngineDescription* d) {
  if (d == nullptr || d->program_text == nullptr || d->program_length <= 0 || d->parameter_count < 0 ||
      d->carried_count < 0 || d->variable_count < 0 || d->optimizer == nullptr || d->optimizer->minimise == nullptr)
    return nullptr;
  if (d->objective_name == nullptr ||
      std::string_view(d->objective_name, static_cast<std::size_t>(std::max(d->objective_length, 0))) !=
          kovdorv::kRefitObjectiveName)
    return nullptr;
  auto e = std::make_unique<Engine>();
  e->description = *d;
  e->text.assign(d->program_text, static_cast<std::size_t>(d->program_length));
  e->description.program_text = e->text.c_str();
  e->description.objective_name = kovdorv::kRefitObjectiveName;
  e->provider = d->provider;
  // The threads asked for, never more than the processors when they are given.
  e->threads = d->thread_count > 0 ? d->thread_count : (d->cpu_count > 0 ? d->cpu_count : 1);
  if (d->cpu_count > 0) e->threads = std::min(e->threads, d->cpu_count);
  try {
    const lang::InterruptsIgnoredWhileCompiling refits_stop_themselves;
    e->compiled.program = lang::Program::parse(e->text, "refit");
  } catch (const std::exception&) {
    return nullptr;
  }
  e->set_parameters = &set_parameters;
  e->set_variables = &set_variables;
  e->attach_provider = &attach_provider;
  e->submit_tasks = &submit_tasks;
  e->run = &run;
  e->wait = &wait;
  e->collect = &collect;
  e->release = &release;
  return e.release();
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::RefitExtension*>(self); }

}  // namespace

RefitEngineCounters refit_engine_counters() {
  RefitEngineCounters c;
  c.worker_cpu_seconds = 1e-9 * static_cast<double>(g_sums.worker_cpu.load());
  c.caller_cpu_seconds = 1e-9 * static_cast<double>(g_sums.caller_cpu.load());
  c.batch_seconds = 1e-9 * static_cast<double>(g_sums.batch_wall.load());
  c.batches = g_sums.batches.load();
  return c;
}

kovdorv::HostExtension* make_refit_extension() {
  auto* ext = new kovdorv::RefitExtension();
  ext->release = &release_extension;
  ext->name = u"qzmarn";
  ext->create_engine = &create_engine;
  return ext;
}

}  // namespace kov
