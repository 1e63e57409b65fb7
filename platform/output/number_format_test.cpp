/*
 * Checks the number formatters through their public functions, by tables of inputs with the exact
 * field expected. Padding is part of each expected text, so a change of width fails as surely as a
 * wrong digit. The cases gather where one notation gives way to another, where rounding meets a
 * tie or a carry, and where a value is missing.
 */
#include "platform/output/number_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kov {
namespace {

// The rows walk through the branches of format_best_fit. 123456789 has nine integer digits for
// eight columns, so it goes to E-notation: two columns for E8 and two for the first digit and the
// point leave four decimals, 1.2346E8. 6.02214076e23 needs three columns for its exponent and
// keeps three decimals. 1.234567e-5 would show six digits in fixed notation and shows all seven
// with an exponent.
TEST(NumberFormat, BestFitWithinTheWidth) {
  struct Case {
    double x;
    int width;
    const char* want;
  } cases[] = {
      {0, 12, "           0"},
      {1, 8, "       1"},
      {-1, 8, "      -1"},
      {3.141592653589793, 12, "3.1415926536"},
      {3.141592653589793, 8, "3.141593"},
      {2.5, 12, "         2.5"},  // no trailing zeros
      {123456.789, 8, "123456.8"},
      {0.1, 8, "     0.1"},
      {1.0 / 3, 8, "0.333333"},
      {-0.000123, 12, "   -0.000123"},
      {-0.000123, 8, "-.000123"},         // the zero before the point gives way to a digit
      {1.234567e-5, 12, " 1.234567E-5"},  // E-notation shows more than fixed would
      {1e-10, 8, "   1E-10"},
      {12345678901234.0, 12, "1.2345679E13"},  // too many integer digits
      {2.5e20, 8, "  2.5E20"},
      {6.02214076e23, 8, "6.022E23"},
      {-1.5e-300, 12, "   -1.5E-300"},
      {9.99999999999, 12, "          10"},  // rounding carries into a new digit
      {123456789, 8, "1.2346E8"},
      {100, 3, "100"},
      {1000, 3, "1E3"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_best_fit(c.x, c.width), c.want) << c.x << " w" << c.width;
}

// The results are computed while the table is built, then compared under their labels. The ties
// are chosen to be exact in binary: -2.5 without decimals must give -3, where rounding to even
// would give -2. 1e6 under code 89 has seven digits for six columns and turns into 1E6; read as a
// count of decimals, the code would ask for 89 of them.
TEST(NumberFormat, FixedPValueAndExponent) {
  struct Case {
    const char* what;
    std::string got, want;
  } cases[] = {
      {"fixed", format_fixed(2.5, 8, 3), "   2.500"},
      {"fixed tie rounds away from zero", format_fixed(0.125, 8, 2), "    0.13"},
      {"fixed negative tie", format_fixed(-2.5, 4, 0), "  -3"},
      {"not a tie in binary", format_fixed(0.145, 8, 2), "    0.14"},
      {"fixed negative zero", format_fixed(-0.00001, 8, 2), "    0.00"},
      {"fixed drops the leading zero", format_fixed(0.5, 4, 3), ".500"},
      {"fixed loses decimals before overflowing", format_fixed(123456.789, 8, 4), "123456.8"},
      {"fixed too wide goes to E", format_fixed(1.5e12, 6, 2), "1.5E12"},
      {"pvalue small", format_pvalue(0.00001, 6, 4), "<.0001"},
      {"pvalue zero", format_pvalue(0, 6, 4), "<.0001"},
      {"pvalue negative", format_pvalue(-0.2, 6, 4), "<.0001"},
      {"pvalue", format_pvalue(0.5, 6, 4), "0.5000"},
      {"pvalue one", format_pvalue(1, 6, 4), "1.0000"},
      {"pvalue at threshold", format_pvalue(0.0001, 6, 4), "0.0001"},
      {"pvalue narrow", format_pvalue(0.5, 2, 4), "**"},
      {"pvalue missing", format_pvalue(missing_value(), 6, 4), "     ."},
      {"exp fixed decimals", format_exp(12345.678, 10, 2), "    1.23E4"},
      {"exp best", format_number(0.000123456, 10, kDecimalsExp), "1.23456E-4"},
      {"exp code -3 (a tie rounds away from zero)", format_number(1234.5, 10, -3), "   1.235E3"},
      // The matrix printer's codes: 99 (no decimals chosen) and 98 are best fit, never 99 fixed decimals.
      {"code 99 is best fit", format_number(3.141592653589793, 10, 99), "3.14159265"},
      {"code 99 small value", format_number(1.234567e-9, 10, 99), "1.23457E-9"},
      {"code 98 is best fit", format_number(-2.5, 8, 98), "    -2.5"},
      {"code 89 is best fit", format_number(1e6, 6, 89), "   1E6"},
      {"integer", format_integer(-42, 5), "  -42"},
      {"integer too wide", format_integer(123456, 4), "****"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(NumberFormat, MissingValuesAndSpecials) {
  double miss = missing_value(), special = special_missing_value();
  EXPECT_TRUE(is_missing(miss));
  EXPECT_TRUE(is_missing(special));
  EXPECT_FALSE(is_special_missing(miss));
  EXPECT_TRUE(is_special_missing(special));
  // A quiet NaN has its exponent bits set but not all of its top sixteen bits, so it must not pass
  // for a missing value.
  EXPECT_FALSE(is_missing(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_TRUE(is_special(std::numeric_limits<double>::infinity()));
  // Every formatter shows the ordinary missing value as "." and the special one as blanks.
  for (auto f :
       {+[](double x) { return format_best_fit(x, 6); }, +[](double x) { return format_fixed(x, 6, 2); },
        +[](double x) { return format_number(x, 6, -99); }, +[](double x) { return format_pvalue(x, 6, 4); }}) {
    // The lambdas are turned into plain function pointers by the unary plus, which gives the list
    // one element type to loop over.
    EXPECT_EQ(f(miss), "     .");
    EXPECT_EQ(f(special), "      ");
  }
  EXPECT_EQ(format_missing(std::numeric_limits<double>::infinity(), 6), "   Inf");
  // "-Inf" takes four columns. It is replaced by stars, as a cut text could be misread.
  EXPECT_EQ(format_missing(-std::numeric_limits<double>::infinity(), 3), "***");
  // A NaN that is not a missing value still prints as a point.
  EXPECT_EQ(format_missing(std::numeric_limits<double>::quiet_NaN(), 3), "  .");
}

// Names are accepted in either case, and parts left out take the defaults of their kind: PVALUE
// alone means width 6 with 4 decimals. F6. has no decimals and so must give Integer, not Fixed.
TEST(NumberFormat, FormatNamesAndColumnDecimals) {
  struct Case {
    const char* name;
    bool ok;
    NumberFormat::Kind kind;
    int width, decimals;
  } cases[] = {
      {"BEST8.", true, NumberFormat::Kind::Best, 8, kDecimalsBest},
      {"best6", true, NumberFormat::Kind::Best, 6, kDecimalsBest},
      {"PVALUE", true, NumberFormat::Kind::PValue, 6, 4},
      {"PVALUE8.3", true, NumberFormat::Kind::PValue, 8, 3},
      {"PNAME6.", true, NumberFormat::Kind::PValue, 6, 4},
      {"8.4", true, NumberFormat::Kind::Fixed, 8, 4},
      {"F6.", true, NumberFormat::Kind::Integer, 6, 0},
      {"E10.", true, NumberFormat::Kind::Exp, 10, kDecimalsExp},
      {"NOSUCH9.", false, NumberFormat::Kind::Best, 0, 0},
      {"8.4x", false, NumberFormat::Kind::Best, 0, 0},
  };
  for (const auto& c : cases) {
    NumberFormat f;
    // A wrong verdict ends the test here, before the fields of a format that was not filled in are
    // compared.
    ASSERT_EQ(parse_format_name(c.name, f), c.ok) << c.name;
    // For a refused name only the verdict counts; the other columns of its row are not read.
    if (!c.ok) continue;
    EXPECT_EQ(f.kind, c.kind) << c.name;
    EXPECT_EQ(f.width, c.width) << c.name;
    EXPECT_EQ(f.decimals, c.decimals) << c.name;
  }
  // Decimals that let the column's largest magnitude fill the width.
  EXPECT_EQ(choose_decimals(0.5, 10), 7);
  EXPECT_EQ(choose_decimals(12345.6, 10), 3);
  // Thirteen integer digits, a sign and a point exceed ten columns, so the answer is the best-fit
  // code and not a count of decimals.
  EXPECT_EQ(choose_decimals(1e12, 10), kDecimalsBest);
  EXPECT_EQ(choose_decimals(missing_value(), 10), kDecimalsBest);
}

}  // namespace
}  // namespace kov
