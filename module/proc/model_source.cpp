// Running the model program over the observations of the current BY group:
// the pass protocol (rewind, read, load, execute), the execution-error notes
// with their cap, and the values one observation gives the fit.
#include <cmath>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/proc/execution_notes.h"
#include "module/proc/front_end.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

constexpr int32_t kNoteCap = 50;
// Statuses from here up end the pass: finish_model_run sets fatal_execution and take_values
// answers End. A lower nonzero status costs only its own observation.
constexpr int32_t kFatalStatus = 3;

}  // namespace

// Restarts _OBS_ and the pass's error count with the input. The _N_ cell is left alone, so it
// counts on from pass to pass.
int32_t rewind_input(StepRun& run) {
  run.obs_cell = 0;
  run.input_io = make_io_control(run.input_set);
  run.pass_error_count = 0;
  return host_code_reset(1, 0, 0, &run.program);
}

bool passes_interchangeable(StepRun& run) {
  const HostSymbol* runs = host_sym_find("_N_", 3, &run.program);
  return host_code_block_capable(1, &run.program) == 1 && (runs == nullptr || (runs->flags2 & kSymRead) == 0);
}

void begin_model_run(StepRun& run) {
  // A run that ends before it assigns the prediction must not leave the previous observation's
  // value in the cell.
  if (run.predicted_value != nullptr) *run.predicted_value = missing_value();
  run.obs_cell += 1;
  run.n_cell += 1;
}

int32_t execute_model_program(StepRun& run) {
  begin_model_run(run);
  int32_t status = 0;
  int32_t errors = 0, warnings = 0;
  run.program_running = true;
  try {
    // The sixth argument is 1 when derivatives are wanted, since run_program sets model_cell to 0
    // for those runs.
    status = host_code_execute(0, 0, 0, 1, 1, run.model_cell == 0 ? 1 : 0, run.note_state == 0 ? 1 : 0, run.note_state,
                               &errors, &warnings, &run.program);
  } catch (const StepInterrupt&) {
    // An interrupt abandons this observation only.
    run.program_running = false;
    // Nonzero but below kFatalStatus, so take_values counts the observation as skipped and the
    // pass goes on. finish_model_run is bypassed: no note, and nothing added to the pass's error
    // count.
    return 1;
  }
  run.program_running = false;
  return finish_model_run(run, status, errors, warnings);
}

int32_t finish_model_run(StepRun& run, int32_t status, int32_t errors, int32_t warnings) {
  if (status != 0) host_code_error(status);
  if (status >= kFatalStatus) {
    run.fatal_execution = 1;
    return status;
  }
  // note_state is 0 when the pass was not asked for notes, 1 while they are written and 2 once the
  // cap is passed.
  if (errors != 0 && !run.noprint && run.note_state == 1) {
    put_listing_note(run, proc_msg::kProgramFailedAt, static_cast<int64_t>(run.obs_cell));
    host_code_dump_observation(2, kNoteCap, &run.program);
    // The count is raised after the note is written, so with a cap of 50 the 51st failure is still
    // noted, and the closing note follows it.
    if (++run.execution_note_count > kNoteCap) {
      put_listing_note(run, proc_msg::kNoFurtherFailureNotes);
      run.note_state = 2;
    }
  }
  run.pass_error_count += errors + warnings;
  host_code_observation_done(&run.program, errors + warnings, nullptr);
  return status;
}

void ModelSource::rewind(const double* params) {
  for (size_t k = 0; k < setup_.parameters.size(); ++k) *setup_.parameters[k].symbol->value = params[k];
  skipped_ = 0;
  // Slots still staged were computed with the previous parameter values and must not be served in
  // the new pass.
  block_.count = block_.cursor = 0;
  block_.input_ended = false;
  block_.new_pass();
  ended_ = statement_.input_set == nullptr;
  if (ended_) return;
  host_ds_rewind(statement_.input_set, kRewindByGroup);
  rewind_input(run_);
  // Notes on program failures belong to one pass per group: the first one
  // after they are asked for.
  run_.note_state = notes_ ? (run_.execution_note_count > kNoteCap ? 2 : 1) : 0;
  notes_ = false;
}

bool ModelSource::load_next() {
  if (ended_) return false;
  std::byte* record = host_ds_stream_read(&run_.input_io);
  if (record != nullptr) {
    host_code_reset(0, 0, 0, &run_.program);
    // Without a reader, a record read is enough. A negative transfer result ends the pass just as
    // the end of the group does.
    if (setup_.reader == nullptr || transfer_observation(setup_.reader) >= 0) return true;
  }
  ended_ = true;
  return false;
}

int32_t ModelSource::run_program(bool derivatives) {
  run_.model_cell = derivatives ? 0 : 1;
  return execute_model_program(run_);
}

int32_t ModelSource::run_single(bool derivatives) { return load_next() ? run_program(derivatives) : kNoObservation; }

ObservationKind ModelSource::run_loaded(bool derivatives, ObservationValues& out) {
  return take_values(run_program(derivatives), derivatives, out);
}

ObservationKind ModelSource::next(bool derivatives, ObservationValues& out) {
  if (ended_) return ObservationKind::End;
  return take_values(run_next(derivatives), derivatives, out);
}

ObservationKind ModelSource::take_values(int32_t status, bool derivatives, ObservationValues& out) {
  // Once set, ended_ makes every later next() answer End until a rewind.
  if (status == kNoObservation || status >= kFatalStatus) {
    ended_ = true;
    return ObservationKind::End;
  }
  const double y = statement_.dependent != nullptr && statement_.dependent->value != nullptr
                       ? *statement_.dependent->value
                       : missing_value();
  const double f = *setup_.predicted_value;
  const double w = *setup_.weight_value;
  // With a nonzero status only this field is set. The others keep what the caller's record held
  // before, so ran must be checked before they are read.
  out.ran = status == 0;
  if (status != 0) {
    ++skipped_;
    return ObservationKind::Skipped;
  }
  // The values are filled also for an observation that is skipped below, for
  // the passes that report on every observation read.
  out.dependent = y;
  out.predicted = f;
  out.weight = w;
  // The program's own loss, residual and cross-product weight; without
  // _WGTJPJ_ its cell is the weight's.
  out.has_loss = setup_.has_loss;
  out.has_resid = setup_.has_resid;
  out.has_wgtjpj = setup_.has_wgtjpj;
  out.loss = *setup_.loss_value;
  out.resid = *setup_.resid_value;
  out.wgtjpj = *setup_.wgtjpj_value;
  // A zero or negative weight makes the observation unusable, as does a missing weight, dependent
  // or prediction.
  bool usable = !std::isnan(y) && !std::isnan(f) && !std::isnan(w) && w > 0;
  if (derivatives && out.gradient != nullptr) {
    for (size_t k = 0; k < setup_.parameters.size(); ++k) {
      const StepParameter& p = setup_.parameters[k];
      // A parameter without a derivative cell has derivative 0. A missing derivative makes the
      // observation unusable, but the loop still fills the whole gradient.
      const double d = p.derivative != nullptr && p.derivative->value != nullptr ? *p.derivative->value : 0.0;
      usable = usable && !std::isnan(d);
      out.gradient[k] = d;
    }
  }
  if (derivatives && out.hessian != nullptr) {
    const size_t p = setup_.parameters.size();
    const std::vector<HostSymbol*>& second = setup_.second_derivatives;
    // Packed triangle of p(p+1)/2 elements, 6 for three parameters. Elements without a cell are 0,
    // and unlike the gradient a missing value here does not affect usable.
    for (size_t k = 0; k < p * (p + 1) / 2; ++k) {
      const HostSymbol* s = k < second.size() ? second[k] : nullptr;
      out.hessian[k] = s != nullptr && s->value != nullptr ? *s->value : 0.0;
    }
  }
  if (!usable) {
    ++skipped_;
    return ObservationKind::Skipped;
  }
  return ObservationKind::Used;
}

}  // namespace kovdorv
