/*
 * Checks the parsers on literal text and the minimum on limits filled in by hand, so results do
 * not depend on the machine. The exception is the last expectation, which reads the running system
 * and needs a /proc/meminfo with MemAvailable.
 */
#include "platform/core/memory_room.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

// The control group's limit is read from the unified hierarchy and from the
// memory controller's own (a host on the older hierarchy gave no limit at
// all), its usage less the file cache it can give back.
TEST(MemoryRoom, FindsTheControlGroupsFiles) {
  // Joins the limit and usage paths of each entry, so one comparison covers both and the order of
  // the entries.
  const auto limits = [](const std::string& cgroup) {
    std::vector<std::string> out;
    for (const CgroupMemoryFiles& f : cgroup_memory_files(cgroup)) out.push_back(f.limit + " " + f.usage);
    return out;
  };
  using Files = std::vector<std::string>;
  EXPECT_EQ(
      limits("0::/user.slice/run-1.scope\n"),
      Files{"/sys/fs/cgroup/user.slice/run-1.scope/memory.max /sys/fs/cgroup/user.slice/run-1.scope/memory.current"});
  // Entries follow the order of the input lines. The cpu line gives none, the memory line gives
  // its own folder and then the mount, and the unified root path "/" leaves a double slash.
  EXPECT_EQ(
      limits("5:cpu,cpuacct:/a\n4:memory:/jobs/7\n0::/\n"),
      (Files{"/sys/fs/cgroup/memory/jobs/7/memory.limit_in_bytes /sys/fs/cgroup/memory/jobs/7/memory.usage_in_bytes",
             "/sys/fs/cgroup/memory/memory.limit_in_bytes /sys/fs/cgroup/memory/memory.usage_in_bytes",
             "/sys/fs/cgroup//memory.max /sys/fs/cgroup//memory.current"}))
      << "a container sees its group at the mount";
  // The controller is found within a comma-separated list, and the root path yields one entry
  // instead of two.
  EXPECT_EQ(limits("3:memory,hugetlb:/\n"),
            Files{"/sys/fs/cgroup/memory//memory.limit_in_bytes /sys/fs/cgroup/memory//memory.usage_in_bytes"});
  EXPECT_EQ(limits("9:name=systemd:/\n2:cpuset:/\n"), Files{}) << "no memory controller";
  EXPECT_EQ(cgroup_memory_files("4:memory:/x\n")[0].inactive_file, "total_inactive_file");
  EXPECT_EQ(cgroup_memory_files("0::/x\n")[0].stat, "/sys/fs/cgroup/x/memory.stat");

  // One name ends with the other, so a search for a mere substring could return the wrong value.
  const std::string stat = "cache 4096\ninactive_file 3000\ntotal_inactive_file 3500\n";
  EXPECT_EQ(stat_value(stat, "inactive_file"), 3000u);
  EXPECT_EQ(stat_value(stat, "total_inactive_file"), 3500u);
  EXPECT_EQ(stat_value(stat, "active_file"), std::nullopt);
  // This is 2^63 - 4096, which parses as an ordinary number rather than nullopt; being so large,
  // it gives way to smaller limits in the minimum.
  EXPECT_EQ(cgroup_bytes("9223372036854771712\n"), 9223372036854771712u) << "no limit on the older hierarchy";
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
  // Zero is a limit that applies, not an absent one, so it must win over the 3000 set before.
  l.data_left = 0;
  EXPECT_EQ(memory_room(l), 0u);
  EXPECT_TRUE(read_memory_limits().system_available.has_value()) << "MemAvailable of /proc/meminfo";
}

}  // namespace
}  // namespace kov
