// The text of BY lines: names and values, each value in its variable's
// format when the format is one this system knows.
#include "platform/output/by_line.h"

#include <gtest/gtest.h>

#include "platform/output/number_format.h"

namespace kov {
namespace {

ByValue num(double x, std::string format = "", int16_t w = 0, int16_t d = 0) {
  ByValue v;
  v.name = "x";
  v.number = x;
  v.format = std::move(format);
  v.format_width = w;
  v.format_decimals = d;
  return v;
}
ByValue chr(std::string text, std::string format = "", int16_t w = 0) {
  ByValue v;
  v.name = "s";
  v.numeric = false;
  v.text = std::move(text);
  v.format = std::move(format);
  v.format_width = w;
  return v;
}

TEST(ByLine, ValuesInTheirFormats) {
  struct Case {
    ByValue value;
    std::string want;
  } cases[] = {
      {num(2), "2"},
      {num(-0.125), "-0.125"},
      {num(1.0 / 3), "0.3333333333"},  // best fit in 12 without a format
      {num(missing_value()), "."},
      {num(2.5, "F", 8, 2), "2.50"},  // name with width and decimals beside it
      {num(2.5, "", 6, 1), "2.5"},    // width and decimals alone
      {num(2.5, "F8.3"), "2.500"},    // a complete name
      {num(2.6, "F", 4), "3"},        // no decimals: a whole number
      {num(0.00001, "PVALUE", 6, 4), "<.0001"},
      {num(1234.5, "E", 10, 2), "1.23E3"},
      {num(7, "NOSUCH", 9), "7"},  // an unknown format: as without one
      {num(7, "$", 4), "7"},       // a character format on a number
      {chr("North"), "North"},
      {chr("North", "$", 3), "Nor"},
      {chr("North", "$8."), "North"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(by_value_text(c.value), c.want)
        << c.value.format << c.value.format_width << "." << c.value.format_decimals;
}

TEST(ByLine, NamesAndValuesInBySequence) {
  EXPECT_EQ(by_line_text({}), "");
  ByValue site = chr("South");
  site.name = "site";
  ByValue g = num(2, "F", 5, 1);
  g.name = "g";
  EXPECT_EQ(by_line_text({site, g}), "site=South g=2.0");
}

}  // namespace
}  // namespace kov
