// Draws a scene as SVG: the layout of titles, cells, legend, inset and colour
// ramp; axes with ticks and grid lines; every kind of series. Large scatters
// are thinned on the device grid and, past a limit, drawn as a density map.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/large_pages.h"
#include "platform/core/thread_group.h"
#include "platform/core/vector_clones.h"
#include "platform/output/graph_scene.h"
#include "platform/output/render.h"

namespace kov::graph {

namespace {

const char* kFont = "DejaVu Sans, Verdana, Arial, sans-serif";
const char* kWall = "#ffffff";
const char* kFrame = "#8c959f";
const char* kGrid = "#e8ebef";
const char* kMuted = "#57606a";

// Scatters: markers closer than this (device units) to one already drawn are
// not drawn again; past kDensityLimit distinct positions, a density map.
constexpr double kThinGrid = 0.75;
constexpr size_t kThinFrom = 2000;
constexpr size_t kDensityLimit = 40000;
constexpr double kDensityCell = 3;

// A scene whose scatters thin more points than this in all has them thinned
// on threads of their own (at most kThinThreads with the drawing's), where
// the process may use them: the fit-diagnostics panel of a million
// observations thins ten scatters of a million points, most of its drawing.
constexpr size_t kParallelPoints = 200000;
constexpr int kThinThreads = 4;

// The bounds of a cell: above the highest positive horizontal reference
// line, below the lowest negative one, right of the lowest positive vertical
// one (studentized residuals beyond +-2, leverages beyond 2p/n); none
// outside a cell.
struct Bounds {
  double up = -INFINITY, down = INFINITY, right = INFINITY;
  static Bounds of(const std::vector<RefLine>& refs) {
    Bounds b;
    for (const RefLine& r : refs) {
      if (r.kind == Ref::Horizontal && r.value > 0) b.up = std::max(b.up, r.value);
      if (r.kind == Ref::Horizontal && r.value < 0) b.down = std::min(b.down, r.value);
      if (r.kind == Ref::Vertical && r.value > 0) b.right = std::min(b.right, r.value);
    }
    return b;
  }
  // Beyond the reference lines (a million points ask).
  bool beyond(double x, double y) const { return (up > 0 && y > up) || (down < 0 && y < down) || x > right; }
};

// std::llround, without the library call: a thinned scatter rounds two
// coordinates of each of up to millions of points. Exact: below 2^52 the
// fraction v - trunc(v) is a double. Without branches on the fraction,
// which go either way at random.
inline long long grid_round(double v) {
  if (!(std::fabs(v) < 0x1p52)) return std::llround(v);
  const auto t = static_cast<long long>(v);
  const double f = v - static_cast<double>(t);
  return t + static_cast<long long>(f >= 0.5) - static_cast<long long>(f <= -0.5);
}

// The grid positions a thinning has seen: a byte per position of the
// rectangle of positions the points span when it is small (the points
// within the plot), else (and for a position outside it, of a point whose
// device position is not finite) a hash set of gx * 1000003 + gy, which
// within such a rectangle tells every position apart as well.
class SeenPositions {
 public:
  SeenPositions(long long x0, long long x1, long long y0, long long y1) : x0_(x0), x1_(x1), y0_(y0), y1_(y1) {
    constexpr long long kMost = 1LL << 22;
    if (x1 >= x0 && y1 >= y0 && x1 - x0 < kMost && y1 - y0 < kMost && (x1 - x0 + 1) * (y1 - y0 + 1) <= kMost) {
      height_ = y1 - y0 + 1;
      seen_.assign(static_cast<size_t>((x1 - x0 + 1) * height_), 0);
    }
  }
  // True when the position was not seen before.
  bool insert(long long gx, long long gy) {
    if (seen_.empty() || gx < x0_ || gx > x1_ || gy < y0_ || gy > y1_) return set_.insert(gx * 1000003LL + gy).second;
    unsigned char& b = seen_[static_cast<size_t>((gx - x0_) * height_ + (gy - y0_))];
    if (b != 0) return false;
    b = 1;
    return true;
  }

 private:
  long long x0_, x1_, y0_, y1_, height_ = 0;
  std::vector<unsigned char> seen_;
  std::unordered_set<long long> set_;
};

// The thinning grid's fast range: positions and their device offsets
// below 2^20 (see ThinAxis).
constexpr double kThinBound = 0x1p20;

// The nearest whole number to the product form of each position (ThinAxis)
// in `near`, to be taken only where `doubt` is below 1: |t| and the
// position below 2^20, the fraction further than 1e-6 from a half either
// way (NaN otherwise, or 1 and more). Arithmetic alone, on vectors,
// compiled for the baseline and for AVX2 (vector_clones.h); neither
// contracts a product and a sum into one.
__attribute__((optimize("fp-contract=off"), KOV_AVX2_CLONES)) void thin_nearest(double lo, double inverse_span,
                                                                                double length, double origin,
                                                                                double dir, const double* __restrict v,
                                                                                size_t count, double* __restrict near,
                                                                                double* __restrict doubt) {
  constexpr double kShift = 0x1.8p52, kInverseThin = 1 / kThinGrid;
  for (size_t j = 0; j < count; ++j) {
    const double t = (v[j] - lo) * inverse_span * length;
    const double q = (origin + dir * t) * kInverseThin;
    const double r = (q + kShift) - kShift;
    near[j] = r;
    const double far = std::max(std::fabs(t), std::fabs(r)) * (1 / kThinBound);
    const double half = 2 - std::fabs(std::fabs(q - r) - 0.5) * 1e6;
    doubt[j] = std::max(far, half);
  }
}

// The thinning grid's positions of values on one axis: device = origin +
// dir * ((v - lo) / span * length), as the cell's map puts it, over
// kThinGrid, rounded half away from zero. Worked out first without
// dividing, each step a product (the map's two divisions were most of a
// point's cost), in a loop the compiler runs on vectors: below 2^20 these
// differ from the map's own doubles by under 2^-28 of a grid step, so a
// position whose fraction is not within 1e-6 of a half rounds as the map's
// does (to the nearest whole number, found by adding and taking away 1.5 *
// 2^52). The others, values off that range, and every value of an axis
// that is not proper, are mapped as the map does.
class ThinAxis {
 public:
  ThinAxis(const Axis& a, double origin, double length, double dir)
      : lo_(a.lo), span_(a.hi - a.lo), inverse_span_(1 / span_), length_(length), origin_(origin), dir_(dir) {
    usable_ =
        std::fabs(origin) < kThinBound && std::isfinite(inverse_span_) && std::isfinite(lo_) && std::isfinite(length);
  }

  // The positions of up to kBlock values v[0..count) in g, whole numbers
  // (0 for a value not finite) held as doubles: the map's rounding gives a
  // double's own value, or below 2^52 one that a double holds.
  static constexpr size_t kBlock = 256;
  void positions(const double* v, size_t count, double* g) const {
    double doubt[kBlock];
    if (usable_) thin_nearest(lo_, inverse_span_, length_, origin_, dir_, v, count, g, doubt);
    else std::fill_n(doubt, count, INFINITY);
    for (size_t j = 0; j < count; ++j)
      if (!(doubt[j] < 1)) g[j] = std::isfinite(v[j]) ? static_cast<double>(exact(v[j])) : 0;
  }

 private:
  // The position as the map's doubles give it.
  long long exact(double v) const { return grid_round((origin_ + dir_ * ((v - lo_) / span_ * length_)) / kThinGrid); }

  double lo_, span_, inverse_span_, length_, origin_, dir_;
  bool usable_ = false;
};

struct Out {
  std::string s;
  Out& operator<<(const char* t) {
    s += t;
    return *this;
  }
  Out& operator<<(const std::string& t) {
    s += t;
    return *this;
  }
  Out& operator<<(char c) {
    s += c;
    return *this;
  }
  Out& operator<<(int v) {
    s += std::to_string(v);
    return *this;
  }
  Out& operator<<(size_t v) {
    s += std::to_string(v);
    return *this;
  }
  Out& operator<<(double v) {
    char b[kCoordinateChars];
    s.append(b, coordinate(b, v));
    return *this;
  }
  // A coordinate goes into `b` to a tenth of a unit; its length. Written
  // in place: a scatter writes two for each of up to 150,000 markers.
  static constexpr size_t kCoordinateChars = 16;
  static size_t coordinate(char* b, double v) {
    if (!std::isfinite(v)) v = 0;
    long long t = grid_round(std::clamp(v, -1e9, 1e9) * 10);
    char* p = b;
    if (t < 0) {
      *p++ = '-';
      t = -t;
    }
    p = std::to_chars(p, b + kCoordinateChars, t / 10).ptr;
    if (t % 10 != 0) {
      *p++ = '.';
      *p++ = static_cast<char>('0' + t % 10);
    }
    return static_cast<size_t>(p - b);
  }
};

std::string esc(std::string_view t) { return markup_escape(t); }

// Text width in DejaVu Sans, roughly (digits 0.64 em, other glyphs 0.6 em,
// narrow ones 0.32 em).
double text_width(std::string_view t, double size) {
  double w = 0;
  for (unsigned char c : t) {
    if ((c & 0xC0) == 0x80) continue;  // UTF-8 continuation
    if (c == 'i' || c == 'l' || c == 'j' || c == '.' || c == ',' || c == ':' || c == ' ' || c == '|' || c == '\'' ||
        c == 'I' || c == '(' || c == ')' || c == 't' || c == 'f' || c == 'r')
      w += 0.36;
    else if (c == 'm' || c == 'w' || c == 'M' || c == 'W' || c == '%') w += 0.9;
    else if (c >= 'A' && c <= 'Z') w += 0.7;
    else w += 0.6;
  }
  return w * size;
}

// Sequential colour ramp (dark blue through green to yellow; perceptually
// ordered and readable in grey).
std::string ramp_colour(double t) {
  static const int anchors[][3] = {{68, 1, 84},    {65, 68, 135},  {42, 120, 142},
                                   {34, 168, 132}, {122, 209, 81}, {253, 231, 37}};
  t = std::clamp(std::isfinite(t) ? t : 0.0, 0.0, 1.0) * 5;
  int k = std::min(4, static_cast<int>(t));
  double f = t - k;
  char buf[8];
  int rgb[3];
  for (int i = 0; i < 3; ++i)
    rgb[i] = static_cast<int>(std::lround(anchors[k][i] + f * (anchors[k + 1][i] - anchors[k][i])));
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return buf;
}

struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Fonts {
  double title, subtitle, label, tick, legend, inset, cell_title;
};

struct Writer {
  const Scene& sc;
  std::string id;  // prefix of element ids (unique in a page)
  Out o;
  Fonts f{};
  int clip_count = 0;
  int helpers = 0;  // threads beside this one that may thin scatters
  Bounds bounds;    // of the cell being drawn
  bool beyond_refs(double x, double y) const { return bounds.beyond(x, y); }

  void text(double x, double y, std::string_view t, double size, const char* anchor = "middle",
            const char* fill = nullptr, const char* weight = nullptr, double rotate = 0) {
    o << "<text x=\"" << x << "\" y=\"" << y << "\" font-size=\"" << size << "\"";
    if (std::string_view(anchor) != "start") o << " text-anchor=\"" << anchor << "\"";
    if (fill) o << " fill=\"" << fill << "\"";
    if (weight) o << " font-weight=\"" << weight << "\"";
    if (rotate != 0) o << " transform=\"rotate(" << rotate << ' ' << x << ' ' << y << ")\"";
    o << ">" << esc(t) << "</text>\n";
  }

  void defs() {
    o << "<defs>\n";
    double r = sc.shrink_fonts ? 2.6 : 3.2;
    o << "<path id=\"" << id << "c\" d=\"M" << -r << ",0a" << r << ',' << r << " 0 1,0 " << 2 * r << ",0a" << r << ','
      << r << " 0 1,0 " << -2 * r << ",0z\"/>\n";
    double t = r * 1.25;
    o << "<path id=\"" << id << "t\" d=\"M0," << -t << "L" << t * 0.87 << ',' << t * 0.5 << "L" << -t * 0.87 << ','
      << t * 0.5 << "z\"/>\n";
    o << "<path id=\"" << id << "s\" d=\"M" << -r << ',' << -r << "h" << 2 * r << "v" << 2 * r << "h" << -2 * r
      << "z\"/>\n";
    o << "<path id=\"" << id << "d\" d=\"M0," << -t << "L" << t << ",0L0," << t << "L" << -t << ",0z\"/>\n";
    o << "</defs>\n";
  }

  std::string marker_id(Marker m) const {
    switch (m) {
      case Marker::Triangle: return id + "t";
      case Marker::Square: return id + "s";
      case Marker::Diamond: return id + "d";
      default: return id + "c";
    }
  }

  // ---- one cell ----
  struct Map {
    Box b;
    const Axis *xa, *ya;
    double x(double v) const { return b.x + (v - xa->lo) / (xa->hi - xa->lo) * b.w; }
    double y(double v) const { return b.y + b.h - (v - ya->lo) / (ya->hi - ya->lo) * b.h; }
  };

  // The levels that colour surfaces and gradient markers: the legend's, else
  // the scene's own (null: each series scales its own values).
  const Ramp* colour_scale() const { return sc.ramp ? &*sc.ramp : sc.colours ? &*sc.colours : nullptr; }

  void marker_group_open(const Style& st, bool filled) {
    const char* c = hue_colour(st.hue);
    o << "<g stroke=\"" << c << "\" stroke-width=\"" << (st.width > 0 ? 1.1 : 0.0) << "\"";
    if (filled && st.marker != Marker::OpenCircle) o << " fill=\"" << c << "\" fill-opacity=\"0.35\"";
    else o << " fill=\"none\"";
    o << ">\n";
  }

  void use(const std::string& mid, double x, double y, const char* fill = nullptr) {
    // The element put together in place and added at once (a marker each).
    constexpr std::string_view kHead = "<use xlink:href=\"#", kX = "\" x=\"", kY = "\" y=\"";
    char b[kHead.size() + kX.size() + kY.size() + 2 * Out::kCoordinateChars + 1];
    const auto put = [](char* p, std::string_view t) { return std::copy(t.begin(), t.end(), p); };
    o.s.append(kHead).append(mid);
    char* p = put(b, kX);
    p += Out::coordinate(p, x);
    p = put(p, kY);
    p += Out::coordinate(p, y);
    *p++ = '"';
    o.s.append(b, static_cast<size_t>(p - b));
    if (fill) o << " fill=\"" << fill << "\" fill-opacity=\"1\"";
    o.s.append("/>", 2);
  }

  // The range of the device positions of the first n points of `s` whose
  // coordinates are finite, and their count. With a proper axis and box the
  // mapping is monotone, every step of it rounded monotonically, and never
  // NaN: the ends of the data's range give the ends of the positions', the
  // same values as mapping every point.
  static size_t device_range(const Series& s, const Map& m, size_t n, double& xlo, double& xhi, double& ylo,
                             double& yhi) {
    const auto proper = [](const Axis& a, double origin, double length) {
      const double d = a.hi - a.lo;
      return std::isfinite(d) && d != 0 && std::isfinite(origin) && std::isfinite(length) && length > 0;
    };
    size_t finite = 0;
    if (!proper(*m.xa, m.b.x, m.b.w) || !proper(*m.ya, m.b.y + m.b.h, m.b.h)) {
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        ++finite;
        const double px = m.x(s.x[i]), py = m.y(s.y[i]);
        xlo = std::min(xlo, px), xhi = std::max(xhi, px), ylo = std::min(ylo, py), yhi = std::max(yhi, py);
      }
      return finite;
    }
    double x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
    finite = finite_pair_ranges(s.x.data(), s.y.data(), n, x0, x1, y0, y1);
    if (finite == 0) return 0;
    xlo = std::min(m.x(x0), m.x(x1)), xhi = std::max(m.x(x0), m.x(x1));
    ylo = std::min(m.y(y0), m.y(y1)), yhi = std::max(m.y(y0), m.y(y1));
    return finite;
  }

  // The markers a scatter draws: the device positions of its finite
  // points; past kThinFrom of them, of one point per position of the
  // thinning grid, in order. Past kDensityLimit positions a series without
  // colours is drawn as a density map (its counts here), over which only the
  // points beyond the cell's reference lines stay (`markers` false when
  // there are none or too many). Reads the series and nothing of a writer.
  struct Thinned {
    std::vector<std::pair<double, double>> pts;
    std::vector<size_t> idx;  // the points drawn
    bool binned = false, markers = true;
    std::vector<uint32_t> counts;  // the density map's, by rows of its cells
  };
  static Thinned thin(const Series& s, const Map& m, const Bounds& bounds) {
    const size_t n = std::min(s.x.size(), s.y.size());
    double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;  // device range
    const size_t finite = device_range(s, m, n, xlo, xhi, ylo, yhi);
    Thinned t;
    std::vector<std::pair<double, double>>& pts = t.pts;
    std::vector<size_t>& idx = t.idx;
    if (finite <= kThinFrom) {
      pts.reserve(finite);
      idx.reserve(finite);
      for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        pts.emplace_back(m.x(s.x[i]), m.y(s.y[i]));
        idx.push_back(i);
      }
      return t;
    }
    // The rounding keeps the order of the positions: the range's ends give
    // the range of the grid.
    SeenPositions seen(grid_round(xlo / kThinGrid), grid_round(xhi / kThinGrid), grid_round(ylo / kThinGrid),
                       grid_round(yhi / kThinGrid));
    // By blocks: the grid positions of a block first, then the points
    // one by one; the device position of a point drawn by the map.
    constexpr size_t kBlock = ThinAxis::kBlock;
    double gx[kBlock], gy[kBlock];
    const Map map = m;  // a copy the block's stores cannot alias
    const ThinAxis ax(*m.xa, m.b.x, m.b.w, 1), ay(*m.ya, m.b.y + m.b.h, m.b.h, -1);
    const double* xs = s.x.data();
    const double* ys = s.y.data();
    // Once binned, only the points beyond the reference lines are kept
    // (hundreds of thousands of positions of a large plot took megabytes of
    // fresh memory).
    bool binned = false;
    for (size_t from = 0; from < n; from += kBlock) {
      const size_t count = std::min(kBlock, n - from);
      ax.positions(xs + from, count, gx);
      ay.positions(ys + from, count, gy);
      for (size_t j = 0; j < count; ++j) {
        const double x = xs[from + j], y = ys[from + j];
        if (!std::isfinite(x) || !std::isfinite(y)) continue;
        if (!seen.insert(static_cast<long long>(gx[j]), static_cast<long long>(gy[j]))) continue;
        if (binned && !bounds.beyond(x, y)) continue;
        pts.emplace_back(map.x(x), map.y(y));
        idx.push_back(from + j);
        binned = binned || (pts.size() > kDensityLimit && s.z.empty());
      }
    }
    if (!binned) return t;
    t.binned = true;
    t.counts = density_counts(s, m);
    // The points beyond the reference lines stay points over the map.
    std::vector<std::pair<double, double>> beyond;
    std::vector<size_t> bidx;
    for (size_t k = 0; k < pts.size(); ++k)
      if (bounds.beyond(s.x[idx[k]], s.y[idx[k]])) {
        beyond.push_back(pts[k]);
        bidx.push_back(idx[k]);
      }
    t.markers = !beyond.empty() && beyond.size() <= kDensityLimit;
    pts.swap(beyond);
    idx.swap(bidx);
    return t;
  }

  // The scatters of the cells, thinned ahead on helper threads (by the
  // series they belong to); each is taken as its cell is drawn.
  std::unordered_map<const Series*, Thinned> thinned;

  void scatter(const Series& s, const Map& m) {
    const auto ahead = thinned.find(&s);
    if (ahead == thinned.end()) {
      scatter(s, m, thin(s, m, bounds));
      return;
    }
    Thinned t = std::move(ahead->second);
    thinned.erase(ahead);
    scatter(s, m, t);
  }

  void scatter(const Series& s, const Map& m, const Thinned& t) {
    if (t.binned) density(s, m, t.counts);
    if (!t.markers) return;
    const std::vector<std::pair<double, double>>& pts = t.pts;
    const std::vector<size_t>& idx = t.idx;
    o << "<!-- " << s.id << ": " << s.source_points << " points, " << pts.size() << " drawn -->\n";
    bool coloured = !s.z.empty();
    marker_group_open(s.style, !coloured);
    std::string mid = marker_id(s.style.marker);
    const Ramp* rp = colour_scale();
    double zlo = rp ? rp->lo : 0, zhi = rp ? rp->hi : 1;
    if (coloured && !rp) {
      zlo = INFINITY, zhi = -INFINITY;
      for (double z : s.z)
        if (std::isfinite(z)) zlo = std::min(zlo, z), zhi = std::max(zhi, z);
    }
    if (coloured) {
      // Gradient markers: filled by value; outlined in ink when asked.
      o << "<g stroke=\"#1f2328\" stroke-width=\"" << (s.style.width > 0 ? 0.9 : 0.3) << "\">";
    }
    for (size_t k = 0; k < pts.size(); ++k) {
      if (coloured) {
        double z = idx[k] < s.z.size() ? s.z[idx[k]] : NAN;
        std::string c = std::isfinite(z) ? ramp_colour((z - zlo) / (zhi > zlo ? zhi - zlo : 1)) : "#ffffff";
        use(mid, pts[k].first, pts[k].second, c.c_str());
      } else {
        use(mid, pts[k].first, pts[k].second);
      }
    }
    if (coloured) o << "</g>";
    o << "\n</g>\n";
    if (!s.labels.empty()) {
      o << "<g font-size=\"" << f.tick * 0.9 << "\" fill=\"" << kMuted << "\">";
      for (size_t k = 0; k < pts.size(); ++k)
        if (idx[k] < s.labels.size() && !s.labels[idx[k]].empty())
          text(pts[k].first + 4, pts[k].second - 4, s.labels[idx[k]], f.tick * 0.85, "start");
      o << "</g>\n";
    }
  }

  // The needles of a series worth drawing. Up to kThinFrom needles, all of
  // them; beyond, in each device column (kThinGrid wide) the longest needle
  // up and the longest down (the others lie inside them), every needle
  // beyond the reference lines, and every labelled one, each distinct
  // position once.
  std::vector<size_t> needles_to_draw(const Series& s, const Map& m) const {
    // The finite needles, counted first: a million of them are visited in
    // place, not listed.
    const size_t n = std::min(s.x.size(), s.y.size());
    size_t finite = n;
    if (!fixed_columns_finite(s.x.data(), s.y.data(), n)) {
      finite = 0;
      for (size_t i = 0; i < n; ++i) finite += std::isfinite(s.x[i]) && std::isfinite(s.y[i]);
    }
    if (finite <= kThinFrom) {
      std::vector<size_t> all;
      all.reserve(finite);
      for (size_t i = 0; i < n; ++i)
        if (std::isfinite(s.x[i]) && std::isfinite(s.y[i])) all.push_back(i);
      return all;
    }
    // Each device column's highest and lowest needle: in an array over the
    // columns' range (the ends of the positions' range give it), or a map
    // for a column outside it; `order` lists the columns as they first came.
    double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
    device_range(s, m, n, xlo, xhi, ylo, yhi);
    constexpr long long kWidest = 1LL << 20;
    const bool ranged = std::fabs(xlo) < 1e15 && std::fabs(xhi) < 1e15;
    const long long g0 = ranged ? grid_round(xlo / kThinGrid) : 0, g1 = ranged ? grid_round(xhi / kThinGrid) : -1;
    std::vector<std::pair<size_t, size_t>> in_range(g1 >= g0 && g1 - g0 < kWidest ? g1 - g0 + 1 : 0,
                                                    {SIZE_MAX, SIZE_MAX});
    std::unordered_map<long long, std::pair<size_t, size_t>> outside;
    std::vector<long long> order;
    std::unordered_set<long long> seen, seen_beyond;
    std::vector<size_t> keep, beyond;
    const auto position = [&](long long gx, size_t i) { return gx * 1000003LL + grid_round(m.y(s.y[i]) / kThinGrid); };
    // The needles' columns by blocks, worked out first.
    constexpr size_t kBlock = ThinAxis::kBlock;
    double columns[kBlock];
    const ThinAxis ax(*m.xa, m.b.x, m.b.w, 1);
    for (size_t i = 0; i < n; ++i) {
      if (i % kBlock == 0) ax.positions(s.x.data() + i, std::min(kBlock, n - i), columns);
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      const auto gx = static_cast<long long>(columns[i % kBlock]);
      std::pair<size_t, size_t>* ends = nullptr;
      if (gx >= g0 && gx - g0 < static_cast<long long>(in_range.size())) {
        ends = &in_range[static_cast<size_t>(gx - g0)];
        if (ends->first == SIZE_MAX) {
          *ends = {i, i};
          order.push_back(gx);
          ends = nullptr;
        }
      } else {
        auto [it, fresh] = outside.try_emplace(gx, i, i);
        if (fresh) order.push_back(gx);
        else ends = &it->second;
      }
      if (ends != nullptr) {
        if (s.y[i] > s.y[ends->first]) ends->first = i;
        if (s.y[i] < s.y[ends->second]) ends->second = i;
      }
      if (i < s.labels.size() && !s.labels[i].empty()) {
        if (seen.insert(position(gx, i)).second) keep.push_back(i);
      } else if (beyond_refs(s.x[i], s.y[i]) && beyond.size() <= kDensityLimit &&
                 seen_beyond.insert(position(gx, i)).second) {
        beyond.push_back(i);
      }
    }
    // So many beyond the lines that the longest needles show them anyway.
    if (beyond.size() <= kDensityLimit)
      for (size_t i : beyond)
        if (seen.insert(position(grid_round(m.x(s.x[i]) / kThinGrid), i)).second) keep.push_back(i);
    // The columns in a map filled in the order they came: its order is that
    // of a map filled needle by needle.
    std::unordered_map<long long, std::pair<size_t, size_t>> column;
    for (long long gx : order)
      column.emplace(gx, gx >= g0 && gx - g0 < static_cast<long long>(in_range.size())
                             ? in_range[static_cast<size_t>(gx - g0)]
                             : outside.at(gx));
    for (const auto& [gx, ends] : column)
      for (size_t i : {ends.first, ends.second})
        if (seen.insert(position(gx, i)).second) keep.push_back(i);
    std::sort(keep.begin(), keep.end());
    return keep;
  }

  // Points binned on a device grid (cells of kDensityCell), each bin
  // shaded by its count (log scale).
  static int density_columns(const Map& m) { return std::max(1, static_cast<int>(std::ceil(m.b.w / kDensityCell))); }
  static int density_rows(const Map& m) { return std::max(1, static_cast<int>(std::ceil(m.b.h / kDensityCell))); }
  static std::vector<uint32_t> density_counts(const Series& s, const Map& m) {
    const int nx = density_columns(m), ny = density_rows(m);
    std::vector<uint32_t> count(static_cast<size_t>(nx) * ny, 0);
    for (size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
      if (!std::isfinite(s.x[k]) || !std::isfinite(s.y[k])) continue;
      int i = std::clamp(static_cast<int>((m.x(s.x[k]) - m.b.x) / kDensityCell), 0, nx - 1);
      int j = std::clamp(static_cast<int>((m.y(s.y[k]) - m.b.y) / kDensityCell), 0, ny - 1);
      ++count[static_cast<size_t>(j) * nx + i];
    }
    return count;
  }
  void density(const Series& s, const Map& m, const std::vector<uint32_t>& count) {
    const int nx = density_columns(m), ny = density_rows(m);
    uint32_t top = *std::max_element(count.begin(), count.end());
    o << "<!-- " << s.id << ": " << s.source_points << " points, binned -->\n<g fill=\"" << hue_colour(s.style.hue)
      << "\">\n";
    double lt = std::log1p(static_cast<double>(top));
    for (int j = 0; j < ny; ++j)
      for (int i = 0; i < nx; ++i) {
        uint32_t c = count[static_cast<size_t>(j) * nx + i];
        if (c == 0) continue;
        double a = 0.2 + 0.8 * std::log1p(static_cast<double>(c)) / lt;
        o << "<rect x=\"" << m.b.x + i * kDensityCell << "\" y=\"" << m.b.y + j * kDensityCell
          << "\" width=\"3\" height=\"3\" fill-opacity=\"" << a << "\"/>";
      }
    o << "\n</g>\n";
  }

  void polyline(std::span<const double> x, std::span<const double> y, const Map& m) {
    bool pen = false;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (!std::isfinite(x[i]) || !std::isfinite(y[i])) {
        pen = false;
        continue;
      }
      o << (pen ? "L" : "M") << m.x(x[i]) << ',' << m.y(y[i]);
      pen = true;
    }
  }

  void stroke_attrs(const Style& st) {
    o << " fill=\"none\" stroke=\"" << hue_colour(st.hue) << "\" stroke-width=\"" << st.width
      << "\" stroke-linejoin=\"round\" stroke-linecap=\"round\"";
    if (st.dashed) o << " stroke-dasharray=\"6,4\"";
  }

  void series(const Series& s, const Map& m) {
    switch (s.kind) {
      case Series::Kind::Scatter: scatter(s, m); break;
      case Series::Kind::Line:
        o << "<path d=\"";
        polyline(s.x, s.y, m);
        o << "\"";
        stroke_attrs(s.style);
        o << "/>\n";
        break;
      case Series::Kind::Band: {
        // Each stretch of finite limits is one polygon.
        o << "<path fill=\"" << hue_colour(s.style.hue) << "\" fill-opacity=\"" << s.style.opacity
          << "\" stroke=\"none\" d=\"";
        size_t i = 0, n = std::min({s.x.size(), s.y.size(), s.y2.size()});
        while (i < n) {
          while (i < n && !(std::isfinite(s.x[i]) && std::isfinite(s.y[i]) && std::isfinite(s.y2[i]))) ++i;
          size_t a = i;
          while (i < n && std::isfinite(s.x[i]) && std::isfinite(s.y[i]) && std::isfinite(s.y2[i])) ++i;
          if (i - a < 2) continue;
          for (size_t k = a; k < i; ++k) o << (k == a ? "M" : "L") << m.x(s.x[k]) << ',' << m.y(s.y2[k]);
          for (size_t k = i; k-- > a;) o << "L" << m.x(s.x[k]) << ',' << m.y(s.y[k]);
          o << "Z";
        }
        o << "\"/>\n";
        break;
      }
      case Series::Kind::Needle: {
        double base = m.y(std::clamp(0.0, m.ya->lo, m.ya->hi));
        const std::vector<size_t> keep = needles_to_draw(s, m);
        o << "<path d=\"";
        for (size_t i : keep) o << "M" << m.x(s.x[i]) << ',' << base << "V" << m.y(s.y[i]);
        o << "\" stroke=\"" << hue_colour(s.style.hue) << "\" stroke-width=\"1.2\"/>\n";
        // Markers at the tops of the needles drawn, with their labels.
        Series tops;
        tops.kind = Series::Kind::Scatter;
        tops.id = s.id;
        tops.style = s.style;
        if (s.source_points > 300) tops.style.marker = Marker::Circle;
        tops.source_points = s.source_points;
        for (size_t i : keep) {
          tops.x.push_back(s.x[i]);
          tops.y.push_back(s.y[i]);
          if (!s.labels.empty()) tops.labels.push_back(i < s.labels.size() ? s.labels[i] : std::string());
        }
        scatter(tops, m);
        break;
      }
      case Series::Kind::Bars: {
        o << "<g fill=\"" << hue_colour(s.style.hue) << "\" fill-opacity=\"" << s.style.opacity << "\" stroke=\""
          << hue_colour(s.style.hue) << "\" stroke-width=\"0.9\">";
        for (size_t i = 0; i < s.x.size(); ++i) {
          if (!(s.y[i] > 0)) continue;
          double x0 = m.x(s.x[i]), x1 = m.x(s.x2[i]), y0 = m.y(0), y1 = m.y(s.y[i]);
          o << "<rect x=\"" << x0 << "\" y=\"" << y1 << "\" width=\"" << x1 - x0 << "\" height=\"" << y0 - y1 << "\"/>";
        }
        o << "</g>\n";
        break;
      }
      case Series::Kind::Interval: {
        // Device positions of the intervals; past kThinFrom of them, one per
        // device column from its lowest to its highest limit.
        std::vector<std::array<double, 3>> iv;
        for (size_t i = 0; i < s.x.size() && i < s.y.size() && i < s.y2.size(); ++i) {
          if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i]) || !std::isfinite(s.y2[i])) continue;
          iv.push_back({m.x(s.x[i]), m.y(s.y[i]), m.y(s.y2[i])});
        }
        if (iv.size() > kThinFrom) {
          std::unordered_map<long long, size_t> column;
          std::vector<std::array<double, 3>> merged;
          for (const auto& v : iv) {
            const double lo = std::max(v[1], v[2]), hi = std::min(v[1], v[2]);  // device y grows downwards
            auto [it, fresh] = column.try_emplace(std::llround(v[0] / kThinGrid), merged.size());
            if (fresh) {
              merged.push_back({v[0], lo, hi});
            } else {
              auto& w = merged[it->second];
              w[1] = std::max(w[1], lo);
              w[2] = std::min(w[2], hi);
            }
          }
          iv.swap(merged);
        }
        o << "<path d=\"";
        for (const auto& [x, a, b] : iv)
          o << "M" << x << ',' << a << "V" << b << "M" << x - 3 << ',' << a << "h6M" << x - 3 << ',' << b << "h6";
        o << "\"";
        stroke_attrs(s.style);
        o << "/>\n";
        break;
      }
      case Series::Kind::Box: boxes(s, m); break;
      case Series::Kind::Contour: contour(s, m); break;
      case Series::Kind::Density: break;
    }
  }

  void boxes(const Series& s, const Map& m) {
    size_t k = 0;
    for (const auto& b : s.boxes) {
      ++k;
      if (b.n == 0) continue;
      Hue h = k == 1 ? Hue::Raw : Hue::Projected;
      const char* c = hue_colour(h);
      double xc = m.x(static_cast<double>(k)), hw = std::min(40.0, m.b.w / (s.boxes.size() * 5.0));
      o << "<g stroke=\"" << c << "\" stroke-width=\"1.3\" fill=\"none\">";
      o << "<path d=\"M" << xc << ',' << m.y(b.whisker_lo) << "V" << m.y(b.q1) << "M" << xc << ',' << m.y(b.q3) << "V"
        << m.y(b.whisker_hi) << "M" << xc - hw / 2 << ',' << m.y(b.whisker_lo) << "h" << hw << "M" << xc - hw / 2 << ','
        << m.y(b.whisker_hi) << "h" << hw << "\"/>";
      o << "<rect x=\"" << xc - hw << "\" y=\"" << m.y(b.q3) << "\" width=\"" << 2 * hw << "\" height=\""
        << std::max(0.5, m.y(b.q1) - m.y(b.q3)) << "\" fill=\"" << c << "\" fill-opacity=\"0.2\"/>";
      o << "<path d=\"M" << xc - hw << ',' << m.y(b.median) << "h" << 2 * hw << "\" stroke-width=\"2.2\"/>";
      o << "</g>\n";
      o << "<g fill=\"" << c << "\" stroke=\"" << c << "\">";
      use(id + "d", xc, m.y(b.mean));
      o << "</g><g fill=\"none\" stroke=\"" << c << "\">";
      // Outliers at one device position are drawn once.
      std::unordered_set<long long> at;
      for (double v : b.outliers)
        if (at.insert(std::llround(m.y(v) / kThinGrid)).second) use(id + "c", xc, m.y(v));
      o << "</g>\n";
    }
  }

  void contour(const Series& s, const Map& m) {
    const Ramp* rp = colour_scale();
    if (!rp && s.polygons.empty()) return;
    size_t levels = 0;
    for (int l : s.polygon_level) levels = std::max(levels, static_cast<size_t>(l) + 1);
    double bands = rp ? std::max<double>(1, rp->levels.size() - 1) : std::max<double>(1, levels);
    for (size_t l = 0; l < levels; ++l) {
      std::string c = ramp_colour((l + 0.5) / bands);
      o << "<path fill=\"" << c << "\" stroke=\"" << c << "\" stroke-width=\"0.5\" d=\"";
      for (size_t p = 0; p < s.polygons.size(); ++p) {
        if (static_cast<size_t>(s.polygon_level[p]) != l) continue;
        const Polygon& g = s.polygons[p];
        for (size_t k = 0; k < g.x.size(); ++k) o << (k ? "L" : "M") << m.x(g.x[k]) << ',' << m.y(g.y[k]);
        o << "Z";
      }
      o << "\"/>\n";
    }
    o << "<path fill=\"none\" stroke=\"#1f2328\" stroke-opacity=\"0.45\" stroke-width=\"0.7\" d=\"";
    for (const auto& g : s.lines)
      o << "M" << m.x(g.x[0]) << ',' << m.y(g.y[0]) << "L" << m.x(g.x[1]) << ',' << m.y(g.y[1]);
    o << "\"/>\n";
  }

  // The line (under the data), or its label (`label`: over the data, on a
  // white halo, so that points and needles never hide it).
  void ref_line(const RefLine& r, const Map& m, bool label = false) {
    double x0 = m.b.x, x1 = m.b.x + m.b.w, y0 = m.b.y, y1 = m.b.y + m.b.h;
    double ax, ay, bx, by;
    if (r.kind == Ref::Horizontal) {
      if (r.value < m.ya->lo || r.value > m.ya->hi) return;
      ax = x0, bx = x1, ay = by = m.y(r.value);
    } else if (r.kind == Ref::Vertical) {
      if (r.value < m.xa->lo || r.value > m.xa->hi) return;
      ay = y0, by = y1, ax = bx = m.x(r.value);
    } else {
      // y = x + value across the data window.
      double lo = std::max(m.xa->lo, m.ya->lo - r.value), hi = std::min(m.xa->hi, m.ya->hi - r.value);
      if (!(hi > lo)) return;
      ax = m.x(lo), ay = m.y(lo + r.value), bx = m.x(hi), by = m.y(hi + r.value);
    }
    if (!label) {
      o << "<path d=\"M" << ax << ',' << ay << "L" << bx << ',' << by << "\" stroke=\"" << hue_colour(r.hue)
        << "\" stroke-width=\"1.2\"";
      if (r.dashed) o << " stroke-dasharray=\"5,4\"";
      o << "/>\n";
      return;
    }
    if (r.label.empty()) return;
    // Above the line's end, or below it where the line runs along the top
    // of the plot area (the label would be cut off there).
    double size = f.tick * 0.9, ty = by - 4;
    if (ty - size < m.b.y + 1) ty = by + size + 3;
    o << "<g stroke=\"#ffffff\" stroke-width=\"3\" stroke-linejoin=\"round\" paint-order=\"stroke\">";
    text(bx - 3, ty, r.label, size, "end", kMuted);
    o << "</g>\n";
  }

  double tick_label_width(const Axis& a) const {
    double w = 0;
    for (const auto& t : a.tick_labels) w = std::max(w, text_width(t, f.tick));
    for (const auto& t : a.categories) w = std::max(w, text_width(t, f.tick));
    return w;
  }

  // The map of a cell's data into the plot area of `area`, the room for its
  // title, tick labels and axis labels taken off.
  Map cell_map(const Cell& c, Box area, const Axis& yaxis) const {
    double left = tick_label_width(yaxis) + 8 + (yaxis.label.empty() ? 0 : f.label + 8);
    double bottom = f.tick + 10 + (c.x.label.empty() ? 0 : f.label + 8);
    double top = c.title.empty() ? 6 : f.cell_title + 10;
    return Map{{area.x + left, area.y + top, std::max(10.0, area.w - left - 10), std::max(10.0, area.h - top - bottom)},
               &c.x,
               &yaxis};
  }

  void cell(const Cell& c, Box area, const Axis& yaxis) {
    const Map m = cell_map(c, area, yaxis);
    const Box& b = m.b;
    if (!c.title.empty())
      text(b.x + b.w / 2, area.y + f.cell_title + 2, c.title, f.cell_title, "middle", nullptr, "600");
    o << "<rect x=\"" << b.x << "\" y=\"" << b.y << "\" width=\"" << b.w << "\" height=\"" << b.h << "\" fill=\""
      << kWall << "\"/>\n";
    // Grid and ticks.
    o << "<g stroke=\"" << kGrid << "\" stroke-width=\"1\">";
    for (double t : yaxis.ticks) o << "<path d=\"M" << b.x << ',' << m.y(t) << "h" << b.w << "\"/>";
    for (double t : c.x.ticks) o << "<path d=\"M" << m.x(t) << ',' << b.y << "v" << b.h << "\"/>";
    o << "</g>\n<g stroke=\"" << kFrame << "\" stroke-width=\"1\">";
    for (double t : yaxis.ticks) o << "<path d=\"M" << b.x - 4 << ',' << m.y(t) << "h4\"/>";
    for (double t : c.x.ticks) o << "<path d=\"M" << m.x(t) << ',' << b.y + b.h << "v4\"/>";
    for (size_t k = 0; k < c.x.categories.size(); ++k)
      o << "<path d=\"M" << m.x(k + 1.0) << ',' << b.y + b.h << "v4\"/>";
    o << "</g>\n<g fill=\"" << kMuted << "\">";
    for (size_t k = 0; k < yaxis.ticks.size(); ++k)
      text(b.x - 7, m.y(yaxis.ticks[k]) + f.tick * 0.35, yaxis.tick_labels[k], f.tick, "end");
    for (size_t k = 0; k < c.x.ticks.size(); ++k)
      text(m.x(c.x.ticks[k]), b.y + b.h + f.tick + 6, c.x.tick_labels[k], f.tick);
    for (size_t k = 0; k < c.x.categories.size(); ++k)
      text(m.x(k + 1.0), b.y + b.h + f.tick + 6, c.x.categories[k], f.tick);
    o << "</g>\n";
    if (!c.x.label.empty()) text(b.x + b.w / 2, area.y + area.h - 4, c.x.label, f.label);
    if (!yaxis.label.empty())
      text(area.x + f.label, b.y + b.h / 2, yaxis.label, f.label, "middle", nullptr, nullptr, -90);
    // The data, clipped to the wall.
    std::string clip = id + "p" + std::to_string(++clip_count);
    o << "<clipPath id=\"" << clip << "\"><rect x=\"" << b.x << "\" y=\"" << b.y << "\" width=\"" << b.w
      << "\" height=\"" << b.h << "\"/></clipPath>\n<g clip-path=\"url(#" << clip << ")\">\n";
    Map dm = m;
    bounds = Bounds::of(c.refs);
    if (c.empty) {
      text(b.x + b.w / 2, b.y + b.h / 2, "No data to show", f.label, "middle", kMuted);
    } else {
      // Bands and contours under the reference lines, points and curves above.
      for (const auto& s : c.series)
        if (s.kind == Series::Kind::Band || s.kind == Series::Kind::Contour || s.kind == Series::Kind::Bars)
          series(s, dm);
      for (const auto& r : c.refs) ref_line(r, dm);
      for (const auto& s : c.series)
        if (!(s.kind == Series::Kind::Band || s.kind == Series::Kind::Contour || s.kind == Series::Kind::Bars))
          series(s, dm);
      for (const auto& r : c.refs) ref_line(r, dm, true);
    }
    bounds = Bounds{};
    o << "</g>\n<rect x=\"" << b.x << "\" y=\"" << b.y << "\" width=\"" << b.w << "\" height=\"" << b.h
      << "\" fill=\"none\" stroke=\"" << kFrame << "\"/>\n";
  }

  // ---- legend, inset, ramp ----
  double legend_height(double width) const {
    if (sc.legend.empty()) return 0;
    double x = 0;
    int rows = 1;
    for (const auto& e : sc.legend) {
      double w = 30 + text_width(e.label, f.legend) + 18;
      if (x > 0 && x + w > width) ++rows, x = 0;
      x += w;
    }
    return rows * (f.legend + 10) + 10;
  }

  void legend_swatch(const LegendEntry& e, double x, double y) {
    const char* c = hue_colour(e.style.hue);
    switch (e.kind) {
      case Series::Kind::Band:
      case Series::Kind::Bars:
        o << "<rect x=\"" << x << "\" y=\"" << y - 6 << "\" width=\"22\" height=\"12\" fill=\"" << c
          << "\" fill-opacity=\"" << e.style.opacity << "\" stroke=\"" << c << "\" stroke-width=\"0.8\"/>";
        break;
      case Series::Kind::Scatter:
      case Series::Kind::Needle:
        marker_group_open(e.style, true);
        use(marker_id(e.style.marker), x + 11, y);
        o << "</g>";
        break;
      case Series::Kind::Interval:
        o << "<path d=\"M" << x + 11 << ',' << y - 7 << "V" << y + 7 << "M" << x + 8 << ',' << y - 7 << "h6M" << x + 8
          << ',' << y + 7 << "h6\"";
        stroke_attrs(e.style);
        o << "/>";
        break;
      default:
        o << "<path d=\"M" << x << ',' << y << "h22\"";
        stroke_attrs(e.style);
        o << "/>";
    }
  }

  void legend(Box area) {
    if (sc.legend.empty()) return;
    // Rows of entries, each row centred.
    std::vector<std::vector<size_t>> rows(1);
    std::vector<double> widths(1, 0);
    for (size_t i = 0; i < sc.legend.size(); ++i) {
      double w = 30 + text_width(sc.legend[i].label, f.legend) + 18;
      if (!rows.back().empty() && widths.back() + w > area.w) rows.emplace_back(), widths.push_back(0);
      rows.back().push_back(i);
      widths.back() += w;
    }
    double total = 0;
    for (double w : widths) total = std::max(total, w);
    o << "<rect x=\"" << area.x + (area.w - total) / 2 - 6 << "\" y=\"" << area.y + 2 << "\" width=\"" << total + 12
      << "\" height=\"" << area.h - 6 << "\" fill=\"#ffffff\" stroke=\"#d0d7de\" rx=\"3\"/>\n";
    for (size_t r = 0; r < rows.size(); ++r) {
      double x = area.x + (area.w - widths[r]) / 2 + 6;
      double y = area.y + 4 + (r + 0.5) * (f.legend + 10) + 2;
      for (size_t i : rows[r]) {
        legend_swatch(sc.legend[i], x, y);
        text(x + 28, y + f.legend * 0.36, sc.legend[i].label, f.legend, "start");
        x += 30 + text_width(sc.legend[i].label, f.legend) + 18;
      }
    }
    o << "\n";
  }

  double inset_width() const {
    if (sc.inset.empty()) return 0;
    double lw = 0, vw = 0;
    for (const auto& r : sc.inset)
      lw = std::max(lw, text_width(r.label, f.inset)), vw = std::max(vw, text_width(r.value, f.inset));
    return lw + vw + 30;
  }

  void inset(double x, double y) {
    if (sc.inset.empty()) return;
    double w = inset_width(), rh = f.inset + 7, h = rh * sc.inset.size() + 10;
    o << "<g class=\"inset\"><rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << w << "\" height=\"" << h
      << "\" fill=\"#f6f8fa\" stroke=\"#d0d7de\" rx=\"3\"/>\n";
    for (size_t i = 0; i < sc.inset.size(); ++i) {
      double ty = y + 5 + rh * (i + 1) - 5;
      text(x + 8, ty, sc.inset[i].label, f.inset, "start");
      text(x + w - 8, ty, sc.inset[i].value, f.inset, "end");
    }
    o << "</g>\n";
  }

  void ramp(double x, double y, double h) {
    const Ramp& r = *sc.ramp;
    double bw = 16;
    if (!r.title.empty()) text(x, y - 8, r.title, f.legend, "start", nullptr, "600");
    size_t bands = r.levels.size() - 1;
    for (size_t k = 0; k < bands; ++k) {
      double y0 = y + h - (k + 1) * h / bands;
      o << "<rect x=\"" << x << "\" y=\"" << y0 << "\" width=\"" << bw << "\" height=\"" << h / bands + 0.3
        << "\" fill=\"" << ramp_colour((k + 0.5) / bands) << "\"/>";
    }
    o << "<rect x=\"" << x << "\" y=\"" << y << "\" width=\"" << bw << "\" height=\"" << h
      << "\" fill=\"none\" stroke=\"" << kFrame << "\"/>\n";
    double step = r.levels.size() > 1 ? r.levels[1] - r.levels[0] : 1;
    size_t every = bands > 10 ? 2 : 1;
    for (size_t k = 0; k < r.levels.size(); k += every)
      text(x + bw + 5, y + h - k * h / bands + f.tick * 0.35, tick_text(r.levels[k], step * every), f.tick, "start",
           kMuted);
  }

  // The large scatters of the cells in `areas` thinned at once on the
  // helper threads and this one, when they thin many points in all: the
  // same markers as thinned one by one as their cells are drawn.
  void thin_ahead(const std::vector<Box>& areas) {
    struct Job {
      const Series* series;
      Map map;
      Bounds bounds;
    };
    std::vector<Job> jobs;
    size_t points = 0;
    for (size_t i = 0; i < areas.size(); ++i) {
      const Cell& c = sc.cells[i];
      if (c.empty) continue;
      for (const Series& s : c.series)
        if (s.kind == Series::Kind::Scatter && s.source_points > kThinFrom) {
          jobs.push_back({&s, cell_map(c, areas[i], c.y), Bounds::of(c.refs)});
          points += s.source_points;
        }
    }
    if (helpers == 0 || jobs.size() < 2 || points < kParallelPoints) return;
    std::vector<Thinned> done(jobs.size());
    std::atomic<size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto work = [&] {
      for (size_t k = next++; k < jobs.size(); k = next++) {
        try {
          done[k] = thin(*jobs[k].series, jobs[k].map, jobs[k].bounds);
        } catch (...) {
          const std::lock_guard<std::mutex> lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = jobs.size();
        }
      }
    };
    // The helpers that can be started; the scatters left are thinned here.
    ThreadGroup threads(kDrawingStackBytes);
    threads.start(std::min<size_t>(std::min(helpers, kThinThreads - 1), jobs.size() - 1), work);
    work();
    threads.join();
    if (failure) std::rethrow_exception(failure);
    for (size_t k = 0; k < jobs.size(); ++k) thinned.emplace(jobs[k].series, std::move(done[k]));
  }

  // ---- the whole scene ----
  void draw() {
    double s = sc.shrink_fonts ? 0.85 : 1.0;
    f = {15.5, 12.5, 12.0 * s, 10.5 * s, 11.5, 11.0 * s, 11.5 * s};
    o << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" << sc.width
      << "\" height=\"" << sc.height << "\" viewBox=\"0 0 " << sc.width << ' ' << sc.height
      << "\" role=\"img\" font-family=\"" << kFont << "\" fill=\"#1f2328\">\n";
    // The title element names the BY group too: a graph file alone says
    // which group it shows.
    o << "<title>" << esc(sc.by_line.empty() ? sc.title : sc.title + " (" + sc.by_line + ")") << "</title>\n";
    o << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    defs();
    double y = 10;
    if (!sc.title.empty()) {
      text(sc.width / 2, y + f.title, sc.title, f.title, "middle", nullptr, "600");
      y += f.title + 8;
    }
    if (!sc.subtitle.empty()) {
      text(sc.width / 2, y + f.subtitle, sc.subtitle, f.subtitle, "middle", kMuted);
      y += f.subtitle + 6;
    }
    if (!sc.by_line.empty()) {
      text(sc.width / 2, y + f.legend, sc.by_line, f.legend, "middle", kMuted);
      y += f.legend + 6;
    }
    y += 4;
    if (!sc.message.empty() || sc.cells.empty()) {
      text(sc.width / 2, sc.height / 2, sc.message.empty() ? "Nothing to draw." : sc.message, f.label, "middle",
           kMuted);
      o << "</svg>\n";
      return;
    }
    double right = 0;
    if (!sc.inset.empty()) right = inset_width() + 14;
    if (sc.ramp) right = std::max(right, 26 + 16 + 5 + text_width("-0000.0", f.tick));
    double lh = legend_height(sc.width - 20);
    Box grid{10, y, sc.width - 20 - right, sc.height - y - 8 - lh};
    // Cells: equal shares of the grid.
    const size_t cells = std::min(sc.cells.size(), static_cast<size_t>(std::max(0, sc.rows * sc.cols)));
    const double cw = grid.w / sc.cols, ch = grid.h / sc.rows;
    std::vector<Box> areas;
    for (size_t i = 0; i < cells; ++i) {
      int r = static_cast<int>(i) / sc.cols, c = static_cast<int>(i) % sc.cols;
      areas.push_back({grid.x + c * cw, grid.y + r * ch, cw - (sc.cols > 1 ? 6 : 0), ch - (sc.rows > 1 ? 4 : 0)});
    }
    thin_ahead(areas);
    for (size_t i = 0; i < cells; ++i) cell(sc.cells[i], areas[i], sc.cells[i].y);
    legend({10, grid.y + grid.h + 4, sc.width - 20, lh});
    double rx = sc.width - right + 4;
    if (!sc.inset.empty()) inset(rx, grid.y + 6);
    if (sc.ramp) {
      double top = grid.y + 30 + (sc.inset.empty() ? 0 : (f.inset + 7) * sc.inset.size() + 30);
      ramp(rx + 4, top, std::max(60.0, grid.y + grid.h - top - 40));
    }
    o << "</svg>\n";
  }
};

}  // namespace

namespace {

// Room for the whole document from the start, so that it is never copied
// as it grows (a panel of a million points writes megabytes): the markers
// are most of it, each scatter's thinned to kDensityLimit at most. Room
// not written in takes no memory.
size_t room_for(const Scene& scene, const std::string& id_prefix) {
  size_t bytes = 64 * 1024;
  for (const Cell& c : scene.cells)
    for (const Series& s : c.series)
      if (s.kind == Series::Kind::Scatter || s.kind == Series::Kind::Needle)
        bytes += std::min(s.source_points, kDensityLimit) * (40 + id_prefix.size());
  return bytes;
}

}  // namespace

std::string render_svg(const Scene& scene, const std::string& id_prefix, int threads) {
  Writer w{scene, id_prefix, {}};
  // The threads beside the step's, its two drawing threads and this one.
  w.helpers = std::max(0, threads - 3);
  w.o.s.reserve(room_for(scene, id_prefix));
  // Megabytes of markers (the panel of a million observations writes seven)
  // go into large pages.
  if (w.o.s.capacity() >= (size_t{4} << 20)) advise_huge_pages(w.o.s.data(), w.o.s.capacity());
  w.draw();
  return std::move(w.o.s);
}

void thin_grid_positions(const Axis& a, double origin, double length, double dir, std::span<const double> v,
                         long long* g) {
  const ThinAxis axis(a, origin, length, dir);
  double block[ThinAxis::kBlock];
  for (size_t from = 0; from < v.size(); from += ThinAxis::kBlock) {
    const size_t count = std::min(ThinAxis::kBlock, v.size() - from);
    axis.positions(v.data() + from, count, block);
    for (size_t j = 0; j < count; ++j) g[from + j] = static_cast<long long>(block[j]);
  }
}

std::string draw_graph(const Graph& request, int threads) {
  // The request's data objects are closed: their columns are walked once.
  const FixedColumns fixed;
  const Scene scene = build_scene(request);
  drawing_sorts_done();
  return render_svg(scene, "g" + std::to_string(request.sequence) + "-", threads);
}

const std::string& graph_svg(Graph& request) {
  if (request.svg.empty()) request.svg = draw_graph(request);
  return request.svg;
}

}  // namespace kov::graph
