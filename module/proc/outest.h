// The OUTEST= data set.
#pragma once

#include <cstdint>
#include <vector>

#include "module/abi/dataset_records.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// OUTEST= of the step (made before the BY groups, closed at the end of the
// step): the data set, its writer and the cells the writer reads.
struct OutestDataSet {
  DataSet* set = nullptr;
  TransferMap* writer = nullptr;
  char type[8] = {};
  char status[16] = {};
  char name[32] = {};
  double iter = 0;
  double sse = 0;
  std::vector<double> params;
  int32_t name_width = 0;
};

// Makes `out` on `set` with its variables; nonzero (message given) when the
// host cannot.
int32_t create_outest_data_set(const StepRun& run, DataSet* set, OutestDataSet& out);
void close_outest_data_set(OutestDataSet& out);
// Writes one row of the step's OUTEST= (nothing without it): _TYPE_ (GRID,
// ITER, FINAL, COVB), _STATUS_, _ITER_, _SSE_, the parameters.
int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name = nullptr);

}  // namespace kovdorv
