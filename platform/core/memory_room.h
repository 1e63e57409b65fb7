// How much more memory the process can have, about: for a request that can
// tell before it starts whether what it will hold fits, and refuse it when
// not, rather than run until the system ends the process (the system
// promises memory before it is touched, so a large allocation succeeds and
// the process is killed as it fills it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kov {

// What limits the memory the process can still get; each is absent when it
// does not apply or cannot be read.
struct MemoryLimits {
  std::optional<std::uint64_t> address_space_left;  // RLIMIT_AS less the mappings the process holds
  std::optional<std::uint64_t> data_left;           // RLIMIT_DATA less the process's data and heap
  std::optional<std::uint64_t> group_left;          // its control group's memory.max less memory.current
  std::optional<std::uint64_t> system_available;    // the system's MemAvailable and free swap
};

MemoryLimits read_memory_limits();

// The least of the limits; nullopt when none applies.
std::optional<std::uint64_t> memory_room(const MemoryLimits& limits);
inline std::optional<std::uint64_t> memory_room() { return memory_room(read_memory_limits()); }

// Parsers of the files the limits are read from (tests give them text).
// Bytes of "Name:  123 kB" in /proc/meminfo; nullopt when absent.
std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, const std::string& name);
// Bytes of a cgroup v2 memory file ("max": no limit, nullopt).
std::optional<std::uint64_t> cgroup_bytes(const std::string& text);

}  // namespace kov
