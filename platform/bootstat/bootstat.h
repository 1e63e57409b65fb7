// The result-table library "qzelm" and the bootstrap-statistics extension
// "qzvirdo" (contract: module/abi/bootstrap_stats.h).
//
// A table keeps its columns as arrays of doubles. The statistics sort each
// included column once; a quantile at level q over the N sorted values
// x(1) <= ... <= x(N) is x(j+1) when N q > j = floor(N q), and the mean of
// x(j) and x(j+1) when N q = j (x(0) read as x(1), x(N+1) as x(N)): the
// inverse of the empirical distribution with averaging at ties. Standard
// deviations and covariances divide by N - 1 and use the column means (two
// passes). The levels are held as given, in request order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "module/abi/bootstrap_stats.h"

namespace kov {

// New extension objects (release frees them); null never.
kovdorv::HostExtension* make_table_extension();
kovdorv::HostExtension* make_bootstrap_stats_extension();

// The quantile at `level` of sorted values (see above); NaN when empty.
double empirical_quantile(std::span<const double> sorted, double level);

}  // namespace kov
