// The jackknife of a three-parameter exponential decay on 2,000 observations
// (2,000 leave-one-out refits) on the refit engine, with one thread and with
// every core:
//   bench_refit --benchmark_filter=Jackknife
// The speed-up on every core is the ratio of the two rows' times on a quiet
// machine. On a shared one the threads wait for cores: the counters
// cpu_per_wall and work_over_span (bench/cpu_use.h) show how many cores the
// run kept busy and what it would gain with a core per thread. The peer loop
// of nls refits in R on the same data is bench/refit_jackknife.R.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/cpu_use.h"
#include "module/optim/refit_optimizer.h"
#include "platform/refit/refit_engine.h"

namespace {

using namespace kovdorv;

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

void BM_Jackknife(benchmark::State& state) {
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
  desc.optimizer = refit_optimizer();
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
  }
  std::vector<const RefitResult*> slots(kObs);
  double check = 0;
  // The first batch compiles the program and starts the threads: once before timing.
  e->attach_provider(e, 0, &desc.provider, kObs, 0);
  e->submit_tasks(e, 0, tasks.data(), kObs);
  e->run(e, 0);
  e->wait(e, 0);
  const kov::bench::CpuUse use;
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
  // The refit without observation 1: a, and the SSE over the other 1,999.
  state.counters["a_without_1"] = slots[0]->estimates[0];
  state.counters["sse_without_1"] = *slots[0]->sse;
  e->release(e);
}
BENCHMARK(BM_Jackknife)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
