#include "platform/core/thread_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace kov {
namespace {

// Starts that fail at any place of a group (its first, a middle one, its
// last, or none) leave the threads started before them running, joined by
// join() or by the destructor; the caller does what the missing ones would
// have done. Nothing escapes start().
TEST(ThreadGroup, StartsFailingAtAnyPlaceLeaveThoseBefore) {
  struct Case {
    unsigned failing_from;  // 0: none fails
    std::size_t started;
  } const cases[] = {{0, 4}, {1, 0}, {2, 1}, {3, 2}, {4, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_from);
    std::atomic<int> ran{0};
    {
      ThreadGroup group(kWorkerStackBytes);
      testing::fail_thread_starts(c.failing_from, c.failing_from == 0 ? 0 : 10);
      EXPECT_EQ(group.start(4, [&] { ++ran; }), c.started);
      testing::fail_thread_starts(0, 0);
      EXPECT_EQ(group.size(), c.started);
    }  // joined here
    EXPECT_EQ(ran.load(), static_cast<int>(c.started));
  }
}

// The threads have the stack asked for; a body that throws ends its own
// thread only; a group joined starts again.
TEST(ThreadGroup, StackSizeThrowingBodiesAndRestarts) {
  ThreadGroup group(kWriterStackBytes);
  std::atomic<std::size_t> stack{0};
  ASSERT_EQ(group.start(1,
                        [&] {
                          pthread_attr_t attr;
                          std::size_t bytes = 0;
                          if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                            pthread_attr_getstacksize(&attr, &bytes);
                            pthread_attr_destroy(&attr);
                          }
                          stack = bytes;
                        }),
            1u);
  group.join();
  EXPECT_TRUE(group.empty());
  EXPECT_GE(stack.load(), kWriterStackBytes);
  EXPECT_LT(stack.load(), kWriterStackBytes + (std::size_t{1} << 20));
  std::atomic<int> after{0};
  EXPECT_EQ(group.start(3, [] { throw std::runtime_error("a body's failure"); }), 3u);
  EXPECT_EQ(group.start(2, [&] { ++after; }), 2u);
  group.join();
  EXPECT_EQ(after.load(), 2);
}

}  // namespace
}  // namespace kov
