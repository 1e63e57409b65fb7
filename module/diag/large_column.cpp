#include "module/diag/large_column.h"

#include <sys/mman.h>

namespace kovdorv {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_large_capable(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kLargeBlock) return ::operator new(bytes);
  void* m = ::mmap(nullptr, whole_huge_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the block works the same.
  ::madvise(m, whole_huge_pages(bytes), MADV_HUGEPAGE);
  return m;
}

void release_large_capable(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlock) ::operator delete(block);
  else ::munmap(block, whole_huge_pages(bytes));
}

}  // namespace kovdorv
