// kov-png: converts SVG drawings to PNG for kov, in a process of its own.
//
// The drawing libraries (librsvg with cairo, glib, pango and the font stack)
// end their process when an allocation or the start of a thread fails. kov
// holds the user's results, so they run here instead, where such an end
// costs one graph file, which kov reports.
//
// kov starts it with its socket as the standard input (the standard output
// and error lead nowhere) and its own pid as the argument `--parent PID`,
// and sends one request per drawing; it answers each in turn (protocol.h)
// until kov closes the socket. A file request comes with the graphs
// folder's descriptor: the file is named relative to it (a folder whose
// path is longer than the system takes in one name works as well). A PNG
// file is written whole, through a temporary file renamed into place, or
// not at all. kov ends it with SIGTERM when the run is interrupted: a
// drawing being converted is dropped at once, a file being written is
// finished and answered first.
//
// It ends with kov: when kov is gone (killed, SIGKILL) the system tells it
// with a signal, and a file it was writing is not renamed into place (kov
// is asked again just before the rename: its socket, its pid), so that a
// later run's file of the same name is never replaced by a dead run's. A
// write past the file-size limit (`ulimit -f`) fails the file and leaves
// no temporary.
//
// `--fault abort:NAME`, `--fault stall:NAME` or `--fault hold:NAME` (tests
// only, passed by a test's wrapper, never read from the environment) makes
// it abort, wait until it is killed, or wait before its rename until kov is
// gone (at most 30 seconds), when asked for a file whose name holds NAME (an
// empty NAME: any drawing).
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "platform/core/safe_files.h"
#include "platform/output/png_converter/protocol.h"

#if defined(__SANITIZE_ADDRESS__)
// The font library keeps its configuration and the fonts it matched for the
// life of the process once a PNG is made (nothing may finalise it while the
// drawing libraries hold its patterns): not a leak of this program.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
// The drawing and font libraries are not built for the sanitizer: they start
// threads of their own (the font configuration is read on one) and order
// them, and their locks, in ways it cannot follow. What they do inside is not
// checked; this program calls them from one thread.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:librsvg-2.so\n"
         "called_from_lib:libcairo.so\n"
         "called_from_lib:libcairo-gobject.so\n"
         "called_from_lib:libpixman-1.so\n"
         "called_from_lib:libpango-1.0.so\n"
         "called_from_lib:libpangocairo-1.0.so\n"
         "called_from_lib:libpangoft2-1.0.so\n"
         "called_from_lib:libharfbuzz.so\n"
         "called_from_lib:libfreetype.so\n"
         "called_from_lib:libfontconfig.so\n"
         "called_from_lib:libfribidi.so\n"
         "called_from_lib:libthai.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgmodule-2.0.so\n"
         "called_from_lib:libgdk_pixbuf-2.0.so\n"
         "called_from_lib:libxml2.so\n"
         "called_from_lib:libpng16.so\n";
}
#endif

namespace {

using namespace kov::graph::png;
namespace png = kov::graph::png;

constexpr int kSocket = 0;

// SIGTERM while a file is written (or its answer sent) ends the process
// once that is done; at any other time at once.
std::atomic<int> g_writing{0};
std::atomic<int> g_ended{0};
pid_t g_parent = 0;  // kov, as it said (0: not said)

void on_terminate(int) {
  if (g_writing.load() != 0) {
    g_ended.store(1);
    return;
  }
  _exit(128 + SIGTERM);
}

// Whether kov is gone: its socket closed, or this process given to another
// parent.
bool parent_gone() {
  if (g_parent != 0 && ::getppid() != g_parent) return true;
  pollfd p{kSocket, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// The parent-death signal: the thread that started this process ended,
// which is kov's end unless kov still runs (another thread of it ends).
void on_parent_death(int) {
  if (g_parent != 0 && ::getppid() == g_parent) return;
  if (g_writing.load() != 0) return;  // the check before the rename ends it
  _exit(128 + SIGKILL);
}

// False at the end of the socket (kov gone) or on an error.
bool read_all(void* to, std::size_t size) {
  char* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::read(kSocket, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the request header, with the folder descriptor that may come with
// it (-1: none). False at the end of the socket or on an error.
bool read_header(png::Request* r, int* folder) {
  *folder = -1;
  char* p = reinterpret_cast<char*>(r);
  std::size_t size = sizeof *r;
  while (size > 0) {
    iovec io{p, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(kSocket, &m, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (*folder >= 0) ::close(*folder);
        *folder = fd;
      }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool skip(std::uint64_t size) {
  static char sink[1 << 16];
  while (size > 0) {
    const std::size_t n = size < sizeof sink ? static_cast<std::size_t>(size) : sizeof sink;
    if (!read_all(sink, n)) return false;
    size -= n;
  }
  return true;
}

bool send_answer(bool ok, std::string_view payload) {
  Answer a;
  a.ok = ok ? 1 : 0;
  a.size = payload.size();
  return kov::write_all(kSocket, reinterpret_cast<const char*>(&a), sizeof a) &&
         kov::write_all(kSocket, payload.data(), payload.size());
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    return CAIRO_STATUS_NO_MEMORY;
  }
  return CAIRO_STATUS_SUCCESS;
}

bool render_png(const std::string& svg, double scale, std::string* png, std::string* error) {
  GError* err = nullptr;
  RsvgHandle* h = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (h == nullptr) {
    *error = std::string("the drawing cannot be read: ") + (err ? err->message : "unknown error");
    if (err) g_error_free(err);
    return false;
  }
  gdouble w = 0, hgt = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(h, &w, &hgt) || !(w > 0) || !(hgt > 0)) {
    g_object_unref(h);
    *error = "the drawing has no size";
    return false;
  }
  int pw = static_cast<int>(w * scale + 0.5), ph = static_cast<int>(hgt * scale + 0.5);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(pw), static_cast<double>(ph)};
  bool ok = rsvg_handle_render_document(h, cr, &viewport, &err);
  if (!ok) *error = std::string("the drawing cannot be rendered: ") + (err ? err->message : "unknown error");
  if (err) g_error_free(err);
  cairo_destroy(cr);
  png->clear();
  if (ok && cairo_surface_write_to_png_stream(surface, &append_png, png) != CAIRO_STATUS_SUCCESS) {
    *error = "the PNG cannot be made";
    ok = false;
  }
  cairo_surface_destroy(surface);
  g_object_unref(h);
  return ok;
}

// Tests: the fault asked for (`--fault`), when `path` is its file.
std::string_view g_fault;

bool fault_asked(std::string_view what, const std::string& path) {
  return g_fault.substr(0, what.size()) == what && path.find(g_fault.substr(what.size())) != std::string::npos;
}

void test_fault(const std::string& path) {
  if (fault_asked("abort:", path)) std::abort();
  if (fault_asked("stall:", path))
    for (;;) ::pause();
}

// Writes the PNG to `path`, named relative to the descriptor `folder` by
// its last part: whole, through a temporary renamed into place, unless kov
// is gone by then (the temporary goes, and so does this process); a named
// pipe or a character device at the name gets the bytes as a stream.
bool write_png(int folder, const std::string& path, const std::string& png, std::string* why) {
  const std::string name = path.substr(path.rfind('/') + 1);
  std::string w;
  bool ok = false;
  kov::ResultFile file;
  if (folder < 0 || ::fchdir(folder) != 0) {
    w = folder < 0 ? "the graphs folder was not given" : std::strerror(errno);
  } else if (file.open(name, w, kov::ResultFile::Links::Replace)) {
    if (file.is_stream()) {
      ok = file.write(png, w);
    } else {
      std::filesystem::path tmp;
      if (kov::write_temporary(file.file(), png, tmp, w)) {
        if (fault_asked("hold:", path))
          for (int waited = 0; waited < 3000 && !parent_gone(); ++waited) ::usleep(10000);
        if (parent_gone()) {
          ::unlink(tmp.c_str());
          _exit(0);
        }
        ok = ::rename(tmp.c_str(), file.file().c_str()) == 0;
        if (!ok) {
          w = std::strerror(errno);
          ::unlink(tmp.c_str());
        }
      }
    }
  }
  if (!ok) *why = "cannot write " + path + ": " + w;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option(argv[i]);
    if (option == "--parent") g_parent = static_cast<pid_t>(std::strtol(argv[i + 1], nullptr, 10));
    else if (option == "--fault") g_fault = argv[i + 1];
  }
  // Nothing but the socket and the standard streams, whatever kov held.
  ::close_range(3, ~0U, 0);
  // Ctrl-C at the terminal is kov's to answer: it ends this process itself.
  // A write past the file-size limit fails with EFBIG instead of ending it
  // with its temporary left.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : {SIGINT, SIGQUIT, SIGHUP, SIGXFSZ}) sigaction(s, &ignore, nullptr);
  struct sigaction term {};
  term.sa_handler = &on_terminate;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);
  // Ended with kov: the signal comes when the thread of kov that started it
  // ends, and kov may have ended before it was asked for.
  struct sigaction orphan {};
  orphan.sa_handler = &on_parent_death;
  sigemptyset(&orphan.sa_mask);
  sigaction(SIGUSR2, &orphan, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
  if (g_parent != 0 && ::getppid() != g_parent) return 0;

  for (;;) {
    Request r;
    int folder = -1;
    if (!read_header(&r, &folder)) return 0;  // kov closed the socket: the run is over
    struct Closer {
      int& fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{folder};
    if (r.mark != kRequestMark || r.path_size > kMostPathBytes || (r.kind != Kind::File && r.kind != Kind::Bytes))
      return 2;
    std::string path, svg, png, why;
    std::uint64_t unread = r.path_size + r.svg_size;
    try {
      path.resize(r.path_size);
      if (!read_all(path.data(), path.size())) return 0;
      unread -= r.path_size;
      svg.resize(r.svg_size);
      if (!read_all(svg.data(), svg.size())) return 0;
      unread = 0;
    } catch (const std::bad_alloc&) {}
    if (unread > 0) {
      if (!skip(unread) || !send_answer(false, "memory is not available for the drawing")) return 0;
      continue;
    }
    test_fault(path);
    bool ok = false;
    try {
      ok = render_png(svg, r.scale, &png, &why);
      std::string().swap(svg);
      if (ok && r.kind == Kind::File) {
        g_writing.store(1);
        ok = write_png(folder, path, png, &why);
      }
    } catch (const std::bad_alloc&) {
      ok = false;
      why = "memory is not available for the PNG";
    }
    g_writing.store(1);
    const bool sent = send_answer(ok, !ok ? std::string_view(why) : r.kind == Kind::Bytes ? png : std::string_view());
    g_writing.store(0);
    if (g_ended.load() != 0) _exit(128 + SIGTERM);
    if (!sent || parent_gone()) return 0;
  }
}
