/*
 * Checks the byte and unit routines against literal results, and the case conversions also against
 * a plain per-byte calculation. That second check calls the SSE and AVX builds directly, because
 * the plain entry points would exercise just the one chosen for the processor. Other tests cover
 * terminators, null pointers, unsigned order, empty ranges and overlapping moves.
 */
#include "module/host/byte_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/host/code_paths.h"

namespace kovdorv {
namespace {

TEST(ByteHelpers, CopiesKeepTheTerminatorAndTakeNullSources) {
  char target[8];
  // Filling with 'x' first means a copy that dropped its NUL would fail the string comparison.
  std::memset(target, 'x', sizeof target);
  copy_text("abc", target);
  EXPECT_STREQ(target, "abc");
  copy_text_or_empty(nullptr, target);
  EXPECT_STREQ(target, "");
  copy_text_or_empty("z", nullptr);  // a null target does nothing
  char16_t wide[6];
  copy_wide_text(u"h\u00e9!", wide);
  EXPECT_EQ(std::u16string(wide), u"h\u00e9!");
  copy_wide_text_or_empty(nullptr, wide);
  EXPECT_EQ(wide[0], 0);
}

// The characters @, [, ` and { are the direct neighbours of the two letter ranges, so a bound
// wrong by one would alter them.
TEST(ByteHelpers, CaseChangesOnlyAsciiLetters) {
  // Longer than sixteen bytes, with bytes above 127 that must not change.
  std::string s = "abz AZ {}@[` \xe4\xc4 mixed Case 09";
  uppercase_text(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_EQ(s, "ABZ AZ {}@[` \xe4\xc4 MIXED CASE 09");
  lowercase_text(s.data(), static_cast<int64_t>(s.size()));
  EXPECT_EQ(s, "abz az {}@[` \xe4\xc4 mixed case 09");
}

// Every byte value at every start offset and many lengths, against the
// byte-by-byte definition, in both builds; bytes past the length stay.
TEST(ByteHelpers, CaseBuildsAgreeWithTheDefinitionAtEveryAlignment) {
  // Since 37 is odd, c * 37 modulo 256 takes each byte value once in a run of 256; r * 11 shifts
  // the values from run to run.
  std::string all;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>((c * 37 + r * 11) & 255));
  const struct {
    const char* name;
    void (*fn)(char*, int64_t);
    char low, high;
    int delta;
    bool needs_avx;
  } builds[] = {
      {"upper sse", uppercase_text_sse, 'a', 'z', -32, false},
      {"upper avx", uppercase_text_avx, 'a', 'z', -32, true},
      {"lower sse", lowercase_text_sse, 'A', 'Z', 32, false},
      {"lower avx", lowercase_text_avx, 'A', 'Z', 32, true},
  };
  // With the array itself on a 16-byte boundary, offset is exactly the misalignment the routine
  // sees. The largest case ends at 15 + 700 = 715, leaving 85 bytes to show a write past the end.
  alignas(16) char buffer[800];
  for (const auto& b : builds) {
    // An AVX build may stop with an illegal instruction on a processor lacking it, so those rows
    // are skipped there.
    if (b.needs_avx && !processor_has_avx()) continue;
    for (int offset = 0; offset < 16; ++offset) {
      // The lengths lie around multiples of 16, so runs with no whole vector step, with one and
      // with a leftover tail all occur.
      for (int64_t length : {0, 1, 15, 16, 17, 31, 33, 100, 700}) {
        // Each run starts from fresh data, as the conversion works in place.
        std::memcpy(buffer, all.data(), sizeof buffer);
        b.fn(buffer + offset, length);
        for (int i = 0; i < static_cast<int>(sizeof buffer); ++i) {
          char want = all[i];
          if (i >= offset && i < offset + length && want >= b.low && want <= b.high)
            want = static_cast<char>(want + b.delta);
          ASSERT_EQ(buffer[i], want) << b.name << " offset " << offset << " length " << length << " at " << i;
        }
      }
    }
  }
}

TEST(ByteHelpers, ComparisonsAreUnsignedAndStopAtTheCount) {
  const struct {
    const char* a;
    const char* b;
    int64_t count;
    int32_t result;
  } cases[] = {{"abc", "abd", 3, -1}, {"abd", "abc", 3, 1}, {"abc", "abd", 2, 0}, {"\xff", "a", 1, 1}, {"", "", 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(compare_text(c.a, c.b, c.count), c.result) << c.a << " " << c.b;
  // These units differ in both bytes: comparing them bytewise in little-endian order would see FF
  // against 00 and give 1.
  EXPECT_EQ(compare_wide_text(u"\u00ff", u"\u0100", 1), -1);
  EXPECT_EQ(compare_wide_text(u"ab", u"ab", 2), 0);
}

TEST(ByteHelpers, SearchesAndBlankTests) {
  const std::string blanks(40, ' ');
  std::string one = blanks;
  one[33] = 'q';
  // Here other is the index expected from find_other_char and equal the one from find_char_long.
  const struct {
    const char* buffer;
    int64_t length;
    int32_t byte;
    int64_t other;
    int64_t equal;
  } cases[] = {{blanks.c_str(), 40, ' ', -1, 0}, {one.c_str(), 40, ' ', 33, 0}, {one.c_str(), 40, 'q', 0, 33},
               {nullptr, 5, ' ', -1, -1},        {"abc", 0, 'a', -1, -1},       {"\xe9x", 2, 0xe9, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(find_other_char(c.buffer, c.length, c.byte), c.other);
    EXPECT_EQ(find_char_long(c.buffer, c.length, c.byte), c.equal);
  }
  EXPECT_EQ(is_all_char_long(' ', blanks.c_str(), 40), 1);
  EXPECT_EQ(is_all_char_long(' ', one.c_str(), 40), 0);
  // No byte contradicts the claim in an empty range, so the answer is 1.
  EXPECT_EQ(is_all_char_long('q', "", 0), 1);
  EXPECT_EQ(is_all_char_long(0xe9, "\xe9\xe9", 2), 1);
  EXPECT_EQ(find_other_wide_char(u"  \u3000", 3, u' '), 2);
  EXPECT_EQ(find_other_wide_char(u"   ", 3, u' '), -1);
}

TEST(ByteHelpers, FillsAndOverlappingMoves) {
  char b[10] = "abcdefghi";
  fill_text(b + 2, '-', 3);
  EXPECT_STREQ(b, "ab---fghi");
  char16_t w[4] = {0};
  // Three of the four units are filled; the last stays 0 and ends the string built below.
  fill_wide_text(w, 0x2014, 3);
  EXPECT_EQ(std::u16string(w), u"\u2014\u2014\u2014");
  char m[12] = "0123456789";
  // The source 012345 lands on indices 2 to 7, overwriting part of itself; a simple ascending byte
  // copy would repeat 01 instead.
  move_bytes(m, m + 2, 6);  // forward over itself
  EXPECT_STREQ(m, "0101234589");
  move_bytes(m + 2, m, 6);  // and back
  EXPECT_STREQ(m, "0123454589");
  // The zeroed fourth byte serves as terminator, because copy_bytes copies just the three letters.
  char c[4] = {0};
  copy_bytes("xyz", c, 3);
  EXPECT_STREQ(c, "xyz");
}

}  // namespace
}  // namespace kovdorv
