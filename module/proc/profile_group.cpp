// The PROFILE of one BY group on the refit engine, step by step: the group's
// records, the base refit and its adoption as the reference, the profile of
// each requested parameter over its grid, and the jackknife. The engine
// refits the step's own program text (the MODEL statements as assignments to
// the MODEL target and the weighted squared error as objective) over records
// that hold the input variables of every observation the fit read, those it
// did not use outside the sums; the dependent values come from the data
// callback. The records of a BY group live in a record
// store that this group's PROFILE owns and closes, whatever way it ends.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/kernel_calls.h"
#include "module/proc/bound_rerun.h"
#include "module/proc/grid.h"
#include "module/proc/profile_step.h"
#include "module/proc/refit_group.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

using namespace proc_msg;
// The base refit starts with the first parameter this much below its
// estimate, or one standard error below when that is less.
constexpr double kBaseRefitShift = 0.05;
// A record store allocates this many bytes at a time at most.
constexpr std::uint64_t kChunkBytes = 134217728;
// Grids of more points than this are refused before their tasks are made.
constexpr double kLargestGrid = 1e6;

// The read callback's context: the group's store and the resume index.
struct RecordSource {
  GroupRecordStore* store = nullptr;
  std::int32_t count = 0;
  std::int32_t next = 0;
};

std::int32_t read_records(RefitReadRequest* rq) {
  auto* src = static_cast<RecordSource*>(rq->context);
  rq->delivered = 0;
  rq->first = src->next < src->count ? src->next : -1;
  while (rq->delivered < rq->wanted && src->next < src->count) {
    unsigned char* at = rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride;
    if (!src->store->read(static_cast<std::uint64_t>(src->next), at)) break;
    ++rq->delivered;
    ++src->next;
  }
  if (rq->delivered == 0) rq->first = -1;
  const bool more = rq->delivered == rq->wanted && src->next != src->count;
  if (!more) src->next = 0;
  return more ? 0 : -1;
}

// The data callback of the profile, base and jackknife tasks: the records'
// dependent values, shared read-only by all tasks.
std::int32_t supply_dependent_values(RefitDataRequest* rq) {
  const auto* y = static_cast<const std::vector<double>*>(rq->context);
  if (y == nullptr || rq->first < 0 || rq->count < 0 ||
      static_cast<std::size_t>(rq->first) + static_cast<std::size_t>(rq->count) > y->size())
    return 1;
  for (std::int32_t i = 0; i < rq->count; ++i)
    rq->buffer[static_cast<std::ptrdiff_t>(i) * rq->stride] = (*y)[static_cast<std::size_t>(rq->first + i)];
  rq->served = rq->count;
  return 0;
}

// The group's refits: what every batch reads, and the reference the rows
// and statistics are measured against.
struct ProfileGroup {
  ProfileGroup(StepRun& r, ProfileStep& s, const FitResults& f)
      : run(r), ps(s), results(f), p(f.estimates.size()), store(s.service), bounds(r.bounds) {}
  StepRun& run;
  ProfileStep& ps;
  const FitResults& results;
  const std::size_t p;
  GroupRecordStore store;
  std::vector<double> dependent;  // per record
  RecordUse use;
  RecordSource source;
  RefitDataProvider provider;
  RefitBounds bounds;
  std::vector<double> reference;  // the reference estimates
  ProfileReference ref;
};

// ---- the group's records -----------------------------------------------------------

// The group's observations: their stored variables into the store and
// their dependent values (when the program assigns the dependent, the
// values the program gives it at the estimates). False (message given)
// when they cannot be had.
bool load_group_records(ProfileGroup& g) {
  const auto record_size = static_cast<std::uint64_t>(g.ps.program.record_size);
  RecordStoreDescription d;
  d.record_size = record_size;
  const auto read = static_cast<std::uint64_t>(std::max(g.results.obs_read, 1));
  d.records_per_chunk = record_size == 0 ? read : std::max<std::uint64_t>(1, std::min(read, kChunkBytes / record_size));
  if (!g.store.open(d)) {
    refit_error(kRefitProgramFailed, kRecordsNotStored);
    return false;
  }
  ObservationValues values;
  const HostSymbol* y = g.run.dependent;
  if (!visit_group_observations(g.run, g.results, g.ps.program, g.run.dependent_computed, values,
                                [&](std::int32_t, const double* record, bool used, const ObservationValues&) {
                                  g.dependent.push_back(*y->value);
                                  g.use.add(used);
                                  return g.store.append(record);
                                })) {
    refit_error(kRefitProgramFailed, kRecordsNotStored);
    return false;
  }
  // The fit used exactly these observations; a data set that changed under
  // the step gives a different count, and no refit.
  if (g.use.used_count() != g.results.obs_used) {
    refit_error(kRefitProgramFailed, "the observations read differ from those the fit used");
    return false;
  }
  const std::int32_t n = g.use.records();
  g.source = RecordSource{&g.store, n, 0};
  g.provider = RefitDataProvider{n, g.ps.program.record_size, &g.source, &read_records, g.use.outside()};
  return true;
}

// ---- tasks and batches -------------------------------------------------------------

// Start values strictly inside the one-parameter bounds. The fit ends on
// an active bound (or a rounding error outside it); a refit starts a little
// inside, and its steps lead back onto the bound, where the optimiser holds
// it once a step runs into it. "A little" is 1e-6 of the bound's magnitude,
// or of the parameter's standard error (`scale`, missing or 0 where there is
// none) when the bound is 0, or of the value's own magnitude: never a
// distance in the parameter's units, which would move a start far off an
// estimate in small units (k = 6.4e-13 inside k >= 0 went to 1e-6).
void start_inside_bounds(const std::vector<ParamBound>& bounds, const std::vector<double>& scale,
                         std::vector<double>& x) {
  for (const ParamBound& b : bounds) {
    if (b.other >= 0 || b.param < 0 || static_cast<std::size_t>(b.param) >= x.size()) continue;
    const auto j = static_cast<std::size_t>(b.param);
    double& v = x[j];
    double size = std::fabs(b.value);
    if (size == 0 && j < scale.size() && std::isfinite(scale[j])) size = std::fabs(scale[j]);
    if (size == 0 && std::isfinite(v)) size = std::fabs(v);
    if (size == 0) size = 1;
    const double margin = 1e-6 * size;
    v = b.upper ? std::min(v, b.value - margin) : std::max(v, b.value + margin);
  }
}

RefitTask group_task(ProfileGroup& g, const double* start, const std::vector<const RefitConstraint*>& constraints) {
  return refit_task(g.run.options, &supply_dependent_values, &g.dependent, start, constraints);
}

// One batch on the group's records, and the failed refits that ended on a
// bound again (bound_rerun.h); each outcome's value is its estimate of
// `parameter` (missing for -1). False (message given) when the engine
// refuses, the engine's own error before it saying what it could not get, or
// when an interrupt stopped the refits.
bool run_refits(ProfileGroup& g, const std::vector<RefitTask>& tasks, std::int32_t parameter, RefitFits& fits) {
  const auto count = static_cast<std::int32_t>(tasks.size());
  std::int32_t st = attach_refit_engine(g.ps.engine, g.ps.refit, g.run, g.ps.program, g.provider, count);
  if (st == 0) st = start_refit_batch(g.ps.engine, tasks.data(), count);
  if (st == 0) st = collect_refit_batch(g.ps.engine, tasks.size(), g.p, fits);
  if (st == 0) st = rerun_on_bounds(g.ps.engine, g.run.bounds, tasks.data(), tasks.size(), g.p, fits);
  if (refits_interrupted(g.run)) return false;
  if (st != 0) {
    refit_error(kRefitProgramFailed, "the refit engine could not run its refits");
    return false;
  }
  for (std::size_t t = 0; t < tasks.size(); ++t)
    fits.outcomes[t].value = parameter >= 0 ? fits.estimates[t][static_cast<std::size_t>(parameter)] : missing_value();
  return true;
}

// The failed refits of a batch, counted in the log: a note, or a warning
// when half of them or more failed. `what` names the batch ("the jackknife").
void report_failed_refits(StepRun& run, const std::vector<RefitOutcome>& outcomes, const std::string& what) {
  const auto failed = std::count_if(outcomes.begin(), outcomes.end(), [](const RefitOutcome& o) { return !o.ok; });
  if (failed == 0) return;
  const auto all = static_cast<int64_t>(outcomes.size());
  const bool many = 2 * failed >= all;
  host_msg_put(kProcCatalogue, many ? kProfileManyRefitsFailed : kProfileRefitsFailed, static_cast<int64_t>(failed),
               all, static_cast<int64_t>(what.size()), what.c_str());
  if (many) run.group_rc.raise(RC_WARNING);
}

// ---- the base refit and the reference ----------------------------------------------

// From the final estimates, the first one moved down so that the refit
// takes steps of its own: by 0.05, or by its standard error when that is
// smaller. 0.05 is a distance in the parameter's units; for a parameter in
// small units (r = 1.8e5*phi, phi = 3.8e-6) it moved the start thousands of
// standard errors off, where a retained total overflows and the refit fails.
// False (message given) on a failure.
bool base_refit(ProfileGroup& g, RefitFits& fits) {
  std::vector<double> start = g.results.estimates;
  if (!start.empty()) {
    double shift = kBaseRefitShift;
    const double se = g.results.std_errors.empty() ? missing_value() : g.results.std_errors[0];
    if (std::isfinite(se) && se > 0 && se < shift) shift = se;
    start[0] -= shift;
  }
  start_inside_bounds(g.run.bounds, g.results.std_errors, start);
  return run_refits(g, {group_task(g, start.data(), g.bounds.list())}, -1, fits);
}

// The base refit's fit replaces the main fit's as the reference of the
// profile when it is better (a note when it moved an estimate by more than
// 5 per cent); the REF row.
void adopt_base_refit(ProfileGroup& g, const RefitFits& fits) {
  g.reference = g.results.estimates;
  double reference_sse = g.results.sse;
  const RefitOutcome& base = fits.outcomes[0];
  const std::vector<double>& estimates = fits.estimates[0];
  if (base.ok && base.sse_valid && g.results.sse > base.sse) {
    reference_sse = base.sse;
    bool moved = false;
    for (std::size_t k = 0; k < g.p; ++k)
      if (g.reference[k] != 0 && std::fabs((g.reference[k] - estimates[k]) / g.reference[k]) * 100 > 5) moved = true;
    if (moved) host_msg_put(kProcCatalogue, kProfileReferenceMoved);
    g.reference = estimates;
  }
  write_profile_row(g.run, g.ps, "REF", "", missing_value(), base, estimates, {missing_value(), missing_value()});
  g.ref = profile_reference(reference_sse, g.results.df_error, g.results.exact_fit_total());
}

// ---- profiles ----------------------------------------------------------------------

// A parameter without a usable standard error has no grid: the log names it,
// and the bound that holds it when one does.
void note_not_profiled(const ProfileGroup& g, std::size_t j, const std::string& name) {
  const std::vector<ParamBound>& bounds = g.run.bounds;
  for (std::size_t b = 0; b < bounds.size() && b < g.results.bound_active.size(); ++b) {
    if (bounds[b].other >= 0 || bounds[b].param != static_cast<std::int32_t>(j) || g.results.bound_active[b] == 0)
      continue;
    host_msg_put(kProcCatalogue, kProfileHeldByBound, static_cast<int64_t>(name.size()), name.c_str(),
                 static_cast<int64_t>(bounds[b].text.size()), bounds[b].text.c_str());
    return;
  }
  host_msg_put(kProcCatalogue, kProfileNoStandardError, static_cast<int64_t>(name.size()), name.c_str());
}

// The refits of profiled parameter i (position in the request) over its
// grid in standard-error units, each with the parameter held at its grid
// point; its PROF rows and series. False (message given) on a failure.
bool profile_parameter(ProfileGroup& g, std::size_t i) {
  const ProfileRequest& rq = g.ps.request;
  const auto j = static_cast<std::size_t>(rq.profiled[i]);
  const std::string& name = g.ps.names[j];
  const double est = g.reference[j];
  const double se = j < g.results.std_errors.size() ? g.results.std_errors[j] : missing_value();
  // A parameter without a usable standard error has no grid.
  if (!std::isfinite(est) || se > 1.3407807929942596e154 || !standard_error_usable(se, est)) {
    note_not_profiled(g, j, name);
    return true;
  }
  const double points = profile_grid_count(rq.lower[i], rq.upper[i], rq.step[i]);
  // The grid's tasks are made at once: the limit is looked at before.
  if (!(points >= 1) || points > kLargestGrid) {
    char grid[256];
    std::snprintf(grid, sizeof grid, "the PROFILE grid of %s from %g to %g by %g has ", name.c_str(), rq.lower[i],
                  rq.upper[i], rq.step[i]);
    const std::size_t at = std::strlen(grid);
    if (points >= 1)
      std::snprintf(grid + at, sizeof grid - at,
                    "%.0f points, more than the %.0f that PROFILE refits for one parameter", points, kLargestGrid);
    else std::snprintf(grid + at, sizeof grid - at, "no points");
    refit_error(kRefitProgramFailed, grid);
    return false;
  }
  const auto count = static_cast<std::size_t>(points);
  std::vector<double> inside = g.reference;
  start_inside_bounds(g.run.bounds, g.results.std_errors, inside);
  std::vector<std::vector<double>> starts(count, inside);
  std::vector<RefitConstraint> fixed(count);
  std::vector<std::vector<const RefitConstraint*>> constraints(count, g.bounds.list());
  std::vector<RefitTask> tasks;
  for (std::size_t t = 0; t < count; ++t) {
    const double x = (rq.lower[i] + static_cast<double>(t) * rq.step[i]) * se + est;
    starts[t][j] = x;
    fixed[t] = {x, kConstraintOneParameter, kConstraintEq, static_cast<int32_t>(j), nullptr, nullptr};
    constraints[t].push_back(&fixed[t]);
    tasks.push_back(group_task(g, starts[t].data(), constraints[t]));
    tasks.back().number = static_cast<int32_t>(t);
  }
  RefitFits fits;
  if (!run_refits(g, tasks, static_cast<int32_t>(j), fits)) return false;
  for (std::size_t t = 0; t < count; ++t) {
    const double point = rq.lower[i] + static_cast<double>(t) * rq.step[i];
    write_profile_row(g.run, g.ps, "PROF", name, missing_value(), fits.outcomes[t], fits.estimates[t],
                      profile_data_stats(fits.outcomes[t], point, est, se, g.ref));
  }
  report_failed_refits(g.run, fits.outcomes, "the profile of " + name);
  ProfileJackknifeSeries s = profile_series(ProfileRowKind::Profile, fits.outcomes, est, se, g.ref);
  s.parameter = name;
  s.parameter_index = static_cast<int32_t>(j);
  g.ps.series.push_back(std::move(s));
  return true;
}

// ---- the jackknife -----------------------------------------------------------------

// The series of each parameter the jackknife's plots ask for: its estimate
// in every leave-one-out refit.
void jackknife_series(ProfileGroup& g, const RefitFits& fits, const std::vector<int32_t>& numbers) {
  const ProfileRequest& rq = g.ps.request;
  for (std::size_t i = 0; i < rq.profiled.size(); ++i) {
    const auto j = static_cast<std::size_t>(rq.profiled[i]);
    if (rq.jackknife_flags[j] == 0) continue;
    std::vector<RefitOutcome> values = fits.outcomes;
    for (std::size_t t = 0; t < values.size(); ++t) values[t].value = fits.estimates[t][j];
    const double se = j < g.results.std_errors.size() ? g.results.std_errors[j] : missing_value();
    ProfileJackknifeSeries s = profile_series(ProfileRowKind::Jackknife, values, g.reference[j], se, g.ref, numbers);
    s.parameter = g.ps.names[j];
    s.parameter_index = static_cast<int32_t>(j);
    g.ps.series.push_back(std::move(s));
  }
}

// The leave-one-out refits, one per used observation; the JACK rows and
// series. False (message given) on a failure.
bool run_jackknife(ProfileGroup& g) {
  const std::int32_t n = g.use.used_count();
  // Task t leaves out the record r of used observation t. Its mask is a
  // window into one of eight buffers (one per bit position) of twice a
  // mask's length, zero but for the middle byte: the window starts r/8
  // bytes before that byte. The masks thus take 2N bytes for N records,
  // where a mask each would take nN/8.
  const auto bytes = static_cast<std::size_t>(g.use.records() + 7) / 8;
  std::vector<std::vector<unsigned char>> bit_buffers(8, std::vector<unsigned char>(2 * bytes, 0));
  for (std::size_t bit = 0; bit < 8; ++bit) bit_buffers[bit][bytes] = static_cast<unsigned char>(0x80u >> bit);
  std::vector<double> inside = g.reference;
  start_inside_bounds(g.run.bounds, g.results.std_errors, inside);
  std::vector<RefitTask> tasks;
  for (int32_t t = 0; t < n; ++t) {
    const std::int32_t r = g.use.used()[static_cast<std::size_t>(t)];
    RefitTask task = group_task(g, inside.data(), g.bounds.list());
    task.number = t;
    // One observation left out moves the optimum little: where the fit's
    // covariance came from the factor (its cross products lost digits), the
    // steps read the factor from the start.
    task.factor_at_start = g.results.inverse_factor_or_null() != nullptr ? 1 : 0;
    task.exclusion_mask = bit_buffers[static_cast<std::size_t>(r % 8)].data() + bytes - static_cast<std::size_t>(r) / 8;
    tasks.push_back(task);
  }
  RefitFits fits;
  if (!run_refits(g, tasks, -1, fits)) return false;
  report_failed_refits(g.run, fits.outcomes, "the jackknife");
  const std::vector<int32_t> numbers = jackknife_observation_numbers(g.results.used_mask, g.results.obs_read);
  for (int32_t t = 0; t < n; ++t) {
    const auto at = static_cast<std::size_t>(t);
    write_profile_row(g.run, g.ps, "JACK", "", static_cast<double>(numbers[at]), fits.outcomes[at], fits.estimates[at],
                      {missing_value(), missing_value()});
  }
  jackknife_series(g, fits, numbers);
  return true;
}

// The group's refits in order, each going on only when the one before it did.
bool profile_refits(ProfileGroup& g) {
  ProfileStep& ps = g.ps;
  if (!load_group_records(g)) return false;
  RefitFits base;
  if (!base_refit(g, base)) return false;
  adopt_base_refit(g, base);
  const ProfileRequest& rq = ps.request;
  if (rq.want_profile_t || rq.want_confidence_curve) {
    for (std::size_t i = 0; i < rq.profiled.size(); ++i) {
      const auto j = static_cast<std::size_t>(rq.profiled[i]);
      if (rq.t_flags[j] == 0 && rq.curve_flags[j] == 0) continue;
      if (!profile_parameter(g, i)) return false;
    }
  }
  return !rq.want_jackknife || g.use.used_count() == 0 || run_jackknife(g);
}

}  // namespace

bool profile_group(StepRun& run, ProfileStep& ps, const FitResults& results) {
  try {
    ProfileGroup g(run, ps, results);
    try {
      return profile_refits(g);
    } catch (const std::bad_alloc&) {
      // The engine gives up a batch it still holds, whose refits read the
      // group's values, before they go.
      if (ps.engine != nullptr) ps.engine->release(ps.engine);
      ps.engine = nullptr;
      throw;
    }
  } catch (const std::bad_alloc&) {
    host_msg_put(kProcCatalogue, kRefitMemory);
    run.group_rc.raise(RC_NO_MEMORY);
    return false;
  }
}

}  // namespace kovdorv
