// The procedure entry: one call per procedure step. It parses and sets up
// the step, installs the interrupt handler, loads the host extensions the
// requests need, runs the BY-group loop over the input data set (starting
// values, estimation, OUTEST= rows), closes the output data sets and hands
// the step's return code to the host. The termination callback releases what
// outlives the entry; the interrupt handler unwinds to the innermost recovery
// point that is armed.
#include <cstring>
#include <memory>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/abi/image.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/host/call_context.h"
#include "module/host/kernel_calls.h"
#include "module/proc/additional_estimates.h"
#include "module/proc/analyses.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/bounds.h"
#include "module/proc/derivative_check.h"
#include "module/proc/estimation.h"
#include "module/proc/front_end.h"
#include "module/proc/graphs_run.h"
#include "module/proc/grid.h"
#include "module/proc/model_source.h"
#include "module/proc/outest.h"
#include "module/proc/plot_request.h"
#include "module/proc/profile_run.h"
#include "module/proc/program_setup.h"
#include "module/proc/requests.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

// What outlives the entry until the host's termination callback: the
// compiled program and the extension handles. It lives on the heap, never in
// the entry's frame, because the host may call the callback after the entry
// has returned.
struct StepLeftovers {
  ProgramContext program{};
  bool program_live = false;
  StepExtensions extensions;
};

StepRun* g_run = nullptr;                    // the running step (one thread runs a step)
std::unique_ptr<StepLeftovers> g_leftovers;  // released by the termination callback

void release_on_termination() {
  std::unique_ptr<StepLeftovers> left = std::move(g_leftovers);
  if (left == nullptr) return;
  // Objects made from the extensions belong to the analyses that made them
  // and are released there; the handles go here, in loading order.
  StepExtensions& e = left->extensions;
  release_extensions({&e.refit, &e.record_store, &e.solver, &e.bootstrap_stats, &e.table});
  if (left->program_live) host_code_free(&left->program);
}

int32_t handle_interrupt(void*, void*, void*, void*) {
  // Every recovery point of the procedure is a catch of StepInterrupt, and
  // the handler is installed only while the entry's own catch is in place:
  // the innermost recovery point on the stack (the program's, the
  // optimiser's, or the entry's) takes the interrupt.
  throw StepInterrupt{1};
}

// The step's output manager; `failed` when the host refused to make it.
OutputObject* create_output_manager(bool& failed) {
  failed = false;
  OutputObject* root = nullptr;
  if (host_kernel_root_object(&root, owner_handle()) < 0 || root == nullptr) return nullptr;
  int32_t status = 0;
  OutputObject* manager = create_output_object(root, {.kind = "manager", .at_end = false}, &status);
  if (status < 0) {
    // A failed host status is reported, and the step fails with a code of
    // its own rather than the status.
    failed = true;
    return nullptr;
  }
  if (manager != nullptr) {
    AttrSlot title[5] = {attr_empty(), attr_int(ATTR_TITLE_LINE, 1), attr_bool(ATTR_TITLE_FLAG, true),
                         attr_int(ATTR_POSITION, -1),
                         attr_string(ATTR_TEXT, host_text_msg(kProcCatalogue, proc_msg::kProcedureTitle))};
    send_object_message(manager, nullptr, MSG_SET_TITLE, 5, title);
    send_object_message(manager, nullptr, MSG_CLEAR_TITLES, 0, nullptr);
  }
  return manager;
}

// Loads the extensions of the requests, in their fixed order; the first that
// cannot be loaded ends the step (its request named in the message).
int32_t load_step_extensions(const AnalysisRequests& requests, StepExtensions& ext) {
  struct Load {
    bool wanted;
    const char16_t* name;
    const char* request;
    HostExtension** handle;
  };
  const bool refits = requests.profile || requests.bootstrap;
  const char* refit_request = requests.profile ? "PROFILE" : "BOOTSTRAP";
  const char* solver_request = requests.bias           ? "BIAS"
                               : requests.dorvmeasures ? "DORVMEASURES"
                               : requests.plots        ? "PLOTS"
                               : requests.second_order ? "OUTPUT"
                               : requests.profile      ? "PROFILE"
                                                       : "BOOTSTRAP";
  const Load loads[] = {
      {refits, u"qzmarn", refit_request, &ext.refit},
      {refits, u"qzoul", refit_request, &ext.record_store},
      {requests.bias || requests.dorvmeasures || requests.plots || requests.second_order || refits, u"qzhept",
       solver_request, &ext.solver},
      {requests.bootstrap, u"qzvirdo", "BOOTSTRAP", &ext.bootstrap_stats},
      {requests.bootstrap, u"qzelm", "BOOTSTRAP", &ext.table},
  };
  for (const Load& l : loads) {
    if (!l.wanted) continue;
    *l.handle = load_extension(l.name);
    if (*l.handle != nullptr) continue;
    std::string name;
    for (const char16_t* c = l.name; *c != 0; ++c) name += static_cast<char>(*c);
    host_msg_put(kProcCatalogue, proc_msg::kExtensionMissing, static_cast<int64_t>(std::strlen(l.request)), l.request,
                 static_cast<int64_t>(name.size()), name.c_str());
    return RC_SETUP_FAILED;
  }
  return 0;
}

// PROFILE and BOOTSTRAP refit the program's text: without a text they can
// refit, both are off for the step, and a text that a WHERE or FORMAT
// statement alters is a warning (the front end said why).
void switch_off_refits_without_text(StepRun& run) {
  if (run.refit_text == RefitText::kUsable) return;
  run.profile_off = run.bootstrap_off = true;
  if (run.refit_text == RefitText::kAltered) run.rc.raise(RC_WARNING);
}

// Start-up: front end, set-up, special variables, output data sets,
// extensions and the set-up of the optional analyses. The first failure ends
// the step with its code; nothing after it runs on what it failed to make.
int32_t start_step(StepRun& run, StepExtensions& ext) {
  bool manager_failed = false;
  run.output_manager = create_output_manager(manager_failed);
  if (manager_failed) return RC_NO_MEMORY;
  if (parse_statements(run) != 0) {
    // A data set that could not be read for want of memory: the host has
    // said so and set the memory error's code, which stays the step's.
    return host_rc_set(0, 0) == RC_NO_MEMORY ? RC_NO_MEMORY : RC_STATEMENT_ERROR;
  }
  switch_off_refits_without_text(run);
  if (const int32_t code = setup_run(run); code != 0) {
    // PDATA= faults (1008, or 108 with BY variables) and a second PDATA=
    // (3000) keep their own codes; every other failure is a set-up failure.
    return code == 1 ? RC_SETUP_FAILED : code;
  }
  if (const int32_t code = setup_additional_estimates(run); code != 0) return code;
  if (setup_bounds(run) != 0) return RC_SETUP_FAILED;
  if (bind_special_variables(run) != 0) return RC_SETUP_FAILED;
  if (run.input_set == nullptr) {
    host_msg_put(kProcCatalogue, proc_msg::kNoDataSet);
    return RC_SETUP_FAILED;
  }
  if (run.proc->outest.given && run.proc->outest.data_set != nullptr) {
    run.outest_set = run.proc->outest.data_set;
    if (create_outest_data_set(run) != 0) return RC_NO_MEMORY;
  }
  if (create_output_data_set(run) != 0) return RC_NO_MEMORY;
  check_fit_graph_options(run);
  const AnalysisRequests requests = analysis_requests(run);
  if (const int32_t code = load_step_extensions(requests, ext); code != 0) return code;
  run.curvature_solver.holder.extension = static_cast<SolverExtension*>(ext.solver);
  run.extensions = &ext;
  run.refit_extension = ext.refit;
  run.record_store_extension = ext.record_store;
  if (const int32_t code = refuse_unbuilt_requests(run); code != 0) return code;
  // A failed set-up of PROFILE or BOOTSTRAP output switches that analysis
  // off; the fit goes on.
  if (requests.profile && !run.profile_off && setup_profile(run) != 0) run.profile_off = true;
  if (requests.bootstrap && !run.bootstrap_off && setup_bootstrap_output(run) != 0) run.bootstrap_off = true;
  // Switched off by WHERE or FORMAT, with a warning, while the fit goes on:
  // their data sets are written without rows.
  if (run.refit_text == RefitText::kAltered) {
    if (requests.profile) write_profile_data_set_without_rows(run);
    if (requests.bootstrap) write_boot_data_set_without_rows(run);
  }
  return 0;
}

// Whether the current BY group has an observation (a data set without BY
// variables and without rows is one group without any).
bool group_has_observations(const StepRun& run) {
  IoControl io = make_io_control(run.input_set);
  const bool any = host_ds_stream_read(&io) != nullptr;
  host_ds_rewind(run.input_set, kRewindByGroup);
  return any;
}

void run_by_groups(StepRun& run, ModelSource& source) {
  run.setup_rc = run.rc;
  int32_t estimated = 0;
  bool observations = false;
  int32_t more = host_ds_next_by_group(run.input_set, 0);
  for (; more > 0; more = host_ds_next_by_group(run.input_set, run.rc)) {
    run.group_rc = ReturnCode{};
    run.execution_note_count = 0;
    run.outest_position = 0;
    host_ds_rewind(run.input_set, kRewindByGroup);
    host_ds_attr(run.input_set, kAttrInputPosition, &run.outest_position);
    if (!run.noprint && run.output_manager != nullptr)
      send_object_message(run.output_manager, nullptr, MSG_CLEAR_TITLES, 0, nullptr);
    // A group whose grid search fails is not estimated and gets no OUTPUT= rows.
    const bool any = group_has_observations(run);
    observations = observations || any;
    if (any && search_grid(run, source) == 0) {
      check_derivatives(run);
      if (run_estimation(run, source) == 0) ++estimated;
      write_output_rows(run);
    }
    run.rc.raise(run.group_rc);
    ++run.by_group_count;
    // Refits stopped by an interrupt: the group's output is written, and
    // the step ends as interrupted.
    if (run.refits_interrupted) throw StepInterrupt{1};
  }
  // The BY groups could not be formed (a data set not sorted by the BY
  // variables): the host said why, and the step fails.
  if (more < 0) {
    run.rc.raise(RC_SETUP_FAILED);
  } else if (estimated == 0) {
    // A step that estimated nothing failed: for want of data, or each
    // group for the reason its own messages gave.
    host_msg_put(kProcCatalogue, observations ? proc_msg::kNothingEstimated : proc_msg::kNoObservationsRead);
    run.rc.raise(RC_SETUP_FAILED);
  }
}

}  // namespace

StepRun* current_step_run() { return g_run; }

int32_t run_procedure() {
  // The leftovers of an earlier step whose host never called the callback.
  release_on_termination();
  StepRun run;
  g_run = &run;
  g_leftovers = std::make_unique<StepLeftovers>();
  init_call_context();
  host_handler_register_term(&release_on_termination);
  // The handler is installed only inside the entry's recovery point, so an
  // interrupt at any moment of the step has somewhere to go: during start-up
  // and the BY-group loop it ends the step with 1012.
  bool interrupted = false;
  host_handler_install(handler_owner(), HANDLER_KIND_INTERRUPT, &handle_interrupt);
  try {
    if (const int32_t code = start_step(run, g_leftovers->extensions); code != 0) {
      run.rc.raise(code);
    } else {
      ModelSource source(run);
      run_by_groups(run, source);
    }
  } catch (const StepInterrupt&) {
    interrupted = true;
  }
  host_handler_remove(handler_owner(), HANDLER_KIND_INTERRUPT);
  host_handler_release(&handle_interrupt);
  if (interrupted) {
    host_msg_put(kProcCatalogue, proc_msg::kInterrupted);
    run.rc.raise(RC_SETUP_FAILED);
  }
  // The output data sets are closed on every path, also after an interrupt.
  if (run.outest_writer != nullptr) host_ds_close(run.outest_writer);
  run.outest_writer = nullptr;
  close_output_data_sets(run);
  // The compiled program stays for the termination callback.
  g_leftovers->program = run.program;
  g_leftovers->program_live = run.program.host != nullptr;
  g_run = nullptr;
  return host_rc_set(run.rc, 0);
}

}  // namespace kovdorv
