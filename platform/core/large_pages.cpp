#include "platform/core/large_pages.h"

#include <sys/mman.h>

#include <new>

namespace kov {

void* map_huge_pages(std::size_t bytes) {
  const std::size_t mapped = whole_huge_pages(bytes);
  void* m = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the block works the same.
  ::madvise(m, mapped, MADV_HUGEPAGE);
  return m;
}

void unmap_huge_pages(void* block, std::size_t bytes) noexcept {
  if (block != nullptr) ::munmap(block, whole_huge_pages(bytes));
}

}  // namespace kov
