#include "platform/output/by_line.h"

#include <cctype>

#include "platform/output/number_format.h"

namespace kov {

namespace {

// The variable's format as one name ("F8.2", "BEST10.", "$4."): a name that
// holds no width gets the width and decimals carried beside it.
bool variable_format(const ByValue& v, NumberFormat& out) {
  bool has_digits = false;
  for (char c : v.format) has_digits = has_digits || std::isdigit(static_cast<unsigned char>(c));
  std::string name = v.format;
  if (!has_digits && v.format_width > 0) {
    name += std::to_string(v.format_width) + ".";
    if (v.format_decimals > 0) name += std::to_string(v.format_decimals);
  }
  if (name.empty()) return false;
  if (name.find('.') == std::string::npos) name += '.';
  // A character format: "$" and a width.
  if (name[0] == '$') {
    int w = 0;
    for (size_t i = 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
      w = w * 10 + (name[i] - '0');
    out = {NumberFormat::Kind::Text, w > 0 ? w : 8, 0};
    return true;
  }
  return parse_format_name(name, out);
}

}  // namespace

std::string by_value_text(const ByValue& v) {
  NumberFormat f;
  const bool formatted = variable_format(v, f);
  if (!v.numeric) {
    // A character format of width w shows the first w characters.
    if (formatted && f.kind == NumberFormat::Kind::Text && static_cast<size_t>(f.width) < v.text.size())
      return v.text.substr(0, static_cast<size_t>(f.width));
    return v.text;
  }
  if (!formatted || f.kind == NumberFormat::Kind::Text) f = NumberFormat::best(12);
  return std::string(trim_blanks(f.format(v.number)));
}

std::string by_line_text(const std::vector<ByValue>& values) {
  std::string line;
  for (const ByValue& v : values) {
    if (!line.empty()) line += ' ';
    line += v.name + "=" + by_value_text(v);
  }
  return line;
}

}  // namespace kov
