// Cost of calling a host service through its stub (slot lookup, used-byte
// mark, typed forwarding), against a direct call of the same function. The
// stubs sit on per-observation paths (record reads, program execution), so
// the lookup must stay a few loads.
#include <benchmark/benchmark.h>

#include "module/abi/host_services.h"
#include "module/abi/host_test_double.h"

namespace {

int32_t counter = 0;
int32_t read_next(kovdorv::IoControl*) { return ++counter; }
int32_t msg_put(int32_t, int32_t, const kovdorv::HostArg* args, int32_t n) {
  benchmark::DoNotOptimize(args);
  return n;
}

void BM_DirectCall(benchmark::State& state) {
  auto* volatile fn = &read_next;
  for (auto _ : state) benchmark::DoNotOptimize(fn(nullptr));
}
BENCHMARK(BM_DirectCall);

void BM_StubCall(benchmark::State& state) {
  kovdorv::testing::FakeHost host;
  host.on<kovdorv::KOV_SVC_host_ds_read_next>([](kovdorv::IoControl* io) { return read_next(io); });
  for (auto _ : state) benchmark::DoNotOptimize(kovdorv::host_ds_read_next(nullptr));
}
BENCHMARK(BM_StubCall);

// A formatted call with four arguments of mixed kinds, served by a plain function.
void BM_FormattedStubCall(benchmark::State& state) {
  kovdorv::testing::FakeHost host;
  host.on<kovdorv::KOV_SVC_host_msg_put>(&msg_put);
  const char* name = "theta";
  for (auto _ : state) benchmark::DoNotOptimize(kovdorv::host_msg_put(305, 110, int64_t{5}, name, 2.5, 7));
}
BENCHMARK(BM_FormattedStubCall);

}  // namespace

BENCHMARK_MAIN();
