// The random-number library's messages and the options that steer them.
//
// Every message goes through report_rng_message: information notes (severity
// 0 or 1) may be raised by OSENV.KOV_RNG_SEVERITY, nothing below the threshold
// OSENV.KOV_RNG_MESSAGES (errors only by default) is shown, and two counters
// kept in the host's options (OSENV.KOV_RNG_NOTE_LIMIT for notes,
// OSENV.KOV_RNG_ERROR_LIMIT for warnings and errors; 100 each to begin with)
// stop a class after its first 101 messages. The texts are the host's
// catalogue entries for the ids below.
#pragma once

#include <cstdint>

#include "module/abi/host_arg.h"

namespace kovdorv {

// Severities.
inline constexpr int32_t RNG_SEVERITY_ALL = 0;
inline constexpr int32_t RNG_SEVERITY_INFO = 1;
inline constexpr int32_t RNG_SEVERITY_NOTE = 2;
inline constexpr int32_t RNG_SEVERITY_WARNING = 3;
inline constexpr int32_t RNG_SEVERITY_ERROR = 4;
inline constexpr int32_t RNG_SEVERITY_NONE = 9;  // a threshold only

// Message ids (texts in the host's catalogue).
inline constexpr uint32_t RNG_MSG_SEED_IGNORED = 0x8C7FE817u;
inline constexpr uint32_t RNG_MSG_SEED_CHANGED = 0x8C7FE818u;
inline constexpr uint32_t RNG_MSG_SEED_OUT_OF_RANGE = 0x8C7FE819u;
inline constexpr uint32_t RNG_MSG_KEY_IGNORED = 0x8C7FE81Au;
inline constexpr uint32_t RNG_MSG_KEY_INVALID = 0x8C7FE81Bu;
inline constexpr uint32_t RNG_MSG_KEY_TOO_LARGE = 0x8C7FE81Cu;
inline constexpr uint32_t RNG_MSG_GENERATOR = 0x8C7FE828u;
inline constexpr uint32_t RNG_MSG_GENERATOR_SEED = 0x8C7FE829u;
inline constexpr uint32_t RNG_MSG_GENERATOR_SEED_KEY = 0x8C7FE82Au;
inline constexpr uint32_t RNG_MSG_METHOD = 0x8C7FE851u;
inline constexpr uint32_t RNG_MSG_STATE_SIZE = 0x8C7FE852u;
// A subtract-key generator seeded without a stream key runs on an odd key
// derived from its seed (the generator's name, the key).
inline constexpr uint32_t RNG_MSG_DEFAULT_KEY = 0x8C7FE840u;
// Our own additions: a generator that was asked for and could not be run
// (the requested name, the installed generator's name), a distribution that
// is not built yet, and a fault of the processor's random-number instruction.
// (0x8C7FE81F, once "generator not built yet", and 0x8C7FE823, once "the
// debug seed gives no 32-bit seed", are no longer used.)
inline constexpr uint32_t RNG_MSG_UNKNOWN_METHOD = 0x8C7FE81Du;
inline constexpr uint32_t RNG_MSG_NO_HARDWARE = 0x8C7FE81Eu;
inline constexpr uint32_t RNG_MSG_VARIATE_NOT_BUILT = 0x8C7FE820u;
inline constexpr uint32_t RNG_MSG_HARDWARE_FAILED = 0x8C7FE821u;
inline constexpr uint32_t RNG_MSG_SEED_NOT_PUBLISHED = 0x8C7FE822u;

namespace detail {
uint32_t vreport_rng_message(int32_t severity, uint32_t id, int32_t default_threshold, const HostArg* args,
                             int32_t count);
}  // namespace detail

// Reports a library message under the options above; 0 when it was reported
// or suppressed, else the host's failure code (which is then reported itself).
template <class... T>
uint32_t report_rng_message(int32_t severity, uint32_t id, const T&... args) {
  const auto packed = pack_host_args(args...);
  return detail::vreport_rng_message(severity, id, RNG_SEVERITY_ERROR, packed.data(),
                                     static_cast<int32_t>(packed.size()));
}

// A warning that the user must see unless the threshold option is set: a
// generator other than the one asked for is running. When
// OSENV.KOV_RNG_MESSAGES is unset the threshold is that of warnings, so the
// message shows; the options otherwise act as for every other message.
template <class... T>
uint32_t report_rng_fallback(uint32_t id, const T&... args) {
  const auto packed = pack_host_args(args...);
  return detail::vreport_rng_message(RNG_SEVERITY_WARNING, id, RNG_SEVERITY_WARNING, packed.data(),
                                     static_cast<int32_t>(packed.size()));
}

}  // namespace kovdorv
