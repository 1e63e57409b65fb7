// An engine's state and its scheduling of tasks on the thread pool.
//
// A run pulls the provider's records serially, then runs the tasks on a
// thread pool the engine borrows for its life (worker_pools.h): one queued
// item per worker, which takes tasks in turn, from the oldest batch first,
// and runs them on its own program instance. A batch run while another
// still runs is queued behind it, so the workers go on to it without
// waiting. The contract's operations (refit_engine.cpp) drive it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "module/abi/refit_engine.h"
#include "module/abi/thread_pool_ext.h"
#include "platform/refit/compiled_program.h"
#include "platform/refit/task_run.h"

namespace kov::refit {

struct Engine;

// One queued item per worker. The worker's thread makes the instance on its
// first run, so that the cells every pass writes lie in that thread's memory
// and share no cache line with another worker's.
struct alignas(64) WorkerSlot {
  Engine* engine = nullptr;
  BoundInstance bound;
  TaskArrays arrays;      // kept from task to task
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
  CompiledProgram compiled;
  std::int32_t threads = 1;

  std::vector<unsigned char> records;
  std::int64_t record_count = 0;
  bool records_loaded = false;
  // The records that run outside every task's sums (the provider's
  // `outside` bits), ascending.
  std::vector<std::int32_t> outside;

  // A batch is submitted into `filling`, run (queued behind the batches
  // still running), waited for (oldest first) and then `collected` until
  // the next submission or wait. These lines, written at every task, share
  // none with what the passes read (the records, the compiled program).
  alignas(64) std::unique_ptr<Batch> filling;
  std::unique_ptr<Batch> collected;
  std::deque<std::unique_ptr<Batch>> queued;
  std::mutex mutex;  // queued, the batches' counters, the slots' queued flags, active
  std::condition_variable changed;
  std::size_t active = 0;             // worker items queued or running
  std::atomic<bool> stopping{false};  // released: no task starts, and a running one stops at its next pass

  alignas(64) std::int64_t caller_cpu0 = 0, wall0 = 0;  // since the engine last became busy
  kovdorv::ThreadPool* pool = nullptr;                  // borrowed at the first run (worker_pools.h)
  std::vector<WorkerSlot> workers;

  ~Engine();  // the pool drained: release waits before it deletes

  // The batch that submissions go to: the collected one when there is one
  // (its results are given up, and its arrays keep their capacity).
  Batch& filling_batch();
  bool busy();
  // The provider of the next runs, with its `outside` bits copied; its
  // records are loaded at the next run.
  void take_provider(const kovdorv::RefitDataProvider& p);
  // Pulls every record through the provider's read callback, in order: 0,
  // or kRefitRefused (the reader failed) or kRefitNoMemory.
  std::int32_t load_records();
  // Borrows the pool and makes the worker slots, at the first run.
  bool open_pool();
  // Runs tasks of the queued batches until none is left to take, then ends
  // the item. The last item to end fails the tasks no worker could take.
  void run_tasks(WorkerSlot& w);
  // Under the mutex, with no item queued: tasks that no worker could take
  // (none could make its instance) fail with kRefitNoWorker, at their start
  // values.
  void fail_untaken_tasks();
  // Under the mutex: the tasks no worker took yet end stopped, at their
  // start values.
  void stop_untaken_tasks();
  // Under the mutex: the slots to queue so that up to `threads` items run
  // while tasks are left to take, into `out` (which has room for every
  // worker: nothing here allocates).
  void slots_to_queue(std::vector<WorkerSlot*>& out);
  // The pool's worker: runs the tasks of the slot queued as `item`.
  static int run_worker(void*, void* item);

 private:
  bool read_all_records();
  void run_tasks_counted(WorkerSlot& w);
  // One task on the worker's program instance. A refit that runs out of
  // memory (its passes, the optimiser's work space) ends with
  // kRefitNoMemoryForTask and the worker goes on: nothing it throws leaves
  // the worker's thread, whose items the engine counts.
  void run_task(WorkerSlot& w, const RecordSet& set, const TaskCopy& task, TaskOutcome& out) noexcept;
  Batch* next_batch_with_tasks();
  void end_untaken_tasks(std::int32_t status);
};

}  // namespace kov::refit
