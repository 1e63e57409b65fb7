#include "platform/core/large_pages.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kov {

namespace {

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
  return map_fresh(mapped);
}

void unmap_huge_pages(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!keeps_blocks || !kept_blocks().keep(block, whole_huge_pages(bytes))) ::munmap(block, whole_huge_pages(bytes));
}

void unmap_huge_pages_now(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, whole_huge_pages(bytes));
}

void unmap_huge_pages_at_once_on_this_thread() { keeps_blocks = false; }

void unmap_kept_huge_pages() noexcept { kept_blocks().unmap_all(); }

std::size_t kept_huge_page_bytes() { return kept_blocks().kept(); }

}  // namespace kov
