// One BY group's BOOTSTRAP (bootstrap_run.h), step by step: the entry, the
// residual pass (the group's residuals, fitted values and leverages, and the
// records the engine reads), the result store, the batch set-up, the
// batches, and afterwards the BOOT rows, the statistics and the samples the
// graphs read. The group's run is built twice from this one source, for the
// generic target and for AVX2 (no fused multiply-adds: the bits are the
// same); run_bootstrap calls the build chosen once for the process.
//
// The batches: the group's records go to the engine once. The next batch is
// drawn into a second buffer and queued while the engine refits the current
// one, so the engine's threads wait neither for the drawing nor at the end
// of a batch; a buffer is drawn again only after its batch is collected.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/diag/leverage.h"
#include "module/host/code_paths.h"
#include "module/host/kernel_calls.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/bootstrap_step.h"
#include "module/proc/bound_rerun.h"
#include "module/proc/grid.h"
#include "module/proc/observation_stats.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

using namespace proc_msg;

// The used observations of the group: what the samples are made of; and the
// records the engine reads (the input variables, `width` doubles each) of
// every observation the fit read, those it did not use outside the sums,
// with the dependent values the program sees on those.
struct GroupData {
  std::int32_t n = 0;
  std::int32_t width = 0;
  std::vector<double> residuals, fitted, tangent, jacobian;
  std::vector<double> records;
  RecordUse use;
  std::vector<double> unused_values;  // per record not used, in order
  std::int32_t next = 0;              // resume point of the engine's reader
};

std::int32_t read_group_records(RefitReadRequest* rq) {
  auto* g = static_cast<GroupData*>(rq->context);
  const std::int32_t count = g->use.records();
  rq->first = g->next < count ? g->next : -1;
  rq->delivered = 0;
  const std::size_t bytes = 8 * static_cast<std::size_t>(g->width);
  while (rq->delivered < rq->wanted && g->next < count) {
    unsigned char* out = rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride;
    if (bytes > 0) std::memcpy(out, g->records.data() + static_cast<std::size_t>(g->next) * g->width, bytes);
    ++rq->delivered;
    ++g->next;
  }
  const bool more = rq->delivered == rq->wanted && g->next != count;
  if (!more) g->next = 0;
  return more ? 0 : -1;
}

// The group's working state from the residual pass on.
struct GroupRun {
  explicit GroupRun(RecordStoreService* service) : store(service) {}
  GroupData data;
  // Two batch buffers: the engine reads one while the next batch is drawn
  // into the other. Without memory for the second (or under BOUNDS), every
  // batch is drawn into the first after the previous one is collected.
  SampleBatch batches[2];
  bool overlap = false;
  std::vector<RefitTask> tasks;  // of the batch drawn last
  RefitFits fits;                // of the batch collected last
  std::vector<std::int32_t> count_at_or_below;
  std::vector<std::vector<double>> rows;  // every sample, in sample order
  std::int32_t failed = 0;
  GroupRecordStore store;  // the converged samples' rows
};

// How a step of the group ends: on to the next, the group skipped (its
// message given), a memory or a failure exit, or an interrupt.
enum class Exit { None, Skip, Memory, Failure, Interrupted };

// An interrupt and the failures switch BOOTSTRAP off for the step. The
// engine is released first: it gives up a batch it still holds, whose
// samples read the group's buffers, before they go.
void end_group(StepRun& run, BootstrapStep& b, Exit exit) {
  if (exit == Exit::None || exit == Exit::Skip) return;
  if (b.engine != nullptr) b.engine->release(b.engine);
  b.engine = nullptr;
  b.off = true;
  if (exit == Exit::Interrupted) return;
  if (exit == Exit::Memory) {
    host_msg_put(kProcCatalogue, kRefitMemory);
    run.group_rc.raise(RC_NO_MEMORY);
  }
  run.group_rc.raise(RC_SETUP_FAILED);
}

// ---- entry -------------------------------------------------------------------------

// A fit that did not converge, or whose covariance matrix is singular or not
// positive definite, has no bootstrap (a warning each); the notes on unused
// observations and on the number of samples.
[[gnu::always_inline]] inline Exit enter_group(StepRun& run, const BootstrapRequest& rq, const FitResults& results) {
  if (!results.converged) {
    host_msg_put(kProcCatalogue, kBootstrapNotConverged);
    run.group_rc.raise(RC_WARNING);
    return Exit::Skip;
  }
  if (results.covariance_status != 0) {
    host_msg_put(kProcCatalogue, results.covariance_status == 2 ? kBootstrapSingular : kBootstrapNotPd);
    run.group_rc.raise(RC_WARNING);
    return Exit::Skip;
  }
  if (results.obs_read != results.obs_used)
    host_msg_put(kProcCatalogue, kBootstrapUnused, static_cast<int64_t>(results.obs_read - results.obs_used));
  if (rq.requested_samples > 0 && rq.requested_samples != rq.sample_count)
    host_msg_put(kProcCatalogue, kBootstrapSampleCount, static_cast<int64_t>(rq.sample_count));
  return Exit::None;
}

// ---- residual pass -----------------------------------------------------------------

// One pass over the group at the estimates: residuals, fitted values and
// tangent leverages (when wanted) of every observation the fit used, and
// the input variables of every observation read. Observations whose program
// run fails count as not used, and every array of the used ones then has
// the number stored. With `jacobian` each
// kept observation also takes its Jacobian leverage from the group's
// observation statistics (missing when there is none). Throws
// std::bad_alloc.
[[gnu::always_inline]] inline void fill_group_data(StepRun& run, const FitResults& results, const RefitProgram& program,
                                                   bool leverages, bool jacobian, GroupData& g) {
  const GroupObservationStatistics* stats = jacobian ? run.observation_statistics.get() : nullptr;
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  std::vector<double> inverse;  // packed lower triangle
  // The inverse's factor where the fit has one, as the OUTPUT data set's H
  // takes it: the inverse's quadratic form loses the digits of 1 - h beside
  // a heavy weight.
  const double* const factor = results.inverse_factor_or_null();
  if (leverages) {
    inverse.resize(static_cast<std::size_t>(p) * (p + 1) / 2);
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t j = 0; j <= i; ++j)
        inverse[static_cast<std::size_t>(i) * (i + 1) / 2 + j] = results.inverse[static_cast<std::size_t>(i * p + j)];
  }
  g.width = program.record_width();
  std::vector<double> gradient(static_cast<std::size_t>(p));
  ObservationValues values;
  values.gradient = leverages ? gradient.data() : nullptr;
  const HostSymbol* y = run.dependent;
  visit_group_observations(
      run, results, program, true, values,
      [&](std::int32_t i, const double* record, bool used, const ObservationValues& v) {
        g.records.insert(g.records.end(), record, record + g.width);
        g.use.add(used);
        if (!used) {
          // What the program sees as the dependent value there, as in the fit.
          g.unused_values.push_back(*y->value);
          return true;
        }
        g.residuals.push_back(v.dependent - v.predicted);
        g.fitted.push_back(v.predicted);
        if (jacobian) {
          // The Jacobian leverage of a used observation (column 3).
          g.jacobian.push_back(stats != nullptr ? stats->output_diagnostic(i, 3) : missing_value());
        }
        if (leverages) {
          g.tangent.push_back(factor != nullptr ? factored_leverage(gradient.data(), p, v.weight, factor)
                                                : observation_leverage(gradient.data(), p, v.weight, inverse.data()));
        }
        return true;
      });
  g.n = g.use.used_count();
}

// The pass, and the groups it leaves nothing to resample: no observation (a
// memory exit), or ADJSSE with no more observations than parameters.
[[gnu::always_inline]] inline Exit residual_pass(StepRun& run, const FitResults& results, const BootstrapStep& b,
                                                 GroupData& g) {
  const BootstrapRequest& rq = b.request;
  const bool leverages = rq.kind == kResampleWild || rq.scaling == kScaleTangent;
  const bool jacobian = rq.kind == kResampleResidual && rq.scaling == kScaleJacobian;
  try {
    fill_group_data(run, results, b.program, leverages, jacobian, g);
  } catch (const std::bad_alloc&) {
    return Exit::Memory;
  }
  if (g.n == 0) return Exit::Memory;
  if (rq.kind == kResampleResidual && rq.scaling == kScaleSseAdjusted &&
      g.n <= static_cast<std::int32_t>(run.parameters.size())) {
    host_msg_put(kProcCatalogue, kBootstrapTooFewObservations);
    run.group_rc.raise(RC_WARNING);
    return Exit::Skip;
  }
  return Exit::None;
}

// ---- result store and batch set-up -------------------------------------------------

// The store of the converged rows (p + 3 doubles each), with B records per
// chunk, else B/2, B/4, ... down to 1.
[[gnu::always_inline]] inline Exit open_result_store(GroupRecordStore& store, std::int32_t samples, std::int32_t p) {
  RecordStoreDescription sd;
  sd.record_size = 8 * static_cast<std::uint64_t>(p + 3);
  for (sd.records_per_chunk = static_cast<std::uint64_t>(samples); sd.records_per_chunk >= 1; sd.records_per_chunk /= 2)
    if (store.open(sd)) return Exit::None;
  return Exit::Memory;
}

[[gnu::always_inline]] inline Exit set_up_batches(const StepRun& run, const BootstrapRequest& rq, GroupRun& gr) {
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  const GroupData& g = gr.data;
  for (SampleBatch& batch : gr.batches) {
    batch.data.n = g.n;
    batch.data.p = p;
    batch.data.kind = rq.kind;
    batch.data.scaling = rq.scaling;
    batch.data.residuals = g.residuals.data();
    batch.data.fitted = g.fitted.data();
    batch.data.tangent_leverages = g.tangent.empty() ? nullptr : g.tangent.data();
    batch.data.jacobian_leverages = g.jacobian.empty() ? nullptr : g.jacobian.data();
    if (g.use.outside() != nullptr) {
      batch.data.records = g.use.records();
      batch.data.used_records = g.use.used().data();
      batch.data.unused_values = g.unused_values.data();
    }
  }
  try {
    gr.count_at_or_below.assign(static_cast<std::size_t>(p), 0);
    gr.tasks.resize(kBootstrapBatch);
    reserve_batch(gr.batches[0], kBootstrapBatch);
    gr.rows.reserve(static_cast<std::size_t>(rq.sample_count));
  } catch (const std::bad_alloc&) {
    return Exit::Memory;
  }
  // Under BOUNDS a failed sample may be refitted on its bound right after its
  // batch is collected, which needs the batch's tasks and uniforms as they
  // were and no other batch in the engine: the batches then run one by one.
  gr.overlap = rq.sample_count > kBootstrapBatch && run.bounds.empty();
  if (gr.overlap) {
    try {
      reserve_batch(gr.batches[1], kBootstrapBatch);
    } catch (const std::bad_alloc&) {
      gr.overlap = false;
    }
  }
  return Exit::None;
}

// ---- batches -----------------------------------------------------------------------

// Draws the batch of samples from `first` on into `batch` and queues its
// refits, each from the fit's estimates; 0, or why the engine failed.
[[gnu::always_inline]] inline std::int32_t start_batch(const StepRun& run, BootstrapStep& b, const FitResults& results,
                                                       GroupRun& gr, std::int32_t first, SampleBatch& batch) {
  draw_batch(b, first, std::min(b.request.sample_count - first, kBootstrapBatch), batch);
  for (std::int32_t k = 0; k < batch.count; ++k) {
    RefitTask& t = gr.tasks[static_cast<std::size_t>(k)];
    t = refit_task(run.options, &make_bootstrap_sample, &batch.data, results.estimates.data(), b.bounds.list());
    t.number = k;
  }
  return start_refit_batch(b.engine, gr.tasks.data(), batch.count);
}

// The rows of the batch just collected (samples done + 1 ... done + c):
// sample number, recorded seed, and for a converged refit its SSE and
// estimates, which also go to the result store and to the counts of the
// bias-corrected limits; the rest missing, the refit counted as failed.
[[gnu::always_inline]] inline Exit take_rows(const FitResults& results, GroupRun& gr, const SampleBatch& batch,
                                             std::int32_t done) {
  const auto p = results.estimates.size();
  for (std::int32_t k = 0; k < batch.count; ++k) {
    const auto at = static_cast<std::size_t>(k);
    const RefitOutcome& o = gr.fits.outcomes[at];
    const std::vector<double>& e = gr.fits.estimates[at];
    std::vector<double> row(p + 3, missing_value());
    row[0] = done + k + 1;
    row[1] = batch.seeds[at];
    if (refit_failed(o)) {
      ++gr.failed;
    } else {
      row[2] = o.sse;
      for (std::size_t m = 0; m < p; ++m) {
        row[m + 3] = e[m];
        if (results.estimates[m] >= e[m]) ++gr.count_at_or_below[m];
      }
      if (!gr.store.append(row.data())) return Exit::Memory;
    }
    gr.rows.push_back(std::move(row));
  }
  return Exit::None;
}

// An engine failure takes the failure exit (1012): the engine's own error in
// the log says what it could not get.
[[gnu::always_inline]] inline Exit run_batches(StepRun& run, BootstrapStep& b, const FitResults& results,
                                               GroupRun& gr) {
  const std::int32_t samples = b.request.sample_count;
  const std::size_t p = results.estimates.size();
  GroupData& g = gr.data;
  const RefitDataProvider provider{g.use.records(), 8 * static_cast<std::int64_t>(std::max(g.width, 1)), &g,
                                   &read_group_records, g.use.outside()};
  std::int32_t st =
      attach_refit_engine(b.engine, b.refit, run, b.program, provider, std::min(samples, kBootstrapBatch));
  if (st == 0) st = start_batch(run, b, results, gr, 0, gr.batches[0]);
  if (st != 0) return Exit::Failure;
  // The engine holds the group's records from its first run on.
  std::vector<double>().swap(g.records);
  std::int32_t queued = gr.batches[0].count;  // samples drawn and queued
  if (gr.overlap && queued < samples) {
    if ((st = start_batch(run, b, results, gr, queued, gr.batches[1])) != 0) return Exit::Failure;
    queued += gr.batches[1].count;
  }
  for (std::int32_t done = 0, current = 0; done < samples;) {
    SampleBatch& batch = gr.batches[current];
    const auto c = static_cast<std::size_t>(batch.count);
    if ((st = collect_refit_batch(b.engine, c, p, gr.fits)) != 0) return Exit::Failure;
    // No further refit of the group after an interrupt: it has no results,
    // and the log says how far the samples got.
    if (refits_interrupted(run)) {
      host_msg_put(kProcCatalogue, kBootstrapInterrupted, static_cast<int64_t>(done), static_cast<int64_t>(samples));
      return Exit::Interrupted;
    }
    if ((st = rerun_on_bounds(b.engine, run.bounds, gr.tasks.data(), c, p, gr.fits)) != 0) return Exit::Failure;
    // A generator that gave something other than a number in (0, 1) stops
    // the step's draws: its samples mean nothing.
    if (batch_drew_bad_uniform(batch)) {
      host_msg_put(kProcCatalogue, kBootstrapBadUniform, b.stream.generator_name());
      return Exit::Failure;
    }
    if (const Exit e = take_rows(results, gr, batch, done); e != Exit::None) return e;
    done += batch.count;
    if (queued < samples) {
      if ((st = start_batch(run, b, results, gr, queued, batch)) != 0) return Exit::Failure;
      queued += batch.count;
    }
    if (gr.overlap) current = 1 - current;
  }
  return Exit::None;
}

// ---- afterwards --------------------------------------------------------------------

// Statistics that rest on no sample, or on fewer than half of them, are a
// warning; a few failed samples a note.
[[gnu::always_inline]] inline void report_failed_samples(StepRun& run, std::int32_t failed, std::int32_t samples) {
  if (failed == samples) {
    host_msg_put(kProcCatalogue, kBootstrapNoSampleRefitted, static_cast<int64_t>(samples));
    run.group_rc.raise(RC_WARNING);
  } else if (2 * static_cast<std::int64_t>(failed) > samples) {
    host_msg_put(kProcCatalogue, kBootstrapFewSamplesRefitted, static_cast<int64_t>(failed),
                 static_cast<int64_t>(samples), static_cast<int64_t>(samples - failed));
    run.group_rc.raise(RC_WARNING);
  } else if (failed > 0) {
    host_msg_put(kProcCatalogue, kBootstrapSamplesFailed, static_cast<int64_t>(failed), static_cast<int64_t>(samples));
  }
}

// The converged samples as the graphs read them.
[[gnu::always_inline]] inline void keep_samples(const StepRun& run, const BootstrapRequest& rq,
                                                const FitResults& results, const GroupRun& gr,
                                                BootstrapOutputStatistics& out) {
  out = BootstrapOutputStatistics{};
  out.p = static_cast<std::int32_t>(run.parameters.size());
  for (const StepParameter& sp : run.parameters) out.parameter_names.push_back(sp.name);
  out.estimates = results.estimates;
  out.samples = rq.sample_count;
  out.hist_plots = rq.hist_plots;
  out.scatter_plots = rq.scatter_plots;
  for (const std::vector<double>& row : gr.rows) {
    if (std::isnan(row[2])) continue;
    out.rows.push_back({static_cast<std::int32_t>(row[0]), row[1], row[2], {row.begin() + 3, row.end()}});
  }
}

// The failed samples reported, the BOOT rows, the statistics and the
// samples: the group's results.
[[gnu::always_inline]] inline Exit finish_group(StepRun& run, BootstrapStep& b, const FitResults& results, GroupRun& gr,
                                                BootstrapGroupResults& out) {
  const BootstrapRequest& rq = b.request;
  report_failed_samples(run, gr.failed, rq.sample_count);
  if (b.writer != nullptr) write_boot_rows(run, b, gr.rows);
  BootstrapStatsInput in;
  in.table_extension = b.tables;
  in.stats_extension = b.stats;
  in.library = &b.library;
  in.service = b.records;
  in.p = static_cast<std::int32_t>(run.parameters.size());
  in.failed = gr.failed;
  in.alpha = run.options.alpha;
  in.estimates = results.estimates.data();
  in.count_at_or_below = gr.count_at_or_below.data();
  in.thread_count = run.options.refit_threads;
  in.store = gr.store.get();
  switch (compute_bootstrap_statistics(rq, in, out.intervals)) {
    case BootstrapStatsOutcome::Done: break;
    case BootstrapStatsOutcome::MemoryExit: return Exit::Memory;
    case BootstrapStatsOutcome::FailureExit: return Exit::Failure;
  }
  keep_samples(run, rq, results, gr, out.samples);
  out.valid = true;
  return Exit::None;
}

// The group's run: its steps in order, each going on only when the one
// before it did.
[[gnu::always_inline]] inline void bootstrap_group_body(StepRun& run, BootstrapStep& b, const FitResults& results) {
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  GroupRun gr(b.records);
  Exit e = Exit::None;
  // Memory that runs out anywhere in the group (a row, a batch's tasks, the
  // collected results) is its memory exit, taken while the group's buffers,
  // which a queued batch's samples read, are still there.
  try {
    e = enter_group(run, b.request, results);
    if (e == Exit::None) e = residual_pass(run, results, b, gr.data);
    if (e == Exit::None) {
      // Every group draws the same numbers from the start.
      b.stream.reinstall();
      e = open_result_store(gr.store, b.request.sample_count, p);
    }
    if (e == Exit::None) e = set_up_batches(run, b.request, gr);
    if (e == Exit::None) e = run_batches(run, b, results, gr);
    if (e == Exit::None) e = finish_group(run, b, results, gr, b.results);
  } catch (const std::bad_alloc&) {
    e = Exit::Memory;
  }
  end_group(run, b, e);
}

}  // namespace

KOV_TWO_BUILDS(void, bootstrap_group, (StepRun & run, BootstrapStep& b, const FitResults& results), (run, b, results))

}  // namespace kovdorv
