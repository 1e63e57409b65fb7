// Graph helpers: nice axis ticks, histogram bins, box-plot statistics, the
// loess smooth, and the colours of the scene.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

#include "platform/core/vector_clones.h"
#include "platform/output/graph_scene.h"

namespace kov::graph {

const char* hue_colour(Hue h) {
  switch (h) {
    case Hue::Raw: return "#1f5aa6";         // blue (7.0:1 on white)
    case Hue::Projected: return "#c0470c";   // vermilion (4.9:1)
    case Hue::Fit: return "#17324d";         // dark navy: fitted curves
    case Hue::Band: return "#7fa7d9";        // light blue: confidence bands (filled, translucent)
    case Hue::Prediction: return "#5b3f8c";  // purple: prediction limits (7.9:1)
    case Hue::Reference: return "#6e7781";   // grey: reference lines (4.5:1)
    case Hue::Third: return "#1b7a5a";       // green (5.3:1)
    case Hue::Fourth: return "#a1366b";      // magenta (6.1:1)
    case Hue::Ink: return "#1f2328";
  }
  return "#1f2328";
}

const Series* Cell::find(std::string_view id) const {
  for (const auto& s : series)
    if (s.id == id) return &s;
  return nullptr;
}

const RefLine* Cell::find_ref(Ref kind, double value) const {
  for (const auto& r : refs)
    if (r.kind == kind && std::abs(r.value - value) <= 1e-12 * std::max(1.0, std::abs(value))) return &r;
  return nullptr;
}

const LegendEntry* Scene::find_legend(std::string_view label) const {
  for (const auto& e : legend)
    if (e.label == label) return &e;
  return nullptr;
}

double nice_step(double span, int target) {
  if (!(span > 0) || !std::isfinite(span)) return 1;
  double raw = span / std::max(target, 1);
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (raw <= m * p * (1 + 1e-9)) return m * p;
  return 10 * p;
}

std::vector<double> nice_ticks(double lo, double hi, int target) {
  std::vector<double> t;
  if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) return t;
  double step = nice_step(hi - lo, target);
  double first = std::ceil(lo / step - 1e-9) * step;
  for (int i = 0; i < 100; ++i) {
    double v = first + i * step;
    if (v > hi + step * 1e-9) break;
    if (std::abs(v) < step * 1e-9) v = 0;  // no "-0" or 1e-17
    t.push_back(v);
  }
  return t;
}

std::string tick_text(double value, double step) {
  char buf[64];
  double mag = std::max(std::abs(value), step);
  if (mag >= 1e6 || (step < 1e-4 && mag < 1e-3)) {
    // E-notation as the tables write it ("5E-5", "-1.5E-4", "2.5E6"), with
    // the mantissa digits the step needs; zero stays "0".
    if (value == 0 || std::abs(value) < step * 1e-6) return "0";
    int e = static_cast<int>(std::floor(std::log10(std::abs(value))));
    double m = value / std::pow(10.0, e);
    if (std::abs(m) >= 9.9999999) {
      m /= 10;
      ++e;
    }
    // The fewest mantissa digits that show the tick exactly (ticks are
    // multiples of a round step).
    int digits = 0;
    while (digits < 6 && std::abs(m * std::pow(10.0, digits) - std::round(m * std::pow(10.0, digits))) > 1e-6) ++digits;
    std::snprintf(buf, sizeof buf, "%.*f", digits, m);
    std::string t = buf;
    if (t.find('.') != std::string::npos) {
      while (t.back() == '0') t.pop_back();
      if (t.back() == '.') t.pop_back();
    }
    return t + "E" + std::to_string(e);
  }
  int decimals = 0;
  double s = step;
  while (decimals < 8 && std::abs(s - std::round(s)) > 1e-9 * std::max(1.0, s)) {
    s *= 10;
    ++decimals;
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  std::string r = buf;
  if (r == "-0" || r.rfind("-0.", 0) == 0) {
    bool zero = r.find_first_not_of("-0.") == std::string::npos;
    if (zero) r.erase(0, 1);
  }
  return r;
}

void Values::push_back(double v) {
  if (!own_ || own_.use_count() > 1) {
    own_ = std::make_shared<std::vector<double>>(begin(), end());
    owner_.reset();
  }
  own_->push_back(v);
  data_ = own_->data();
  size_ = own_->size();
}

// The count of the first n pairs (x, y) both finite, and the ranges of
// their x and y: the same doubles as a walk in order keeping a value only
// when strictly below (above) the one held, found by four such walks over
// every fourth pair, each without a branch, joined (a range's end is one
// double, but for -0 and +0, of which the walk in order keeps the first:
// a range ending at zero is walked again in order). Without kPair, y is x
// and only x's range is kept: one column walked at half the work.
namespace {

template <bool kPair>
[[gnu::always_inline]] inline size_t walk_ranges(const double* x, const double* y, size_t n, double& x0, double& x1,
                                                 double& y0, double& y1) {
  constexpr size_t kWalks = 4;
  double lx[kWalks], hx[kWalks], ly[kWalks], hy[kWalks];
  size_t count[kWalks] = {};
  std::fill_n(lx, kWalks, INFINITY), std::fill_n(ly, kWalks, INFINITY);
  std::fill_n(hx, kWalks, -INFINITY), std::fill_n(hy, kWalks, -INFINITY);
  size_t i = 0;
  for (; i + kWalks <= n; i += kWalks)
    for (size_t k = 0; k < kWalks; ++k) {
      const double a = x[i + k], b = kPair ? y[i + k] : a;
      const bool f = kPair ? (std::fabs(a) < INFINITY) & (std::fabs(b) < INFINITY) : std::fabs(a) < INFINITY;
      count[k] += f;
      lx[k] = f && a < lx[k] ? a : lx[k], hx[k] = f && hx[k] < a ? a : hx[k];
      if constexpr (kPair) ly[k] = f && b < ly[k] ? b : ly[k], hy[k] = f && hy[k] < b ? b : hy[k];
    }
  const auto in_order = [&](size_t from) {
    size_t c = 0;
    for (size_t j = from; j < n; ++j) {
      if (!std::isfinite(x[j]) || (kPair && !std::isfinite(y[j]))) continue;
      ++c;
      x0 = std::min(x0, x[j]), x1 = std::max(x1, x[j]);
      if constexpr (kPair) y0 = std::min(y0, y[j]), y1 = std::max(y1, y[j]);
    }
    return c;
  };
  size_t finite = in_order(i);
  for (size_t k = 0; k < kWalks; ++k) {
    finite += count[k];
    x0 = std::min(x0, lx[k]), x1 = std::max(x1, hx[k]);
    if constexpr (kPair) y0 = std::min(y0, ly[k]), y1 = std::max(y1, hy[k]);
  }
  if (x0 != 0 && x1 != 0 && (!kPair || (y0 != 0 && y1 != 0))) return finite;
  x0 = INFINITY, x1 = -INFINITY, y0 = INFINITY, y1 = -INFINITY;
  return in_order(0);
}

size_t walk_pair_ranges(const double* x, const double* y, size_t n, double& x0, double& x1, double& y0, double& y1) {
  return walk_ranges<true>(x, y, n, x0, x1, y0, y1);
}

// The count of finite values of one column and their range, as the pair
// walk of the column with itself finds them.
// Compiled for the baseline and for AVX2 (vector_clones.h): the same
// comparisons either way.
__attribute__((KOV_AVX2_CLONES)) size_t walk_range(const double* x, size_t n, double& lo, double& hi) {
  double y0 = INFINITY, y1 = -INFINITY;
  return walk_ranges<false>(x, x, n, lo, hi, y0, y1);
}

// A column of the drawing: an infinity in it, and its finite values (their
// count and range) once walked.
struct ColumnFacts {
  bool infinite = false, walked = false;
  size_t finite = 0;
  double lo = INFINITY, hi = -INFINITY;
};

thread_local FixedColumns::Memo* tls_fixed = nullptr;

// Gives a block of allocate_column back.
struct ColumnRelease {
  size_t bytes;
  void operator()(double* p) const { release_column(p, bytes); }
};
using ColumnBlock = std::unique_ptr<double, ColumnRelease>;

}  // namespace

struct FixedColumns::Memo {
  std::map<std::pair<const double*, size_t>, ColumnFacts> columns;

  // The facts of a column told of, walked when first asked; null for any
  // other values.
  const ColumnFacts* walked(const double* data, size_t size) {
    const auto it = columns.find({data, size});
    if (it == columns.end()) return nullptr;
    ColumnFacts& f = it->second;
    if (!f.walked) {
      f.finite = walk_range(data, size, f.lo, f.hi);
      f.walked = true;
    }
    return &f;
  }

  // A block of at least `bytes` for a sort's keys to move through, kept for
  // the drawing's next sort (a panel sorts two columns of a million: one
  // block of fresh pages fewer).
  double* sort_spare(size_t bytes) {
    if (spare == nullptr || spare.get_deleter().bytes < bytes) {
      spare.reset();
      spare = ColumnBlock(static_cast<double*>(allocate_column(bytes)), ColumnRelease{bytes});
    }
    return spare.get();
  }
  ColumnBlock spare{nullptr, ColumnRelease{0}};
  // A block of column memory given back during the drawing, for its next
  // block of the same size.
  ColumnBlock kept{nullptr, ColumnRelease{0}};
};

void* allocate_drawing_column(size_t bytes) {
  // A block given back is lent again only for the same size: given back
  // after the drawing, or on another thread, it goes as allocate_column's.
  if (tls_fixed != nullptr && tls_fixed->kept != nullptr && tls_fixed->kept.get_deleter().bytes == bytes)
    return tls_fixed->kept.release();
  return allocate_column(bytes);
}

void drawing_sorts_done() {
  if (tls_fixed == nullptr) return;
  tls_fixed->kept.reset();
  tls_fixed->spare.reset();
}

void release_drawing_column(void* p, size_t bytes) {
  if (p != nullptr && tls_fixed != nullptr && tls_fixed->kept == nullptr && bytes >= (size_t{4} << 20)) {
    tls_fixed->kept = ColumnBlock(static_cast<double*>(p), ColumnRelease{bytes});
    return;
  }
  release_column(p, bytes);
}

FixedColumns::FixedColumns() : memo_(std::make_unique<Memo>()), outer_(tls_fixed) { tls_fixed = memo_.get(); }
FixedColumns::~FixedColumns() { tls_fixed = outer_; }

bool holds_infinity(std::span<const double> v) {
  // By blocks without a branch inside: a million rows a column.
  bool found = false;
  for (size_t r = 0; r < v.size() && !found; r += 1024) {
    const size_t end = std::min(v.size(), r + 1024);
    for (size_t j = r; j < end; ++j) found |= std::fabs(v[j]) == INFINITY;
  }
  return found;
}

bool fixed_column(const double* data, size_t size) {
  if (tls_fixed == nullptr) return holds_infinity({data, size});
  const auto [it, fresh] = tls_fixed->columns.try_emplace({data, size});
  if (fresh) {
    // Its range is asked for next: one walk finds it, and that every value
    // is finite where they are (else the infinity is looked for).
    const ColumnFacts& f = *tls_fixed->walked(data, size);
    it->second.infinite = f.finite != size && holds_infinity({data, size});
  }
  return it->second.infinite;
}

namespace {

// Both columns told of, each without missing values, or null.
std::pair<const ColumnFacts*, const ColumnFacts*> finite_columns(const double* x, const double* y, size_t n) {
  const ColumnFacts* fx = tls_fixed != nullptr ? tls_fixed->walked(x, n) : nullptr;
  if (fx == nullptr || fx->finite != n) return {};
  const ColumnFacts* fy = tls_fixed->walked(y, n);
  if (fy == nullptr || fy->finite != n) return {};
  return {fx, fy};
}

}  // namespace

bool fixed_columns_finite(const double* x, const double* y, size_t n) {
  return finite_columns(x, y, n).first != nullptr;
}

size_t finite_pair_ranges(const double* x, const double* y, size_t n, double& x0, double& x1, double& y0, double& y1) {
  // Columns without missing values: each column's range is the pair's.
  const auto [fx, fy] = finite_columns(x, y, n);
  if (fx == nullptr && x == y) {
    const size_t finite = walk_range(x, n, x0, x1);
    y0 = x0, y1 = x1;
    return finite;
  }
  if (fx == nullptr) return walk_pair_ranges(x, y, n, x0, x1, y0, y1);
  if (n > 0) x0 = std::min(x0, fx->lo), x1 = std::max(x1, fx->hi), y0 = std::min(y0, fy->lo), y1 = std::max(y1, fy->hi);
  return n;
}

void finite_range(std::span<const double> v, double& lo, double& hi) {
  double y0 = INFINITY, y1 = -INFINITY;
  lo = INFINITY, hi = -INFINITY;
  finite_pair_ranges(v.data(), v.data(), v.size(), lo, hi, y0, y1);
}

Axis data_axis(std::string label, const std::vector<std::span<const double>>& values, bool integer, bool include_zero,
               double pad) {
  Axis a;
  a.label = std::move(label);
  a.integer = integer;
  double lo = INFINITY, hi = -INFINITY;
  for (const std::span<const double> v : values) {
    double l = 0, h = 0;
    finite_range(v, l, h);
    lo = std::min(lo, l), hi = std::max(hi, h);
  }
  if (include_zero && lo <= hi) lo = std::min(lo, 0.0), hi = std::max(hi, 0.0);
  if (!(lo <= hi)) lo = 0, hi = 1;
  if (hi == lo) {
    double d = lo == 0 ? 1 : std::abs(lo) * 0.1;
    lo -= d, hi += d;
  }
  double margin = (hi - lo) * pad;
  a.lo = lo - margin;
  a.hi = hi + margin;
  // Bars and needles stand on the axis.
  if (include_zero && lo == 0) a.lo = 0;
  if (include_zero && hi == 0) a.hi = 0;
  double step = nice_step(a.hi - a.lo, 5);
  // Whole numbers only (observation numbers): 1, 2 or 5 times a power of ten.
  if (integer && step < 1) step = 1;
  if (integer && step != std::floor(step)) step = std::floor(step);
  double first = std::ceil(a.lo / step - 1e-9) * step;
  for (int i = 0; i < 100; ++i) {
    double v = first + i * step;
    if (v > a.hi + step * 1e-9) break;
    if (std::abs(v) < step * 1e-9) v = 0;
    a.ticks.push_back(v);
  }
  for (double t : a.ticks) a.tick_labels.push_back(tick_text(t, step));
  return a;
}

namespace {

// A key whose unsigned order is the order of the finite double it is made
// of, and back.
std::uint64_t order_key(double x) {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}
double key_value(std::uint64_t k) { return std::bit_cast<double>((k >> 63) != 0 ? k & ~(std::uint64_t{1} << 63) : ~k); }

// The finite values of `values` (m of them) in ascending order by a radix
// sort of their keys in 10-bit digits, the least significant first, a digit
// all values share passed over (the 2,048 places of 11-bit digits, one pass
// fewer, took twice as long). One read of the values counts every digit;
// the keys move between the result's own array (holding key bits as
// doubles, moved and never computed with) and one spare array, both of
// column memory: a million values touch two arrays of fresh memory, not
// three, in a few large pages, not thousands of small ones (a fault costs
// microseconds on a virtual machine).
SortedValues radix_sorted(std::span<const double> values, size_t m) {
  constexpr int kBits = 10, kPasses = (64 + kBits - 1) / kBits;
  constexpr size_t kDigits = size_t{1} << kBits;
  const auto digit = [](std::uint64_t k, int pass) { return (k >> (pass * kBits)) & (kDigits - 1); };
  SortedValues out(m);
  // The spare array: the drawing's, else one of its own.
  ColumnBlock own{nullptr, ColumnRelease{0}};
  double* spare = tls_fixed != nullptr ? tls_fixed->sort_spare(m * sizeof(double)) : nullptr;
  if (spare == nullptr) {
    own = ColumnBlock(static_cast<double*>(allocate_column(m * sizeof(double))), ColumnRelease{m * sizeof(double)});
    spare = own.get();
  }
  std::vector<std::array<size_t, kDigits>> count(kPasses);
  double* keys = out.data();
  double* next = spare;
  size_t j = 0;
  for (double x : values) {
    if (!std::isfinite(x)) continue;
    const std::uint64_t k = order_key(x);
    keys[j++] = std::bit_cast<double>(k);
    for (int pass = 0; pass < kPasses; ++pass) ++count[pass][digit(k, pass)];
  }
  for (int pass = 0; pass < kPasses; ++pass) {
    std::array<size_t, kDigits>& c = count[pass];
    if (c[digit(std::bit_cast<std::uint64_t>(keys[0]), pass)] == m) continue;
    size_t sum = 0;
    for (size_t& n : c) sum += std::exchange(n, sum);
    for (size_t i = 0; i < m; ++i) {
      const double k = keys[i];
      next[c[digit(std::bit_cast<std::uint64_t>(k), pass)]++] = k;
    }
    std::swap(keys, next);
  }
  for (size_t i = 0; i < m; ++i) out[i] = key_value(std::bit_cast<std::uint64_t>(keys[i]));
  return out;
}

}  // namespace

SortedValues finite_sorted(std::span<const double> values) {
  size_t finite = 0, negative_zeros = 0, positive_zeros = 0;
  for (double x : values)
    if (std::isfinite(x)) {
      ++finite;
      if (x == 0) ++(std::signbit(x) ? negative_zeros : positive_zeros);
    }
  // Values that compare equal have the same bits but for -0 and +0, whose
  // order among themselves is std::sort's own: with both present, or few
  // values, std::sort orders them; otherwise a radix sort gives the same
  // values in the same order.
  if (finite >= 4096 && (negative_zeros == 0 || positive_zeros == 0)) return radix_sorted(values, finite);
  SortedValues v;
  v.reserve(finite);
  for (double x : values)
    if (std::isfinite(x)) v.push_back(x);
  std::sort(v.begin(), v.end());
  return v;
}

namespace {

// Quantile by the inverse of the empirical distribution, averaging where the
// distribution is flat (the definition of the bootstrap percentiles too).
double quantile(std::span<const double> sorted, double p) {
  size_t n = sorted.size();
  if (n == 0) return NAN;
  double np = n * p;
  double j = std::floor(np);
  size_t k = static_cast<size_t>(j);
  if (np - j < 1e-12 && k > 0) return 0.5 * (sorted[k - 1] + sorted[std::min(k, n - 1)]);
  return sorted[std::min(k, n - 1)];
}

}  // namespace

Bins histogram_bins(std::span<const double> values) { return histogram_bins_sorted(finite_sorted(values)); }

Bins histogram_bins_sorted(std::span<const double> v) {
  Bins b;
  if (v.empty()) return b;
  double lo = v.front(), hi = v.back(), n = static_cast<double>(v.size());
  double iqr = quantile(v, 0.75) - quantile(v, 0.25);
  double width = iqr > 0 ? 2 * iqr / std::cbrt(n) : (hi - lo) / (std::ceil(std::log2(n)) + 1);
  if (!(hi > lo)) {
    width = lo == 0 ? 1 : std::abs(lo) * 0.1;
  } else {
    // At most 60 and at least 5 bins over the range.
    width = std::clamp(width, (hi - lo) / 60, (hi - lo) / 5);
  }
  // The nearest of 1, 2, 2.5 and 5 times a power of ten.
  double p = std::pow(10.0, std::floor(std::log10(width))), best = p;
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (std::abs(std::log(m * p / width)) < std::abs(std::log(best / width))) best = m * p;
  width = best;
  double start = std::floor(lo / width) * width;
  if (!(hi > lo)) start = lo - width / 2;
  size_t k = static_cast<size_t>(std::floor((hi - start) / width)) + 1;
  k = std::min<size_t>(k, 1000);
  std::vector<double> count(k, 0);
  const auto bin = [&](double x) { return std::min(static_cast<size_t>(std::floor((x - start) / width)), k - 1); };
  if (std::floor((v.front() - start) / width) >= 0) {
    // Sorted values, every one at or right of the first bin: a bin's values
    // are those between two ends, found by halving (the same counts as
    // counting value by value, a million divisions fewer).
    auto from = v.begin();
    while (from != v.end()) {
      const size_t here = bin(*from);
      const auto to = std::partition_point(from, v.end(), [&](double x) { return bin(x) == here; });
      count[here] += static_cast<double>(to - from);
      from = to;
    }
  } else {
    for (double x : v) count[bin(x)] += 1;
  }
  b.width = width;
  for (size_t i = 0; i < k; ++i) {
    b.left.push_back(start + i * width);
    b.right.push_back(start + (i + 1) * width);
    b.percent.push_back(100 * count[i] / n);
  }
  return b;
}

BoxStats box_stats(std::string category, std::span<const double> values) {
  return box_stats_sorted(std::move(category), finite_sorted(values));
}

BoxStats box_stats_sorted(std::string category, std::span<const double> v) {
  BoxStats s;
  s.category = std::move(category);
  s.n = v.size();
  if (v.empty()) return s;
  s.q1 = quantile(v, 0.25);
  s.median = quantile(v, 0.5);
  s.q3 = quantile(v, 0.75);
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / v.size();
  double fence_lo = s.q1 - 1.5 * (s.q3 - s.q1), fence_hi = s.q3 + 1.5 * (s.q3 - s.q1);
  s.whisker_lo = s.q1;
  s.whisker_hi = s.q3;
  for (double x : v) {
    if (x < fence_lo || x > fence_hi) {
      s.outliers.push_back(x);
    } else {
      s.whisker_lo = std::min(s.whisker_lo, x);
      s.whisker_hi = std::max(s.whisker_hi, x);
    }
  }
  return s;
}

std::vector<double> loess(std::span<const double> x, std::span<const double> y, std::span<const double> at,
                          double span) {
  std::vector<std::pair<double, double>> p;
  for (size_t i = 0; i < x.size() && i < y.size(); ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) p.emplace_back(x[i], y[i]);
  std::vector<double> out(at.size(), NAN);
  if (p.size() < 3) return out;
  std::sort(p.begin(), p.end());
  size_t n = p.size();
  size_t q = std::clamp<size_t>(static_cast<size_t>(std::ceil(span * n)), 3, n);
  std::vector<double> d(n);
  for (size_t k = 0; k < at.size(); ++k) {
    double x0 = at[k];
    // The q nearest points: a window sliding over the sorted x.
    size_t lo = static_cast<size_t>(std::lower_bound(p.begin(), p.end(), std::make_pair(x0, -HUGE_VAL)) - p.begin());
    size_t a = lo, b = lo;  // window [a, b)
    while (b - a < q) {
      if (a == 0) ++b;
      else if (b == n) --a;
      else if (x0 - p[a - 1].first <= p[b].first - x0) --a;
      else ++b;
    }
    double h = std::max(x0 - p[a].first, p[b - 1].first - x0);
    if (h <= 0) h = 1;
    h *= 1.0000001;
    double sw = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = a; i < b; ++i) {
      double u = std::abs(p[i].first - x0) / h;
      double w = u < 1 ? std::pow(1 - u * u * u, 3) : 0;
      double dx = p[i].first - x0;
      sw += w, sx += w * dx, sy += w * p[i].second, sxx += w * dx * dx, sxy += w * dx * p[i].second;
    }
    if (sw <= 0) continue;
    double det = sw * sxx - sx * sx;
    out[k] = std::abs(det) > 1e-12 * sw * sxx ? (sxx * sy - sx * sxy) / det : sy / sw;
  }
  return out;
}

}  // namespace kov::graph
