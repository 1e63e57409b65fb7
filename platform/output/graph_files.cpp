// Graph files: PNG through librsvg, and the graphs of a document written
// into a folder (kov --graphs DIR).
#include <cairo.h>
#include <dlfcn.h>
#include <librsvg/rsvg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <type_traits>

#include "platform/core/safe_files.h"
#include "platform/output/graph_file_name.h"
#include "platform/output/graph_scene.h"

#if defined(__SANITIZE_ADDRESS__)
// The font library keeps its configuration and the fonts it matched for the
// life of the process once a PNG is made in it (nothing may finalise it while
// the drawing libraries hold its patterns): not a leak of this program.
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
// checked; our calls into them are made one at a time (svg_to_png).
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

namespace kov::graph {

namespace {

constexpr double kPngScale = 1.5;  // PNG pixels per SVG unit

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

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

// The drawing libraries (librsvg with cairo, glib and the font stack, some
// fifty shared objects) are loaded when the run's first PNG is made: a run
// without PNG graphs does not pay for loading and relocating them at every
// start.
struct Drawing {
  decltype(&rsvg_handle_new_from_data) new_from_data;
  decltype(&rsvg_handle_get_intrinsic_size_in_pixels) intrinsic_size;
  decltype(&rsvg_handle_render_document) render_document;
  decltype(&g_object_unref) object_unref;
  decltype(&g_error_free) error_free;
  decltype(&cairo_image_surface_create) surface_create;
  decltype(&cairo_create) create;
  decltype(&cairo_destroy) destroy;
  decltype(&cairo_surface_write_to_png_stream) write_png;
  decltype(&cairo_surface_destroy) surface_destroy;
};

// Fills `d` from the installed librsvg (whose dependencies bring cairo and
// glib); false with the reason when it cannot be loaded.
bool load_drawing(Drawing* d, std::string* error) {
  void* lib = ::dlopen("librsvg-2.so.2", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    *error = std::string("the drawing library cannot be loaded: ") + (why != nullptr ? why : "unknown error");
    return false;
  }
  bool ok = true;
  const auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    if (fn == nullptr && ok) {
      ok = false;
      *error = std::string("the drawing library lacks ") + name;
    }
  };
  bind(d->new_from_data, "rsvg_handle_new_from_data");
  bind(d->intrinsic_size, "rsvg_handle_get_intrinsic_size_in_pixels");
  bind(d->render_document, "rsvg_handle_render_document");
  bind(d->object_unref, "g_object_unref");
  bind(d->error_free, "g_error_free");
  bind(d->surface_create, "cairo_image_surface_create");
  bind(d->create, "cairo_create");
  bind(d->destroy, "cairo_destroy");
  bind(d->write_png, "cairo_surface_write_to_png_stream");
  bind(d->surface_destroy, "cairo_surface_destroy");
  return ok;
}

// The library, loaded once for the run; null with the reason when it cannot be.
const Drawing* drawing_library(std::string* error) {
  static std::once_flag once;
  static Drawing drawing{};
  static bool loaded = false;
  static std::string why;
  std::call_once(once, [] { loaded = load_drawing(&drawing, &why); });
  if (!loaded) *error = why;
  return loaded ? &drawing : nullptr;
}

bool render_png(const Drawing& d, const std::string& svg, double scale, std::string* png, std::string* error) {
  GError* err = nullptr;
  RsvgHandle* h = d.new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &err);
  if (h == nullptr) {
    *error = std::string("the drawing cannot be read: ") + (err ? err->message : "unknown error");
    if (err) d.error_free(err);
    return false;
  }
  gdouble w = 0, hgt = 0;
  if (!d.intrinsic_size(h, &w, &hgt) || !(w > 0) || !(hgt > 0)) {
    d.object_unref(h);
    *error = "the drawing has no size";
    return false;
  }
  int pw = static_cast<int>(w * scale + 0.5), ph = static_cast<int>(hgt * scale + 0.5);
  cairo_surface_t* surface = d.surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = d.create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(pw), static_cast<double>(ph)};
  bool ok = d.render_document(h, cr, &viewport, &err);
  if (!ok) *error = std::string("the drawing cannot be rendered: ") + (err ? err->message : "unknown error");
  if (err) d.error_free(err);
  d.destroy(cr);
  png->clear();
  if (ok && d.write_png(surface, &append_png, png) != CAIRO_STATUS_SUCCESS) {
    *error = "the PNG cannot be made";
    ok = false;
  }
  d.surface_destroy(surface);
  d.object_unref(h);
  return ok;
}

}  // namespace

// Converted in the process, one drawing at a time (on the step's thread or a
// drawing thread): the font and drawing libraries keep caches of their own,
// which no two conversions need to share at once. (A child process made by
// fork() from a process with threads could call only async-signal-safe
// functions before exec.)
bool svg_to_png(const std::string& svg, double scale, std::string* png, std::string* error,
                const std::function<bool()>& stop) {
  const Drawing* d = drawing_library(error);
  if (d == nullptr) return false;
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> lock(one_at_a_time);
  // An interrupt that came while this one waited for its turn stops it.
  if (stop && stop()) {
    *error = "the run was interrupted";
    return false;
  }
  return render_png(*d, svg, scale, png, error);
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
  std::string bytes;
  return svg_to_png(svg, kPngScale, &bytes, &why, stop) && write_whole(path, bytes, &why);
}

bool write_graph_files(const Document& doc, const std::string& dir, const std::string& format, std::string* error,
                       bool* stopped) {
  bool png = format == "png";
  if (stopped != nullptr) *stopped = false;
  if (!prepare_graphs_folder(dir, error)) return false;
  bool ok = true;
  const auto write_one = [&](int sequence, const std::string& graph_name, const std::string& svg) {
    const std::string name = graph_file_stem(sequence, graph_name);
    std::string why;
    if (png) {
      std::string bytes;
      if (!svg_to_png(svg, kPngScale, &bytes, &why) ||
          !write_whole(std::filesystem::path(dir) / (name + ".png"), bytes, &why)) {
        if (ok) *error = graph_name + ": " + why;
        ok = false;
      }
    } else if (!write_whole(std::filesystem::path(dir) / (name + ".svg"), svg, &why)) {
      if (ok) *error = why;
      ok = false;
    }
  };
  // A PNG takes a conversion of its own: an interrupt stops them before the
  // next one, and the files not converted are not written.
  std::size_t left = 0;
  const auto go_on = [&] {
    const std::function<bool()>& stop = doc.conversion_stop();
    if (left == 0 && png && stop && stop()) left = 1;
    else if (left > 0) ++left;
    return left == 0;
  };
  // The graphs the document let go, drawn then, and those it holds.
  for (const GraphDrawing& g : doc.settled().graphs) {
    const std::string& svg = g.svg();
    // Written into this folder as soon as it was drawn.
    if (g.filed_in != nullptr && *g.filed_in == dir) continue;
    if (go_on()) write_one(g.sequence, g.name, svg);
  }
  for (const Item& item : doc.items())
    if (auto* g = std::get_if<std::shared_ptr<Graph>>(&item); g != nullptr && go_on())
      write_one((*g)->sequence, (*g)->name, graph_svg(**g));
  if (left > 0) {
    *error = std::to_string(left) + (left == 1 ? " graph" : " graphs");
    if (stopped != nullptr) *stopped = true;
    return false;
  }
  return ok;
}

}  // namespace kov::graph
