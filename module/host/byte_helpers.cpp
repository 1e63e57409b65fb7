/*
 * Copies, fills, compares and searches byte and 16-bit unit buffers, and changes ASCII case in
 * place. The case routines share one body parameterised by letter range and delta; the plain entry
 * points pick a build on first use and then call it directly. Counted routines treat a zero or
 * negative length as nothing to do, while the text copies depend on a terminator in the source.
 */
#include "module/host/byte_helpers.h"

#include <cstdint>
#include <cstring>

#include "module/host/code_paths.h"

#if KOV_HAVE_WIDE_BUILDS
#include <immintrin.h>
#endif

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

// The extra byte is the NUL, and memmove keeps the result right when the two texts overlap.
void copy_text(const char* source, char* target) { std::memmove(target, source, std::strlen(source) + 1); }

void copy_wide_text(const char16_t* source, char16_t* target) {
  std::size_t n = 0;
  while (source[n] != 0) ++n;
  // The size is in bytes: three units and the terminator make 8.
  std::memmove(target, source, (n + 1) * sizeof(char16_t));
}

namespace {

// Adds `delta` to every byte from `low` to `high`, one byte at a time up to
// the first 16-byte boundary, then sixteen bytes a step, then the bytes
// after the last whole step.
KOV_BODY void shift_letters_body(char* buffer, int64_t length, char low, char high, int delta) {
  auto one = [&](char& c) {
    if (c >= low && c <= high) c = static_cast<char>(c + delta);
  };
  int64_t i = 0;
#if KOV_HAVE_WIDE_BUILDS
  while (i < length && (reinterpret_cast<std::uintptr_t>(buffer + i) & 15) != 0) one(buffer[i++]);
  // Bytes compare signed: those above 127 are negative and never letters.
  const __m128i below = _mm_set1_epi8(static_cast<char>(low - 1)), above = _mm_set1_epi8(static_cast<char>(high + 1));
  // The vector compares are strict, so the bounds lie one outside the range: 96 and 123 for 'a' to
  // 'z'.
  const __m128i add = _mm_set1_epi8(static_cast<char>(delta));
  for (; i + 16 <= length; i += 16) {
    auto* p = reinterpret_cast<__m128i*>(buffer + i);
    // The aligned load and store need a 16-byte boundary, which the byte loop above has reached if
    // this loop runs at all.
    const __m128i v = _mm_load_si128(p);
    const __m128i in = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    // The mask is all ones for letters and 0 elsewhere, so each byte gets either delta or 0 added:
    // 'a' is 97, and 97 - 32 gives 65, 'A'.
    _mm_store_si128(p, _mm_add_epi8(v, _mm_and_si128(in, add)));
  }
#endif
  // Finishes the tail of fewer than 16 bytes; without the wide builds i is still 0 and this loop
  // does the whole buffer.
  for (; i < length; ++i) one(buffer[i]);
}

}  // namespace

void uppercase_text_sse(char* buffer, int64_t length) { shift_letters_body(buffer, length, 'a', 'z', 'A' - 'a'); }
KOV_AVX_TARGET void uppercase_text_avx(char* buffer, int64_t length) {
  shift_letters_body(buffer, length, 'a', 'z', 'A' - 'a');
}
void lowercase_text_sse(char* buffer, int64_t length) { shift_letters_body(buffer, length, 'A', 'Z', 'a' - 'A'); }
KOV_AVX_TARGET void lowercase_text_avx(char* buffer, int64_t length) {
  shift_letters_body(buffer, length, 'A', 'Z', 'a' - 'A');
}

void uppercase_text(char* buffer, int64_t length) {
  // A function-local static is initialised once, on the first call, so the processor choice is not
  // repeated for each buffer.
  static void (*const chosen)(char*, int64_t) = use_wide_builds() ? &uppercase_text_avx : &uppercase_text_sse;
  chosen(buffer, length);
}
void lowercase_text(char* buffer, int64_t length) {
  static void (*const chosen)(char*, int64_t) = use_wide_builds() ? &lowercase_text_avx : &lowercase_text_sse;
  chosen(buffer, length);
}

// Buffer bytes widen to 0..255, so a negative value or one above 255 matches no byte.
int32_t is_all_char_long(int32_t byte, const char* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i)
    if (static_cast<int32_t>(static_cast<unsigned char>(buffer[i])) != byte) return 0;
  return 1;
}

void fill_text(char* buffer, int32_t byte, int64_t count) {
  // The guard matters because a negative count would become a huge size_t.
  if (count > 0) std::memset(buffer, byte, static_cast<std::size_t>(count));
}

void fill_wide_text(char16_t* buffer, int32_t unit, int64_t count) {
  // Only the low 16 bits of unit are stored.
  for (int64_t i = 0; i < count; ++i) buffer[i] = static_cast<char16_t>(unit);
}

int32_t compare_text(const char* a, const char* b, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    // Through unsigned char, 0xFF sorts above 'a' even where plain char is signed.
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
  // memchr looks only at the low 8 bits of byte, unlike find_other_char, which compares the full
  // 32-bit value.
  const void* at = std::memchr(buffer, byte, static_cast<std::size_t>(length));
  return at == nullptr ? -1 : static_cast<const char*>(at) - buffer;
}

int64_t find_other_char(const char* buffer, int64_t length, int32_t byte) {
  if (buffer == nullptr) return -1;
  // A zero or negative length skips the loop and gives -1.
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
