#include "module/proc/requests.h"
#include "module/abi/messages.h"

#include <array>
#include <cstring>

#include "module/abi/host_services.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"

namespace kovdorv {
namespace {

const ProcOptions& proc(const StepRun& run) { return *run.proc; }

// Requests that are parsed but not built yet: refused by name.
constexpr std::array<RequestRow, 0> kUnbuilt{};

// TAU=, RHO=, SE and EFORMAT are accepted silently for compatibility, and so
// is NTHREADS= without refits (its range is still checked).
// An ID statement that neither an OUTPUT statement nor the OutputStatistics
// data use changes nothing, also without a word.
constexpr RequestRow kInert[] = {
    {"DEBUG", [](const StepRun& r) { return proc(r).debug; }},
    {"DEBUGD", [](const StepRun& r) { return proc(r).debug_d; }},
    // The optimiser's working prints are iteration output (PRINT implies
    // FLOW, and TRACE both: the warning names the widest).
    {"FLOW with NOITPRINT", [](const StepRun& r) { return proc(r).flow && !proc(r).print && proc(r).noitprint; }},
    {"PRINT with NOITPRINT", [](const StepRun& r) { return proc(r).print && !proc(r).trace && proc(r).noitprint; }},
    {"TRACE with NOITPRINT", [](const StepRun& r) { return proc(r).trace && proc(r).noitprint; }},
};

}  // namespace

std::span<const RequestRow> unbuilt_requests() { return kUnbuilt; }
std::span<const RequestRow> inert_options() { return kInert; }

int32_t refuse_unbuilt_requests(StepRun& run) {
  if (run.proc == nullptr) return 0;
  for (const RequestRow& row : kUnbuilt)
    if (row.asked(run)) {
      host_msg_put(kProcCatalogue, proc_msg::kNotAvailableYet, static_cast<int64_t>(std::strlen(row.name)), row.name);
      return RC_SETUP_FAILED;
    }
  for (const RequestRow& row : kInert)
    if (row.asked(run)) {
      host_msg_put(kProcCatalogue, proc_msg::kOptionWithoutEffect, static_cast<int64_t>(std::strlen(row.name)),
                   row.name);
      run.rc.raise(RC_WARNING);
    }
  return 0;
}

}  // namespace kovdorv
