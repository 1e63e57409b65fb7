// kov-png: converts SVG drawings to PNG for kov, in a process of its own.
//
// The drawing libraries (librsvg with cairo, glib, pango and the font stack)
// end their process when an allocation or the start of a thread fails. kov
// holds the user's results, so they run here instead, where such an end
// costs one graph file, which kov reports.
//
// kov starts it with its socket as the standard input (the standard output
// and error lead nowhere) and sends one request per drawing; it answers each
// in turn (protocol.h) until kov closes the socket. A PNG file is written
// whole, through a temporary file renamed into place, or not at all. kov
// ends it with SIGTERM when the run is interrupted: a drawing being
// converted is dropped at once, a file being written is finished and
// answered first.
#include <cairo.h>
#include <librsvg/rsvg.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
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

constexpr int kSocket = 0;

// SIGTERM while a file is written (or its answer sent) ends the process
// once that is done; at any other time at once.
std::atomic<int> g_writing{0};
std::atomic<int> g_ended{0};

void on_terminate(int) {
  if (g_writing.load() != 0) {
    g_ended.store(1);
    return;
  }
  _exit(128 + SIGTERM);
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

// Tests: the fault the environment asks for, when `path` is its file.
void test_fault(const std::string& path) {
  const char* fault = std::getenv(kFaultVariable);
  if (fault == nullptr) return;
  const std::string_view f(fault);
  const auto asks = [&](std::string_view what) {
    return f.substr(0, what.size()) == what && path.find(f.substr(what.size())) != std::string::npos;
  };
  if (asks("abort:")) std::abort();
  if (asks("stall:"))
    for (;;) ::pause();
}

}  // namespace

int main() {
  // Nothing but the socket and the standard streams, whatever kov held.
  ::close_range(3, ~0U, 0);
  // Ctrl-C at the terminal is kov's to answer: it ends this process itself.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int s : {SIGINT, SIGQUIT, SIGHUP}) sigaction(s, &ignore, nullptr);
  struct sigaction term {};
  term.sa_handler = &on_terminate;
  sigemptyset(&term.sa_mask);
  sigaction(SIGTERM, &term, nullptr);

  for (;;) {
    Request r;
    if (!read_all(&r, sizeof r)) return 0;  // kov closed the socket: the run is over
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
        ok = kov::write_result(path, png, why, kov::ResultFile::Links::Replace);
        if (!ok) why = "cannot write " + path + ": " + why;
      }
    } catch (const std::bad_alloc&) {
      ok = false;
      why = "memory is not available for the PNG";
    }
    g_writing.store(1);
    const bool sent = send_answer(ok, !ok ? std::string_view(why) : r.kind == Kind::Bytes ? png : std::string_view());
    g_writing.store(0);
    if (g_ended.load() != 0) _exit(128 + SIGTERM);
    if (!sent) return 0;
  }
}
