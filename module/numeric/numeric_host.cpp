/*
 * Forwards the numerical library's requests to the host's services and hides the host's types
 * behind plain integers and void pointers. Service tables and entries that may be absent are
 * tested before use, and the caller then gets a fallback or failure result. The thread pool calls
 * share two handles kept by the caller and run in the order open_pool, enqueue, wait_drained,
 * close_pool.
 */
#include "module/numeric/numeric_host.h"

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/abi/thread_count.h"
#include "module/abi/thread_pool_ext.h"
#include "module/numeric/blas_guard.h"

namespace kovdorv::numhost {
namespace {

constexpr char16_t kCpuCount[] = u"host.cpucount";
constexpr char16_t kPoolName[] = u"qzfent";

ThreadPool* as_pool(void* p) { return static_cast<ThreadPool*>(p); }

}  // namespace

void serial_sweep(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double step_tol) {
  // The service takes 32-bit sizes, so k and n must fit in an int32_t.
  host_num_sweep(A, static_cast<int32_t>(k), static_cast<int32_t>(n), status, work, step_tol);
}

std::int64_t cpu_count() {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->qzNameValueGet == nullptr) return 0;
  int64_t value = 0;
  int64_t size = sizeof value;
  // The name length is counted in char16_t units without the terminator: host.cpucount occupies 28
  // bytes, which gives 28 / 2 - 1 = 13.
  const int32_t st =
      ks->qzNameValueGet(ks, kCpuCount, static_cast<int32_t>(sizeof kCpuCount / 2 - 1), NV_TYPE_INT64, &value, &size);
  return st == 0 ? value : 0;
}

std::int32_t processors() { return pool_processors(cpu_count()); }

double time_now() { return host_time_now(); }

// The text goes in as an argument, not as the format, so a percent sign in it is printed as it
// stands.
void internal_error(const char* text) { host_internal_error("%s", text); }

// The value is narrowed to 32 bits, so fmt must hold one conversion for an int32_t.
void internal_error_int(const char* fmt, std::int64_t value) { host_internal_error(fmt, static_cast<int32_t>(value)); }

void set_rc(int rc) { host_rc_set(rc, 0); }

void poll() { host_sweep_step_done(); }

void raise(std::uint32_t code, int nargs, const std::uint64_t* args) {
  KernelServices* ks = kernel_services;
  // Without a raise service the fault is dropped silently and the caller carries on with its own
  // result.
  if (ks == nullptr || ks->raise == nullptr || ks->raise->host_kernel_raise == nullptr) return;
  ks->raise->host_kernel_raise(code, 0, static_cast<uint32_t>(nargs), args, kRaiseTag);
}

void* pool_block(std::int64_t bytes) { return host_mem_alloc(second_pool(), bytes, MEM_ZEROED); }

// Names the same pool as pool_block, so only blocks obtained there may be passed in.
void give_back(void* block) { host_mem_free(second_pool(), block, MEM_FREE_SECOND, MEM_FREE_KIND); }

int open_pool(void** extension, void** pool, int threads, PoolWorker worker) {
  KernelServices* ks = kernel_services;
  HostExtension* ext = nullptr;
  if (ks != nullptr && ks->qzExtensionLoad != nullptr) {
    ext = ks->qzExtensionLoad(ks, kPoolName, static_cast<int32_t>(sizeof kPoolName / 2 - 1), 0);
  }
  *extension = ext;
  // The extension handle is stored before either failure return, so after a result of 2 close_pool
  // can still release it. On a result of 1 the pool handle is not written and keeps the caller's
  // value.
  if (ext == nullptr) return 1;
  auto* tp = static_cast<ThreadPoolExtension*>(ext);
  ThreadPoolDescription desc{};
  desc.threads = threads;
  desc.max_threads = threads;
  desc.one = 1;
  desc.worker = worker;
  desc.flags = THREAD_POOL_FLAGS;
  ThreadPool* p = tp->tvdlCreate != nullptr ? tp->tvdlCreate(tp, &desc, 0, 0) : nullptr;
  *pool = p;
  return p == nullptr ? 2 : 0;
}

// Gives -1 when there is no pool to queue on, and otherwise the pool's own status.
int enqueue(void* pool, void* item) {
  ThreadPool* p = as_pool(pool);
  if (p == nullptr || p->vodrelEnque == nullptr) return -1;
  return p->vodrelEnque(p, item, 0, 0, 0);
}

int wait_drained(void* pool) {
  ThreadPool* p = as_pool(pool);
  KernelServices* ks = kernel_services;
  if (p == nullptr || ks == nullptr || ks->host_kernel_event_create == nullptr) return -1;
  HostSignalRecord record{};
  HostWaitBlock block{};
  // The block must be set up before the event is created on it. Both live on this stack frame,
  // which stays valid because the function does not return until the wait is over.
  host_kernel_wait_init(&record, &block);
  HostSignal* signal = ks->host_kernel_event_create(ks, &block, 0, 0);
  if (signal == nullptr) return -1;
  // If the pool refuses the signal, nothing would ever end the wait, so the event is destroyed and
  // the call fails here.
  if (p->signal_when_drained(p, signal) != 0) {
    if (signal->destroy != nullptr) signal->destroy(signal);
    return -1;
  }
  HostWaitBlock* list[1] = {&block};
  host_kernel_wait(0, 1, 1, list);
  if (signal->destroy != nullptr) signal->destroy(signal);
  if (p->reset != nullptr) p->reset(p);
  return 0;
}

// The pool goes first, because its functions come from the extension released after it. Clearing
// both handles makes a second call do nothing.
void close_pool(void** extension, void** pool) {
  if (ThreadPool* p = as_pool(*pool)) {
    if (p->shutdown != nullptr) p->shutdown(p, 0, 0, 0);
    if (p->destroy != nullptr) p->destroy(p);
  }
  *pool = nullptr;
  if (auto* ext = static_cast<HostExtension*>(*extension)) {
    if (ext->release != nullptr) ext->release(ext);
  }
  *extension = nullptr;
}

}  // namespace kovdorv::numhost
