// Number formatting shared by tables, facts, matrices and the listing.
//
// Every function returns a field of exactly `width` characters, numbers
// right-aligned, so that callers can put it straight into a column.
// Decimals codes: 0..40 fixed decimals; 89 best fit within the width;
// 98 and 99 best fit as well (the matrix printer's "no decimals chosen"
// codes); -99 E-notation with as many digits as fit; -k (k < 99) E-notation
// with k mantissa decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "module/abi/constants.h"

namespace kov {

using kovdorv::kMissingBits;
using kovdorv::kSpecialMissingBits;
using kovdorv::missing_value;
using kovdorv::special_missing_value;
inline constexpr int kDecimalsBest = 89;
inline constexpr int kDecimalsBestKeep = 98;
inline constexpr int kDecimalsUnset = 99;
// 89, 98 and 99: the width decides the digits.
constexpr bool is_best_fit_code(int decimals) {
  return decimals == kDecimalsBest || decimals == kDecimalsBestKeep || decimals == kDecimalsUnset;
}
inline constexpr int kDecimalsExp = -99;

// Top 16 bits all ones: one of the host's missing values.
bool is_missing(double x);
// The special missing value, shown as an empty cell.
bool is_special_missing(double x);
// Exponent bits all ones: missing values, infinities and NaNs.
bool is_special(double x);

// The field for a value whose exponent bits are all ones: "." for the
// ordinary missing value (and any other NaN), blanks for the special
// missing value, "Inf"/"-Inf" for infinities (or stars when they do not fit).
std::string format_missing(double x, int width);

std::string format_best_fit(double x, int width);
std::string format_fixed(double x, int width, int decimals);
// E-notation; mantissa_decimals < 0 means as many as fit (trailing zeros trimmed).
std::string format_exp(double x, int width, int mantissa_decimals);
// P-values: "<.0001" style below 10^-decimals, fixed decimals otherwise;
// negative values count as 0.
std::string format_pvalue(double x, int width, int decimals);
// Dispatch on the decimals code (see above).
std::string format_number(double x, int width, int decimals);
std::string format_integer(int64_t v, int width);

// Decimals that show the largest magnitude of a column in `width` characters.
int choose_decimals(double magnitude, int width);

// A display format: from a format name such as "BEST8.", "PVALUE6.4",
// "8.4", "E10.", "F6.2", or from a width and a decimals code.
struct NumberFormat {
  enum class Kind { Best, Fixed, PValue, Exp, Integer, Text };
  Kind kind = Kind::Best;
  int width = 12;
  int decimals = kDecimalsBest;

  std::string format(double x) const;
  static NumberFormat best(int width) { return {Kind::Best, width, kDecimalsBest}; }
  static NumberFormat from_code(int width, int decimals);
};

// Parses a format name; returns false (and leaves `out` alone) when the name
// is not one that this system knows.
bool parse_format_name(std::string_view name, NumberFormat& out);

// Removes leading and trailing blanks.
std::string_view trim_blanks(std::string_view s);

}  // namespace kov
