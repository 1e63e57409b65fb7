#include "platform/core/nv_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace kov;

TEST(NameValueStore, TypedValuesKeepTheirType) {
  NameValueStore s;
  s.set_int("qzbug.count", 42);
  s.set_double("qzbug.level", 0.25);
  s.set_text("qzbug.name", "MTHYBRID");
  struct Case {
    const char16_t* name;
    int32_t type;
    uint32_t status;
  } cases[] = {
      {u"qzbug.count", 3, kNvOk},         {u"QZBUG.COUNT", 3, kNvOk},  // names ignore case
      {u"qzbug.count", 2, kNvOtherType},  {u"qzbug.count", 4, kNvOtherType}, {u"qzbug.level", 2, kNvOk},
      {u"qzbug.name", 4, kNvOk},          {u"qzbug.name", 3, kNvOtherType},  {u"qzbug.absent", 3, kNvNotSet},
      {u"qzbug.count", 7, kNvBadRequest},
  };
  for (const auto& c : cases) {
    unsigned char buf[64];
    uint64_t stored = 99;
    EXPECT_EQ(s.get(c.name, c.type, buf, sizeof buf, &stored), c.status) << utf16_to_utf8(c.name) << " " << c.type;
    if (c.status != kNvOk) {
      EXPECT_EQ(stored, 0u);
    }
  }
  int64_t v = 0;
  uint64_t stored = 0;
  ASSERT_EQ(s.get(u"qzbug.count", 3, &v, 8, &stored), kNvOk);
  EXPECT_EQ(v, 42);
  EXPECT_EQ(stored, 8u);
  EXPECT_EQ(s.get(u"qzbug.count", 3, &v, 4, &stored), kNvBadRequest);  // a number needs 8 bytes
}

// Options given on the command line are texts; a numeric read of a text
// that spells a number gives the number, anything else keeps the type error.
TEST(NameValueStore, TextsThatSpellNumbersReadAsNumbers) {
  struct Case {
    const char* text;
    uint32_t double_status;
    double double_value;
    uint32_t int_status;
    int64_t int_value;
  } cases[] = {
      {"42", kNvOk, 42.0, kNvOk, 42},
      {" -7 ", kNvOk, -7.0, kNvOk, -7},
      {"+3", kNvOk, 3.0, kNvOk, 3},
      {"0.5", kNvOk, 0.5, kNvOtherType, 0},
      {"1e9", kNvOk, 1e9, kNvOtherType, 0},
      {"2.5E-3", kNvOk, 0.0025, kNvOtherType, 0},
      {".25", kNvOk, 0.25, kNvOtherType, 0},
      {"9007199254740993", kNvOk, 9007199254740992.0, kNvOk, 9007199254740993},  // the integer keeps every digit
      {"-9223372036854775807", kNvOk, -9223372036854775807.0, kNvOk, -9223372036854775807},
      {"99999999999999999999", kNvOk, 1e20, kNvOtherType, 0},  // no 64-bit integer
      {"1e999", kNvOtherType, 0, kNvOtherType, 0},             // not finite
      {"MTHYBRID", kNvOtherType, 0, kNvOtherType, 0},
      {"", kNvOtherType, 0, kNvOtherType, 0},
      {" ", kNvOtherType, 0, kNvOtherType, 0},
      {"inf", kNvOtherType, 0, kNvOtherType, 0},
      {"nan", kNvOtherType, 0, kNvOtherType, 0},
      {"0x10", kNvOtherType, 0, kNvOtherType, 0},
      {"12abc", kNvOtherType, 0, kNvOtherType, 0},
      {"1 2", kNvOtherType, 0, kNvOtherType, 0},
      {"-", kNvOtherType, 0, kNvOtherType, 0},
      {"1e", kNvOtherType, 0, kNvOtherType, 0},
      {"e5", kNvOtherType, 0, kNvOtherType, 0},
      {"1.2.3", kNvOtherType, 0, kNvOtherType, 0},
  };
  for (const auto& c : cases) {
    NameValueStore s;
    s.set_text("qzbug.RNGSEED", c.text);
    double d = -1;
    int64_t i = -1;
    uint64_t stored = 0;
    EXPECT_EQ(s.get(u"QZBUG.RNGSEED", 2, &d, 8, &stored), c.double_status) << c.text;
    if (c.double_status == kNvOk) {
      EXPECT_EQ(d, c.double_value) << c.text;
      EXPECT_EQ(stored, 8u);
    }
    EXPECT_EQ(s.get(u"qzbug.rngseed", 3, &i, 8, &stored), c.int_status) << c.text;
    if (c.int_status == kNvOk) {
      EXPECT_EQ(i, c.int_value) << c.text;
    }
    // The text itself is still there for a text read.
    EXPECT_EQ(s.get_text("qzbug.RNGSEED"), c.text);
  }
}

TEST(NameValueStore, LongTextIsCutToTheCapacityInWholeUnits) {
  NameValueStore s;
  s.set_text("OSENV.KOV_TEST_TEXT", "ABCDEFGHIJ");
  struct Case {
    uint64_t capacity;
    uint64_t stored;
  } cases[] = {{20, 20}, {100, 20}, {8, 8}, {7, 6}, {1, 0}, {0, 0}};
  for (const auto& c : cases) {
    char16_t buf[64] = {};
    uint64_t stored = 0;
    ASSERT_EQ(s.get(u"OSENV.KOV_TEST_TEXT", 4, buf, c.capacity, &stored), kNvOk) << c.capacity;
    EXPECT_EQ(stored, c.stored) << c.capacity;
    EXPECT_EQ(std::u16string(buf, stored / 2), std::u16string(u"ABCDEFGHIJ").substr(0, stored / 2));
  }
}

// A text held by its owner is read as it stands when asked for: the
// owner's later changes show, a number it spells reads as one, and setting
// the name again replaces it.
TEST(NameValueStore, TextHeldByItsOwnerIsReadWhenAsked) {
  NameValueStore s;
  std::string owned = "proc dorv; run;";
  s.set_text_of("host.step.text", &owned);
  EXPECT_EQ(s.get_text("HOST.STEP.TEXT"), "proc dorv; run;");
  owned = "x = \xc3\xa9; 12";
  char16_t buf[32] = {};
  uint64_t stored = 0;
  ASSERT_EQ(s.get(u"host.step.text", 4, buf, sizeof buf, &stored), kNvOk);
  EXPECT_EQ(std::u16string(buf, stored / 2), u"x = \u00e9; 12");
  owned = " 12 ";
  double v = 0;
  ASSERT_EQ(s.get(u"host.step.text", 2, &v, 8, &stored), kNvOk);
  EXPECT_EQ(v, 12.0);
  s.set_text("host.step.text", "own");
  owned = "changed";
  EXPECT_EQ(s.get_text("host.step.text"), "own");
}

TEST(NameValueStore, EnvironmentAndProcessorCount) {
  ::setenv("KOV_NV_TEST_VAR", "Ab c", 1);
  NameValueStore s;
  EXPECT_EQ(s.get_text("OSENV.KOV_NV_TEST_VAR"), "Ab c");
  EXPECT_FALSE(s.is_set(u"OSENV.KOV_NV_TEST_UNSET_VAR"));
  // A value set in the store wins over the environment.
  s.set_text("OSENV.KOV_NV_TEST_VAR", "mine");
  EXPECT_EQ(s.get_text("osenv.KOV_NV_TEST_VAR"), "mine");
  ::unsetenv("KOV_NV_TEST_VAR");

  s.set_cpu_count(6);
  int64_t n = 0;
  uint64_t stored = 0;
  ASSERT_EQ(s.get(u"host.cpucount", 3, &n, 8, &stored), kNvOk);
  EXPECT_EQ(n, 6);
  EXPECT_TRUE(s.is_set(u"host.cpucount"));
}

TEST(Utf, RoundTripAndInvalidInput) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a, e-acute, euro, an emoji (surrogate pair)
  std::u16string w = utf8_to_utf16(text);
  EXPECT_EQ(w.size(), 5u);
  EXPECT_EQ(utf16_to_utf8(w), text);
  EXPECT_EQ(utf8_to_utf16("\xC3"), u"\uFFFD");            // cut sequence
  EXPECT_EQ(utf16_to_utf8(u"\xD800x"), "\xEF\xBF\xBDx");  // lone surrogate
}

}  // namespace
