// Estimation of one BY group: the fit from the chosen start with the
// iteration history (grid rows come from the grid search), OUTEST= rows for
// the iterations, the estimates and the covariance of the estimates, and the
// result tables.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/abi/host_services.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/abi/weighted_total.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/optim/optim_state.h"
#include "module/proc/additional_estimates.h"
#include "module/proc/analyses.h"
#include "module/proc/covariance_rules.h"
#include "module/proc/data_scale.h"
#include "module/proc/estimation.h"
#include "module/proc/execution_notes.h"
#include "module/proc/fit.h"
#include "module/proc/front_end.h"
#include "module/proc/grid.h"
#include "module/proc/model_source.h"
#include "module/proc/outest.h"
#include "module/proc/output_set.h"
#include "module/proc/setup_checks.h"
#include "module/proc/step_run.h"

#include "module/abi/messages.h"
#include "module/proc/tables.h"
#include "module/proc/titles.h"

namespace kovdorv {

int32_t IterationTable::open(const StepSetup& setup, int32_t kind, bool streaming, int64_t rows, int32_t* status) {
  int32_t ignored = 0;
  int32_t& failed = status != nullptr ? *status : ignored;
  failed = 0;
  if (table_ != nullptr || setup.output_manager == nullptr) return 0;
  set_fit_titles(setup, kind == 1);
  const size_t p = setup.parameters.size();
  values_.assign(p, 0.0);
  std::vector<TextObject> labels;
  std::vector<const char*> names;
  std::vector<char> letters;
  std::vector<void*> addresses;
  // The grid's rows have no iteration number.
  if (kind == 1) {
    labels.push_back(host_text_msg(kProcCatalogue, proc_msg::kIterHeader));
    names.push_back("Iter");
    letters.push_back('d');
    addresses.push_back(&iteration_);
  }
  for (size_t k = 0; k < p; ++k) {
    labels.push_back(host_text_new(setup.parameters[k].name.c_str(), -1));
    names.push_back(setup.parameters[k].name.c_str());
    letters.push_back('g');
    addresses.push_back(&values_[k]);
  }
  // The objective's label: weighted, a loss of the program's own, or both.
  const int32_t objective_label =
      setup.has_weight ? (setup.has_loss ? proc_msg::kWeightedObjectiveLabel : proc_msg::kWeightedSsLabel)
                       : (setup.has_loss ? proc_msg::kObjectiveLabel : proc_msg::kSsLabel);
  labels.push_back(host_text_msg(kProcCatalogue, objective_label));
  names.push_back("SSE");
  letters.push_back('g');
  addresses.push_back(&objective_);
  letters.push_back('\0');
  // Grid rows and iteration rows: one table name, labelled apart.
  TableSpec spec{
      host_text_msg(kProcCatalogue, kind == 1 ? proc_msg::kIterationHistoryTitle : proc_msg::kGridSearchTitle),
      "IterHistory",
      labels.data(),
      names.data(),
      letters.data(),
      addresses.data(),
      static_cast<int32_t>(labels.size()),
      streaming,
      rows,
      &failed};
  table_ = create_table_from_spec(&spec, setup.output_manager);
  // A table left out of the output by name is no failure: its rows go nowhere.
  if (table_ == nullptr) return failed == OBJ_STATUS_SUPPRESSED ? 0 : 1;
  manager_ = setup.output_manager;
  AttrSlot out[3] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table_),
                     attr_string(ATTR_TEMPLATE, host_text_new("mekt.dorv.IterHistory", -1))};
  const int32_t st = send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, 3, out);
  if (st < 0) {
    host_msg_report_status(0, st);
    failed = st;
    // Closed, the table not shown is freed by the host.
    send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
    table_ = nullptr;
    return 1;
  }
  rendered_ = out[0].value.handle;
  return 0;
}

int32_t IterationTable::add_row(int32_t iteration, const double* params, double objective) {
  if (table_ == nullptr) return 0;
  iteration_ = iteration;
  for (size_t k = 0; k < values_.size(); ++k) values_[k] = params[k];
  objective_ = objective;
  const int32_t st = send_object_message(table_, nullptr, MSG_ADD_ROW, 0, nullptr);
  if (st < 0) {
    host_msg_report_status(0, st);
    return 1;
  }
  return 0;
}

int32_t IterationTable::close() {
  if (table_ == nullptr) return 0;
  send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
  if (rendered_ != nullptr) {
    AttrSlot release = attr_handle(ATTR_POSITIONAL, rendered_);
    send_object_message(manager_, nullptr, MSG_RELEASE_OUTPUT, 1, &release);
  }
  table_ = rendered_ = nullptr;
  return 0;
}

namespace {

// The iteration report: the history table's own report, then the OUTEST= row.
struct Reporter {
  StepRun* run;
  IterationReport table_report;
  void* table_user;
  // The last iterate the optimiser reported (where an interrupted run ends).
  std::vector<double> last_params;
  int32_t last_iteration = 0;
};

void report_iteration(void* user, int32_t iteration, const double* params, int32_t p, double objective) {
  auto* r = static_cast<Reporter*>(user);
  StepRun& run = *r->run;
  r->last_params.assign(params, params + p);
  r->last_iteration = iteration;
  run.iter_cell = iteration;
  run.sse_cell = objective;
  run.last_objective = objective;
  if (run.options.noitprint) return;
  if (!run.noprint && r->table_report != nullptr) r->table_report(r->table_user, iteration, params, p, objective);
  write_outest_row(run, "ITER", proc_msg::kStatusIterating, iteration, objective, params);
}

// Why the optimiser stopped short of convergence (printing only). A run that
// stopped on a failed step or at the iteration limit counts the iterations
// it completed, not the one it could not finish.
void report_not_converged(const StepSetup& run, FitResults& results) {
  if (results.status == OPTIM_NO_PROGRESS || results.status == OPTIM_ITERATION_LIMIT)
    results.iterations = std::max(results.iterations - 1, 0);
  if (run.noprint) return;
  const auto p = static_cast<int64_t>(run.parameters.size());
  if (results.obs_used < p)
    put_listing_note(run, proc_msg::kTooFewObservationsUsed, static_cast<int64_t>(results.obs_used), p);
  switch (results.status) {
    case OPTIM_NO_PROGRESS: put_listing_note(run, proc_msg::kStoppedStepFailed); break;
    case OPTIM_INFEASIBLE_START: put_listing_note(run, proc_msg::kNoFeasibleStart); break;
    case OPTIM_NO_USABLE_STEP: put_listing_note(run, proc_msg::kStoppedNoReduction); break;
    case OPTIM_ITERATION_LIMIT: put_listing_note(run, proc_msg::kStoppedAtMaxiter); break;
    default: break;
  }
  // Why NEWTON could not get on: its step leaves out parameters along which
  // the objective still changes.
  if (!results.hessian_left_out.empty()) {
    std::string names;
    for (const std::int32_t a : results.hessian_left_out) {
      if (a < 0 || a >= static_cast<std::int32_t>(run.parameters.size())) continue;
      names += (names.empty() ? "" : ", ") + run.parameters[static_cast<std::size_t>(a)].name;
    }
    put_listing_note(run, proc_msg::kHessianLeavesOut, names.c_str());
  }
}

}  // namespace

// Status and reason of the fit, first rule that holds: not converged (3);
// warnings in this group or in the set-up (2); a questionable fit, with
// aliased parameters or a residual sum of squares above the total (1);
// otherwise 0.
ConvergenceVerdict convergence_verdict(const StepRun& run, const FitResults& results) {
  if (!results.converged) return {3, proc_msg::kNotConverged};
  const bool by = run.by_var_count > 0;
  if (run.group_rc >= 4) return {2, by ? proc_msg::kGroupWarnings : proc_msg::kStepWarnings};
  if (run.setup_rc >= 4) return {2, by ? proc_msg::kSetupWarnings : proc_msg::kStepWarnings};
  // Relative to the total, as the analysis of variance takes them
  // (inference.cpp): an exact fit's SSE is 0, a difference within SINGULAR=
  // of the total 0.
  const double total = results.sum_wy2;
  double sse = results.sse;
  if (std::fabs(sse) < exact_fit_floor(results.exact_fit_total())) sse = 0;
  double d = total - sse;
  if (std::fabs(d) < run.options.tolerance * total) d = 0;
  const auto p = static_cast<int32_t>(results.estimates.size());
  if (results.rank < p || d < 0) return {1, proc_msg::kFitQuestionable};
  return {0, proc_msg::kConverged};
}

int32_t write_convergence_status(const StepRun& run, const FitResults& results) {
  if (run.noprint || run.output_manager == nullptr) return 0;
  const ConvergenceVerdict verdict = convergence_verdict(run, results);
  int32_t status = verdict.status;
  char reason[256];
  int32_t n = host_msg_text(reason, sizeof reason - 1, kProcCatalogue, verdict.reason);
  n = std::clamp<int32_t>(n, 0, sizeof reason - 1);
  reason[n] = '\0';
  int32_t st = 0;
  OutputObject* table = create_output_object(run.output_manager,
                                             {.label = host_text_msg(kProcCatalogue, proc_msg::kConvergenceStatusTitle),
                                              .name = host_text_new("ConvergenceStatus", -1),
                                              .row_count = 1});
  if (table == nullptr) return 1;
  int32_t bad = 0;
  if (add_table_column(table, host_text_new("Status", -1), "Status", "d", &status) != 0 ||
      add_table_column(table, host_text_new("Reason", -1), "Reason", "l", reason) != 0)
    bad = 1;
  OutputObject* rendered = nullptr;
  if (bad == 0 && (st = send_object_message(table, nullptr, MSG_END_COLUMNS, 0, nullptr)) >= 0) {
    AttrSlot out[3] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table),
                       attr_string(ATTR_TEMPLATE, host_text_new("mekt.dorv.ConvergenceStatus", -1))};
    st = send_object_message(run.output_manager, nullptr, MSG_OUTPUT_OBJECT, 3, out);
    if (st >= 0) rendered = out[0].value.handle;
  }
  if (st >= 0 && bad == 0) st = send_object_message(table, nullptr, MSG_ADD_ROW, 0, nullptr);
  if (st < 0) {
    host_msg_report_status(0, st);
    bad = 1;
  }
  send_object_message(table, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
  if (rendered != nullptr) {
    AttrSlot release = attr_handle(ATTR_POSITIONAL, rendered);
    send_object_message(run.output_manager, nullptr, MSG_RELEASE_OUTPUT, 1, &release);
  }
  return bad;
}

namespace {

// The fit's request from the set-up: options, parameters and their starting
// values (the parameters' current values), bounds, what the program defines.
FitRequest fit_request_of(StepRun& run) {
  FitRequest request;
  request.options = run.options;
  for (const StepParameter& p : run.parameters) {
    request.names.push_back(p.name);
    request.labels.emplace_back(symbol_label(p.symbol));
    request.start.push_back(*p.symbol->value);
  }
  request.bounds = run.bounds;
  request.has_weight = run.has_weight;
  request.has_loss = run.has_loss;
  request.iter_cell = &run.iter_cell;
  request.save_requested = run.proc != nullptr && run.proc->save;
  // The symbol's read mark says whether any statement reads _ITER_ (an
  // array's read marks its elements); walking the statements would make a
  // host record for each of them on every fit.
  if (const HostSymbol* iter = host_sym_find("_ITER_", 6, &run.program); iter != nullptr)
    request.program_reads_iter = (iter->flags2 & kSymRead) != 0;
  return request;
}

// The fit could not compute its objective at its starting values: the log
// says why when the scale of the data is the cause.
void report_failed_fit(ModelSource& source, const FitRequest& request, const FitResults& results) {
  std::int32_t message = proc_msg::kStartNotEvaluated;
  if (results.scale_fault == 'u') {
    message = proc_msg::kSquaresUnderflow;
  } else {
    source.set_notes(false);
    if (values_overflow(source, request.start.data(), static_cast<std::int32_t>(request.start.size())))
      message = proc_msg::kStartResidualsOverflow;
  }
  host_msg_put(kProcCatalogue, message);
}

// What the log says of a fit, with or without printed tables; a covariance
// that is not positive semidefinite is a warning of the group.
void log_fit_notes(StepRun& run, ModelSource& source, FitResults& results) {
  report_execution_errors(run, source, results);
  if (results.constrained_inverse_refused) host_msg_put(kProcCatalogue, proc_msg::kCovarianceUnderBoundsFailed);
  if (results.ss[0] < 0) host_msg_put(kProcCatalogue, proc_msg::kNegativeModelSs);
  if (results.rank < static_cast<int32_t>(results.estimates.size()))
    host_msg_put(kProcCatalogue, proc_msg::kEstimatesNotUnique);
  if (results.covariance_not_psd) {
    host_msg_put(kProcCatalogue, proc_msg::kCovarianceNotPsd);
    run.group_rc.raise(RC_WARNING);
  }
}

// OUTEST=: the estimates (the last iterate when not converged: an ITER row
// with its iteration number, or with SAVE a FINAL row without one).
void write_outest_estimates(StepRun& run, const FitResults& results) {
  if (outest_of_step(run) == nullptr) return;
  if (results.converged)
    write_outest_row(run, "FINAL", proc_msg::kStatusConverged, INT32_MIN, results.sse, results.estimates.data());
  else if (run.proc != nullptr && run.proc->save)
    write_outest_row(run, "FINAL", proc_msg::kStatusUnconverged, INT32_MIN, results.sse, results.estimates.data());
  else
    write_outest_row(run, "ITER", proc_msg::kStatusUnconverged, results.iterations, results.sse,
                     results.estimates.data());
}

// OUTEST=: the covariance of the estimates.
void write_outest_covariance(StepRun& run, const FitResults& results) {
  if (outest_of_step(run) == nullptr) return;
  const size_t p = results.estimates.size();
  if (results.inverse.size() != p * p) return;
  // Missing for an aliased parameter and for a negative variance (which
  // makes the parameter aliased for the rows after it).
  std::vector<char> pivot = results.pivot;
  pivot.resize(p, '0');
  const std::vector<double> rows = covariance_rows(results, pivot);
  for (size_t i = 0; i < p; ++i)
    write_outest_row(run, "COVB", 0, INT32_MIN, results.sse, rows.data() + i * p, run.parameters[i].name.c_str());
}

// After the fit: its status, the analyses, the result tables, ESTIMATE and
// CONTRAST (when it converged) and the OUTEST= rows, each raising the
// group's code for its warnings.
void report_fit(StepRun& run, const FitRequest& request, FitResults& results) {
  // A fit that did not converge still has its estimates, their covariance,
  // the status table and the result tables, and is a warning.
  if (!results.converged) report_not_converged(run, results);
  write_outest_estimates(run, results);
  if (results.converged) {
    host_msg_put(kProcCatalogue, proc_msg::kConverged);
  } else {
    host_msg_put(kProcCatalogue, proc_msg::kNotConverged);
    run.group_rc.raise(RC_WARNING);
  }
  if (write_convergence_status(run, results) != 0) run.group_rc.raise(RC_WARNING);
  // The step's analyses of the fit, in their order (analyses.h).
  run.analyses.after_fit(run, results);
  if (!run.noprint && print_fit_results(run.output_manager, request, results, run.dependent_name, run.has_weight,
                                        bootstrap_results_of_group(run)) != 0)
    run.group_rc.raise(RC_WARNING);
  // Estimates that are not unique and a negative model sum of squares are
  // warnings, printed or not.
  if (results.ss[0] < 0 || results.rank < static_cast<int32_t>(results.estimates.size()))
    run.group_rc.raise(RC_WARNING);
  // ESTIMATE and CONTRAST test hypotheses at the estimates: only after a fit
  // that converged.
  if (results.converged) run.group_rc.raise(print_additional_estimates(run, results));
  write_outest_covariance(run, results);
}

}  // namespace

int32_t run_estimation(StepRun& run, ModelSource& source) {
  FitRequest request = fit_request_of(run);
  IterationHistory history;
  set_fit_titles(run, true);
  if (!run.noprint) history.install(request, run.output_manager);
  if (!run.noprint) request.output_manager = run.output_manager;
  Reporter reporter{&run, request.report, request.report_user};
  request.report = &report_iteration;
  request.report_user = &reporter;
  run.iter_cell = 0;

  FitResults results;
  run.optimizer_running = true;
  int32_t rc = 0;
  try {
    // The optimiser's recovery point is inside the fit: an interrupt of its
    // run ends the run (status 3) and the group goes on from the last
    // iterate. An interrupt elsewhere in the fit (its final pass) reaches
    // the step's recovery point.
    rc = fit_model(request, source, results);
  } catch (const StepInterrupt&) {
    run.optimizer_running = false;
    history.finish();
    throw;
  }
  run.optimizer_running = false;
  history.finish();
  // The program stopped the step during the fit: nothing is estimated.
  if (run.fatal_execution != 0) {
    run.group_rc.raise(RC_SETUP_FAILED);
    return 1;
  }
  if (rc != 0 && results.work_memory_missing > 0) {
    // Not the starting values' fault: the optimiser could not be set up for
    // want of memory, said as such, with what the parameters and the BOUNDS
    // comparisons would take.
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    host_msg_put(kProcCatalogue, proc_msg::kFitWorkNoMemory, static_cast<int64_t>(request.start.size()),
                 static_cast<int64_t>(request.bounds.size()), (results.work_memory_missing + 500000) / 1000000);
    run.group_rc.raise(RC_SETUP_FAILED);
    return 1;
  }
  if (rc != 0) {
    report_failed_fit(source, request, results);
    run.group_rc.raise(RC_WARNING);
    return 1;
  }
  for (size_t k = 0; k < run.parameters.size() && k < results.estimates.size(); ++k)
    *run.parameters[k].symbol->value = results.estimates[k];
  run.last_objective = results.objective;
  log_fit_notes(run, source, results);
  report_fit(run, request, results);
  // A start that no step could leave estimated nothing.
  return results.status == OPTIM_INFEASIBLE_START || results.status == OPTIM_FIRST_EVALUATION_FAILED ? 1 : 0;
}

}  // namespace kovdorv
