// Return codes of a step and how they combine. The step's code is the largest
// of the codes its parts set; 4 marks warnings.
#pragma once

#include <cstdint>

namespace kovdorv {

inline constexpr int32_t RC_WARNING = 4;
// The statements do not parse, or the set-up finds an error in them (after its message).
inline constexpr int32_t RC_STATEMENT_ERROR = 3000;
// The PDATA= data set cannot be used: without BY variables, and with them.
inline constexpr int32_t RC_PDATA_FAILED = 1008;
inline constexpr int32_t RC_PDATA_FAILED_BY = 108;
// Set by the binding itself.
inline constexpr int32_t RC_SETUP_FAILED = 1012;
inline constexpr int32_t RC_NO_MEMORY = 1016;
// What the step needs is not there: memory, an output the host cannot make,
// or a parameter for PROFILE to profile.
inline constexpr int32_t RC_NOT_AVAILABLE = RC_NO_MEMORY;
// An output object refused a message (a failed status the host reported).
inline constexpr int32_t RC_OUTPUT_FAILED = 120;

// Combines two return codes of a step: the larger one, except that a negative
// code (a failed host status passed on) is never hidden by a later 0 or 4.
inline int32_t combine_return_codes(int32_t kept, int32_t code) {
  if (kept < 0) return kept;
  if (code < 0) return code;
  return code > kept ? code : kept;
}

}  // namespace kovdorv
