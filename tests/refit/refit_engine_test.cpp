// The refit engine against closed forms (least squares of a model linear in
// its parameters, solved by LAPACK) and against itself: the same batch on 1,
// 2 and 8 threads, carried variables against stored ones, masks against
// shortened data, bounds against fixed parameters; engines after each
// other on the same threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "module/optim/refit_optimizer.h"
#include "platform/core/host.h"
#include "platform/core/thread_group.h"
#include "platform/ext/thread_pool.h"
#include "platform/refit/refit_engine.h"
#include "platform/refit/worker_pools.h"
#include "platform/runtime/test_host.h"
#include "tests/support/failing_allocation.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda,
                       double* b, const int* ldb, double* work, const int* lwork, int* info);

// The optimiser's refits take the serial sweep control of each inversion from
// the host's second pool: the program runs under one host.
namespace {
class RefitHostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { host_ = std::make_unique<kov::testing::ScopedHost>(); }
  void TearDown() override { host_.reset(); }

 private:
  std::unique_ptr<kov::testing::ScopedHost> host_;
};
[[maybe_unused]] ::testing::Environment* const kRefitHost =
    ::testing::AddGlobalTestEnvironment(new RefitHostEnvironment);
}  // namespace

namespace kov {
namespace {

using namespace kovdorv;

// Observations of one data set: x is stored in the records (8 bytes each,
// behind an 8-byte field the program never reads), y comes from the data
// callback.
struct Data {
  std::vector<double> x, y;
  std::atomic<int> readers{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> multi_requests{0};  // carried-variable requests for more than one observation
  int failing_task = -1;
  std::int32_t next = 0;  // resume index of the reader
};

constexpr std::int64_t kRecordSize = 16;

std::int32_t read_records(RefitReadRequest* rq) {
  auto* d = static_cast<Data*>(rq->context);
  if (d->readers.fetch_add(1) != 0) d->overlapped = true;
  const auto n = static_cast<std::int32_t>(d->x.size());
  rq->first = d->next < n ? d->next : -1;
  rq->delivered = 0;
  while (rq->delivered < rq->wanted && d->next < n) {
    unsigned char* rec = rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride;
    if (rq->stride > 0) {
      std::memset(rec, 0, static_cast<std::size_t>(rq->stride));
      std::memcpy(rec + 8, &d->x[static_cast<std::size_t>(d->next)], 8);
    }
    ++rq->delivered;
    ++d->next;
  }
  const bool more = rq->delivered == rq->wanted && d->next != n;
  if (!more) d->next = 0;
  d->readers.fetch_sub(1);
  return more ? 0 : -1;
}

// Dependent values; with a carried variable (stride 2) its value follows:
// the initial 0 on the first observation, else the engine's own value.
std::int32_t supply(RefitDataRequest* rq) {
  auto* d = static_cast<Data*>(rq->context);
  if (rq->task == d->failing_task) return 1;
  if (rq->stride == 2 && rq->count != 1) d->multi_requests.fetch_add(1);
  for (std::int32_t i = 0; i < rq->count; ++i) {
    double* out = rq->buffer + static_cast<std::ptrdiff_t>(i) * rq->stride;
    out[0] = d->y[static_cast<std::size_t>(rq->first + i)];
    if (rq->stride == 2) {
      if (rq->own_flag != 0 && rq->own_kinds[0] != kRefitOwnValuePlain) return 1;
      out[1] = rq->own_flag != 0 ? *rq->own_values[0] : 0.0;
    }
  }
  rq->served = rq->count;
  return 0;
}

struct EngineSpec {
  std::string text;
  std::vector<std::string> params;
  bool carried = false;  // the program's retained counter k stands in for x
  int threads = 1;
  const RefitOptimizer* optimizer = refit_optimizer();
  int processors = 0;                      // cpu_count of the description (0: not given)
  const unsigned char* outside = nullptr;  // the provider's records outside the sums
  bool second = false;                     // second derivatives compiled (Newton tasks)
};

const char* kDecay = "MODEL.y= a*exp(-b*x)+c;  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;";
const char* kQuadratic = "MODEL.y= a + b*x + c*x*x;  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;";

struct EngineDeleter {
  void operator()(RefitEngine* e) const { e->release(e); }
};
using EnginePtr = std::unique_ptr<RefitEngine, EngineDeleter>;

EnginePtr make_engine(const EngineSpec& spec, Data& data) {
  static HostExtension* ext = make_refit_extension();
  auto* rx = static_cast<RefitExtension*>(ext);
  RefitEngineDescription d;
  d.thread_count = spec.threads;
  d.cpu_count = spec.processors;
  d.provider = {static_cast<std::int32_t>(data.x.size()), spec.carried ? 0 : kRecordSize, &data, &read_records,
                spec.outside};
  d.parameter_count = static_cast<std::int32_t>(spec.params.size());
  d.carried_count = spec.carried ? 1 : 0;
  d.supplied_per_observation = d.carried_count + 1;
  d.variable_count = 2;
  d.program_text = spec.text.c_str();
  d.program_length = static_cast<std::int32_t>(spec.text.size());
  d.optimizer = spec.optimizer;
  d.second_derivatives = spec.second ? 1 : 0;
  EnginePtr e(rx->create_engine(rx, 0, &d));
  if (!e) return e;
  std::vector<RefitParameterRecord> pr;
  for (std::size_t i = 0; i < spec.params.size(); ++i)
    pr.push_back(
        {spec.params[i].c_str(), static_cast<std::int32_t>(spec.params[i].size()), static_cast<std::int32_t>(i)});
  RefitVariableRecord vars[2];
  vars[0] = {kRefitSupplied, "y", 1, 1, 0, 8, 0, 0};
  if (spec.carried) vars[1] = {kRefitSupplied, "k", 1, 1, 1, 8, 1, 1};
  else vars[1] = {kRefitFromRecord, "x", 1, 1, 0, 8, 1, 8};
  if (e->set_parameters(e.get(), 0, pr.data(), d.parameter_count) != 0 || e->set_variables(e.get(), 0, vars, 2) != 0)
    return nullptr;
  return e;
}

// A task of the batch; constraints point into `cons`, which must outlive the submission.
RefitTask task(int number, Data& data, const std::vector<double>& start) {
  RefitTask t;
  t.number = number;
  t.context = &data;
  t.data = &supply;
  t.start = start.data();
  t.max_iterations = 200;
  t.convergence = 1e-8;
  t.tolerance = 1.11e-12;
  return t;
}

struct Outcome {
  int status = 0, count = 0;
  std::vector<double> estimates;
  double sse = 0;
  bool operator==(const Outcome&) const = default;
};

std::vector<Outcome> run_batch(RefitEngine* e, const std::vector<RefitTask>& tasks, bool one_at_a_time = false) {
  if (one_at_a_time) {
    for (const RefitTask& t : tasks) EXPECT_EQ(e->submit_tasks(e, 0, &t, 1), 0);
  } else {
    EXPECT_EQ(e->submit_tasks(e, 0, tasks.data(), static_cast<std::int32_t>(tasks.size())), 0);
  }
  EXPECT_EQ(e->run(e, 0), 0);
  EXPECT_EQ(e->wait(e, 0), 0);
  std::vector<const RefitResult*> slots(tasks.size());
  EXPECT_EQ(e->collect(e, 0, 0, -1, slots.data()), 0);
  std::vector<Outcome> out;
  for (const RefitResult* r : slots) {
    Outcome o{r->status, r->count, {}, *r->sse};
    o.estimates.assign(r->estimates, r->estimates + 3);
    out.push_back(o);
  }
  return out;
}

void fill_decay(Data& d, int n) {
  d.x.clear();
  d.y.clear();
  for (int i = 0; i < n; ++i) {
    const double x = i + 1;
    d.x.push_back(x);
    d.y.push_back(10 * std::exp(-0.15 * x) + 2 + 0.05 * std::sin(1.7 * i));  // fixed "noise"
  }
}

// Least squares of y on (1, x, x^2) over the rows kept, weighted by w when
// given; `fixed` >= 0 holds that coefficient at `value`.
std::vector<double> quadratic_ls(const Data& d, const std::vector<bool>& keep, int fixed = -1, double value = 0,
                                 const std::vector<double>& w = {}) {
  std::vector<int> cols;
  for (int j = 0; j < 3; ++j)
    if (j != fixed) cols.push_back(j);
  std::vector<double> a, b;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    if (!keep[i]) continue;
    const double basis[3] = {1, d.x[i], d.x[i] * d.x[i]};
    const double r = w.empty() ? 1.0 : std::sqrt(w[i]);
    b.push_back(r * (d.y[i] - (fixed >= 0 ? value * basis[fixed] : 0.0)));
  }
  const int m = static_cast<int>(b.size()), n = static_cast<int>(cols.size()), one = 1;
  for (int c : cols)
    for (std::size_t i = 0; i < d.x.size(); ++i)
      if (keep[i])
        a.push_back((w.empty() ? 1.0 : std::sqrt(w[i])) * (c == 0 ? 1.0 : c == 1 ? d.x[i] : d.x[i] * d.x[i]));
  int lwork = 256, info = 0;
  std::vector<double> work(256);
  dgels_("N", &m, &n, &one, a.data(), &m, b.data(), &m, work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  std::vector<double> out(3, value);
  for (int k = 0; k < n; ++k)
    out[static_cast<std::size_t>(cols[static_cast<std::size_t>(k)])] = b[static_cast<std::size_t>(k)];
  return out;
}

void expect_close(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t j = 0; j < got.size(); ++j)
    EXPECT_NEAR(got[j], want[j], rel * std::max(1.0, std::fabs(want[j]))) << "parameter " << j;
}

Data& quadratic_data() {
  static Data d;
  if (d.x.empty()) {
    for (int i = 0; i < 25; ++i) {
      const double x = 0.2 * i;
      d.x.push_back(x);
      d.y.push_back(1.5 - 0.8 * x + 0.3 * x * x + 0.1 * std::cos(2.3 * i));
    }
  }
  return d;
}

TEST(RefitEngine, BaseProfileAndJackknifeTasksMatchClosedForms) {
  Data& d = quadratic_data();
  const int n = static_cast<int>(d.x.size());
  EnginePtr e = make_engine({kQuadratic, {"a", "b", "c"}}, d);
  ASSERT_TRUE(e);
  const std::vector<bool> all(static_cast<std::size_t>(n), true);
  const std::vector<double> ls = quadratic_ls(d, all);
  std::vector<double> start = {ls[0] - 0.05, ls[1], ls[2]};
  // A fixed parameter (the profile's constraint) and a leave-one-out mask.
  RefitConstraint fix{0.25, kConstraintOneParameter, kConstraintEq, 2};
  const RefitConstraint* fix_list[1] = {&fix};
  std::vector<unsigned char> mask(static_cast<std::size_t>((n + 7) / 8), 0);
  mask[1] = 0x80 >> 1;  // observation 9
  std::vector<RefitTask> tasks = {task(0, d, start), task(1, d, start), task(2, d, start)};
  tasks[1].constraint_flag = kRefitConstrained;
  tasks[1].constraint_count = 1;
  tasks[1].constraints = fix_list;
  tasks[2].exclusion_mask = mask.data();
  const std::vector<Outcome> out = run_batch(e.get(), tasks);
  ASSERT_EQ(out.size(), 3u);

  EXPECT_EQ(out[0].status, kRefitConverged);
  EXPECT_EQ(out[0].count, n);
  expect_close(out[0].estimates, ls, 1e-9);

  EXPECT_EQ(out[1].status, kRefitConverged);
  EXPECT_EQ(out[1].estimates[2], 0.25);  // held exactly, not to a tolerance
  expect_close(out[1].estimates, quadratic_ls(d, all, 2, 0.25), 1e-9);

  std::vector<bool> keep = all;
  keep[9] = false;
  EXPECT_EQ(out[2].status, kRefitConverged);
  EXPECT_EQ(out[2].count, n - 1);
  expect_close(out[2].estimates, quadratic_ls(d, keep), 1e-9);

  // The SSE is that of the estimates.
  double sse = 0;
  for (int i = 0; i < n; ++i) {
    const double r = d.y[static_cast<std::size_t>(i)] -
                     (ls[0] + ls[1] * d.x[static_cast<std::size_t>(i)] +
                      ls[2] * d.x[static_cast<std::size_t>(i)] * d.x[static_cast<std::size_t>(i)]);
    sse += r * r;
  }
  EXPECT_NEAR(out[0].sse, sse, 1e-10 * sse);
}

// Records the provider marks outside the sums run the program all the same:
// a retained counter k counts every record, and the refits are the least
// squares fits in k of the records left in (by the provider's bits and by
// a task's mask alike). A provider attached for the next batch brings its
// own bits.
TEST(RefitEngine, RecordsOutsideTheSumsStillRun) {
  Data d;
  fill_decay(d, 20);  // x = 1, 2, ...: the counter's values
  const int n = static_cast<int>(d.x.size());
  std::vector<unsigned char> outside(3, 0);
  outside[0] = 0x80 | 0x04;  // records 0 and 5
  outside[1] = 0x10;         // record 11
  EnginePtr e = make_engine({"retain k 0; k = k + 1; MODEL.y= a + b*k + c*k*k;  _P_WEIGHTED_SSE_ = "
                             "( MODEL.y - y ) * ( MODEL.y - y ) ;",
                             {"a", "b", "c"},
                             false,
                             1,
                             refit_optimizer(),
                             0,
                             outside.data()},
                            d);
  ASSERT_TRUE(e);
  std::vector<bool> keep(static_cast<std::size_t>(n), true);
  keep[0] = keep[5] = keep[11] = false;
  // The caller may reuse its bits once the provider is handed over.
  std::fill(outside.begin(), outside.end(), 0);
  std::vector<unsigned char> mask(3, 0);
  mask[1] = 0x80 >> 1;  // record 9
  const std::vector<double> start = {2, 0, 0};
  std::vector<RefitTask> tasks = {task(0, d, start), task(1, d, start)};
  tasks[1].exclusion_mask = mask.data();
  std::vector<Outcome> out = run_batch(e.get(), tasks);
  EXPECT_EQ(out[0].status, kRefitConverged);
  EXPECT_EQ(out[0].count, n - 3);
  expect_close(out[0].estimates, quadratic_ls(d, keep), 1e-9);
  std::vector<bool> jack = keep;
  jack[9] = false;
  EXPECT_EQ(out[1].status, kRefitConverged);
  EXPECT_EQ(out[1].count, n - 4);
  expect_close(out[1].estimates, quadratic_ls(d, jack), 1e-9);

  outside[0] = 0x20;  // record 2 only
  RefitDataProvider next{n, kRecordSize, &d, &read_records, outside.data()};
  ASSERT_EQ(e->attach_provider(e.get(), 0, &next, 1, 0), 0);
  out = run_batch(e.get(), {task(0, d, start)});
  std::vector<bool> second(static_cast<std::size_t>(n), true);
  second[2] = false;
  EXPECT_EQ(out[0].count, n - 1);
  expect_close(out[0].estimates, quadratic_ls(d, second), 1e-9);
}

TEST(RefitEngine, WeightsAndZeroWeights) {
  // _weight_ = x - 1: observation 0 has weight 0 and is not counted; the
  // rest are fitted by weighted least squares.
  Data& d = quadratic_data();
  const int n = static_cast<int>(d.x.size());
  EnginePtr e = make_engine({"_weight_ = x - 1; MODEL.y= a + b*x + c*x*x;  _P_WEIGHTED_SSE_ = _weight_ * "
                             "( MODEL.y - y ) * ( MODEL.y - y ) ;",
                             {"a", "b", "c"}},
                            d);
  ASSERT_TRUE(e);
  std::vector<double> w;
  std::vector<bool> keep;
  for (double x : d.x) {
    w.push_back(x - 1);
    keep.push_back(x - 1 > 0);
  }
  const std::vector<double> start = {1, -1, 0.5};
  const Outcome o = run_batch(e.get(), {task(0, d, start)})[0];
  EXPECT_EQ(o.status, kRefitConverged);
  int used = 0;
  for (bool k : keep) used += k ? 1 : 0;
  EXPECT_EQ(o.count, used);
  EXPECT_LT(used, n);
  expect_close(o.estimates, quadratic_ls(d, keep, -1, 0, w), 1e-9);
}

// A record counts by the rule of the procedure's own passes: besides being
// numbers, its residual, its weighted square and its derivatives must be
// small enough to be summed. A record beyond those bounds is left out, and
// the refit is the least-squares fit of the other records.
TEST(RefitEngine, RecordsBeyondTheBoundsOfTheSumsAreLeftOut) {
  const char* weighted =
      "_weight_ = 4; MODEL.y= a + b*x + c*x*x;  _P_WEIGHTED_SSE_ = _weight_ * ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  const struct {
    const char* what;
    std::string text;
    double x, y;  // the values of record 7
  } cases[] = {
      {"residual beyond the accumulation bound", kQuadratic, 1.4, 2e152},
      // |r| = 1e152 is within the bound; 4 r^2 = 4e304 is not.
      {"weighted square beyond the objective bound", weighted, 1.4, 1e152},
      // d/dc = x^2 = 4e152; the residual, about -0.3 x^2, stays within its bound.
      {"derivative beyond the accumulation bound", kQuadratic, 2e76, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Data d;
    d.x = quadratic_data().x;
    d.y = quadratic_data().y;
    d.x[7] = c.x;
    d.y[7] = c.y;
    const int n = static_cast<int>(d.x.size());
    EnginePtr e = make_engine({c.text, {"a", "b", "c"}}, d);
    ASSERT_TRUE(e);
    std::vector<bool> keep(static_cast<std::size_t>(n), true);
    keep[7] = false;
    const std::vector<double> ls = quadratic_ls(d, keep);
    const std::vector<double> start = {ls[0] - 0.05, ls[1], ls[2]};
    const Outcome o = run_batch(e.get(), {task(0, d, start)})[0];
    EXPECT_EQ(o.status, kRefitConverged);
    EXPECT_EQ(o.count, n - 1);
    expect_close(o.estimates, ls, 1e-9);
  }
}

TEST(RefitEngine, BoundsAreKeptAsTheMainFitKeepsThem) {
  // Each bound cuts the unconstrained optimum off, so it is active at the
  // answer: the refit equals the fit with that parameter (or, for a <= b,
  // the difference) held at the bound. 1 <= 2-like records never get here.
  Data& d = quadratic_data();
  const std::vector<bool> all(d.x.size(), true);
  const std::vector<double> ls = quadratic_ls(d, all);  // about a 1.5, b -0.8, c 0.3
  EnginePtr e = make_engine({kQuadratic, {"a", "b", "c"}}, d);
  ASSERT_TRUE(e);
  std::int32_t terms[2] = {1, 2};
  double coefs[2] = {-1.0, 1.0};  // c - b <= 0.5 (c <= b + 0.5)
  struct Case {
    RefitConstraint c;
    int param;
    double at;
  } cases[] = {
      {{ls[2] + 0.05, kConstraintOneParameter, kConstraintGe, 2}, 2, ls[2] + 0.05},  // c >= ...
      {{ls[0] - 0.1, kConstraintOneParameter, kConstraintLe, 0}, 0, ls[0] - 0.1},    // a <= ...
  };
  for (const Case& cs : cases) {
    const RefitConstraint* list[1] = {&cs.c};
    std::vector<double> start = {ls[0] - 0.2, ls[1], ls[2] + 0.1};
    std::vector<RefitTask> tasks = {task(0, d, start)};
    tasks[0].constraint_flag = kRefitConstrained;
    tasks[0].constraint_count = 1;
    tasks[0].constraints = list;
    const Outcome o = run_batch(e.get(), tasks)[0];
    SCOPED_TRACE(cs.param);
    EXPECT_EQ(o.status, kRefitConverged);
    expect_close(o.estimates, quadratic_ls(d, all, cs.param, cs.at), 1e-7);
  }
  // The sum form: c - b <= 0.5 binds (c - b is about 1.1 at the optimum).
  RefitConstraint sum{0.5, kConstraintSumOfTerms, kConstraintLe, 2, terms, coefs};
  const RefitConstraint* list[1] = {&sum};
  std::vector<double> start = {ls[0], 0.0, 0.2};
  std::vector<RefitTask> tasks = {task(0, d, start)};
  tasks[0].constraint_flag = kRefitConstrained;
  tasks[0].constraint_count = 1;
  tasks[0].constraints = list;
  const Outcome o = run_batch(e.get(), tasks)[0];
  EXPECT_EQ(o.status, kRefitConverged);
  EXPECT_NEAR(o.estimates[2] - o.estimates[1], 0.5, 1e-8);
  // Against the closed form on the boundary: y - 0.5 x^2 on (1, x + x^2).
  std::vector<double> a, b;
  for (std::size_t i = 0; i < d.x.size(); ++i) b.push_back(d.y[i] - 0.5 * d.x[i] * d.x[i]);
  for (std::size_t i = 0; i < d.x.size(); ++i) a.push_back(1);
  for (std::size_t i = 0; i < d.x.size(); ++i) a.push_back(d.x[i] + d.x[i] * d.x[i]);
  const int m = static_cast<int>(b.size()), two = 2, one = 1;
  int lwork = 64, info = 0;
  std::vector<double> work(64);
  dgels_("N", &m, &two, &one, a.data(), &m, b.data(), &m, work.data(), &lwork, &info);
  expect_close(o.estimates, {b[0], b[1], b[1] + 0.5}, 1e-7);
}

TEST(RefitEngine, ResultsAreTheSameOnOneTwoAndEightThreads) {
  // A jackknife of the exponential decay with profile tasks among them; more
  // records than one read request takes, so the reader is called in turns.
  Data d;
  fill_decay(d, 1100);
  const int jack = 24;
  std::vector<std::vector<unsigned char>> masks(jack, std::vector<unsigned char>(1100 / 8 + 1, 0));
  std::vector<double> start = {9.5, 0.14, 2.1};
  std::vector<RefitConstraint> fixes;
  for (int t = 0; t < 6; ++t) fixes.push_back({0.13 + 0.01 * t, kConstraintOneParameter, kConstraintEq, 1});
  std::vector<const RefitConstraint*> fix_ptrs;
  for (auto& f : fixes) fix_ptrs.push_back(&f);
  std::vector<Outcome> first;
  // The last: 8 threads asked for, of which the 4th and those after cannot
  // start (no memory for them): the 3 that did run every task.
  const struct {
    int threads;
    unsigned failing_from;
  } runs[] = {{1, 0}, {2, 0}, {8, 0}, {8, 4}};
  for (const auto [threads, failing_from] : runs) {
    SCOPED_TRACE(std::to_string(threads) + " threads, starts failing from " + std::to_string(failing_from));
    if (failing_from > 0) kov::end_idle_refit_pools();  // a pool of its own, started now
    kov::testing::fail_thread_starts(failing_from, failing_from > 0 ? 100 : 0);
    EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, threads}, d);
    ASSERT_TRUE(e);
    std::vector<RefitTask> tasks;
    for (int t = 0; t < jack; ++t) {
      masks[static_cast<std::size_t>(t)][static_cast<std::size_t>(t * 45 / 8)] =
          static_cast<unsigned char>(0x80 >> (t * 45 % 8));
      tasks.push_back(task(t, d, start));
      tasks.back().exclusion_mask = masks[static_cast<std::size_t>(t)].data();
    }
    for (int t = 0; t < 6; ++t) {
      tasks.push_back(task(t, d, start));
      tasks.back().constraint_flag = kRefitConstrained;
      tasks.back().constraint_count = 1;
      tasks.back().constraints = &fix_ptrs[static_cast<std::size_t>(t)];
    }
    const std::vector<Outcome> out = run_batch(e.get(), tasks);
    kov::testing::fail_thread_starts(0, 0);
    EXPECT_FALSE(d.overlapped.load());
    for (const Outcome& o : out) EXPECT_EQ(o.status, kRefitConverged);
    for (int t = 0; t < jack; ++t) EXPECT_EQ(out[static_cast<std::size_t>(t)].count, 1099);
    if (first.empty()) {
      first = out;
      EXPECT_NEAR(out[0].estimates[1], 0.15, 0.01);
    } else {
      for (std::size_t t = 0; t < out.size(); ++t) EXPECT_TRUE(out[t] == first[t]) << "task " << t;
    }
  }
}

// A program that carries nothing from one record to the next runs over
// blocks of records; one that retains a value runs a record at a time. Both
// roads give the same refits to the last bit: records left out at a block's
// edges, and records whose model is not a number (at x <= 5 and at the
// first record of the second block, x = 257: a block runs them again alone
// when fetched) out of the sums.
TEST(RefitEngine, BlocksOfRecordsGiveTheRecordByRecordRefits) {
  Data d;
  fill_decay(d, 700);
  const std::string model =
      "MODEL.y= a*exp(-b*x)+c + 0*log(x - 5) + 0*log(abs(x - 257));  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - "
      "y ) ;";
  std::vector<std::vector<unsigned char>> masks;
  for (const int left_out : {0, 255, 256, 511, 699}) {
    masks.emplace_back(700 / 8 + 1, 0);
    masks.back()[static_cast<std::size_t>(left_out / 8)] = static_cast<unsigned char>(0x80 >> (left_out % 8));
  }
  const std::vector<double> start = {9.5, 0.14, 2.1};
  std::vector<Outcome> by_road[2];
  for (const int road : {0, 1}) {
    EnginePtr e = make_engine({road == 0 ? model : "retain k 0; k = k + 1; " + model, {"a", "b", "c"}}, d);
    ASSERT_TRUE(e);
    std::vector<RefitTask> tasks = {task(0, d, start)};
    for (std::size_t t = 0; t < masks.size(); ++t) {
      tasks.push_back(task(static_cast<int>(t) + 1, d, start));
      tasks.back().exclusion_mask = masks[t].data();
    }
    by_road[road] = run_batch(e.get(), tasks);
  }
  ASSERT_EQ(by_road[0].size(), by_road[1].size());
  EXPECT_EQ(by_road[0][0].count, 694);
  for (std::size_t t = 0; t < by_road[0].size(); ++t) {
    EXPECT_EQ(by_road[0][t].status, kRefitConverged) << "task " << t;
    EXPECT_TRUE(by_road[0][t] == by_road[1][t]) << "task " << t;
  }
  // A record left out among those the model refuses changes nothing.
  EXPECT_EQ(by_road[0][1].count, 694);
  EXPECT_EQ(by_road[0][2].count, 693);
  EXPECT_EQ(by_road[0][3].count, 694);
  EXPECT_EQ(by_road[0][5].count, 693);
}

TEST(RefitEngine, CarriedVariablesGiveTheStoredVariablesFit) {
  // "retain k 0; k = k + 1" counts the observations the task uses: with no
  // observation left out it is x = 1, 2, ..., so the fit equals the one
  // with x stored in the records; the engine asks for one observation at a
  // time and hands back its own counter.
  Data d;
  fill_decay(d, 40);
  std::vector<double> start = {9.5, 0.14, 2.1};
  EnginePtr stored = make_engine({kDecay, {"a", "b", "c"}}, d);
  EnginePtr carried = make_engine(
      {"retain k 0; k = k + 1; MODEL.y= a*exp(-b*k)+c;  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;",
       {"a", "b", "c"},
       true,
       2},
      d);
  ASSERT_TRUE(stored && carried);
  const Outcome s = run_batch(stored.get(), {task(0, d, start)})[0];
  const Outcome c = run_batch(carried.get(), {task(0, d, start), task(1, d, start)})[1];
  EXPECT_EQ(c.status, kRefitConverged);
  EXPECT_EQ(c.count, 40);
  EXPECT_EQ(d.multi_requests.load(), 0);
  expect_close(c.estimates, s.estimates, 1e-12);
  EXPECT_NEAR(c.sse, s.sse, 1e-12 * s.sse);
}

// An iteration limit means what it says, 0 included: a task with 0
// iterations evaluates its start and stops there, converged only when the
// start already meets the criterion; one iteration of Gauss-Newton on a
// linear model reaches the least squares fit.
TEST(RefitEngine, IterationLimitsAreKeptZeroIncluded) {
  Data& d = quadratic_data();
  const int n = static_cast<int>(d.x.size());
  const std::vector<double> ls = quadratic_ls(d, std::vector<bool>(static_cast<std::size_t>(n), true));
  const std::vector<double> off = {ls[0] - 0.05, ls[1], ls[2]};
  auto sse_at = [&](const std::vector<double>& b) {
    double s = 0;
    for (std::size_t i = 0; i < d.x.size(); ++i) {
      const double r = d.y[i] - (b[0] + b[1] * d.x[i] + b[2] * d.x[i] * d.x[i]);
      s += r * r;
    }
    return s;
  };
  EnginePtr e = make_engine({kQuadratic, {"a", "b", "c"}}, d);
  ASSERT_TRUE(e);
  std::vector<RefitTask> tasks = {task(0, d, ls), task(1, d, off), task(2, d, off)};
  tasks[0].max_iterations = tasks[1].max_iterations = 0;
  tasks[2].max_iterations = 1;
  const std::vector<Outcome> out = run_batch(e.get(), tasks);
  EXPECT_EQ(out[0].status, kRefitConverged);
  EXPECT_EQ(out[0].estimates, ls);
  EXPECT_EQ(out[1].status, kRefitIterationLimit);
  EXPECT_EQ(out[1].estimates, off);
  EXPECT_EQ(out[1].count, n);
  EXPECT_NEAR(out[1].sse, sse_at(off), 1e-12 * sse_at(off));
  expect_close(out[2].estimates, ls, 1e-9);
}

TEST(RefitEngine, FailuresStayWithTheirTask) {
  Data d;
  fill_decay(d, 30);
  std::vector<double> start = {9.5, 0.14, 2.1};
  EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, 4}, d);
  ASSERT_TRUE(e);
  d.failing_task = 1;
  // Contradictory fixes of one parameter cannot hold.
  RefitConstraint f1{0.1, kConstraintOneParameter, kConstraintEq, 1},
      f2{0.2, kConstraintOneParameter, kConstraintEq, 1};
  const RefitConstraint* both[2] = {&f1, &f2};
  std::vector<RefitTask> tasks = {task(0, d, start), task(1, d, start), task(2, d, start)};
  tasks[2].constraint_flag = kRefitConstrained;
  tasks[2].constraint_count = 2;
  tasks[2].constraints = both;
  const std::vector<Outcome> out = run_batch(e.get(), tasks, true);
  EXPECT_EQ(out[0].status, kRefitConverged);
  EXPECT_EQ(out[1].status, kRefitDataFailed);
  EXPECT_EQ(out[1].count, 0);
  EXPECT_EQ(out[2].status, kRefitInfeasible);
  // The next batch (a new provider) starts afresh.
  d.failing_task = -1;
  RefitDataProvider p{30, kRecordSize, &d, &read_records};
  ASSERT_EQ(e->attach_provider(e.get(), 0, &p, 1, 0), 0);
  const std::vector<Outcome> again = run_batch(e.get(), {task(0, d, start)});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0] == out[0]);
}

// The module's optimiser, counting what the engine hands it.
std::atomic<int> g_minimisations{0};
std::atomic<int> g_free_parameters{0};
std::int32_t counting_minimise(const RefitOptimizer*, RefitMinimisation* problem) {
  g_minimisations.fetch_add(1);
  g_free_parameters.fetch_add(problem->parameter_count);
  return refit_optimizer()->minimise(refit_optimizer(), problem);
}
const RefitOptimizer kCountingOptimizer{&counting_minimise};

// Every task with a free parameter goes to the lent optimiser once, with
// only its free parameters; a task that fixes every parameter is a pass.
TEST(RefitEngine, TasksAreMinimisedByTheLentOptimiser) {
  Data d;
  fill_decay(d, 30);
  std::vector<double> start = {9.5, 0.14, 2.1};
  EngineSpec spec{kDecay, {"a", "b", "c"}, false, 2};
  spec.optimizer = &kCountingOptimizer;
  EnginePtr e = make_engine(spec, d);
  ASSERT_TRUE(e);
  RefitConstraint fix_b{0.15, kConstraintOneParameter, kConstraintEq, 1};
  RefitConstraint fix_all[3] = {{9.5, kConstraintOneParameter, kConstraintEq, 0},
                                {0.15, kConstraintOneParameter, kConstraintEq, 1},
                                {2.0, kConstraintOneParameter, kConstraintEq, 2}};
  const RefitConstraint* one[1] = {&fix_b};
  const RefitConstraint* all[3] = {&fix_all[0], &fix_all[1], &fix_all[2]};
  std::vector<RefitTask> tasks = {task(0, d, start), task(1, d, start), task(2, d, start)};
  tasks[1].constraint_flag = tasks[2].constraint_flag = kRefitConstrained;
  tasks[1].constraint_count = 1;
  tasks[1].constraints = one;
  tasks[2].constraint_count = 3;
  tasks[2].constraints = all;
  g_minimisations = 0;
  g_free_parameters = 0;
  const std::vector<Outcome> out = run_batch(e.get(), tasks);
  EXPECT_EQ(g_minimisations.load(), 2);
  EXPECT_EQ(g_free_parameters.load(), 3 + 2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].estimates[1], 0.15);
  EXPECT_EQ(out[2].status, kRefitConverged);
  EXPECT_EQ(out[2].estimates, (std::vector<double>{9.5, 0.15, 2.0}));
}

TEST(RefitEngine, RefusesWhatItCannotRun) {
  Data d;
  fill_decay(d, 5);
  EXPECT_FALSE(make_engine({"MODEL.y = a*exp(-b*x; _P_WEIGHTED_SSE_ = 1;", {"a", "b"}}, d));  // does not compile
  EXPECT_FALSE(make_engine({kDecay, {"a", "b", "c"}, false, 1, nullptr}, d));                 // no optimiser lent
  // No MODEL target: the batch cannot run.
  EnginePtr e = make_engine({"_P_WEIGHTED_SSE_ = (a - y) * (a - y);", {"a", "b", "c"}}, d);
  ASSERT_TRUE(e);
  std::vector<double> start = {1, 1, 1};
  RefitTask t = task(0, d, start);
  ASSERT_EQ(e->submit_tasks(e.get(), 0, &t, 1), 0);
  EXPECT_EQ(e->run(e.get(), 0), kRefitRefused);
}

std::vector<Outcome> collected(RefitEngine* e, std::size_t count) {
  std::vector<const RefitResult*> slots(count);
  EXPECT_EQ(e->wait(e, 0), 0);
  EXPECT_EQ(e->collect(e, 0, 0, -1, slots.data()), 0);
  std::vector<Outcome> out;
  for (const RefitResult* r : slots) {
    if (r == nullptr) return out;
    out.push_back({r->status, r->count, {r->estimates, r->estimates + 3}, *r->sse});
  }
  return out;
}

// An engine whose threads cannot be started (no memory for them) says so:
// its run fails with kRefitNoThreads, which the procedure reports as memory.
TEST(RefitEngine, ThreadsThatCannotStartAreNamed) {
  Data d;
  fill_decay(d, 5);
  kov::end_idle_refit_pools();
  kov::set_thread_pool_creation_fails(true);
  EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, 2}, d);
  ASSERT_TRUE(e);
  std::vector<double> start = {9.5, 0.14, 2.1};
  RefitTask t = task(0, d, start);
  ASSERT_EQ(e->submit_tasks(e.get(), 0, &t, 1), 0);
  EXPECT_EQ(e->run(e.get(), 0), kRefitNoThreads);
  // The task stays submitted; once threads can start, it runs.
  kov::set_thread_pool_creation_fails(false);
  EXPECT_EQ(e->run(e.get(), 0), 0);
  EXPECT_EQ(collected(e.get(), 1)[0].status, kRefitConverged);
}

// An engine that runs out of memory says so in the log even when nothing at
// all can be allocated any more: the procedure ends its refits on the
// engine's word, and a step must not fail without one.
TEST(RefitEngine, MemoryThatRanOutIsNamedWhenNothingCanBeAllocated) {
  Data d;
  fill_decay(d, 20);
  const std::vector<double> start = {9.5, 0.14, 2.1};
  struct Case {
    const char* what;
    std::int32_t (*op)(RefitEngine*, const RefitTask&);
  };
  const Case cases[] = {
      {"submission", [](RefitEngine* e, const RefitTask& t) { return e->submit_tasks(e, 0, &t, 1); }},
      {"run", [](RefitEngine* e, const RefitTask&) { return e->run(e, 0); }},
  };
  Log& log = Host::current()->log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kov::end_idle_refit_pools();
    EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, 2}, d);
    ASSERT_TRUE(e);
    const RefitTask t = task(0, d, start);
    if (c.op != cases[0].op) {
      ASSERT_EQ(e->submit_tasks(e.get(), 0, &t, 1), 0);
    }
    testing::FixedLog lines;
    std::ostream out(&lines);
    log.set_log_stream(&out);
    std::int32_t st = 0;
    {
      kov::testing::NoMemory none;
      st = c.op(e.get(), t);
    }
    log.set_log_stream(nullptr);
    EXPECT_NE(st, 0);
    const std::string text = lines.text();
    EXPECT_EQ(text.rfind("ERROR: The refit engine had no memory ", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // Once memory is back, the same engine refits.
    if (c.op == cases[0].op) {
      ASSERT_EQ(e->submit_tasks(e.get(), 0, &t, 1), 0);
    }
    ASSERT_EQ(e->run(e.get(), 0), 0);
    EXPECT_EQ(collected(e.get(), 1)[0].status, kRefitConverged);
  }
}

// A batch run while another runs is queued behind it: each wait gives the
// oldest batch, with the results the batch gives alone; the records cannot
// change while a batch runs.
TEST(RefitEngine, BatchesRunBehindEachOtherAreCollectedInOrder) {
  Data d;
  fill_decay(d, 300);
  const std::vector<double> start = {9.5, 0.14, 2.1};
  std::vector<std::vector<unsigned char>> masks(12, std::vector<unsigned char>(300 / 8 + 1, 0));
  std::vector<RefitTask> jackknife, profile;
  for (int t = 0; t < 12; ++t) {
    masks[static_cast<std::size_t>(t)][static_cast<std::size_t>(t)] = 0x80;
    jackknife.push_back(task(t, d, start));
    jackknife.back().exclusion_mask = masks[static_cast<std::size_t>(t)].data();
  }
  std::vector<RefitConstraint> fixes;
  for (int t = 0; t < 5; ++t) fixes.push_back({0.13 + 0.01 * t, kConstraintOneParameter, kConstraintEq, 1});
  std::vector<const RefitConstraint*> fix_ptrs;
  for (auto& f : fixes) fix_ptrs.push_back(&f);
  for (int t = 0; t < 5; ++t) {
    profile.push_back(task(t, d, start));
    profile.back().constraint_flag = kRefitConstrained;
    profile.back().constraint_count = 1;
    profile.back().constraints = &fix_ptrs[static_cast<std::size_t>(t)];
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, threads}, d);
    ASSERT_TRUE(e);
    const std::vector<Outcome> want_jackknife = run_batch(e.get(), jackknife);
    const std::vector<Outcome> want_profile = run_batch(e.get(), profile);
    RefitEngine* x = e.get();
    ASSERT_EQ(x->submit_tasks(x, 0, jackknife.data(), 12), 0);
    ASSERT_EQ(x->run(x, 0), 0);
    ASSERT_EQ(x->submit_tasks(x, 0, profile.data(), 5), 0);
    ASSERT_EQ(x->run(x, 0), 0);
    RefitDataProvider p{300, kRecordSize, &d, &read_records};
    EXPECT_NE(x->attach_provider(x, 0, &p, 1, 0), 0);
    EXPECT_EQ(collected(x, 12), want_jackknife);
    EXPECT_EQ(collected(x, 5), want_profile);
    EXPECT_EQ(x->attach_provider(x, 0, &p, 1, 0), 0);
  }
}

// The data of an engine and the threads its data callback ran on.
struct ThreadNotes : Data {
  std::mutex mutex;
  std::set<std::thread::id> threads;
};

std::int32_t supply_noting_thread(RefitDataRequest* rq) {
  auto* notes = static_cast<ThreadNotes*>(static_cast<Data*>(rq->context));
  {
    std::lock_guard<std::mutex> lock(notes->mutex);
    notes->threads.insert(std::this_thread::get_id());
  }
  return supply(rq);
}

std::size_t process_threads() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
}

// An engine borrows its threads for its life: two engines alive at once run
// on threads of their own, and an engine made after both are released
// starts no thread, with the same results.
TEST(RefitEngine, ThreadsAreLentToOneEngineAtATimeAndKeptForTheNext) {
  end_idle_refit_pools();
  ThreadNotes notes[3];
  const std::vector<double> start = {9.5, 0.14, 2.1};
  auto batch = [&](ThreadNotes& n, int threads, EnginePtr& e) {
    fill_decay(n, 300);
    e = make_engine({kDecay, {"a", "b", "c"}, false, threads}, n);
    EXPECT_TRUE(e);
    std::vector<RefitTask> tasks;
    for (int t = 0; t < 24; ++t) {
      tasks.push_back(task(t, n, start));
      tasks.back().context = static_cast<Data*>(&n);
      tasks.back().data = &supply_noting_thread;
    }
    return e ? run_batch(e.get(), tasks) : std::vector<Outcome>{};
  };
  EnginePtr first, second, third;
  const std::vector<Outcome> want = batch(notes[0], 4, first);
  EXPECT_EQ(batch(notes[1], 4, second), want);
  for (const std::thread::id id : notes[0].threads) EXPECT_EQ(notes[1].threads.count(id), 0u);
  for (const ThreadNotes& n : notes) EXPECT_EQ(n.threads.count(std::this_thread::get_id()), 0u);
  first.reset();
  second.reset();
  const std::size_t before = process_threads();
  EXPECT_EQ(batch(notes[2], 3, third), want);  // on one of the two 4-thread pools
  EXPECT_EQ(process_threads(), before);
}

// Dependent values that take a while, counting the tasks served.
struct SlowData : Data {
  std::atomic<int> served{0};
};

std::int32_t supply_slowly(RefitDataRequest* rq) {
  auto* d = static_cast<SlowData*>(static_cast<Data*>(rq->context));
  d->served.fetch_add(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return supply(rq);
}

// An interrupt of the step stops the refits: the tasks of a batch run while
// one is pending end stopped at their start, and the engine refits as
// before once it is taken. A release with a batch still queued starts no
// further task of it.
TEST(RefitEngine, StopsAtAnInterruptAndWhenReleasedWithABatchQueued) {
  Data d;
  fill_decay(d, 300);
  const std::vector<double> start = {9.5, 0.14, 2.1};
  std::vector<RefitTask> tasks;
  for (int t = 0; t < 8; ++t) tasks.push_back(task(t, d, start));
  EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, 2}, d);
  ASSERT_TRUE(e);
  Host::clear_interrupt();
  Host::request_interrupt();
  for (const Outcome& o : run_batch(e.get(), tasks)) {
    EXPECT_EQ(o.status, kRefitStopped);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.estimates, start);
  }
  Host::clear_interrupt();
  for (const Outcome& o : run_batch(e.get(), tasks)) EXPECT_EQ(o.status, kRefitConverged);

  SlowData slow;
  fill_decay(slow, 300);
  std::vector<RefitTask> many;
  for (int t = 0; t < 400; ++t) {
    many.push_back(task(t, slow, start));
    many.back().context = static_cast<Data*>(&slow);
    many.back().data = &supply_slowly;
  }
  EnginePtr queued = make_engine({kDecay, {"a", "b", "c"}, false, 2}, slow);
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->submit_tasks(queued.get(), 0, many.data(), 400), 0);
  ASSERT_EQ(queued->run(queued.get(), 0), 0);
  queued.reset();  // released without a wait
  EXPECT_LT(slow.served.load(), 400);
}

// The threads are those asked for (at least 1), never more than the
// processors the description gives: the limits the procedure keeps NTHREADS=
// within, so that the engine runs on the count it is handed.
TEST(RefitEngine, ThreadsAreClampedToTheProcessors) {
  end_idle_refit_pools();
  const std::vector<double> start = {9.5, 0.14, 2.1};
  const struct {
    int threads, processors;
    std::size_t at_most;
  } cases[] = {{100, 2, 2}, {1000, 3, 3}, {2, 8, 2}, {0, 8, 1}, {3, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.threads);
    ThreadNotes notes;
    fill_decay(notes, 300);
    EnginePtr e = make_engine({kDecay, {"a", "b", "c"}, false, c.threads, refit_optimizer(), c.processors}, notes);
    ASSERT_TRUE(e);
    std::vector<RefitTask> tasks;
    for (int t = 0; t < 48; ++t) {
      tasks.push_back(task(t, notes, start));
      tasks.back().context = static_cast<Data*>(&notes);
      tasks.back().data = &supply_noting_thread;
    }
    for (const Outcome& o : run_batch(e.get(), tasks)) EXPECT_EQ(o.status, kRefitConverged);
    EXPECT_LE(notes.threads.size(), c.at_most);
  }
}

// What a pass hands the optimiser, seen by an optimiser that makes two passes
// at the start, one with a sink for the rows: the rows of the records in the
// sums (their weights' roots, derivatives of the free parameters, residuals
// y - target), which make up the cross products and J'Wr; sum w y^2; and with
// Newton steps sum w r H.
struct Seen {
  std::int32_t weighted = -1, method = -1;
  char search = 0;
  std::vector<std::vector<double>> rows;  // root, derivatives..., residual
  // The same pass's rows handed already scaled: the derivatives and the
  // residual, each times the root.
  std::vector<std::vector<double>> scaled;
  double sse = 0, sum_wy2 = 0;
  std::int32_t used = 0;
  std::vector<double> jte, jtj, second;
  bool same_sums_without_rows = false;
};
Seen g_seen;
void seen_rows(void*, std::int32_t count, const double* roots, const double* const* derivatives,
               const double* residuals) {
  for (std::int32_t j = 0; j < count; ++j)
    g_seen.rows.push_back({roots[j], derivatives[0][j], derivatives[1][j], residuals[j]});
}
void seen_scaled(void*, std::int32_t count, const double*, double* block, std::int32_t stride) {
  for (std::int32_t j = 0; j < count; ++j)
    g_seen.scaled.push_back({block[j], block[stride + j], block[2 * static_cast<std::ptrdiff_t>(stride) + j]});
}
std::int32_t seeing_minimise(const RefitOptimizer*, RefitMinimisation* problem) {
  Seen& s = g_seen;
  s.weighted = problem->weighted;
  s.method = problem->method;
  s.search = problem->search;
  const RefitRowSink sink{nullptr, &seen_rows};
  RefitPassSums sums;
  if (problem->pass(problem->context, problem->x, &sink, &sums) != 0) return kRefitMinimumNotComputable;
  const std::size_t m = static_cast<std::size_t>(problem->parameter_count);
  s.sse = sums.sse;
  s.sum_wy2 = sums.sum_wy2;
  s.used = sums.used;
  s.jte.assign(sums.half_gradient, sums.half_gradient + m);
  s.jtj.assign(sums.cross_products, sums.cross_products + m * (m + 1) / 2);
  if (sums.second_order != nullptr) s.second.assign(sums.second_order, sums.second_order + m * (m + 1) / 2);
  RefitPassSums again;
  if (problem->pass(problem->context, problem->x, nullptr, &again) != 0) return kRefitMinimumNotComputable;
  s.same_sums_without_rows =
      again.sse == s.sse && again.used == s.used && std::equal(s.jtj.begin(), s.jtj.end(), again.cross_products);
  RefitRowSink scaled{nullptr, &seen_rows};
  scaled.add_scaled_block = &seen_scaled;
  RefitPassSums third;
  if (problem->pass(problem->context, problem->x, &scaled, &third) != 0) return kRefitMinimumNotComputable;
  s.same_sums_without_rows =
      s.same_sums_without_rows && third.sse == s.sse && std::equal(s.jtj.begin(), s.jtj.end(), third.cross_products);
  problem->ran = 1;
  return kRefitMinimumConverged;
}
const RefitOptimizer kSeeingOptimizer{&seeing_minimise};

TEST(RefitEngine, PassesHandTheOptimiserTheRowsAndSumsItAsksFor) {
  // y = a exp(-b x) + c with weights x - 1 (the first record's is 0: out of
  // every sum), c held and record 4 masked: the free parameters are a and b.
  // The rows come in runs: more records than one run holds.
  Data d;
  fill_decay(d, 600);
  const std::string text =
      "_weight_ = x - 1; MODEL.y= a*exp(-b*x)+c;  _P_WEIGHTED_SSE_ = _weight_ * ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  EngineSpec spec{text, {"a", "b", "c"}};
  spec.optimizer = &kSeeingOptimizer;
  spec.second = true;
  EnginePtr e = make_engine(spec, d);
  ASSERT_TRUE(e);
  const std::vector<double> start = {9.5, 0.14, 2.1};
  RefitConstraint fix_c{2.1, kConstraintOneParameter, kConstraintEq, 2};
  const RefitConstraint* fix[1] = {&fix_c};
  std::vector<unsigned char> mask(75, 0);
  mask[0] = 0x80 >> 4;
  for (const std::int32_t method : {kRefitGaussNewton, kRefitMarquardt, kRefitNewton}) {
    SCOPED_TRACE(method);
    g_seen = Seen{};
    RefitTask t = task(0, d, start);
    t.constraint_flag = kRefitConstrained;
    t.constraint_count = 1;
    t.constraints = fix;
    t.exclusion_mask = mask.data();
    t.method = method;
    t.search = 'C';
    run_batch(e.get(), {t});
    const Seen& s = g_seen;
    EXPECT_EQ(s.weighted, 1);
    EXPECT_EQ(s.method, method);
    EXPECT_EQ(s.search, 'C');
    EXPECT_TRUE(s.same_sums_without_rows);
    // The closed forms over the records in the sums.
    double sse = 0, wy2 = 0, jte[2] = {0, 0}, jtj[3] = {0, 0, 0}, second[3] = {0, 0, 0};
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < d.x.size(); ++i) {
      const double x = d.x[i], y = d.y[i], w = x - 1;
      if (w <= 0 || i == 4) continue;
      const double ex = std::exp(-start[1] * x), r = y - (start[0] * ex + start[2]);
      const double g[2] = {ex, -start[0] * x * ex};
      sse += w * r * r;
      wy2 += w * y * y;
      for (int a = 0; a < 2; ++a) jte[a] -= w * g[a] * r;
      jtj[0] += w * g[0] * g[0];
      jtj[1] += w * g[1] * g[0];
      jtj[2] += w * g[1] * g[1];
      // d2/da2 = 0, d2/db da = -x e, d2/db2 = a x^2 e.
      second[1] += w * r * (-x * ex);
      second[2] += w * r * (start[0] * x * x * ex);
      rows.push_back({std::sqrt(w), g[0], g[1], r});
    }
    EXPECT_EQ(s.used, static_cast<std::int32_t>(rows.size()));
    EXPECT_NEAR(s.sse, sse, 1e-13 * sse);
    EXPECT_NEAR(s.sum_wy2, wy2, 1e-13 * wy2);
    ASSERT_EQ(s.rows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t k = 0; k < 4; ++k)
        EXPECT_NEAR(s.rows[i][k], rows[i][k], 1e-12 * (1 + std::fabs(rows[i][k]))) << i << " " << k;
    // Scaled, they are the same products the factor forms of the rows.
    ASSERT_EQ(s.scaled.size(), s.rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(s.scaled[i][k], s.rows[i][0] * s.rows[i][k + 1]) << i << " " << k;
    for (int a = 0; a < 2; ++a) EXPECT_NEAR(s.jte[static_cast<std::size_t>(a)], jte[a], 1e-12 * std::fabs(jte[a]));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(s.jtj[static_cast<std::size_t>(k)], jtj[k], 1e-12 * std::fabs(jtj[k]));
    if (method == kRefitNewton) {
      ASSERT_EQ(s.second.size(), 3u);
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(s.second[static_cast<std::size_t>(k)], second[k],
                    1e-12 * (std::fabs(second[k]) + std::fabs(jtj[k])));
    } else {
      EXPECT_TRUE(s.second.empty());
    }
  }
}

// The fit's METHOD= reaches the refits: Newton's steps (on the target's second
// derivatives), Marquardt's and Gauss-Newton's all end at the least-squares
// estimates; an engine made without second derivatives refuses Newton tasks.
TEST(RefitEngine, EveryMethodReachesTheEstimatesAndNewtonNeedsSecondDerivatives) {
  Data d;
  fill_decay(d, 30);
  EngineSpec spec{kDecay, {"a", "b", "c"}};
  spec.second = true;
  EnginePtr e = make_engine(spec, d);
  ASSERT_TRUE(e);
  const std::vector<double> start = {9.5, 0.14, 2.1};
  std::vector<RefitTask> tasks;
  for (const std::int32_t method : {kRefitGaussNewton, kRefitMarquardt, kRefitNewton}) {
    tasks.push_back(task(static_cast<int>(tasks.size()), d, start));
    tasks.back().method = method;
    tasks.back().convergence = 1e-10;
  }
  const std::vector<Outcome> out = run_batch(e.get(), tasks);
  ASSERT_EQ(out.size(), 3u);
  for (const Outcome& o : out) {
    EXPECT_EQ(o.status, kRefitConverged);
    expect_close(o.estimates, out[0].estimates, 1e-9);
  }
  EXPECT_NEAR(out[0].estimates[1], 0.15, 0.01);

  EnginePtr first_order = make_engine({kDecay, {"a", "b", "c"}}, d);
  ASSERT_TRUE(first_order);
  RefitTask newton = task(0, d, start);
  newton.method = kRefitNewton;
  EXPECT_EQ(first_order->submit_tasks(first_order.get(), 0, &newton, 1), kRefitRefused);
}

}  // namespace
}  // namespace kov
