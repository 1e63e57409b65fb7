/*
 * Gathers the memory limits the system sets for the process and reduces them to one figure.
 * read_memory_limits reads the text of /proc and control group files and hands it to parsers that
 * take plain strings, so these can run on any text. A limit that is absent or unreadable stays
 * nullopt and drops out of the minimum memory_room takes, while one that is used up becomes 0 and
 * decides it. Nothing is cached: each call of read_memory_limits reads the files anew.
 */
#include "platform/core/memory_room.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace kov {
namespace {

// A file that cannot be opened gives an empty string: the insertion copies nothing and just marks
// the string stream as failed.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The limit's current value; nullopt when there is none.
std::optional<std::uint64_t> soft_limit(int resource) {
  rlimit l{};
  if (::getrlimit(resource, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(l.rlim_cur);
}

// Unknown usage counts as 0, so the whole limit is then left. Usage above the limit gives 0, since
// the unsigned difference of 100 and 150 would wrap to a huge room.
std::optional<std::uint64_t> left_of(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
  if (!limit) return std::nullopt;
  const std::uint64_t u = used.value_or(0);
  return *limit > u ? *limit - u : 0;
}

}  // namespace

std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, const std::string& name) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the name directly, so "Mem" does not match "MemAvailable:". The size
    // test comes first and keeps the index inside the line.
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':') continue;
    std::istringstream v(line.substr(name.size() + 1));
    std::uint64_t amount = 0;
    std::string unit;
    if (!(v >> amount)) return std::nullopt;
    v >> unit;
    // "200 kB" gives 204800; a number without a unit is returned as it stands.
    return unit == "kB" ? amount * 1024 : amount;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_bytes(const std::string& text) {
  std::istringstream in(text);
  std::uint64_t amount = 0;
  if (!(in >> amount)) return std::nullopt;  // "max", or nothing
  return amount;
}

std::optional<std::uint64_t> stat_value(const std::string& stat, const std::string& name) {
  std::istringstream in(stat);
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    // A value that is no number ends the search, as names and values could no longer be told
    // apart.
    if (!(in >> value)) return std::nullopt;
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<CgroupMemoryFiles> cgroup_memory_files(const std::string& proc_self_cgroup) {
  std::vector<CgroupMemoryFiles> files;
  std::istringstream in(proc_self_cgroup);
  for (std::string line; std::getline(in, line);) {
    // hierarchy-ID:controllers:path
    const auto first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    // Only the first two colons split the line, so a path may hold colons itself.
    const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      const std::string folder = "/sys/fs/cgroup" + path;
      files.push_back({folder + "/memory.max", folder + "/memory.current", folder + "/memory.stat", "inactive_file"});
      continue;
    }
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');) {
      if (name != "memory") continue;
      for (const std::string& folder : {"/sys/fs/cgroup/memory" + path, std::string("/sys/fs/cgroup/memory")}) {
        files.push_back({folder + "/memory.limit_in_bytes", folder + "/memory.usage_in_bytes", folder + "/memory.stat",
                         "total_inactive_file"});
        // For the root path the second folder would be the mount again, so one entry is enough.
        if (path == "/") break;
      }
    }
  }
  return files;
}

MemoryLimits read_memory_limits() {
  MemoryLimits m;
  const std::string status = read_text("/proc/self/status");
  m.address_space_left = left_of(soft_limit(RLIMIT_AS), meminfo_bytes(status, "VmSize"));
  m.data_left = left_of(soft_limit(RLIMIT_DATA), meminfo_bytes(status, "VmData"));
  // A file that is not there reads empty: no limit from it.
  for (const CgroupMemoryFiles& f : cgroup_memory_files(read_text("/proc/self/cgroup")))
    if (const auto limit = cgroup_bytes(read_text(f.limit))) {
      std::uint64_t used = cgroup_bytes(read_text(f.usage)).value_or(0);
      // With a limit of 1000, usage 700 and 200 of inactive cache, 500 is in use and 500 left. The
      // min keeps a cache figure above the usage from wrapping the subtraction.
      used -= std::min(used, stat_value(read_text(f.stat), f.inactive_file).value_or(0));
      const std::uint64_t left = *limit > used ? *limit - used : 0;
      // Several files can carry a limit; the tightest one counts.
      m.group_left = m.group_left ? std::min(*m.group_left, left) : left;
    }
  const std::string meminfo = read_text("/proc/meminfo");
  if (const auto available = meminfo_bytes(meminfo, "MemAvailable"))
    m.system_available = *available + meminfo_bytes(meminfo, "SwapFree").value_or(0);
  return m;
}

std::optional<std::uint64_t> memory_room(const MemoryLimits& limits) {
  std::optional<std::uint64_t> room;
  for (const auto& l : {limits.address_space_left, limits.data_left, limits.group_left, limits.system_available})
    if (l) room = room ? std::min(*room, *l) : *l;
  return room;
}

}  // namespace kov
