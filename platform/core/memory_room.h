// How much more memory the process can have, about: for a request that can
// tell before it starts whether what it will hold fits, and refuse it when
// not, rather than run until the system ends the process (the system
// promises memory before it is touched, so a large allocation succeeds and
// the process is killed as it fills it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kov {

// What limits the memory the process can still get; each is absent when it
// does not apply or cannot be read.
struct MemoryLimits {
  std::optional<std::uint64_t> address_space_left;  // RLIMIT_AS less the mappings the process holds
  std::optional<std::uint64_t> data_left;           // RLIMIT_DATA less the process's data and heap
  std::optional<std::uint64_t> group_left;          // its control group's limit less its usage (v2 or v1)
  std::optional<std::uint64_t> system_available;    // the system's MemAvailable and free swap
};

MemoryLimits read_memory_limits();

// The least of the limits; nullopt when none applies.
std::optional<std::uint64_t> memory_room(const MemoryLimits& limits);
inline std::optional<std::uint64_t> memory_room() { return memory_room(read_memory_limits()); }

// Parsers of the files the limits are read from (tests give them text).
// Bytes of "Name:  123 kB" in /proc/meminfo; nullopt when absent.
std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, const std::string& name);
// Bytes of a cgroup memory file ("max": no limit, nullopt).
std::optional<std::uint64_t> cgroup_bytes(const std::string& text);
// The files of the process's memory limit and usage, from /proc/self/cgroup:
// of the unified hierarchy ("0::/path": memory.max and memory.current), then
// of the memory controller's own ("N:memory:/path": memory.limit_in_bytes
// and memory.usage_in_bytes under /sys/fs/cgroup/memory/path, and under the
// mount itself, where a container sees its group as the root). The usage
// counts the group's file cache, of which the inactive part (in memory.stat)
// is given back before the group runs out.
struct CgroupMemoryFiles {
  std::string limit, usage, stat, inactive_file;  // inactive_file: its name in stat
};
std::vector<CgroupMemoryFiles> cgroup_memory_files(const std::string& proc_self_cgroup);
// The value of "name value" lines (memory.stat); nullopt when absent.
std::optional<std::uint64_t> stat_value(const std::string& stat, const std::string& name);

}  // namespace kov
