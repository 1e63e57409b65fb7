// The thread-pool extension "qzfent": a fixed set of std::thread workers
// that run queued items, and the drain signal with its wait.
//
// A pool runs every queued item exactly once as worker(nullptr, item), on one
// of its threads. signal_when_drained gives the signal as soon as every item
// queued so far has finished (at once when none is pending); reset readies
// the pool for the next round; shutdown lets the queued items finish and
// joins the threads.
//
// Drain signals are made by kernel entry host_kernel_event_create on a wait
// block (see drain_event_create below) and waited for with host_kernel_wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "module/abi/host_records.h"
#include "module/abi/thread_pool_ext.h"

namespace kov {

// A signal object: given once, waited for by one or more threads.
struct DrainSignal : kovdorv::HostSignal {
  DrainSignal();
  void give();
  void wait();
  std::mutex mutex;
  std::condition_variable cv;
  bool given = false;
};

// A new extension object (release frees it); null never.
kovdorv::HostExtension* make_thread_pool_extension();

// Entries for the kernel-service table and the wait services.
kovdorv::HostSignal* drain_event_create(kovdorv::KernelServices* svc, kovdorv::HostWaitBlock* wait, int64_t zero1,
                                        int64_t zero2);
int32_t drain_wait_init(kovdorv::HostSignalRecord* record, kovdorv::HostWaitBlock* wait);
int32_t drain_wait(int64_t zero, int32_t count, int32_t one, kovdorv::HostWaitBlock* const* waits);

// Thread creation fails in pools made after this is set (failure-path tests).
void set_thread_pool_creation_fails(bool fails);
// Every second item queued is refused (from the first call after this is
// set), until it is cleared (failure-path tests).
void set_thread_pool_enqueue_fails(bool fails);

}  // namespace kov
