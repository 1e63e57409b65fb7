#include "module/host/byte_helpers.h"

#include <cstring>

namespace kovdorv {

void copy_text_or_empty(const char* source, char* target) {
  if (target == nullptr) return;
  if (source == nullptr) {
    target[0] = 0;
    return;
  }
  copy_text(source, target);
}

void copy_wide_text_or_empty(const char16_t* source, char16_t* target) {
  if (target == nullptr) return;
  if (source == nullptr) {
    target[0] = 0;
    return;
  }
  copy_wide_text(source, target);
}

void copy_text(const char* source, char* target) { std::memmove(target, source, std::strlen(source) + 1); }

void copy_wide_text(const char16_t* source, char16_t* target) {
  std::size_t n = 0;
  while (source[n] != 0) ++n;
  std::memmove(target, source, (n + 1) * sizeof(char16_t));
}

void uppercase_text(char* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i)
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = static_cast<char>(buffer[i] - 'a' + 'A');
}

void lowercase_text(char* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
}

int32_t is_all_char_long(int32_t byte, const char* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i)
    if (static_cast<int32_t>(static_cast<unsigned char>(buffer[i])) != byte) return 0;
  return 1;
}

void fill_text(char* buffer, int32_t byte, int64_t count) {
  if (count > 0) std::memset(buffer, byte, static_cast<std::size_t>(count));
}

void fill_wide_text(char16_t* buffer, int32_t unit, int64_t count) {
  for (int64_t i = 0; i < count; ++i) buffer[i] = static_cast<char16_t>(unit);
}

int32_t compare_text(const char* a, const char* b, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

int32_t compare_wide_text(const char16_t* a, const char16_t* b, int64_t count) {
  for (int64_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void copy_bytes(const void* source, void* target, int64_t count) {
  if (count > 0) std::memcpy(target, source, static_cast<std::size_t>(count));
}

void move_bytes(const void* source, void* target, int64_t count) {
  if (count > 0) std::memmove(target, source, static_cast<std::size_t>(count));
}

int64_t find_char_long(const char* buffer, int64_t length, int32_t byte) {
  if (buffer == nullptr || length <= 0) return -1;
  const void* at = std::memchr(buffer, byte, static_cast<std::size_t>(length));
  return at == nullptr ? -1 : static_cast<const char*>(at) - buffer;
}

int64_t find_other_char(const char* buffer, int64_t length, int32_t byte) {
  if (buffer == nullptr) return -1;
  for (int64_t i = 0; i < length; ++i)
    if (static_cast<int32_t>(static_cast<unsigned char>(buffer[i])) != byte) return i;
  return -1;
}

int64_t find_other_wide_char(const char16_t* buffer, int64_t length, int32_t unit) {
  if (buffer == nullptr) return -1;
  for (int64_t i = 0; i < length; ++i)
    if (static_cast<int32_t>(buffer[i]) != unit) return i;
  return -1;
}

}  // namespace kovdorv
