// The scheduling of an engine (engine.h): loading the records, borrowing
// the pool, and the workers taking tasks from the queued batches.
#include "platform/refit/engine.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/core/guarded.h"
#include "platform/core/host.h"
#include "platform/refit/engine_counters.h"
#include "platform/refit/worker_pools.h"

namespace kov::refit {
namespace {

constexpr std::int32_t kReadChunk = 1024;  // records per read request

}  // namespace

Engine::~Engine() { give_back_refit_pool(pool); }

Batch& Engine::filling_batch() {
  if (filling == nullptr) {
    filling = collected != nullptr ? std::move(collected) : std::make_unique<Batch>();
    filling->tasks.clear();
    filling->taken = filling->finished = 0;
  }
  return *filling;
}

bool Engine::busy() {
  std::lock_guard<std::mutex> lock(mutex);
  return !queued.empty();
}

void Engine::take_provider(const kovdorv::RefitDataProvider& p) {
  provider = p;
  records_loaded = false;
  outside.clear();
  if (p.outside == nullptr) return;
  for (std::int32_t i = 0; i < p.record_count; ++i)
    if (((p.outside[i / 8] >> (7 - i % 8)) & 1u) != 0) outside.push_back(i);
}

std::int32_t Engine::load_records() {
  try {
    return read_all_records() ? 0 : kovdorv::kRefitRefused;
  } catch (const std::bad_alloc&) {
    records.clear();
    records.shrink_to_fit();
    record_count = 0;
    return kovdorv::kRefitNoMemory;
  }
}

bool Engine::read_all_records() {
  records.clear();
  record_count = 0;
  const std::int64_t size = provider.record_size;
  if (provider.read == nullptr || size < 0) return false;
  // The records are held once, here: reserved whole, never regrown. The
  // next batch of a group brings the same records again: they are read into
  // the memory they took, and only a larger set takes other memory (the old
  // given back first).
  const std::size_t bytes =
      static_cast<std::size_t>(std::max(provider.record_count, 0)) * static_cast<std::size_t>(size);
  if (records.capacity() < bytes) {
    records.shrink_to_fit();
    records.reserve(bytes);
  }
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

bool Engine::open_pool() {
  if (pool != nullptr) return true;
  pool = borrow_refit_pool(threads, &run_worker);
  if (pool == nullptr) return false;
  try {
    workers.resize(static_cast<std::size_t>(threads));
  } catch (const std::bad_alloc&) {
    give_back_refit_pool(pool);
    pool = nullptr;
    return false;
  }
  for (WorkerSlot& w : workers) w.engine = this;
  return true;
}

void Engine::run_tasks(WorkerSlot& w) {
  const std::int64_t cpu0 = thread_cpu_ns();
  run_tasks_counted(w);
  add_worker_cpu(thread_cpu_ns() - cpu0);
}

// Under the mutex: the oldest queued batch with a task left to take.
Batch* Engine::next_batch_with_tasks() {
  for (const auto& q : queued)
    if (q->taken < q->tasks.size()) return q.get();
  return nullptr;
}

void Engine::run_tasks_counted(WorkerSlot& w) {
  if (w.bound.instance == nullptr && !w.unusable) {
    try {
      w.bound.bind(compiled);
    } catch (...) {
      w.bound = BoundInstance{};
      w.unusable = true;  // the other workers take its tasks
    }
  }
  std::unique_lock<std::mutex> lock(mutex);
  while (!w.unusable) {
    // Released, or the step interrupted: the tasks no worker took fail.
    if (stopping.load(std::memory_order_relaxed) || Host::interrupt_pending()) {
      stop_untaken_tasks();
      break;
    }
    Batch* b = next_batch_with_tasks();
    if (b == nullptr) break;
    const std::size_t t = b->taken++;
    // The records and the provider stay as they are while a batch is queued
    // (attach_provider refuses a busy engine); a worker that finds nothing to
    // take must not read them, since the next provider may be attached then.
    const RecordSet set{records, outside, record_count, provider.record_size};
    lock.unlock();
    run_task(w, set, b->tasks[t], b->outcomes[t]);
    lock.lock();
    if (++b->finished == b->tasks.size()) changed.notify_all();
  }
  w.queued = false;
  if (--active == 0) fail_untaken_tasks();
  changed.notify_all();
}

void Engine::run_task(WorkerSlot& w, const RecordSet& set, const TaskCopy& task, TaskOutcome& out) noexcept {
  const GuardOutcome g = guarded([&] {
    TaskRun run(compiled, *description.optimizer, w.bound, w.arrays, set, task, stopping);
    run.run(out);
  });
  if (g.escaped == Escaped::nothing) return;
  Host* const current = Host::current();
  if (g.escaped == Escaped::memory ||
      (g.escaped == Escaped::unwound && current != nullptr && current->shortfall() > 0)) {
    out.result.status = kovdorv::kRefitNoMemoryForTask;
  } else if (g.escaped == Escaped::unwound) {
    out.result.status = kovdorv::kRefitStopped;  // an interrupt, which the step reports
  } else {
    // Not an ordinary failed refit: the engine broke, and says how.
    out.result.status = kovdorv::kRefitNotComputable;
    if (Host* host = current) try {
        host->internal_error(std::string("a refit task ended by an exception: ") + g.what);
      } catch (const std::bad_alloc&) {
        host->internal_error("a refit task ended by an exception");
      }
  }
  // No estimates: the caller reads missing values.
  out.result.count = 0;
  out.estimates.clear();
}

// Under the mutex: the tasks no worker took end with `status`, at their
// start values (without estimates when there is no memory for them).
void Engine::end_untaken_tasks(std::int32_t status) {
  for (const auto& q : queued) {
    for (std::size_t t = q->taken; t < q->tasks.size(); ++t) {
      TaskOutcome& o = q->outcomes[t];
      o.result.status = status;
      if (status == kovdorv::kRefitStopped) o.result.count = 0;
      try {
        o.estimates = q->tasks[t].start;
        o.estimates.resize(compiled.params.size(), 0.0);
      } catch (const std::bad_alloc&) {
        o.estimates.clear();
      }
    }
    q->finished += q->tasks.size() - q->taken;
    q->taken = q->tasks.size();
  }
}

void Engine::fail_untaken_tasks() { end_untaken_tasks(kovdorv::kRefitNoWorker); }

void Engine::stop_untaken_tasks() {
  end_untaken_tasks(kovdorv::kRefitStopped);
  changed.notify_all();
}

void Engine::slots_to_queue(std::vector<WorkerSlot*>& out) {
  std::size_t untaken = 0;
  for (const auto& q : queued) untaken += q->tasks.size() - q->taken;
  out.clear();
  for (WorkerSlot& w : workers) {
    if (active >= std::min<std::size_t>(workers.size(), untaken)) break;
    if (w.queued || w.unusable) continue;
    w.queued = true;
    ++active;
    out.push_back(&w);
  }
}

int Engine::run_worker(void*, void* item) {
  auto* w = static_cast<WorkerSlot*>(item);
  w->engine->run_tasks(*w);
  return 0;
}

}  // namespace kov::refit
