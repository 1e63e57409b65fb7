/*
 * Hands out malloc blocks against one shared byte count. A request reserves its bytes, gets the
 * memory and is then recorded in the shard its address picks; a failure on the way undoes the
 * earlier steps and reports the shortfall. Giving a block back starts with the record, so just one
 * thread can win the right to free it. Where both locks are needed the registry's is taken before
 * a shard's, and the event handlers run with neither held.
 */
#include "platform/core/pool.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sstream>

namespace kov {
namespace {

// Every live pool, so a free into the wrong pool can name the right one.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
// Built on first use inside the Pool constructor, so a pool with static lifetime finds the set
// ready and is destroyed before it.
std::set<Pool*>& registry() {
  static std::set<Pool*> pools;
  return pools;
}

std::string describe(const void* p) {
  std::ostringstream s;
  s << p;
  return s.str();
}

}  // namespace

Pool::Pool(std::string name, PoolEvents events) : name_(std::move(name)), events_(std::move(events)) {
  std::lock_guard lock(registry_mutex());
  registry().insert(this);
}

Pool::~Pool() {
  {
    // The pool leaves the registry before its blocks go, so owner_of cannot come upon a pool that
    // is being torn down.
    std::lock_guard lock(registry_mutex());
    registry().erase(this);
  }
  release_all();
}

std::size_t Pool::shard_of(const void* p) {
  // The top bits of the address's product with a large odd constant: blocks
  // next to each other land in different shards.
  const auto a = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ULL) >> 60) % kShards;
}

bool Pool::reserve(std::size_t bytes) {
  const std::size_t limit = limit_.load(std::memory_order_relaxed);
  std::size_t live = live_bytes_.load(std::memory_order_relaxed);
  do {
    // Testing `bytes` first keeps `limit - bytes` from wrapping. With limit 100 and 60 live, 41 is
    // refused (60 > 59) and 40 passes (60 > 60 is false). A failed exchange reloads `live`, so the
    // test is made again on the fresh count.
    if (limit != SIZE_MAX && (bytes > limit || live > limit - bytes)) return false;
  } while (!live_bytes_.compare_exchange_weak(live, live + bytes, std::memory_order_relaxed));
  return true;
}

void* Pool::allocate(std::size_t size, uint32_t flags) {
  // A request for 0 bytes takes 1, so it too gets a block that can be recorded and released; the
  // shortfall report still gives the size asked for.
  std::size_t bytes = size == 0 ? 1 : size;
  // The injected fault takes the request of its size once, whichever
  // thread makes it.
  std::size_t faulted = bytes;
  // A mismatch overwrites `faulted` with the stored size, which is why `bytes` is not passed
  // itself.
  const bool fault = fail_size_.load(std::memory_order_relaxed) != 0 && fail_size_.compare_exchange_strong(faulted, 0);
  void* p = nullptr;
  if (!fault && reserve(bytes)) {
    p = std::malloc(bytes);
    if (p) try {
        Shard& s = shards_[shard_of(p)];
        std::lock_guard lock(s.mutex);
        s.live.emplace(p, bytes);
      } catch (const std::bad_alloc&) {
        // No room to record the block: it is not given.
        std::free(p);
        p = nullptr;
      }
    if (!p) live_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
  if (!p) {
    if (events_.shortfall) events_.shortfall(size);
    return nullptr;
  }
  if (flags & kPoolZeroFill) {
    std::memset(p, 0, bytes);
  } else {
    auto* b = static_cast<unsigned char*>(p);
    for (std::size_t i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(kPoolJunkPattern >> (8 * (i % 8)));
  }
  return p;
}

bool Pool::release(void* p) {
  if (!p) return true;
  std::size_t bytes = 0;
  bool live = false;
  {
    Shard& s = shards_[shard_of(p)];
    std::lock_guard lock(s.mutex);
    auto it = s.live.find(p);
    if (it != s.live.end()) {
      bytes = it->second;
      // The record must go before the memory is freed: malloc may hand the same address to another
      // thread at once, and its emplace would meet the old entry.
      s.live.erase(it);
      live = true;
    }
  }
  if (live) {
    // No longer recorded, so no other release can reach it.
    live_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
    std::free(p);
    return true;
  }
  if (events_.misuse) {
    // The shard lock is released by now; owner_of locks the same shard of this pool again through
    // owns.
    Pool* other = owner_of(p);
    if (other)
      events_.misuse("block " + describe(p) + " of pool '" + other->name() + "' was given back to pool '" + name_ +
                     "'");
    else
      events_.misuse("pool '" + name_ + "' was given back " + describe(p) +
                     ", which is not one of its blocks (freed twice, or never allocated)");
  }
  return false;
}

void Pool::release_all() {
  for (Shard& s : shards_) {
    std::size_t bytes = 0;
    {
      std::lock_guard lock(s.mutex);
      for (auto& [p, size] : s.live) {
        // Freed under the shard lock, so a thread that gets this address again cannot record it
        // until the old records are cleared.
        std::free(p);
        bytes += size;
      }
      s.live.clear();
    }
    live_bytes_.fetch_sub(bytes, std::memory_order_relaxed);
  }
}

void Pool::set_limit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }

void Pool::fail_next_request_of(std::size_t bytes) { fail_size_.store(bytes, std::memory_order_relaxed); }

std::size_t Pool::live_blocks() const {
  std::size_t blocks = 0;
  for (const Shard& s : shards_) {
    std::lock_guard lock(s.mutex);
    blocks += s.live.size();
  }
  return blocks;
}

std::size_t Pool::live_bytes() const { return live_bytes_.load(std::memory_order_relaxed); }

bool Pool::owns(const void* p) const {
  const Shard& s = shards_[shard_of(p)];
  std::lock_guard lock(s.mutex);
  return s.live.count(const_cast<void*>(p)) != 0;
}

Pool* Pool::owner_of(const void* p) {
  std::lock_guard lock(registry_mutex());
  for (Pool* pool : registry())
    if (pool->owns(p)) return pool;
  return nullptr;
}

}  // namespace kov
