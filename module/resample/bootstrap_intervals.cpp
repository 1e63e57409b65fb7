#include "module/resample/bootstrap_intervals.h"

#include <cmath>
#include <cstdio>
#include <new>
#include <string>

#include "module/abi/constants.h"
#include "module/numeric/distributions.h"

namespace kovdorv {
namespace {

// Two levels are the same when this close.
constexpr double kLevelMatch = 1.110223024625157e-16;
// A standard deviation no larger than this share of its parameter's
// estimate is the rounding of samples that are all the same: it gives
// missing correlations (in the estimate's units, whatever they are).
constexpr double kConstantShare = 1.110223024625157e-16;
constexpr std::int32_t kLeadingColumns = 3;  // _BOOT_INDEX_, _SEED_, _SSE_

void reset(const BootstrapRequest& rq, std::int32_t p, BootstrapIntervals& out) {
  const double m = missing_value();
  const auto n = static_cast<std::size_t>(p);
  out.bc = rq.want_bc;
  out.percentile = rq.want_percentile;
  out.normal = rq.want_normal;
  out.matrix = rq.want_matrix;
  out.both_matrices = rq.want_both_matrices;
  out.correlation = rq.want_correlation;
  out.estimated = false;
  out.std_dev.assign(n, m);
  for (std::vector<double>* v :
       {&out.bc_lower, &out.bc_upper, &out.perc_lower, &out.perc_upper, &out.normal_lower, &out.normal_upper})
    v->assign(n, m);
  out.matrices.assign(rq.want_matrix ? (rq.want_both_matrices ? 2 : 1) * n * (n + 1) / 2 : 0, m);
}

// Owns the table and the statistics object of one group.
struct GroupObjects {
  TableLibrary* library = nullptr;
  ResultTable* table = nullptr;
  BootstrapStats* stats = nullptr;
  ~GroupObjects() {
    if (stats != nullptr) stats->release(&stats);
    if (table != nullptr) library->finish(library, 0, 0, &table);
  }
};

bool add_columns(ResultTable* table, std::int32_t p) {
  auto add = [table](const std::u16string& name) {
    ResultColumnDescription c;
    c.name = name.c_str();
    return table->add_column(table, &c, 0) != 0;
  };
  if (!add(u"_BOOT_INDEX_") || !add(u"_SEED_") || !add(u"_SSE_")) return false;
  for (std::int32_t i = 1; i <= p; ++i) {
    char name[30];
    std::snprintf(name, sizeof name, "PARM_%d", static_cast<int>(i));
    if (!add(std::u16string(name, name + std::char_traits<char>::length(name)))) return false;
  }
  return true;
}

}  // namespace

std::vector<double> bootstrap_levels(const BootstrapRequest& rq, std::int32_t p, double alpha,
                                     const std::int32_t* count_at_or_below, std::int32_t converged) {
  std::vector<double> levels;
  const double z = compute_normal_quantile(1.0 - 0.5 * alpha);
  if (rq.want_bc)
    for (std::int32_t l = 0; l < p; ++l) {
      const double share = static_cast<double>(count_at_or_below[l]) / static_cast<double>(converged);
      const double z0 = compute_normal_quantile(share);
      // With z0 = 0 the limits are the percentile limits: their levels are
      // taken as such, not through Phi(-z), which is a rounding error off.
      if (z0 == 0) {
        levels.push_back(0.5 * alpha);
        levels.push_back(1.0 - 0.5 * alpha);
        continue;
      }
      levels.push_back(compute_normal_cdf(2.0 * z0 - z));
      levels.push_back(compute_normal_cdf(2.0 * z0 + z));
    }
  if (rq.want_percentile) {
    levels.push_back(0.5 * alpha);
    levels.push_back(1.0 - 0.5 * alpha);
  }
  return levels;
}

namespace {

using Outcome = BootstrapStatsOutcome;

// The converged samples as the result table "ConvergedBootstrapSamples" of
// the step's table library (made on first use), the leading columns kept out
// of the statistics.
Outcome load_sample_table(const BootstrapStatsInput& in, GroupObjects& g) {
  if (in.table_extension == nullptr || in.library == nullptr) return Outcome::MemoryExit;
  if (*in.library == nullptr) {
    TableLibraryDescription d;
    *in.library = in.table_extension->create_library(in.table_extension, &d, 0);
    if (*in.library == nullptr) return Outcome::MemoryExit;
  }
  g.library = *in.library;
  static const std::u16string kName = u"ConvergedBootstrapSamples";
  ResultTableDescription td;
  td.name = kName.c_str();
  td.name_length = kName.size();
  g.table = g.library->create_table(g.library, &td, 0);
  if (g.table == nullptr || !add_columns(g.table, in.p)) return Outcome::MemoryExit;
  if (g.table->load_rows(g.table, in.service, in.store) != 0) return Outcome::MemoryExit;
  for (std::int32_t c = 0; c < in.p + kLeadingColumns; ++c) g.table->set_excluded(g.table, c, c < kLeadingColumns);
  return Outcome::Done;
}

// The statistics object over the table.
Outcome create_stats(const BootstrapStatsInput& in, GroupObjects& g) {
  if (in.stats_extension == nullptr) return Outcome::FailureExit;
  BootstrapStatsDescription sd;
  sd.thread_count = in.thread_count;
  sd.table = g.table;
  g.stats = in.stats_extension->create_stats(in.stats_extension, &sd, 0);
  return g.stats == nullptr ? Outcome::FailureExit : Outcome::Done;
}

// Asks for the standard deviations and the quantiles at `levels`; `position`
// receives, per level asked for, its place among the levels the object
// holds (-1 when it holds none within kLevelMatch).
Outcome request_statistics(BootstrapStats* stats, const std::vector<double>& levels,
                           std::vector<std::int32_t>& position) {
  // Memory that runs out there is the memory error, not a failure.
  if (const std::int32_t rc = stats->start(stats); rc != 0)
    return rc == kBootstrapStatsNoMemory ? Outcome::MemoryExit : Outcome::FailureExit;
  BootstrapStatsRequest sr;
  sr.quantile_code = kQuantileEmpiricalAveraged;
  sr.level_count = static_cast<std::int32_t>(levels.size());
  sr.levels = levels.data();
  sr.want_quantiles = !levels.empty();
  // The standard deviations are always shown, so always asked for.
  sr.want_std_dev = true;
  if (const std::int32_t rc = stats->set_request(stats, &sr); rc != 0)
    return rc == kBootstrapStatsNoMemory ? Outcome::MemoryExit : Outcome::FailureExit;
  const double* held = nullptr;
  const std::int32_t held_count = stats->levels(stats, 0, &held, 0);
  position.assign(levels.size(), -1);
  for (std::size_t j = 0; j < levels.size(); ++j)
    for (std::int32_t m = 0; m < held_count; ++m)
      if (std::fabs(held[m] - levels[j]) <= kLevelMatch) {
        position[j] = m;
        break;
      }
  return Outcome::Done;
}

// Per parameter: the standard deviation and the limits of each kind asked for.
Outcome fill_limits(const BootstrapRequest& rq, const BootstrapStatsInput& in, BootstrapStats* stats,
                    const std::vector<std::int32_t>& position, BootstrapIntervals& out) {
  const std::int32_t p = in.p;
  const double z = compute_normal_quantile(1.0 - 0.5 * in.alpha);
  const std::size_t perc_base = rq.want_bc ? 2 * static_cast<std::size_t>(p) : 0;
  for (std::int32_t l = 0; l < p; ++l) {
    const BootstrapColumnResult* r = stats->result(stats, l);
    if (r == nullptr) return Outcome::FailureExit;
    const auto at = [&](std::size_t j) { return position[j] >= 0 ? r->quantiles[position[j]] : missing_value(); };
    const auto k = static_cast<std::size_t>(l);
    if (rq.want_bc) {
      out.bc_lower[k] = at(2 * k);
      out.bc_upper[k] = at(2 * k + 1);
    }
    if (rq.want_percentile) {
      out.perc_lower[k] = at(perc_base);
      out.perc_upper[k] = at(perc_base + 1);
    }
    const double sd_l = r->std_dev;
    if (rq.want_normal && !std::isnan(sd_l)) {
      const double h = sd_l * z;
      out.normal_lower[k] = in.estimates[l] - h;
      out.normal_upper[k] = h + in.estimates[l];
    }
    out.std_dev[k] = sd_l;
  }
  return Outcome::Done;
}

// The covariance matrix (twice with both matrices), the first turned into
// correlations when they are asked for.
Outcome fill_matrices(const BootstrapRequest& rq, std::int32_t p, const double* estimates, BootstrapStats* stats,
                      BootstrapIntervals& out) {
  const double* cov = stats->matrix(stats, 0);
  if (cov == nullptr) return Outcome::MemoryExit;
  const std::size_t half = static_cast<std::size_t>(p) * (static_cast<std::size_t>(p) + 1) / 2;
  for (std::size_t k = 0; k < half; ++k) {
    out.matrices[k] = cov[k];
    if (rq.want_both_matrices) out.matrices[half + k] = cov[k];
  }
  stats->matrix(stats, 1);
  if (!rq.want_correlation) return Outcome::Done;
  const auto varies = [&](std::int32_t k) {
    return out.std_dev[static_cast<std::size_t>(k)] > kConstantShare * std::fabs(estimates[k]);
  };
  for (std::int32_t i = 0; i < p; ++i) {
    const double si = out.std_dev[static_cast<std::size_t>(i)];
    for (std::int32_t j = 0; j < i; ++j) {
      const double sj = out.std_dev[static_cast<std::size_t>(j)];
      double& e = out.matrices[static_cast<std::size_t>(i) * (i + 1) / 2 + j];
      const double r = e / (si * sj);
      e = varies(i) && varies(j) && std::isfinite(r) ? r : missing_value();
    }
    out.matrices[static_cast<std::size_t>(i) * (i + 1) / 2 + i] = 1.0;
  }
  return Outcome::Done;
}

}  // namespace

BootstrapStatsOutcome compute_bootstrap_statistics(const BootstrapRequest& rq, const BootstrapStatsInput& in,
                                                   BootstrapIntervals& out) {
  const std::int32_t p = in.p;
  try {
    reset(rq, p, out);
  } catch (const std::bad_alloc&) {
    return Outcome::MemoryExit;
  }
  out.samples = rq.sample_count;
  out.converged = rq.sample_count - in.failed;
  out.computed = true;
  GroupObjects g;
  if (const Outcome o = load_sample_table(in, g); o != Outcome::Done) return o;
  if (const Outcome o = create_stats(in, g); o != Outcome::Done) return o;
  const std::int32_t converged = out.converged;
  if (converged < p || converged < 1) return Outcome::Done;
  out.estimated = true;
  std::vector<double> levels;
  try {
    levels = bootstrap_levels(rq, p, in.alpha, in.count_at_or_below, converged);
  } catch (const std::bad_alloc&) {
    return Outcome::MemoryExit;
  }
  std::vector<std::int32_t> position;
  if (const Outcome o = request_statistics(g.stats, levels, position); o != Outcome::Done) return o;
  if (const Outcome o = fill_limits(rq, in, g.stats, position, out); o != Outcome::Done) return o;
  return rq.want_matrix ? fill_matrices(rq, p, in.estimates, g.stats, out) : Outcome::Done;
}

}  // namespace kovdorv
