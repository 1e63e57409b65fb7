// One refit task: its copy as submitted, its outcome, and its run on one
// worker's program instance.
//
// A form-0 equality fixes its parameter at the right-hand side exactly (the
// parameter is taken out of the free set); inequalities are kept as the main
// fit keeps BOUNDS: c(x) >= 0 with c = x - rhs (at least), rhs - x (at most),
// rhs - sum c_t x_t (a sum at most) (task_constraints.cpp). The engine makes
// the passes over the records (record_pass.cpp); the optimiser the module
// lends in the engine's description decides where (task_run.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "module/abi/refit_engine.h"
#include "platform/refit/compiled_program.h"
#include "platform/refit/line_allocator.h"

namespace kov::refit {

// A task as submitted, with its own copies of what the caller may rewrite.
struct TaskCopy {
  std::int32_t number = 0;
  // The records the mask leaves out, ascending: a jackknife batch of n tasks
  // then holds n numbers, not n masks of n bits.
  std::vector<std::int32_t> excluded;
  void* context = nullptr;
  kovdorv::RefitDataCallback data = nullptr;
  std::vector<double> start;
  std::int32_t halvings = 0, iterations = 0, evaluations = 0;
  double convergence = 0, tolerance = 0;
  std::int32_t method = kovdorv::kRefitGaussNewton;
  char search = 'H';
  bool factor_at_start = false;
  std::vector<kovdorv::RefitConstraint> constraints;
  std::vector<std::vector<std::int32_t>> term_indices;
  std::vector<std::vector<double>> term_coefficients;
};

// Copies a submitted task of `p` parameters whose mask, if any, has
// `mask_bytes` bytes; false when the task is refused (std::bad_alloc passes),
// among others for Newton steps on an engine without `second_derivatives`.
bool copy_task(const kovdorv::RefitTask& in, std::size_t p, std::size_t mask_bytes, bool second_derivatives,
               TaskCopy& out);

// A line of its own per task: workers write their tasks' outcomes side by side.
struct alignas(64) TaskOutcome {
  kovdorv::RefitResult result;
  std::vector<double> estimates;
  double sse = 0;
};

// The arrays a worker's refits write at every pass, kept by the worker from
// task to task: taken fresh for each refit, the n dependent values of a
// large data set came from the system and went back to it every time, each
// page faulted in and cleared again.
struct TaskArrays {
  std::vector<double> supplied;  // dependent values without carried variables
  LineVector<double> jte, jtj, grad;
  LineVector<double> second, hessian;  // Newton steps: sum w r H, and a record's H (free parameters, packed)
  // The rows handed to the optimiser, a run of kRowRun at a time: the roots
  // of the weights, the derivatives column by column, the residuals; or,
  // where the optimiser takes them scaled (`rows_scaled`), the derivatives
  // and then the residual each times the root, column c at c * kRowRun of
  // row_derivatives.
  static constexpr std::int32_t kRowRun = 256;
  LineVector<double> row_roots, row_derivatives, row_residuals;
  std::vector<const double*> row_columns;
  std::int32_t rows_staged = 0;
  bool rows_scaled = false;
  // A block's values that every slot shares, spread over columns of their own.
  LineVector<double> slot_columns;
  // With carried variables: a record's supplied values, the program's own
  // carried values echoed back, and what the data callback reads of them.
  LineVector<double> values, own;
  std::vector<const double*> own_ptrs;
  std::vector<std::int32_t> own_kinds;
  // A weighted task's first pass: the weights and dependent values of the
  // records it sums, for the scale of its zero-residual test.
  std::vector<double> total_w, total_y, total_scratch;
  // A pass over blocks of records: the block's columns a record's staging
  // fills from the record (its field at `offset`, or its supplied value
  // where offset < 0), and those that hold one value for every record.
  struct VaryingStage {
    double* column;
    std::int64_t offset;
    const double* source;  // the cell it stands for
  };
  struct FixedStage {
    double* column;
    double value;
  };
  std::vector<VaryingStage> stage_varying;
  std::vector<FixedStage> stage_fixed;
  // After a block's run, where each value a record's sums read lies: slot j's
  // at at[j * step] (step 0: one value for every slot).
  struct BlockValue {
    const double* at;
    std::ptrdiff_t step;
    double operator[](int j) const { return at[j * step]; }
  };
  BlockValue objective{}, target{}, weight{}, dependent{};
  std::vector<BlockValue> derivs;  // by free parameter
};

// The records an engine holds, read by every task, and those outside the
// sums of every task.
struct RecordSet {
  const std::vector<unsigned char>& bytes;
  const std::vector<std::int32_t>& outside;  // ascending
  std::int64_t count, size;
};

// One task's refit on one worker's program instance.
class TaskRun {
 public:
  TaskRun(const CompiledProgram& c, const kovdorv::RefitOptimizer& optimizer, BoundInstance& bound, TaskArrays& arrays,
          const RecordSet& records, const TaskCopy& task, const std::atomic<bool>& stop)
      : c_(c),
        optimizer_(optimizer),
        inst_(*bound.instance),
        b_(bound),
        a_(arrays),
        records_(records.bytes),
        outside_(records.outside),
        n_(records.count),
        size_(records.size),
        task_(task),
        stop_(stop) {}

  void run(TaskOutcome& out);

 private:
  // sum coefs x + constant (>= 0, or = 0) over free parameters.
  struct Linear {
    std::vector<std::int32_t> params;
    std::vector<double> coefs;
    double constant = 0;
    bool equality = false;
  };

  // task_constraints.cpp
  std::int32_t set_up_constraints();
  std::int32_t add_linear(std::size_t i);
  // record_pass.cpp
  bool fetch_supplied();
  bool pass(const kovdorv::RefitRowSink* rows = nullptr);
  bool start_likely_near(std::size_t m) const;
  bool supply_values(std::int64_t i, bool first);
  void load_record(std::int64_t i);
  template <bool kRows, bool kSecond, int kM>
  void accumulate(const kovdorv::RefitRowSink* rows);
  template <bool kRows, int kM>
  void take_slots(const kovdorv::RefitRowSink* rows, const std::uint8_t* out, const std::uint8_t* rerun, int count);
  // A pass's running sums: J'Wr and J'WJ (packed) over the free parameters.
  struct Sums {
    double& sse;
    double& wy2;
    std::int32_t& used;
    double* jte;
    double* jtj;
  };
  template <bool kRows, bool kSecond, int kM>
  void add_from_cells(const kovdorv::RefitRowSink* rows, const Sums& sums);
  template <bool kRows, bool kSecond, int kM, typename Derivative>
  void add_record(const kovdorv::RefitRowSink* rows, double term, double w, double y, double f, Derivative&& derivative,
                  const Sums& sums);
  template <bool kRows, int kM, typename Derivative>
  void add_used(const kovdorv::RefitRowSink* rows, double term, double w, double y, double f, Derivative&& derivative,
                const Sums& sums);
  template <int kM>
  static void judge_slots(int count, const TaskArrays::BlockValue* values, const double** columns, std::int64_t* used,
                          double* scratch);
  void stage_rows(std::size_t m, int at, int first, int count, const double* w, const double* y, const double* f,
                  const double* const* g);
  void stage_slots(const kovdorv::RefitRowSink* rows, std::size_t m, int count, const double* w, const double* y,
                   const double* f, const double* const* g);
  bool block_values(const std::vector<TaskArrays::VaryingStage>& varying);
  using Take = void (TaskRun::*)(const kovdorv::RefitRowSink*);
  using TakeSlots = void (TaskRun::*)(const kovdorv::RefitRowSink*, const std::uint8_t*, const std::uint8_t*, int);
  static TakeSlots slots_for(bool rows, std::size_t m);
  template <bool kRows>
  static Take accumulate_sized(std::size_t m);
  static Take accumulate_for(bool rows, std::size_t m);
  void hand_rows(const kovdorv::RefitRowSink* rows);
  // task_run.cpp
  std::int32_t evaluate_fixed();
  std::int32_t optimise();
  std::int32_t minimum_status(std::int32_t outcome);
  void set_free(const double* x);
  static std::int32_t pass_for_optimizer(void* context, const double* x, const kovdorv::RefitRowSink* rows,
                                         kovdorv::RefitPassSums* sums);

  const CompiledProgram& c_;
  const kovdorv::RefitOptimizer& optimizer_;
  lang::Instance& inst_;
  const BoundInstance& b_;
  TaskArrays& a_;
  const std::vector<unsigned char>& records_;
  const std::vector<std::int32_t>& outside_;
  std::int64_t n_, size_;
  const TaskCopy& task_;
  const std::atomic<bool>& stop_;  // the engine is released
  std::vector<double> full_;       // every parameter
  std::vector<int> free_;          // free parameter -> parameter index
  std::vector<int> reduced_;       // parameter index -> free index, or -1 when fixed
  std::vector<Linear> linear_;
  double sse_ = 0, sum_wy2_ = 0;
  double zero_scale_ = 0;       // the first pass's capped total (weighted_total.h)
  bool collect_total_ = false;  // this pass gathers the weights and values for it
  std::int32_t used_ = 0;
  std::int32_t passes_ = 0;
  std::int64_t budget_ = 0;  // passes the task may make (kRefitEvaluations per iteration)
  bool data_failed_ = false, over_budget_ = false, stopped_ = false;
  bool last_pass_made_ = false;  // the sums are those of a pass at full_
};

}  // namespace kov::refit
