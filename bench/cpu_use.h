// CPU use of a benchmark, to show parallelism on a shared machine, where the
// wall time of a threaded run says more about the other users than about the
// run:
//   cpu_per_wall   process CPU seconds (user + system) over wall seconds: the
//                  cores the run kept busy on average;
//   serial_share   the calling thread's CPU seconds (it runs the serial
//                  parts while the workers wait) over the process's: with s
//                  that share, N threads on N free cores can run at most
//                  1 / (s + (1 - s) / N) times faster than one, whatever the
//                  machine's load when measured.
// Construct one on the benchmark's thread before the timed loop and report
// from the same thread after it.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace kov::bench {

inline double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

class CpuUse {
 public:
  CpuUse()
      : wall0_(std::chrono::steady_clock::now()),
        process0_(cpu_seconds(RUSAGE_SELF)),
        self0_(cpu_seconds(RUSAGE_THREAD)) {}

  // Adds the counters for the time since construction.
  template <class State>
  void report(State& state) const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    const double process = cpu_seconds(RUSAGE_SELF) - process0_;
    const double self = cpu_seconds(RUSAGE_THREAD) - self0_;
    state.counters["cpu_per_wall"] = wall > 0 ? process / wall : 0.0;
    state.counters["serial_share"] = process > 0 ? self / process : 0.0;
  }

 private:
  std::chrono::steady_clock::time_point wall0_;
  double process0_, self0_;
};

}  // namespace kov::bench
