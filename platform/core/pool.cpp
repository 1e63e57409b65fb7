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
    std::lock_guard lock(registry_mutex());
    registry().erase(this);
  }
  release_all();
}

void* Pool::allocate(std::size_t size, uint32_t flags) {
  std::size_t bytes = size == 0 ? 1 : size;
  void* p = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (fail_size_ != 0 && bytes == fail_size_) fail_size_ = 0;
    else if (limit_ == SIZE_MAX || (bytes <= limit_ && live_bytes_ <= limit_ - bytes)) p = std::malloc(bytes);
    if (p) try {
        live_.emplace(p, bytes);
        live_bytes_ += bytes;
      } catch (const std::bad_alloc&) {
        // No room to record the block: it is not given.
        std::free(p);
        p = nullptr;
      }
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
  {
    std::lock_guard lock(mutex_);
    auto it = live_.find(p);
    if (it != live_.end()) {
      live_bytes_ -= it->second;
      live_.erase(it);
      std::free(p);
      return true;
    }
  }
  if (events_.misuse) {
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
  std::lock_guard lock(mutex_);
  for (auto& [p, size] : live_) std::free(p);
  live_.clear();
  live_bytes_ = 0;
}

void Pool::set_limit(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  limit_ = bytes;
}

void Pool::fail_next_request_of(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  fail_size_ = bytes;
}

std::size_t Pool::live_blocks() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t Pool::live_bytes() const {
  std::lock_guard lock(mutex_);
  return live_bytes_;
}

bool Pool::owns(const void* p) const {
  std::lock_guard lock(mutex_);
  return live_.count(const_cast<void*>(p)) != 0;
}

Pool* Pool::owner_of(const void* p) {
  std::lock_guard lock(registry_mutex());
  for (Pool* pool : registry())
    if (pool->owns(p)) return pool;
  return nullptr;
}

}  // namespace kov
