// Whole kov processes for the tests of memory: each run in a folder of its
// own, with more environment (the preloaded library that fails an
// allocation) and limits (the address space), its exit status, time and
// peak resident set taken from wait4; many runs at once.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kov_process {

namespace fs = std::filesystem;

// Under the sanitizers the runs cannot be made: an operator new preloaded
// fights their allocator, and their shadow memory takes more address space
// than any limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_PROCESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_PROCESS_SANITIZED 1
#endif
#endif
#if defined(KOV_PROCESS_SANITIZED)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// `groups` BY groups of a saturating growth curve, 14 observations each,
// with a little deterministic noise.
inline std::string growth_data(int groups) {
  std::ostringstream d;
  d << "g,y,x\n";
  for (int g = 1; g <= groups; ++g)
    for (int i = 0; i < 14; ++i) {
      const double x = 50 + 60 * i;
      const double noise = 0.02 * std::sin(7.0 * i + 3.0 * g);
      d << g << "," << (g == 1 ? 240 : 200) * (1 - std::exp(-0.0005 * x)) * (1 + noise) << "," << x << "\n";
    }
  return d.str();
}

// The lines of a text, without their ends.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// One run of kov: its folder (where out.txt and err.txt receive the listing
// and the log), its options and program, more environment, and the limit
// of its address space in bytes (0: none).
struct Launch {
  fs::path dir;
  std::vector<std::string> args;
  std::vector<std::string> env;
  rlim_t address_limit = 0;
};

struct Ended {
  int status = 0;  // as wait4 gives it
  bool timed_out = false;
  double seconds = 0;
  long peak_kb = 0;  // the peak resident set
  bool exited() const { return !timed_out && WIFEXITED(status); }
  int exit_status() const { return exited() ? WEXITSTATUS(status) : -1; }
  std::string said() const {
    if (timed_out) return "did not end in time";
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  }
};

inline double now_seconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Starts `l` in its folder: no core file, the limit set, the listing and
// the log to out.txt and err.txt.
inline pid_t start(const Launch& l) {
  std::vector<std::string> args{KOV_EXE, "--module", KOV_REAL_MODULE};
  args.insert(args.end(), l.args.begin(), l.args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), l.env.begin(), l.env.end());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string out = (l.dir / "out.txt").string(), err = (l.dir / "err.txt").string();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The child: only calls that are safe after fork.
  if (::chdir(l.dir.c_str()) != 0) ::_exit(126);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (l.address_limit > 0) {
    const rlimit as{l.address_limit, l.address_limit};
    if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(126);
  }
  const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// Runs every launch, at most `parallel` at once, each ended by SIGKILL after
// `timeout` seconds; `done` sees each run as it ends (in the order they end).
inline void run_all(const std::vector<Launch>& launches, unsigned parallel, double timeout,
                    const std::function<void(std::size_t, const Ended&)>& done) {
  struct Running {
    std::size_t index;
    double started;
    bool killed;
  };
  std::map<pid_t, Running> running;
  std::size_t next = 0;
  parallel = std::max(parallel, 1u);
  while (next < launches.size() || !running.empty()) {
    while (next < launches.size() && running.size() < parallel) {
      const pid_t pid = start(launches[next]);
      if (pid < 0) break;
      running[pid] = {next++, now_seconds(), false};
    }
    int status = 0;
    rusage usage{};
    const pid_t pid = ::wait4(-1, &status, WNOHANG, &usage);
    if (pid > 0) {
      const auto it = running.find(pid);
      if (it == running.end()) continue;
      Ended e;
      e.status = status;
      e.timed_out = it->second.killed;
      e.seconds = now_seconds() - it->second.started;
      e.peak_kb = usage.ru_maxrss;
      const std::size_t index = it->second.index;
      running.erase(it);
      done(index, e);
      continue;
    }
    const double t = now_seconds();
    for (auto& [p, r] : running)
      if (!r.killed && t - r.started > timeout) {
        ::kill(p, SIGKILL);
        r.killed = true;
      }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

inline Ended run_one(const Launch& l, double timeout = 600) {
  Ended ended;
  run_all({l}, 1, timeout, [&](std::size_t, const Ended& e) { ended = e; });
  return ended;
}

// The processors this process may run on.
inline unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace kov_process
