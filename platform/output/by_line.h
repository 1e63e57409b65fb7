// The text of a BY line: the BY variables of the group that starts with
// their values, e.g. "site=North dose=2.5", each value shown in its
// variable's format when it has one this system knows.
#pragma once

#include <string>
#include <vector>

#include "platform/core/host.h"

namespace kov {

// Empty for no values (no BY variables, or outside a group).
std::string by_line_text(const std::vector<ByValue>& values);

// The value alone as the BY line shows it.
std::string by_value_text(const ByValue& value);

}  // namespace kov
