// The ID variables of the step as columns of the OutputStatistics table:
// one column per distinct variable, in the order of the ID statements,
// numbered by position ("id1", "id3" for the list a a b). A numeric column
// shows the variable's format: the input data set's (FORMAT statements
// included), or for a variable of the program the one a FORMAT statement
// gives it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_records.h"

namespace kovdorv {

struct StepRun;
struct VarDescriptor;
struct OutputObject;

struct IdColumn {
  std::string name;   // id<position>
  std::string label;  // the input variable's label or name, else the symbol's name
  HostSymbol* symbol = nullptr;
  VarDescriptor* source = nullptr;  // the input variable, null for a program variable
  bool character = false;
  int32_t length = 8;        // characters of a character value
  int32_t format_width = 0;  // 0: shown unformatted
  int32_t format_decimals = 0;
};

// Gives each ID variable that the program does not name a symbol: one of the
// input, so that the input's values reach it; any other, a numeric variable
// that stays missing. Before the input is bound.
void define_id_symbols(StepRun& run);

// The ID columns of the step.
std::vector<IdColumn> id_columns(StepRun& run);

// The current observation's value of a column: a number, or the text.
double id_number(const IdColumn& c);
std::string id_text(const IdColumn& c);

// Defines the columns on `table`, numbers bound to numbers[k] and texts to
// the 257-byte texts[k] (NUL-ended). False when a definition failed (reported).
bool define_id_columns(OutputObject* table, const std::vector<IdColumn>& columns, std::vector<double>& numbers,
                       std::vector<std::vector<char>>& texts);

}  // namespace kovdorv
