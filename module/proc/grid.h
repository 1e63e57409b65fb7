// Pieces of the grid search of starting values that tests reach directly.
#pragma once

#include <cstdint>
#include <vector>

#include "module/proc/proc_block.h"

namespace kovdorv {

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
// A warning raises a return code to at least 4.
inline int32_t combine_rc4(int32_t rc) { return rc < 0 ? rc : (rc < 4 ? 4 : rc); }

}  // namespace kovdorv
