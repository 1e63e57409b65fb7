#include "platform/core/thread_group.h"

#include <atomic>
#include <exception>
#include <new>

namespace kov {

namespace {

// Test faults: starts numbered from the call that set them.
std::atomic<unsigned> g_fail_from{0};   // 0: none
std::atomic<unsigned> g_fail_count{0};  // starts left to fail
std::atomic<unsigned> g_starts{0};      // starts since they were set

void fault_if_asked() {
  if (g_fail_from.load(std::memory_order_relaxed) == 0) return;
  const unsigned n = ++g_starts;
  if (n < g_fail_from.load()) return;
  unsigned left = g_fail_count.load();
  while (left > 0)
    if (g_fail_count.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
}

void* run_body(void* body) {
  // A thread's entry: what the body lets out ends this thread, not the
  // process.
  try {
    (*static_cast<const std::function<void()>*>(body))();
  } catch (...) {}
  return nullptr;
}

}  // namespace

std::size_t ThreadGroup::start_made(std::size_t count, std::unique_ptr<std::function<void()>> body) noexcept {
  std::size_t started = 0;
  pthread_attr_t attr;
  const bool attr_made = pthread_attr_init(&attr) == 0;
  try {
    if (!attr_made) throw std::bad_alloc();
    // Room first: once a thread runs, keeping it takes no memory.
    threads_.reserve(threads_.size() + count);
    bodies_.reserve(bodies_.size() + 1);
    void* shared = body.get();
    bodies_.push_back(std::move(body));
    if (stack_bytes_ > 0 && pthread_attr_setstacksize(&attr, stack_bytes_) != 0) throw std::bad_alloc();
    for (; started < count; ++started) {
      fault_if_asked();
      pthread_t t;
      if (pthread_create(&t, &attr, &run_body, shared) != 0) break;
      threads_.push_back(t);  // within the room reserved
    }
  } catch (...) {
    // No memory (or no thread) for the next start: those started run on.
  }
  if (attr_made) pthread_attr_destroy(&attr);
  return started;
}

void ThreadGroup::join() noexcept {
  for (pthread_t t : threads_) pthread_join(t, nullptr);
  threads_.clear();
  bodies_.clear();
}

namespace testing {

void fail_thread_starts(unsigned nth, unsigned count) {
  g_fail_from.store(0);
  g_starts.store(0);
  g_fail_count.store(count);
  if (count > 0) g_fail_from.store(nth == 0 ? 1 : nth);
}

}  // namespace testing

}  // namespace kov
