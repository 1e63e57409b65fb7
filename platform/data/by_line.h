// The BY values of the group that the step's input data set starts, handed
// to the host for the BY line that heads the group's output.
#pragma once

#include <vector>

#include "platform/core/host.h"

namespace kov {

class DataSet;

// The BY values of the current group of `data` (empty without BY variables
// or outside a group), each with its variable's format.
std::vector<ByValue> current_by_values(const DataSet& data);

// After `data` moved to its next BY group (or past its last): when it is the
// step's input data set, the host learns the group's BY values. Other data
// sets read by BY group (PDATA=) leave the BY line alone.
void announce_by_group(DataSet& data);

}  // namespace kov
