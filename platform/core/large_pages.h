// Blocks mapped on their own from the system in whole 2 MB pages, on a
// 2 MB boundary, with the advice to back them by huge pages: a fresh 4 KB
// page costs a fault and its clearing, some microseconds each on a virtual
// machine, which for columns of a million values costs more than filling
// them. A block given back is unmapped at once.
#pragma once

#include <cstddef>

namespace kov {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The bytes a mapping of `bytes` takes: whole 2 MB pages.
constexpr std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A fresh block of whole_huge_pages(bytes), its contents unset, starting on
// a 2 MB boundary; throws std::bad_alloc when the system gives none. Safe
// on any thread.
void* map_huge_pages(std::size_t bytes);
// Gives back a block of map_huge_pages(bytes) to the system.
void unmap_huge_pages(void* block, std::size_t bytes) noexcept;
// Advises the system to back the whole 2 MB pages within `bytes` at
// `start` (a large buffer of the heap, such as the text of a large drawing,
// before it is written) by huge pages: a few faults where each 4 KB page
// would cost one. Advice only; the buffer works the same without it.
void advise_huge_pages(void* start, std::size_t bytes) noexcept;

}  // namespace kov
