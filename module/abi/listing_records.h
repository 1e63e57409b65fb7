// Records of the host's number-format and listing services.
//
// FormatRequest is built by the caller on its stack and handed to the number
// formatter; ListingLayout is the host's description of the current listing
// line and page, which the matrix printer reads and partly writes (it formats
// cells straight into the line buffer). Both keep their layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovdorv {

struct FormatRequest {
  int32_t width;        // 0: field width
  int32_t decimals;     // 4: decimals; 89 best fit, 98 best keeping, -99 E-notation, -k E with k
  const double* value;  // 8: the value
  int32_t value_size;   // 16: 8
  int32_t pad20;
  char* buffer;          // 24: receives exactly `width` characters (not terminated)
  int32_t buffer_width;  // 32: field width again
  int32_t pad36;
  uint64_t pad40;
  const void* owner;  // 48: owner handle
};
static_assert(offsetof(FormatRequest, width) == 0);
static_assert(offsetof(FormatRequest, decimals) == 4);
static_assert(offsetof(FormatRequest, value) == 8);
static_assert(offsetof(FormatRequest, value_size) == 16);
static_assert(offsetof(FormatRequest, buffer) == 24);
static_assert(offsetof(FormatRequest, buffer_width) == 32);
static_assert(offsetof(FormatRequest, owner) == 48);
static_assert(sizeof(FormatRequest) == 56);

// Line kinds of the listing.
inline constexpr char LISTING_LINE_HEADING = 'h';
inline constexpr char LISTING_LINE_DATA = 'd';

// The current listing. Columns are counted from the start column: column 1 of
// the line buffer is printed at the start column, so that a block can be
// centred by moving the start column alone. line_buffer[0] is not printed;
// line_buffer[k] holds the character of column k (k >= 1).
struct ListingLayout {
  int32_t line_size;    // 0: characters per line
  int32_t page_size;    // 4: lines per page
  int32_t page_number;  // 8
  int32_t pad12;
  uint8_t centre;  // 16: centre blocks on the line
  uint8_t pad17;
  uint8_t panel_one_line;  // 18: a printed panel counts as one line in page tests
  uint8_t pad19;
  int32_t current_column;  // 20: characters put on the current line so far
  int32_t pad24[3];
  int32_t lines_left;    // 36: lines left on the current page
  int32_t start_column;  // 40: 1-based column where the line starts
  int32_t pad44[2];
  char line_kind;  // 52: 'h' heading or 'd' data
  char pad53[11];
  char* line_buffer;    // 64
  int32_t buffer_size;  // 72: usable columns of line_buffer (1..buffer_size)
  int32_t pad76;
};
static_assert(offsetof(ListingLayout, line_size) == 0);
static_assert(offsetof(ListingLayout, centre) == 16);
static_assert(offsetof(ListingLayout, panel_one_line) == 18);
static_assert(offsetof(ListingLayout, current_column) == 20);
static_assert(offsetof(ListingLayout, lines_left) == 36);
static_assert(offsetof(ListingLayout, start_column) == 40);
static_assert(offsetof(ListingLayout, line_kind) == 52);
static_assert(offsetof(ListingLayout, line_buffer) == 64);

}  // namespace kovdorv
