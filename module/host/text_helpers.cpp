/*
 * Works in place or read-only on buffers the caller owns and allocates nothing. Trimming is the
 * base for the width and justify helpers, and the padded comparison leans on the all-one-unit test
 * for its tail. The comparisons use the module's case tables alone, so their results do not change
 * with the host; only the in-place case mapping reads the global kernel_services and may call the
 * host.
 */
#include "module/host/text_helpers.h"

#include <cstring>

#include "module/abi/host_globals.h"
#include "module/host/case_tables.h"

namespace kovdorv {

// For "abcd" and 13 blanks, 17 bytes, one group takes the length to 9 and the single steps take it
// to 4.
int64_t get_trimmed_length(const char* field, int64_t length) {
  if (field == nullptr || length <= 0) return 0;
  int64_t n = length;
  // Whole groups of eight blanks from the end are skipped in one test.
  static constexpr char kBlanks[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  while (n >= 8 && std::memcmp(field + n - 8, kBlanks, 8) == 0) n -= 8;
  while (n > 0 && field[n - 1] == ' ') --n;
  return n;
}

int64_t get_wide_trimmed_length(const char16_t* field, int64_t length) {
  if (field == nullptr || length <= 0) return 0;
  int64_t n = length;
  while (n > 0 && field[n - 1] == u' ') --n;
  return n;
}

int64_t get_max_trimmed_width(const char* first, int64_t width, int64_t stride, int64_t count) {
  if (first == nullptr || width <= 0) return 0;
  int64_t widest = 0;
  for (int64_t k = 0; k < count; ++k) {
    // The stride may be larger than the width; bytes between fields are not looked at.
    const int64_t n = get_trimmed_length(first + k * stride, width);
    if (n > widest) widest = n;
  }
  return widest;
}

int64_t get_text_length(const char* text) { return text == nullptr ? 0 : static_cast<int64_t>(std::strlen(text)); }

int64_t get_wide_text_length(const char16_t* text) {
  if (text == nullptr) return 0;
  int64_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

int32_t find_char(const char* buffer, int32_t length, int32_t byte) {
  if (buffer == nullptr) return -1;
  for (int32_t i = 0; i < length; ++i) {
    // Both sides are cut to a byte, so 0xFF finds '\xff' even where char is signed.
    if (static_cast<unsigned char>(buffer[i]) == static_cast<unsigned char>(byte)) return i;
  }
  return -1;
}

int32_t find_substring(const char* buffer, int64_t length, const char* pattern, int64_t pattern_length) {
  // A null pattern with a zero or negative length counts as empty and is found at 0, even in a
  // null buffer; with a positive length it is not found.
  if (pattern_length == 0 || (pattern == nullptr && pattern_length <= 0)) return 0;
  if (pattern == nullptr) return -1;
  if (pattern_length < 0) pattern_length = get_text_length(pattern);
  if (pattern_length == 0) return 0;
  if (buffer == nullptr || length <= 0 || pattern_length > length) return -1;
  for (int64_t i = 0; i <= length - pattern_length; ++i) {
    if (std::memcmp(buffer + i, pattern, static_cast<size_t>(pattern_length)) == 0) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t is_all_char(int32_t byte, const char* buffer, int64_t length) {
  for (int64_t i = 0; i < length; ++i) {
    // The argument is not cut to a byte here, unlike in find_char: a value outside 0 to 255
    // matches nothing.
    if (static_cast<unsigned char>(buffer[i]) != static_cast<uint32_t>(byte)) return 0;
  }
  return 1;
}

// With width 10 and "   ab     " the text starts at 3 and has length 2, so 'R' moves it to 8 and
// 'C' to 4.
void justify_text(char* field, int32_t width, char mode, int32_t* length, int32_t* offset) {
  int32_t start = 0;
  while (start < width && field[start] == ' ') ++start;
  // A blank field, or one of width 0, is left as it is and reports 0 for both, whatever the mode.
  if (start >= width) {
    if (length != nullptr) *length = 0;
    if (offset != nullptr) *offset = 0;
    return;
  }
  const int32_t len = static_cast<int32_t>(get_trimmed_length(field + start, width - start));
  int32_t target = start;
  switch (mode) {
    case 'L':
    case 'l': target = 0; break;
    case 'R':
    case 'r': target = width - len; break;
    case 'C':
    case 'c': target = (width - len) / 2; break;
    default: break;
  }
  if (target != start) {
    // The text moves first, since blanking first could wipe it, and memmove allows the old and new
    // places to overlap. Then whatever lies before and after it is blanked.
    std::memmove(field + target, field + start, static_cast<size_t>(len));
    std::memset(field, ' ', static_cast<size_t>(target));
    std::memset(field + target + len, ' ', static_cast<size_t>(width - target - len));
  }
  if (length != nullptr) *length = len;
  if (offset != nullptr) *offset = target;
}

int32_t get_list_item(const ListBlock* first, int32_t index, const char** item, int32_t* length) {
  if (index < 0) return 1;  // an index before the first item is out of range too
  int32_t first_index = 0;
  for (const ListBlock* b = first; b != nullptr; b = b->next) {
    // last_index counts through the whole chain, not per block, so the first block whose last
    // index reaches the wanted one holds the item.
    if (index <= b->last_index) {
      const uint8_t* p = b->items();
      // Steps over the length byte and the text: from the bytes 1,a,2,b,c one step of 2 lands on
      // the second item. An empty item takes one byte.
      for (int32_t k = first_index; k < index; ++k) p += 1 + *p;
      // Points into the block itself, with no NUL after the item, so the caller needs the length
      // as well.
      if (item != nullptr) *item = reinterpret_cast<const char*>(p + 1);
      if (length != nullptr) *length = *p;
      return 0;
    }
    first_index = b->last_index + 1;
  }
  return 1;
}

namespace {

template <bool Upper>
void map_wide(char16_t* text, int64_t length) {
  if (text == nullptr) return;
  KernelServices* ks = kernel_services;
  // A null at any link, be it the service table, the case map or its function, leaves the mapping
  // to the module's tables.
  CaseMap* host_map = ks != nullptr ? ks->case_map : nullptr;
  auto host_fn = host_map == nullptr ? nullptr : Upper ? host_map->host_case_to_upper : host_map->host_case_to_lower;
  for (int64_t i = 0; i < length; ++i) {
    const char16_t c = text[i];
    if (c >= 128 && host_fn != nullptr) {
      text[i] = host_fn(host_map, c, 1);
    } else {
      text[i] = Upper ? case_tables::table_upper(c) : case_tables::table_lower(c);
    }
  }
}

}  // namespace

void uppercase_wide(char16_t* text, int64_t length) { map_wide<true>(text, length); }
void lowercase_wide(char16_t* text, int64_t length) { map_wide<false>(text, length); }

int32_t equal_wide_nocase(const char16_t* a, int64_t la, const char16_t* b, int64_t lb) {
  // Trailing blanks count here, unlike in compare_padded_wide_nocase.
  if (la != lb) return 0;
  for (int64_t i = 0; i < la; ++i) {
    if (case_tables::table_lower(a[i]) != case_tables::table_lower(b[i])) return 0;
  }
  return 1;
}

int32_t has_missing_value(const double* values, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    // Looks at the bits because a test for NaN would also catch ordinary NaNs such as
    // 0x7FF8000000000000, which do not count as missing.
    if ((bits >> 48) == 0xFFFF) return 1;
  }
  return 0;
}

int32_t find_any_char(const char* buffer, int32_t length, const char* set, int32_t set_length) {
  if (buffer == nullptr || set == nullptr) return -1;
  for (int32_t i = 0; i < length; ++i)
    if (set_length > 0 &&
        std::memchr(set, static_cast<unsigned char>(buffer[i]), static_cast<size_t>(set_length)) != nullptr)
      return i;
  return -1;
}

int32_t is_all_wide_char(int32_t unit, const char16_t* buffer, int64_t length) {
  // Tested before the pointer, so null with length 0 still gives 1.
  if (length <= 0) return 1;
  if (buffer == nullptr) return 0;
  for (int64_t i = 0; i < length; ++i)
    if (static_cast<uint32_t>(buffer[i]) != static_cast<uint32_t>(unit)) return 0;
  return 1;
}

int32_t compare_padded_wide_nocase(const char16_t* a, int64_t la, const char16_t* b, int64_t lb) {
  const int64_t common = la < lb ? la : lb;
  int32_t remembered = 0;
  for (int64_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) continue;
    // Only the first case difference is kept, and a real difference further on overrides it: "ABD"
    // against "abc" notes -1 at A, then returns 2 at D.
    if (remembered == 0) remembered = a[i] < b[i] ? -1 : 1;
    const char16_t x = case_tables::table_lower(a[i]), y = case_tables::table_lower(b[i]);
    if (x != y) return x < y ? -2 : 2;
  }
  if (la == lb) return remembered;
  const char16_t* rest = la > lb ? a : b;
  // Negative lengths would make the common part negative; starting at 0 keeps the tail check from
  // reading before the text.
  const int64_t from = common > 0 ? common : 0, to = la > lb ? la : lb;
  if (is_all_wide_char(u' ', rest + from, to - from) != 0) return remembered;
  return lb > la ? -2 : 2;
}

}  // namespace kovdorv
