// Estimation of one BY group: the fit from the chosen start with the
// iteration history (grid rows come from the grid search), OUTEST= rows for
// the iterations, the estimates and the covariance of the estimates, and the
// result tables.
#include <cmath>
#include <string>
#include <vector>

#include "module/host/dataset_records.h"
#include "module/host/host_services.h"
#include "module/host/output.h"
#include "module/proc/estimation.h"
#include "module/proc/grid.h"
#include "module/proc/step_run.h"

#include "module/proc/tables.h"

namespace kovdorv {

int32_t IterationTable::open(StepRun& run, int32_t kind) {
  if (table_ != nullptr || run.output_manager == nullptr) return 0;
  const size_t p = run.parameters.size();
  values_.assign(p, 0.0);
  std::vector<TextObject> labels;
  std::vector<const char*> names;
  std::vector<char> letters;
  std::vector<void*> addresses;
  labels.push_back(host_text_msg(305, 48));
  names.push_back("Iter");
  letters.push_back('d');
  addresses.push_back(&iteration_);
  for (size_t k = 0; k < p; ++k) {
    labels.push_back(host_text_new(run.parameters[k].name.c_str(), -1));
    names.push_back(run.parameters[k].name.c_str());
    letters.push_back('g');
    addresses.push_back(&values_[k]);
  }
  labels.push_back(host_text_msg(305, kind == 1 && run.has_loss ? 34 : 32));
  names.push_back(run.has_loss ? "Objective" : "Sse");
  letters.push_back('g');
  addresses.push_back(&objective_);
  letters.push_back('\0');
  // Grid rows and iteration rows go to tables of their own names.
  TableSpec spec{host_text_msg(305, kind == 1 ? 52 : 53), kind == 1 ? "IterHistory" : "Grid", labels.data(),
                 names.data(), letters.data(), addresses.data(), static_cast<int32_t>(labels.size())};
  table_ = create_table_from_spec(&spec, run.output_manager);
  if (table_ == nullptr) return 1;
  manager_ = run.output_manager;
  AttrSlot out[3] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table_),
                     attr_string(ATTR_TEMPLATE, host_text_new("mekt.dorv.IterHistory", -1))};
  const int32_t st = send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, 3, out);
  if (st < 0) {
    host_msg_report_status(0, st);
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

int32_t IterationTable::close(StepRun&) {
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
};

void report_iteration(void* user, int32_t iteration, const double* params, int32_t p, double objective) {
  auto* r = static_cast<Reporter*>(user);
  StepRun& run = *r->run;
  run.iter_cell = iteration;
  run.sse_cell = objective;
  run.last_objective = objective;
  if (run.options.noitprint) return;
  if (!run.noprint && r->table_report != nullptr) r->table_report(r->table_user, iteration, params, p, objective);
  write_outest_row(run, "ITER", 78, iteration, objective, params);
}

}  // namespace

int32_t run_estimation(StepRun& run, ModelSource& source) {
  FitRequest request;
  request.options = run.options;
  for (const StepParameter& p : run.parameters) {
    request.names.push_back(p.name);
    request.start.push_back(*p.symbol->value);
  }
  request.bounds = run.bounds;
  IterationHistory history;
  if (!run.noprint) history.install(request, run.output_manager);
  Reporter reporter{&run, request.report, request.report_user};
  request.report = &report_iteration;
  request.report_user = &reporter;
  run.iter_cell = 0;

  FitResults results;
  run.optimizer_running = true;
  int32_t rc = 0;
  try {
    rc = fit_model(request, source, results);
  } catch (const StepInterrupt&) {
    // The optimiser run ends at the interrupt, as a run that did not converge.
    run.optimizer_running = false;
    history.finish();
    host_msg_put(305, 5);
    run.group_rc = combine_rc4(run.group_rc);
    return 1;
  }
  run.optimizer_running = false;
  history.finish();
  if (rc != 0) {
    host_msg_put(305, 19);
    run.group_rc = combine_rc4(run.group_rc);
    return 1;
  }
  for (size_t k = 0; k < run.parameters.size() && k < results.estimates.size(); ++k)
    *run.parameters[k].symbol->value = results.estimates[k];
  run.last_objective = results.sse;
  issue_convergence_notes(results);
  if (!results.converged) run.group_rc = combine_rc4(run.group_rc);
  if (!run.noprint &&
      print_fit_results(run.output_manager, request, results, run.dependent_name, run.has_weight) != 0)
    run.group_rc = combine_rc4(run.group_rc);

  // OUTEST=: the estimates, then the covariance of the estimates.
  if (run.outest_writer != nullptr) {
    if (results.converged)
      write_outest_row(run, "FINAL", 74, INT32_MIN, results.sse, results.estimates.data());
    else
      write_outest_row(run, "ITER", 79, results.iterations, results.sse, results.estimates.data());
    const size_t p = results.estimates.size();
    if (results.inverse.size() == p * p) {
      std::vector<double> row(p);
      for (size_t i = 0; i < p; ++i) {
        for (size_t j = 0; j < p; ++j) row[j] = results.s2 * results.inverse[i * p + j];
        write_outest_row(run, "COVB", 0, INT32_MIN, results.sse, row.data(), run.parameters[i].name.c_str());
      }
    }
  }
  return 0;
}

}  // namespace kovdorv
