// The host serves one processor count (`--threads`, else the machine's) and
// every pool of a step is sized from it: the refit engine and the threaded
// sweep.
#include <gtest/gtest.h>

#include <algorithm>

#include "module/abi/thread_count.h"
#include "module/numeric/sweep.h"
#include "module/proc/front_end.h"
#include "platform/core/processors.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

TEST(ProcessorCount, EveryPoolIsSizedFromTheThreadsOption) {
  struct Case {
    int threads;      // --threads
    double nthreads;  // NTHREADS= of the step
    int refit, sweep;
  } cases[] = {
      {1, 8, 1, 1},  // --threads 1: one thread in every pool
      {2, 8, 2, 2},
      {8, 4, 4, 8},
      // More than one pool runs: the host serves no more than that, where
      // the refit engine asked for them all and got no threads at all.
      {5000, 5000, kMaxPoolThreads, kMaxPoolThreads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    kov::testing::ScopedHost host;
    host->nv().set_cpu_count(c.threads);
    EXPECT_EQ(host->nv().cpu_count(), std::min(c.threads, kMaxPoolThreads));
    EXPECT_EQ(kov::served_processors(c.threads), std::min(c.threads, kMaxPoolThreads));

    ProcOptions proc;
    proc.nthreads = {true, c.nthreads, {}};
    const int32_t refit = refit_thread_count(proc);
    // The engine's own rule, given what the step hands it.
    EXPECT_EQ(threads_within(refit, refit_processors()), c.refit);
    EXPECT_EQ(refit, c.refit);

    EXPECT_EQ(sweep_threads(-1), c.sweep);
  }
}

}  // namespace
}  // namespace kovdorv
