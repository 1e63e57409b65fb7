/*
 * Computes quantiles, standard deviations and a covariance matrix for the columns of a result
 * table, and offers them through function pointers set on the object that create_stats makes.
 * start comes first: it notes the columns that are not excluded and sorts a copy of each, and
 * set_request and matrix refuse to work until it has succeeded. set_request then fills what levels
 * and result point into, while matrix computes its values afresh on each request. The pointers
 * handed out belong to the object; the table stays the caller's.
 */
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "module/abi/constants.h"
#include "platform/bootstat/bootstat.h"
#include "platform/core/host.h"

namespace kov {
namespace {

using kovdorv::BootstrapColumnResult;
using kovdorv::BootstrapStatsRequest;

// n q closer than this (relative) to a whole number counts as that number.
constexpr double kQuantileFuzz = 16 * std::numeric_limits<double>::epsilon();

struct Stats : kovdorv::BootstrapStats {
  const kovdorv::ResultTable* table = nullptr;
  std::vector<std::int32_t> included;       // column numbers, in column order
  // The sorted copies serve the quantiles. Covariances go back to the table's own columns, whose
  // row order pairs the values of two columns.
  std::vector<std::vector<double>> sorted;  // per included column
  std::vector<double> held;                 // levels, as requested
  std::vector<std::vector<double>> quantiles;
  std::vector<BootstrapColumnResult> results;
  std::vector<double> covariance;
  bool started = false;
};

Stats* as_stats(kovdorv::BootstrapStats* s) { return static_cast<Stats*>(s); }

std::int64_t rows_of(const Stats& s) { return s.table->row_count(s.table); }
const double* column_of(const Stats& s, std::size_t k) { return s.table->values(s.table, s.included[k]); }

// The column's mean, refined by the mean of the deviations (a second pass).
long double mean_of(const double* x, std::int64_t n) {
  // Deviations from an exact mean add up to zero, so dev / n is the error the first pass left. n
  // must not be 0; both callers check it first.
  long double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += x[i];
  long double mean = sum / n;
  long double dev = 0;
  for (std::int64_t i = 0; i < n; ++i) dev += x[i] - mean;
  return mean + dev / n;
}

// With the same column as x and y this is the variance, as set_request uses it: 1, 2, 2, 5 has
// mean 2.5 and squared deviations adding up to 9, so the result is 9 / 3 = 3.
double covariance_of(const double* x, long double mx, const double* y, long double my, std::int64_t n) {
  if (n < 2) return kovdorv::missing_value();
  long double sum = 0;
  for (std::int64_t i = 0; i < n; ++i) sum += (x[i] - mx) * (y[i] - my);
  return static_cast<double>(sum / (n - 1));
}

std::int32_t start(kovdorv::BootstrapStats* self) {
  Stats* s = as_stats(self);
  if (s == nullptr || s->table == nullptr) return 1;
  try {
    s->included.clear();
    const std::int32_t columns = s->table->column_count(s->table);
    for (std::int32_t c = 0; c < columns; ++c)
      if (!s->table->excluded(s->table, c)) s->included.push_back(c);
    const std::int64_t n = rows_of(*s);
    s->sorted.assign(s->included.size(), {});
    for (std::size_t k = 0; k < s->included.size(); ++k) {
      const double* x = column_of(*s, k);
      // A null column is accepted when there are no rows, because the range copied below is then
      // empty.
      if (x == nullptr && n > 0) return 1;
      s->sorted[k].assign(x, x + n);
      std::sort(s->sorted[k].begin(), s->sorted[k].end());
    }
    s->results.assign(s->included.size(), {});
    s->quantiles.assign(s->included.size(), {});
  } catch (const std::bad_alloc&) {
    return kovdorv::kBootstrapStatsNoMemory;
  }
  s->started = true;
  return 0;
}

std::int32_t set_request(kovdorv::BootstrapStats* self, const BootstrapStatsRequest* rq) {
  Stats* s = as_stats(self);
  if (s == nullptr || rq == nullptr || !s->started) return 1;
  if (rq->want_quantiles && (rq->quantile_code != kovdorv::kQuantileEmpiricalAveraged || rq->level_count < 0 ||
                             (rq->level_count > 0 && rq->levels == nullptr)))
    return 1;
  try {
    s->held.clear();
    if (rq->want_quantiles) s->held.assign(rq->levels, rq->levels + rq->level_count);
    const std::int64_t n = rows_of(*s);
    for (std::size_t k = 0; k < s->included.size(); ++k) {
      std::vector<double>& q = s->quantiles[k];
      q.clear();
      for (double level : s->held) q.push_back(empirical_quantile(s->sorted[k], level));
      BootstrapColumnResult& r = s->results[k];
      // Taken after the last push_back, since growing q may move its buffer. The pointer holds
      // until the next start or set_request.
      r.quantiles = q.data();
      r.std_dev = kovdorv::missing_value();
      if (rq->want_std_dev && n >= 2) {
        const double* x = column_of(*s, k);
        const long double m = mean_of(x, n);
        r.std_dev = std::sqrt(covariance_of(x, m, x, m, n));
      }
    }
  } catch (const std::bad_alloc&) {
    return kovdorv::kBootstrapStatsNoMemory;
  }
  return 0;
}

std::int32_t levels(kovdorv::BootstrapStats* self, std::int64_t, const double** out, std::int64_t) {
  Stats* s = as_stats(self);
  if (s == nullptr || out == nullptr) return 0;
  *out = s->held.data();
  return static_cast<std::int32_t>(s->held.size());
}

// `column` counts the included columns, not those of the table: if table column 0 is excluded,
// result 0 describes table column 1.
const BootstrapColumnResult* result(kovdorv::BootstrapStats* self, std::int32_t column) {
  Stats* s = as_stats(self);
  if (s == nullptr || column < 0 || static_cast<std::size_t>(column) >= s->results.size()) return nullptr;
  return &s->results[static_cast<std::size_t>(column)];
}

const double* matrix(kovdorv::BootstrapStats* self, std::int32_t end) {
  Stats* s = as_stats(self);
  if (s == nullptr || !s->started) return nullptr;
  if (end != 0) {
    s->covariance.clear();
    // clear keeps the capacity; this asks for the memory itself to be given back.
    s->covariance.shrink_to_fit();
    return nullptr;
  }
  const std::size_t p = s->included.size();
  const std::int64_t n = rows_of(*s);
  try {
    std::vector<long double> means(p);
    for (std::size_t k = 0; k < p; ++k) means[k] = n > 0 ? mean_of(column_of(*s, k), n) : 0;
    // The lower triangle row by row, diagonal included. Three columns take 6 places, and entry (2,
    // 1) is at 2 * 3 / 2 + 1 = 4.
    s->covariance.assign(p * (p + 1) / 2, kovdorv::missing_value());
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j <= i; ++j)
        s->covariance[i * (i + 1) / 2 + j] = covariance_of(column_of(*s, i), means[i], column_of(*s, j), means[j], n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return s->covariance.data();
}

void release_stats(kovdorv::BootstrapStats** ref) {
  if (ref == nullptr) return;
  delete as_stats(*ref);
  *ref = nullptr;
}

kovdorv::BootstrapStats* create_stats(kovdorv::BootstrapStatsExtension*, const kovdorv::BootstrapStatsDescription* d,
                                      std::int64_t) {
  if (d == nullptr || d->table == nullptr) return nullptr;
  auto* s = new (std::nothrow) Stats();
  if (s == nullptr) {
    // The procedure ends its statistics on a null object without a message
    // of its own: the error that says why is ours, written without memory.
    if (Host* h = Host::current()) try {
        // The log may itself throw while memory is short; the caller still gets its null pointer.
        h->log().write(LogKind::Error, "The bootstrap statistics had no memory for their object.");
      } catch (const std::exception&) {}
    return nullptr;
  }
  s->table = d->table;
  s->start = &start;
  s->set_request = &set_request;
  s->levels = &levels;
  s->result = &result;
  s->matrix = &matrix;
  s->release = &release_stats;
  return s;
}

void release_extension(kovdorv::HostExtension* self) { delete static_cast<kovdorv::BootstrapStatsExtension*>(self); }

}  // namespace

double empirical_quantile(std::span<const double> x, double level) {
  const auto n = static_cast<std::int64_t>(x.size());
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  const double nq = static_cast<double>(n) * level;
  // A level a rounding error away from k / n counts as k / n: the fuzz grows
  // with n q, so that a computed level such as Phi(-z) for 0.025 averages
  // x(25) and x(26) of 1000 samples just as 0.025 itself does.
  const double fuzz = kQuantileFuzz * std::max(1.0, nq);
  // For 1, 2, 2, 5 and level 0.25, n q is 1, so j is 1 and the result averages x(1) and x(2) to
  // 1.5. At 0.3, n q is 1.2: j is still 1, but n q lies beyond the fuzz and x(2) = 2 is returned.
  const auto j = static_cast<std::int64_t>(std::floor(nq + fuzz));
  // j is 0 at level 0, and j + 1 is n + 1 at level 1. The clamps make lo and hi the same end value
  // there.
  const double lo = x[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 1, n) - 1)];
  const double hi = x[static_cast<std::size_t>(std::clamp<std::int64_t>(j + 1, 1, n) - 1)];
  if (nq > static_cast<double>(j) + fuzz) return hi;
  // Halving before adding keeps two huge values from overflowing, and equal values are returned
  // without any arithmetic.
  return lo == hi ? lo : 0.5 * lo + 0.5 * hi;
}

kovdorv::HostExtension* make_bootstrap_stats_extension() {
  auto* ext = new kovdorv::BootstrapStatsExtension();
  ext->release = &release_extension;
  ext->name = u"qzvirdo";
  ext->create_stats = &create_stats;
  return ext;
}

}  // namespace kov
