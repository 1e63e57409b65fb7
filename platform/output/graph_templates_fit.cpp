// The templates of the fit plot and the contour fit plot.
#include <algorithm>
#include <cmath>

#include "platform/output/graph_templates.h"

namespace kov::graph::templates {

// ---- fit plots -------------------------------------------------------------------------------

namespace {

// Rows of the score grid that form the curve (the rest are the observations).
constexpr size_t kScoreGridPoints = 201;

}  // namespace

Scene fit_plot(const Graph& g) {
  Req r{g};
  const Table* stats = r.data(0);
  const Table* grid = r.data(1);
  auto gcol = [&](const char* var, size_t from, size_t to) { return column(grid, r.text(var), from, to); };
  size_t gn = std::min(kScoreGridPoints, grid != nullptr ? grid->rows.size() : 0);
  size_t total = grid != nullptr ? grid->rows.size() : 0;
  const Values gx = gcol(var::XPRED, 0, gn);
  bool weighted = r.num(var::WEIGHT, 0) != 0;
  Cell c;
  if (r.num(var::HASCONFLIMITS, 0) != 0 && r.has_text(var::UCM) && r.has_text(var::LCM)) {
    Series band;
    band.kind = Kind::Band;
    band.id = "clm";
    band.legend = r.text(var::CONFLABEL);
    band.style.hue = Hue::Band;
    band.style.opacity = 0.45;
    band.x = gx;
    band.y = gcol(var::LCM, 0, gn);
    band.y2 = gcol(var::UCM, 0, gn);
    band.source_points = finite_pairs(band.y, band.y2);
    c.series.push_back(std::move(band));
  }
  // Observations: from the statistics data, or (weighted) from the score
  // grid's observation rows, which carry each observation's own limits.
  std::string xvar = r.text(var::XVAR), yvar = r.text(var::YVAR);
  if (yvar.empty()) yvar = col::Observed;
  if (r.num(var::HASPREDLIMITS, 0) != 0 && r.has_text(var::UCI) && r.has_text(var::LCI)) {
    std::string leg = r.text(var::PREDLIMLABEL);
    if (weighted) {
      Series iv;
      iv.kind = Kind::Interval;
      iv.id = "cli";
      iv.legend = leg;
      iv.style.hue = Hue::Prediction;
      iv.style.width = 1.3;
      iv.x = gcol(var::XPRED, gn, total);
      iv.y = gcol(var::LCI, gn, total);
      iv.y2 = gcol(var::UCI, gn, total);
      iv.source_points = finite_pairs(iv.y, iv.y2);
      c.series.push_back(std::move(iv));
    } else {
      const Values lo = gcol(var::LCI, 0, gn), hi = gcol(var::UCI, 0, gn);
      c.series.push_back(line("lci", leg, gx, lo, Hue::Prediction, true, 1.6));
      c.series.push_back(line("uci", "", gx, hi, Hue::Prediction, true, 1.6));
    }
  }
  Values ox, oy;
  if (weighted && r.has_text(var::YVARGRID)) {
    ox = gcol(var::XPRED, gn, total);
    oy = gcol(var::YVARGRID, gn, total);
  } else {
    ox = column(stats, xvar);
    oy = column(stats, yvar);
  }
  c.series.push_back(scatter("observed", "", ox, oy, Hue::Raw, Marker::OpenCircle));
  c.series.push_back(line("fit", "Fit", gx, gcol(var::YPRED, 0, gn), Hue::Fit, false, 2.2));
  c.empty = finite_pairs(ox, oy) == 0 && c.series.back().source_points == 0;
  std::string xl = r.text(var::INDEPLABEL), yl = r.text(var::DEPLABEL);
  fit_axes(c, xl.empty() ? xvar : xl, yl.empty() ? r.text(var::DEPNAME) : yl);
  Scene s = single(r, std::move(c), 480);
  // The legend keeps the fit even without limits.
  if (s.legend.empty() && s.cells[0].find("fit") != nullptr) add_legend(s, *s.cells[0].find("fit"));
  return s;
}

namespace {

// Filled contour bands of a surface sampled on a grid: every grid square is
// split into two triangles, each clipped to each band (z linear inside).
struct Vertex {
  double x, y, z;
};

std::vector<Vertex> clip(const std::vector<Vertex>& poly, double level, bool keep_above) {
  std::vector<Vertex> out;
  size_t n = poly.size();
  for (size_t i = 0; i < n; ++i) {
    const Vertex& a = poly[i];
    const Vertex& b = poly[(i + 1) % n];
    bool ia = keep_above ? a.z >= level : a.z <= level;
    bool ib = keep_above ? b.z >= level : b.z <= level;
    if (ia) out.push_back(a);
    if (ia != ib) {
      double t = (level - a.z) / (b.z - a.z);
      out.push_back({a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), level});
    }
  }
  return out;
}

void contour_bands(const std::vector<double>& xs, const std::vector<double>& ys,
                   const std::vector<std::vector<double>>& z, const std::vector<double>& levels, Series& out) {
  size_t nb = levels.size() - 1;
  auto triangle = [&](Vertex a, Vertex b, Vertex c) {
    double zmin = std::min({a.z, b.z, c.z}), zmax = std::max({a.z, b.z, c.z});
    for (size_t k = 0; k < nb; ++k) {
      // The end bands are open: values beyond the levels take their colours.
      if ((k + 1 < nb && levels[k + 1] < zmin) || (k > 0 && levels[k] > zmax)) continue;
      std::vector<Vertex> p = {a, b, c};
      if (k > 0) p = clip(p, levels[k], true);
      if (p.size() >= 3 && k + 1 < nb) p = clip(p, levels[k + 1], false);
      if (p.size() < 3) continue;
      Polygon poly;
      for (const auto& v : p) poly.x.push_back(v.x), poly.y.push_back(v.y);
      out.polygons.push_back(std::move(poly));
      out.polygon_level.push_back(static_cast<int>(k));
    }
    // Contour lines at the inner levels.
    for (size_t k = 1; k < nb; ++k) {
      double l = levels[k];
      if (l <= zmin || l >= zmax) continue;
      Polygon seg;
      const Vertex* v[3] = {&a, &b, &c};
      for (int e = 0; e < 3; ++e) {
        const Vertex& p = *v[e];
        const Vertex& q = *v[(e + 1) % 3];
        if ((p.z < l) != (q.z < l)) {
          double t = (l - p.z) / (q.z - p.z);
          seg.x.push_back(p.x + t * (q.x - p.x));
          seg.y.push_back(p.y + t * (q.y - p.y));
        }
      }
      if (seg.x.size() == 2) out.lines.push_back(std::move(seg));
    }
  };
  for (size_t i = 0; i + 1 < xs.size(); ++i)
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
      Vertex a{xs[i], ys[j], z[i][j]}, b{xs[i + 1], ys[j], z[i + 1][j]}, c{xs[i + 1], ys[j + 1], z[i + 1][j + 1]},
          d{xs[i], ys[j + 1], z[i][j + 1]};
      bool ok = std::isfinite(a.z) && std::isfinite(b.z) && std::isfinite(c.z) && std::isfinite(d.z);
      if (!ok) continue;
      triangle(a, b, c);
      triangle(a, c, d);
    }
}

}  // namespace

Scene contour_fit_plot(const Graph& g) {
  Req r{g};
  const Table* stats = r.data(0);
  const Table* grid = r.data(1);
  const Values gx = column(grid, r.text(var::XPRED)), gy = column(grid, r.text(var::YPRED)),
               gz = column(grid, r.text(var::ZPRED));
  std::vector<double> xs, ys;
  for (double v : gx)
    if (std::isfinite(v)) xs.push_back(v);
  for (double v : gy)
    if (std::isfinite(v)) ys.push_back(v);
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  std::vector<std::vector<double>> z(xs.size(), std::vector<double>(ys.size(), NAN));
  for (size_t k = 0; k < gx.size() && k < gy.size() && k < gz.size(); ++k) {
    if (!std::isfinite(gx[k]) || !std::isfinite(gy[k])) continue;
    size_t i = static_cast<size_t>(std::lower_bound(xs.begin(), xs.end(), gx[k]) - xs.begin());
    size_t j = static_cast<size_t>(std::lower_bound(ys.begin(), ys.end(), gy[k]) - ys.begin());
    z[i][j] = gz[k];
  }
  const Values ox = column(stats, r.text(var::XVAR)), oy = column(stats, r.text(var::YVAR)),
               oz = column(stats, r.text(var::ZVAR).empty() ? std::string(col::Observed) : r.text(var::ZVAR));
  int show = static_cast<int>(r.num(var::SHOWOBS, 1));
  // The colour levels cover the surface where the data are (the grid points
  // inside the observations' ranges) and, when coloured, the observations:
  // the grid reaches beyond the data, where the model may run far off, and
  // those values would wash the data's region into one colour. Values beyond
  // the levels take the end colours.
  double zlo = INFINITY, zhi = -INFINITY;
  const auto take = [&](double v) {
    if (std::isfinite(v)) zlo = std::min(zlo, v), zhi = std::max(zhi, v);
  };
  double xlo = INFINITY, xhi = -INFINITY, ylo = INFINITY, yhi = -INFINITY;
  for (size_t k = 0; k < ox.size() && k < oy.size(); ++k)
    if (std::isfinite(ox[k]) && std::isfinite(oy[k])) {
      xlo = std::min(xlo, ox[k]), xhi = std::max(xhi, ox[k]);
      ylo = std::min(ylo, oy[k]), yhi = std::max(yhi, oy[k]);
    }
  for (size_t k = 0; k < gx.size() && k < gy.size() && k < gz.size(); ++k)
    if (gx[k] >= xlo && gx[k] <= xhi && gy[k] >= ylo && gy[k] <= yhi) take(gz[k]);
  if (show == 1 || show == 3)
    for (double v : oz) take(v);
  // Without data inside the grid the whole surface sets the levels.
  if (!(zlo <= zhi))
    for (double v : gz) take(v);
  Ramp ramp;
  ramp.title = r.text(var::DEPLABEL);
  if (zlo <= zhi) {
    double step = nice_step(zhi - zlo, 8);
    double lo = std::floor(zlo / step) * step, hi = std::ceil(zhi / step) * step;
    if (hi <= lo) hi = lo + step;
    for (double v = lo; v <= hi + step * 1e-9; v += step) ramp.levels.push_back(std::abs(v) < step * 1e-9 ? 0 : v);
    ramp.lo = lo;
    ramp.hi = ramp.levels.back();
  }
  Cell c;
  Series surface;
  surface.kind = Kind::Contour;
  surface.id = "surface";
  surface.source_points = finite_pairs(gx, gz);
  if (ramp.levels.size() >= 2 && xs.size() >= 2 && ys.size() >= 2) contour_bands(xs, ys, z, ramp.levels, surface);
  c.series.push_back(std::move(surface));
  if (show != 0) {
    Series obs = scatter("observed", "", ox, oy, Hue::Ink, show == 2 ? Marker::OpenCircle : Marker::Circle);
    if (show == 1 || show == 3) obs.z = oz;
    if (show == 3) obs.style.width = 1.4;  // outlined gradient markers
    if (show == 1) obs.style.width = 0;
    c.series.push_back(std::move(obs));
  }
  c.empty = c.series[0].source_points == 0;
  // The axes span the grid: the surface fills the plot.
  std::vector<std::span<const double>> ax{xs}, ay{ys};
  if (show != 0) ax.push_back(ox), ay.push_back(oy);
  std::string xl = r.text(var::XLABEL), yl = r.text(var::YLABEL);
  c.x = data_axis(xl.empty() ? r.text(var::XVAR) : xl, ax, false, false, 0);
  c.y = data_axis(yl.empty() ? r.text(var::YVAR) : yl, ay, false, false, 0);
  Scene s = single(r, std::move(c), 520);
  s.width = 680;
  if (ramp.levels.size() >= 2) s.colours = ramp;
  if (r.flag(var::SHOWCONTLEGEND) && ramp.levels.size() >= 2) s.ramp = ramp;
  return s;
}

}  // namespace kov::graph::templates
