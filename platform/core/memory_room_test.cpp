#include "platform/core/memory_room.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kov {
namespace {

TEST(MemoryRoom, ReadsTheSystemsFiles) {
  const std::string meminfo =
      "MemTotal:       24000000 kB\nMemAvailable:   19000000 kB\nSwapFree:              0 kB\nHugePages_Total: 3\n";
  EXPECT_EQ(meminfo_bytes(meminfo, "MemAvailable"), std::uint64_t{19000000} * 1024);
  EXPECT_EQ(meminfo_bytes(meminfo, "SwapFree"), 0u);
  EXPECT_EQ(meminfo_bytes(meminfo, "HugePages_Total"), 3u) << "a count without unit";
  EXPECT_EQ(meminfo_bytes(meminfo, "MemFree"), std::nullopt);
  EXPECT_EQ(meminfo_bytes(meminfo, "Mem"), std::nullopt) << "a name is matched whole";
  EXPECT_EQ(cgroup_bytes("max\n"), std::nullopt);
  EXPECT_EQ(cgroup_bytes("536870912\n"), 536870912u);
  EXPECT_EQ(cgroup_bytes(""), std::nullopt);
}

// The room is the least of the limits that apply; none applies: no room is known.
TEST(MemoryRoom, IsTheLeastOfTheLimits) {
  MemoryLimits l;
  EXPECT_EQ(memory_room(l), std::nullopt);
  l.system_available = 8000;
  EXPECT_EQ(memory_room(l), 8000u);
  l.address_space_left = 3000;
  l.group_left = 5000;
  EXPECT_EQ(memory_room(l), 3000u);
  l.data_left = 0;
  EXPECT_EQ(memory_room(l), 0u);
  EXPECT_TRUE(read_memory_limits().system_available.has_value()) << "MemAvailable of /proc/meminfo";
}

}  // namespace
}  // namespace kov
