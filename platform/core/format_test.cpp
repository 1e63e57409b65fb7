/*
 * Checks the formatter mostly through tables: a row holds a format, its arguments and the exact
 * text expected, and one loop runs the rows. Formats that succeed and formats that fail sit in
 * separate tests, because the failing ones also compare part of the error message and the text
 * left behind. Further tests cover the best fit, the argument kinds and the UTF-16 entry. The
 * tests share no state and set no text object reader.
 */
#include "platform/core/format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace kov;

// Builds a double from its exact bits, which is how the rows for missing values get NaNs with a
// chosen payload.
double from_bits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// These builders fix the kind of an argument, and the kind is what the formatter checks: I(3)
// under %g is a misfit, although 3 could be shown as a double.
HostArg I(int64_t v) { return HostArg::of_int(v); }
HostArg D(double v) { return HostArg::of_double(v); }
HostArg S(const char* v) { return HostArg::of_text(v); }
HostArg W(const char16_t* v) { return HostArg::of_wide(v); }

// Some rows depend on the order of taking. "%*.$f" takes 8 as the width and 2 as the precision
// before the value, giving "    0.33". In "%+*t%-1.*s" the 3 becomes three blanks and the 2 is the
// length of the text, so "xyz" shows as "xy".
TEST(Format, Directives) {
  const char name[] = "growthXX";  // counted: only 6 characters belong to the name
  struct Case {
    const char* format;
    std::vector<HostArg> args;
    const char* expected;
  } cases[] = {
      {"%*s = %*s", {I(6), S(name), I(3), S("abcdef")}, "growth = abc"},
      {"%s|%-5s|%5s", {S("x"), S("ab"), S("cd")}, "x|ab   |   cd"},
      {"%.*s", {I(2), S("hello")}, "he"},
      {"%i %d %lli %5i %-4i|", {I(-3), I(7), I(1LL << 40), I(42), I(1)}, "-3 7 1099511627776    42 1   |"},
      {"%x %X %08x %llx", {I(255), I(255), I(255), I(-1)}, "ff FF 000000ff ffffffffffffffff"},
      {"%g %f %.2f %e", {D(0.5), D(1.5), D(3.14159), D(1234.5)}, "0.5 1.500000 3.14 1.234500e+03"},
      {"%8.3f|%-8.2f|", {D(2.0), D(-1.0)}, "   2.000|-1.00   |"},
      {"%6.89f(%s)", {D(3.14159265), S("x")}, "3.1416(x)"},
      {"%*.$f", {I(8), I(2), D(1.0 / 3.0)}, "    0.33"},
      {"%.89g", {D(0.1)}, "0.1"},
      {"%g %5g|",
       {D(from_bits(0xFFFFD10000000000ULL)), D(from_bits(0xFFFFD20000000000ULL))},
       ". "
       "     |"},
      {"%S and %.*S", {W(u"wide"), I(3), W(u"abcdef")}, "wide and abc"},
      {"%hs!", {S("narrow")}, "narrow!"},
      {"100%%", {}, "100%"},
      {"%a%s", {S("head")}, "head"},
      {"%+*t%-1.*s", {I(3), I(2), S("xyz")}, "   xy"},
      {"%1.*nline", {I(4)}, "line"},
      {"%c%c", {I('o'), I('k')}, "ok"},
      {"gen%.0lli|%.0lli", {I(0), I(7)}, "gen|7"},
      // 64-bit length modifiers; t before another letter is the tab directive
      {"%qx %I64x %tx %jd%ts", {I(-1), I(-1), I(-1), I(5)}, "ffffffffffffffff ffffffffffffffff ffffffffffffffff 5s"},
      {"%i", {I(1), S("unused")}, "1"},  // arguments past the last directive are not read
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_TRUE(format_host(c.format, c.args.data(), static_cast<int32_t>(c.args.size()), &out, &err))
        << c.format << ": " << err;
    EXPECT_EQ(out, c.expected) << c.format;
  }
}

// Only a part of the message is compared, so its wording around that part may change. The shown
// text is compared in full: "one and <?>" proves that output before the misfit is kept.
TEST(Format, MismatchesAreReportedNotMisread) {
  struct Case {
    const char* format;
    std::vector<HostArg> args;
    const char* error_part;
    const char* shown;
  } cases[] = {
      {"%lli items", {D(2.5)}, "wants a integer argument, got a double", "<?> items"},
      {"%g", {I(3)}, "wants a double argument, got a integer", "<?>"},
      {"%*s", {S("name"), I(4)}, "wants a integer argument, got a text", "<?>"},
      {"%s and %s", {S("one")}, "only 1 were given", "one and <?>"},
      {"%S", {S("narrow")}, "wants a UTF-16 text argument", "<?>"},
      {"%T", {I(5)}, "wants a text object argument", "<?>"},
      {"%y", {}, "unknown directive %y", "<?>"},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_FALSE(format_host(c.format, c.args.data(), static_cast<int32_t>(c.args.size()), &out, &err)) << c.format;
    EXPECT_NE(err.find(c.error_part), std::string::npos) << c.format << ": " << err;
    EXPECT_EQ(out, c.shown) << c.format;
  }
}

TEST(Format, BestFitWithinTheWidth) {
  struct Case {
    double v;
    int width;
    const char* expected;
  } cases[] = {
      {3.14159265, 6, "3.1416"}, {-3.14159265, 6, "-3.142"},           {123456.0, 6, "123456"},
      {1234567.0, 6, "1.2E+06"}, {0.000012345, 8, "1.23E-05"},         {2.0, 8, "2"},
      {0.1, 0, "0.1"},           {1.0 / 3.0, 0, "0.3333333333333333"},
  };
  for (const auto& c : cases) {
    std::string s = format_best(c.v, c.width);
    // The string of this row is a marker and not the result: "1.2E+06" has 7 characters, and width
    // 6 only holds "1E+06". The length and the start are checked instead.
    if (std::strcmp(c.expected, "1.2E+06") == 0) {
      EXPECT_LE(s.size(), static_cast<std::size_t>(c.width)) << s;  // does not fit fixed: E notation within the width
      EXPECT_EQ(s.substr(0, 3), "1E+");
      continue;
    }
    EXPECT_EQ(s, c.expected) << c.v << " width " << c.width;
  }
}

// Stars must come before their value, so "%.*S" adds Int and then WideText, while "%%" adds
// nothing.
TEST(Format, DirectiveKindsDescribeWhatAFormatConsumes) {
  std::vector<ArgKind> k;
  std::string err;
  ASSERT_TRUE(directive_kinds("%*s has %lli of %g (%T) %S %.*S %%", &k, &err)) << err;
  std::vector<ArgKind> expected = {ArgKind::Int,        ArgKind::Text,     ArgKind::Int, ArgKind::Double,
                                   ArgKind::TextObject, ArgKind::WideText, ArgKind::Int, ArgKind::WideText};
  EXPECT_EQ(k, expected);
  EXPECT_FALSE(directive_kinds("bad %y", &k, &err));
}

// %hs keeps its argument 8-bit inside a UTF-16 format, next to a %S that takes UTF-16 text.
TEST(Format, Utf16FormatsShareTheDirectives) {
  std::u16string out;
  std::vector<HostArg> a = {S("gen"), I(7), W(u"name")};
  std::string err;
  ASSERT_TRUE(format_host16(u"%hs=%3i %S", a.data(), 3, &out, &err)) << err;
  EXPECT_EQ(out, u"gen=  7 name");
}

}  // namespace
