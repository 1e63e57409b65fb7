#include "platform/ext/thread_pool.h"

#include <atomic>
#include <deque>
#include <exception>
#include <new>
#include <vector>

#include "module/abi/thread_count.h"
#include "platform/core/guarded.h"
#include "platform/core/host.h"
#include "platform/core/thread_group.h"

namespace kov {
namespace {

std::atomic<bool> g_creation_fails{false};
std::atomic<bool> g_enqueue_fails{false};
std::atomic<std::int64_t> g_enqueue_calls{0};

struct Pool : kovdorv::ThreadPool {
  kovdorv::ThreadPoolWorker worker = nullptr;
  std::mutex mutex;
  std::condition_variable work_cv;
  std::deque<void*> queue;
  int64_t pending = 0;  // queued or running
  bool stopping = false;
  DrainSignal* drained = nullptr;
  ThreadGroup threads{kWorkerStackBytes};

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping and nothing left
      void* item = queue.front();
      queue.pop_front();
      lock.unlock();
      // The thread's entry: nothing the worker throws ends the process; the
      // item counts as done, so that the drain signal still comes. The
      // worker must catch its own failures (memory among them): one that
      // comes here is the module's fault, said as an internal error.
      const GuardOutcome g = guarded([&] { worker(nullptr, item); });
      // (The host's own jump to a recovery point it has already said.)
      if (g.escaped == Escaped::memory || g.escaped == Escaped::other)
        if (Host* host = Host::current())
          host->internal_error(g.escaped == Escaped::memory
                                   ? "a task of the thread pool let a failed allocation through"
                                   : "a task of the thread pool ended by an exception");
      lock.lock();
      if (--pending == 0 && drained != nullptr) {
        DrainSignal* s = drained;
        drained = nullptr;
        s->give();
      }
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    work_cv.notify_all();
    threads.join();
  }
};

int32_t pool_enqueue(kovdorv::ThreadPool* self, void* item, int64_t, int64_t, int64_t) {
  auto* p = static_cast<Pool*>(self);
  if (g_enqueue_fails.load() && g_enqueue_calls.fetch_add(1) % 2 == 1) return 1;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->stopping) return 1;
    try {
      p->queue.push_back(item);
    } catch (const std::bad_alloc&) {
      return 1;  // refused: no memory for its place in the queue
    }
    ++p->pending;
  }
  p->work_cv.notify_one();
  return 0;
}

int32_t pool_signal_when_drained(kovdorv::ThreadPool* self, kovdorv::HostSignal* signal) {
  auto* p = static_cast<Pool*>(self);
  auto* s = static_cast<DrainSignal*>(signal);
  if (s == nullptr) return 1;
  std::lock_guard<std::mutex> lock(p->mutex);
  if (p->drained != nullptr) return 1;
  if (p->pending == 0) {
    s->give();
  } else {
    p->drained = s;
  }
  return 0;
}

int32_t pool_reset(kovdorv::ThreadPool* self) {
  auto* p = static_cast<Pool*>(self);
  std::lock_guard<std::mutex> lock(p->mutex);
  p->drained = nullptr;
  return 0;
}

int32_t pool_shutdown(kovdorv::ThreadPool* self, int64_t, int64_t, int64_t) {
  static_cast<Pool*>(self)->stop();
  return 0;
}

void pool_destroy(kovdorv::ThreadPool* self) {
  auto* p = static_cast<Pool*>(self);
  p->stop();
  delete p;
}

kovdorv::ThreadPool* create_pool(kovdorv::ThreadPoolExtension*, const kovdorv::ThreadPoolDescription* d, int64_t,
                                 int64_t) {
  if (d == nullptr || d->worker == nullptr || d->threads < 1 || d->threads > kovdorv::kMaxPoolThreads) return nullptr;
  if (g_creation_fails.load()) return nullptr;
  auto* p = new (std::nothrow) Pool();
  if (p == nullptr) return nullptr;
  p->vodrelEnque = &pool_enqueue;
  p->signal_when_drained = &pool_signal_when_drained;
  p->reset = &pool_reset;
  p->shutdown = &pool_shutdown;
  p->destroy = &pool_destroy;
  p->worker = d->worker;
  // As many of the threads as can be started (their stacks under an
  // address-space limit, memory for their state) run the queued items, in
  // turn; none at all leaves no pool.
  if (p->threads.start(static_cast<std::size_t>(d->threads), [p] { p->run(); }) == 0) {
    pool_destroy(p);
    return nullptr;
  }
  return p;
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::ThreadPoolExtension*>(self); }

}  // namespace

DrainSignal::DrainSignal() {
  destroy = [](kovdorv::HostSignal* self) { delete static_cast<DrainSignal*>(self); };
}

void DrainSignal::give() {
  // Notified under the lock: the waiter may destroy the signal as soon as it
  // can take the lock again, and give() must not touch it after that.
  std::lock_guard<std::mutex> lock(mutex);
  given = true;
  cv.notify_all();
}

void DrainSignal::wait() {
  std::unique_lock<std::mutex> lock(mutex);
  cv.wait(lock, [&] { return given; });
}

kovdorv::HostExtension* make_thread_pool_extension() {
  auto* ext = new kovdorv::ThreadPoolExtension();
  ext->release = &release_extension;
  ext->name = u"qzfent";
  ext->tvdlCreate = &create_pool;
  return ext;
}

kovdorv::HostSignal* drain_event_create(kovdorv::KernelServices*, kovdorv::HostWaitBlock* wait, int64_t, int64_t) {
  if (wait == nullptr) return nullptr;
  auto* s = new (std::nothrow) DrainSignal();
  if (s == nullptr) return nullptr;
  wait->signal = s;
  return s;
}

int32_t drain_wait_init(kovdorv::HostSignalRecord* record, kovdorv::HostWaitBlock* wait) {
  if (wait == nullptr) return 1;
  wait->record = record;
  wait->signal = nullptr;
  return 0;
}

int32_t drain_wait(int64_t, int32_t count, int32_t, kovdorv::HostWaitBlock* const* waits) {
  for (int32_t i = 0; i < count; ++i) {
    if (waits[i] == nullptr || waits[i]->signal == nullptr) return 1;
    static_cast<DrainSignal*>(waits[i]->signal)->wait();
  }
  return 0;
}

void set_thread_pool_creation_fails(bool fails) { g_creation_fails.store(fails); }

void set_thread_pool_enqueue_fails(bool fails) {
  g_enqueue_calls.store(0);
  g_enqueue_fails.store(fails);
}

}  // namespace kov
