// Module-wide globals: written once by mcn_main at load, read without locks
// for the life of the module.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"

namespace kovdorv {

extern HostContext* host_context;        // read by every service stub
extern void* host_load_data;             // mcn_main's second argument; kept, never read
extern uint32_t host_cpu_features;       // copy of the host's processor-feature word
extern KernelServices* kernel_services;  // the host's kernel-service table

// Accessors that encode how the host context leads to the session records;
// every part of the module goes through them.

// The current session, or null when the host says there is none.
inline HostSession* current_session() {
  const HostContext* c = host_context;
  if (c == nullptr || c->no_session != 0) return nullptr;
  return c->session;
}

// The running step's record, or null without a session.
inline StepRecord* step_record() {
  HostSession* s = current_session();
  return s != nullptr ? s->step : nullptr;
}

// The owner handle of the session (services that ask for an owner), or null.
inline HostOwner* owner_handle() {
  HostSession* s = current_session();
  return s != nullptr ? s->owner : nullptr;
}

// The main pool: nearly every allocation of the module.
inline MemoryPool* main_pool() { return host_context != nullptr ? host_context->main_pool : nullptr; }

// The second pool: the context's while a session exists, else the owner's.
inline MemoryPool* second_pool() {
  const HostContext* c = host_context;
  if (c == nullptr) return nullptr;
  if (c->no_session == 0) return c->second_pool;
  HostSession* s = c->session;
  return (s != nullptr && s->owner != nullptr) ? s->owner->pool : nullptr;
}

// Owner of the interrupt handler: none without a session, else the context's
// handler-owner record when it has one, else the session's own word.
inline void* handler_owner() {
  const HostContext* c = host_context;
  if (c == nullptr || c->no_session != 0) return nullptr;
  if (c->handler_owner_record != nullptr) return c->handler_owner_record[0];
  return c->session != nullptr ? c->session->handler_owner : nullptr;
}

// Pool operations with the conventions of the module: a missing pool or entry
// gives null (allocation) or does nothing (free).
inline void* host_mem_alloc(MemoryPool* pool, int64_t size, uint32_t flags) {
  if (pool == nullptr || pool->allocate == nullptr || size < 0) return nullptr;
  return pool->allocate(pool, size, flags);
}
inline void host_mem_free(MemoryPool* pool, void* block, int32_t word, int32_t kind = MEM_FREE_KIND) {
  if (pool == nullptr || pool->free == nullptr || block == nullptr) return;
  pool->free(pool, block, word, kind);
}

}  // namespace kovdorv
