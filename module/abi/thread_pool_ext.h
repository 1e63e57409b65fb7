// The host's thread-pool extension ("qzfent") as the module sees it.
//
// The module loads the extension through the kernel-service table, makes one
// pool per threaded sweep with tvdlCreate, queues work items, asks for a
// signal once every queued item has run, waits for it, and resets the pool
// for the next step. Each queued item is run exactly once, on some pool
// thread, as worker(nullptr, item).
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

using ThreadPoolWorker = int (*)(void* ignored, void* item);

// The flags word of every pool description (high bit set, nothing else).
inline constexpr uint32_t THREAD_POOL_FLAGS = 0x80000000u;

// The 104-byte description handed to tvdlCreate.
struct ThreadPoolDescription {
  int64_t threads = 0;
  int64_t max_threads = 0;
  int64_t one = 1;
  ThreadPoolWorker worker = nullptr;
  int64_t zero1 = 0;
  int64_t zero2 = 0;
  uint32_t flags = 0;  // THREAD_POOL_FLAGS
  uint8_t rest[52] = {};
};
static_assert(sizeof(ThreadPoolDescription) == 104);

struct ThreadPool {
  // Queues one item; 0 when accepted.
  int32_t (*vodrelEnque)(ThreadPool* self, void* item, int64_t zero1, int64_t zero2, int64_t zero3) = nullptr;
  // Gives `signal` once every item queued so far has run; 0 when accepted.
  int32_t (*signal_when_drained)(ThreadPool* self, HostSignal* signal) = nullptr;
  // Prepares the pool for the next round of items.
  int32_t (*reset)(ThreadPool* self) = nullptr;
  // Stops the threads after the queued items have run.
  int32_t (*shutdown)(ThreadPool* self, int64_t zero1, int64_t zero2, int64_t zero3) = nullptr;
  void (*destroy)(ThreadPool* self) = nullptr;
};

struct ThreadPoolExtension : HostExtension {
  // A new pool, or null when it cannot be made.
  ThreadPool* (*tvdlCreate)(ThreadPoolExtension* self, const ThreadPoolDescription* description, int64_t zero1,
                            int64_t zero2) = nullptr;
};

}  // namespace kovdorv
