// PROFILE in the step (see profile_run.h): the request and the PROFDATA=
// data set at the set-up, the entry of each BY group (the group's refits
// are in profile_group.cpp), and the end of the step.
#include "module/proc/profile_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/proc/output_set.h"
#include "module/proc/profile_step.h"
#include "module/proc/step_extensions.h"
#include "module/proc/step_run.h"

namespace kovdorv {
namespace {

using namespace proc_msg;

void not_available(StepRun& run, const char* why) {
  host_msg_put(kProcCatalogue, kProfileNotAvailable, static_cast<int64_t>(std::strlen(why)), why);
  run.rc.raise(RC_SETUP_FAILED);
}

int32_t create_profile_data_set(const StepRun& run, ProfileStep& ps) {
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

std::unique_ptr<ProfileStep> setup_profile_step(StepRun& run, const StepExtensions& extensions) {
  std::vector<const ProfileStatement*> statements;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const ProfileStatement* s = n->as<ProfileStatement>()) statements.push_back(s);
  if (statements.empty()) return nullptr;
  auto ps = std::make_unique<ProfileStep>();
  for (const StepParameter& sp : run.parameters) ps->names.push_back(sp.name);
  std::vector<ProfileRequestNote> notes;
  const int32_t code = build_profile_request(statements, ps->names, ps->request, notes);
  for (const ProfileRequestNote& n : notes) {
    if (n.name.empty()) host_msg_put(kProcCatalogue, n.number);
    else host_msg_put(kProcCatalogue, n.number, static_cast<int64_t>(n.name.size()), n.name.c_str());
    // A name that is not a parameter is a warning.
    if (n.number == kProfileNotAParameter) run.rc.raise(RC_WARNING);
  }
  // Without PROFDATA= the results go to the graphs only (without graphics,
  // the refits still run and the log counts them).
  const bool profdata = ps->request.profdata_given && ps->request.profdata_set != nullptr;
  // A PROFILE refused here fails the step; its PROFDATA= is made without
  // rows, so that the log says the file of an earlier run is kept.
  const auto refused = [&](int32_t rc) {
    run.rc.raise(rc);
    if (profdata) create_profile_data_set(run, *ps);
    close_profile_step(*ps);
    return nullptr;
  };
  if (code != 0) return refused(code);
  // Statements whose every name is not a parameter leave nothing to
  // profile: an error for the step, not a PROFILE that silently does nothing.
  if (ps->request.profiled.empty()) {
    refit_error(kResamplingUnavailable, "no name in PROFILE is a parameter of the model");
    return refused(RC_NOT_AVAILABLE);
  }
  // What the refits cannot reproduce is refused here, before any group.
  if (run.has_loss || run.has_resid || run.has_wgtjpj) {
    not_available(run, "with _LOSS_, _RESID_ or _WGTJPJ_ (the refits minimise the weighted squared error)");
    return refused(RC_SETUP_FAILED);
  }
  if (!build_refit_program(run, ps->program)) {
    refit_error(kRefitProgramFailed, kProgramNotBuilt);
    return refused(RC_SETUP_FAILED);
  }
  ps->refit = static_cast<RefitExtension*>(extensions.refit);
  ps->store_extension = static_cast<RecordStoreExtension*>(extensions.record_store);
  if (ps->refit == nullptr || ps->store_extension == nullptr) return nullptr;
  if (profdata && create_profile_data_set(run, *ps) != 0) {
    close_profile_step(*ps);
    return nullptr;
  }
  return ps;
}

void write_profile_data_set_without_rows(StepRun& run) {
  std::vector<const ProfileStatement*> statements;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const ProfileStatement* s = n->as<ProfileStatement>()) statements.push_back(s);
  if (statements.empty()) return;
  ProfileStep ps;
  for (const StepParameter& sp : run.parameters) ps.names.push_back(sp.name);
  std::vector<ProfileRequestNote> notes;  // said by the set-up of a PROFILE that runs
  if (build_profile_request(statements, ps.names, ps.request, notes) != 0 || !ps.request.profdata_given ||
      ps.request.profdata_set == nullptr)
    return;
  create_profile_data_set(run, ps);
  if (ps.writer != nullptr) host_ds_close(ps.writer);
}

void close_profile_step(ProfileStep& ps) {
  if (ps.writer != nullptr) host_ds_close(ps.writer);
  ps.writer = nullptr;
}

void write_profile_row(const StepRun& run, ProfileStep& ps, const char* type, const std::string& parameter,
                       double observation, const RefitOutcome& r, const std::vector<double>& values,
                       ProfileDataStats stats) {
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

void run_profile(StepRun& run, ProfileStep& ps, const FitResults& results) {
  // A group's series are its own: none are left from an earlier group.
  ps.series.clear();
  if (ps.off || run.refits_interrupted) return;
  // A fit that did not converge, or whose covariance matrix is singular or
  // not positive definite, has no profile (a warning each).
  if (!results.converged || results.covariance_status != 0) {
    host_msg_put(kProcCatalogue, !results.converged               ? kProfileNotConverged
                                 : results.covariance_status == 2 ? kProfileSingular
                                                                  : kProfileNotPd);
    run.group_rc.raise(RC_WARNING);
    return;
  }
  if (results.obs_read != results.obs_used)
    host_msg_put(kProcCatalogue, kProfileObservationsNotUsed,
                 static_cast<int64_t>(results.obs_read - results.obs_used));
  if (ps.service == nullptr) ps.service = ps.store_extension->create_service(ps.store_extension, 0);
  bool profiled = ps.service != nullptr;
  if (!profiled) {
    // Without a record store the group's records cannot be loaded, which
    // ends PROFILE as the failure of any refit does.
    refit_error(kResamplingUnavailable, kNoRecordStore);
    refit_error(kRefitProgramFailed, kRecordsNotStored);
  } else {
    profiled = profile_group(run, ps, results);
  }
  if (!profiled) {
    ps.series.clear();
    ps.off = true;
    run.group_rc.raise(RC_SETUP_FAILED);
  }
}

}  // namespace kovdorv
