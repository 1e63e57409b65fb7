// The procedure's observation source: reads the input data set of the
// current BY group and runs the compiled model program on each observation
// (one at a time, or in blocks through model_block.h).
#pragma once

#include <cstdint>

#include "module/proc/model_block.h"
#include "module/proc/pass.h"
#include "module/proc/step_run.h"

namespace kovdorv {

int32_t rewind_input(StepRun& run);
// Before a run of the program on an observation: the prediction missing,
// _OBS_ and _N_ counted.
void begin_model_run(StepRun& run);
int32_t execute_model_program(StepRun& run);
// After a run (host_code_execute or a block slot): the error line, the fatal
// status, the notes with their cap, the pass's error count. Returns status.
int32_t finish_model_run(StepRun& run, int32_t status, int32_t errors, int32_t warnings);

// Whether one pass of the program's runs over the group's observations
// gives what another gives and nothing else happens by it, so that a pass
// may be left out or its values taken from another: a program the host runs
// in blocks is straight-line code whose values depend on the observation
// alone (no PUT or FILE, no STOP, no arrays, no values kept from one
// observation to the next), and the same code computes the values and first
// derivatives whether the pass reads the second derivatives or not. _N_
// counts the runs of every pass: a program that reads it would see others.
bool passes_interchangeable(StepRun& run);

// Observations of the current BY group: reads the input, runs the program.
class ModelSource : public ObservationSource {
 public:
  explicit ModelSource(StepRun& run) : run_(run), setup_(run), statement_(run) {}
  void rewind(const double* params) override;
  ObservationKind next(bool derivatives, ObservationValues& out) override;
  // In the block road, the clean slots of a block straight from its columns.
  int32_t next_batch(bool derivatives, ObservationBatch& batch) override;
  // Batches while the program may run in blocks (until the host said it
  // cannot, with derivatives and without).
  bool delivers_batches() const override { return capable_[0] != 0 || capable_[1] != 0; }
  // In the block road, the clean slots of a block straight from its columns
  // (a cell from its column, the column the block computes or the one it
  // was staged in; a block where a cell has neither has every slot fetched).
  // With current_cells, one observation at a time from then on.
  int32_t next_rows(bool hessian, const std::vector<const HostSymbol*>& cells, ObservationRows& rows) override;
  bool stopped() const override { return run_.fatal_execution != 0; }
  // Notes for program failures in full passes.
  void set_notes(bool on) { notes_ = on; }
  // Runs the program one observation at a time: every program variable then
  // holds the served observation's value (a block leaves only the cells the
  // pass reads).
  void run_one_at_a_time() { capable_[0] = capable_[1] = 0; }
  int32_t skipped() const { return skipped_; }
  // One observation at a time in two halves, for passes that read an
  // observation's input variables before the program runs on it (the refits
  // keep them as read), after run_one_at_a_time() and rewind():
  // load_next() reads the next observation and loads its variables (false at
  // the end of the group, or of a failed transfer); run_loaded() runs the
  // program on it and gives what next() gives. A pass may load observations
  // without running the program on them.
  bool load_next();
  ObservationKind run_loaded(bool derivatives, ObservationValues& out);

 private:
  // The status of the program's run on the next observation, or
  // kNoObservation at the end of the group (or of a failed transfer).
  static constexpr int32_t kNoObservation = -1;
  int32_t run_next(bool derivatives);     // block or single (model_block.cpp)
  int32_t run_single(bool derivatives);   // one observation, one execute
  int32_t run_program(bool derivatives);  // the execute of the observation loaded
  ObservationKind take_values(int32_t status, bool derivatives, ObservationValues& out);
  int32_t fill_block(bool derivatives);    // reads ahead and runs a block; slots staged
  int32_t serve_slot(bool fetch = false);  // the next staged slot made current (fetched: every cell)
  bool cell_columns(const std::vector<const HostSymbol*>& cells);
  void settle_cells();
  int32_t end_batch(int32_t count);  // the cells after a batch; the end of the pass at 0
  bool use_blocks(bool derivatives);
  void plan_cells();
  void take_columns(bool derivatives);
  int32_t clean_run_end(int32_t room) const;  // the run of clean slots from the cursor
  void end_clean_run(int32_t last);
  void serve_clean(bool derivatives, ObservationBatch& out);
  void serve_clean_rows(bool hessian, ObservationRows& rows);
  bool plan_stage(bool reader_copies);
  bool stage_window();
  void fill_fixed(int32_t filled);

  StepRun& run_;                    // the pass's own state (PassState) through here
  const StepSetup& setup_;          // read-only: fixed by the set-up
  const StepStatement& statement_;  // read-only: the parsed step
  bool notes_ = false;
  bool ended_ = true;
  int32_t skipped_ = 0;
  ModelBlock block_;
  int8_t capable_[2] = {-1, -1};  // per derivatives flag: unknown, 0, 1
};

}  // namespace kovdorv
