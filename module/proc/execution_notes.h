// Notes on the model program's failures at single observations: each note
// goes under the tables of the listing and to the log, and after a full pass
// with failures the host's summary of them (per place in the program).
#pragma once

#include <cstddef>
#include <cstdint>
#include "module/abi/messages.h"

#include "module/abi/host_services.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/proc/estimation.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// A note of the procedure: in the listing (when printing) and in the log.
template <typename... Args>
void put_listing_note(const StepSetup& run, int32_t number, Args... args) {
  if (!run.noprint && run.output_manager != nullptr) {
    AttrSlot note[2] = {attr_string(ATTR_TEXT, host_text_msg_fmt(kProcCatalogue, number, args...)),
                        attr_char(ATTR_NOTE_KIND, 'l')};
    const int32_t status = send_object_message(run.output_manager, nullptr, MSG_PUT_NOTE, 2, note);
    if (status < 0) host_msg_report_status(0, status);
  }
  host_msg_put(kProcCatalogue, number, args...);
}

// After a BY group's fit that left observations out: a pass at the
// estimates with notes on the observations where the program failed, and
// the summary of those failures.
void report_execution_errors(StepRun& run, ModelSource& source, const FitResults& results);

// A pass at `at` (one value per parameter) with a warning naming each
// observation (the first kBeyondSumsNamed of them) that the fit left out
// only because its weighted values are too large for the sums, and a note
// for each of _WGTJPJ_, _LOSS_ and _RESID_ with the number of observations
// left out because the program left it missing, so that no observation is
// dropped without a word.
inline constexpr std::size_t kBeyondSumsNamed = 20;
void note_observations_left_out(StepRun& run, ModelSource& source, const double* at);

// A pass at `at` (one value per parameter) with a note on each observation
// where the program fails, up to the group's cap, then the summary.
void note_program_failures(StepRun& run, ModelSource& source, const double* at);

}  // namespace kovdorv
