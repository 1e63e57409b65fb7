// The OUTEST= data set.
#pragma once

#include <cstdint>

#include "module/proc/step_run.h"

namespace kovdorv {

int32_t create_outest_data_set(StepRun& run);
// Writes one row of OUTEST=: _TYPE_ (GRID, ITER, FINAL, COVB), _STATUS_, _ITER_, _SSE_, the parameters.
int32_t write_outest_row(StepRun& run, const char* type, int32_t status, int32_t iteration, double sse,
                         const double* params, const char* name = nullptr);

}  // namespace kovdorv
