#include "platform/core/large_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace kov {
namespace {

constexpr std::size_t kMB = std::size_t{1} << 20;

char* take(std::size_t bytes) { return static_cast<char*>(map_huge_pages(bytes)); }

// A request larger than everything kept takes every kept block; given back
// at once, it leaves nothing kept.
void forget_kept_blocks() {
  const std::size_t beyond = kKeptHugePages + kHugePage;
  unmap_huge_pages_now(map_huge_pages(beyond), beyond);
  ASSERT_EQ(kept_huge_page_bytes(), 0u);
}

// Later blocks are cut from a block given back, the smallest kept block
// that holds them first, and read back what is written in them.
TEST(LargePages, LaterBlocksAreCutFromBlocksGivenBack) {
  forget_kept_blocks();
  char* big = take(10 * kMB);
  char* small = take(4 * kMB);
  std::memset(big, 1, 10 * kMB);
  std::memset(small, 2, 4 * kMB);
  unmap_huge_pages(big, 10 * kMB);
  unmap_huge_pages(small, 3 * kMB + 1);  // the same two pages
  EXPECT_EQ(kept_huge_page_bytes(), 14 * kMB);

  struct Case {
    std::size_t bytes;
    char* at;  // the block expected
    std::size_t kept_after;
  };
  const Case cases[] = {
      {kMB, small, 12 * kMB},             // a whole page, of the smaller block
      {2 * kMB + 1, big, 8 * kMB},        // two pages: the smaller block has one left
      {6 * kMB, big + 4 * kMB, 2 * kMB},  // the rest of the larger block
      {2 * kMB, small + 2 * kMB, 0},
  };
  std::vector<char*> got;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    char* p = take(cases[i].bytes);
    EXPECT_EQ(p, cases[i].at);
    EXPECT_EQ(kept_huge_page_bytes(), cases[i].kept_after);
    std::memset(p, static_cast<int>(i + 3), cases[i].bytes);
    got.push_back(p);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i][0], static_cast<char>(i + 3));
    EXPECT_EQ(got[i][cases[i].bytes - 1], static_cast<char>(i + 3));
    unmap_huge_pages_now(got[i], cases[i].bytes);
  }
}

// A request larger than every kept block is made of the kept blocks that
// fit in it, the largest first, moved there with what they hold; the rest of
// it is fresh. No more than kKeptHugePages wait.
TEST(LargePages, LargerRequestsGatherKeptBlocksAndKeptPagesAreBounded) {
  forget_kept_blocks();
  char* a = take(2 * kMB);
  char* b = take(4 * kMB);
  char* c = take(6 * kMB);
  std::memset(a, 1, 2 * kMB);
  std::memset(b, 2, 4 * kMB);
  std::memset(c, 3, 6 * kMB);
  for (auto [p, bytes] : {std::pair{a, 2 * kMB}, std::pair{b, 4 * kMB}, std::pair{c, 6 * kMB}})
    unmap_huge_pages(p, bytes);
  char* d = take(9 * kMB);  // ten pages: the 6 and 4 MB blocks (the 2 MB one no longer fits)
  EXPECT_EQ(kept_huge_page_bytes(), 2 * kMB);
#if !defined(__SANITIZE_ADDRESS__)  // there handed out blocks are filled with ones
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(d[6 * kMB - 1], 3);
  EXPECT_EQ(d[6 * kMB], 2);
  EXPECT_EQ(d[10 * kMB - 1], 2);
#endif
  std::memset(d, 4, 10 * kMB);
  char* e = take(4 * kMB);  // the 2 MB block and a fresh page
  EXPECT_EQ(kept_huge_page_bytes(), 0u);
  std::memset(e, 5, 4 * kMB);
  EXPECT_EQ(d[10 * kMB - 1], 4);
  // Blocks made of moved parts are cut and gathered again like any other.
  unmap_huge_pages(d, 10 * kMB);
  unmap_huge_pages(e, 4 * kMB);
  char* f = take(8 * kMB);   // the first pages of d
  char* g = take(16 * kMB);  // the rest of d and e, and fresh pages
  EXPECT_EQ(f, d);
  EXPECT_EQ(kept_huge_page_bytes(), 0u);
  std::memset(f, 6, 8 * kMB);
  std::memset(g, 7, 16 * kMB);
  EXPECT_EQ(f[8 * kMB - 1], 6);
  EXPECT_EQ(g[0], 7);
  unmap_huge_pages_now(f, 8 * kMB);
  unmap_huge_pages_now(g, 16 * kMB);

  std::vector<char*> blocks;
  const std::size_t block = 48 * kMB;
  for (std::size_t i = 0; i < kKeptHugePages / block + 2; ++i) blocks.push_back(take(block));
  for (char* p : blocks) unmap_huge_pages(p, block);
  EXPECT_EQ(kept_huge_page_bytes(), kKeptHugePages / block * block);
  forget_kept_blocks();

  // A thread that gives its blocks back at once keeps none.
  std::thread([] {
    unmap_huge_pages_at_once_on_this_thread();
    char* p = take(4 * kMB);
    unmap_huge_pages(p, 4 * kMB);
  }).join();
  EXPECT_EQ(kept_huge_page_bytes(), 0u);
}

// Threads taking and giving back blocks at once never get the same pages.
TEST(LargePages, BlocksTakenAndGivenBackOnSeveralThreads) {
  forget_kept_blocks();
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
  forget_kept_blocks();
}

// Blocks mapped ahead come out of one mapping, in turn, for blocks of their
// size; others are mapped as before.
TEST(LargePages, BlocksMappedAheadAreHandedOutByTheirSize) {
  forget_kept_blocks();
  map_blocks_ahead(5 * kMB, 3);  // three blocks of 6 MB, side by side
  char* first = take(5 * kMB);
  char* second = take(6 * kMB);
  char* other = take(4 * kMB);
  char* third = take(5 * kMB);
  EXPECT_EQ(second, first + 6 * kMB);
  EXPECT_EQ(third, first + 12 * kMB);
  EXPECT_TRUE(other < first || other >= first + 18 * kMB);
  for (char* p : {first, second, third}) std::memset(p, 7, 5 * kMB);
  EXPECT_EQ(first[5 * kMB - 1] + second[0] + third[5 * kMB - 1], 21);
  for (char* p : {first, second, third}) unmap_huge_pages_now(p, 5 * kMB);
  unmap_huge_pages_now(other, 4 * kMB);
  // Those not taken go with the kept blocks.
  map_blocks_ahead(5 * kMB, 2);
  unmap_kept_huge_pages();
  char* fresh = take(5 * kMB);
  std::memset(fresh, 1, 5 * kMB);
  unmap_huge_pages_now(fresh, 5 * kMB);
}

// Faulting pages in ahead never changes what a writer put there, and a
// block given back while its pages are being faulted in is forgotten first:
// writers on several threads fill blocks, each faulted in ahead as it is
// taken, give them back at once and take new ones.
TEST(LargePages, FaultingInAheadKeepsWhatWritersWrite) {
  forget_kept_blocks();
  fault_fresh_pages_ahead(true);
  std::vector<std::thread> pool;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([t, &wrong] {
      for (int round = 0; round < 6; ++round) {
        const std::size_t bytes = (4 + static_cast<std::size_t>((round + t) % 3) * 2) * kMB;
        if (round % 2 == 0) map_blocks_ahead(bytes, 2);
        auto* p = static_cast<unsigned char*>(map_huge_pages(bytes));
        fault_in_ahead(p, bytes);
        for (std::size_t i = 0; i < bytes; i += 512) p[i] = static_cast<unsigned char>(t + round + 1);
        for (std::size_t i = 0; i < bytes; i += 512)
          wrong[static_cast<std::size_t>(t)] += p[i] != static_cast<unsigned char>(t + round + 1);
        // At once: the faulting may still be on it.
        if (round % 2 == 0) unmap_huge_pages_now(p, bytes);
        else unmap_huge_pages(p, bytes);
      }
    });
  for (std::thread& th : pool) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
  unmap_kept_huge_pages();
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is not the caller's any more: reading it is a use after free.
TEST(LargePagesDeathTest, ReadingABlockGivenBackIsCaught) {
  forget_kept_blocks();
  char* p = take(2 * kMB);
  p[100] = 7;
  unmap_huge_pages(p, 2 * kMB);
  EXPECT_DEATH({ [[maybe_unused]] volatile char c = p[100]; }, "use-after-poison");
  forget_kept_blocks();
}
#endif

}  // namespace
}  // namespace kov
