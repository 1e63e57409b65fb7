// The jackknife of a three-parameter exponential decay on 2,000 observations
// (2,000 leave-one-out refits) on the refit engine, with one thread and with
// every core:
//   bench_refit --benchmark_filter=Jackknife
// (counter `passes`: the optimiser's passes over the data a refit);
// and bootstrap-like refits of a Michaelis-Menten model on 1e5, 1e6 and 1e7
// observations, one thread, to show that a refit's cost grows linearly with
// the data (the counters per observation and pass stay level):
//   bench_refit --benchmark_filter=PerObservation
// The speed-up on every core is the ratio of the two rows' times on a quiet
// machine. On a shared one the threads wait for cores: the counters
// cpu_per_wall and work_over_span (bench/cpu_use.h) show how many cores the
// run kept busy and what it would gain with a core per thread. The peer loop
// of nls refits in R on the same data is bench/refit_jackknife.R.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/cpu_use.h"
#include "module/optim/refit_optimizer.h"
#include "platform/refit/refit_engine.h"
#include "platform/runtime/test_host.h"

namespace {

using namespace kovdorv;

// The optimiser's inversions take their serial sweep control from a host: the
// refits run under one, as in a step (without it every refit stopped at its
// first inversion).
const kov::testing::ScopedHost& host() {
  static const kov::testing::ScopedHost* h = new kov::testing::ScopedHost();
  return *h;
}

constexpr int kObs = 2000;

struct Data {
  std::vector<double> x, y;
  std::int32_t next = 0;
};

// The same data as bench/refit_jackknife.R.
Data make_data() {
  Data d;
  for (int i = 0; i < kObs; ++i) {
    const double x = 10.0 * i / kObs;
    d.x.push_back(x);
    d.y.push_back(3 * std::exp(-0.7 * x) + 0.5 + 0.05 * std::sin((i + 1) * 2.3));
  }
  return d;
}

// The records of a data set (its x values, read from `next` on) in pieces of
// at most `wanted`; the last piece rewinds it.
std::int32_t read_records(RefitReadRequest* rq) {
  auto* d = static_cast<Data*>(rq->context);
  const auto n = static_cast<std::int32_t>(d->x.size());
  rq->first = d->next < n ? d->next : -1;
  rq->delivered = 0;
  while (rq->delivered < rq->wanted && d->next < n) {
    std::memcpy(rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride,
                &d->x[static_cast<std::size_t>(d->next)], 8);
    ++rq->delivered;
    ++d->next;
  }
  const bool more = rq->delivered == rq->wanted && d->next != n;
  if (!more) d->next = 0;
  return more ? 0 : -1;
}

std::int32_t supply(RefitDataRequest* rq) {
  auto* d = static_cast<Data*>(rq->context);
  for (std::int32_t i = 0; i < rq->count; ++i)
    rq->buffer[i * rq->stride] = d->y[static_cast<std::size_t>(rq->first + i)];
  rq->served = rq->count;
  return 0;
}

// The lent optimiser, counting the passes it asks for.
std::atomic<std::int64_t> g_passes{0};
struct CountedPass {
  RefitPassFn pass;
  void* context;
};
std::int32_t counted_pass(void* c, const double* x, const RefitRowSink* rows, RefitPassSums* sums) {
  auto* k = static_cast<CountedPass*>(c);
  g_passes.fetch_add(1, std::memory_order_relaxed);
  return k->pass(k->context, x, rows, sums);
}
std::int32_t counted_minimise(const RefitOptimizer*, RefitMinimisation* problem) {
  CountedPass k{problem->pass, problem->context};
  problem->pass = &counted_pass;
  problem->context = &k;
  const RefitOptimizer* o = refit_optimizer();
  return o->minimise(o, problem);
}
const RefitOptimizer kCountedOptimizer{&counted_minimise};

void BM_Jackknife(benchmark::State& state) {
  host();
  const int threads =
      state.range(0) == 0 ? static_cast<int>(std::thread::hardware_concurrency()) : static_cast<int>(state.range(0));
  Data data = make_data();
  static HostExtension* ext = kov::make_refit_extension();
  auto* rx = static_cast<RefitExtension*>(ext);
  const std::string text = "MODEL.y= a*exp(-b*x)+c;  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  RefitEngineDescription desc;
  desc.thread_count = threads;
  desc.provider = {kObs, 8, &data, &read_records};
  desc.parameter_count = 3;
  desc.variable_count = 2;
  desc.program_text = text.c_str();
  desc.program_length = static_cast<std::int32_t>(text.size());
  desc.optimizer = &kCountedOptimizer;
  RefitEngine* e = rx->create_engine(rx, 0, &desc);
  const RefitParameterRecord params[3] = {{"a", 1, 0}, {"b", 1, 1}, {"c", 1, 2}};
  const RefitVariableRecord vars[2] = {{kRefitSupplied, "y", 1, 1, 0, 8, 0, 0},
                                       {kRefitFromRecord, "x", 1, 1, 0, 8, 1, 0}};
  if (e == nullptr || e->set_parameters(e, 0, params, 3) != 0 || e->set_variables(e, 0, vars, 2) != 0) {
    state.SkipWithError("engine refused");
    return;
  }
  // Start from the full fit's estimates, as PROFILE does.
  const std::vector<double> start = {3.00015535, 0.70005588, 0.50002126};
  std::vector<std::vector<unsigned char>> masks(kObs, std::vector<unsigned char>((kObs + 7) / 8, 0));
  std::vector<RefitTask> tasks(kObs);
  for (int t = 0; t < kObs; ++t) {
    masks[static_cast<std::size_t>(t)][static_cast<std::size_t>(t) / 8] = static_cast<unsigned char>(0x80u >> (t % 8));
    RefitTask& k = tasks[static_cast<std::size_t>(t)];
    k.number = t;
    k.exclusion_mask = masks[static_cast<std::size_t>(t)].data();
    k.context = &data;
    k.data = &supply;
    k.start = start.data();
    k.max_iterations = 100;
    k.convergence = 1e-8;
    k.tolerance = 1.11e-12;
    // PROFILE's word where its fit ended on the factor of the rows: the
    // first pass of each refit hands them.
    k.factor_at_start = 1;
  }
  std::vector<const RefitResult*> slots(kObs);
  double check = 0;
  // The first batch compiles the program and starts the threads: once before timing.
  e->attach_provider(e, 0, &desc.provider, kObs, 0);
  e->submit_tasks(e, 0, tasks.data(), kObs);
  e->run(e, 0);
  e->wait(e, 0);
  const kov::bench::CpuUse use;
  const std::int64_t p0 = g_passes.load();
  for (auto _ : state) {
    e->attach_provider(e, 0, &desc.provider, kObs, 0);
    e->submit_tasks(e, 0, tasks.data(), kObs);
    e->run(e, 0);
    e->wait(e, 0);
    e->collect(e, 0, 0, -1, slots.data());
    check = *slots[0]->sse;
    benchmark::DoNotOptimize(check);
  }
  use.report(state);
  state.counters["threads"] = threads;
  state.counters["passes"] =
      static_cast<double>(g_passes.load() - p0) / (kObs * static_cast<double>(state.iterations()));
  // The refit without observation 1: a, and the SSE over the other 1,999.
  state.counters["a_without_1"] = slots[0]->estimates[0];
  state.counters["sse_without_1"] = *slots[0]->sse;
  e->release(e);
}
BENCHMARK(BM_Jackknife)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- refits of large data sets ------------------------------------------------

// rate = vmax x / (k + x) at x in (0.02, 2]; each task's dependent values are
// the model's at (200, 0.1) plus noise of its own (a hash of the task and
// the observation), as a bootstrap sample's are; the data set holds x
// alone.
double noise(std::uint64_t task, std::uint64_t i) {
  std::uint64_t h = (task + 1) * 0x9E3779B97F4A7C15ull ^ (i + 1) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return 10.0 * (static_cast<double>(h >> 11) * 0x1p-53 - 0.5);
}

std::int32_t supply_sample(RefitDataRequest* rq) {
  auto* d = static_cast<Data*>(rq->context);
  for (std::int32_t j = 0; j < rq->count; ++j) {
    const auto i = static_cast<std::size_t>(rq->first + j);
    const double x = d->x[i];
    rq->buffer[j * rq->stride] = 200.0 * x / (0.1 + x) + noise(static_cast<std::uint64_t>(rq->task), i);
  }
  rq->served = rq->count;
  return 0;
}

void BM_RefitsPerObservation(benchmark::State& state) {
  host();
  const auto n = static_cast<std::int32_t>(state.range(0));
  const std::int32_t refits = std::max<std::int32_t>(2, 2000000 / n);
  Data data;
  data.x.resize(static_cast<std::size_t>(n));
  for (std::int32_t i = 0; i < n; ++i) data.x[static_cast<std::size_t>(i)] = 0.02 + 1.98 * (i + 1) / n;
  static HostExtension* ext = kov::make_refit_extension();
  auto* rx = static_cast<RefitExtension*>(ext);
  const std::string text = "MODEL.y= vmax*x/(k + x);  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  RefitEngineDescription desc;
  desc.thread_count = 1;
  desc.provider = {n, 8, &data, &read_records};
  desc.parameter_count = 2;
  desc.variable_count = 2;
  desc.program_text = text.c_str();
  desc.program_length = static_cast<std::int32_t>(text.size());
  desc.optimizer = &kCountedOptimizer;
  RefitEngine* e = rx->create_engine(rx, 0, &desc);
  const RefitParameterRecord params[2] = {{"vmax", 4, 0}, {"k", 1, 1}};
  const RefitVariableRecord vars[2] = {{kRefitSupplied, "y", 1, 1, 0, 8, 0, 0},
                                       {kRefitFromRecord, "x", 1, 1, 0, 8, 1, 0}};
  if (e == nullptr || e->set_parameters(e, 0, params, 2) != 0 || e->set_variables(e, 0, vars, 2) != 0) {
    state.SkipWithError("engine refused");
    return;
  }
  const std::vector<double> start = {200.0, 0.1};
  std::vector<RefitTask> tasks(static_cast<std::size_t>(refits));
  for (std::int32_t t = 0; t < refits; ++t) {
    RefitTask& k = tasks[static_cast<std::size_t>(t)];
    k.number = t;
    k.context = &data;
    k.data = &supply_sample;
    k.start = start.data();
    k.convergence = 1e-8;
    k.tolerance = 1.11e-12;
  }
  std::vector<const RefitResult*> slots(static_cast<std::size_t>(refits));
  // The first batch loads the records and starts the thread: once before
  // timing. The batches after it refit the same records, as a bootstrap's
  // batches of one BY group do.
  auto batch = [&] {
    e->submit_tasks(e, 0, tasks.data(), refits);
    e->run(e, 0);
    e->wait(e, 0);
    e->collect(e, 0, 0, -1, slots.data());
  };
  batch();
  const std::int64_t passes0 = g_passes.load();
  const double cpu0 = kov::bench::cpu_seconds(RUSAGE_SELF);
  rusage u0{};
  getrusage(RUSAGE_SELF, &u0);
  std::int32_t converged = 0;
  for (auto _ : state) {
    batch();
    for (const RefitResult* r : slots) converged += r->status == kRefitConverged ? 1 : 0;
  }
  rusage u1{};
  getrusage(RUSAGE_SELF, &u1);
  const double cpu = kov::bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  const double sys = static_cast<double>(u1.ru_stime.tv_sec - u0.ru_stime.tv_sec) +
                     1e-6 * static_cast<double>(u1.ru_stime.tv_usec - u0.ru_stime.tv_usec);
  const double done = static_cast<double>(refits) * static_cast<double>(state.iterations());
  const double passes = static_cast<double>(g_passes.load() - passes0);
  state.counters["cpu_ms_per_refit"] = 1e3 * cpu / done;
  state.counters["sys_ms_per_refit"] = 1e3 * sys / done;
  state.counters["passes_per_refit"] = passes / done;
  state.counters["ns_per_observation_pass"] = passes > 0 ? 1e9 * cpu / (passes * n) : 0.0;
  state.counters["converged"] = static_cast<double>(converged) / done;
  e->release(e);
}
BENCHMARK(BM_RefitsPerObservation)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
