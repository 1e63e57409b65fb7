#include "platform/core/large_stack.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

namespace kov {

namespace {

// A thread with a large stack that runs one job at a time and then waits,
// parked, for the next. Its stack stays mapped, with the pages earlier jobs
// touched, so a step does not pay again for mapping, faulting in and
// unmapping half a gigabyte of address space.
struct StackThread {
  std::size_t bytes = 0;
  std::mutex mutex;
  std::condition_variable cv;
  const std::function<void()>* work = nullptr;  // the job, until it is done
  std::exception_ptr error;
};

void* serve(void* arg) {
  auto* t = static_cast<StackThread*>(arg);
  std::unique_lock<std::mutex> lock(t->mutex);
  for (;;) {
    t->cv.wait(lock, [&] { return t->work != nullptr; });
    const std::function<void()>* work = t->work;
    lock.unlock();
    std::exception_ptr error;
    try {
      (*work)();
    } catch (...) {
      error = std::current_exception();
    }
    lock.lock();
    t->error = error;
    t->work = nullptr;
    t->cv.notify_all();
  }
}

// The parked threads, never destroyed: they wait for jobs until the process
// ends, and stay reachable for the leak checker.
struct Parked {
  std::mutex mutex;
  std::vector<StackThread*> idle;  // room for every thread made: parking one takes no memory
  std::size_t made = 0;
};

Parked& parked() {
  static Parked* p = new Parked();
  return *p;
}

StackThread* take_thread(std::size_t bytes) {
  Parked& p = parked();
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    for (std::size_t i = 0; i < p.idle.size(); ++i)
      if (p.idle[i]->bytes == bytes) {
        StackThread* t = p.idle[i];
        p.idle.erase(p.idle.begin() + static_cast<std::ptrdiff_t>(i));
        return t;
      }
  }
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    try {
      p.idle.reserve(p.made + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  auto* t = new (std::nothrow) StackThread();
  if (t == nullptr) return nullptr;
  t->bytes = bytes;
  pthread_attr_t attr;
  pthread_t thread;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    started = pthread_attr_setstacksize(&attr, bytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, serve, t) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete t;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(p.mutex);
  ++p.made;
  return t;
}

}  // namespace

void run_on_large_stack(const std::function<void()>& work, std::size_t bytes) {
  StackThread* t = nullptr;
  try {
    t = take_thread(bytes);
  } catch (const std::bad_alloc&) {
    // No memory to keep threads: the calling thread's stack it is.
  }
  if (t == nullptr) {
    work();
    return;
  }
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(t->mutex);
    t->work = &work;
    t->cv.notify_all();
    t->cv.wait(lock, [&] { return t->work == nullptr; });
    error = t->error;
    t->error = nullptr;
  }
  {
    Parked& p = parked();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.idle.push_back(t);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace kov
