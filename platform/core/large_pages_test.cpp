#include "platform/core/large_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace kov {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

// The flags (VmFlags of /proc/self/smaps) of the mapping that holds
// [at, at + bytes) whole; empty when none does or the file cannot be read.
std::string mapping_flags(const void* at, std::size_t bytes) {
  std::ifstream smaps("/proc/self/smaps");
  const auto from = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long long lo = 0, hi = 0;
    // A mapping's first line starts with its range; its fields follow.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &lo, &hi) == 2) {
      inside = lo <= from && from + bytes <= hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return "";
}

// A block is whole 2 MB pages on a 2 MB boundary, with the advice to back
// it by huge pages, and holds what is written at both its ends; a request
// that no mapping can hold is refused as an allocation.
TEST(LargePages, BlocksAreWholeAlignedPagesAdvisedHuge) {
  for (const std::size_t bytes : {std::size_t{1}, 2 * kMB, 2 * kMB + 1, 5 * kMB, 9 * kMB}) {
    SCOPED_TRACE(bytes);
    auto* p = static_cast<unsigned char*>(map_huge_pages(bytes));
    const std::size_t whole = whole_huge_pages(bytes);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % kHugePage, 0u);
    std::memset(p, 7, whole);
    EXPECT_EQ(p[0] + p[whole - 1], 14);
    const std::string flags = mapping_flags(p, whole);
    if (!flags.empty()) {
      EXPECT_NE((flags + " ").find(" hg "), std::string::npos) << flags;
    }
    unmap_huge_pages(p, bytes);
  }
  for (const std::size_t bytes : {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max() / 2})
    EXPECT_THROW(map_huge_pages(bytes), std::bad_alloc) << bytes;
}

// Threads taking and giving back blocks at once never get the same pages.
TEST(LargePages, BlocksTakenAndGivenBackOnSeveralThreads) {
  const std::size_t sizes[] = {2 * kMB, 5 * kMB, 9 * kMB};
  std::vector<std::thread> pool;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([t, &sizes, &wrong] {
      for (int round = 0; round < 12; ++round) {
        const std::size_t bytes = sizes[static_cast<std::size_t>(round + t) % std::size(sizes)];
        auto* p = static_cast<unsigned char*>(map_huge_pages(bytes));
        std::memset(p, t + 1, bytes);
        std::this_thread::yield();
        for (std::size_t i = 0; i < bytes; i += 4096) wrong[static_cast<std::size_t>(t)] += p[i] != t + 1;
        unmap_huge_pages(p, bytes);
      }
    });
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

#if defined(__SANITIZE_ADDRESS__)
// A block given back is not the caller's any more: reading it is caught.
TEST(LargePagesDeathTest, ReadingABlockGivenBackIsCaught) {
  char* p = static_cast<char*>(map_huge_pages(2 * kMB));
  p[100] = 7;
  unmap_huge_pages(p, 2 * kMB);
  EXPECT_DEATH({ [[maybe_unused]] volatile char c = p[100]; }, "SEGV");
}
#endif

}  // namespace
}  // namespace kov
