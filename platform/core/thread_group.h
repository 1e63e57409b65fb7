// Threads started together for one piece of work, as many as can be had.
//
// Where the process starts helper threads (the thread pools' workers, the
// data-set writer's formatters, the graph drawing and thinning threads) it
// asks for up to N and goes on with those that start: a thread whose stack
// or state cannot be had (an address-space limit, memory that ran out, the
// system's thread limit) is one fewer, never the end of the process. The
// group takes room for every thread it is asked for before it starts any,
// catches any failure of a start, and joins its threads on every path (its
// destructor joins what is still running; the owner first tells the work
// to end).
//
//   ThreadGroup helpers(kWorkerStack);
//   const std::size_t started = helpers.start(n, [&] { work(); });
//   work();            // the caller's share: all of it when none started
//   helpers.join();
//
// Each kind of thread gets the stack it needs (`stack_bytes`): under a
// limit on the address space every stack counts whole, touched or not.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace kov {

// Stacks of the kinds of helper threads. None recurses as deep as its
// input: they run loops over records, rows and points, with their work
// arrays on the heap. The sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_THREAD_GROUP_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_THREAD_GROUP_LARGE_FRAMES 1
#endif
#endif
#if defined(KOV_THREAD_GROUP_LARGE_FRAMES)
inline constexpr std::size_t kStackScale = 8;
#else
inline constexpr std::size_t kStackScale = 1;
#endif
// The workers of the thread pools (refits, the threaded sweep): the model
// program's instance and one optimiser's iteration at a time.
inline constexpr std::size_t kWorkerStackBytes = kStackScale * (std::size_t{512} << 10);
// The data-set writer's formatters and its sync thread.
inline constexpr std::size_t kWriterStackBytes = kStackScale * (std::size_t{512} << 10);
// The graph drawing threads and the scatter thinning helpers (a drawing's
// layout and sorting; the SVG text goes to the heap).
inline constexpr std::size_t kDrawingStackBytes = kStackScale * (std::size_t{2} << 20);

class ThreadGroup {
 public:
  // Threads with stacks of `stack_bytes` (0: the process's default).
  explicit ThreadGroup(std::size_t stack_bytes = 0) : stack_bytes_(stack_bytes) {}
  ~ThreadGroup() { join(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts up to `count` more threads, each running `body` (copied once for
  // them all); how many started. Never throws: a start that fails ends the
  // starting, and the threads started before it run on (none when the copy
  // of `body` cannot be had). An exception that `body` lets out ends its
  // thread only.
  template <class Body>
  std::size_t start(std::size_t count, Body&& body) noexcept {
    if (count == 0) return 0;
    std::unique_ptr<std::function<void()>> made;
    try {
      made = std::make_unique<std::function<void()>>(std::forward<Body>(body));
    } catch (...) {
      return 0;
    }
    return start_made(count, std::move(made));
  }

  // Waits for every thread started so far to end; the group is empty then.
  void join() noexcept;

  std::size_t size() const { return threads_.size(); }
  bool empty() const { return threads_.empty(); }

 private:
  std::size_t start_made(std::size_t count, std::unique_ptr<std::function<void()>> body) noexcept;

  std::size_t stack_bytes_;
  std::vector<pthread_t> threads_;
  std::vector<std::unique_ptr<std::function<void()>>> bodies_;
};

namespace testing {
// Makes thread starts fail in the whole process: the `nth` start from now
// (1: the next) and every one after it, `count` of them in all (0: clears).
// A failed start throws std::bad_alloc where a start takes its memory, as a
// failed allocation would.
void fail_thread_starts(unsigned nth, unsigned count);
}  // namespace testing

}  // namespace kov
