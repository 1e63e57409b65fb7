#include "module/proc/titles.h"
#include "module/abi/messages.h"

#include "module/abi/host_services.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"

namespace kovdorv {
namespace {

// A negative status is reported to the host and not returned, so the caller carries on with the
// next line.
void set_title(OutputObject* manager, int32_t line, TextObject text) {
  AttrSlot title[4] = {attr_empty(), attr_int(ATTR_TITLE_LINE, line), attr_int(148, -1), attr_string(ATTR_TEXT, text)};
  const int32_t status = send_object_message(manager, nullptr, MSG_SET_TITLE, 4, title);
  if (status < 0) host_msg_report_status(0, status);
}

}  // namespace

bool generic_output() {
  int64_t on = 0;
  return host_opt_get("GENERIC", &on) != 0;
}

int32_t method_title_message(FitMethod method) {
  switch (method) {
    case FitMethod::Gradient: return proc_msg::kGradientTitle;
    case FitMethod::Marquardt: return proc_msg::kMarquardtTitle;
    case FitMethod::Newton: return proc_msg::kNewtonTitle;
    // Gauss is also the fallback for a method without a case here.
    default: return proc_msg::kGaussTitle;
  }
}

void set_fit_titles(const StepSetup& run, bool method) {
  // Tested first because set_title uses the manager without a null check of its own.
  if (run.noprint || run.output_manager == nullptr) return;
  set_title(run.output_manager, 2,
            host_text_msg_fmt(kProcCatalogue, proc_msg::kDependentTitle,
                              static_cast<int64_t>(run.dependent_name.size()), run.dependent_name.c_str()));
  if (method) {
    set_title(run.output_manager, 3, host_text_msg(kProcCatalogue, method_title_message(run.options.method)));
  } else {
    // The grid search has no method line (one left from an earlier BY group goes).
    AttrSlot clear[2] = {attr_empty(), attr_int(ATTR_TITLE_LEVEL, 3)};
    send_object_message(run.output_manager, nullptr, MSG_SET_TITLE, 2, clear);
  }
  // The titles take effect for the tables that follow.
  send_object_message(run.output_manager, nullptr, MSG_CLEAR_TITLES, 0, nullptr);
}

}  // namespace kovdorv
