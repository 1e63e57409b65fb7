// Small helpers for the texts the host hands over: blank-padded fixed-length
// 8-bit fields, counted strings, NUL-terminated and UTF-16 texts, plus a few
// numeric one-liners. Fixed fields carry no NUL; their length always travels
// with the pointer. Search results are indices from 0, or -1.
#pragma once

#include <cstdint>

namespace kovdorv {

// Length of a blank-padded field without its trailing blanks; 0 for null.
int64_t get_trimmed_length(const char* field, int64_t length);
int64_t get_wide_trimmed_length(const char16_t* field, int64_t length);
// Largest trimmed length among `count` fields of `width` bytes, `stride` bytes apart.
int64_t get_max_trimmed_width(const char* first, int64_t width, int64_t stride, int64_t count);
// Length of a NUL-terminated text; 0 for null.
int64_t get_text_length(const char* text);
int64_t get_wide_text_length(const char16_t* text);

// Index of the first byte equal to `byte` among `length` bytes, or -1.
int32_t find_char(const char* buffer, int32_t length, int32_t byte);
// Index of the first occurrence of the pattern, or -1. An empty pattern is
// found at 0; a negative pattern length means a NUL-terminated pattern.
int32_t find_substring(const char* buffer, int64_t length, const char* pattern, int64_t pattern_length);
// 1 when every byte equals `byte` (also for length 0), else 0.
int32_t is_all_char(int32_t byte, const char* buffer, int64_t length);

// Moves the non-blank part of a blank-padded field to the left ('L'/'l'),
// right ('R'/'r') or centre ('C'/'c') of the field; stores its length and new
// start offset where the addresses are not null. Another mode leaves the field.
void justify_text(char* field, int32_t width, char mode, int32_t* length, int32_t* offset);

// A chained block of counted strings: each item is a length byte followed by
// that many bytes, starting right after the block header.
struct ListBlock {
  void* host_word = nullptr;
  ListBlock* next = nullptr;  // null at the end
  int32_t host_int = 0;
  int32_t last_index = -1;  // index of the block's last item
  const uint8_t* items() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};
static_assert(sizeof(ListBlock) == 24);
// 0 with the item's first byte and length; 1 when the index is negative, lies
// beyond the last block, or the list is empty.
int32_t get_list_item(const ListBlock* first, int32_t index, const char** item, int32_t* length);

// Case mapping of UTF-16 text in place: units below 128 through the module's
// tables, others through the host's case map when the kernel-service table
// has one, else through the module's tables.
void uppercase_wide(char16_t* text, int64_t length);
void lowercase_wide(char16_t* text, int64_t length);
// 1 when both texts have the same length and are equal after lower-casing
// with the module's own tables.
int32_t equal_wide_nocase(const char16_t* a, int64_t la, const char16_t* b, int64_t lb);

// Index of the first byte that is one of the `set_length` bytes of `set`, or
// -1 (also when either pointer is null).
int32_t find_any_char(const char* buffer, int32_t length, const char* set, int32_t set_length);
// 1 when every unit equals `unit` (also for length 0), else 0.
int32_t is_all_wide_char(int32_t unit, const char16_t* buffer, int64_t length);
// Compares two blank-padded UTF-16 texts whose trailing blanks do not count:
// 0 equal; -1 or 1 equal except for case (by the first differing raw unit,
// text 1 smaller gives -1); -2 or 2 different (by the first pair that still
// differs after lower-casing with the module's tables, or by which text is
// longer when the rest of the longer one is not blank).
int32_t compare_padded_wide_nocase(const char16_t* a, int64_t la, const char16_t* b, int64_t lb);

// 1 when any of the `count` doubles is missing (top 16 bits all ones).
int32_t has_missing_value(const double* values, int64_t count);
inline int32_t min_int(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t max_int(int32_t a, int32_t b) { return a > b ? a : b; }

}  // namespace kovdorv
