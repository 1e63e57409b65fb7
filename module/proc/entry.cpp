// The procedure entry: one call per procedure step. It parses and sets up
// the step, installs the interrupt handler, runs the BY-group loop over the
// input data set (starting values, estimation, OUTEST= rows), closes the
// output data sets and hands the step's return code to the host. The
// termination callback releases what outlives the entry; the interrupt
// handler unwinds to the innermost recovery point that is armed.
#include <cstring>
#include <string>

#include "module/host/call_context.h"
#include "module/host/host_globals.h"
#include "module/host/host_services.h"
#include "module/host/image.h"
#include "module/host/kernel_calls.h"
#include "module/host/output.h"
#include "module/host/output_records.h"
#include "module/proc/estimation.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

StepRun* g_run = nullptr;            // the running step (one thread runs a step)
ProgramContext* g_program = nullptr; // outlives the entry until the termination callback
bool g_program_live = false;

void release_on_termination() {
  if (g_program_live && g_program != nullptr) host_code_free(g_program);
  g_program_live = false;
  delete g_program;
  g_program = nullptr;
}

int32_t handle_interrupt(void*, void*, void*, void*) {
  // Every recovery point of the procedure is a catch of StepInterrupt: the
  // innermost one that is armed (the program's, the optimiser's, the entry's)
  // takes it.
  throw StepInterrupt{1};
}

OutputObject* create_output_manager() {
  OutputObject* root = nullptr;
  if (host_kernel_root_object(&root, owner_handle()) < 0 || root == nullptr) return nullptr;
  AttrSlot slots[3] = {attr_text(ATTR_DESTINATION, "yom", 3), attr_text(ATTR_OBJECT_KIND, "manager", 7),
                       attr_handle(ATTR_RESULT, nullptr)};
  const int32_t status = send_object_message(root, nullptr, MSG_CREATE_OBJECT, 3, slots);
  if (status < 0) {
    // A failed host status is reported, and the step fails with a code of
    // its own rather than the status.
    host_msg_report_status(0, status);
    host_rc_set(RC_NO_MEMORY, 0);
    return nullptr;
  }
  OutputObject* manager = slots[2].value.handle;
  if (manager != nullptr) {
    AttrSlot title[5] = {attr_empty(), attr_int(ATTR_TITLE_LINE, 1), attr_bool(2558, true), attr_int(148, -1),
                         attr_string(ATTR_TEXT, host_text_msg(305, 82))};
    send_object_message(manager, nullptr, MSG_SET_TITLE, 5, title);
    send_object_message(manager, nullptr, MSG_CLEAR_TITLES, 0, nullptr);
  }
  return manager;
}

int32_t run_step(StepRun& run) {
  run.output_manager = create_output_manager();
  if (parse_statements(run) != 0) {
    host_rc_set(3000, 0);
    return 0;
  }
  if (const int32_t code = setup_run(run); code != 0) {
    // PDATA= faults (1008, or 108 with BY variables) and a second PDATA=
    // (3000) keep their own codes; every other failure is a set-up failure.
    host_rc_set(code == 1 ? RC_SETUP_FAILED : code, 0);
    return 0;
  }
  if (setup_bounds(run) != 0) {
    host_rc_set(RC_SETUP_FAILED, 0);
    return 0;
  }
  if (bind_special_variables(run) != 0) {
    host_rc_set(RC_SETUP_FAILED, 0);
    return 0;
  }
  if (run.input_set == nullptr) {
    host_msg_put(305, 701);
    host_rc_set(RC_SETUP_FAILED, 0);
    return 0;
  }
  if (run.proc->outest.given && run.proc->outest.data_set != nullptr) {
    run.outest_set = run.proc->outest.data_set;
    if (create_outest_data_set(run) != 0) {
      host_rc_set(RC_NO_MEMORY, 0);
      return 0;
    }
  }

  ModelSource source(run);
  try {
    run.setup_rc = run.rc;
    for (int32_t more = host_ds_next_by_group(run.input_set, 0); more > 0;
         more = host_ds_next_by_group(run.input_set, run.rc)) {
      run.group_rc = 0;
      run.execution_note_count = 0;
      run.outest_position = 0;
      host_ds_rewind(run.input_set, kRewindByGroup);
      host_ds_attr(run.input_set, kAttrInputPosition, &run.outest_position);
      if (!run.noprint && run.output_manager != nullptr)
        send_object_message(run.output_manager, nullptr, MSG_CLEAR_TITLES, 0, nullptr);
      if (search_grid(run, source) == 0) run_estimation(run, source);
      run.rc = combine_return_codes(run.rc, run.group_rc);
      ++run.by_group_count;
    }
  } catch (const StepInterrupt&) {
    run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
  }
  return 0;
}

}  // namespace

StepRun* current_step_run() { return g_run; }

int32_t run_procedure() {
  StepRun run;
  g_run = &run;
  init_call_context();
  host_handler_register_term(&release_on_termination);
  host_handler_install(handler_owner(), 3, &handle_interrupt);
  try {
    run_step(run);
  } catch (const StepInterrupt&) {
    run.rc = combine_return_codes(run.rc, RC_SETUP_FAILED);
  }
  host_handler_remove(handler_owner(), 3);
  host_handler_release(&handle_interrupt);
  if (run.outest_writer != nullptr) host_ds_close(run.outest_writer);
  // The compiled program stays for the termination callback.
  g_program = new ProgramContext(run.program);
  g_program_live = run.program.host != nullptr;
  g_run = nullptr;
  return host_rc_set(run.rc, 0);
}

}  // namespace kovdorv
