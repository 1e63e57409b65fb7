// What the numerical library needs of its host, in one place: the serial
// sweep service, the processor count, the clock, internal-error lines and
// the return code, the interrupt poll, the raise service, the second memory
// pool, and the thread-pool extension. Implemented on the host-service stubs in numeric_host.cpp.
#pragma once

#include <cstdint>

namespace kovdorv::numhost {

void serial_sweep(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double step_tol);
// The host's processor count, or 0 when it cannot be had.
std::int64_t cpu_count();
// The processors every pool of the module is sized from: cpu_count()
// within 1 and kMaxPoolThreads (1 when the count cannot be had).
std::int32_t processors();
double time_now();
void internal_error(const char* text);
void internal_error_int(const char* fmt, std::int64_t value);
void set_rc(int rc);
void poll();
void raise(std::uint32_t code, int nargs, const std::uint64_t* args);

// Blocks of the host's second pool, zero-filled; null when the pool cannot
// give them. give_back returns one (null does nothing).
void* pool_block(std::int64_t bytes);
void give_back(void* block);

// Thread pool. open_pool loads the extension and makes a pool of the given
// threads running worker(nullptr, item) for every queued item; it returns 0,
// 1 when the extension cannot be loaded, 2 when no pool can be made.
using PoolWorker = int (*)(void*, void*);
int open_pool(void** extension, void** pool, int threads, PoolWorker worker);
int enqueue(void* pool, void* item);
// Waits until every queued item has run; 0 on success. Resets the pool.
int wait_drained(void* pool);
void close_pool(void** extension, void** pool);

}  // namespace kovdorv::numhost
