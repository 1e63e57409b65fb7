// The model program over a block of observations: the pass reads ahead up to
// ModelBlock::kSize observations of the current BY group, doing for each what
// it does before a single run (read, transfer, _OBS_ and _N_), stages it in
// place of running it, runs the block at once, and then serves the
// observations one at a time. Serving a slot makes its observation current
// and goes through the same notes, counts and fatal-status handling as a
// single run, so a pass gives the same observations, values, notes and
// counts on either road.
//
// A slot whose block run was clean (status 0, no error, nothing missing or
// non-finite) is served from the block's columns: only the cells the pass
// reads afterwards (prediction, dependent, weights, loss, residual,
// derivatives) are written. Any other slot is fetched, which makes every cell
// what a single run leaves and records the run for the notes.
//
// Programs (or sections) the host cannot run in blocks keep the single road;
// the host may also refuse blocks for a run (see docs/host-services.md).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/host/code_paths.h"
#include "module/proc/front_end.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"

namespace kovdorv {

bool ModelSource::use_blocks(bool derivatives) {
  int8_t& known = capable_[derivatives ? 1 : 0];
  if (known < 0) known = host_code_block_capable(derivatives ? 1 : 0, &run_.program) == 1 ? 1 : 0;
  return known == 1;
}

int32_t ModelSource::run_next(bool derivatives) {
  if (block_.cursor < block_.count) return serve_slot();
  if (block_.input_ended) {
    settle_cells();
    return kNoObservation;
  }
  if (!use_blocks(derivatives)) return run_single(derivatives);
  if (fill_block(derivatives) == 0) {
    settle_cells();
    return kNoObservation;
  }
  return serve_slot();
}

// At the end of a pass on the block road: every cell of the program as a
// run of the last observation alone leaves it, as at the end of a pass on
// the one-at-a-time road (the runs after a pass, such as the score grid's
// points, read the cells the program does not set).
void ModelSource::settle_cells() {
  ModelBlock& b = block_;
  if (!b.last_clean) return;
  b.last_clean = false;
  int32_t errors = 0, warnings = 0;
  host_code_block_fetch(b.last_slot, 0, &errors, &warnings, &run_.program);
}

// The cells ModelSource::next reads after a run, with where a clean slot's
// value comes from.
void ModelSource::plan_cells() {
  ModelBlock& b = block_;
  b.planned = true;
  b.cells.clear();
  auto add = [&](HostSymbol* s, double* cell, uint8_t kind, int32_t role) {
    if (s != nullptr && cell != nullptr) b.cells.push_back({s, cell, kind, role});
  };
  add(statement_.model_symbol, setup_.predicted_value, ModelBlock::kColumn, ModelBlock::kPredicted);
  if (statement_.dependent != nullptr)
    add(statement_.dependent, statement_.dependent->value,
        statement_.dependent_computed ? ModelBlock::kColumn : ModelBlock::kDependent, ModelBlock::kDependentRole);
  const struct {
    const char* name;
    bool present;
    double* cell;
    int32_t role;
  } specials[] = {{"_WEIGHT_", setup_.has_weight, setup_.weight_value, ModelBlock::kWeight},
                  {"_WGTJPJ_", setup_.has_wgtjpj, setup_.wgtjpj_value, ModelBlock::kWgtjpj},
                  {"_LOSS_", setup_.has_loss, setup_.loss_value, ModelBlock::kLoss},
                  {"_RESID_", setup_.has_resid, setup_.resid_value, ModelBlock::kResid}};
  for (const auto& sp : specials)
    if (sp.present)
      add(host_sym_find(sp.name, static_cast<int32_t>(std::strlen(sp.name)), &run_.program), sp.cell,
          ModelBlock::kColumn, sp.role);
  const size_t p = setup_.parameters.size();
  for (size_t k = 0; k < p; ++k) {
    const StepParameter& d = setup_.parameters[k];
    if (d.derivative != nullptr)
      add(d.derivative, d.derivative->value, ModelBlock::kDerivative, ModelBlock::kGradient + static_cast<int32_t>(k));
  }
  for (size_t m = 0; m < setup_.second_derivatives.size(); ++m)
    if (HostSymbol* s = setup_.second_derivatives[m])
      add(s, s->value, ModelBlock::kDerivative, ModelBlock::kGradient + static_cast<int32_t>(p + m));
}

// After a block run: the columns of the planned cells, or no column road
// for this block (every slot fetched) when a computed cell has none.
void ModelSource::take_columns(bool derivatives) {
  ModelBlock& b = block_;
  b.copies.clear();
  const size_t p = setup_.parameters.size();
  b.by_role.assign(ModelBlock::kGradient + p + setup_.second_derivatives.size(), nullptr);
  b.staged_dependent = false;
  b.rerun = host_code_block_flags(&run_.program);
  if (b.rerun == nullptr) return;
  for (const ModelBlock::Cell& c : b.cells) {
    if (c.kind == ModelBlock::kDerivative && !derivatives) continue;
    if (const double* column = host_code_block_column(c.symbol, &run_.program)) {
      b.copies.push_back({c.cell, column});
      b.by_role[static_cast<size_t>(c.role)] = column;
    } else if (c.kind == ModelBlock::kDependent) {
      b.staged_dependent = true;
    } else if (c.kind == ModelBlock::kColumn) {
      b.rerun = nullptr;
      return;
    }
  }
  // The batch's view of a clean slot: what next() reads from the cells.
  const size_t roles = b.by_role.size();
  b.view.assign(roles, nullptr);
  if (b.constants.size() < roles * ModelBlock::kSize) {
    b.constants.assign(roles * ModelBlock::kSize, 0.0);
    b.constant_filled.assign(roles, 0);
    b.constant_bits.assign(roles, 0);
  }
  // A role's constants stay from block to block while its value does (bit
  // for bit): only slots not yet filled with it are written.
  auto constant = [&](size_t role, double value) {
    double* fill = b.constants.data() + role * ModelBlock::kSize;
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    int32_t& filled = b.constant_filled[role];
    if (b.constant_bits[role] != bits) {
      b.constant_bits[role] = bits;
      filled = 0;
    }
    if (filled < b.count) {
      std::fill(fill + filled, fill + b.count, value);
      filled = b.count;
    }
    b.view[role] = fill;
  };
  for (size_t r = 0; r < roles; ++r) {
    if (b.by_role[r] != nullptr) {
      b.view[r] = b.by_role[r];
      continue;
    }
    switch (static_cast<int32_t>(r)) {
      case ModelBlock::kPredicted: break;  // always a column here
      case ModelBlock::kDependentRole: b.view[r] = b.dependent; break;
      case ModelBlock::kWeight: constant(r, *setup_.weight_value); break;
      case ModelBlock::kWgtjpj: b.view[r] = b.view[ModelBlock::kWeight]; break;
      case ModelBlock::kLoss: constant(r, *setup_.loss_value); break;
      case ModelBlock::kResid: constant(r, *setup_.resid_value); break;
      default: {
        const size_t k = r - ModelBlock::kGradient;
        const HostSymbol* d = k < p ? setup_.parameters[k].derivative : setup_.second_derivatives[k - p];
        constant(r, derivatives && d != nullptr && d->value != nullptr ? *d->value : 0.0);
      }
    }
  }
}

// The host's staging plan for this block split by what the pass writes
// between stages: the reader's buffers (when `reader_copies`, the transfer
// writes only them; else it may write any cell and every pair varies),
// _OBS_, _N_, the prediction and the dependent. False: no plan, stage
// through the host per slot.
bool ModelSource::plan_stage(bool reader_copies) {
  ModelBlock& b = block_;
  int32_t pairs = 0;
  double* const* plan = host_code_block_stage_plan(&pairs, &run_.program);
  // Within a pass the plan changes only with the host's layout, and nothing
  // else the split reads changes at all.
  const TransferMap* const reader = setup_.reader;
  const void* const streams[2] = {run_.input_io.stream, reader != nullptr ? reader->stream : nullptr};
  if (plan != nullptr && plan == b.split_plan && pairs == b.split_pairs && reader_copies == b.split_reader_copies &&
      streams[0] == b.split_streams[0] && streams[1] == b.split_streams[1])
    return true;
  b.split_plan = nullptr;
  b.stage_varying.clear();
  b.stage_fixed.clear();
  if (plan == nullptr) return false;
  auto written = [&](const double* source) {
    if (!reader_copies) return true;
    if (source == &run_.obs_cell || source == &run_.n_cell || source == setup_.predicted_value) return true;
    if (statement_.dependent != nullptr && source == statement_.dependent->value) return true;
    if (reader != nullptr)
      for (const TransferCopy *c = reader->copies, *end = c + reader->copy_count; c < end; ++c)
        if (source == c->buffer) return true;
    return false;
  };
  for (int32_t k = 0; k < pairs; ++k) {
    const ModelBlock::Stage stage{plan[2 * k], plan[2 * k + 1]};
    (written(stage.source) ? b.stage_varying : b.stage_fixed).push_back(stage);
  }
  // The road straight from the records: a reader of numbers only (or none)
  // whose buffers are none of the special cells the pass writes per slot.
  b.window_road = reader_copies && (reader == nullptr || reader->stream == run_.input_io.stream);
  b.copy_columns.clear();
  b.stage_special.clear();
  const int64_t copies = reader != nullptr ? reader->copy_count : 0;
  auto buffer = [&](const double* cell) {
    for (int64_t k = 0; k < copies; ++k)
      if (reader->copies[k].buffer == cell) return true;
    return false;
  };
  const double* const dependent = statement_.dependent != nullptr ? statement_.dependent->value : nullptr;
  if (buffer(&run_.obs_cell) || buffer(&run_.n_cell) ||
      (setup_.predicted_value != nullptr && buffer(setup_.predicted_value)) ||
      (dependent != nullptr &&
       (dependent == setup_.predicted_value || dependent == &run_.obs_cell || dependent == &run_.n_cell)))
    b.window_road = false;
  b.split_plan = plan;
  b.split_pairs = pairs;
  b.split_reader_copies = reader_copies;
  b.split_streams[0] = streams[0];
  b.split_streams[1] = streams[1];
  if (!b.window_road) return true;
  for (int64_t k = 0; k < copies; ++k) {
    double* column = nullptr;
    for (const ModelBlock::Stage& stage : b.stage_varying)
      if (stage.source == reader->copies[k].buffer) column = stage.column;
    b.copy_columns.push_back(column);
  }
  for (const ModelBlock::Stage& stage : b.stage_varying)
    if (!buffer(stage.source)) b.stage_special.push_back(stage);
  return true;
}

// Slots from b.count on straight from the records the input stream holds in
// memory (its window), column by column: for each slot what fill_block's
// loop does (the read, the reader's copies, the special cells, the staging
// copies), leaving the stream and the cells as that loop leaves them. False
// when the window holds no record (the loop then reads through the host).
bool ModelSource::stage_window() {
  ModelBlock& b = block_;
  DataSetStream* const s = run_.input_io.stream;
  if (s == nullptr || (s->flags & (kStreamReadNext | kStreamReportAll)) != 0) return false;
  std::byte* const first = s->window_next;
  const int64_t stride = s->window_stride;
  if (first >= s->window_end || stride <= 0) return false;
  const int64_t held = (s->window_end - first + stride - 1) / stride;
  const int32_t t0 = b.count;
  const int32_t m = static_cast<int32_t>(std::min<int64_t>(ModelBlock::kSize - t0, held));
  // The reader's copies, column by column (a later copy to the same buffer
  // wins, as in the transfer).
  double* const dependent = statement_.dependent != nullptr ? statement_.dependent->value : nullptr;
  bool dependent_read = false;
  if (const TransferMap* const reader = setup_.reader) {
    for (int64_t k = 0; k < reader->copy_count; ++k) {
      const TransferCopy& c = reader->copies[k];
      const std::byte* from = first + c.offset;
      double* const column = b.copy_columns[static_cast<size_t>(k)];
      double* const staged_dependent = c.buffer == dependent ? b.dependent + t0 : nullptr;
      dependent_read |= staged_dependent != nullptr;
      for (int32_t j = 0; j < m; ++j, from += stride) {
        double v;
        std::memcpy(&v, from, sizeof v);
        if (column != nullptr) column[t0 + j] = v;
        if (staged_dependent != nullptr) staged_dependent[j] = v;
      }
    }
    // The cells as the last record's transfer leaves them.
    const std::byte* last = first + static_cast<int64_t>(m - 1) * stride;
    for (int64_t k = 0; k < reader->copy_count; ++k) {
      const TransferCopy& c = reader->copies[k];
      std::memcpy(c.buffer, last + c.offset, sizeof(double));
    }
  }
  // As begin_model_run, per slot: the prediction missing, _OBS_ and _N_
  // counted (one at a time, as there), the dependent read.
  const double missing = missing_value();
  if (setup_.predicted_value != nullptr) *setup_.predicted_value = missing;
  const double constant_dependent = dependent != nullptr ? *dependent : missing;
  // Counts that are whole numbers well inside the exact range are counted
  // by adding the slot's offset: the same values without a chain of adds.
  const double obs = run_.obs_cell, n = run_.n_cell;
  auto whole = [](double v) { return std::trunc(v) == v && std::fabs(v) < 0x1p52; };
  if (whole(obs) && whole(n)) {
    for (int32_t j = 0; j < m; ++j) {
      b.obs[t0 + j] = obs + static_cast<double>(j + 1);
      b.n[t0 + j] = n + static_cast<double>(j + 1);
    }
    run_.obs_cell = b.obs[t0 + m - 1];
    run_.n_cell = b.n[t0 + m - 1];
  } else {
    for (int32_t t = t0; t < t0 + m; ++t) {
      b.obs[t] = run_.obs_cell += 1;
      b.n[t] = run_.n_cell += 1;
    }
  }
  if (!dependent_read) std::fill(b.dependent + t0, b.dependent + t0 + m, constant_dependent);
  // The other varying pairs: one of those cells each (plan_stage).
  for (const ModelBlock::Stage& stage : b.stage_special) {
    double* const to = stage.column + t0;
    if (stage.source == &run_.obs_cell) std::copy(b.obs + t0, b.obs + t0 + m, to);
    else if (stage.source == &run_.n_cell) std::copy(b.n + t0, b.n + t0 + m, to);
    else if (stage.source == setup_.predicted_value) std::fill(to, to + m, missing);
    else std::fill(to, to + m, constant_dependent);
  }
  if (t0 == 0)
    for (const ModelBlock::Stage& stage : b.stage_fixed) stage.column[0] = *stage.source;
  // The stream as m in-line reads leave it.
  std::byte* const last_record = first + static_cast<int64_t>(m - 1) * stride;
  s->window_next = last_record + stride;
  // The records of the next block asked for now, so that they arrive while
  // this one runs: read column by column, a block's records start on a page
  // the processor's own prefetching has not reached.
  const int64_t ahead = std::min<int64_t>(s->window_end - s->window_next, int64_t{ModelBlock::kSize} * stride);
  for (int64_t at = 0; at < ahead; at += 64) __builtin_prefetch(s->window_next + at);
  run_.input_io.record = last_record;
  s->records_read += m;
  s->current_record = last_record;
  b.count = t0 + m;
  return true;
}

// Slots [1, filled) of each fixed pair's column take slot 0's value, except
// those that still hold it from an earlier block of the pass (the parameters'
// columns are then written once per pass, not once per block). Slots from
// `filled` to b.count were staged one by one.
void ModelSource::fill_fixed(int32_t filled) {
  ModelBlock& b = block_;
  for (const ModelBlock::Stage& s : b.stage_fixed) {
    uint64_t bits;
    std::memcpy(&bits, s.column, sizeof bits);
    auto held = std::find_if(b.fixed_held.begin(), b.fixed_held.end(),
                             [&](const ModelBlock::Held& h) { return h.column == s.column; });
    if (held == b.fixed_held.end()) held = b.fixed_held.insert(held, {s.column, bits, 1});
    int32_t from = held->bits == bits ? std::max<int32_t>(held->slots, 1) : 1;
    if (from < filled) std::fill(s.column + from, s.column + filled, s.column[0]);
    held->bits = bits;
    held->slots = b.count > filled ? std::max<int32_t>(filled, 1) : std::max(from, filled);
  }
}

int32_t ModelSource::fill_block(bool derivatives) {
  ModelBlock& b = block_;
  if (!b.planned) plan_cells();
  b.count = 0;
  b.cursor = 0;
  b.interrupted = false;
  b.rerun = nullptr;
  run_.model_cell = derivatives ? 0 : 1;
  // The cells reset before each observation are reset once for the block:
  // staging a slot only reads them, and between stages only the transfer
  // (data-input cells) and the special cells are written.
  host_code_reset(0, 0, 0, &run_.program);
  double* const dependent = statement_.dependent != nullptr ? statement_.dependent->value : nullptr;
  double* const predicted = setup_.predicted_value;
  const double missing = missing_value();
  // A reader of numbers only writes its buffers and nothing else (when its
  // stream has a current record; else the service may write any cell).
  TransferMap* const reader = setup_.reader;
  const bool reader_copies =
      reader == nullptr || (reader->flags & (kMapReaderInline | kMapReaderCopy)) == (kMapReaderInline | kMapReaderCopy);
  const bool planned = plan_stage(reader_copies);
  // Slots from here on copy every pair (a transfer went through the service).
  int32_t all_from = ModelBlock::kSize;
  auto copy = [](const std::vector<ModelBlock::Stage>& stages, int32_t j) {
    for (const ModelBlock::Stage& s : stages) s.column[j] = *s.source;
  };
  while (b.count < ModelBlock::kSize) {
    if (planned && b.window_road && b.count < all_from && stage_window()) continue;
    if (host_ds_stream_read(&run_.input_io) == nullptr) {
      b.input_ended = true;
      break;
    }
    if (reader != nullptr) {
      if (!reader_copies || reader->stream->current_record == nullptr) all_from = std::min(all_from, b.count);
      if (transfer_observation(reader) < 0) {
        b.input_ended = true;
        break;
      }
    }
    // As begin_model_run.
    if (predicted != nullptr) *predicted = missing;
    b.obs[b.count] = run_.obs_cell += 1;
    b.n[b.count] = run_.n_cell += 1;
    b.dependent[b.count] = dependent != nullptr ? *dependent : missing;
    if (!planned) {
      host_code_block_stage(b.count, &run_.program);
    } else {
      copy(b.stage_varying, b.count);
      if (b.count == 0 || b.count >= all_from) copy(b.stage_fixed, b.count);
    }
    ++b.count;
  }
  // The pairs nobody wrote since slot 0 hold slot 0's value in every slot
  // staged before all_from.
  if (planned) fill_fixed(std::min(b.count, all_from));
  else b.fixed_held.clear();  // the host staged every column
  if (b.count == 0) return 0;
  run_.program_running = true;
  ++b.blocks_run;
  try {
    host_code_block_run(b.count, derivatives ? 1 : 0, &run_.program);
    take_columns(derivatives);
  } catch (const StepInterrupt&) {
    // As on the single road, an interrupt abandons the observation being
    // run: here the block's first; the host runs the others one at a time
    // when they are fetched.
    b.interrupted = true;
    b.rerun = nullptr;
  }
  run_.program_running = false;
  return b.count;
}

int32_t ModelSource::serve_slot(bool fetch) {
  ModelBlock& b = block_;
  const int32_t j = b.cursor++;
  run_.obs_cell = b.obs[j];
  run_.n_cell = b.n[j];
  if (!fetch && b.rerun != nullptr && b.rerun[j] == 0) {
    // A clean run: no error to report or count.
    for (const ModelBlock::Copy& c : b.copies) *c.cell = c.column[j];
    if (b.staged_dependent) *statement_.dependent->value = b.dependent[j];
    b.last_clean = true;
    b.last_slot = j;
    return 0;
  }
  b.last_clean = false;
  if (j == 0 && b.interrupted) return 1;
  int32_t errors = 0, warnings = 0, status = 0;
  run_.program_running = true;
  try {
    status = host_code_block_fetch(j, run_.note_state == 0 ? 1 : 0, &errors, &warnings, &run_.program);
  } catch (const StepInterrupt&) {
    run_.program_running = false;
    return 1;
  }
  run_.program_running = false;
  return finish_model_run(run_, status, errors, warnings);
}

namespace {

// The skip rules of next() over n clean slots: Skipped where the dependent,
// the prediction, the weight or one of the `p` derivative columns (from
// `offset` on) is missing, or the weight is not positive; else Used. Flags
// as wide as the values and no early exits, so that every loop runs on
// vector registers. Returns the number skipped.
[[gnu::always_inline]] inline int32_t mark_skipped_body(const double* __restrict y, const double* __restrict f,
                                                        const double* __restrict w, const double* const* g,
                                                        size_t offset, size_t p, size_t n, ObservationKind* kind) {
  // isunordered(a, b): a or b missing, in one compare.
  alignas(64) int64_t skip[ObservationBatch::kCapacity];
  for (size_t i = 0; i < n; ++i) skip[i] = static_cast<int64_t>(__builtin_isunordered(y[i], f[i]) | !(w[i] > 0));
  size_t k = 0;
  for (; k + 4 <= p; k += 4) {  // four columns at a time: fewer passes over the flags
    const double* __restrict const g0 = g[k] + offset, * __restrict const g1 = g[k + 1] + offset, * __restrict const g2 = g[k + 2] + offset, * __restrict const g3 = g[k + 3] + offset;
    for (size_t i = 0; i < n; ++i)
      skip[i] |= static_cast<int64_t>(__builtin_isunordered(g0[i], g1[i]) | __builtin_isunordered(g2[i], g3[i]));
  }
  for (; k < p; ++k) {
    const double* __restrict const c = g[k] + offset;
    for (size_t i = 0; i < n; ++i) skip[i] |= static_cast<int64_t>(__builtin_isunordered(c[i], c[i]));
  }
  int64_t skipped = 0;
  for (size_t i = 0; i < n; ++i) {
    kind[i] = skip[i] != 0 ? ObservationKind::Skipped : ObservationKind::Used;
    skipped += skip[i];
  }
  return static_cast<int32_t>(skipped);
}

KOV_TWO_BUILDS(int32_t, mark_skipped,
               (const double* y, const double* f, const double* w, const double* const* g, size_t offset, size_t p,
                size_t n, ObservationKind* kind),
               (y, f, w, g, offset, p, n, kind))

}  // namespace

// The end of the run of clean slots from the cursor, at most `room` of them.
int32_t ModelSource::clean_run_end(int32_t room) const {
  const ModelBlock& b = block_;
  const uint8_t* const rerun = b.rerun;
  const int32_t limit = std::min(b.count, b.cursor + room);
  int32_t last = b.cursor;
  for (uint64_t eight; last + 8 <= limit; last += 8) {  // eight flags at a time while all are 0
    std::memcpy(&eight, rerun + last, sizeof eight);
    if (eight != 0) break;
  }
  while (last < limit && rerun[last] == 0) ++last;
  return last;
}

// The cursor past a run of clean slots served, the last of them the slot
// whose cells the program's cells stand for.
void ModelSource::end_clean_run(int32_t last) {
  ModelBlock& b = block_;
  if (last > b.cursor) {
    b.last_clean = true;
    b.last_slot = last - 1;
  }
  b.cursor = last;
}

// The run of clean slots from the cursor into the batch, read as next()
// reads their cells, with the same skip rules.
void ModelSource::serve_clean(bool derivatives, ObservationBatch& out) {
  ModelBlock& b = block_;
  const size_t p = setup_.parameters.size();
  const double* const* view = b.view.data();
  // The run of clean slots [first, last) and where it goes in the batch.
  const int32_t first = b.cursor, at = out.count;
  const int32_t last = clean_run_end(ObservationBatch::kCapacity - at);
  const size_t n = static_cast<size_t>(last - first);
  // Values of batch slot i: at [i] of these. A run that starts the batch is
  // handed over in place; a later one is copied behind what is there.
  const double *dependent, *predicted, *weight;
  const double* const* gradient;
  std::vector<const double*>& columns = b.batch_gradient;
  columns.resize(std::max<size_t>(p, 1));
  if (at == 0) {
    auto from = [&](int32_t role) { return view[role] + first; };
    for (size_t k = 0; k < p; ++k) columns[k] = from(ModelBlock::kGradient + static_cast<int32_t>(k));
    b.batch_view = {from(ModelBlock::kDependentRole),
                    from(ModelBlock::kPredicted),
                    from(ModelBlock::kWeight),
                    from(ModelBlock::kWgtjpj),
                    from(ModelBlock::kLoss),
                    from(ModelBlock::kResid),
                    columns.data()};
    out.view = &b.batch_view;
    dependent = b.batch_view.dependent;
    predicted = b.batch_view.predicted;
    weight = b.batch_view.weight;
  } else {
    auto copy = [&](double* to, int32_t role) { std::memcpy(to + at, view[role] + first, n * sizeof(double)); };
    copy(out.dependent, ModelBlock::kDependentRole);
    copy(out.predicted, ModelBlock::kPredicted);
    copy(out.weight, ModelBlock::kWeight);
    copy(out.wgtjpj, ModelBlock::kWgtjpj);
    copy(out.loss, ModelBlock::kLoss);
    copy(out.resid, ModelBlock::kResid);
    if (derivatives)
      for (size_t k = 0; k < p; ++k)
        copy(out.gradient.data() + k * ObservationBatch::kCapacity, ModelBlock::kGradient + static_cast<int32_t>(k));
    for (size_t k = 0; k < p; ++k) columns[k] = out.gradient.data() + k * ObservationBatch::kCapacity;
    dependent = out.dependent;
    predicted = out.predicted;
    weight = out.weight;
  }
  gradient = columns.data();
  const size_t base = at == 0 ? 0 : static_cast<size_t>(at);
  const size_t columns_checked = derivatives ? p : 0;
  const int32_t skipped = mark_skipped(dependent + base, predicted + base, weight + base, gradient, base,
                                       columns_checked, n, out.kind + base);
  skipped_ += skipped;
  out.count = at + static_cast<int32_t>(n);
  end_clean_run(last);
}

// A batch of `count` observations handed over: the observation cells name
// its last, or, with none left, the pass ends as a single run would end it.
int32_t ModelSource::end_batch(int32_t count) {
  const ModelBlock& b = block_;
  if (count > 0) {
    run_.obs_cell = b.obs[b.cursor - 1];
    run_.n_cell = b.n[b.cursor - 1];
  } else {
    settle_cells();
    ended_ = true;
  }
  return count;
}

int32_t ModelSource::next_batch(bool derivatives, ObservationBatch& out) {
  if (ended_ || !use_blocks(derivatives)) return ObservationSource::next_batch(derivatives, out);
  ModelBlock& b = block_;
  const size_t p = setup_.parameters.size();
  out.size_for(static_cast<int32_t>(p));
  out.count = 0;
  out.view = nullptr;
  out.has_loss = setup_.has_loss;
  out.has_resid = setup_.has_resid;
  out.has_wgtjpj = setup_.has_wgtjpj;
  if (b.cursor >= b.count && !b.input_ended && fill_block(derivatives) == 0) b.input_ended = true;
  ObservationValues v;
  v.gradient = out.scratch.data();
  while (b.cursor < b.count && out.count < ObservationBatch::kCapacity) {
    if (b.rerun != nullptr && b.rerun[b.cursor] == 0) {
      serve_clean(derivatives, out);
      if (out.view != nullptr) break;  // handed over in place: the batch is that run
      continue;
    }
    // Any other slot the one-observation way: fetched, its notes, its skip rules.
    if (!append_next(derivatives, v, out)) break;
  }
  return end_batch(out.count);
}

// The columns of `cells` for the block run last: the column the block
// computes for a cell, else the one its value was staged in. False when a
// cell has neither (its slots are then fetched).
bool ModelSource::cell_columns(const std::vector<const HostSymbol*>& cells) {
  ModelBlock& b = block_;
  if (b.cell_block == b.blocks_run) return b.cell_columns.size() == cells.size();
  b.cell_block = b.blocks_run;
  b.cell_columns.clear();
  for (const HostSymbol* s : cells) {
    const double* column = host_code_block_column(const_cast<HostSymbol*>(s), &run_.program);
    for (const auto* stages : {&b.stage_varying, &b.stage_fixed})
      for (const ModelBlock::Stage& stage : *stages)
        if (column == nullptr && stage.source == s->value) column = stage.column;
    if (column == nullptr) {
      b.cell_columns.clear();
      return false;
    }
    b.cell_columns.push_back(column);
  }
  return true;
}

// The run of clean slots from the cursor into the next entries of `rows`
// from the block's columns (by rows), with next()'s skip rules.
void ModelSource::serve_clean_rows(bool hessian, ObservationRows& rows) {
  ModelBlock& b = block_;
  const double* const* view = b.view.data();
  const int32_t first = b.cursor, at = rows.count;
  const int32_t last = clean_run_end(ObservationRows::kCapacity - at);
  const size_t n = static_cast<size_t>(last - first), p = static_cast<size_t>(rows.p);
  auto copy = [&](double* to, int32_t role) { std::memcpy(to + at, view[role] + first, n * sizeof(double)); };
  copy(rows.dependent, ModelBlock::kDependentRole);
  copy(rows.predicted, ModelBlock::kPredicted);
  copy(rows.weight, ModelBlock::kWeight);
  copy(rows.resid, ModelBlock::kResid);
  rows.has_resid |= setup_.has_resid;
  std::fill_n(rows.ran + at, n, true);
  // Columns of the block into rows of `width` values from entry `at` on.
  auto transpose = [&](double* to, size_t width, size_t column, const double* from) {
    double* row = to + static_cast<size_t>(at) * width + column;
    for (size_t i = 0; i < n; ++i, row += width) *row = from[i];
  };
  for (size_t k = 0; k < p; ++k)
    transpose(rows.gradient.data(), p, k, view[ModelBlock::kGradient + static_cast<int32_t>(k)] + first);
  if (hessian)
    for (size_t m = 0; m < static_cast<size_t>(rows.b); ++m)
      transpose(rows.hessian.data(), static_cast<size_t>(rows.b), m,
                view[ModelBlock::kGradient + static_cast<int32_t>(p + m)] + first);
  const auto cell_count = static_cast<size_t>(rows.cell_count);
  for (size_t k = 0; k < cell_count; ++k) transpose(rows.cells.data(), cell_count, k, b.cell_columns[k] + first);
  skipped_ += mark_skipped(view[ModelBlock::kDependentRole] + first, view[ModelBlock::kPredicted] + first,
                           view[ModelBlock::kWeight] + first, view + ModelBlock::kGradient, static_cast<size_t>(first),
                           p, n, rows.kind + at);
  rows.count = at + static_cast<int32_t>(n);
  end_clean_run(last);
}

int32_t ModelSource::next_rows(bool hessian, const std::vector<const HostSymbol*>& cells, ObservationRows& out) {
  // Every cell current, texts included: a block keeps no text of its slots.
  if (out.current_cells) run_one_at_a_time();
  if (ended_ || !use_blocks(true)) return ObservationSource::next_rows(hessian, cells, out);
  ModelBlock& b = block_;
  out.size_for(static_cast<int32_t>(setup_.parameters.size()), hessian, static_cast<int32_t>(cells.size()));
  out.count = 0;
  out.has_resid = false;
  if (b.cursor >= b.count && !b.input_ended && fill_block(true) == 0) b.input_ended = true;
  // Slots whose cells have no column are fetched: every cell then holds the
  // slot's values, as after a single run.
  const bool columns = b.rerun != nullptr && cell_columns(cells);
  ObservationValues v;
  while (b.cursor < b.count && out.count < ObservationRows::kCapacity) {
    const int32_t j = out.count;
    if (columns && b.rerun[b.cursor] == 0) {
      serve_clean_rows(hessian, out);
      continue;
    }
    v.gradient = out.gradient.data() + static_cast<size_t>(j) * out.p;
    v.hessian = hessian ? out.hessian.data() + static_cast<size_t>(j) * out.b : nullptr;
    v.ran = false;
    const ObservationKind k = take_values(serve_slot(!columns), true, v);
    if (k == ObservationKind::End) break;
    out.take(j, k, v);
    double* c = out.cells.data() + static_cast<size_t>(j) * cells.size();
    for (const HostSymbol* s : cells) *c++ = *s->value;
    ++out.count;
  }
  return end_batch(out.count);
}

}  // namespace kovdorv
