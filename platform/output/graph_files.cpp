// Graph files: PNG made by the converter program (kov-png, a process of
// its own), and the graphs of a document written into a folder (kov
// --graphs DIR).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <thread>

#include "platform/core/safe_files.h"
#include "platform/output/graph_file_name.h"
#include "platform/output/graph_scene.h"
#include "platform/output/png_converter/protocol.h"

extern char** environ;

namespace kov::graph {

namespace {

constexpr double kPngScale = 1.5;  // PNG pixels per SVG unit

// Writes `bytes` whole through an exclusively created temporary file beside
// `path`, renamed into place (a link planted at either name that leads to a
// file is replaced itself, never followed): complete or absent. A named pipe
// or a character device at the name (or a link to one) gets the bytes as a
// stream and stays.
bool write_whole(const std::filesystem::path& path, const std::string& bytes, std::string* error) {
  std::string why;
  if (kov::write_result(path, bytes, why, kov::ResultFile::Links::Replace)) return true;
  *error = "cannot write " + path.string() + ": " + why;
  return false;
}

// Unavailable: the converter cannot be run or started (nor can it for the
// graphs after this one).
enum class Conversion { Done, Failed, Stopped, Unavailable };

std::mutex& converter_program_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::string& converter_program_set() {
  static auto* p = new std::string;
  return *p;
}
std::string& converter_fault_set() {
  static auto* f = new std::string;
  return *f;
}

// The time a conversion may take: a converter that has not answered by then
// has stopped answering (a stall of its libraries, a machine out of memory
// swapping it out) and is ended, its file not written. Conversions run at
// megabytes of SVG a second; the allowance is ten times that and more.
std::atomic<long> g_deadline_base_ms{30000};
std::atomic<long> g_deadline_ms_per_megabyte{5000};

std::chrono::milliseconds conversion_allowance(std::size_t svg_bytes) {
  const long base = g_deadline_base_ms.load(), per = g_deadline_ms_per_megabyte.load();
  return std::chrono::milliseconds(base + static_cast<long>(static_cast<double>(svg_bytes) / (1 << 20) * per));
}

// The converter: the program set for the process, else the one beside the
// running program (kov's, as it is built and installed).
std::string converter_program() {
  {
    std::lock_guard<std::mutex> lock(converter_program_mutex());
    if (!converter_program_set().empty()) return converter_program_set();
  }
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(png::kProgram) : (self.parent_path() / png::kProgram).string();
}

// How a converter that ended said so: its exit status or its signal.
std::string ending(int status) {
  if (WIFSIGNALED(status)) {
    const int s = WTERMSIG(status);
    const char* name = ::strsignal(s);
    return "ended with signal " + std::to_string(s) + (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// The run's converter: one process, started at the first PNG and fed one
// drawing at a time over a socket (the drawing threads and the step's end
// take turns), answering each. A converter that ends, killed by its drawing
// libraries for want of memory or anything else, costs the graph it was
// converting (said as a failure to write it); the next one starts another.
// An interrupt ends it, whatever it is doing: the file being converted is
// not written (one being renamed into place is finished first).
class Converter;
Converter& png_converter();

class Converter {
 public:
  Conversion convert(png::Kind kind, const std::string& svg, double scale, const std::string& path, std::string* png,
                     std::string* error, const std::function<bool()>& stop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An interrupt that came while this one waited for its turn stops it.
    if (stop && stop()) return Conversion::Stopped;
    // A file goes into its folder as a descriptor names it: a folder whose
    // path is longer than the system takes in one name works as well.
    std::string folder;
    int dir = -1;
    if (kind == png::Kind::File) {
      const std::size_t slash = path.rfind('/');
      folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return Conversion::Failed;
      }
    }
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{dir};
    if (pid_ < 0 && !start(error)) return Conversion::Unavailable;
    const auto allowance = conversion_allowance(svg.size());
    const auto until = std::chrono::steady_clock::now() + allowance;
    png::Request r;
    r.kind = kind;
    r.scale = scale;
    r.path_size = path.size();
    r.svg_size = svg.size();
    png::Answer a;
    std::size_t answered = 0;  // bytes of the answer's header received
    Io io = send_header(r, dir, stop, until);
    if (io == Io::Done) io = send(path.data(), path.size(), stop, until);
    if (io == Io::Done) io = send(svg.data(), svg.size(), stop, until);
    if (io == Io::Done) io = receive(&a, sizeof a, &answered, stop, until);
    if (io == Io::Stopped) {
      // A file it was renaming into place is finished and answered first.
      ::kill(pid_, SIGTERM);
      const bool written = receive(&a, sizeof a, &answered, {},
                                   std::chrono::steady_clock::now() + std::chrono::seconds(1)) == Io::Done &&
                           a.mark == png::kAnswerMark && a.ok != 0 && a.size == 0 && kind == png::Kind::File;
      end(!written, folder);
      return written ? Conversion::Done : Conversion::Stopped;
    }
    std::string payload;
    if (io == Io::Done) {
      const char* why = nullptr;
      try {
        if (a.mark != png::kAnswerMark || a.size > (std::uint64_t{1} << 40)) why = "gave an answer out of turn";
        else payload.resize(a.size);
      } catch (const std::bad_alloc&) {
        why = "made a PNG that memory cannot hold";
      }
      if (why != nullptr) {
        end(true, folder);  // the rest of its answer is not read: its next one would be out of turn
        *error = "the PNG converter " + program_ + " " + why;
        return Conversion::Failed;
      }
      std::size_t got = 0;
      io = receive(payload.data(), payload.size(), &got, {}, until);
    }
    if (io == Io::TimedOut) {
      end(true, folder);
      *error = "the PNG converter " + program_ + " did not finish the drawing within " +
               std::to_string((allowance.count() + 999) / 1000) + " seconds";
      return Conversion::Failed;
    }
    if (io != Io::Done) {
      *error = "the PNG converter " + program_ + " " + end(io == Io::Failed, folder);
      return Conversion::Failed;
    }
    if (a.ok == 0) {
      *error = std::move(payload);
      return Conversion::Failed;
    }
    if (png != nullptr) *png = std::move(payload);
    return Conversion::Done;
  }

  // Ends the converter (it ends on its own once its socket closes); the
  // next conversion starts another.
  void stop_converter() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && pid_ >= 0) {
      int status = 0;
      finish(false, std::string(), &status);
    }
  }

 private:
  enum class Io { Done, Ended, Stopped, Failed, TimedOut };
  using Clock = std::chrono::steady_clock;

  bool start(std::string* error) {
    program_ = converter_program();
    if (::access(program_.c_str(), X_OK) != 0) {
      *error = "the PNG converter " + program_ + " cannot be run: " + std::strerror(errno);
      return false;
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      *error = std::string("the PNG converter cannot be started: ") + std::strerror(errno);
      return false;
    }
    // Its socket as its standard input, nothing else of this process; the
    // signals as a new process has them.
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&files);
    if (rc == 0) {
      rc = posix_spawnattr_init(&attr);
      if (rc != 0) posix_spawn_file_actions_destroy(&files);
    }
    if (rc == 0) {
      sigset_t none, plain;
      sigemptyset(&none);
      sigemptyset(&plain);
      for (const int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGXCPU, SIGCHLD}) sigaddset(&plain, s);
      const char* errors = "/dev/null";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      errors = nullptr;  // the sanitizers' reports of the converter reach the tests' logs
#endif
      if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, sv[1], 0);
      if (rc == 0) rc = posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
      if (rc == 0 && errors != nullptr) rc = posix_spawn_file_actions_addopen(&files, 2, errors, O_WRONLY, 0);
      if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, 3);
      if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
      if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &plain);
      if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
      // Its parent named, so that it can tell when kov is gone; a test's
      // fault as an argument only.
      std::string parent = std::to_string(::getpid()), fault;
      {
        std::lock_guard<std::mutex> program_lock(converter_program_mutex());
        fault = converter_fault_set();
      }
      char parent_option[] = "--parent", fault_option[] = "--fault";
      char* argv[] = {program_.data(), parent_option, parent.data(), fault.empty() ? nullptr : fault_option,
                      fault.data(),    nullptr};
      pid_t pid = -1;
      if (rc == 0) rc = ::posix_spawn(&pid, program_.c_str(), &files, &attr, argv, environ);
      if (rc == 0) pid_ = pid;
      posix_spawnattr_destroy(&attr);
      posix_spawn_file_actions_destroy(&files);
    }
    ::close(sv[1]);
    if (rc != 0) {
      ::close(sv[0]);
      *error = "the PNG converter " + program_ + " cannot be started: " + std::strerror(rc);
      return false;
    }
    fd_ = sv[0];
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit([] { png_converter().stop_converter(); }); });
    return true;
  }

  // The request's header, with the folder's descriptor (when `dir` is one)
  // on its first byte.
  Io send_header(const png::Request& r, int dir, const std::function<bool()>& stop, Clock::time_point until) {
    if (dir < 0) return send(&r, sizeof r, stop, until);
    for (;;) {
      iovec io{const_cast<png::Request*>(&r), sizeof r};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &dir, sizeof dir);
      const ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (n > 0) {
        std::size_t sent = static_cast<std::size_t>(n);
        return transfer(true, const_cast<png::Request*>(&r), sizeof r, &sent, stop, until);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return Io::Ended;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Io::Failed;
      if (stop && stop()) return Io::Stopped;
      if (Clock::now() >= until) return Io::TimedOut;
      pollfd w{fd_, POLLOUT, 0};
      ::poll(&w, 1, 50);
    }
  }
  Io send(const void* data, std::size_t size, const std::function<bool()>& stop, Clock::time_point until) {
    std::size_t sent = 0;
    return transfer(true, const_cast<void*>(data), size, &sent, stop, until);
  }
  Io receive(void* data, std::size_t size, std::size_t* got, const std::function<bool()>& stop,
             Clock::time_point until) {
    return transfer(false, data, size, got, stop, until);
  }

  // Sends or receives the bytes of `data` from `*moved` on, counting them
  // there; asks `stop` while it waits, and gives up at `until`.
  Io transfer(bool out, void* data, std::size_t size, std::size_t* moved, const std::function<bool()>& stop,
              Clock::time_point until) {
    char* p = static_cast<char*>(data);
    while (*moved < size) {
      const ssize_t n =
          out ? ::send(fd_, p + *moved, size - *moved, MSG_NOSIGNAL) : ::recv(fd_, p + *moved, size - *moved, 0);
      if (n > 0) {
        *moved += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) return Io::Ended;
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) return Io::Ended;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
      if (stop && stop()) return Io::Stopped;
      if (Clock::now() >= until) return Io::TimedOut;
      pollfd w{fd_, static_cast<short>(out ? POLLOUT : POLLIN), 0};
      ::poll(&w, 1, 50);
    }
    return Io::Done;
  }

  // Closes the socket and waits for the converter to end (it ends when the
  // socket closes); one that `kill` says to end, or that has not ended
  // within a second, is killed. A converter that did not end as asked may
  // have left a temporary in `folder` (the graphs folder of the file it
  // converted; empty: none): it is removed. How it ended.
  std::string end(bool kill, const std::string& folder) {
    int status = 0;
    const pid_t done = finish(kill, folder, &status);
    return done > 0 ? ending(status) : std::string("ended");
  }
  // The same, saying nothing: no memory taken (the process's exit ends the
  // converter this way, where a failed allocation could not be reported).
  pid_t finish(bool kill, const std::string& folder, int* status_out) {
    ::close(fd_);
    fd_ = -1;
    if (kill) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; (done = ::waitpid(pid_, &status, WNOHANG)) == 0 && waited < 1000; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
      ::kill(pid_, SIGKILL);
      done = ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    const bool plain = !kill && done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!plain && !folder.empty()) kov::remove_stale_temporaries(folder);
    *status_out = status;
    return done;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string program_;
};

// Never destroyed: a drawing thread may use it while the process ends.
Converter& png_converter() {
  static auto* c = new Converter;
  return *c;
}

// One drawing converted: written to `path` by the converter, or sent back
// into `png` (no path).
Conversion convert_png(const std::string& svg, double scale, const std::filesystem::path& path, std::string* png,
                       std::string* error, const std::function<bool()>& stop) {
  return png_converter().convert(path.empty() ? png::Kind::Bytes : png::Kind::File, svg, scale, path.string(), png,
                                 error, stop);
}

}  // namespace

void set_png_converter(std::string program) {
  std::lock_guard<std::mutex> lock(converter_program_mutex());
  converter_program_set() = std::move(program);
}

void set_png_converter_fault(std::string fault) {
  std::lock_guard<std::mutex> lock(converter_program_mutex());
  converter_fault_set() = std::move(fault);
}

void set_png_deadline(long base_ms, long ms_per_megabyte) {
  const bool usual = base_ms <= 0 && ms_per_megabyte <= 0;
  g_deadline_base_ms.store(usual ? 30000 : base_ms);
  g_deadline_ms_per_megabyte.store(usual ? 5000 : ms_per_megabyte);
}

void end_png_converter() { png_converter().stop_converter(); }

bool svg_to_png(const std::string& svg, double scale, std::string* png, std::string* error,
                const std::function<bool()>& stop) {
  switch (convert_png(svg, scale, {}, png, error, stop)) {
    case Conversion::Done: return true;
    case Conversion::Failed:
    case Conversion::Unavailable: return false;
    case Conversion::Stopped: break;
  }
  *error = "the run was interrupted";
  return false;
}

bool prepare_graphs_folder(const std::string& dir, std::string* error) {
  std::error_code ec;
  const auto status = std::filesystem::status(dir, ec);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) {
    *error = "the graphs folder " + dir + " is not a folder";
    return false;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *error = "cannot make the graphs folder " + dir + ": " + ec.message();
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *error = "cannot write into the graphs folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool graph_file_name(const std::string& file) {
  std::size_t digits = 0;
  while (digits < file.size() && std::isdigit(static_cast<unsigned char>(file[digits]))) ++digits;
  if (digits < 3 || digits >= file.size() || file[digits] != '-') return false;
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot <= digits + 1) return false;
  const std::string_view ext = std::string_view(file).substr(dot);
  if (ext != ".svg" && ext != ".png") return false;
  const std::string_view stem = std::string_view(file).substr(digits + 1, dot - digits - 1);
  for (const GraphTemplate& t : graph_templates())
    if (iequals(stem, t.name)) return true;
  return false;
}

bool remove_earlier_graph_files(const std::string& dir, std::string* error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return true;  // nothing left there
  bool ok = true;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!graph_file_name(it->path().filename().string())) continue;
    // A file, or a link planted at a graph's name (removed itself, never
    // followed); a folder of that name stays.
    const fs::file_status st = it->symlink_status(ec);
    if (ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    std::error_code rm;
    if (!fs::remove(it->path(), rm) && rm && ok) {
      *error = "cannot remove the earlier graph file " + it->path().string() + ": " + rm.message();
      ok = false;
    }
  }
  if (ec && ok) {
    *error = "cannot read the graphs folder " + dir + ": " + ec.message();
    ok = false;
  }
  return ok;
}

namespace {

// A graph's file name without its extension: NNN-Name.
std::string graph_file_stem(int sequence, const std::string& graph_name) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%03d-", sequence);
  std::string name = prefix;
  for (char c : graph_name) name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
  return name;
}

}  // namespace

bool write_new_graph_file(const std::string& dir, int sequence, const std::string& name, const std::string& svg,
                          const std::string& format, const std::function<bool()>& stop) {
  const bool png = format == "png";
  const std::filesystem::path path =
      std::filesystem::path(dir) / (graph_file_stem(sequence, name) + (png ? ".png" : ".svg"));
  // Something at the name (a pipe a reader waits on, a link) is left to
  // the end of the step, which writes the graph files in their order.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  std::string why;
  if (!png) return write_whole(path, svg, &why);
  return convert_png(svg, kPngScale, path, nullptr, &why, stop) == Conversion::Done;
}

bool write_graph_files(const Document& doc, const std::string& dir, const std::string& format, std::string* error,
                       bool* stopped) {
  bool png = format == "png";
  if (stopped != nullptr) *stopped = false;
  if (!prepare_graphs_folder(dir, error)) return false;
  bool ok = true;
  // A PNG takes a conversion of its own: an interrupt stops the one under
  // way and those after it, and the files not converted are not written.
  const std::function<bool()>& stop = doc.conversion_stop();
  std::size_t left = 0;  // the graphs not converted since the interrupt
  const auto go_on = [&] {
    if (left == 0 && png && stop && stop()) left = 1;
    else if (left > 0) ++left;
    return left == 0;
  };
  // The step's graphs, and those of them not written: a converter that
  // cannot be run loses them all, said once with their count.
  std::size_t graphs = 0, lost = 0;
  bool unavailable = false;
  // Memory that runs out while one file is written costs that file, not
  // the ones after it.
  const auto write_one = [&](int sequence, const std::string& graph_name, const std::string& svg) {
    try {
      const std::filesystem::path path =
          std::filesystem::path(dir) / (graph_file_stem(sequence, graph_name) + (png ? ".png" : ".svg"));
      std::string why;
      if (!png) {
        if (!write_whole(path, svg, &why)) {
          if (ok) *error = why;
          ok = false;
        }
        return;
      }
      if (unavailable) {
        ++lost;
        return;
      }
      switch (convert_png(svg, kPngScale, path, nullptr, &why, stop)) {
        case Conversion::Done: break;
        case Conversion::Stopped: left = 1; break;
        case Conversion::Unavailable:
          unavailable = true;
          if (ok) *error = why;
          ok = false;
          ++lost;
          break;
        case Conversion::Failed:
          if (ok) *error = graph_name + ": " + why;
          ok = false;
          ++lost;
          break;
      }
    } catch (const std::bad_alloc&) {
      if (ok) try {
          *error = graph_name + ": memory is not available to write its file";
        } catch (const std::bad_alloc&) {
          error->clear();
        }
      ok = false;
      ++lost;
    }
  };
  // A drawing that could not get its memory costs its file.
  const auto undrawn = [&](const std::string& graph_name) {
    if (ok) try {
        *error = graph_name + ": memory is not available for its drawing";
      } catch (const std::bad_alloc&) {
        error->clear();
      }
    ok = false;
    ++lost;
  };
  // The graphs the document let go, drawn then, and those it holds.
  for (const GraphDrawing& g : doc.settled().graphs) {
    ++graphs;
    const std::string* svg = nullptr;
    try {
      svg = &g.svg();
    } catch (const std::bad_alloc&) {
      undrawn(g.name);
      continue;
    }
    // Written into this folder as soon as it was drawn.
    if (g.filed_in != nullptr && *g.filed_in == dir) continue;
    if (go_on()) write_one(g.sequence, g.name, *svg);
  }
  for (const Item& item : doc.items())
    if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item); g != nullptr) {
      ++graphs;
      if (!go_on()) continue;
      if (unavailable) {
        ++lost;  // not drawn for a converter that cannot be run
        continue;
      }
      const std::string* svg = nullptr;
      try {
        svg = &graph_svg(**g);
      } catch (const std::bad_alloc&) {
        undrawn((*g)->name);
        continue;
      }
      write_one((*g)->sequence, (*g)->name, *svg);
    }
  if (png && !ok && left == 0 && (lost > 1 || unavailable)) {
    try {
      *error += lost == graphs
                    ? (graphs == 1 ? std::string("; the step's graph was not written")
                                   : "; none of the step's " + std::to_string(graphs) + " graphs was written")
                    : "; " + std::to_string(lost) + " of the step's " + std::to_string(graphs) +
                          (lost == 1 ? " graphs was" : " graphs were") + " not written";
    } catch (const std::bad_alloc&) {
      // The first failure is said without the count.
    }
  }
  if (left > 0) {
    *error = std::to_string(left) + (left == 1 ? " graph" : " graphs");
    if (stopped != nullptr) *stopped = true;
    return false;
  }
  return ok;
}

}  // namespace kov::graph
