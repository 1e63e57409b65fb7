// The host's refit-engine extension ("qzmarn") as the module sees it.
//
// The engine refits the model to batches of tasks on its own threads. It
// compiles the refit program text (the procedure's statements with the
// MODEL statement rewritten to the MODEL target, then the objective
// statement `_P_WEIGHTED_SSE_ = [_weight_ * ]( T - D ) * ( T - D ) ;`) in a
// symbol table of its own, pulls the stored observation records through the
// provider's read callback, and for each task minimises the sum of the
// objective over the records the task's exclusion mask leaves in, from the
// task's start values, under its constraints. The dependent value (and the
// carried variables) of each record come from the task's data callback.
//
// A batch: create_engine (first batch) or attach_provider, submit_tasks
// (once, or once per task), run, wait, collect. Every engine operation takes
// the engine and a zero first and returns 0 for success, else one of the
// kRefit failures below.
//
// Threads: the read callback is called serially, on one thread at a time;
// data callbacks may run on several engine threads at once and must write
// only their own request. A task's result depends on nothing but its inputs,
// so the collected results are the same whatever the number of threads.
#pragma once

#include <cstdint>

#include "module/abi/host_records.h"
#include "module/abi/iteration_limits.h"
#include "module/abi/refit_optimizer.h"

namespace kovdorv {

// What the engine hands the provider's read callback: fill up to `wanted`
// records, `stride` bytes apart, into buffer; set `first` (the index of the
// first record delivered, -1 when none) and `delivered`. The callback
// returns 0 while records remain and -1 after the last one (the next call
// starts again at record 0).
struct RefitReadRequest {
  void* context = nullptr;
  unsigned char* buffer = nullptr;
  std::int32_t stride = 0;
  std::int32_t wanted = 0;
  std::int32_t first = -1;     // set by the callback
  std::int32_t delivered = 0;  // set by the callback
};
using RefitReadCallback = std::int32_t (*)(RefitReadRequest* request);

// The records are every observation the fit ran the program on, in the
// fit's order: a task runs the program on each of them, so that values the
// program carries from one observation to the next (RETAIN, CONTROL) are
// those of the fit. The records the fit did not use are marked in
// `outside`: they run, but never enter a task's sums.
struct RefitDataProvider {
  std::int32_t record_count = 0;  // records the provider holds
  std::int64_t record_size = 0;
  void* context = nullptr;
  RefitReadCallback read = nullptr;
  // One bit per record, most significant first; null when every record is
  // used. Copied by create_engine and attach_provider.
  const unsigned char* outside = nullptr;
};

// Kind of an own value handed to a data callback: a plain number.
inline constexpr std::int32_t kRefitOwnValuePlain = 1;

// What the engine hands a task's data callback: write, for each of `count`
// records from `first` (0-based among the stored records, those outside the
// sums included), `stride`
// values: the dependent value, then the carried variables' values. With
// carried variables the engine asks for one observation at a time and, from
// the second on, passes its current carried values as own values (`own_flag`
// set; kinds kRefitOwnValuePlain), which the callback echoes back after the
// dependent value; on the first observation it supplies their initial
// values. The callback sets `served` and returns 0, or nonzero on failure
// (the task then fails).
struct RefitDataRequest {
  double* buffer = nullptr;
  std::int32_t served = 0;  // set by the callback
  std::int32_t task = 0;    // the task's number
  void* context = nullptr;  // the task's context
  std::int32_t stride = 0;  // values per observation: carried count + 1
  const std::int32_t* own_kinds = nullptr;
  const double* const* own_values = nullptr;
  std::int32_t first = 0;
  std::int32_t count = 0;
  std::int32_t own_flag = 0;
};
using RefitDataCallback = std::int32_t (*)(RefitDataRequest* request);

// Constraint senses and forms.
inline constexpr std::int32_t kConstraintEq = 0;
inline constexpr std::int32_t kConstraintGe = 1;
inline constexpr std::int32_t kConstraintLe = 2;
inline constexpr std::int32_t kConstraintOneParameter = 0;
inline constexpr std::int32_t kConstraintSumOfTerms = 1;

// One linear constraint on the parameters: form 0, parameter `index`
// (sense) rhs; form 1, sum of coefficient x parameter over `index` terms
// (sense) rhs. A form-0 equality fixes its parameter at rhs exactly (the
// profile's constraint); the others are kept as the main fit keeps BOUNDS.
struct RefitConstraint {
  double rhs = 0;
  std::int32_t form = kConstraintOneParameter;
  std::int32_t sense = kConstraintEq;
  std::int32_t index = -1;  // form 0: parameter index (-1 not found); form 1: number of terms
  const std::int32_t* term_indices = nullptr;
  const double* term_coefficients = nullptr;
};

// Why an engine operation failed: the request is not one the engine can
// run; memory for its program, its records or its tasks could not be had;
// its threads could not be started (or none could make its program
// instance) for want of memory.
inline constexpr std::int32_t kRefitRefused = 1;
inline constexpr std::int32_t kRefitNoMemory = 2;
inline constexpr std::int32_t kRefitNoThreads = 3;

// Fixed values of a task whose meaning is the engine's.
inline constexpr std::int32_t kRefitDefaultHalvings = kDefaultMaxSubiter;  // halvings when a task gives 0
// Passes over the records a task may make per iteration it may take
// (MAXITER= + 1): a guard against a minimisation that never ends, never
// reached by one that the optimiser's own limits end (a step tries at most
// MAXSUBIT= points, and a few passes more make its factors), so that a refit
// stops where the fit from the same start would.
inline constexpr std::int32_t kRefitEvaluations = 1250;
inline constexpr std::int32_t kRefitConstrained = 2;  // constraint_flag of a task with constraints

struct RefitTask {
  std::int32_t number = 0;                        // within the batch, 0-based
  const unsigned char* exclusion_mask = nullptr;  // one bit per record, most significant first; null: none
  void* context = nullptr;                        // handed back to the data callback
  RefitDataCallback data = nullptr;
  const double* start = nullptr;                  // p values
  std::int32_t step_halvings = 0;                 // MAXSUBIT= of the step (0: kRefitDefaultHalvings)
  std::int32_t max_iterations = kDefaultMaxIter;  // MAXITER= (0: the start is evaluated, and the task stops there)
  std::int32_t max_evaluations = kRefitEvaluations;
  // The steps, as the fit's METHOD= and SMETHOD= take them (refit_optimizer.h);
  // kRefitNewton only on an engine made with second derivatives.
  std::int32_t method = kRefitGaussNewton;
  char search = 'H';
  // 1 when the steps will read the factor of the rows at the start: a task
  // that starts near its own optimum (a jackknife refit from the reference
  // estimates) on data whose cross products lose digits. Its first pass
  // then makes the factor, which a pass of its own would make otherwise.
  // The engine also makes it where the records are so many that a sample's
  // start is likely that near (more than a million per free parameter).
  std::int32_t factor_at_start = 0;
  double convergence = 0;
  double tolerance = 0;              // singularity tolerance
  std::int32_t constraint_flag = 0;  // kRefitConstrained when constraints follow
  std::int32_t constraint_count = 0;
  const RefitConstraint* const* constraints = nullptr;
};

// Status of a task's result (negative: failed; a failed task does not fail
// the batch).
inline constexpr std::int32_t kRefitConverged = 0;
inline constexpr std::int32_t kRefitIterationLimit = -1;
inline constexpr std::int32_t kRefitDataFailed = -2;
inline constexpr std::int32_t kRefitNotComputable = -3;  // the objective fails at the start
inline constexpr std::int32_t kRefitInfeasible = -4;     // the constraints cannot be met
inline constexpr std::int32_t kRefitStalled = -5;        // no step lowers the objective
inline constexpr std::int32_t kRefitEvaluationLimit = -6;
inline constexpr std::int32_t kRefitStopped = -7;           // stopped unfinished: an interrupt, or the engine released
inline constexpr std::int32_t kRefitNoWorker = -8;          // no worker could make its program instance (memory)
inline constexpr std::int32_t kRefitNotUnique = -9;         // converged where the estimates are not unique
inline constexpr std::int32_t kRefitNoMemoryForTask = -10;  // no memory for its work (its passes, its optimiser)

struct RefitResult {
  std::int32_t status = 0;
  std::int32_t count = 0;             // records used; positive when the SSE is valid
  const double* estimates = nullptr;  // p values
  const double* sse = nullptr;
};

struct RefitParameterRecord {
  const char* name = nullptr;
  std::int32_t name_length = 0;
  std::int32_t index = 0;  // 0-based, in parameter order
};

// Where an engine variable's value comes from.
inline constexpr std::int32_t kRefitFromRecord = 0;
inline constexpr std::int32_t kRefitSupplied = 1;

struct RefitVariableRecord {
  std::int32_t source = kRefitFromRecord;
  const char* name = nullptr;
  std::int32_t name_length = 0;
  std::uint8_t numeric = 1;
  std::uint8_t carried = 0;
  std::int32_t storage_length = 8;
  std::int32_t position = 0;  // in the variable array
  std::int32_t location = 0;  // record: byte offset; supplied: index among the supplied values
};

// The objective's name in the program text.
inline constexpr char kRefitObjectiveName[] = "_P_WEIGHTED_SSE_";

struct RefitEngineDescription {
  std::int32_t first_batch_tasks = 0;
  std::int32_t thread_count = 0;  // threads to use (threads_within, module/abi/thread_count.h)
  std::int32_t cpu_count = 0;     // the processors the host offers (0: not known)
  RefitDataProvider provider;
  std::int32_t parameter_count = 0;
  std::int32_t variable_count = 0;            // variable list plus carried variables
  std::int32_t supplied_per_observation = 1;  // carried count + 1
  std::int32_t carried_count = 0;
  const char* objective_name = kRefitObjectiveName;
  std::int32_t objective_length = 16;
  const char* program_text = nullptr;
  std::int32_t program_length = 0;
  // 1: the target's second derivatives are compiled too, for tasks that take
  // Newton steps (every pass then computes them).
  std::int32_t second_derivatives = 0;
  // The module's optimiser, which minimises every task (required).
  const RefitOptimizer* optimizer = nullptr;
  // When set, receives why create_engine gave no engine (kRefitRefused,
  // kRefitNoMemory).
  std::int32_t* refusal = nullptr;
};

struct RefitEngine {
  std::int32_t (*set_parameters)(RefitEngine* self, std::int64_t zero, const RefitParameterRecord* records,
                                 std::int32_t count) = nullptr;
  std::int32_t (*set_variables)(RefitEngine* self, std::int64_t zero, const RefitVariableRecord* records,
                                std::int32_t count) = nullptr;
  // A new provider (the next BY group's records) and the tasks of the next
  // batch; refused while a batch runs.
  std::int32_t (*attach_provider)(RefitEngine* self, std::int64_t zero, const RefitDataProvider* provider,
                                  std::int32_t tasks, std::int64_t zero2) = nullptr;
  // Adds tasks to the next batch; copies their start values, masks and
  // constraints before returning.
  std::int32_t (*submit_tasks)(RefitEngine* self, std::int64_t zero, const RefitTask* tasks,
                               std::int32_t count) = nullptr;
  // Starts the submitted tasks as a batch. A batch run while another still
  // runs is queued behind it: the threads go on to its tasks as the earlier
  // batch's run out.
  std::int32_t (*run)(RefitEngine* self, std::int64_t zero) = nullptr;
  // Returns when the oldest batch that runs is done (at once when none runs).
  std::int32_t (*wait)(RefitEngine* self, std::int64_t zero) = nullptr;
  // One result pointer per task of the batch the last wait returned for, in
  // submission order, into slots; readable until the next submit_tasks or
  // wait.
  std::int32_t (*collect)(RefitEngine* self, std::int64_t zero, std::int64_t zero2, std::int32_t all,
                          const RefitResult** slots) = nullptr;
  void (*release)(RefitEngine* self) = nullptr;
};

struct RefitExtension : HostExtension {
  // A new engine, or null when the description or its program is refused.
  RefitEngine* (*create_engine)(RefitExtension* self, std::int64_t zero,
                                const RefitEngineDescription* description) = nullptr;
};

}  // namespace kovdorv
