// The refit program as an engine compiles it, and a worker's instance of it.
//
// The engine compiles its program text in a program of its own, binds the
// parameters and variables by name, and derives the MODEL target's first
// derivatives. The compiled program is not changed after that; every worker
// thread runs its own instance of it, with the cells of the symbols the
// engine reads and writes found once (a pass touches them at every record).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/refit_engine.h"
#include "platform/lang/program.h"
#include "platform/refit/line_allocator.h"

namespace kov::refit {

// Built on the procedure's thread; only read (through instances) once runs
// start.
struct CompiledProgram {
  std::unique_ptr<lang::Program> program;
  std::vector<kovdorv::HostSymbol*> params;  // by parameter index
  std::vector<kovdorv::HostSymbol*> derivs;  // d target / d param (null: none)
  // d2 target / d param_a d param_b, a >= b, packed by rows (null: none or 0);
  // compiled only with `want_second`.
  std::vector<kovdorv::HostSymbol*> second;
  bool want_second = false;
  kovdorv::HostSymbol* objective = nullptr;
  kovdorv::HostSymbol* target = nullptr;
  kovdorv::HostSymbol* weight = nullptr;
  struct Field {
    kovdorv::HostSymbol* symbol;
    std::int32_t offset, length;
    bool numeric;
  };
  std::vector<Field> fields;                   // from the record
  std::vector<kovdorv::HostSymbol*> supplied;  // by supplied index: dependent, carried...
  bool parameters_set = false, variables_set = false;
  bool ready = false;  // derivatives made, program finalised

  // The parameters by name, `expected` of them; 0, or 1 when refused (the
  // contract's set_parameters).
  std::int32_t set_parameters(const kovdorv::RefitParameterRecord* records, std::int32_t count, std::int32_t expected);
  // The variables: fields of the record or values the data callback
  // supplies; 0, or 1 when refused (the contract's set_variables).
  std::int32_t set_variables(const kovdorv::RefitVariableRecord* records, std::int32_t count,
                             const kovdorv::RefitEngineDescription& description, std::int64_t record_size);
  // Finds the objective, the target and the weight, derives the target and
  // finalises the program, once: 0, or kRefitRefused or kRefitNoMemory
  // when it cannot.
  std::int32_t finish();
};

// A worker's own program instance and the cells of the symbols the engine
// reads and writes.
struct BoundInstance {
  std::unique_ptr<lang::Instance> instance;
  LineVector<double*> params;    // by parameter index
  LineVector<double*> derivs;    // d target / d param (null: none)
  LineVector<double*> second;    // packed as CompiledProgram::second
  LineVector<double*> supplied;  // by supplied index
  struct Field {
    double* cell;       // numeric fields
    std::string* text;  // character fields
    std::int32_t offset, length;
  };
  std::vector<Field> fields;
  double* objective = nullptr;
  double* target = nullptr;
  double* weight = nullptr;

  void bind(const CompiledProgram& c);
};

}  // namespace kov::refit
