#include "platform/core/large_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace kov {

void* map_huge_pages(std::size_t bytes) {
  const std::size_t mapped = whole_huge_pages(bytes);
  if (mapped == 0 || mapped > SIZE_MAX - kHugePage) throw std::bad_alloc();
  // A huge page backs only a whole 2 MB-aligned range: one page more is
  // mapped, and what lies outside the aligned block is unmapped again.
  void* m = ::mmap(nullptr, mapped + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  char* const start = static_cast<char*>(m);
  char* const block = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(m) + kHugePage - 1) & ~(kHugePage - 1));
  const std::size_t before = static_cast<std::size_t>(block - start);
  if (before > 0) ::munmap(start, before);
  ::munmap(block + mapped, kHugePage - before);
  // Advice only: without huge pages the block works the same.
  ::madvise(block, mapped, MADV_HUGEPAGE);
  return block;
}

void unmap_huge_pages(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, whole_huge_pages(bytes));
}

void advise_huge_pages(void* start, std::size_t bytes) noexcept {
  const auto from = (reinterpret_cast<std::uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(kHugePage - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace kov
