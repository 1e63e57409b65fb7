// The program the refit engine runs for PROFILE and BOOTSTRAP, made once per
// step from the gathered program text (refit_text.h), and the layout of the
// observation records the engine reads.
//
// - A program that assigns the dependent variable refits against the values
//   the step's own program gives it: the objective compares the MODEL target
//   with "__COMPUTED_DEP__", which the data callbacks supply (the fit's
//   values, or a bootstrap sample's). The dependent variable itself, when it
//   is an input variable, is stored like every other input variable, so the
//   statements that assign it see what the fit's passes saw.
// - Character input variables are stored as their bytes (their storage
//   length rounded up to 8) and declared by a LENGTH statement in front.
// - RETAIN variables keep their values from one observation to the next
//   within each refit's pass, as in the fit's passes. CONTROL variables are
//   retained the same way within a pass (a refit cannot see the fit's
//   passes); such programs refit on one thread.
// - The procedure's own variables that the program reads are given the
//   values they have in the fit's pass at the estimates, stored in each
//   record: _OBS_ the observation's number within the pass, _MODEL_ 0 (every
//   refit pass computes derivatives, as that pass does), _SSE_ and _HALVE_
//   the values the fit left them. _ITER_ is missing there, as in the refits,
//   which never define it. _N_ counts the program's runs in the step and has
//   no such value; a program that reads it, or assigns any of them (the fit
//   carries the assigned value to the next observation), is not refitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/refit_engine.h"

namespace kovdorv {

struct HostSymbol;
struct StepRun;

// The name the objective compares the MODEL target with when the program
// assigns the dependent variable.
inline constexpr char kComputedDependentName[] = "__COMPUTED_DEP__";

// Where a stored variable's value comes from: the observation as read, or
// one of the procedure's own variables as the fit's pass sets it.
enum class RefitSpecial : std::uint8_t { None, Observation, ModelPass, Sse, Halve };

struct RefitStoredVariable {
  HostSymbol* symbol = nullptr;
  RefitSpecial special = RefitSpecial::None;
  std::string name;
  bool numeric = true;
  std::int32_t length = 8;  // storage length in bytes (8 for numbers)
  std::int32_t offset = 0;  // in the record
};

struct RefitProgram {
  std::string text;
  std::string dependent;                    // the variable the data callbacks supply
  std::vector<RefitStoredVariable> stored;  // in record order
  std::int64_t record_size = 0;             // bytes, a multiple of 8
  // Records of whole doubles: the record size / 8.
  std::int32_t record_width() const { return static_cast<std::int32_t>(record_size / 8); }
};

// Builds the program; false when a MODEL statement has no "=" or the MODEL
// statements were not all gathered (no message), or (message 431) when the
// BOUNDS statements give the engine no constraint (every comparison is
// between two numbers) or the program reads _N_ or assigns one of the
// procedure's own variables. The caller says that the program could not be
// built (refit_error).
bool build_refit_program(const StepRun& run, RefitProgram& out);

// The reasons of messages 431 (PROFILE or BOOTSTRAP cannot run) and 438
// (they cannot refit the model) that more than one place gives.
inline constexpr char kNoRecordStore[] = "memory or a record store it needs is not available";
inline constexpr char kProgramNotBuilt[] = "its refit program could not be built";
inline constexpr char kRecordsNotStored[] = "the observations of the BY group could not be stored for the refits";

// Message 431 or 438 with its reason.
void refit_error(std::int32_t number, const std::string& reason);

// The engine's variable records: the supplied dependent first, then the
// stored variables. The records point into `program`.
std::vector<RefitVariableRecord> refit_variable_records(const RefitProgram& program);

// The current values of the stored variables into one record of
// `record_width()` doubles (character values as their bytes, blank-padded),
// for the observation `observation` (1-based) of the group's pass: the
// procedure's own variables take the values they have when the fit's pass
// runs the program on it.
void fill_refit_record(const RefitProgram& program, double* record, std::int32_t observation);

}  // namespace kovdorv
