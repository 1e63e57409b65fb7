// The grid search of the starting values of a BY group, and PDATA= read per
// BY group.
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/model_source.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// Chooses the starting values of the group (grid search); 0, or nonzero when
// the group cannot be estimated (message issued, group_rc raised).
int32_t search_grid(StepRun& run, ModelSource& source);
// With BY variables: whether PDATA= is read per BY group (sets pdata_by_group
// and binds its reader to the variables `estimate_var` and `parameter_var`).
// 0, or 1012 when its BY groups cannot be formed or compared (message issued).
int32_t prepare_pdata_by_groups(StepRun& run, int32_t estimate_var, int32_t parameter_var, int32_t name_length);

// The most points a grid of starting values may have.
inline constexpr int64_t kMaxGridPoints = int64_t{1} << 31;

// Objective of a grid point that violates a bound (a special missing value).
double infeasible_value();
// Sorts the values ascending and removes near-duplicates (closer than 1e-10
// to the next value); returns how many were removed.
int32_t dedupe_start_values(std::vector<double>& values);
// Parameters of grid point `index`, the first parameter varying fastest; an
// empty list leaves its parameter alone.
bool grid_point(const std::vector<std::vector<double>>& lists, int64_t index, std::vector<double>& params);
// Whether the parameters satisfy every bound (a strict one by the epsilon).
bool bounds_hold(const std::vector<ParamBound>& bounds, const std::vector<double>& params, double epsilon);

}  // namespace kovdorv
