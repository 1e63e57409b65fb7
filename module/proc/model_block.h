// The block road of the model program: observations read ahead and staged
// for one run of the program on up to 256 of them (model_block.cpp holds
// ModelSource's block road).
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/constants.h"
#include "module/abi/program_records.h"
#include "module/proc/pass.h"

namespace kovdorv {

// Observations read ahead and staged for one run of the program in a block
// (model_block.cpp), served one at a time.
struct ModelBlock {
  static constexpr int32_t kSize = kBlockSize;
  // A cell the pass reads after a run, and where a clean slot's value is.
  struct Cell {
    HostSymbol* symbol = nullptr;
    double* cell = nullptr;
    uint8_t kind = 0;  // kColumn, kDerivative or kDependent
    int32_t role = 0;  // kPredicted ... kResid, or kGradient + parameter
  };
  // Roles: the values a pass reads; the second derivatives follow the p
  // first ones (kGradient + p + m for packed element m).
  static constexpr int32_t kPredicted = 0, kDependentRole = 1, kWeight = 2, kWgtjpj = 3, kLoss = 4, kResid = 5,
                           kGradient = 6;
  static constexpr uint8_t kColumn = 0;      // computed: its column
  static constexpr uint8_t kDerivative = 1;  // no column: a constant, its cell holds it
  static constexpr uint8_t kDependent = 2;   // no column: the staged value
  struct Copy {
    double* cell;
    const double* column;
  };

  int32_t count = 0;         // slots staged
  int32_t cursor = 0;        // next slot served
  bool input_ended = false;  // the group (or the transfer) ended while filling
  bool interrupted = false;  // the block run was interrupted: slot 0 is abandoned
  bool planned = false;      // `cells` built (once per step)
  std::vector<Cell> cells;   // what the pass reads after a run
  // Of the last block run: per slot 1 when the slot must be fetched (null:
  // every slot), the columns of a clean slot's cells, and whether the
  // dependent's cell takes its staged value.
  const uint8_t* rerun = nullptr;
  std::vector<Copy> copies;
  std::vector<const double*> by_role;  // each role's column, or null
  // The columns of the cells a pass after the fit asked for (next_rows), for
  // the block of `cell_block`; empty when one has no column.
  std::vector<const double*> cell_columns;
  int64_t blocks_run = 0;
  int64_t cell_block = -1;
  // The last slot served was clean (`last_slot`): the program's cells other
  // than those the pass reads do not hold its values.
  bool last_clean = false;
  int32_t last_slot = 0;
  // Every role's values for the slots of the block: its column, the staged
  // dependent, or `constants` filled with the cell's value.
  std::vector<const double*> view;
  std::vector<double> constants;
  std::vector<int32_t> constant_filled;  // per role: slots of `constants` holding
  std::vector<uint64_t> constant_bits;   // the value of these bits
  // A run of clean slots handed to the pass in place (no copy).
  ObservationBatch::View batch_view{};
  std::vector<const double*> batch_gradient;
  bool staged_dependent = false;
  // Staging by the host's plan (no call per slot): the pairs whose source
  // the pass writes between stages, copied at every slot, and the others,
  // copied at slot 0 and filled into the later slots after the last stage.
  struct Stage {
    const double* source;
    double* column;
  };
  std::vector<Stage> stage_varying, stage_fixed;
  // Of a fixed pair's column, the leading slots known to hold the value of
  // these bits. Staged columns are written by nothing but the staging, so
  // this holds from block to block; it is emptied at every rewind (where the
  // host may lay its columns out again) and whenever the host stages.
  struct Held {
    const double* column;
    uint64_t bits;
    int32_t slots;
  };
  std::vector<Held> fixed_held;
  // The host's plan the pairs above were split from, and how: a block of the
  // same pass with the same plan keeps the split.
  double* const* split_plan = nullptr;
  int32_t split_pairs = 0;
  bool split_reader_copies = false;
  const void* split_streams[2] = {};  // the pass's input stream and the reader's
  // At the start of a pass: nothing known of the columns and the plan.
  void new_pass() {
    last_clean = false;
    fixed_held.clear();
    split_plan = nullptr;
  }
  // For staging straight from the records in memory: per reader copy the
  // column of its buffer (null when not staged), the varying pairs whose
  // source is no reader buffer, and whether that road is open this block.
  std::vector<double*> copy_columns;
  std::vector<Stage> stage_special;
  bool window_road = false;
  double obs[kSize];  // _OBS_ and _N_ of each slot
  double n[kSize];
  double dependent[kSize];  // the dependent variable's cell as staged
};

}  // namespace kovdorv
