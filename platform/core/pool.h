// Tracked memory pools of the host.
//
// Every block a pool hands out is recorded in the pool, so the pool can be
// released as a whole, a block given back to the wrong pool is caught instead
// of corrupting another pool, and what a step failed to get is counted.
// Threads may take and give back blocks at once (the refit workers each take
// a block for every refit): the records are spread over shards by address,
// each under a lock of its own, and the memory itself is got and freed
// outside every lock.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace kov {

// Flags of an allocation request. Bit 0x2 asks for zero-filled memory (the
// module's 0x3006); without it (0x3004, 0x2004) the contents are the caller's
// to set, and we fill them with a NaN pattern so reliance on zeroes shows up.
inline constexpr uint32_t kPoolZeroFill = 0x2;
inline constexpr uint64_t kPoolJunkPattern = 0xFFF8DEADBEEFDEADULL;

// What a pool reports to its owner: a request it could not meet, and a misuse
// (double free, foreign pointer, wrong pool) that it refused to act on.
struct PoolEvents {
  std::function<void(std::size_t bytes)> shortfall;
  std::function<void(const std::string& what)> misuse;
};

class Pool {
 public:
  explicit Pool(std::string name, PoolEvents events = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Null when the request cannot be met (after reporting the shortfall).
  void* allocate(std::size_t size, uint32_t flags);
  // False (and a misuse report) when `p` is not a live block of this pool.
  bool release(void* p);
  // Frees every live block; the pool stays usable.
  void release_all();

  // Fault injection for tests: requests that would take the live bytes above
  // `bytes` fail. SIZE_MAX (the default) means no limit.
  void set_limit(std::size_t bytes);
  // Fault injection for tests: the next request of exactly `bytes` bytes
  // fails (once); 0 clears it.
  void fail_next_request_of(std::size_t bytes);

  const std::string& name() const { return name_; }
  std::size_t live_blocks() const;
  std::size_t live_bytes() const;
  bool owns(const void* p) const;

  // The pool that holds `p`, or null; used to tell a wrong-pool free from a
  // foreign pointer.
  static Pool* owner_of(const void* p);

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::mutex mutex;
    std::unordered_map<void*, std::size_t> live;  // block -> bytes
  };
  // The shard that records `p`.
  static std::size_t shard_of(const void* p);
  // Counts `bytes` as live unless that takes the live bytes above the limit.
  bool reserve(std::size_t bytes);

  std::string name_;
  PoolEvents events_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> live_bytes_{0};
  std::atomic<std::size_t> limit_{SIZE_MAX};
  std::atomic<std::size_t> fail_size_{0};
};

}  // namespace kov
