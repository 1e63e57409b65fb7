// Thread pools of the refit engines, kept for the life of the process.
//
// Starting and joining threads costs the caller up to milliseconds (every
// new stack is mapped and every old one unmapped, with a TLB flush on each
// processor the process runs on). An engine therefore borrows a pool of
// parked threads when it first runs and gives it back when it is released;
// the next engine, in this step or a later one, borrows it again. A pool is
// lent to one engine at a time, so an engine's items never queue behind
// another engine's and the pool's drain signal stays the engine's own.
//
//   ThreadPool* pool = borrow_refit_pool(threads, &worker);  // drained, >= threads threads
//   ... queue at most `threads` items at a time, wait for the drain, reset ...
//   give_back_refit_pool(pool);                               // drained and reset
#pragma once

#include "module/abi/thread_pool_ext.h"

namespace kov {

// An idle pool of at least `threads` threads that runs `worker`: the
// smallest such pool given back earlier, or a new one of `threads` threads.
// Null when a new pool cannot be made.
kovdorv::ThreadPool* borrow_refit_pool(int threads, kovdorv::ThreadPoolWorker worker);

// Gives a borrowed pool back, drained (no item queued or running) and reset.
void give_back_refit_pool(kovdorv::ThreadPool* pool);

// Ends the threads of every idle pool; the next borrower starts new ones.
void end_idle_refit_pools();

}  // namespace kov
