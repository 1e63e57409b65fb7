// PROFILE's state for the step, shared by its sources: profile_run.cpp (the
// set-up, the PROFDATA= data set and the entry points) and profile_group.cpp
// (the refits of one BY group).
#pragma once

#include <string>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/abi/record_store.h"
#include "module/abi/refit_engine.h"
#include "module/proc/refit_program.h"
#include "module/resample/profile_request.h"
#include "module/resample/profile_statistics.h"

namespace kovdorv {

struct FitResults;
struct StepRun;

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
  RefitProgram program;  // the refit program and the records' layout
  RefitExtension* refit = nullptr;
  RecordStoreExtension* store_extension = nullptr;
  RefitEngine* engine = nullptr;
  RecordStoreService* service = nullptr;
  std::vector<ProfileJackknifeSeries> series;
  // Switched off for the rest of the step by a group whose refits cannot run.
  bool off = false;

  ~ProfileStep() {
    if (engine != nullptr) engine->release(engine);
    if (service != nullptr) service->release(service);
  }
};

// One row of PROFDATA= (nothing without it): REF, PROF or JACK, the profiled
// parameter, the observation left out, the refit's SSE and estimates and the
// pivotal statistics.
void write_profile_row(const StepRun& run, ProfileStep& ps, const char* type, const std::string& parameter,
                       double observation, const RefitOutcome& r, const std::vector<double>& values,
                       ProfileDataStats stats);

// The PROFILE of one group; false on a failure that ends PROFILE for the
// step (message given).
bool profile_group(StepRun& run, ProfileStep& ps, const FitResults& results);

}  // namespace kovdorv
