/*
 * Feeds the text helpers and the case tables with rows of input and expected result, followed by
 * single checks for null pointers and empty lengths. Most tests need no set-up; the list test
 * builds its own chained blocks in memory, and the host case-map test swaps the global
 * kernel_services and puts it back at its end. The case tables are checked twice, by chosen rows
 * and by a sweep over all 65536 units.
 */
#include "module/host/text_helpers.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/host/case_tables.h"

namespace kovdorv {
namespace {

TEST(TrimmedLength, SkipsBlankGroupsAndTails) {
  struct Row {
    std::string field;
    int64_t expected;
  };
  // The rows sit around the eight-byte step: in eight blanks and an x the last eight bytes are not
  // all blank, so nothing is cut, while an x and eight blanks lose exactly one group.
  const Row rows[] = {
      {"abcd             ", 4},  // 17 bytes: one whole group of eight blanks, then a partial one
      {"", 0},
      {"        ", 0},
      {"a", 1},
      {"        x", 9},
      {"x        ", 1},
      {"a b     c       ", 9},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(get_trimmed_length(r.field.data(), static_cast<int64_t>(r.field.size())), r.expected)
        << "'" << r.field << "'";
  }
  EXPECT_EQ(get_trimmed_length(nullptr, 5), 0);
  EXPECT_EQ(get_wide_trimmed_length(u"ab  ", 4), 2);
  EXPECT_EQ(get_wide_trimmed_length(u"    ", 4), 0);
  EXPECT_EQ(get_wide_text_length(u"qzbug.RNGSEED"), 13);
  EXPECT_EQ(get_wide_text_length(nullptr), 0);
  EXPECT_EQ(get_text_length(nullptr), 0);
  // Three fields of 6 bytes lie end to end, so the stride equals the width; their trimmed lengths
  // are 2, 0 and 5.
  const char fields[] =
      "ab    "
      "      "
      "abcde ";
  EXPECT_EQ(get_max_trimmed_width(fields, 6, 6, 3), 5);
  // With a count of 2 the longest field is out of reach and the result drops to 2.
  EXPECT_EQ(get_max_trimmed_width(fields, 6, 6, 2), 2);
  EXPECT_EQ(get_max_trimmed_width(nullptr, 6, 6, 2), 0);
}

TEST(Searches, FindCharAndSubstring) {
  EXPECT_EQ(find_char("abcabc", 6, 'c'), 2);
  EXPECT_EQ(find_char("abc", 3, 'z'), -1);
  EXPECT_EQ(find_char(nullptr, 3, 'a'), -1);
  // Where char is signed the stored byte is negative, so this holds only if both sides are
  // compared as unsigned.
  EXPECT_EQ(find_char("a\xff", 2, 0xff), 1);

  struct Row {
    const char* buffer;
    int64_t length;
    const char* pattern;
    int64_t pattern_length;
    int32_t expected;
  };
  const Row rows[] = {
      {"XSYNX", 5, "SYN", 3, 1},  {"SEMSYN", 6, "SYN", 3, 3},
      {"SY", 2, "SYN", 3, -1},  // pattern longer than the buffer
      {"abc", 3, "", 0, 0},     // empty pattern
      {"abc", 3, nullptr, 0, 0},  {"abc", 3, nullptr, -1, 0},
      {"abcbc", 5, "bc", -1, 1},   // NUL-terminated pattern
      {"", 0, "a", 1, -1},         // empty buffer
      {"SYNX", 3, "SYNX", 4, -1},  // only `length` bytes are searched
      {"ab", 2, "b", 1, 1},        // last candidate position
  };
  for (const auto& r : rows) {
    // A null pattern is printed as a word, since streaming a null char pointer is undefined.
    EXPECT_EQ(find_substring(r.buffer, r.length, r.pattern, r.pattern_length), r.expected)
        << r.buffer << " / " << (r.pattern ? r.pattern : "(null)");
  }
  EXPECT_EQ(is_all_char(' ', "   ", 3), 1);
  EXPECT_EQ(is_all_char(' ', " x ", 3), 0);
  EXPECT_EQ(is_all_char('x', nullptr, 0), 1);
  // 0xA0 is passed as a positive int, so the bytes must be widened without a sign to match it.
  EXPECT_EQ(is_all_char(0xA0, "\xa0\xa0", 2), 1);
}

// The rows with a set length of 0 and with null pointers must end in -1, while the all-units test
// gives 1 for null with length 0.
TEST(Searches, FindAnyCharAndAllWideUnits) {
  const struct {
    const char* buffer;
    int32_t length;
    const char* set;
    int32_t set_length;
    int32_t expected;
  } rows[] = {
      {"name=value", 10, "=:", 2, 4}, {"a:b=c", 5, "=:", 2, 1},  // the first byte in the set, whichever member
      {"abc", 3, "xyz", 3, -1},       {"abc", 3, "c", 0, -1},    // an empty set holds nothing
      {"ab=", 2, "=", 1, -1},                                    // only `length` bytes are searched
      {nullptr, 3, "a", 1, -1},       {"abc", 3, nullptr, 1, -1}, {"a\xff", 2, "\xff", 1, 1},  // bytes compare unsigned
  };
  for (const auto& r : rows)
    EXPECT_EQ(find_any_char(r.buffer, r.length, r.set, r.set_length), r.expected) << (r.buffer ? r.buffer : "(null)");
  EXPECT_EQ(is_all_wide_char(u' ', u"   ", 3), 1);
  EXPECT_EQ(is_all_wide_char(u' ', u"  x", 3), 0);
  EXPECT_EQ(is_all_wide_char(u'x', nullptr, 0), 1);
  EXPECT_EQ(is_all_wide_char(0x2160, u"\u2160\u2160", 2), 1);
  EXPECT_EQ(is_all_wide_char(0x12160, u"\u2160", 1), 0);  // no truncation of the unit argument
}

TEST(WideCase, ComparePaddedIgnoringCase) {
  const struct {
    const char16_t* a;
    const char16_t* b;
    int32_t expected;
  } rows[] = {
      {u"ABC  ", u"abc", -1},                             // equal except for case; A is below a
      {u"abc", u"ABC  ", 1},  {u"ABD", u"abc", 2},        // different after lower-casing
      {u"abc", u"abd", -2},   {u"abc", u"abc   ", 0},     // trailing blanks do not count
      {u"abc", u"abcd", -2},                              // the longer text's rest is not blank
      {u"abcd", u"abc", 2},   {u"", u"   ", 0},           // no common part: only the rest decides
      {u"", u"x", -2},        {u"\u2170", u"\u2160", 1},  // small and capital roman numeral one
  };
  for (const auto& r : rows) {
    // The lengths come from the NUL, so trailing blanks are part of them and reach the comparison.
    const int64_t la = get_wide_text_length(r.a), lb = get_wide_text_length(r.b);
    // Besides the sign, the size of the result matters: 1 means the texts differ in case only, 2
    // that they really differ.
    EXPECT_EQ(compare_padded_wide_nocase(r.a, la, r.b, lb), r.expected);
  }
}

TEST(JustifyText, MovesTheTextInsideItsField) {
  struct Row {
    char mode;
    const char* expected;
    int32_t offset;
  };
  // Each row starts with the two letters at offset 3 in ten bytes. The unknown mode 'x' leaves
  // them there but still reports length and offset.
  const Row rows[] = {{'R', "        ab", 8},
                      {'C', "    ab    ", 4},
                      {'L', "ab        ", 0},
                      {'l', "ab        ", 0},
                      {'x', "   ab     ", 3}};
  for (const auto& r : rows) {
    // The eleventh byte is the NUL and lies outside the width passed, so a write past the field
    // would show in the string comparison.
    char field[11] = "   ab     ";
    // Starting from -1 shows that both values are really stored, also where the expected offset is
    // 0.
    int32_t len = -1, off = -1;
    justify_text(field, 10, r.mode, &len, &off);
    EXPECT_STREQ(field, r.expected) << r.mode;
    EXPECT_EQ(len, 2) << r.mode;
    EXPECT_EQ(off, r.offset) << r.mode;
  }
  char blank[5] = "    ";
  int32_t len = -1, off = -1;
  justify_text(blank, 4, 'R', &len, &off);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(off, 0);
  char inner[9] = " a b    ";  // inner blanks stay; overlapping move
  // The text of 3 bytes goes from offset 1 to 5, and the null offset address is simply skipped.
  justify_text(inner, 8, 'R', &len, nullptr);
  EXPECT_STREQ(inner, "     a b");
  EXPECT_EQ(len, 3);
}

// Two chained blocks: items 0..2 in the first, 3..4 in the second.
struct TwoBlocks {
  // The bytes must follow the header at once, because ListBlock::items() reads right behind it;
  // the header's 24 bytes leave no gap before a byte array.
  struct alignas(8) Block {
    ListBlock head;
    uint8_t items[32];
  };
  Block b1{}, b2{};
  // The first block points at the second inside the same object, so a copy of a TwoBlocks would
  // still lead into the original.
  TwoBlocks() {
    const uint8_t i1[] = {1, 'a', 2, 'b', 'c', 3, 'd', 'e', 'f'};
    // The closing 0 is an item of its own, an empty text at index 4.
    const uint8_t i2[] = {2, 'g', 'h', 0};
    std::memcpy(b1.items, i1, sizeof i1);
    std::memcpy(b2.items, i2, sizeof i2);
    b1.head.last_index = 2;
    b1.head.next = &b2.head;
    // The index runs on over the chain: two items after index 2 end at 4.
    b2.head.last_index = 4;
  }
};

TEST(ListItems, WalkTheChainedBlocks) {
  TwoBlocks list;
  struct Row {
    int32_t index;
    int32_t rc;
    std::string text;
  };
  const Row rows[] = {{0, 0, "a"},  {1, 0, "bc"}, {2, 0, "def"},
                      {3, 0, "gh"}, {4, 0, ""},   {5, 1, ""},  // just after the last block's last index
                      {-1, 1, ""}};  // a negative index is out of range, not a read before the block
  for (const auto& r : rows) {
    const char* item = nullptr;
    int32_t len = -1;
    EXPECT_EQ(get_list_item(&list.b1.head, r.index, &item, &len), r.rc) << r.index;
    // Index 4 and index 5 both expect an empty text and differ only in the return code; after a 1
    // the item pointer is still null and must not be used.
    if (r.rc == 0) {
      EXPECT_EQ(std::string(item, static_cast<size_t>(len)), r.text) << r.index;
    }
  }
  // An empty list returns before the two output addresses matter.
  EXPECT_EQ(get_list_item(nullptr, 0, nullptr, nullptr), 1);
}

TEST(MissingValues, TopSixteenBitsAllOnes) {
  const double ordinary[] = {1.0, -0.0, 1e308};
  EXPECT_EQ(has_missing_value(ordinary, 3), 0);
  // The missing value stands last, so the scan has to reach the end of the array.
  const double with_missing[] = {1.0, std::bit_cast<double>(uint64_t{0xFFFFD10000000000ull})};
  EXPECT_EQ(has_missing_value(with_missing, 2), 1);
  const double special[] = {std::bit_cast<double>(uint64_t{0xFFFFD20000000000ull})};
  EXPECT_EQ(has_missing_value(special, 1), 1);
  // The sign bit is clear here, which makes the top 16 bits 0x7FF8 instead of 0xFFFF.
  const double plain_nan[] = {std::bit_cast<double>(uint64_t{0x7FF8000000000000ull})};
  EXPECT_EQ(has_missing_value(plain_nan, 1), 0);
  EXPECT_EQ(min_int(-3, 2), -3);
  EXPECT_EQ(max_int(-3, 2), 2);
}

// Rows checked against the Unicode Character Database (simple mappings), and
// the rows where the module's tables deliberately keep a character unchanged.
TEST(CaseTables, MappingRows) {
  struct Row {
    char16_t c, upper, lower;
  };
  // Both results are for the unit in the first column. 0x01C5 changes in both directions, to
  // 0x01C4 and 0x01C6, while 0x10A0 has a lower case that does not map back up.
  const Row rows[] = {
      {u'a', u'A', u'a'},
      {u'Z', u'Z', u'z'},
      {u'0', u'0', u'0'},
      {u'~', u'~', u'~'},
      {0x00E9, 0x00C9, 0x00E9},
      {0x00FF, 0x0178, 0x00FF},
      {0x0178, 0x0178, 0x00FF},
      {0x017F, 0x0053, 0x017F},
      {0x0253, 0x0181, 0x0253},
      {0x0181, 0x0181, 0x0253},
      {0x01C5, 0x01C4, 0x01C6},
      {0x03B1, 0x0391, 0x03B1},
      {0x03AC, 0x0386, 0x03AC},
      {0x0430, 0x0410, 0x0430},
      {0x0561, 0x0531, 0x0561},
      {0x1E01, 0x1E00, 0x1E01},
      {0x1F00, 0x1F08, 0x1F00},
      {0x1F78, 0x1FF8, 0x1F78},
      {0x2170, 0x2160, 0x2170},
      {0x24D0, 0x24B6, 0x24D0},
      {0xFF41, 0xFF21, 0xFF41},
      {0x10A0, 0x10A0, 0x10D0},
      {0x10D0, 0x10D0, 0x10D0},
      // unchanged in both directions
      {0x00B5, 0x00B5, 0x00B5},
      {0x00DF, 0x00DF, 0x00DF},
      {0x0130, 0x0130, 0x0130},
      {0x0131, 0x0131, 0x0131},
      {0x03C2, 0x03C2, 0x03C2},
      {0x212A, 0x212A, 0x212A},
      {0x4E00, 0x4E00, 0x4E00},
      {0xFFFF, 0xFFFF, 0xFFFF},
  };
  for (const auto& r : rows) {
    // The unit is cast to int so that a failure prints its code in hex.
    EXPECT_EQ(case_tables::table_upper(r.c), r.upper) << std::hex << int(r.c);
    EXPECT_EQ(case_tables::table_lower(r.c), r.lower) << std::hex << int(r.c);
  }
}

TEST(CaseTables, WholeTableProperties) {
  int upper_changes = 0, lower_changes = 0;
  // The counter is wider than a unit; a char16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t c = 0; c <= 0xFFFF; ++c) {
    const char16_t u = case_tables::table_upper(static_cast<char16_t>(c));
    const char16_t l = case_tables::table_lower(static_cast<char16_t>(c));
    upper_changes += u != c;
    lower_changes += l != c;
    if (c < 128) {
      EXPECT_EQ(u, (c >= 'a' && c <= 'z') ? c - 32 : c);
      EXPECT_EQ(l, (c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
    // Upper case round-trips except for the deliberate one-way rows.
    if (u != c && c != 0x017F && c != 0x01C5 && c != 0x01C8 && c != 0x01CB && c != 0x01F2) {
      // 0x017F shows why some units are left out: it goes up to S, and S comes down as a plain s.
      EXPECT_EQ(case_tables::table_lower(u), c) << std::hex << c;
    }
  }
  // The totals catch a mapping added or lost anywhere in the tables, though not one that merely
  // changes its target.
  EXPECT_EQ(upper_changes, 668);
  EXPECT_EQ(lower_changes, 705);
}

// The map and the service table used here are locals, so the global must be put back before the
// function ends or later tests would follow a dangling pointer.
TEST(WideCase, HostCaseMapTakesUnitsFrom128Up) {
  KernelServices* saved = kernel_services;
  kernel_services = nullptr;
  std::u16string s = u"a\u017F\u00FF\u10A0z";
  uppercase_wide(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_EQ(s, std::u16string(u"AS\u0178\u10A0Z"));
  lowercase_wide(s.data(), static_cast<int64_t>(s.size()));
  // The long s does not come back: it became S above and is now a plain s.
  EXPECT_EQ(s, std::u16string(u"as\u00FF\u10D0z"));

  // With a host case map, units from 128 up go to it and ASCII stays with the tables.
  static std::vector<char16_t> asked;
  // The vector is static so that the captureless callback can reach it; it therefore outlives a
  // run and has to be emptied first.
  asked.clear();
  CaseMap map;
  map.host_case_to_upper = [](CaseMap*, char16_t c, int32_t) -> char16_t {
    asked.push_back(c);
    // No table gives this mark for the letter, so finding it in the result proves that the host's
    // answer was used.
    return u'#';
  };
  map.host_case_to_lower = map.host_case_to_upper;
  KernelServices ks;
  ks.case_map = &map;
  kernel_services = &ks;
  std::u16string t = u"a\u00E9";
  uppercase_wide(t.data(), 2);
  EXPECT_EQ(t, std::u16string(u"A#"));
  EXPECT_EQ(asked, std::vector<char16_t>{0x00E9});
  // equal_wide_nocase never asks the host.
  EXPECT_EQ(equal_wide_nocase(u"Error\u00C9", 6, u"eRROR\u00E9", 6), 1);
  // The count stays at one although both texts contain a unit above 127.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(equal_wide_nocase(u"ab", 2, u"abc", 3), 0);
  EXPECT_EQ(equal_wide_nocase(u"ab", 2, u"ac", 2), 0);
  // The module's tables leave 0x0130 unchanged, so it does not equal i.
  EXPECT_EQ(equal_wide_nocase(u"\u0130", 1, u"i", 1), 0);
  kernel_services = saved;
}

}  // namespace
}  // namespace kovdorv
