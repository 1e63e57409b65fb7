// The state of one procedure step as the driver keeps it: the compiled model
// program and the symbols the fit reads, the input data set, the special
// variables and the per-pass counters. One StepRun lives in the entry's frame
// for the whole step; the termination callback releases what outlives it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "module/host/dataset_records.h"
#include "module/host/program_records.h"
#include "module/host/statement_records.h"
#include "module/proc/fit.h"
#include "module/proc/interrupt.h"
#include "module/proc/proc_block.h"

namespace kovdorv {

struct OutputObject;

// The host's missing value.
double missing_value();

// One PARMS parameter: its symbol and the starting values written for it.
struct StepParameter {
  std::string name;
  HostSymbol* symbol = nullptr;
  std::vector<double> values;     // expanded value list (grid axis)
  HostSymbol* derivative = nullptr;  // d MODEL / d parameter, null when zero
  bool user_derivative = false;      // from a DER. statement
  bool from_pdata = false;           // named only in PDATA=
};

struct StepRun {
  // ---- front end ----
  ProgramContext program;
  int32_t compile_error = 0;
  int32_t memory_shortfall = 0;
  int32_t program_status = 0;
  OutputObject* output_manager = nullptr;
  StatementNode* statements = nullptr;
  const ProcOptions* proc = nullptr;
  DataSet* input_set = nullptr;
  HostSymList model_symbols;      // the one "MODEL." symbol
  HostSymbol* model_symbol = nullptr;
  HostSymbol* dependent = nullptr;
  std::string dependent_name;
  bool dependent_computed = false;  // the program assigns the dependent variable
  int32_t by_var_count = 0;
  // Program text gathered statement by statement (for the refit analyses).
  std::string program_text;
  int32_t model_count = 0;
  std::vector<int32_t> model_text_positions;
  int32_t where_count = 0, format_count = 0, retain_count = 0, control_count = 0;
  bool profile_seen = false, bootstrap_seen = false;
  bool profile_off = false, bootstrap_off = false;

  // ---- run set-up ----
  ProcOptionsRun options;
  std::vector<StepParameter> parameters;
  std::vector<ParamBound> bounds;
  const ParmsStatement* parms = nullptr;
  DataSet* pdata_set = nullptr;
  // PDATA= read per BY group (its BY variables match the input's): the
  // reader of its Parameter and Estimate variables and the cells bound to it.
  bool pdata_by_group = false;
  TransferMap* pdata_reader = nullptr;
  std::vector<char> pdata_name;
  double pdata_estimate = 0;
  std::vector<std::vector<double>> start_lists;  // grid axes, one per parameter
  HostSymList parameter_symbols;
  CodeBlock derivative_block;
  // METHOD=NEWTON: the second derivatives of the prediction, packed lower
  // triangle ((a, b), b <= a, at a(a+1)/2 + b); null where it is 0.
  CodeBlock second_derivative_block;
  std::vector<HostSymbol*> second_derivatives;
  TransferMap* reader = nullptr;

  // ---- special variables ----
  double model_cell = 1, obs_cell = 0, n_cell = 0, sse_cell = 0, halve_cell = 0, iter_cell = 0;
  double unit_cell = 1;
  double* predicted_value = nullptr;
  double* weight_value = &unit_cell;
  double* wgtjpj_value = &unit_cell;
  double* loss_value = &unit_cell;
  double* resid_value = &unit_cell;
  bool has_weight = false, has_wgtjpj = false, has_loss = false, has_resid = false;

  // ---- passes ----
  IoControl input_io{};
  int32_t pass_error_count = 0;
  int32_t execution_note_count = 0;
  uint8_t note_state = 0;         // 0 objective pass, 1 full pass with notes, 2 full pass after the cap
  int32_t fatal_execution = 0;
  bool program_running = false;
  bool optimizer_running = false;

  // ---- the loop ----
  int32_t rc = 0, setup_rc = 0, group_rc = 0;
  int64_t by_group_count = 0;
  bool noprint = false;
  DataSet* outest_set = nullptr;
  TransferMap* outest_writer = nullptr;
  int64_t outest_position = 0;     // input position of the group (its BY values for OUTEST= rows)
  double last_objective = 0;
  std::vector<double> best_start;  // starting values the grid search chose for the group
};

// The running step's state (through the step record), or null.
StepRun* current_step_run();

// ---- statement front end -----------------------------------------------------
// Parses the step through the host parser, compiles its program and finds the
// MODEL target. 0, or 1 when the step cannot run (message issued).
int32_t parse_statements(StepRun& run);
// Per-statement callback of the host parser.
int32_t handle_statement(ProgramContext* program);
// The options of the procedure statement as the run uses them; nonzero after
// a message when a value is out of range.
int32_t options_from_statement(const ProcOptions& proc, ProcOptionsRun& options);

// ---- run set-up: parameters, derivatives, bounds, special variables -----------
// 0, or a nonzero code (message issued): 1012 set-up failure.
int32_t setup_run(StepRun& run);
int32_t bind_special_variables(StepRun& run);
// BOUNDS statements to simple bounds; nonzero after a message.
int32_t setup_bounds(StepRun& run);

// ---- model program ----------------------------------------------------------
int32_t rewind_input(StepRun& run);
// Before a run of the program on an observation: the prediction missing,
// _OBS_ and _N_ counted.
void begin_model_run(StepRun& run);
int32_t execute_model_program(StepRun& run);
// After a run (host_code_execute or a block slot): the error line, the fatal
// status, the notes with their cap, the pass's error count. Returns status.
int32_t finish_model_run(StepRun& run, int32_t status, int32_t errors, int32_t warnings);

// Observations read ahead and staged for one run of the program in a block
// (model_block.cpp), served one at a time.
struct ModelBlock {
  static constexpr int32_t kSize = 256;
  // A cell the pass reads after a run, and where a clean slot's value is.
  struct Cell {
    HostSymbol* symbol = nullptr;
    double* cell = nullptr;
    uint8_t kind = 0;  // kColumn, kDerivative or kDependent
    int32_t role = 0;  // kPredicted ... kResid, or kGradient + parameter
  };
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
  // For staging straight from the records in memory: per reader copy the
  // column of its buffer (null when not staged), the varying pairs whose
  // source is no reader buffer, and whether that road is open this block.
  std::vector<double*> copy_columns;
  std::vector<Stage> stage_special;
  bool window_road = false;
  double obs[kSize];         // _OBS_ and _N_ of each slot
  double n[kSize];
  double dependent[kSize];   // the dependent variable's cell as staged
};

// Observations of the current BY group: reads the input, runs the program.
class ModelSource : public ObservationSource {
 public:
  explicit ModelSource(StepRun& run) : run_(run) {}
  void rewind(const double* params) override;
  ObservationKind next(bool derivatives, ObservationValues& out) override;
  // In the block road, the clean slots of a block straight from its columns.
  int32_t next_batch(bool derivatives, ObservationBatch& batch) override;
  // Batches while the program may run in blocks (until the host said it
  // cannot, with derivatives and without).
  bool delivers_batches() const override { return capable_[0] != 0 || capable_[1] != 0; }
  // Notes for program failures in full passes.
  void set_notes(bool on) { notes_ = on; }
  int32_t skipped() const { return skipped_; }

 private:
  // The status of the program's run on the next observation, or
  // kNoObservation at the end of the group (or of a failed transfer).
  static constexpr int32_t kNoObservation = -1;
  int32_t run_next(bool derivatives);    // block or single (model_block.cpp)
  int32_t run_single(bool derivatives);  // one observation, one execute
  int32_t fill_block(bool derivatives);  // reads ahead and runs a block; slots staged
  int32_t serve_slot();                  // the next staged slot made current
  bool use_blocks(bool derivatives);
  void plan_cells();
  void take_columns(bool derivatives);
  void serve_clean(bool derivatives, ObservationBatch& out);
  bool plan_stage(bool reader_copies);
  bool stage_window();

  StepRun& run_;
  bool notes_ = false;
  bool ended_ = true;
  int32_t skipped_ = 0;
  ModelBlock block_;
  int8_t capable_[2] = {-1, -1};  // per derivatives flag: unknown, 0, 1
};

// ---- starting values ----------------------------------------------------------
// Chooses the starting values of the group (grid search); 0, or nonzero when
// the group cannot be estimated (message issued, group_rc raised).
int32_t search_grid(StepRun& run, ModelSource& source);
// With BY variables: whether PDATA= is read per BY group (sets pdata_by_group
// and binds its reader to the variables `estimate_var` and `parameter_var`).
// 0, or 1012 when its BY groups cannot be formed or compared (message issued).
int32_t prepare_pdata_by_groups(StepRun& run, int32_t estimate_var, int32_t parameter_var, int32_t name_length);

// ---- OUTEST= ------------------------------------------------------------------
int32_t create_outest_data_set(StepRun& run);
// Writes one row of OUTEST=: _TYPE_ (GRID, ITER, FINAL, COVB), _STATUS_, _ITER_, _SSE_, the parameters.
int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name = nullptr);

}  // namespace kovdorv
