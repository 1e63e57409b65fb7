// The step's FORMAT statements on its input data set: each variable of the
// input that a FORMAT statement names is shown with that format (BY lines,
// table columns, the variables copied to output data sets). Variables the
// program makes keep theirs on their symbols.
#pragma once

#include <string>
#include <vector>

#include "module/abi/statement_records.h"
#include "platform/data/dataset.h"

namespace kov::lang {

struct FormatFault {
  std::string message;
  kovdorv::SourcePlace place;
};

// Sets the formats on `input` (the later statement wins for a variable named
// twice; variables listed without a format lose theirs) and returns the faults: a character format for a numeric
// variable or a numeric format for a character one. Formats are set only when there is no fault.
std::vector<FormatFault> attach_formats(const kovdorv::ParsedStep& step, DataSet& input);

}  // namespace kov::lang
