#include "module/host/case_folding.h"

#include <gtest/gtest.h>

#include <string>

#include "module/host/case_tables.h"

namespace kovdorv {
namespace {

char16_t low(char16_t c) {
  fold_wide_low(&c, 1);
  return c;
}
char16_t high(char16_t c) {
  fold_wide_high(&c, 1);
  return c;
}

TEST(CaseFolding, EachUnitBecomesTheLowestOrHighestMemberOfItsClass) {
  const struct {
    char16_t unit, lowest, highest;
  } cases[] = {
      // dotted and dotless I are one class with I and i
      {u'I', u'I', 0x0131},
      {u'i', u'I', 0x0131},
      {0x0130, u'I', 0x0131},
      {0x0131, u'I', 0x0131},
      // the Kelvin, Angstrom and Ohm signs join their letters
      {u'k', u'K', 0x212A},
      {0x212A, u'K', 0x212A},
      {0x00E5, 0x00C5, 0x212B},
      {0x2126, 0x03A9, 0x2126},
      // sharp s and its capital: the highest-member table maps them to each other
      {0x00DF, 0x00DF, 0x1E9E},
      {0x1E9E, 0x00DF, 0x00DF},
      // long s, final sigma, micro sign
      {0x017F, u'S', 0x017F},
      {0x03C2, 0x03A3, 0x03C3},
      {0x00B5, 0x00B5, 0x03BC},
      // a titlecase digraph between its capital and small forms
      {0x01C5, 0x01C4, 0x01C6},
      // full-width letters, Georgian Mkhedruli with its capitals, Cherokee
      {0xFF41, 0xFF21, 0xFF41},
      {0x10D0, 0x10D0, 0x1C90},
      {0x10A0, 0x10A0, 0x2D00},
      {0xAB70, 0x13A0, 0xAB70},
      // units of no class
      {u'1', u'1', u'1'},
      {u' ', u' ', u' '},
      {0x4E00, 0x4E00, 0x4E00},
      {0xD800, 0xD800, 0xD800},
      {0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(low(c.unit), c.lowest) << std::hex << static_cast<int>(c.unit);
    EXPECT_EQ(high(c.unit), c.highest) << std::hex << static_cast<int>(c.unit);
  }
}

TEST(CaseFolding, FoldsWholeTextsInPlace) {
  std::u16string s = u"Kelvin \u212A, I\u0131i\u0130 Stra\u00DFe";
  fold_wide_low(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_EQ(s, u"KELVIN K, IIII STRA\u00DFE");
  fold_wide_high(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_EQ(s, u"\u212Aelv\u0131n \u212A, \u0131\u0131\u0131\u0131 \u017Ftra\u1E9Ee");
  // Only the given length changes; a null text or an empty length is accepted.
  std::u16string t = u"ab";
  fold_wide_low(t.data(), 1);
  EXPECT_EQ(t, u"Ab");
  fold_wide_low(nullptr, 3);
  fold_wide_high(t.data(), 0);
  EXPECT_EQ(t, u"Ab");
}

// Over every code unit: the lowest and highest members bracket the unit and
// name the same class from either end, and the module's separate upper- and
// lower-case tables never leave a class.
// The one exception: the highest-member table swaps the sharp s and its
// capital, so the capital's "highest" is the small letter.
TEST(CaseFolding, ClassesAreConsistentOverEveryUnitAndWithTheCaseTables) {
  for (int u = 0; u <= 0xFFFF; ++u) {
    const auto c = static_cast<char16_t>(u);
    const char16_t lo = low(c), hi = u == 0x1E9E ? char16_t{0x1E9E} : high(c);
    ASSERT_LE(lo, c) << u;
    ASSERT_GE(hi, c) << u;
    ASSERT_EQ(low(hi), lo) << u;
    ASSERT_EQ(high(lo), hi) << u;
    // The case tables keep the old pairing of the Georgian capitals with
    // Mkhedruli; the classes pair them with Nuskhuri.
    if (u < 0x10A0 || u > 0x10C5) {
      ASSERT_EQ(low(case_tables::table_upper(c)), lo) << u;
      ASSERT_EQ(low(case_tables::table_lower(c)), lo) << u;
    }
  }
  // Below 128 only the letters belong to classes.
  for (int u = 0; u < 128; ++u) {
    const bool letter = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
    EXPECT_EQ(low(static_cast<char16_t>(u)) != u || high(static_cast<char16_t>(u)) != u, letter) << u;
  }
}

TEST(MacroQuote, QuotesByKind) {
  const struct {
    const char* text;
    int32_t kind;
    int64_t quoted;
    const char* result;
  } cases[] = {
      {"abc", 1, 0, "\"abc\""},
      {"abc", 2, 0, "'abc'"},
      {"abc", 3, 0, "'abc'n"},
      // quoted length equal to the length: the whole text
      {"abc", 2, 3, "'abc'"},
      // partial quoting: the rest follows the closing quote
      {"abc.x", 2, 3, "'abc'.x"},
      {"abc.x", 3, 3, "'abc'n.x"},
      // the kind's own quote is doubled, the other is not
      {"it's \"x\"", 2, 0, "'it''s \"x\"'"},
      {"it's \"x\"", 1, 0, "\"it's \"\"x\"\"\""},
      // & or % in the quoted part: wrapped in %nrstr, with % ( ) escaped
      {"a&b", 1, 0, "%nrstr(\"a&b\")"},
      {"50% (f)", 1, 0, "%nrstr(\"50%% %(f%)\")"},
      {"(x)&\"y\"", 1, 0, "%nrstr(\"%(x%)&\"\"y\"\"\")"},
      // ... only when the quoted part holds them; the rest is never changed
      {"ab&c", 1, 2, "\"ab\"&c"},
      {"a&(b)", 1, 2, "%nrstr(\"a&\")(b)"},
      // & and % mean nothing to the apostrophe kinds
      {"a&%(b)", 2, 0, "'a&%(b)'"},
      {"", 1, 0, "\"\""},
      {"", 3, 0, "''n"},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    std::string buffer(static_cast<size_t>(quoted_macro_capacity(static_cast<int64_t>(text.size()))), '#');
    buffer.replace(0, text.size(), text);
    const int64_t n = quote_macro_string(buffer.data(), static_cast<int64_t>(text.size()), c.kind, c.quoted);
    EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), c.result) << c.text << " kind " << c.kind;
  }
}

TEST(MacroQuote, TheCapacityHoldsTheLongestResultAndOtherKindsChangeNothing) {
  // Every character doubled, inside the %nrstr wrapping.
  std::string worst = "%%%%%%";
  const auto length = static_cast<int64_t>(worst.size());
  worst.resize(static_cast<size_t>(quoted_macro_capacity(length)));
  EXPECT_EQ(quote_macro_string(worst.data(), length, 1, 0), quoted_macro_capacity(length));
  EXPECT_EQ(worst, "%nrstr(\"%%%%%%%%%%%%\")");
  std::string s = "abc";
  EXPECT_EQ(quote_macro_string(s.data(), 3, 4, 0), 3);
  EXPECT_EQ(quote_macro_string(s.data(), 3, 0, 0), 3);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(quote_macro_string(nullptr, 3, 1, 0), 3);
}

}  // namespace
}  // namespace kovdorv
