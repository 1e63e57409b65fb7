// Bounded text from the host's formatting services, always NUL-terminated
// inside the caller's buffer whatever length the service reports.
//
// host_msg_text writes at most `size` bytes with no terminator, and callers
// need a terminated text; host_snprintf writes at most size-1 characters and
// a NUL. These wrappers keep the terminator inside a buffer of `size` bytes
// and clamp the reported length, so a long catalogue text or a host that
// reports a would-be length can never make a caller write past the end.
#pragma once

#include <cstdint>

#include "module/abi/host_services.h"

namespace kovdorv {

inline int32_t clamp_text_length(int32_t n, int64_t size) {
  if (n < 0) return 0;
  return n > size - 1 ? static_cast<int32_t>(size - 1) : n;
}

// A catalogue message as a terminated text in buffer[size]; returns its length.
template <class... T>
int32_t catalogue_text(char* buffer, int32_t size, int32_t catalogue, int32_t number, const T&... args) {
  if (buffer == nullptr || size <= 0) return 0;
  const int32_t n = clamp_text_length(host_msg_text(buffer, size - 1, catalogue, number, args...), size);
  buffer[n] = '\0';
  return n;
}

// A formatted text in buffer[size]; returns its length.
template <class... T>
int32_t format_text(char* buffer, int64_t size, const char* format, const T&... args) {
  if (buffer == nullptr || size <= 0) return 0;
  const int32_t n = clamp_text_length(host_snprintf(buffer, size, format, args...), size);
  buffer[n] = '\0';
  return n;
}

}  // namespace kovdorv
