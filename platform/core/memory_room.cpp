#include "platform/core/memory_room.h"

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace kov {
namespace {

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

std::optional<std::uint64_t> left_of(std::optional<std::uint64_t> limit, std::optional<std::uint64_t> used) {
  if (!limit) return std::nullopt;
  const std::uint64_t u = used.value_or(0);
  return *limit > u ? *limit - u : 0;
}

// The control group's folder under /sys/fs/cgroup (cgroup v2: "0::/path").
std::string cgroup_folder() {
  std::istringstream in(read_text("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  return {};
}

}  // namespace

std::optional<std::uint64_t> meminfo_bytes(const std::string& meminfo, const std::string& name) {
  std::istringstream in(meminfo);
  for (std::string line; std::getline(in, line);) {
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 || line[name.size()] != ':') continue;
    std::istringstream v(line.substr(name.size() + 1));
    std::uint64_t amount = 0;
    std::string unit;
    if (!(v >> amount)) return std::nullopt;
    v >> unit;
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

MemoryLimits read_memory_limits() {
  MemoryLimits m;
  const std::string status = read_text("/proc/self/status");
  m.address_space_left = left_of(soft_limit(RLIMIT_AS), meminfo_bytes(status, "VmSize"));
  m.data_left = left_of(soft_limit(RLIMIT_DATA), meminfo_bytes(status, "VmData"));
  if (const std::string folder = cgroup_folder(); !folder.empty())
    m.group_left =
        left_of(cgroup_bytes(read_text(folder + "/memory.max")), cgroup_bytes(read_text(folder + "/memory.current")));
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
