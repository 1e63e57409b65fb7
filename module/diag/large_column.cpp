#include "module/diag/large_column.h"

#include <sys/mman.h>

#include "module/abi/host_services.h"

namespace kovdorv {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// Without a host that serves large blocks (a test's stand-in), the block is
// mapped here, in the same whole pages, and unmapped at its release.
void* map_own(std::size_t bytes) {
  void* m = ::mmap(nullptr, whole_huge_pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  // Advice only: without huge pages the block works the same.
  ::madvise(m, whole_huge_pages(bytes), MADV_HUGEPAGE);
  return m;
}

}  // namespace

void* allocate_large_capable(std::size_t bytes) {
  if (bytes == 0) return nullptr;
  if (bytes < kLargeBlock) return ::operator new(bytes);
  if (!host_serves<KOV_SVC_host_mem_large_get>()) return map_own(bytes);
  void* m = host_mem_large_get(static_cast<std::int64_t>(bytes));
  if (m == nullptr) throw std::bad_alloc();
  return m;
}

void release_large_capable(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kLargeBlock) ::operator delete(block);
  // The host's blocks are mappings of the same pages: one given back when
  // the host no longer serves it (after the step) is unmapped.
  else if (host_serves<KOV_SVC_host_mem_large_put>()) host_mem_large_put(block, static_cast<std::int64_t>(bytes));
  else ::munmap(block, whole_huge_pages(bytes));
}

}  // namespace kovdorv
