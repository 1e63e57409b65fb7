#include "platform/core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using kov::Pool;
using kov::PoolEvents;

struct Recorder {
  std::size_t shortfall = 0;
  std::vector<std::string> misuse;
  PoolEvents events() {
    return {[this](std::size_t n) { shortfall += n; }, [this](const std::string& w) { misuse.push_back(w); }};
  }
};

TEST(Pool, ZeroFillOnlyWhenAsked) {
  struct Case {
    uint32_t flags;
    bool zeroed;
  } cases[] = {{0x3006, true}, {0x3004, false}, {0x2004, false}, {0x2, true}};
  for (const auto& c : cases) {
    Pool pool("p");
    auto* p = static_cast<unsigned char*>(pool.allocate(40, c.flags));
    ASSERT_NE(p, nullptr);
    bool all_zero = true;
    for (int i = 0; i < 40; ++i) all_zero = all_zero && p[i] == 0;
    EXPECT_EQ(all_zero, c.zeroed) << std::hex << c.flags;
    if (!c.zeroed) {
      // The junk is a NaN pattern, so a double read before it is set is not a plausible number.
      double d;
      std::memcpy(&d, p, 8);
      EXPECT_TRUE(d != d);
    }
  }
}

TEST(Pool, ReleaseAllFreesEveryBlockAndThePoolStaysUsable) {
  Pool pool("p");
  for (int i = 0; i < 10; ++i) ASSERT_NE(pool.allocate(100 + i, 0x3006), nullptr);
  EXPECT_EQ(pool.live_blocks(), 10u);
  EXPECT_EQ(pool.live_bytes(), 1045u);
  pool.release_all();
  EXPECT_EQ(pool.live_blocks(), 0u);
  EXPECT_EQ(pool.live_bytes(), 0u);
  void* p = pool.allocate(8, 0x3004);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(pool.release(p));
}

TEST(Pool, WrongPoolAndDoubleFreeAreRefusedAndReported) {
  Recorder ra, rb;
  Pool a("main", ra.events()), b("second", rb.events());
  void* p = a.allocate(16, 0x3006);
  EXPECT_FALSE(b.release(p));  // given back to the wrong pool: refused
  ASSERT_EQ(rb.misuse.size(), 1u);
  EXPECT_NE(rb.misuse[0].find("of pool 'main' was given back to pool 'second'"), std::string::npos) << rb.misuse[0];
  EXPECT_TRUE(a.owns(p));  // still live in its own pool
  EXPECT_TRUE(a.release(p));
  EXPECT_FALSE(a.release(p));  // second free
  ASSERT_EQ(ra.misuse.size(), 1u);
  EXPECT_NE(ra.misuse[0].find("freed twice"), std::string::npos);
  EXPECT_TRUE(a.release(nullptr));
}

TEST(Pool, RequestsAboveTheLimitFailAndAreCounted) {
  Recorder r;
  Pool pool("p", r.events());
  pool.set_limit(100);
  void* a = pool.allocate(60, 0x3006);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(pool.allocate(41, 0x3006), nullptr);
  EXPECT_EQ(r.shortfall, 41u);
  EXPECT_NE(pool.allocate(40, 0x3006), nullptr);  // exactly up to the limit
  EXPECT_EQ(pool.allocate(SIZE_MAX, 0x3006), nullptr);
  EXPECT_EQ(r.shortfall, 41u + SIZE_MAX);
}

TEST(Pool, AnInjectedFaultFailsTheNextRequestOfItsSizeOnce) {
  Recorder r;
  Pool pool("p", r.events());
  pool.fail_next_request_of(24);
  void* other = pool.allocate(16, 0x3006);
  EXPECT_NE(other, nullptr);  // another size is served
  EXPECT_EQ(pool.allocate(24, 0x3006), nullptr);
  EXPECT_EQ(r.shortfall, 24u);
  void* again = pool.allocate(24, 0x3006);  // only once
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(pool.live_blocks(), 2u);
}

// Threads taking and giving back blocks at once, some of them each other's:
// the limit holds at every moment, every block is recorded once, and the
// pool ends empty with nothing reported.
TEST(Pool, ThreadsTakeAndGiveBackBlocksAtOnceWithinTheLimit) {
  std::atomic<std::size_t> shortfalls{0}, misuses{0};
  Pool pool("p", {[&](std::size_t) { ++shortfalls; }, [&](const std::string&) { ++misuses; }});
  constexpr std::size_t kLimit = 4 << 10;  // below what one thread holds at its peak
  pool.set_limit(kLimit);
  constexpr int kThreads = 8, kRounds = 3000;
  std::vector<std::atomic<void*>> handed(kThreads);
  std::atomic<bool> over{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::vector<void*> own;
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = 16 + static_cast<std::size_t>((i * 37 + t * 11) % 700);
        if (void* p = pool.allocate(size, i % 2 == 0 ? 0x3006 : 0x3004)) own.push_back(p);
        else ++refused;
        if (pool.live_bytes() > kLimit) over = true;
        // Every third round a block goes to the next thread, which gives it back.
        if (i % 3 == 0 && !own.empty()) {
          if (void* p = handed[static_cast<std::size_t>(t)].exchange(own.back())) {
            EXPECT_TRUE(pool.release(p));
          }
          own.pop_back();
        }
        if (void* p = handed[static_cast<std::size_t>((t + 1) % kThreads)].exchange(nullptr)) {
          EXPECT_TRUE(pool.release(p));
        }
        if (own.size() > 24) {
          EXPECT_TRUE(pool.release(own.front()));
          own.erase(own.begin());
        }
      }
      for (void* p : own) EXPECT_TRUE(pool.release(p));
    });
  for (auto& th : threads) th.join();
  for (auto& h : handed) {
    if (void* p = h.exchange(nullptr)) {
      EXPECT_TRUE(pool.release(p));
    }
  }
  EXPECT_FALSE(over);
  EXPECT_GT(refused.load(), 0);  // the limit was reached
  EXPECT_EQ(shortfalls.load(), static_cast<std::size_t>(refused.load()));
  EXPECT_EQ(pool.live_blocks(), 0u);
  EXPECT_EQ(pool.live_bytes(), 0u);
  EXPECT_EQ(misuses.load(), 0u);
}

}  // namespace
