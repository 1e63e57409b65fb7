#include "platform/core/large_pages.h"

#include "platform/core/processors.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

namespace kov {

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Fresh blocks faulted in ahead of their first writer, on a thread of their
// own: the system clears each fresh page when it is first touched, and a
// column of a million values filled row by row on the step's thread would
// wait for every clearing in turn. The thread asks the system to fault the
// pages in (MADV_POPULATE_WRITE, which leaves a page already there as it
// is), a huge page at a time, taking the waiting blocks in turn, since their
// writers fill them side by side. A writer that comes first faults its page
// in itself, as without the thread. A block is forgotten before it is
// unmapped, kept or moved, after the piece in hand, so that no range is
// faulted in once it is no longer the block's.
class FreshPages {
 public:
  void add(char* at, std::size_t bytes) {
    if (!on_.load(std::memory_order_relaxed) || bytes < kAheadFrom) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!works_) return;
    try {
      if (!thread_.joinable()) thread_ = std::thread([this] { work(); });
      blocks_.push_back(Block{at, at + bytes});
    } catch (...) {  // no thread or no room: the writers fault the pages in
      return;
    }
    ready_.notify_one();
  }
  void forget(void* at, std::size_t bytes) {
    char* const from = static_cast<char*>(at);
    char* const to = from + bytes;
    std::unique_lock<std::mutex> lock(mutex_);
    if (blocks_.empty() && piece_ == nullptr) return;
    std::erase_if(blocks_, [&](const Block& b) { return b.next < to && from < b.end; });
    idle_.wait(lock, [&] { return piece_ == nullptr || !(piece_ < to && from < piece_end_); });
  }
  void set(bool on) { on_.store(on, std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kAheadFrom = std::size_t{4} << 20;
  struct Block {
    char* next;  // the first page not yet asked for
    char* end;
  };
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t turn = 0;; ++turn) {
      ready_.wait(lock, [this] { return !blocks_.empty(); });
      Block& b = blocks_[turn % blocks_.size()];
      piece_ = b.next;
      piece_end_ = std::min(b.end, b.next + kHugePage);
      b.next = piece_end_;
      if (b.next == b.end) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(turn % blocks_.size()));
      lock.unlock();
      const bool done = ::madvise(piece_, static_cast<std::size_t>(piece_end_ - piece_), MADV_POPULATE_WRITE) == 0;
      lock.lock();
      piece_ = nullptr;
      idle_.notify_all();
      // A system without the advice (before Linux 5.14) refuses it at once:
      // the writers fault their pages in.
      if (!done && errno == EINVAL) {
        works_ = false;
        blocks_.clear();
      }
    }
  }

  std::atomic<bool> on_{machine_processors() > 1};
  std::mutex mutex_;
  std::condition_variable ready_, idle_;
  std::vector<Block> blocks_;
  char* piece_ = nullptr;  // the range being faulted in, unlocked
  char* piece_end_ = nullptr;
  bool works_ = true;
  std::thread thread_;
};

// Never destroyed: its thread waits for blocks until the process ends.
FreshPages& fresh_pages() {
  static FreshPages* fresh = new FreshPages;
  return *fresh;
}

void* map_fresh(std::size_t mapped) {
  void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the block works the same.
  ::madvise(m, mapped, MADV_HUGEPAGE);
  return m;
}

// Blocks given back and still mapped. A kept block waits poisoned under the
// address checker, so a reader of a block after its release is caught as a
// use after free, and a block handed out again is filled with ones there, so
// that code counting on the zeroes of fresh pages shows up in the tests.
class KeptBlocks {
 public:
  // A block of `mapped` bytes: cut from the smallest kept block that holds
  // it (the rest stays kept), else gathered from the largest kept blocks that
  // fit in it side by side, moved into one fresh mapping (only the pages
  // they leave are fresh); null when nothing is kept.
  void* take(std::size_t mapped) {
    std::vector<Block> parts;
    void* p = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto best = blocks_.end();
      for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
        if (it->bytes >= mapped && (best == blocks_.end() || it->bytes < best->bytes)) best = it;
      if (best != blocks_.end()) {
        p = best->at;
        kept_ -= mapped;
        if (best->bytes == mapped) blocks_.erase(best);
        else *best = Block{static_cast<char*>(p) + mapped, best->bytes - mapped};
      } else {
        parts = take_parts(mapped);
      }
    }
    if (p == nullptr && !parts.empty()) p = gather(mapped, parts);
    if (p != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(p, mapped);
#if defined(__SANITIZE_ADDRESS__)
      std::memset(p, 0xFF, mapped);
#endif
    }
    return p;
  }
  // False when keeping the block would pass kKeptHugePages.
  bool keep(void* p, std::size_t mapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kept_ + mapped > kKeptHugePages) return false;
    try {
      blocks_.push_back(Block{p, mapped});
    } catch (const std::bad_alloc&) {
      return false;
    }
    kept_ += mapped;
    ASAN_POISON_MEMORY_REGION(p, mapped);
    return true;
  }
  std::size_t kept() {
    std::lock_guard<std::mutex> lock(mutex_);
    return kept_;
  }
  void unmap_all() noexcept {
    std::vector<Block> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(blocks_);
      kept_ = 0;
    }
    for (const Block& b : gone) unmap(b);
  }

 private:
  struct Block {
    void* at;
    std::size_t bytes;
  };
  // The largest kept blocks that fit side by side in `mapped` bytes, out of
  // the kept ones (every kept block is smaller than `mapped`).
  std::vector<Block> take_parts(std::size_t mapped) {
    std::vector<Block> parts;
    try {
      parts.reserve(blocks_.size());
    } catch (const std::bad_alloc&) {
      return parts;
    }
    std::sort(blocks_.begin(), blocks_.end(), [](const Block& a, const Block& b) { return a.bytes > b.bytes; });
    std::size_t room = mapped;
    auto stays = blocks_.begin();
    for (const Block& b : blocks_) {
      if (b.bytes <= room) {
        parts.push_back(b);
        room -= b.bytes;
        kept_ -= b.bytes;
      } else {
        *stays++ = b;
      }
    }
    blocks_.erase(stays, blocks_.end());
    return parts;
  }

  // A fresh mapping of `mapped` bytes whose first pages are those of
  // `parts`, moved there (page tables move; no page is copied or cleared).
  // A part that cannot be moved is given back and its place stays fresh.
  static void* gather(std::size_t mapped, const std::vector<Block>& parts) {
    char* to = nullptr;
    try {
      to = static_cast<char*>(map_fresh(mapped));
    } catch (const std::bad_alloc&) {
      for (const Block& b : parts) unmap(b);
      return nullptr;
    }
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); at += parts[i].bytes, ++i) {
      const Block& b = parts[i];
      ASAN_UNPOISON_MEMORY_REGION(b.at, b.bytes);
      if (::mremap(b.at, b.bytes, b.bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to + at) != MAP_FAILED) continue;
      // The destination may be gone already: map it afresh.
      ::munmap(b.at, b.bytes);
      if (::mmap(to + at, b.bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
          MAP_FAILED) {
        ::munmap(to, mapped);
        for (std::size_t j = i + 1; j < parts.size(); ++j) unmap(parts[j]);
        return nullptr;
      }
    }
    return to;
  }

  static void unmap(const Block& b) {
    ASAN_UNPOISON_MEMORY_REGION(b.at, b.bytes);
    ::munmap(b.at, b.bytes);
  }

  std::mutex mutex_;
  std::vector<Block> blocks_;
  std::size_t kept_ = 0;
};

// Blocks mapped ahead, several in one mapping, for the columns of a table
// whose rows are announced (map_blocks_ahead): handed out whole, by their
// size, where a block would otherwise be mapped on its own. Untouched, they
// take no memory; those no column took are unmapped at the step's end.
class AheadBlocks {
 public:
  void add(char* at, std::size_t each, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      blocks_.reserve(blocks_.size() + count);
    } catch (const std::bad_alloc&) {
      ::munmap(at, each * count);
      return;
    }
    for (std::size_t k = 0; k < count; ++k) blocks_.push_back(Block{at + k * each, each});
  }
  void* take(std::size_t mapped) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
      if (it->bytes != mapped) continue;
      void* p = it->at;
      blocks_.erase(it);
      return p;
    }
    return nullptr;
  }
  void unmap_all() noexcept {
    std::vector<Block> gone;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone.swap(blocks_);
    }
    for (const Block& b : gone) ::munmap(b.at, b.bytes);
  }

 private:
  struct Block {
    char* at;
    std::size_t bytes;
  };
  std::mutex mutex_;
  std::vector<Block> blocks_;
};

// Never destroyed, as the kept blocks.
AheadBlocks& ahead_blocks() {
  static AheadBlocks* ahead = new AheadBlocks;
  return *ahead;
}

thread_local bool keeps_blocks = true;

// Never destroyed: blocks may be given back while the process ends.
KeptBlocks& kept_blocks() {
  static KeptBlocks* kept = new KeptBlocks;
  return *kept;
}

}  // namespace

void* map_huge_pages(std::size_t bytes) {
  const std::size_t mapped = whole_huge_pages(bytes);
  if (void* p = kept_blocks().take(mapped)) return p;
  if (void* p = ahead_blocks().take(mapped)) return p;
  return map_fresh(mapped);
}

void map_blocks_ahead(std::size_t bytes, std::size_t count) {
  const std::size_t each = whole_huge_pages(bytes);
  if (count == 0 || each == 0 || count > SIZE_MAX / each) return;
  try {
    ahead_blocks().add(static_cast<char*>(map_fresh(each * count)), each, count);
  } catch (const std::bad_alloc&) {  // each block is mapped when it is wanted
  }
}

void fault_in_ahead(void* block, std::size_t bytes) {
  if (block != nullptr) fresh_pages().add(static_cast<char*>(block), bytes);
}

void unmap_huge_pages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  fresh_pages().forget(block, whole_huge_pages(bytes));
  if (!keeps_blocks || !kept_blocks().keep(block, whole_huge_pages(bytes))) ::munmap(block, whole_huge_pages(bytes));
}

void unmap_huge_pages_now(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  fresh_pages().forget(block, whole_huge_pages(bytes));
  ::munmap(block, whole_huge_pages(bytes));
}

void unmap_huge_pages_at_once_on_this_thread() { keeps_blocks = false; }

void fault_fresh_pages_ahead(bool on) { fresh_pages().set(on); }

void unmap_kept_huge_pages() noexcept {
  kept_blocks().unmap_all();
  ahead_blocks().unmap_all();
}

std::size_t kept_huge_page_bytes() { return kept_blocks().kept(); }

}  // namespace kov
