/*
 * Carries the observations of one BY group to the refit engine and brings the refits back. A
 * caller walks the group to store its records, noting with RecordUse which ones the fit used, then
 * attaches an engine, builds one task per refit, starts the batch and collects it. The engine
 * pointer belongs to the caller and is kept between groups, so the program, parameters and
 * variables are handed over once and later groups change only the data provider. Engine calls
 * report 0 for success, and other codes are passed up unchanged.
 */
#include "module/proc/refit_group.h"

#include <algorithm>
#include <string>

#include "module/abi/constants.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/optim/refit_optimizer.h"
#include "module/proc/bound_rerun.h"
#include "module/proc/bounds.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Returns false only when the visitor stops the walk; input that ends early still gives true. The
// record buffer is reused, so a visitor must copy what it wants to keep. Without run_program,
// values reaches the visitor as the caller left it.
bool visit_group_observations(StepRun& run, const FitResults& results, const RefitProgram& program, bool run_program,
                              ObservationValues& values, const GroupObservationVisit& visit) {
  ModelSource source(run);
  // Every program variable must hold the observation's own value when the
  // record is taken: no blocks.
  source.run_one_at_a_time();
  source.rewind(results.estimates.data());
  // At least one element, so that a program without record variables still has a buffer to point
  // to.
  std::vector<double> record(static_cast<std::size_t>(std::max(program.record_width(), 1)));
  for (std::int32_t i = 0; i < results.obs_read && source.load_next(); ++i) {
    // The inputs as read: the refit program runs its statements on them.
    fill_refit_record(program, record.data(), i + 1);
    bool used = observation_used(results.used_mask, i);
    if (run_program) {
      // Every observation runs, so that retained values build up as in the fit.
      values.ran = false;
      if (source.run_loaded(true, values) == ObservationKind::End) break;
      // An observation counts as used only if the fit used it and the program also ran through
      // here; ran is cleared before each run so that the previous observation's result cannot
      // carry over.
      used = used && values.ran;
    }
    if (!visit(i, record.data(), used, values)) return false;
  }
  return true;
}

// Keeps the zero-based numbers of the used records and a bit map of the others, highest bit first.
// Record 10, if unused, sets 0x80 >> 2 = 0x20 in the second byte, which was appended at record 8.
void RecordUse::add(bool used) {
  if (records_ % 8 == 0) outside_.push_back(0);
  if (used) used_.push_back(records_);
  else outside_.back() = static_cast<unsigned char>(outside_.back() | (0x80u >> (records_ % 8)));
  ++records_;
}

std::int32_t attach_refit_engine(RefitEngine*& engine, RefitExtension* refit, const StepSetup& setup,
                                 const RefitProgram& program, const RefitDataProvider& provider, std::int32_t tasks) {
  if (engine != nullptr) return engine->attach_provider(engine, 0, &provider, tasks, 0);
  if (refit == nullptr || refit->create_engine == nullptr) return kRefitRefused;
  const std::vector<RefitVariableRecord> variables = refit_variable_records(program);
  RefitEngineDescription d;
  d.first_batch_tasks = tasks;
  d.thread_count = setup.options.refit_threads;
  d.cpu_count = setup.options.refit_processors;
  d.provider = provider;
  d.parameter_count = static_cast<std::int32_t>(setup.parameters.size());
  d.variable_count = static_cast<std::int32_t>(variables.size());
  d.program_text = program.text.c_str();
  d.program_length = static_cast<std::int32_t>(program.text.size());
  d.optimizer = refit_optimizer();
  // NEWTON's refits step as its fit does, on the target's second derivatives.
  d.second_derivatives = setup.options.method == FitMethod::Newton ? 1 : 0;
  // Preset so that a null engine without a reason still gives a nonzero code.
  std::int32_t refusal = kRefitRefused;
  d.refusal = &refusal;
  RefitEngine* made = refit->create_engine(refit, 0, &d);
  if (made == nullptr) return refusal != 0 ? refusal : kRefitRefused;
  std::vector<RefitParameterRecord> parameters;
  for (std::size_t k = 0; k < setup.parameters.size(); ++k) {
    const std::string& name = setup.parameters[k].name;
    parameters.push_back({name.c_str(), static_cast<std::int32_t>(name.size()), static_cast<std::int32_t>(k)});
  }
  std::int32_t st = made->set_parameters(made, 0, parameters.data(), static_cast<std::int32_t>(parameters.size()));
  if (st == 0) st = made->set_variables(made, 0, variables.data(), static_cast<std::int32_t>(variables.size()));
  if (st != 0) {
    made->release(made);
    return st;
  }
  // Handed over only after both tables are accepted: after a failure the caller's pointer stays
  // null and the next call starts afresh.
  engine = made;
  return 0;
}

void RefitBounds::set(const std::vector<ParamBound>& bounds) {
  list_.clear();
  constraints_ = bounds_constraints(bounds, terms_, coefficients_);
  // The list points into constraints_, so it is rebuilt whenever that vector is replaced.
  for (const RefitConstraint& c : constraints_) list_.push_back(&c);
}

// The task borrows start and the constraint array; both must stay in place while the engine can
// read them.
RefitTask refit_task(const ProcOptionsRun& options, RefitDataCallback data, void* context, const double* start,
                     const std::vector<const RefitConstraint*>& constraints) {
  RefitTask t;
  t.context = context;
  t.data = data;
  t.start = start;
  t.step_halvings = options.maxsubit;
  t.max_iterations = options.maxiter;
  t.max_evaluations = kRefitEvaluations;
  t.convergence = options.converge;
  t.tolerance = options.tolerance;
  // The fit's steps: a refit converges where the fit would from the same
  // start on the same data. GRADIENT's refits take Gauss-Newton steps.
  t.method = options.method == FitMethod::Marquardt ? kRefitMarquardt
             : options.method == FitMethod::Newton  ? kRefitNewton
                                                    : kRefitGaussNewton;
  t.search = static_cast<char>(options.smethod);
  if (!constraints.empty()) {
    t.constraint_flag = kRefitConstrained;
    t.constraint_count = static_cast<std::int32_t>(constraints.size());
    t.constraints = constraints.data();
  }
  return t;
}

std::int32_t start_refit_batch(RefitEngine* engine, const RefitTask* tasks, std::int32_t count) {
  const std::int32_t st = engine->submit_tasks(engine, 0, tasks, count);
  return st != 0 ? st : engine->run(engine, 0);
}

// Waits for the batch before reading results. Outcomes and estimates stay parallel, one entry per
// slot; a slot without estimates gets p missing values. After a nonzero return fits may hold old
// or partial contents.
std::int32_t collect_refit_batch(RefitEngine* engine, std::size_t count, std::size_t p, RefitFits& fits) {
  std::vector<const RefitResult*> slots(count, nullptr);
  if (const std::int32_t st = engine->wait(engine, 0); st != 0) return st;
  if (const std::int32_t st = engine->collect(engine, 0, 0, 1, slots.data()); st != 0) return st;
  fits.outcomes.clear();
  fits.estimates.clear();
  for (const RefitResult* r : slots) {
    // Refits no worker could take, or that had no memory for their work,
    // are no refits that failed: the batch did not run.
    if (r != nullptr && r->status == kRefitNoWorker) return kRefitNoThreads;
    if (r != nullptr && r->status == kRefitNoMemoryForTask) return kRefitNoMemory;
    fits.outcomes.push_back(refit_outcome(r));
    fits.estimates.push_back(r != nullptr && r->estimates != nullptr
                                 ? std::vector<double>(r->estimates, r->estimates + p)
                                 : std::vector<double>(p, missing_value()));
  }
  return 0;
}

}  // namespace kovdorv
