// The one rule for the size of every thread pool of a step (the refit
// engine, the threaded sweep, the spool writers): the host serves one
// processor count (`host.cpucount`: `--threads` of kov, else the machine's),
// and a pool runs from 1 up to that count, never above the most threads one
// pool of the host runs.
#pragma once

#include <cstdint>

namespace kovdorv {

// The most threads one pool of the host runs (the thread-pool extension
// refuses more).
inline constexpr std::int32_t kMaxPoolThreads = 4096;

// `asked` threads brought within 1 and `processors` (when known: above 0)
// and never above kMaxPoolThreads.
inline std::int32_t threads_within(std::int64_t asked, std::int64_t processors) {
  std::int64_t limit = processors > 0 && processors < kMaxPoolThreads ? processors : kMaxPoolThreads;
  if (asked < 1) return 1;
  return static_cast<std::int32_t>(asked > limit ? limit : asked);
}

// The processors a pool may use given the host's count: that count within
// 1 and kMaxPoolThreads (1 when the host does not tell it: 0 or less).
inline std::int32_t pool_processors(std::int64_t host_count) { return threads_within(host_count, kMaxPoolThreads); }

// A pool that works beside the step's own thread (the spool writers):
// `asked` threads within the host's processors less the one the step keeps,
// and at least one.
inline std::int32_t helpers_within(std::int64_t asked, std::int64_t host_count) {
  const std::int32_t processors = pool_processors(host_count);
  return threads_within(asked, processors > 1 ? processors - 1 : 1);
}

}  // namespace kovdorv
