// Display formats of variables: what a FORMAT statement names and what a
// data set's description carries beside each variable.
//
// A format is kept as a name, a width and decimals: "F" (written w.d or
// Fw.d), "BEST" (BESTw.), "E" (Ew. or Ew.d), "PVALUE" (PVALUEw.d) and "$"
// for character values ($w. or $CHARw.). Tables take a format as a width
// and one decimals code (0..31 fixed decimals, 89 best fit, negative
// E-notation), the form a variable descriptor carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kov {

struct Variable;

struct VarFormat {
  std::string name;  // "F", "BEST", "E", "PVALUE" or "$"
  std::int16_t width = 0;
  std::int16_t decimals = 0;
  bool character() const { return name == "$"; }
  // "8.2", "BEST12.", "E10.", "$8.": the form a FORMAT statement takes.
  std::string text() const;
};

inline constexpr int kMaxFormatWidth = 32;

// Reads a format as written (case-insensitive); nothing when the name is
// not a format or its width or decimals are out of range.
std::optional<VarFormat> parse_var_format(std::string_view text);

// The format a variable carries, or nothing.
std::optional<VarFormat> format_of(const Variable& v);
void set_format(Variable& v, const VarFormat& f);

// The decimals code of a numeric format, and the format a width and code
// stand for (BEST for the best-fit codes, E for negative ones, else F).
std::int16_t decimals_code(const VarFormat& f);
VarFormat format_from_code(std::int16_t width, std::int16_t code);

}  // namespace kov
