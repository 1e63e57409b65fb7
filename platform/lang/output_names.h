// Checks of the OUTPUT statements against the input data set, made when the
// step's data sets are opened, before anything is written: each new
// variable needs a name of its own (not an input variable's, not another
// keyword's of the same statement) and ALPHA= must lie between 0 and 1.
#pragma once

#include <string>
#include <vector>

#include "module/abi/statement_records.h"
#include "platform/data/table.h"

namespace kov::lang {

struct OutputStatementFault {
  std::string message;
  kovdorv::SourcePlace place;
};

// Every fault of the step's OUTPUT statements, in statement order. `input`
// may be null (no input data set: only the statements themselves are
// checked).
std::vector<OutputStatementFault> check_output_statements(const kovdorv::ParsedStep& step, const Table* input);

}  // namespace kov::lang
