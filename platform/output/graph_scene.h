// Statistical graphs: the scene a graph template builds from a graph request,
// the template registry, and the drawing of a scene as SVG (and PNG).
//
// A graph request (Graph, document.h) names a template, its data objects and
// its dynamic variables. The template reads them and builds a Scene: a grid
// of cells, each with two axes, its series (markers, lines, bands, needles,
// bars, boxes, filled contours) and reference lines, plus the titles, the
// legend, a statistics inset and a colour ramp. The SVG writer lays the
// scene out and draws it. Tests check scenes; people look at the pictures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/output/document.h"
#include "platform/output/table_rows.h"

namespace kov::graph {

// Colours (accessible on white: every series colour has a contrast of at
// least 3:1 against the background).
enum class Hue { Raw, Projected, Fit, Band, Prediction, Reference, Third, Fourth, Ink };
const char* hue_colour(Hue h);

enum class Marker { Circle, OpenCircle, Square, Triangle, Diamond };

struct Style {
  Hue hue = Hue::Raw;
  Marker marker = Marker::Circle;
  double width = 1.5;  // line width
  bool dashed = false;
  double opacity = 1.0;  // fill opacity of bands and bars
};

// The values of a series: read-only once made and shared by the copies of
// the series, or a view of a column of a graph's data object that keeps it
// alive. The series of a panel that draw a column of a million observations
// share it instead of copying it. Made from a vector (or a list), read like
// one; push_back makes the values the series' own first.
class Values {
 public:
  Values() = default;
  Values(std::vector<double> v)  // NOLINT: made from a vector wherever a vector was
      : own_(std::make_shared<std::vector<double>>(std::move(v))), data_(own_->data()), size_(own_->size()) {}
  Values(std::initializer_list<double> v) : Values(std::vector<double>(v)) {}
  // A view of `size` values at `data`, kept alive by `owner`.
  Values(std::shared_ptr<const void> owner, const double* data, size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const double& operator[](size_t i) const { return data_[i]; }
  const double& front() const { return data_[0]; }
  const double& back() const { return data_[size_ - 1]; }
  const double* data() const { return data_; }
  const double* begin() const { return data_; }
  const double* end() const { return data_ + size_; }
  operator std::span<const double>() const { return {data_, size_}; }
  void push_back(double v);
  friend bool operator==(const Values& a, const Values& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<std::vector<double>> own_;  // values of its own, or
  std::shared_ptr<const void> owner_;         // what keeps the viewed ones alive
  const double* data_ = nullptr;
  size_t size_ = 0;
};

struct Polygon {
  std::vector<double> x, y;
};

struct BoxStats {
  std::string category;
  double q1 = 0, median = 0, q3 = 0, mean = 0, whisker_lo = 0, whisker_hi = 0;
  std::vector<double> outliers;
  size_t n = 0;
};

struct Series {
  enum class Kind {
    Scatter,   // markers at (x, y); z (optional) colours them on the scene's ramp
    Line,      // a polyline through (x, y), broken at missing values
    Band,      // the area between y (lower) and y2 (upper) over x
    Needle,    // vertical lines from 0 to y at x, with a marker at the top
    Bars,      // histogram bars from x to x2, height y
    Interval,  // vertical intervals from y to y2 at x (per-observation limits)
    Box,       // box plots, one per category (boxes)
    Contour,   // filled bands (polygons, level per polygon) and their contour lines
    Density,   // binned points: rectangles from (x, y) to (x2, y2), z counts
  };
  Kind kind = Kind::Scatter;
  std::string id;      // what it shows (a column name, "fit", "normal", ...): for tests and the JSON
  std::string legend;  // legend entry; empty: not in the legend
  Style style;
  Values x, y, x2, y2, z;
  std::vector<std::string> labels;  // point labels (empty: none)
  std::vector<BoxStats> boxes;
  std::vector<Polygon> polygons;   // Contour: filled bands
  std::vector<int> polygon_level;  // band index of each polygon
  std::vector<Polygon> lines;      // Contour: contour lines
  size_t source_points = 0;        // points in the data (Scatter: before thinning)
};

enum class Ref { Horizontal, Vertical, Diagonal };

struct RefLine {
  Ref kind = Ref::Horizontal;
  double value = 0;    // y of a horizontal line, x of a vertical one (diagonal: y = x + value)
  std::string label;   // drawn at the line's end (empty: none)
  std::string legend;  // legend entry (empty: none)
  Hue hue = Hue::Reference;
  bool dashed = true;
};

struct Axis {
  std::string label;
  double lo = 0, hi = 1;      // the axis range
  std::vector<double> ticks;  // inside [lo, hi]
  std::vector<std::string> tick_labels;
  std::vector<std::string> categories;  // a category axis (box plots): positions 1..n
  bool integer = false;                 // ticks at whole numbers only (observation numbers)
};

struct Cell {
  std::string title;
  Axis x, y;
  std::vector<Series> series;
  std::vector<RefLine> refs;
  bool empty = false;  // a cell without data (says so)
  const Series* find(std::string_view id) const;
  const RefLine* find_ref(Ref kind, double value) const;
};

struct LegendEntry {
  std::string label;
  Series::Kind kind = Series::Kind::Scatter;
  Style style;
  bool reference = false;  // a reference line's entry
};

struct InsetRow {
  std::string label, value;
};

struct Ramp {
  std::string title;
  double lo = 0, hi = 1;
  std::vector<double> levels;  // band boundaries, lo..hi
};

struct Scene {
  std::string template_name;  // the registry's name, e.g. "FitPlot"
  std::string title, subtitle;
  std::string by_line;  // the BY group of the graph ("site=North g=2"; empty without BY variables)
  double width = 640, height = 480;
  int rows = 1, cols = 1;
  std::vector<Cell> cells;  // row by row; fewer than rows x cols leaves the rest blank
  std::vector<LegendEntry> legend;
  std::vector<InsetRow> inset;  // the statistics inset (empty: none)
  std::optional<Ramp> ramp;     // colour legend of a contour or gradient
  std::optional<Ramp> colours;  // the levels colouring a surface and gradient markers (shown when `ramp` is set)
  bool shrink_fonts = false;
  bool share_y = false;  // one y axis range for every cell
  std::string message;   // drawn instead of cells when nothing can be drawn
  const Cell& cell(size_t i = 0) const { return cells.at(i); }
  const LegendEntry* find_legend(std::string_view label) const;
};

// ---- the registry -------------------------------------------------------------

struct GraphTemplate {
  const char* name;         // last part of the template path, e.g. "FitPlot"
  const char* description;  // one line, for the documentation and errors
  Scene (*build)(const Graph& request);
};

// The template of a path ("mekt.dorv.Graphics.FitPlot" or "FitPlot"),
// matched without regard to case by its last part; null when there is none.
const GraphTemplate* find_graph_template(std::string_view path);
const std::vector<GraphTemplate>& graph_templates();

// The scene of a request (a scene with a message when its template is unknown).
Scene build_scene(const Graph& request);

// ---- drawing --------------------------------------------------------------------

// The scene as a standalone SVG document (UTF-8, no scripts); element ids
// start with `id_prefix`, so that several drawings can share a page. With
// `threads` (the threads the process may use) beyond those of the step and
// its two drawing threads, the cells of a scene of many points are drawn on
// up to three more threads at once; the same bytes whatever the threads.
std::string render_svg(const Scene& scene, const std::string& id_prefix = "k", int threads = 1);
// The SVG of a request (draw_graph), made once and kept in the request.
const std::string& graph_svg(Graph& request);
// The SVG of a request whose data objects are closed, drawn on a drawing
// thread while the caller goes on when the process may use `threads` of
// them, two or more (else at once, on the caller); the same bytes as
// graph_svg. `then`, when given, takes the SVG on the thread that drew it
// before the drawing is ready (it may write the SVG and drop it).
std::string draw_graph(const Graph& request, int threads = 1);
std::shared_future<std::string> graph_svg_drawn(std::shared_ptr<const Graph> request, int threads,
                                                std::function<void(std::string&)> then = {});

// The drawings waiting for a drawing thread, by what their requests hold
// (their texts and the rows of their data objects, each data object once):
// graph_svg_drawn waits while queuing one would take them past their limit,
// or for an empty queue when the drawing alone would; one whose data objects
// are all queued already joins them.
struct DrawingBacklog {
  std::size_t bytes = 0;       // held by the drawings queued now
  std::size_t most_bytes = 0;  // the most they held since the limit was set
  std::int64_t waits = 0;      // the times a caller waited since then
};
DrawingBacklog drawing_backlog();
// Tests: the limit (0: the usual one); the counts start again.
void set_drawing_backlog_limit(std::size_t bytes);
// Tests: while held, the drawing threads start no drawing; `hook` runs on
// the caller each time it is about to wait for the queue.
void hold_drawings(bool held);
void set_drawing_wait_hook(std::function<void()> hook);
// PNG bytes of an SVG drawing at `scale` (1: one pixel per SVG unit), made
// by the converter program (kov-png, started once for the process beside
// the running program, or as set_png_converter says); false with a message
// when the drawing cannot be converted or the converter cannot run or ends
// (its drawing libraries end it when memory fails), or without converting
// when `stop` says so, before its turn comes (one conversion at a time in
// the process) or while the converter works (which ends it then). Safe on
// any thread.
bool svg_to_png(const std::string& svg, double scale, std::string* png, std::string* error,
                const std::function<bool()>& stop = {});
// The converter program to run (tests: the one of their build tree); an
// empty path: the one beside the running program.
void set_png_converter(std::string program);
// Tests: the fault the converters started from now on are asked for
// (kov-png's `--fault`; empty: none).
void set_png_converter_fault(std::string fault);
// The time a conversion may take before its converter is ended and its file
// counted as not written: `base_ms` and `ms_per_megabyte` of the drawing
// (tests set shorter ones; 0, 0: the usual).
void set_png_deadline(long base_ms, long ms_per_megabyte);
// Ends the converter; the next conversion starts another (tests: one that
// reads a changed environment).
void end_png_converter();

// Makes the graphs folder `dir` when it is not there; false with the reason
// when it names something other than a folder or cannot be written into.
bool prepare_graphs_folder(const std::string& dir, std::string* error);

// Removes from `dir` the graph files an earlier run left there: the files
// (or links) named as write_graph_files names a graph, NNN-Name.svg or
// NNN-Name.png with Name a graph of the procedure; every other file stays.
// False with the first problem in `error`.
bool remove_earlier_graph_files(const std::string& dir, std::string* error);

// Writes `svg` as the graph's file NNN-Name.svg in `dir` (or, with `format`
// "png", converted as NNN-Name.png: not once `stop` says so), as
// write_graph_files names it, when nothing is at that name; false when
// something is there or it cannot be written (write_graph_files writes it
// then, or says why not). Safe on any thread.
bool write_new_graph_file(const std::string& dir, int sequence, const std::string& name, const std::string& svg,
                          const std::string& format = "svg", const std::function<bool()>& stop = {});

// Writes every graph of `doc` into `dir` as NNN-Name.svg (or .png), NNN the
// graph's sequence number in the run; each file complete or not written,
// through an exclusively created temporary file (a planted link is never
// followed); those its drawing threads wrote already are not written again.
// False with the first problem in `error` (a PNG's names the graph). PNG
// files stop once the document's conversion_stop says so, the conversion
// under way with them: false, with `stopped` set and the graphs not written
// in `error` ("3 graphs").
bool write_graph_files(const Document& doc, const std::string& dir, const std::string& format, std::string* error,
                       bool* stopped = nullptr);

// ---- helpers shared by the templates (exposed for tests) ----------------------

// Nice axis ticks: a step of 1, 2, 2.5 or 5 times a power of ten giving about
// `target` intervals over [lo, hi]; the ticks that fall inside.
std::vector<double> nice_ticks(double lo, double hi, int target = 5);
double nice_step(double span, int target);
// The least and greatest finite values of `v` (lo > hi when there are
// none): the doubles a walk in order keeping a value only when strictly
// below (above) the one held finds.
void finite_range(std::span<const double> v, double& lo, double& hi);
// The count of the first n pairs (x[i], y[i]) both finite, and the
// ranges of their x and y, each as finite_range would find it (which is
// this with y = x); x0 .. y1 come in as +-infinity.
size_t finite_pair_ranges(const double* x, const double* y, size_t n, double& x0, double& x1, double& y0, double& y1);
// An axis over data values: the range covers every finite value with a
// margin of `pad` times the data's span on each side (with `include_zero`,
// zero too, and no margin beyond it); ticks nice; labels with the decimals
// the step needs.
Axis data_axis(std::string label, const std::vector<std::span<const double>>& values, bool integer = false,
               bool include_zero = false, double pad = 0.04);
// While a FixedColumns lives on a thread (a drawing: its scene built and
// drawn), the columns of closed data objects it is told of (fixed_column)
// are walked once: whether they hold an infinity, and their count of finite
// values and range (finite_range), are kept by their address and length, and
// a pair of such columns without missing values has the ranges of its two
// columns (finite_pair_ranges). The walks give the same doubles as before.
class FixedColumns {
 public:
  FixedColumns();
  ~FixedColumns();
  FixedColumns(const FixedColumns&) = delete;
  FixedColumns& operator=(const FixedColumns&) = delete;
  struct Memo;

 private:
  std::unique_ptr<Memo> memo_;
  Memo* outer_;  // an enclosing drawing's, back when this one ends
};
// The drawing on this thread sorts no more (its scene is built): the blocks
// its sorts kept for one another go back before its SVG text is written.
void drawing_sorts_done();
// Tells the drawing on this thread that `size` values at `data` (a closed
// data object's column) stay as they are while it lasts; true when they
// hold an infinity (looked for once).
bool fixed_column(const double* data, size_t size);
// True when an infinity of either sign is among the values.
bool holds_infinity(std::span<const double> v);
// True when `n` values at x and at y are columns the drawing was told of,
// both without missing values.
bool fixed_columns_finite(const double* x, const double* y, size_t n);
std::string tick_text(double value, double step);
// The positions on a scatter's thinning grid (0.75 device units) of the
// values v on axis a: the device position origin + dir * ((v - lo) / (hi -
// lo) * length) (dir 1 across, -1 down), as the cell's map works it out,
// over 0.75, rounded half away from zero; 0 for a value not finite.
void thin_grid_positions(const Axis& a, double origin, double length, double dir, std::span<const double> v,
                         long long* g);

// Histogram bins of a nice width (Freedman-Diaconis width rounded to 1, 2,
// 2.5 or 5 times a power of ten; Sturges' count when the quartiles coincide).
struct Bins {
  std::vector<double> left, right, percent;
  double width = 0;
};
Bins histogram_bins(std::span<const double> values);
// Column memory (table_rows.h) that a drawing on this thread (while a
// FixedColumns lasts) lends on: a large block given back waits for the
// drawing's next block of the same size (one at most; a panel sorts two
// columns of a million in turn), else goes back as allocate_column's. Cells
// made without a value are left unset (each is written before it is read).
void* allocate_drawing_column(size_t bytes);
void release_drawing_column(void* p, size_t bytes);
template <class T>
struct DrawingAllocator {
  using value_type = T;
  DrawingAllocator() = default;
  template <class U>
  DrawingAllocator(const DrawingAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_drawing_column(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { release_drawing_column(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
  bool operator==(const DrawingAllocator&) const { return true; }
  bool operator!=(const DrawingAllocator&) const { return false; }
};

// The finite values in ascending order, and the bins and box statistics
// of values given that way (what a graph of several summaries of one column
// sorts once). A million of them take column memory.
using SortedValues = std::vector<double, DrawingAllocator<double>>;
SortedValues finite_sorted(std::span<const double> values);
Bins histogram_bins_sorted(std::span<const double> sorted);
// Box-plot statistics (quartiles by the empirical distribution with
// averaging, whiskers to the most extreme values within 1.5 IQR).
BoxStats box_stats(std::string category, std::span<const double> values);
BoxStats box_stats_sorted(std::string category, std::span<const double> sorted);
// Locally linear smooth (tricube weights, span 0.75 of the points) at `at`.
std::vector<double> loess(std::span<const double> x, std::span<const double> y, std::span<const double> at,
                          double span = 0.75);

}  // namespace kov::graph
