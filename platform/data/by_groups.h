// BY-group structure of a data set: the BY statement of the step, and the
// groups it forms over the selected observations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/data/table.h"

namespace kov {

struct ByVariable {
  std::string name;
  bool descending = false;
};

struct ByStatement {
  std::vector<ByVariable> vars;
  bool notsorted = false;
  bool empty() const { return vars.empty(); }
};

// Groups over a list of selected rows: group g is positions
// [starts[g], starts[g + 1]) of that list.
struct ByGroups {
  std::vector<int> keys;  // variable index of each BY variable
  std::vector<bool> descending;
  std::vector<std::size_t> starts;  // ngroups + 1 entries
  std::size_t count() const { return starts.empty() ? 0 : starts.size() - 1; }
};

// Form the groups of `rows` (row numbers of `table`, in order). Throws
// DataError naming the data set and the observation when a BY variable is
// absent or the observations are out of order.
ByGroups form_by_groups(const Table& table, const RowNumbers& rows, const ByStatement& by);

// Compare the BY values of two records (each with its own table and key
// list): <0, 0, >0 in ascending order of the values, ignoring DESCENDING.
int compare_by_values(const Table& ta, std::size_t ra, const std::vector<int>& ka, const Table& tb, std::size_t rb,
                      const std::vector<int>& kb);

// "site=A, dose=2" for messages and BY lines.
std::string describe_by_values(const Table& table, std::size_t row, const std::vector<int>& keys);

}  // namespace kov
