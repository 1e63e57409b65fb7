// BOOTSTRAP in the step (see bootstrap_run.h). The samples are drawn from
// the step's random-number stream, reinstalled with the same seed for every
// BY group: sample k of a batch takes its d n uniforms before sample k + 1,
// and a batch is drawn whole before it is refitted, so the samples (and the
// BOOT rows) are the same whatever the number of engine threads. The next
// batch is drawn into a second buffer and queued while the engine refits the
// current one, so the engine's threads wait neither for the drawing nor at
// the end of a batch.
#include "module/proc/bootstrap_run.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/refit_engine.h"
#include "module/diag/leverage.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/optim/refit_optimizer.h"
#include "module/proc/analyses.h"
#include "module/proc/bound_rerun.h"
#include "module/proc/bounds.h"
#include "module/proc/model_source.h"
#include "module/proc/observation_stats.h"
#include "module/proc/output_set.h"
#include "module/proc/refit_program.h"
#include "module/proc/resampling_graphs_run.h"
#include "module/resample/bootstrap_request.h"
#include "module/resample/bootstrap_sample.h"
#include "module/resample/refit_text.h"
#include "module/rng/random_stream.h"

namespace kovdorv {

// The step's bootstrap: what lives from the set-up to the end of the step.
struct BootstrapStep {
  BootstrapRequest request;
  RandomStream stream;
  RefitExtension* refit = nullptr;
  RecordStoreService* records = nullptr;
  TableExtension* tables = nullptr;
  BootstrapStatsExtension* stats = nullptr;
  TableLibrary* library = nullptr;
  RefitEngine* engine = nullptr;
  RefitProgram program;  // the refit program and the records' layout
  std::vector<RefitConstraint> constraints;
  std::vector<const RefitConstraint*> constraint_list;
  std::vector<std::int32_t> term_indices;
  std::vector<double> term_coefficients;
  // BOOT data set: the writer and the cells it reads.
  TransferMap* writer = nullptr;
  double cell_index = 0, cell_seed = 0, cell_sse = 0;
  std::vector<double> cell_values;
  // The kinds of the bootstrap columns (no values): what the parameter
  // estimates show for a group whose bootstrap did not run.
  BootstrapIntervals layout;
  // The current group's results.
  BootstrapIntervals intervals;
  BootstrapOutputStatistics samples;
  bool group_has_results = false;

  ~BootstrapStep() {
    if (engine != nullptr) engine->release(engine);
    if (library != nullptr) library->release(library);
    if (records != nullptr) records->release(records);
  }
};

namespace {

using namespace proc_msg;

BootstrapStep* step_of(const StepRun& run) { return run.bootstrap_step.get(); }

// ---- set-up ------------------------------------------------------------------------

void add_numeric(TransferMap* writer, const char* name, std::int32_t name_length, const char* label,
                 std::int32_t label_length, double* cell) {
  VarDescriptor d;
  host_var_init(&d);
  d.name = name;
  d.name_length = static_cast<std::int16_t>(name_length);
  d.label = label;
  d.label_length = static_cast<std::int16_t>(label_length);
  d.type = kVarNumeric;
  d.length = 8;
  host_ds_add_var(writer, &d, 0, cell, 8, 0, nullptr);
}

void add_catalogue_numeric(TransferMap* writer, const char* name, std::int32_t message, double* cell) {
  const char* text = nullptr;
  std::int32_t length = 0;
  if (host_msg_text_ref(kProcCatalogue, message, &text, &length) != 0 || text == nullptr) length = 0;
  add_numeric(writer, name, static_cast<std::int32_t>(std::strlen(name)), text, std::min(length, 256), cell);
}

// The BOOT data set: BY variables, _BOOT_INDEX_, _SEED_, _SSE_, one
// variable per parameter.
int32_t create_boot_data_set(StepRun& run, BootstrapStep& b) {
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  host_ds_create(b.request.data_set, run.by_var_count + p + 3, 32, &b.writer);
  if (b.writer == nullptr) {
    host_msg_put(kProcCatalogue, kResourceUnavailable);
    return 1;
  }
  set_output_header(b.request.data_set, "BOOT", "DORV BOOTSTRAP");
  copy_by_variables(run, b.writer);
  add_catalogue_numeric(b.writer, "_BOOT_INDEX_", kBootIndexLabel, &b.cell_index);
  add_catalogue_numeric(b.writer, "_SEED_", kBootSeedLabel, &b.cell_seed);
  add_catalogue_numeric(b.writer, "_SSE_", kBootSseLabel, &b.cell_sse);
  b.cell_values.assign(static_cast<std::size_t>(p), missing_value());
  for (std::size_t k = 0; k < run.parameters.size(); ++k) {
    const StepParameter& sp = run.parameters[k];
    const std::string_view label = symbol_label(sp.symbol);
    add_numeric(b.writer, sp.name.c_str(), static_cast<std::int32_t>(sp.name.size()),
                label.empty() ? nullptr : label.data(), static_cast<std::int32_t>(label.size()), &b.cell_values[k]);
  }
  host_ds_define_end(b.writer);
  return 0;
}

// The refit program and the input variables it reads.
int32_t prepare_refit_program(StepRun& run, BootstrapStep& b) {
  if (!build_refit_program(run, b.program)) {
    host_msg_put(kProcCatalogue, kRefitProgramFailed);
    return 1;
  }
  return 0;
}

// BOUNDS as the engine's constraints: a parameter against a number, or one
// parameter at most another (their difference at most 0).
void prepare_constraints(const StepRun& run, BootstrapStep& b) {
  b.constraints = bounds_constraints(run.bounds, b.term_indices, b.term_coefficients);
  for (const RefitConstraint& c : b.constraints) b.constraint_list.push_back(&c);
}

// ---- one group -------------------------------------------------------------------

// The used observations of the group: what the samples are made of, and the
// records the engine reads (the input variables, `width` doubles each).
struct GroupData {
  std::int32_t n = 0;
  std::int32_t width = 0;
  std::vector<double> residuals, fitted, tangent, jacobian;
  std::vector<double> records;
  std::int32_t next = 0;  // resume point of the engine's reader
};

std::int32_t read_group_records(RefitReadRequest* rq) {
  auto* g = static_cast<GroupData*>(rq->context);
  rq->first = g->next < g->n ? g->next : -1;
  rq->delivered = 0;
  const std::size_t bytes = 8 * static_cast<std::size_t>(g->width);
  while (rq->delivered < rq->wanted && g->next < g->n) {
    unsigned char* out = rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride;
    if (bytes > 0) std::memcpy(out, g->records.data() + static_cast<std::size_t>(g->next) * g->width, bytes);
    ++rq->delivered;
    ++g->next;
  }
  const bool more = rq->delivered == rq->wanted && g->next != g->n;
  if (!more) g->next = 0;
  return more ? 0 : -1;
}

// One pass over the group at the estimates: residuals, fitted values,
// tangent leverages (when wanted) and the input variables of every
// observation the fit used. Observations whose program run fails are left
// out, and every array then has the number stored. With `jacobian` each
// kept observation also takes its Jacobian leverage from the group's
// observation statistics (one row per observation read; missing when there
// is none).
void residual_pass(StepRun& run, const FitResults& results, const BootstrapStep& b, bool leverages, bool jacobian,
                   GroupData& g) {
  const GroupObservationStatistics* stats = jacobian ? run.observation_statistics.get() : nullptr;
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  std::vector<double> inverse;
  if (leverages) {
    inverse.resize(static_cast<std::size_t>(p) * (p + 1) / 2);
    for (std::int32_t i = 0; i < p; ++i)
      for (std::int32_t j = 0; j <= i; ++j)
        inverse[static_cast<std::size_t>(i) * (i + 1) / 2 + j] = results.inverse[static_cast<std::size_t>(i * p + j)];
  }
  for (std::size_t k = 0; k < run.parameters.size(); ++k) *run.parameters[k].symbol->value = results.estimates[k];
  g.width = b.program.record_width();
  std::vector<double> gradient(static_cast<std::size_t>(p));
  std::vector<double> inputs(static_cast<std::size_t>(g.width));
  host_ds_rewind(run.input_set, kRewindByGroup);
  rewind_input(run);
  run.note_state = 0;
  for (std::int32_t i = 0;; ++i) {
    if (host_ds_stream_read(&run.input_io) == nullptr) break;
    host_code_reset(0, 0, 0, &run.program);
    if (run.reader != nullptr && transfer_observation(run.reader) < 0) break;
    fill_refit_record(b.program, inputs.data());
    run.model_cell = 0;
    const int32_t status = execute_model_program(run);
    if (status >= 3) break;
    if (status != 0 || !observation_used(results.used_mask, i)) continue;
    const double y = *run.dependent->value;
    const double f = *run.predicted_value;
    g.residuals.push_back(y - f);
    g.fitted.push_back(f);
    g.records.insert(g.records.end(), inputs.begin(), inputs.end());
    if (jacobian) {
      const bool known = stats != nullptr && static_cast<std::size_t>(i) < stats->rows.size();
      g.jacobian.push_back(known ? stats->rows[static_cast<std::size_t>(i)].jacobian_leverage : missing_value());
    }
    if (leverages) {
      for (std::int32_t k = 0; k < p; ++k) {
        const HostSymbol* d = run.parameters[static_cast<std::size_t>(k)].derivative;
        gradient[static_cast<std::size_t>(k)] = d != nullptr && d->value != nullptr ? *d->value : 0.0;
      }
      g.tangent.push_back(observation_leverage(gradient.data(), p, *run.weight_value, inverse.data()));
    }
  }
  g.n = static_cast<std::int32_t>(g.residuals.size());
}

// The engine, made at the first group and handed each later group's data.
int32_t attach_engine(StepRun& run, BootstrapStep& b, GroupData& g, std::int32_t tasks) {
  RefitDataProvider provider;
  provider.used_count = g.n;
  provider.record_size = 8 * static_cast<std::int64_t>(std::max(g.width, 1));
  provider.context = &g;
  provider.read = &read_group_records;
  if (b.engine != nullptr) return b.engine->attach_provider(b.engine, 0, &provider, tasks, 0);
  if (b.refit == nullptr || b.refit->create_engine == nullptr) return 1;
  RefitEngineDescription d;
  d.first_batch_tasks = tasks;
  d.thread_count = run.options.refit_threads;
  d.cpu_count = run.options.refit_processors;
  d.provider = provider;
  d.parameter_count = static_cast<std::int32_t>(run.parameters.size());
  d.variable_count = static_cast<std::int32_t>(b.program.stored.size()) + 1;
  d.program_text = b.program.text.c_str();
  d.program_length = static_cast<std::int32_t>(b.program.text.size());
  d.optimizer = refit_optimizer();
  b.engine = b.refit->create_engine(b.refit, 0, &d);
  if (b.engine == nullptr) return 1;
  std::vector<RefitParameterRecord> params;
  for (std::size_t k = 0; k < run.parameters.size(); ++k)
    params.push_back({run.parameters[k].name.c_str(), static_cast<std::int32_t>(run.parameters[k].name.size()),
                      static_cast<std::int32_t>(k)});
  const std::vector<RefitVariableRecord> vars = refit_variable_records(b.program);
  if (b.engine->set_parameters(b.engine, 0, params.data(), static_cast<std::int32_t>(params.size())) != 0 ||
      b.engine->set_variables(b.engine, 0, vars.data(), static_cast<std::int32_t>(vars.size())) != 0)
    return 1;
  return 0;
}

// The step's BOOTSTRAP statements, in order.
std::vector<const BootstrapStatement*> bootstrap_statements(const StepRun& run) {
  std::vector<const BootstrapStatement*> list;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const BootstrapStatement* s = n->as<BootstrapStatement>()) list.push_back(s);
  return list;
}

enum class Exit { None, Memory, Failure };

void fail(StepRun& run, Exit exit) {
  if (exit == Exit::Memory) {
    host_msg_put(kProcCatalogue, kRefitMemory);
    run.group_rc = combine_return_codes(run.group_rc, RC_NO_MEMORY);
  }
  run.group_rc = combine_return_codes(run.group_rc, RC_SETUP_FAILED);
  run.bootstrap_off = true;
}

// A sample's uniforms, drawn again by its refit: the stream as it stood at
// the sample's first uniform, and a cursor through the sample's block. A
// task runs on one engine thread at a time, so its cursor needs no lock.
struct alignas(64) SampleStream {
  RngStream start;
  RngStream cursor;
  std::int64_t position = 0;  // the cursor's next uniform in the block
};

// The `draw` of BootstrapSampleData: uniforms from..from + count - 1 of
// sample `task`. A pass starts over from the sample's start; a later piece
// goes on from where the last one ended.
void draw_sample_uniforms(void* source, std::int32_t task, std::int64_t from, double* out, std::int32_t count) {
  SampleStream& s = static_cast<SampleStream*>(source)[task];
  if (from < s.position) {
    copy_stream(s.start, s.cursor);
    s.position = 0;
  }
  constexpr std::int64_t kSkip = 512;
  double skipped[kSkip];
  while (s.position < from) {
    const std::int64_t m = std::min(kSkip, from - s.position);
    fill_uniform(s.cursor, std::span<double>(skipped, static_cast<std::size_t>(m)));
    s.position += m;
  }
  fill_uniform(s.cursor, std::span<double>(out, static_cast<std::size_t>(count)));
  s.position += count;
}

// The samples of one batch: the seed recorded for each and where its
// uniforms start in the stream. The uniforms themselves are not kept: each
// refit draws its sample's again (n or 2n doubles a batch would otherwise
// hold per sample).
struct SampleBatch {
  std::int32_t count = 0;
  std::vector<std::int32_t> seeds;
  std::unique_ptr<SampleStream[]> streams;
  BootstrapSampleData data;
};

// Draws `count` samples from sample `first` (0-based) on: for each in turn
// its recorded seed, then its d n uniforms (skipped here, after the stream is
// noted at the first of them).
void draw_batch(BootstrapStep& b, std::int32_t first, std::int32_t count, SampleBatch& batch) {
  const auto block = static_cast<std::size_t>(uniforms_per_observation(batch.data.kind)) * batch.data.n;
  constexpr std::size_t kPiece = 4096;
  double piece[kPiece];
  batch.count = count;
  for (std::int32_t k = 0; k < count; ++k) {
    batch.seeds[static_cast<std::size_t>(k)] =
        first + k == 0 ? b.request.seed : std::bit_cast<std::int32_t>(b.stream.seed_hash());
    SampleStream& s = batch.streams[static_cast<std::size_t>(k)];
    copy_stream(b.stream.stream(), s.start);
    s.position = std::numeric_limits<std::int64_t>::max();  // the first piece starts over
    for (std::size_t done = 0; done < block; done += kPiece)
      b.stream.fill_uniform(std::span<double>(piece, std::min(kPiece, block - done)));
  }
}

void write_boot_rows(StepRun& run, BootstrapStep& b, const std::vector<std::vector<double>>& rows) {
  IoControl io = make_io_control(b.request.data_set);
  for (const std::vector<double>& row : rows) {
    b.cell_index = row[0];
    b.cell_seed = row[1];
    b.cell_sse = row[2];
    std::copy(row.begin() + 3, row.end(), b.cell_values.begin());
    io.record = nullptr;
    put_output_values(b.writer, run.outest_position);
    host_ds_stream_write(&io);
  }
}

}  // namespace

// ---- entry points ----------------------------------------------------------------

bool bootstrap_wants_jacobian_leverages(const StepRun& run) {
  const std::vector<const BootstrapStatement*> list = bootstrap_statements(run);
  if (list.empty()) return false;
  // Before the special variables are bound (when the set-up decides on the
  // second derivatives) the program's own _WEIGHT_ assignment tells.
  bool weighted = run.has_weight;
  if (!weighted && run.program.program != nullptr) {
    const HostSymbol* w = host_sym_find("_WEIGHT_", 8, const_cast<ProgramContext*>(&run.program));
    weighted = w != nullptr && (w->flags & kSymAssigned) != 0;
  }
  const BootstrapRequest r = merge_bootstrap_statements(list, weighted, false, nullptr);
  return r.kind == kResampleResidual && r.scaling == kScaleJacobian;
}

int32_t setup_bootstrap(StepRun& run, const StepExtensions& ext) {
  const std::vector<const BootstrapStatement*> list = bootstrap_statements(run);
  if (list.empty()) return 1;
  auto b = std::make_shared<BootstrapStep>();
  BootstrapRequestNotes notes;
  b->request = merge_bootstrap_statements(list, run.has_weight, resampling_graphs_on(run), &notes);
  if (notes.seed_too_large) host_msg_put(kProcCatalogue, kSeedTooLarge, static_cast<int64_t>(kLargestSeed));
  if (notes.seed_negative) host_msg_put(kProcCatalogue, kSeedNegative);
  if (notes.seed_too_large || notes.seed_negative) run.rc = combine_return_codes(run.rc, 4);
  if (notes.residual_with_weights) host_msg_put(kProcCatalogue, kResidualWithWeights);
  if (notes.wild_without_weights) host_msg_put(kProcCatalogue, kWildWithoutWeights);
  // The refits minimise the weighted squared error: a program with a loss
  // of its own cannot be refitted.
  if (run.has_loss || run.has_resid) {
    host_msg_put(kProcCatalogue, kBootstrapLoss);
    run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
    return 1;
  }
  b->refit = static_cast<RefitExtension*>(ext.refit);
  b->tables = static_cast<TableExtension*>(ext.table);
  b->stats = static_cast<BootstrapStatsExtension*>(ext.bootstrap_stats);
  if (auto* rs = static_cast<RecordStoreExtension*>(ext.record_store); rs != nullptr && rs->create_service != nullptr)
    b->records = rs->create_service(rs, 0);
  if (b->records == nullptr) {
    host_msg_put(kProcCatalogue, kResamplingUnavailable);
    run.rc = combine_return_codes(run.rc, RC_NO_MEMORY);
    return 1;
  }
  if (prepare_refit_program(run, *b) != 0) {
    run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
    return 1;
  }
  prepare_constraints(run, *b);
  b->layout.bc = b->request.want_bc;
  b->layout.percentile = b->request.want_percentile;
  b->layout.normal = b->request.want_normal;
  b->stream.install(static_cast<double>(b->request.seed));
  if (b->request.write_data_set && b->request.data_set != nullptr && create_boot_data_set(run, *b) != 0) return 1;
  run.bootstrap_step = std::move(b);
  return 0;
}

namespace {

// One sample's refit as collected: its outcome and estimates (empty when
// the engine gave none).
struct SampleFit {
  RefitOutcome outcome;
  std::vector<double> estimates;
};

SampleFit sample_fit(const RefitResult* r, std::int32_t p) {
  SampleFit f;
  f.outcome = refit_outcome(r);
  if (r != nullptr && r->estimates != nullptr) f.estimates.assign(r->estimates, r->estimates + p);
  return f;
}

// The failed refits of a batch that ended on a bound run again with the
// bound held (bound_rerun.h), each on its own sample: the rerun keeps the
// task's number, which selects the sample's uniforms. False when the engine
// refuses.
bool rerun_on_bounds(StepRun& run, BootstrapStep& b, const RefitTask* tasks, std::int32_t count, std::int32_t p,
                     std::vector<SampleFit>& fits) {
  if (run.bounds.empty()) return true;
  std::vector<std::size_t> which;
  std::vector<BoundRerun> reruns;
  for (std::int32_t k = 0; k < count; ++k) {
    const SampleFit& f = fits[static_cast<std::size_t>(k)];
    if (f.outcome.ok && f.outcome.sse_valid) continue;
    BoundRerun r;
    if (!prepare_bound_rerun(run.bounds, tasks[k], f.estimates, r)) continue;
    which.push_back(static_cast<std::size_t>(k));
    reruns.push_back(std::move(r));
  }
  if (which.empty()) return true;
  std::vector<RefitTask> again;
  for (const BoundRerun& r : reruns) again.push_back(r.task);
  const auto n = static_cast<std::int32_t>(again.size());
  std::vector<const RefitResult*> slots(again.size());
  // The group's records stay attached; no other batch is in the engine.
  if (b.engine->submit_tasks(b.engine, 0, again.data(), n) != 0 || b.engine->run(b.engine, 0) != 0 ||
      b.engine->wait(b.engine, 0) != 0 || b.engine->collect(b.engine, 0, 0, 1, slots.data()) != 0)
    return false;
  for (std::size_t k = 0; k < which.size(); ++k) {
    SampleFit f = sample_fit(slots[k], p);
    if (rerun_replaces(f.outcome, fits[which[k]].outcome)) fits[which[k]] = std::move(f);
  }
  return true;
}

}  // namespace

void run_bootstrap(StepRun& run, const FitResults& results) {
  BootstrapStep* bp = step_of(run);
  if (bp == nullptr) return;
  BootstrapStep& b = *bp;
  b.group_has_results = false;
  if (run.bootstrap_off || run.refits_interrupted) return;
  if (!results.converged) {
    host_msg_put(kProcCatalogue, kBootstrapNotConverged);
    run.group_rc = combine_return_codes(run.group_rc, 4);
    return;
  }
  if (results.covariance_status != 0) {
    host_msg_put(kProcCatalogue, results.covariance_status == 2 ? kBootstrapSingular : kBootstrapNotPd);
    run.group_rc = combine_return_codes(run.group_rc, 4);
    return;
  }
  const BootstrapRequest& rq = b.request;
  const auto p = static_cast<std::int32_t>(run.parameters.size());
  if (results.obs_read != results.obs_used)
    host_msg_put(kProcCatalogue, kBootstrapUnused, static_cast<int64_t>(results.obs_read - results.obs_used));
  if (rq.requested_samples > 0 && rq.requested_samples != rq.sample_count)
    host_msg_put(kProcCatalogue, kBootstrapSampleCount, static_cast<int64_t>(rq.sample_count));

  const bool leverages = rq.kind == kResampleWild || rq.scaling == kScaleTangent;
  const bool jacobian = rq.kind == kResampleResidual && rq.scaling == kScaleJacobian;
  GroupData g;
  try {
    residual_pass(run, results, b, leverages, jacobian, g);
  } catch (const std::bad_alloc&) {
    fail(run, Exit::Memory);
    return;
  }
  if (g.n == 0) {
    fail(run, Exit::Memory);
    return;
  }
  if (rq.kind == kResampleResidual && rq.scaling == kScaleSseAdjusted && g.n <= p) {
    host_msg_put(kProcCatalogue, kBootstrapTooFewObservations);
    run.group_rc = combine_return_codes(run.group_rc, 4);
    return;
  }
  // Every group draws the same numbers from the start.
  b.stream.reinstall();

  const std::int32_t B = rq.sample_count;
  // Two batch buffers: the engine reads one while the next batch is drawn
  // into the other. Without memory for the second, every batch is drawn
  // into the first after the previous one is collected.
  SampleBatch batches[2];
  for (SampleBatch& batch : batches) {
    batch.data.n = g.n;
    batch.data.p = p;
    batch.data.kind = rq.kind;
    batch.data.scaling = rq.scaling;
    batch.data.residuals = g.residuals.data();
    batch.data.fitted = g.fitted.data();
    batch.data.tangent_leverages = leverages ? g.tangent.data() : nullptr;
    batch.data.jacobian_leverages = jacobian ? g.jacobian.data() : nullptr;
  }
  std::vector<std::int32_t> count_at_or_below(static_cast<std::size_t>(p), 0);
  std::vector<std::vector<double>> rows;  // every sample, in sample order
  GroupRecordStore store(b.records);
  try {
    batches[0].seeds.resize(kBootstrapBatch);
    batches[0].streams = std::make_unique<SampleStream[]>(kBootstrapBatch);
    rows.reserve(static_cast<std::size_t>(B));
  } catch (const std::bad_alloc&) {
    fail(run, Exit::Memory);
    return;
  }
  // Under BOUNDS a failed sample may be refitted on its bound right after its
  // batch is collected, which needs the batch's tasks and uniforms as they
  // were and no other batch in the engine: the batches then run one by one.
  bool overlap = B > kBootstrapBatch && run.bounds.empty();
  if (overlap) {
    try {
      batches[1].seeds.resize(kBootstrapBatch);
      batches[1].streams = std::make_unique<SampleStream[]>(kBootstrapBatch);
    } catch (const std::bad_alloc&) {
      overlap = false;
    }
  }
  for (SampleBatch& batch : batches) {
    batch.data.draw = &draw_sample_uniforms;
    batch.data.source = batch.streams.get();
  }
  RecordStoreDescription sd;
  sd.record_size = 8 * static_cast<std::uint64_t>(p + 3);
  for (sd.records_per_chunk = static_cast<std::uint64_t>(B); sd.records_per_chunk >= 1; sd.records_per_chunk /= 2)
    if (store.open(sd)) break;
  if (!store.is_open()) {
    fail(run, Exit::Memory);
    return;
  }

  std::int32_t failed = 0;
  std::vector<RefitTask> tasks(kBootstrapBatch);
  std::vector<const RefitResult*> slots(kBootstrapBatch);
  std::vector<SampleFit> fits(kBootstrapBatch);
  const std::int32_t halvings = run.options.maxsubit;
  // Draws the batch of samples from `first` on into `batch` and queues its
  // refits; false when the engine refuses them.
  auto start_batch = [&](std::int32_t first, SampleBatch& batch) {
    draw_batch(b, first, std::min(B - first, kBootstrapBatch), batch);
    const std::int32_t c = batch.count;
    for (std::int32_t k = 0; k < c; ++k) {
      RefitTask& t = tasks[static_cast<std::size_t>(k)];
      t = RefitTask{};
      t.number = k;
      t.context = &batch.data;
      t.data = &make_bootstrap_sample;
      t.start = results.estimates.data();
      t.step_halvings = halvings;
      t.max_iterations = run.options.maxiter;
      t.convergence = run.options.converge;
      t.tolerance = run.options.tolerance;
      if (!b.constraint_list.empty()) {
        t.constraint_flag = kRefitConstrained;
        t.constraint_count = static_cast<std::int32_t>(b.constraint_list.size());
        t.constraints = b.constraint_list.data();
      }
    }
    return b.engine->submit_tasks(b.engine, 0, tasks.data(), c) == 0 && b.engine->run(b.engine, 0) == 0;
  };
  // The group's records go to the engine once. With two buffers the next
  // batch is queued behind the one being refitted, so the engine's threads
  // go on to it without waiting; a buffer is drawn again only after its
  // batch is collected.
  if (attach_engine(run, b, g, std::min(B, kBootstrapBatch)) != 0 || !start_batch(0, batches[0])) {
    fail(run, Exit::Failure);
    return;
  }
  // The engine holds the group's records from its first run on.
  std::vector<double>().swap(g.records);
  std::int32_t queued = batches[0].count;  // samples drawn and queued
  if (overlap && queued < B) {
    if (!start_batch(queued, batches[1])) {
      fail(run, Exit::Failure);
      return;
    }
    queued += batches[1].count;
  }
  for (std::int32_t done = 0, current = 0; done < B;) {
    SampleBatch& batch = batches[current];
    const std::int32_t c = batch.count;
    if (b.engine->wait(b.engine, 0) != 0 || b.engine->collect(b.engine, 0, 0, 1, slots.data()) != 0) {
      fail(run, Exit::Failure);
      return;
    }
    if (refits_interrupted(run)) {
      // No further refit of the group: the engine gives up the batch still
      // queued, and the group has no bootstrap results.
      b.engine->release(b.engine);
      b.engine = nullptr;
      run.bootstrap_off = true;
      return;
    }
    for (std::int32_t k = 0; k < c; ++k)
      fits[static_cast<std::size_t>(k)] = sample_fit(slots[static_cast<std::size_t>(k)], p);
    if (!rerun_on_bounds(run, b, tasks.data(), c, p, fits)) {
      fail(run, Exit::Failure);
      return;
    }
    for (std::int32_t k = 0; k < c; ++k) {
      const SampleFit& f = fits[static_cast<std::size_t>(k)];
      std::vector<double> row(static_cast<std::size_t>(p + 3), missing_value());
      row[0] = done + k + 1;
      row[1] = batch.seeds[static_cast<std::size_t>(k)];
      if (!f.outcome.ok || !f.outcome.sse_valid || f.estimates.size() != static_cast<std::size_t>(p)) {
        ++failed;
      } else {
        row[2] = f.outcome.sse;
        for (std::int32_t m = 0; m < p; ++m) {
          row[static_cast<std::size_t>(m + 3)] = f.estimates[static_cast<std::size_t>(m)];
          if (results.estimates[static_cast<std::size_t>(m)] >= f.estimates[static_cast<std::size_t>(m)])
            ++count_at_or_below[static_cast<std::size_t>(m)];
        }
        if (!store.append(row.data())) {
          fail(run, Exit::Memory);
          return;
        }
      }
      rows.push_back(std::move(row));
    }
    done += c;
    if (queued < B) {
      if (!start_batch(queued, batch)) {
        fail(run, Exit::Failure);
        return;
      }
      queued += batch.count;
    }
    if (overlap) current = 1 - current;
  }
  // Statistics that rest on no sample, or on fewer than half of them, are a
  // warning; a few failed samples a note.
  if (failed == B) {
    host_msg_put(kProcCatalogue, kBootstrapNoSampleRefitted, static_cast<int64_t>(B));
    run.group_rc = combine_rc4(run.group_rc);
  } else if (2 * static_cast<std::int64_t>(failed) > B) {
    host_msg_put(kProcCatalogue, kBootstrapFewSamplesRefitted, static_cast<int64_t>(failed), static_cast<int64_t>(B),
                 static_cast<int64_t>(B - failed));
    run.group_rc = combine_rc4(run.group_rc);
  } else if (failed > 0) {
    host_msg_put(kProcCatalogue, kBootstrapSamplesFailed, static_cast<int64_t>(failed), static_cast<int64_t>(B));
  }
  if (b.writer != nullptr) write_boot_rows(run, b, rows);

  BootstrapStatsInput in;
  in.table_extension = b.tables;
  in.stats_extension = b.stats;
  in.library = &b.library;
  in.service = b.records;
  in.p = p;
  in.failed = failed;
  in.alpha = run.options.alpha;
  in.estimates = results.estimates.data();
  in.count_at_or_below = count_at_or_below.data();
  in.thread_count = std::max(1, run.options.refit_threads);
  in.store = store.get();
  switch (compute_bootstrap_statistics(rq, in, b.intervals)) {
    case BootstrapStatsOutcome::Done: break;
    case BootstrapStatsOutcome::MemoryExit: fail(run, Exit::Memory); return;
    case BootstrapStatsOutcome::FailureExit: fail(run, Exit::Failure); return;
  }
  BootstrapOutputStatistics& out = b.samples;
  out = BootstrapOutputStatistics{};
  out.p = p;
  for (const StepParameter& sp : run.parameters) out.parameter_names.push_back(sp.name);
  out.estimates = results.estimates;
  out.samples = B;
  out.hist_plots = rq.hist_plots;
  out.scatter_plots = rq.scatter_plots;
  for (const std::vector<double>& row : rows) {
    if (std::isnan(row[2])) continue;
    out.rows.push_back({static_cast<std::int32_t>(row[0]), row[1], row[2], {row.begin() + 3, row.end()}});
  }
  b.group_has_results = true;
}

const BootstrapIntervals* current_bootstrap_intervals() {
  const StepRun* run = current_step_run();
  const BootstrapStep* b = run != nullptr ? step_of(*run) : nullptr;
  return b != nullptr && b->group_has_results ? &b->intervals : nullptr;
}

const BootstrapIntervals* current_bootstrap_columns() {
  const StepRun* run = current_step_run();
  const BootstrapStep* b = run != nullptr ? step_of(*run) : nullptr;
  if (b == nullptr) return nullptr;
  return b->group_has_results ? &b->intervals : &b->layout;
}

const BootstrapOutputStatistics* current_bootstrap_samples() {
  const StepRun* run = current_step_run();
  const BootstrapStep* b = run != nullptr ? step_of(*run) : nullptr;
  return b != nullptr && b->group_has_results ? &b->samples : nullptr;
}

int write_bootstrap_matrices(OutputObject* manager, const std::vector<std::string>& names,
                             const BootstrapIntervals& r) {
  if (!r.matrix || manager == nullptr) return 0;
  const auto p = static_cast<std::int32_t>(names.size());
  const std::size_t half = static_cast<std::size_t>(p) * (p + 1) / 2;
  if (r.matrices.size() < half * (r.both_matrices ? 2 : 1)) return 0;
  std::vector<const char*> name_list;
  for (const std::string& n : names) name_list.push_back(n.c_str());
  std::vector<TextObject> name_objects(static_cast<std::size_t>(p));
  auto table = [&](const double* values, bool correlation) {
    const char* id = correlation ? "BootstrapCorr" : "BootstrapCov";
    const std::string path = std::string("mekt.dorv.") + id;
    return output_matrix_table(
        manager, host_text_new(path.c_str(), -1), name_objects.data(), values, p, name_list.data(), 12,
        correlation ? 4 : 0, nullptr,
        host_text_msg_fmt(kProcCatalogue, kBootstrapMatrixTitle, correlation ? "Correlation" : "Covariance"),
        host_text_new(id, -1));
  };
  int bad = table(r.matrices.data(), r.correlation) != 0 ? 1 : 0;
  if (r.both_matrices && bad == 0) bad = table(r.matrices.data() + half, false) != 0 ? 1 : 0;
  return bad;
}

void finish_bootstrap(StepRun& run) {
  BootstrapStep* b = step_of(run);
  if (b == nullptr) return;
  if (b->writer != nullptr) host_ds_close(b->writer);
  b->writer = nullptr;
  b->stream.publish();
  run.bootstrap_step.reset();
}

}  // namespace kovdorv
