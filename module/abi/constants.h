// Values the host and the module both rely on.
#pragma once

#include <bit>
#include <cstdint>

namespace kovdorv {

// The host's missing value (listed as ".") and its special missing value
// (listed blank): NaNs whose top 16 bits are all ones.
inline constexpr std::uint64_t kMissingBits = 0xFFFFD10000000000ull;
inline constexpr std::uint64_t kSpecialMissingBits = 0xFFFFD20000000000ull;
inline double missing_value() { return std::bit_cast<double>(kMissingBits); }
inline double special_missing_value() { return std::bit_cast<double>(kSpecialMissingBits); }

// Observations per block when the host runs the compiled program over a
// block at a time (host_code_block_fetch and the module's block passes).
inline constexpr std::int32_t kBlockSize = 256;

// The longest name of a parameter: the module writes it into fields of this
// width (_NAME_ of OUTEST=, _PROF_PARM_ of PROFDATA=) and after DER_ in
// OUTPUT=. Other variables' names may be as long as a data set's allow.
inline constexpr std::int32_t kMaxParameterName = 32;

}  // namespace kovdorv
