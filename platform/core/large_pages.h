// Blocks mapped on their own from the system in whole 2 MB pages, with the
// advice to back them by huge pages: a fresh 4 KB page costs a fault and its
// clearing, some microseconds each on a virtual machine, which for columns
// of a million values costs more than filling them.
//
// Blocks given back are kept mapped for the next ones: within a step the
// whole file's read buffer, given back once the data are parsed, becomes the
// first columns of the statistics and graph data instead of fresh pages
// cleared again. A later block is cut from the smallest kept block that
// holds it; when none does, the kept blocks that fit are moved into it side
// by side (their page tables move, no page is copied), so kept pages never
// wait beside fresh ones of a larger request. At most kKeptHugePages wait,
// and none beyond the step's end.
#pragma once

#include <cstddef>

namespace kov {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
inline constexpr std::size_t kKeptHugePages = std::size_t{128} << 20;

// The bytes a mapping of `bytes` takes: whole 2 MB pages.
constexpr std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

// A block of whole_huge_pages(bytes), its contents unset: made of kept
// pages as far as there are any, the rest fresh; throws std::bad_alloc when
// the system gives none. Safe on any thread.
void* map_huge_pages(std::size_t bytes);
// `count` blocks of map_huge_pages(bytes) mapped at once, ahead of their
// takers: map_huge_pages(bytes) hands them out before it maps a block of its
// own (after the kept blocks). A table's columns so come from one mapping,
// made before its rows: a mapping made meanwhile would wait while
// fault_in_ahead faults the pages of another in. Those no one took are
// unmapped with the kept blocks.
void map_blocks_ahead(std::size_t bytes, std::size_t count);
// Gives back a block of map_huge_pages(bytes): kept for later blocks while
// the kept bytes stay within kKeptHugePages, else returned to the system.
void unmap_huge_pages(void* block, std::size_t bytes) noexcept;
// Returns a block of map_huge_pages(bytes) to the system at once.
void unmap_huge_pages_now(void* block, std::size_t bytes) noexcept;
// Blocks the calling thread gives back from now on go back to the system at
// once, not kept: a thread that works beside the step (drawing its graphs)
// gives back what the step, allocating meanwhile, has no use for yet; kept,
// it would only wait resident for a later taker.
void unmap_huge_pages_at_once_on_this_thread();
// The first `bytes` of a block of map_huge_pages, which its writer will
// fill whole, faulted in ahead of it on a thread of its own, when that is on
// (fault_fresh_pages_ahead) and it is at least 4 MB: the system clears each fresh
// page when it is first touched, and the writer would wait for each in turn.
void fault_in_ahead(void* block, std::size_t bytes);
// Whether fault_in_ahead works: for a host that serves more than one
// processor (at first: whether the machine has more than one).
void fault_fresh_pages_ahead(bool on);
// Returns every kept block, and every block mapped ahead and not taken, to
// the system: at the end of a step, whose later blocks they were kept for.
void unmap_kept_huge_pages() noexcept;
// The bytes kept for later blocks.
std::size_t kept_huge_page_bytes();

}  // namespace kov
