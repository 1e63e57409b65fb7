// The PROFILE driver on the refit engine. The engine refits the step's own
// program text (the MODEL statements as assignments to the MODEL target and
// the weighted squared error as objective) over records that hold the used
// observations' input variables; the dependent values come from the data
// callback. The records of a BY group live in a record store that this
// group's PROFILE owns and closes, whatever way it ends.
#include "module/proc/profile_run.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/record_store.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/optim/refit_optimizer.h"
#include "module/proc/bound_rerun.h"
#include "module/proc/bounds.h"
#include "module/proc/model_source.h"
#include "module/proc/output_set.h"
#include "module/proc/refit_program.h"
#include "module/proc/resampling_graphs_run.h"
#include "module/proc/step_run.h"
#include "module/resample/refit_text.h"

namespace kovdorv {

// The step's PROFILE: its request, the PROFDATA= writer with the cells of
// its row, and the engine and record-store service (made on first use,
// released at the end of the step).
struct ProfileStep {
  ProfileRequest request;
  std::vector<std::string> names;  // the parameters' names
  TransferMap* writer = nullptr;
  DataSet* set = nullptr;
  char row_type[8] = {};
  char row_parameter[32] = {};
  double row_observation = 0, row_sse = 0, row_lstat = 0, row_wstat = 0;
  std::vector<double> row_values;
  // The refit program and what the engine sees of the program's variables.
  RefitProgram program;
  std::vector<RefitVariableRecord> variables;
  RefitExtension* refit = nullptr;
  RecordStoreExtension* store_extension = nullptr;
  RefitEngine* engine = nullptr;
  RecordStoreService* service = nullptr;
  std::vector<ProfileJackknifeSeries> series;

  ~ProfileStep() {
    if (engine != nullptr) engine->release(engine);
    if (service != nullptr) service->release(service);
  }
};

namespace {

using namespace proc_msg;
// The base refit starts with the first parameter this much below its estimate.
constexpr double kBaseRefitShift = 0.05;
// A record store allocates this many bytes at a time at most.
constexpr std::uint64_t kChunkBytes = 134217728;

void not_available(StepRun& run, const char* why) {
  host_msg_put(kProcCatalogue, kProfileNotAvailable, static_cast<int64_t>(std::strlen(why)), why);
  run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
}

// The read callback's context: the group's store and the resume index.
struct RecordSource {
  GroupRecordStore* store = nullptr;
  std::int32_t count = 0;
  std::int32_t next = 0;
};

std::int32_t read_records(RefitReadRequest* rq) {
  auto* src = static_cast<RecordSource*>(rq->context);
  rq->delivered = 0;
  rq->first = src->next < src->count ? src->next : -1;
  while (rq->delivered < rq->wanted && src->next < src->count) {
    unsigned char* at = rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride;
    if (!src->store->read(static_cast<std::uint64_t>(src->next), at)) break;
    ++rq->delivered;
    ++src->next;
  }
  if (rq->delivered == 0) rq->first = -1;
  const bool more = rq->delivered == rq->wanted && src->next != src->count;
  if (!more) src->next = 0;
  return more ? 0 : -1;
}

// The data callback of the profile, base and jackknife tasks: the used
// observations' dependent values, shared read-only by all tasks.
std::int32_t supply_dependent_values(RefitDataRequest* rq) {
  const auto* y = static_cast<const std::vector<double>*>(rq->context);
  if (y == nullptr || rq->first < 0 || rq->count < 0 ||
      static_cast<std::size_t>(rq->first) + static_cast<std::size_t>(rq->count) > y->size())
    return 1;
  for (std::int32_t i = 0; i < rq->count; ++i)
    rq->buffer[static_cast<std::ptrdiff_t>(i) * rq->stride] = (*y)[static_cast<std::size_t>(rq->first + i)];
  rq->served = rq->count;
  return 0;
}

// One batch on the engine: every task submitted, run, waited for and its
// result copied out in task order. False when the engine refuses.
bool run_batch(RefitEngine* e, const std::vector<RefitTask>& tasks, std::size_t p, std::int32_t parameter,
               std::vector<RefitOutcome>& out, std::vector<std::vector<double>>* estimates = nullptr) {
  for (const RefitTask& t : tasks)
    if (e->submit_tasks(e, 0, &t, 1) != 0) return false;
  if (e->run(e, 0) != 0 || e->wait(e, 0) != 0) return false;
  std::vector<const RefitResult*> slots(tasks.size(), nullptr);
  if (e->collect(e, 0, 0, -1, slots.data()) != 0) return false;
  out.clear();
  for (const RefitResult* r : slots) {
    RefitOutcome o = refit_outcome(r);
    if (r != nullptr) o.value = parameter >= 0 && r->estimates != nullptr ? r->estimates[parameter] : missing_value();
    out.push_back(o);
    if (estimates != nullptr)
      estimates->push_back(r != nullptr && r->estimates != nullptr ? std::vector<double>(r->estimates, r->estimates + p)
                                                                   : std::vector<double>(p, missing_value()));
  }
  return true;
}

void write_row(StepRun& run, ProfileStep& ps, const char* type, const std::string& parameter, double observation,
               const RefitOutcome& r, const std::vector<double>& values, ProfileDataStats stats) {
  if (ps.writer == nullptr) return;
  set_fixed(ps.row_type, sizeof ps.row_type, type);
  set_fixed(ps.row_parameter, sizeof ps.row_parameter, parameter);
  ps.row_observation = observation;
  ps.row_sse = r.ok && r.sse_valid ? r.sse : missing_value();
  ps.row_lstat = stats.lstat;
  ps.row_wstat = stats.wstat;
  for (std::size_t k = 0; k < ps.row_values.size(); ++k)
    ps.row_values[k] = k < values.size() ? values[k] : missing_value();
  IoControl io = make_io_control(ps.set);
  io.record = nullptr;
  put_output_values(ps.writer, run.outest_position);
  if (const int32_t st = host_ds_stream_write(&io); st != 0) host_msg_report_status(0, st);
}

int32_t create_profile_data_set(StepRun& run, ProfileStep& ps) {
  const auto p = static_cast<int32_t>(run.parameters.size());
  ps.set = ps.request.profdata_set;
  host_ds_create(ps.set, run.by_var_count + p + 6, 32, &ps.writer);
  if (ps.writer == nullptr) {
    host_msg_put(kProcCatalogue, kResourceUnavailable);
    return 1;
  }
  set_output_header(ps.set, "PRO", "DORV PARAMETER PROFILES");
  copy_by_variables(run, ps.writer);
  int32_t longest = 0;
  for (const std::string& n : ps.names) longest = std::max<int32_t>(longest, static_cast<int32_t>(n.size()));
  ps.row_values.assign(static_cast<std::size_t>(p), missing_value());
  add_output_variable(ps.writer, "_TYPE_", kVarCharacter, 8, kTypeLabel, ps.row_type, 8);
  add_output_variable(ps.writer, "_PROF_PARM_", kVarCharacter, 32, kProfiledParameterLabel, ps.row_parameter,
                      std::min(longest, 32));
  add_output_variable(ps.writer, "_OBS_INF_MEAS_", kVarNumeric, 8, kObservationLeftOutLabel, &ps.row_observation, 0);
  add_output_variable(ps.writer, "_SSE_", kVarNumeric, 8, kSseLabel, &ps.row_sse, 0);
  add_output_variable(ps.writer, "_LSTAT_", kVarNumeric, 8, kProfileTLabel, &ps.row_lstat, 0);
  add_output_variable(ps.writer, "_WSTAT_", kVarNumeric, 8, kWaldTLabel, &ps.row_wstat, 0);
  for (std::size_t k = 0; k < run.parameters.size(); ++k)
    add_parameter_variable(ps.writer, run.parameters[k].name.c_str(), run.parameters[k].symbol, &ps.row_values[k]);
  return host_ds_define_end(ps.writer) < 0 ? 1 : 0;
}

}  // namespace

std::int32_t setup_profile_step(StepRun& run) {
  run.profile.reset();
  std::vector<const ProfileStatement*> statements;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const ProfileStatement* s = n->as<ProfileStatement>()) statements.push_back(s);
  if (statements.empty()) return 1;
  auto ps = std::make_shared<ProfileStep>();
  for (const StepParameter& sp : run.parameters) ps->names.push_back(sp.name);
  std::vector<ProfileRequestNote> notes;
  const int32_t code = build_profile_request(statements, ps->names, ps->request, notes);
  for (const ProfileRequestNote& n : notes) {
    if (n.name.empty()) host_msg_put(kProcCatalogue, n.number);
    else host_msg_put(kProcCatalogue, n.number, static_cast<int64_t>(n.name.size()), n.name.c_str());
    // A name that is not a parameter is a warning.
    if (n.number == kProfileNotAParameter) run.rc = combine_return_codes(run.rc, 4);
  }
  if (code != 0) {
    run.rc = combine_return_codes(run.rc, code);
    return 1;
  }
  if (ps->request.profiled.empty()) return 1;
  // Without PROFDATA= the results go to the graphs only.
  const bool profdata = ps->request.profdata_given && ps->request.profdata_set != nullptr;
  if (!profdata && !resampling_graphs_on(run)) {
    host_msg_put(kProcCatalogue, kProfileNothingToWrite);
    return 1;
  }
  // What the refits cannot reproduce is refused here, before any group.
  if (run.has_loss || run.has_resid || run.has_wgtjpj) {
    not_available(run, "with _LOSS_, _RESID_ or _WGTJPJ_ (the refits minimise the weighted squared error)");
    return 1;
  }
  if (!build_refit_program(run, ps->program)) {
    host_msg_put(kProcCatalogue, kRefitProgramFailed);
    run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
    return 1;
  }
  ps->refit = static_cast<RefitExtension*>(run.refit_extension);
  ps->store_extension = static_cast<RecordStoreExtension*>(run.record_store_extension);
  if (ps->refit == nullptr || ps->store_extension == nullptr) return 1;
  // The engine's variables: the dependent (supplied with each task), then
  // the stored ones.
  ps->variables = refit_variable_records(ps->program);
  if (profdata && create_profile_data_set(run, *ps) != 0) {
    if (ps->writer != nullptr) host_ds_close(ps->writer);
    ps->writer = nullptr;
    return 1;
  }
  run.profile = ps;
  return 0;
}

const std::vector<ProfileJackknifeSeries>& profile_series_of_group(const StepRun& run) {
  static const std::vector<ProfileJackknifeSeries> none;
  return run.profile != nullptr ? run.profile->series : none;
}

const ProfileRequest* profile_request_of_step(const StepRun& run) {
  return run.profile != nullptr ? &run.profile->request : nullptr;
}

void close_profile_step(StepRun& run) {
  if (run.profile == nullptr) return;
  if (run.profile->writer != nullptr) host_ds_close(run.profile->writer);
  run.profile->writer = nullptr;
  run.profile.reset();
}

namespace {

// The group's used observations: their stored variables into the store
// and their dependent values (when the program assigns the dependent, the
// values the program gives it at the estimates). False (message given)
// when they cannot be had.
bool load_group_records(StepRun& run, ProfileStep& ps, const FitResults& results, GroupRecordStore& store,
                        std::vector<double>& dependent) {
  const auto record_size = static_cast<std::uint64_t>(ps.program.record_size);
  RecordStoreDescription d;
  d.record_size = record_size;
  const auto read = static_cast<std::uint64_t>(std::max(results.obs_read, 1));
  d.records_per_chunk = record_size == 0 ? read : std::max<std::uint64_t>(1, std::min(read, kChunkBytes / record_size));
  if (!store.open(d)) {
    host_msg_put(kProcCatalogue, kResamplingUnavailable);
    return false;
  }
  host_ds_rewind(run.input_set, kRewindByGroup);
  rewind_input(run);
  std::vector<double> record(static_cast<std::size_t>(std::max(ps.program.record_width(), 1)));
  const bool computed = run.dependent_computed;
  if (computed) {
    for (std::size_t k = 0; k < run.parameters.size() && k < results.estimates.size(); ++k)
      *run.parameters[k].symbol->value = results.estimates[k];
    run.note_state = 0;
  }
  for (int32_t i = 0; i < results.obs_read; ++i) {
    if (host_ds_stream_read(&run.input_io) == nullptr) break;
    host_code_reset(0, 0, 0, &run.program);
    if (run.reader != nullptr && transfer_observation(run.reader) < 0) break;
    // The inputs as read: the refit program runs its statements on them.
    fill_refit_record(ps.program, record.data());
    if (computed) {
      // Every observation runs, so that retained values build up as in the fit.
      run.model_cell = 0;
      const int32_t status = execute_model_program(run);
      if (status >= 3) break;
      if (status != 0) continue;
    }
    if (!observation_used(results.used_mask, i)) continue;
    dependent.push_back(*run.dependent->value);
    if (!store.append(record.data())) {
      host_msg_put(kProcCatalogue, kResamplingUnavailable);
      return false;
    }
  }
  // The fit used exactly these observations; a data set that changed under
  // the step gives a different count, and no refit.
  if (static_cast<int32_t>(dependent.size()) != results.obs_used) {
    host_msg_put(kProcCatalogue, kRefitProgramFailed);
    return false;
  }
  return true;
}

// Start values strictly inside the one-parameter bounds. The fit ends on
// an active bound (or a rounding error outside it); a refit starts a little
// inside, and its steps lead back onto the bound, where the optimiser holds
// it once a step runs into it.
void start_inside_bounds(const std::vector<ParamBound>& bounds, std::vector<double>& x) {
  for (const ParamBound& b : bounds) {
    if (b.other >= 0 || b.param < 0 || static_cast<std::size_t>(b.param) >= x.size()) continue;
    double& v = x[static_cast<std::size_t>(b.param)];
    const double margin = 1e-6 * std::max(1.0, std::fabs(b.value));
    v = b.upper ? std::min(v, b.value - margin) : std::max(v, b.value + margin);
  }
}

// Failed refits that ended on a bound run again with the bound held
// (bound_rerun.h); each result replaces the failed one when it is better.
bool rerun_on_bounds(RefitEngine* e, RefitDataProvider* provider, const std::vector<ParamBound>& bounds,
                     const std::vector<RefitTask>& tasks, std::size_t p, std::int32_t parameter,
                     std::vector<RefitOutcome>& out, std::vector<std::vector<double>>& estimates) {
  std::vector<std::size_t> which;
  std::vector<BoundRerun> reruns;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (out[t].ok || estimates[t].size() != p) continue;
    BoundRerun r;
    if (!prepare_bound_rerun(bounds, tasks[t], estimates[t], r)) continue;
    r.task.number = static_cast<int32_t>(which.size());
    which.push_back(t);
    reruns.push_back(std::move(r));
  }
  if (which.empty()) return true;
  std::vector<RefitTask> again;
  for (const BoundRerun& r : reruns) again.push_back(r.task);
  std::vector<RefitOutcome> second;
  std::vector<std::vector<double>> second_estimates;
  if (e->attach_provider(e, 0, provider, static_cast<int32_t>(again.size()), 0) != 0 ||
      !run_batch(e, again, p, parameter, second, &second_estimates))
    return false;
  for (std::size_t k = 0; k < which.size(); ++k) {
    if (!rerun_replaces(second[k], out[which[k]])) continue;
    out[which[k]] = second[k];
    estimates[which[k]] = second_estimates[k];
  }
  return true;
}

// One batch, and the failed refits that ended on a bound again (above).
bool run_refits(RefitEngine* e, RefitDataProvider* provider, const std::vector<ParamBound>& bounds,
                const std::vector<RefitTask>& tasks, std::size_t p, std::int32_t parameter,
                std::vector<RefitOutcome>& out, std::vector<std::vector<double>>& estimates) {
  return run_batch(e, tasks, p, parameter, out, &estimates) &&
         rerun_on_bounds(e, provider, bounds, tasks, p, parameter, out, estimates);
}

RefitTask base_task(const StepRun& run, std::vector<double>* y, const double* start) {
  RefitTask t;
  t.context = y;
  t.data = &supply_dependent_values;
  t.start = start;
  t.step_halvings = run.options.maxsubit;
  t.max_iterations = run.options.maxiter;
  t.max_evaluations = kRefitEvaluations;
  t.convergence = run.options.converge;
  t.tolerance = run.options.tolerance;
  return t;
}

void with_constraints(RefitTask& t, const std::vector<const RefitConstraint*>& pointers) {
  if (pointers.empty()) return;
  t.constraint_flag = kRefitConstrained;
  t.constraint_count = static_cast<int32_t>(pointers.size());
  t.constraints = pointers.data();
}

// The failed refits of a batch, counted in the log: a note, or a warning
// when half of them or more failed. `what` names the batch ("the jackknife").
void report_failed_refits(StepRun& run, const std::vector<RefitOutcome>& outcomes, const std::string& what) {
  const auto failed = std::count_if(outcomes.begin(), outcomes.end(), [](const RefitOutcome& o) { return !o.ok; });
  if (failed == 0) return;
  const auto all = static_cast<int64_t>(outcomes.size());
  const bool many = 2 * failed >= all;
  host_msg_put(kProcCatalogue, many ? kProfileManyRefitsFailed : kProfileRefitsFailed, static_cast<int64_t>(failed),
               all, static_cast<int64_t>(what.size()), what.c_str());
  if (many) run.group_rc = combine_rc4(run.group_rc);
}

// The PROFILE of one group; false on a failure that ends PROFILE for the
// step (message given).
bool profile_group(StepRun& run, ProfileStep& ps, const FitResults& results) {
  const std::size_t p = results.estimates.size();
  GroupRecordStore store(ps.service);
  std::vector<double> dependent;
  if (!load_group_records(run, ps, results, store, dependent)) return false;
  const auto n = static_cast<int32_t>(dependent.size());
  RecordSource source{&store, n, 0};
  RefitDataProvider provider{n, ps.program.record_size, &source, &read_records};
  if (ps.engine == nullptr) {
    RefitEngineDescription d;
    d.first_batch_tasks = 1;
    d.thread_count = run.options.refit_threads;
    d.cpu_count = run.options.refit_processors;
    d.provider = provider;
    d.parameter_count = static_cast<int32_t>(p);
    d.variable_count = static_cast<int32_t>(ps.variables.size());
    d.program_text = ps.program.text.c_str();
    d.program_length = static_cast<int32_t>(ps.program.text.size());
    d.optimizer = refit_optimizer();
    ps.engine = ps.refit->create_engine(ps.refit, 0, &d);
    std::vector<RefitParameterRecord> params;
    for (std::size_t k = 0; k < p; ++k)
      params.push_back({ps.names[k].c_str(), static_cast<int32_t>(ps.names[k].size()), static_cast<int32_t>(k)});
    if (ps.engine == nullptr || ps.engine->set_parameters(ps.engine, 0, params.data(), static_cast<int32_t>(p)) != 0 ||
        ps.engine->set_variables(ps.engine, 0, ps.variables.data(), static_cast<int32_t>(ps.variables.size())) != 0) {
      host_msg_put(kProcCatalogue, kRefitProgramFailed);
      return false;
    }
  }
  RefitEngine* e = ps.engine;
  std::vector<int32_t> terms;
  std::vector<double> coefficients;
  const std::vector<RefitConstraint> bounds = bounds_constraints(run.bounds, terms, coefficients);
  std::vector<const RefitConstraint*> pointers;
  for (const RefitConstraint& c : bounds) pointers.push_back(&c);

  // Base refit from the final estimates, the first one moved down by 0.05
  // so that the refit takes steps of its own: the reference of the profile.
  // Its fit replaces the main fit's when it is better.
  std::vector<double> reference = results.estimates;
  double reference_sse = results.sse;
  std::vector<RefitOutcome> outcomes;
  std::vector<std::vector<double>> estimates;
  {
    std::vector<double> start = reference;
    if (!start.empty()) start[0] -= kBaseRefitShift;
    start_inside_bounds(run.bounds, start);
    RefitTask t = base_task(run, &dependent, start.data());
    with_constraints(t, pointers);
    const bool ran = e->attach_provider(e, 0, &provider, 1, 0) == 0 &&
                     run_refits(e, &provider, run.bounds, {t}, p, -1, outcomes, estimates);
    if (refits_interrupted(run)) return false;
    if (!ran) {
      host_msg_put(kProcCatalogue, kRefitProgramFailed);
      return false;
    }
  }
  const RefitOutcome base = outcomes[0];
  if (base.ok && base.sse_valid && results.sse > base.sse) {
    reference_sse = base.sse;
    bool moved = false;
    for (std::size_t k = 0; k < p; ++k)
      if (std::fabs(reference[k]) > kProfileEpsilon &&
          std::fabs((reference[k] - estimates[0][k]) / reference[k]) * 100 > 5)
        moved = true;
    if (moved) host_msg_put(kProcCatalogue, kProfileReferenceMoved);
    reference = estimates[0];
  }
  write_row(run, ps, "REF", "", missing_value(), base, estimates[0], {missing_value(), missing_value()});
  const ProfileReference ref = profile_reference(reference_sse, results.df_error);

  const ProfileRequest& rq = ps.request;
  const bool grids = rq.want_profile_t || rq.want_confidence_curve;
  for (std::size_t i = 0; grids && i < rq.profiled.size(); ++i) {
    const auto j = static_cast<std::size_t>(rq.profiled[i]);
    if (rq.t_flags[j] == 0 && rq.curve_flags[j] == 0) continue;
    const double est = reference[j];
    const double se = j < results.std_errors.size() ? results.std_errors[j] : missing_value();
    // A parameter without a usable standard error has no grid.
    if (!std::isfinite(se) || !std::isfinite(est) || se > 1.3407807929942596e154 || se < kProfileEpsilon) continue;
    const double g = profile_grid_count(rq.lower[i], rq.upper[i], rq.step[i]);
    // The grid's tasks are made at once: the limit is looked at before.
    if (g > 1e6) {
      host_msg_put(kProcCatalogue, kProfileGridTooLarge, static_cast<int64_t>(ps.names[j].size()),
                   ps.names[j].c_str(), rq.lower[i], rq.upper[i], rq.step[i], g);
      return false;
    }
    if (!(g >= 1)) {
      host_msg_put(kProcCatalogue, kProfileEmptyGrid, static_cast<int64_t>(ps.names[j].size()), ps.names[j].c_str(),
                   rq.lower[i], rq.upper[i], rq.step[i]);
      return false;
    }
    const auto count = static_cast<std::size_t>(g);
    std::vector<double> inside = reference;
    start_inside_bounds(run.bounds, inside);
    std::vector<std::vector<double>> starts(count, inside);
    std::vector<RefitConstraint> fixed(count);
    std::vector<std::vector<const RefitConstraint*>> task_pointers(count, pointers);
    std::vector<RefitTask> tasks;
    for (std::size_t t = 0; t < count; ++t) {
      const double x = (rq.lower[i] + static_cast<double>(t) * rq.step[i]) * se + est;
      starts[t][j] = x;
      fixed[t] = {x, kConstraintOneParameter, kConstraintEq, static_cast<int32_t>(j), nullptr, nullptr};
      task_pointers[t].push_back(&fixed[t]);
      RefitTask task = base_task(run, &dependent, starts[t].data());
      task.number = static_cast<int32_t>(t);
      with_constraints(task, task_pointers[t]);
      tasks.push_back(task);
    }
    estimates.clear();
    const bool ran = e->attach_provider(e, 0, &provider, static_cast<int32_t>(count), 0) == 0 &&
                     run_refits(e, &provider, run.bounds, tasks, p, static_cast<int32_t>(j), outcomes, estimates);
    if (refits_interrupted(run)) return false;
    if (!ran) {
      host_msg_put(kProcCatalogue, kRefitProgramFailed);
      return false;
    }
    for (std::size_t t = 0; t < count; ++t) {
      const double point = rq.lower[i] + static_cast<double>(t) * rq.step[i];
      write_row(run, ps, "PROF", ps.names[j], missing_value(), outcomes[t], estimates[t],
                profile_data_stats(outcomes[t], point, est, se, ref));
    }
    report_failed_refits(run, outcomes, "the profile of " + ps.names[j]);
    ProfileJackknifeSeries s = profile_series(ProfileRowKind::Profile, outcomes, est, se, ref);
    s.parameter = ps.names[j];
    s.parameter_index = static_cast<int32_t>(j);
    ps.series.push_back(std::move(s));
  }

  if (rq.want_jackknife && n > 0) {
    // Task t leaves out observation t. Its mask is a window into one of
    // eight buffers (one per bit position) of twice a mask's length, zero
    // but for the middle byte: the window starts t/8 bytes before that byte.
    // The n masks thus take 2n bytes, where a mask each would take n^2/8.
    const auto bytes = static_cast<std::size_t>(n + 7) / 8;
    std::vector<std::vector<unsigned char>> bit_buffers(8, std::vector<unsigned char>(2 * bytes, 0));
    for (std::size_t bit = 0; bit < 8; ++bit) bit_buffers[bit][bytes] = static_cast<unsigned char>(0x80u >> bit);
    std::vector<double> inside = reference;
    start_inside_bounds(run.bounds, inside);
    std::vector<RefitTask> tasks;
    for (int32_t t = 0; t < n; ++t) {
      RefitTask task = base_task(run, &dependent, inside.data());
      task.number = t;
      task.exclusion_mask = bit_buffers[static_cast<std::size_t>(t % 8)].data() + bytes - static_cast<std::size_t>(t) / 8;
      with_constraints(task, pointers);
      tasks.push_back(task);
    }
    estimates.clear();
    const bool ran = e->attach_provider(e, 0, &provider, n, 0) == 0 &&
                     run_refits(e, &provider, run.bounds, tasks, p, -1, outcomes, estimates);
    if (refits_interrupted(run)) return false;
    if (!ran) {
      host_msg_put(kProcCatalogue, kRefitProgramFailed);
      return false;
    }
    report_failed_refits(run, outcomes, "the jackknife");
    const std::vector<int32_t> numbers = jackknife_observation_numbers(results.used_mask, results.obs_read);
    for (int32_t t = 0; t < n; ++t)
      write_row(run, ps, "JACK", "", static_cast<double>(numbers[static_cast<std::size_t>(t)]),
                outcomes[static_cast<std::size_t>(t)], estimates[static_cast<std::size_t>(t)],
                {missing_value(), missing_value()});
    for (std::size_t i = 0; i < rq.profiled.size(); ++i) {
      const auto j = static_cast<std::size_t>(rq.profiled[i]);
      if (rq.jackknife_flags[j] == 0) continue;
      std::vector<RefitOutcome> values = outcomes;
      for (int32_t t = 0; t < n; ++t)
        values[static_cast<std::size_t>(t)].value = estimates[static_cast<std::size_t>(t)][j];
      const double se = j < results.std_errors.size() ? results.std_errors[j] : missing_value();
      ProfileJackknifeSeries s = profile_series(ProfileRowKind::Jackknife, values, reference[j], se, ref, numbers);
      s.parameter = ps.names[j];
      s.parameter_index = static_cast<int32_t>(j);
      ps.series.push_back(std::move(s));
    }
  }
  return true;
}

}  // namespace

void run_profile(StepRun& run, const FitResults& results) {
  // A group's series are its own: none are left from an earlier group.
  if (run.profile != nullptr) run.profile->series.clear();
  if (run.profile_off || run.profile == nullptr || run.refits_interrupted) return;
  ProfileStep& ps = *run.profile;
  // A fit that did not converge, or whose covariance matrix is singular or
  // not positive definite, has no profile (a warning each).
  if (!results.converged || results.covariance_status != 0) {
    host_msg_put(kProcCatalogue, !results.converged             ? kProfileNotConverged
                                 : results.covariance_status == 2 ? kProfileSingular
                                                                  : kProfileNotPd);
    run.group_rc = combine_return_codes(run.group_rc, 4);
    return;
  }
  if (results.obs_read != results.obs_used)
    host_msg_put(kProcCatalogue, kProfileObservationsNotUsed,
                 static_cast<int64_t>(results.obs_read - results.obs_used));
  if (ps.service == nullptr) ps.service = ps.store_extension->create_service(ps.store_extension, 0);
  if (ps.service == nullptr) {
    host_msg_put(kProcCatalogue, kResamplingUnavailable);
    run.profile_off = true;
    run.group_rc = combine_return_codes(run.group_rc, RC_NO_MEMORY);
    return;
  }
  if (!profile_group(run, ps, results)) {
    ps.series.clear();
    run.profile_off = true;
    run.group_rc = combine_return_codes(run.group_rc, RC_SETUP_FAILED);
  }
}

}  // namespace kovdorv
