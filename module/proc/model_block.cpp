// The model program over a block of observations: the pass reads ahead up to
// ModelBlock::kSize observations of the current BY group, doing for each what
// it does before a single run (read, reset, transfer, _OBS_ and _N_), stages
// it in place of running it, runs the block at once, and then serves the
// observations one at a time. Serving a slot makes its observation current
// (every cell as a single run leaves it) and goes through the same notes,
// counts and fatal-status handling as a single run, so a pass gives the same
// observations, values, notes and counts on either road.
//
// Programs (or sections) the host cannot run in blocks keep the single road;
// the host may also refuse blocks for a run (see docs/host-services.md).
#include "module/host/dataset_io.h"
#include "module/host/host_services.h"
#include "module/proc/step_run.h"

namespace kovdorv {

bool ModelSource::use_blocks(bool derivatives) {
  int8_t& known = capable_[derivatives ? 1 : 0];
  if (known < 0) known = host_code_block_capable(derivatives ? 1 : 0, &run_.program) == 1 ? 1 : 0;
  return known == 1;
}

int32_t ModelSource::run_next(bool derivatives) {
  if (block_.cursor < block_.count) return serve_slot();
  if (block_.input_ended) return kNoObservation;
  if (!use_blocks(derivatives)) return run_single(derivatives);
  if (fill_block(derivatives) == 0) return kNoObservation;
  return serve_slot();
}

int32_t ModelSource::fill_block(bool derivatives) {
  ModelBlock& b = block_;
  b.count = 0;
  b.cursor = 0;
  b.interrupted = false;
  run_.model_cell = derivatives ? 0 : 1;
  while (b.count < ModelBlock::kSize) {
    if (host_ds_stream_read(&run_.input_io) == nullptr) {
      b.input_ended = true;
      break;
    }
    host_code_reset(0, 0, 0, &run_.program);
    if (run_.reader != nullptr && transfer_observation(run_.reader) < 0) {
      b.input_ended = true;
      break;
    }
    begin_model_run(run_);
    b.obs[b.count] = run_.obs_cell;
    b.n[b.count] = run_.n_cell;
    host_code_block_stage(b.count, &run_.program);
    ++b.count;
  }
  if (b.count == 0) return 0;
  run_.program_running = true;
  try {
    host_code_block_run(b.count, derivatives ? 1 : 0, &run_.program);
  } catch (const StepInterrupt&) {
    // As on the single road, an interrupt abandons the observation being
    // run: here the block's first; the host runs the others one at a time
    // when they are served.
    b.interrupted = true;
  }
  run_.program_running = false;
  return b.count;
}

int32_t ModelSource::serve_slot() {
  ModelBlock& b = block_;
  const int32_t j = b.cursor++;
  run_.obs_cell = b.obs[j];
  run_.n_cell = b.n[j];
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

}  // namespace kovdorv
