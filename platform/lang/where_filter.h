// The WHERE statements of a step as the data layer's observation filter.
//
// The conditions are compiled as expressions over the variables of the input
// data set alone (a WHERE statement chooses observations before the model
// program runs, so the program's own variables do not exist yet). Several
// WHERE statements must all hold. A condition that is missing or 0 rejects
// the observation, as any logical test of the language does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/statement_records.h"
#include "platform/data/dataset.h"
#include "platform/data/where.h"

namespace kov::lang {

struct WhereCondition {
  std::string text;  // the expression as written
  int line = 1, column = 1;
};

// Compiles the conditions against `table` (its character variables compare
// as text). Throws CompileError (return code 3000) with the place of a
// syntax error, or of a name that is not a variable of the data set.
// `source` is the text the places refer to (for the quoted source line),
// its first character at line `first_line` of the file.
std::unique_ptr<ObservationFilter> compile_where(const std::vector<WhereCondition>& conditions, const Table& table,
                                                 std::string_view source, const std::string& file, int first_line = 1);

// The step's WHERE statements, compiled and attached to its input data set;
// nothing happens without one. Throws CompileError.
void attach_where(const kovdorv::ParsedStep& step, DataSet& input);

}  // namespace kov::lang
