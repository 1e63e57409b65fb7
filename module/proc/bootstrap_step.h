// BOOTSTRAP's state for the step, shared by its sources: bootstrap_run.cpp
// (the entry points), bootstrap_data_set.cpp (the BOOT data set),
// bootstrap_samples.cpp (the samples' uniforms) and bootstrap_group.cpp (the
// run of one BY group, in its two builds).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "module/abi/bootstrap_stats.h"
#include "module/abi/dataset_records.h"
#include "module/abi/record_store.h"
#include "module/abi/refit_engine.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/refit_group.h"
#include "module/proc/refit_program.h"
#include "module/resample/bootstrap_request.h"
#include "module/resample/bootstrap_sample.h"
#include "module/rng/random_stream.h"

namespace kovdorv {

struct FitResults;
struct StepRun;

// What lives from the set-up to the end of the step.
struct BootstrapStep {
  BootstrapRequest request;
  RandomStream stream;
  RefitExtension* refit = nullptr;
  RecordStoreService* records = nullptr;
  TableExtension* tables = nullptr;
  BootstrapStatsExtension* stats = nullptr;
  TableLibrary* library = nullptr;
  RefitEngine* engine = nullptr;
  RefitProgram program;  // the refit program and the records' layout
  RefitBounds bounds;    // BOUNDS as the engine's constraints
  // BOOT data set: the writer and the cells it reads.
  TransferMap* writer = nullptr;
  double cell_index = 0, cell_seed = 0, cell_sse = 0;
  std::vector<double> cell_values;
  // The current group's results, read by the parameter estimates and the graphs.
  BootstrapGroupResults results;
  // Switched off for the rest of the step by a group whose run failed or was interrupted.
  bool off = false;

  ~BootstrapStep() {
    if (engine != nullptr) engine->release(engine);
    if (library != nullptr) library->release(library);
    if (records != nullptr) records->release(records);
  }
};

// ---- the BOOT data set (bootstrap_data_set.cpp) -----------------------------------

// BY variables, _BOOT_INDEX_, _SEED_, _SSE_, one variable per parameter.
// Nonzero (message given) when it cannot be made.
int32_t create_boot_data_set(const StepRun& run, BootstrapStep& b);
// One row per sample, in sample order: index, seed, SSE, estimates.
void write_boot_rows(const StepRun& run, BootstrapStep& b, const std::vector<std::vector<double>>& rows);

// ---- the samples' uniforms (bootstrap_samples.cpp) --------------------------------

// A sample's uniforms, drawn again by its refit: the stream as it stood at
// the sample's first uniform, and a cursor through the sample's block. A
// task runs on one engine thread at a time, so its cursor needs no lock.
struct alignas(64) SampleStream {
  RngStream start;
  RngStream cursor;
  std::int64_t position = 0;  // the cursor's next uniform in the block
  bool bad_uniform = false;   // a uniform drawn again was not in (0, 1)
};

// The samples of one batch: the seed recorded for each and where its
// uniforms start in the stream. The uniforms themselves are not kept: each
// refit draws its sample's again (n or 2n doubles a batch would otherwise
// hold per sample).
struct SampleBatch {
  std::int32_t count = 0;
  bool bad_uniform = false;  // a uniform drawn for the batch was not in (0, 1)
  std::vector<std::int32_t> seeds;
  std::unique_ptr<SampleStream[]> streams;
  BootstrapSampleData data;
};

// Room for `size` samples and the batch's `draw`; throws std::bad_alloc.
void reserve_batch(SampleBatch& batch, std::int32_t size);

// Draws `count` samples from sample `first` (0-based) on: for each in turn
// its recorded seed, then its d n uniforms (skipped here, after the stream is
// noted at the first of them).
void draw_batch(BootstrapStep& b, std::int32_t first, std::int32_t count, SampleBatch& batch);

// After the batch's refits are collected: whether a uniform drawn for it, or
// again by one of its refits, was not a number in (0, 1) (a generator that
// has failed), whose samples mean nothing.
bool batch_drew_bad_uniform(const SampleBatch& batch);

// ---- one group (bootstrap_group.cpp) ----------------------------------------------

// The group's bootstrap, in the build chosen for the process
// (use_wide_builds()); the generic and the AVX2 builds are the same source
// with the same results.
void bootstrap_group(StepRun& run, BootstrapStep& b, const FitResults& results);
void bootstrap_group_generic(StepRun& run, BootstrapStep& b, const FitResults& results);
void bootstrap_group_wide(StepRun& run, BootstrapStep& b, const FitResults& results);

}  // namespace kovdorv
