// The statement front end: parses the step through the host parser,
// compiles its program and finds the MODEL target (StepStatement).
#pragma once

#include <cstdint>

#include "module/abi/constants.h"
#include "module/abi/program_records.h"
#include "module/abi/statement_records.h"
#include "module/proc/proc_block.h"
#include "module/proc/step_run.h"

namespace kovdorv {

// 0, or 1 when the step cannot run (message issued). Records in
// run.refit_text whether PROFILE and BOOTSTRAP can refit the program (a
// WHERE or FORMAT statement beside them is warned of here; the start-up
// switches them off and raises the step's code).
int32_t parse_statements(StepRun& run);
// Per-statement callback of the host parser.
int32_t handle_statement(ProgramContext* program);
// The options of the procedure statement as the run uses them; nonzero after
// a message when a value is out of range.
// `carried_values`: the program has RETAIN or CONTROL variables (see
// refit_thread_count).
int32_t options_from_statement(const ProcOptions& proc, ProcOptionsRun& options, bool carried_values = false);
// The threads of the refits, decided once for the step and read by PROFILE,
// BOOTSTRAP and the refit engine: NTHREADS= truncated to a whole number, or
// the processor count without it, from 1 to the processor count (a value
// outside is brought in with a note). A program
// whose variables carry values from one observation to the next (RETAIN,
// CONTROL) refits on one thread, whatever NTHREADS= asks above 1, without a
// message.
int32_t refit_thread_count(const ProcOptions& proc, bool carried_values = false);
// The processors the refits may use: numhost::processors(), the host's count
// (`--threads` of kov, else the machine's) within the most threads of a pool.
int32_t refit_processors();

}  // namespace kovdorv
