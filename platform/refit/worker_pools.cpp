/*
 * Keeps one process-wide list of thread pools behind a mutex, each entry marked lent or idle.
 * Borrowing searches that list first and creates a pool only when no idle one fits, entering it
 * already marked as lent. Giving back just clears the mark, so the threads stay parked for a later
 * borrower. Ending idle pools takes them off the list under the lock and destroys them after it is
 * released.
 */
#include "platform/refit/worker_pools.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ext/thread_pool.h"

namespace kov {
namespace {

struct Pooled {
  kovdorv::ThreadPool* pool = nullptr;
  int threads = 0;
  kovdorv::ThreadPoolWorker worker = nullptr;
  bool lent = false;
};

struct Pools {
  std::mutex mutex;
  kovdorv::HostExtension* extension = nullptr;
  std::vector<Pooled> pools;
};

// Never destroyed: parked threads may outlive every static destructor, and
// the pools stay reachable for the leak checker.
Pools& pools() {
  static Pools* p = new Pools();
  return *p;
}

}  // namespace

kovdorv::ThreadPool* borrow_refit_pool(int threads, kovdorv::ThreadPoolWorker worker) {
  if (threads < 1 || worker == nullptr) return nullptr;
  Pools& p = pools();
  std::lock_guard<std::mutex> lock(p.mutex);
  Pooled* best = nullptr;
  // With idle pools of 8 and 4 threads for this worker, a request for 3 gets the 4; the strict
  // comparison keeps the earlier of two equal sizes.
  for (Pooled& q : p.pools)
    if (!q.lent && q.worker == worker && q.threads >= threads && (best == nullptr || q.threads < best->threads))
      best = &q;
  if (best != nullptr) {
    best->lent = true;
    return best->pool;
  }
  if (p.extension == nullptr) {
    try {
      p.extension = make_thread_pool_extension();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  auto* ext = static_cast<kovdorv::ThreadPoolExtension*>(p.extension);
  kovdorv::ThreadPoolDescription d{};
  d.threads = threads;
  d.max_threads = threads;
  d.worker = worker;
  d.flags = kovdorv::THREAD_POOL_FLAGS;
  kovdorv::ThreadPool* pool = ext->tvdlCreate(ext, &d, 0, 0);
  if (pool == nullptr) return nullptr;
  try {
    p.pools.push_back({pool, threads, worker, true});
  } catch (const std::bad_alloc&) {
    // No entry was added, so nothing could find this pool later to end its threads.
    pool->destroy(pool);
    return nullptr;
  }
  return pool;
}

void give_back_refit_pool(kovdorv::ThreadPool* pool) {
  if (pool == nullptr) return;
  Pools& p = pools();
  std::lock_guard<std::mutex> lock(p.mutex);
  for (Pooled& q : p.pools)
    if (q.pool == pool) q.lent = false;
}

void end_idle_refit_pools() {
  Pools& p = pools();
  std::vector<kovdorv::ThreadPool*> ending;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (const Pooled& q : p.pools)
      if (!q.lent) ending.push_back(q.pool);
    std::erase_if(p.pools, [](const Pooled& q) { return !q.lent; });
  }
  // Already off the list, these pools can't be borrowed again, so other callers need not wait on
  // the mutex while they end.
  for (kovdorv::ThreadPool* pool : ending) pool->destroy(pool);
}

}  // namespace kov
