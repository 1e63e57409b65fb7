#include "platform/core/large_stack.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kov {
namespace {

// Each level keeps 1 KB on the stack.
int deep(int n) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(n);
  return n == 0 ? frame[0] : deep(n - 1) + (frame[0] != 0 ? 1 : 0);
}

// Levels that take half the large stack: twice a main thread's 8 MB and
// more.
constexpr int kLevels = static_cast<int>(kLargeStackBytes / 2 / 1024);
static_assert(kLevels >= 16 * 1024);

TEST(LargeStack, DeepRecursionRunsAndExceptionsComeBack) {
  int result = -1;
  run_on_large_stack([&] { result = deep(kLevels); });
  EXPECT_EQ(result, kLevels - kLevels / 256);  // levels whose low byte is 0 add nothing
  EXPECT_THROW(run_on_large_stack([] { throw std::runtime_error("inside"); }), std::runtime_error);
}

// A later call runs on a parked thread of an earlier one (its jobs count
// on); a call made from a large-stack thread gets a thread of its own.
TEST(LargeStack, ThreadsAreKeptForLaterCallsAndNeverShared) {
  static thread_local int jobs_here = 0;
  std::thread::id outer, inner;
  run_on_large_stack([&] {
    outer = std::this_thread::get_id();
    ++jobs_here;
    run_on_large_stack([&] {
      inner = std::this_thread::get_id();
      ++jobs_here;
    });
  });
  EXPECT_NE(outer, inner);
  EXPECT_NE(outer, std::this_thread::get_id());
  int later = 0;
  run_on_large_stack([&] { later = ++jobs_here; });
  EXPECT_GE(later, 2);
  int result = -1;
  run_on_large_stack([&] { result = deep(kLevels); });  // a kept thread keeps its whole stack
  EXPECT_EQ(result, kLevels - kLevels / 256);
}

}  // namespace
}  // namespace kov
