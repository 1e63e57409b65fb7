// What the procedure's output data sets (OUTEST=, PROFDATA=) share: their
// type and label, the BY variables copied from the input, and variables
// bound to cells of the writer's row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/abi/dataset_records.h"
#include "module/abi/program_records.h"

namespace kovdorv {

struct StepRun;
struct StepSetup;

// Blank-padded copy of text into a fixed-width cell.
void set_fixed(char* cell, std::size_t size, std::string_view text);

// The data set's type (8 characters) and label (40 characters).
void set_output_header(DataSet* set, const char* type, const char* label);

// The input's BY variables, first among the writer's variables.
void copy_by_variables(const StepSetup& run, TransferMap* writer);

// A variable bound to `cell`; its label is message `label` of catalogue 305
// when positive, else `label_text`.
void add_output_variable(TransferMap* writer, const char* name, std::uint8_t type, std::int32_t length,
                         std::int32_t label, void* cell, std::int32_t source_length, const char* label_text = nullptr,
                         std::int32_t label_length = 0);

// The label the program gives a symbol (LABEL statement), at most 256
// characters; empty when it has none.
std::string_view symbol_label(const HostSymbol* symbol);

// A parameter's variable: named as the parameter, labelled with its own
// label (at most 256 characters).
void add_parameter_variable(TransferMap* writer, const char* name, const HostSymbol* symbol, double* cell);

}  // namespace kovdorv
