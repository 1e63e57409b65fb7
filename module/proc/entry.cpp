// The procedure entry: one call per procedure step. It parses and sets up
// the step, installs the interrupt handler, loads the host extensions the
// requests need, runs the BY-group loop over the input data set (starting
// values, estimation, the analyses after it), ends the step's analyses and
// hands the step's return code to the host. The termination callback releases what
// outlives the entry; the interrupt handler unwinds to the innermost recovery
// point that is armed.
#include <memory>
#include <new>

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
#include "module/proc/bounds.h"
#include "module/proc/derivative_check.h"
#include "module/proc/estimation.h"
#include "module/proc/front_end.h"
#include "module/proc/grid.h"
#include "module/proc/model_source.h"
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

// Start-up: front end, the options, the step's analyses made from them,
// the set-up, special variables, the analyses' data sets, extensions and
// the analyses' own set-up. The first failure ends the step with its code;
// nothing after it runs on what it failed to make.
int32_t start_step(StepRun& run, StepExtensions& ext) {
  bool manager_failed = false;
  run.output_manager = create_output_manager(manager_failed);
  if (manager_failed) return RC_NO_MEMORY;
  if (parse_statements(run) != 0) {
    // A data set that could not be read for want of memory: the host has
    // said so and set the memory error's code, which stays the step's.
    return host_rc_set(0, 0) == RC_NO_MEMORY ? RC_NO_MEMORY : RC_STATEMENT_ERROR;
  }
  if (const int32_t code = setup_options(run); code != 0) return code;
  run.analyses = step_analyses(run);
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
  // OUTEST= and OUTPUT= are made (a failure ends the step), the options of
  // the graphs checked.
  if (const int32_t code = run.analyses.open(run); code != 0) return code;
  if (const int32_t code = load_step_extensions(run, ext); code != 0) return code;
  run.curvature_solver.holder.extension = static_cast<SolverExtension*>(ext.solver);
  if (const int32_t code = refuse_unbuilt_requests(run); code != 0) return code;
  // A failed set-up of PROFILE or BOOTSTRAP switches that analysis off; the
  // fit goes on.
  run.analyses.set_up(run, ext);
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
      run.analyses.after_estimation(run);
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
  // Memory that runs out anywhere in the step is the step's memory error:
  // message 8 and return code 1016, the analyses still ended (their data
  // sets closed), and no exception leaves the entry.
  try {
    g_leftovers = std::make_unique<StepLeftovers>();
  } catch (const std::bad_alloc&) {
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    return host_rc_set(RC_NO_MEMORY, 0);
  }
  StepRun run;
  g_run = &run;
  const int32_t context = init_call_context();
  host_handler_register_term(&release_on_termination);
  // The handler is installed only inside the entry's recovery point, so an
  // interrupt at any moment of the step has somewhere to go: during start-up
  // and the BY-group loop it ends the step with 1012.
  bool interrupted = false, out_of_memory = false;
  host_handler_install(handler_owner(), HANDLER_KIND_INTERRUPT, &handle_interrupt);
  try {
    if (context == RC_NO_MEMORY) {
      out_of_memory = true;  // no call record: nothing of the step starts
    } else if (context != 0) {
      run.rc.raise(context);
    } else if (const int32_t code = start_step(run, g_leftovers->extensions); code != 0) {
      run.rc.raise(code);
    } else {
      ModelSource source(run);
      run_by_groups(run, source);
    }
  } catch (const StepInterrupt&) {
    interrupted = true;
  } catch (const std::bad_alloc&) {
    out_of_memory = true;
  }
  host_handler_remove(handler_owner(), HANDLER_KIND_INTERRUPT);
  host_handler_release(&handle_interrupt);
  if (interrupted) {
    host_msg_put(kProcCatalogue, proc_msg::kInterrupted);
    run.rc.raise(RC_SETUP_FAILED);
  }
  if (out_of_memory) {
    host_msg_put(kProcCatalogue, proc_msg::kResourceUnavailable);
    run.rc.raise(RC_NO_MEMORY);
  }
  // The analyses end on every path, also after an interrupt: their data
  // sets closed, BOOTSTRAP's seed published.
  run.analyses.end_step(run);
  release_id_list(run);
  // The compiled program stays for the termination callback.
  g_leftovers->program = run.program;
  g_leftovers->program_live = run.program.host != nullptr;
  g_run = nullptr;
  return host_rc_set(run.rc, 0);
}

}  // namespace kovdorv
