// Wrappers around the host's name-value option store (qzNameValueGet and
// qzNameValueSet of the kernel-service table) used by the random-number
// library: text, 64-bit integer and double readers, a count-down limit kept in
// the store, and a keyword lookup. None of them fails: a problem ends in the
// caller's default (or the documented replacement) and, when the host has a
// message interface, in a message. With the option OSENV.KOV_QZNR_DEBUG set
// they also write trace lines.
//
// Names are UTF-16 with a length in characters; a length of 0 or less means
// the name is NUL-terminated.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace kovdorv {

// Statuses that the wrappers issue.
inline constexpr int32_t QZNR_STATUS_BAD_INTEGER = static_cast<int32_t>(0x8C7FE8C8u);
inline constexpr int32_t QZNR_STATUS_BAD_KEYWORD = static_cast<int32_t>(0x8C7FE8C9u);
inline constexpr int32_t QZNR_STATUS_LIMIT_REACHED = static_cast<int32_t>(0x8C7FE8CAu);

// Integers beyond +-2^53 are not taken as exact.
inline constexpr int64_t QZNR_INTEGER_LIMIT = int64_t{1} << 53;
// The result of parse_wide_integer for a text that is not an integer.
inline constexpr int64_t QZNR_INVALID_INTEGER = -QZNR_INTEGER_LIMIT;

// Units of the text buffer that the integer and keyword readers use.
inline constexpr int32_t QZNR_TEXT_UNITS = 100;

// Reads an option as text into buffer (count units, NUL-terminated); returns
// the text's length, 0 when unset or unreadable. count <= 0 leaves the
// buffer alone and returns 0; count 1 leaves an empty text and returns 1.
int32_t qznrtget(const char16_t* name, int32_t length, char16_t* buffer, int32_t count);
// Reads a 64-bit integer; a value stored as text is parsed. Default when unset or invalid.
int64_t qznrlget(const char16_t* name, int32_t length, int64_t default_value);
// Reads a double; default when unset or unreadable.
double qznrdget(const char16_t* name, int32_t length, double default_value);
// A count-down limit: an unset option starts at `initial`; each call stores
// and returns one less than the stored value, down to -1 (a note at 0). A
// stored value that cannot be read as an integer restarts the count at 99.
int32_t qznrlimit(const char16_t* name, int32_t length, int64_t initial);

struct NvKeyword {
  const char16_t* keyword;  // NUL-terminated, upper case
  int32_t value;
};
// Maps the option's text (trailing blanks dropped, upper-cased) to the value
// of the first equal keyword. A value that matches none is reported and the
// option is reset to an empty text; the result is then the default.
int32_t qznrlook(const char16_t* name, int32_t length, int32_t default_value, std::span<const NvKeyword> keywords);
inline int32_t qznrlook(const char16_t* name, int32_t length, int32_t default_value,
                        std::initializer_list<NvKeyword> keywords) {
  return qznrlook(name, length, default_value, std::span<const NvKeyword>(keywords.begin(), keywords.size()));
}

// A warning or an error that was written to the log raises the running
// step's return code to at least RC_WARNING (4): none of these messages
// fails the step, which goes on with the default or replacement value, but a
// step that printed one must not end with return code 0. Notes and traces
// change nothing, nor does anything outside a step (no host context).
void raise_rc_for_message(int32_t severity);

// Parses an integer text: blanks, optional sign, digits, optionally '.' and
// zeros, blanks. Values above 2^53 give 2^53 (negative ones are invalid).
// Returns QZNR_INVALID_INTEGER for anything else.
int64_t parse_wide_integer(const char16_t* text);

}  // namespace kovdorv
