// The host serves one processor count (`--threads`, else the machine's) and
// every pool of a step is sized from it: the refit engine, the threaded sweep
// and the spool writers of large output data sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "module/abi/thread_count.h"
#include "module/numeric/sweep.h"
#include "module/proc/front_end.h"
#include "platform/core/processors.h"
#include "platform/data/csv.h"
#include "platform/data/library.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

namespace fs = std::filesystem;

TEST(ProcessorCount, EveryPoolIsSizedFromTheThreadsOption) {
  const fs::path dir = fs::temp_directory_path() / ("kov-processors-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    int threads;      // --threads
    double nthreads;  // NTHREADS= of the step
    int refit, sweep;
    unsigned writers;
  } cases[] = {
      {1, 8, 1, 1, 1},  // --threads 1: one thread in every pool
      {2, 8, 2, 2, 1},
      {8, 4, 4, 8, 3},
      // More than one pool runs: the host serves no more than that, where
      // the refit engine asked for them all and got no threads at all.
      {5000, 5000, kMaxPoolThreads, kMaxPoolThreads, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    kov::testing::ScopedHost host;
    host->nv().set_cpu_count(c.threads);
    host->settings().out_dir = dir.string();
    EXPECT_EQ(host->nv().cpu_count(), std::min(c.threads, kMaxPoolThreads));
    EXPECT_EQ(kov::served_processors(c.threads), std::min(c.threads, kMaxPoolThreads));

    ProcOptions proc;
    proc.nthreads = {true, c.nthreads, {}};
    const int32_t refit = refit_thread_count(proc);
    // The engine's own rule, given what the step hands it.
    EXPECT_EQ(threads_within(refit, refit_processors()), c.refit);
    EXPECT_EQ(refit, c.refit);

    EXPECT_EQ(sweep_threads(-1), c.sweep);

    kov::CollectingReporter reporter;
    kov::DataLibrary library(kov::step_data_options(host.host()), reporter);
    std::string text = "a\n";
    for (int r = 0; r < 50; ++r) text += std::to_string(r) + "\n";
    kov::Table t = kov::parse_csv(text, "rows");
    t.name = "rows";
    t.path = (dir / "rows.csv").string();
    kov::OutputSpool spool;
    ASSERT_TRUE(library.spill(t, spool)) << spool.why;
    ASSERT_NE(spool.writer, nullptr);
    EXPECT_EQ(spool.writer->workers(), c.writers);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kovdorv
