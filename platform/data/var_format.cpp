/*
 * Converts display formats between written text, the format fields of a Variable, and a width with
 * a decimals code. VarFormat is the middle form that these conversions pass through. Parsing
 * checks ranges and fills in defaults, while format_of hands on separately stored fields with only
 * the spelling of the name settled. The code form has no room for a name, so PVALUE comes back
 * from it as F.
 */
#include "platform/data/var_format.h"

#include <algorithm>
#include <cctype>

#include "platform/data/table.h"

namespace kov {
namespace {

constexpr std::int16_t kBestFitCode = 89;
constexpr std::int16_t kExpAllDigits = -99;

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// Digits at `at` as a number (-1 when there are none; capped so that a long
// run cannot overflow).
int read_number(const std::string& s, std::size_t& at) {
  // -1 keeps an absent number apart from a written 0: "BEST." gets the default width, "BEST0." is
  // refused.
  if (at >= s.size() || !is_digit(s[at])) return -1;
  int n = 0;
  while (at < s.size() && is_digit(s[at])) n = std::min(n * 10 + (s[at++] - '0'), 100000);
  return n;
}

}  // namespace

std::string VarFormat::text() const {
  const std::string w = width > 0 ? std::to_string(width) : std::string();
  if (name == "F") return w + "." + (decimals > 0 ? std::to_string(decimals) : std::string());
  if (name == "$") return "$" + w + ".";
  // BEST drops its decimals here because parse_var_format refuses BEST with decimals above 0.
  return name + w + "." + (decimals > 0 && name != "BEST" ? std::to_string(decimals) : std::string());
}

std::optional<VarFormat> parse_var_format(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::size_t at = 0;
  VarFormat f;
  if (at < s.size() && s[at] == '$') {
    f.name = "$";
    ++at;
    if (s.compare(at, 4, "CHAR") == 0) at += 4;
  } else {
    while (at < s.size() && std::isalpha(static_cast<unsigned char>(s[at]))) ++at;
    f.name = s.substr(0, at);
    if (f.name.empty()) f.name = "F";
    if (f.name != "F" && f.name != "BEST" && f.name != "E" && f.name != "PVALUE") return std::nullopt;
  }
  const int w = read_number(s, at);
  if (at >= s.size() || s[at] != '.') return std::nullopt;
  ++at;
  const int d = read_number(s, at);
  if (at != s.size()) return std::nullopt;
  if (w == 0 || w > kMaxFormatWidth) return std::nullopt;
  if (f.name == "F") {
    // F has no default width and needs one above its decimals: 3.3 fails, 32.31 passes.
    if (w < 0 || d >= w) return std::nullopt;
  } else if (f.name == "BEST" || f.name == "$") {
    if (d > 0) return std::nullopt;
  } else if (f.name == "E") {
    if (w >= 0 && w < 7) return std::nullopt;
    // Seven columns of the width are not open to decimals: E10. allows up to 3, and a missing
    // width counts as 12 and allows 5.
    if (d >= 0 && d > (w < 0 ? 12 : w) - 7) return std::nullopt;
  } else if (f.name == "PVALUE") {
    if (d >= 0 && d >= (w < 0 ? 6 : w)) return std::nullopt;
  }
  const int default_width = f.name == "$" ? 8 : f.name == "PVALUE" ? 6 : 12;
  f.width = static_cast<std::int16_t>(w < 0 ? default_width : w);
  f.decimals = static_cast<std::int16_t>(d < 0 ? (f.name == "PVALUE" ? 4 : 0) : d);
  return f;
}

std::optional<VarFormat> format_of(const Variable& v) {
  if (v.format.empty() && v.format_width == 0) return std::nullopt;
  // A name that holds its width ("F8.2", "BEST10.") is read whole.
  bool digits = false;
  for (char c : v.format) digits = digits || is_digit(c);
  // Width 0 also goes through the parser, so a bare "BEST" is read as "BEST." and gets width 12,
  // while a bare "F" yields nothing.
  if (digits || v.format_width == 0) {
    if (auto f = parse_var_format(v.format.find('.') == std::string::npos ? v.format + "." : v.format)) return f;
    return std::nullopt;
  }
  std::string name = v.format;
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.empty()) name = "F";
  if (name == "CHAR" || name == "$CHAR") name = "$";
  return VarFormat{name, v.format_width, v.format_decimals};
}

void set_format(Variable& v, const VarFormat& f) {
  v.format = f.name;
  v.format_width = f.width;
  v.format_decimals = f.decimals;
}

std::int16_t decimals_code(const VarFormat& f) {
  if (f.name == "BEST") return kBestFitCode;
  // Zero decimals need a code of their own, since -0 is 0 and would read back as F.
  if (f.name == "E") return f.decimals > 0 ? static_cast<std::int16_t>(-f.decimals) : kExpAllDigits;
  if (f.name == "$") return 0;
  return f.decimals;  // F, and PVALUE shown with its decimals
}

VarFormat format_from_code(std::int16_t width, std::int16_t code) {
  // 98 and 99 read as best fit too, but decimals_code writes 89, so those two do not survive a
  // round trip.
  if (code == kBestFitCode || code == 98 || code == 99) return {"BEST", width, 0};
  if (code < 0) return {"E", width, static_cast<std::int16_t>(code == kExpAllDigits ? 0 : -code)};
  return {"F", width, code};
}

}  // namespace kov
