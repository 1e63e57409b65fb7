// Byte and UTF-16 unit routines of the text library that nothing in the
// module calls yet: copies, fills, comparisons, searches for a different
// byte, and ASCII case conversion of 8-bit buffers. Lengths are counts of
// bytes (or units); search results are indices from 0, or -1.
#pragma once

#include <cstdint>

namespace kovdorv {

// Copies a NUL-terminated text with its NUL; a null source stores an empty
// text; a null target does nothing.
void copy_text_or_empty(const char* source, char* target);
void copy_wide_text_or_empty(const char16_t* source, char16_t* target);
// Copies a NUL-terminated text up to and including its NUL.
void copy_text(const char* source, char* target);
void copy_wide_text(const char16_t* source, char16_t* target);

// Changes only a-z (resp. A-Z), in place, sixteen bytes a step from the
// first 16-byte boundary on. Each has an AVX and an SSE build with the same
// results; the plain name runs the one chosen once (code_paths.h).
void uppercase_text(char* buffer, int64_t length);
void lowercase_text(char* buffer, int64_t length);
void uppercase_text_avx(char* buffer, int64_t length);
void uppercase_text_sse(char* buffer, int64_t length);
void lowercase_text_avx(char* buffer, int64_t length);
void lowercase_text_sse(char* buffer, int64_t length);

// 1 when every byte equals `byte` (also for length 0), else 0.
int32_t is_all_char_long(int32_t byte, const char* buffer, int64_t length);

void fill_text(char* buffer, int32_t byte, int64_t count);
void fill_wide_text(char16_t* buffer, int32_t unit, int64_t count);

// -1, 0 or 1 by the first differing byte (unit), compared unsigned.
int32_t compare_text(const char* a, const char* b, int64_t count);
int32_t compare_wide_text(const char16_t* a, const char16_t* b, int64_t count);

// Copies `count` bytes between regions that do not overlap.
void copy_bytes(const void* source, void* target, int64_t count);
// Copies `count` bytes, also when the regions overlap.
void move_bytes(const void* source, void* target, int64_t count);

// Index of the first byte equal to `byte`, or -1 (null buffer included).
int64_t find_char_long(const char* buffer, int64_t length, int32_t byte);
// Index of the first byte (unit) different from the given one, or -1 for a
// null buffer, length 0, or a buffer of only that byte (unit).
int64_t find_other_char(const char* buffer, int64_t length, int32_t byte);
int64_t find_other_wide_char(const char16_t* buffer, int64_t length, int32_t unit);

}  // namespace kovdorv
