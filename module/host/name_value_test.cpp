/*
 * Runs the qznr* option readers and parse_wide_integer against an in-memory option store instead
 * of the host. The readers take no store argument, so FakeStore puts its own service table into
 * the global kernel_services when it is built and puts the former pointer back when it is
 * destroyed. Gets and sets work on its map, while the message callbacks append to two vectors,
 * which the tests then inspect. The callbacks find the store through one static pointer, so only
 * one FakeStore may be alive at a time.
 */
#include "module/host/name_value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/host/kernel_calls.h"

namespace kovdorv {
namespace {

// A name-value store with the host's statuses, and a message interface that
// records what it is asked to write.
struct FakeStore {
  using Value = std::variant<double, int64_t, std::u16string>;
  // The variant alternative an entry holds is its stored type; gets and sets compare types through
  // it, and the tests fill the map directly to get round the type check of a set.
  std::map<std::u16string, Value> values;
  bool debug = false;
  bool reject_type_change = true;  // a set of another type than stored gives a type status
  int32_t get_failure = 0;         // nonzero: every get fails with this status

  // The argument array is copied element by element, but text that an element points to is not
  // duplicated, so such a pointer is good only as long as the text the caller passed.
  struct Line {
    int32_t severity;
    std::u16string format;
    std::vector<HostArg> args;
  };
  struct Report {
    int32_t severity;
    int32_t code;
    std::vector<HostArg> args;
  };
  std::vector<Line> lines;
  std::vector<Report> reports;

  KernelServices ks{};
  MessageInterface mi{};
  // The callbacks are captureless lambdas turned into function pointers and have no other way to
  // the store. The destructor sets this to null, so an outer store would be left without it after
  // an inner one ends.
  static inline FakeStore* self = nullptr;
  KernelServices* saved = nullptr;

  // Takes exactly len units and does not look for a NUL, which is how a name longer than its given
  // length still finds the shorter option.
  static std::u16string key(const char16_t* name, int32_t len) {
    return std::u16string(name, static_cast<size_t>(len));
  }

  FakeStore() {
    self = this;
    ks.host_opt_is_set = [](KernelServices*, const char16_t* name, int32_t len) -> uint8_t {
      const auto k = key(name, len);
      // Tracing is switched by the flag alone; the option needs no entry in the map.
      if (k == u"OSENV.KOV_QZNR_DEBUG") return self->debug;
      return self->values.count(k) != 0;
    };
    ks.qzNameValueGet = [](KernelServices*, const char16_t* name, int32_t len, int32_t type, void* value,
                           int64_t* size) -> int32_t {
      // Tested before the lookup, so a forced failure also hits names that are not set.
      if (self->get_failure != 0) return self->get_failure;
      auto it = self->values.find(key(name, len));
      if (it == self->values.end()) return NV_STATUS_NOT_SET;
      // Nothing is converted between types: a double read of an integer entry falls through to the
      // type status at the end, as does an integer read of a text.
      if (type == NV_TYPE_DOUBLE && std::holds_alternative<double>(it->second)) {
        *static_cast<double*>(value) = std::get<double>(it->second);
        *size = 8;
        return 0;
      }
      if (type == NV_TYPE_INT64 && std::holds_alternative<int64_t>(it->second)) {
        *static_cast<int64_t*>(value) = std::get<int64_t>(it->second);
        *size = 8;
        return 0;
      }
      if (type == NV_TYPE_TEXT && std::holds_alternative<std::u16string>(it->second)) {
        const auto& s = std::get<std::u16string>(it->second);
        // The size counts bytes on the way in and out and is cut to whole UTF-16 units: 5 bytes of
        // room for a four-unit text copy 4 bytes, two units. No NUL is added, and a cut text still
        // returns 0.
        const int64_t bytes = std::min<int64_t>(*size, static_cast<int64_t>(s.size()) * 2) / 2 * 2;
        std::memcpy(value, s.data(), static_cast<size_t>(bytes));
        *size = bytes;
        return 0;
      }
      // The mismatch status depends on the type asked for, not on the type stored.
      return type == NV_TYPE_TEXT ? NV_STATUS_TYPE_B : NV_STATUS_TYPE_A;
    };
    ks.qzNameValueSet = [](KernelServices*, const char16_t* name, int32_t len, int32_t, int32_t type, const void* value,
                           int64_t size, int64_t, int64_t) -> int32_t {
      const auto k = key(name, len);
      Value v;
      if (type == NV_TYPE_DOUBLE) v = *static_cast<const double*>(value);
      if (type == NV_TYPE_INT64) v = *static_cast<const int64_t*>(value);
      // The size is in bytes, so the text "99" arrives as 4 and makes two units.
      if (type == NV_TYPE_TEXT) v = std::u16string(static_cast<const char16_t*>(value), static_cast<size_t>(size / 2));
      auto it = self->values.find(k);
      // A name not yet stored takes a value of whichever type comes; only replacing an entry by
      // another type is refused, and the old value then stays.
      if (self->reject_type_change && it != self->values.end() && it->second.index() != v.index()) {
        return NV_STATUS_TYPE_B;
      }
      self->values[k] = v;
      return 0;
    };
    mi.host_log_vprint = [](MessageInterface*, int32_t sev, const char16_t* fmt, int64_t, const HostArg* a,
                            int32_t n) -> int32_t {
      self->lines.push_back({sev, fmt, std::vector<HostArg>(a, a + n)});
      return 0;
    };
    mi.host_log_vreport = [](MessageInterface*, int32_t sev, int32_t code, const HostArg* a, int32_t n) -> int32_t {
      self->reports.push_back({sev, code, std::vector<HostArg>(a, a + n)});
      return 0;
    };
    ks.messages = &mi;
    // Must be read before the global is overwritten, or the destructor would put back a pointer to
    // this store itself.
    saved = kernel_services;
    kernel_services = &ks;
  }
  ~FakeStore() {
    kernel_services = saved;
    self = nullptr;
  }
  int count_reports(int32_t code) const {
    int n = 0;
    for (const auto& r : reports) n += r.code == code;
    return n;
  }
};

// 2 to the 53rd, 9007199254740992: up to here a double holds every integer exactly.
constexpr int64_t k2p53 = int64_t{1} << 53;

// Blanks may surround the number and a fraction may consist of zeros only. The range is lopsided:
// too large a value is clamped to 2 to the 53rd, while -9007199254740992 and below read as
// invalid.
TEST(ParseWideInteger, Texts) {
  struct Row {
    std::u16string text;
    int64_t expected;
  };
  // Twenty digits are more than an int64_t can hold, so these rows also show that the digits are
  // not simply summed up until they overflow.
  const std::u16string nines(20, u'9');
  const Row rows[] = {
      {u" 42", 42},
      {u"+7 ", 7},
      {u"-12.000", -12},
      {u"12.", 12},
      {u"0", 0},
      {u"12.5", QZNR_INVALID_INTEGER},
      {u"1e3", QZNR_INVALID_INTEGER},
      {u"", QZNR_INVALID_INTEGER},
      {u"   ", QZNR_INVALID_INTEGER},
      {u".", QZNR_INVALID_INTEGER},
      {u"- 1", QZNR_INVALID_INTEGER},
      {u"4 2", QZNR_INVALID_INTEGER},
      {nines, k2p53},
      {nines + u".00 ", k2p53},
      {u"-" + nines, QZNR_INVALID_INTEGER},
      {u"9007199254740992", k2p53},
      {u"-9007199254740991", -(k2p53 - 1)},
      {u"-9007199254740992", QZNR_INVALID_INTEGER},
      {nines + u"xyz", QZNR_INVALID_INTEGER},  // past the clamp the rest is still checked
  };
  for (const auto& r : rows) {
    EXPECT_EQ(parse_wide_integer(r.text.c_str()), r.expected) << std::string(r.text.begin(), r.text.end());
  }
  EXPECT_EQ(parse_wide_integer(nullptr), QZNR_INVALID_INTEGER);
}

// The count is the room in units including the NUL, and the result leaves the NUL out: room for 3
// gives "MT" and 2. With room for 1 just the NUL is stored, yet the result is 1.
TEST(NameValueText, CountsAndTruncation) {
  FakeStore store;
  store.values[u"OSENV.KOV_RNG_METHOD"] = std::u16string(u"MT64");
  char16_t buf[8];
  // The filler tells a buffer that was left alone from one that was given a NUL.
  std::fill(std::begin(buf), std::end(buf), u'x');
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, 0), 0);
  EXPECT_EQ(buf[0], u'x');                                      // untouched
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, -5), 0);  // a negative count is no length
  EXPECT_EQ(buf[0], u'x');
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, 1), 1);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, 8), 4);
  EXPECT_EQ(std::u16string(buf), u"MT64");
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, 3), 2);  // room for two units and the NUL
  EXPECT_EQ(std::u16string(buf), u"MT");
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHODX", 20, buf, 8), 4);  // the length limits the name
  // The buffer still holds MT64 from the read before, so the NUL checked next shows that an unset
  // option empties it.
  EXPECT_EQ(qznrtget(u"OSENV.UNSET", 0, buf, 8), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(store.lines.empty());
  EXPECT_TRUE(store.reports.empty());
}

TEST(NameValueNumbers, ReadersAndFailures) {
  FakeStore store;
  store.values[u"a"] = int64_t{17};
  store.values[u"t"] = std::u16string(u"  -4.0 ");
  store.values[u"bad"] = std::u16string(u"4x");
  store.values[u"d"] = 2.5;
  EXPECT_EQ(qznrlget(u"a", 1, -1), 17);
  EXPECT_EQ(qznrlget(u"t", 1, -1), -4);
  EXPECT_EQ(qznrlget(u"none", 0, 9), 9);
  EXPECT_TRUE(store.reports.empty());
  EXPECT_EQ(qznrlget(u"bad", 0, 9), 9);
  ASSERT_EQ(store.count_reports(QZNR_STATUS_BAD_INTEGER), 1);
  // The reference lasts until another report is appended, so the checks on it come before the next
  // reader call.
  const auto& r = store.reports.back();
  ASSERT_EQ(r.args.size(), 6u);
  // The arguments carry the length of the value "4x", 2, the length of the name "bad", 3, and the
  // two ends of the accepted range.
  EXPECT_EQ(r.args[0].i, 2);
  EXPECT_EQ(r.args[2].i, 3);
  EXPECT_EQ(r.args[4].i, -k2p53);
  EXPECT_EQ(r.args[5].i, k2p53);

  EXPECT_EQ(qznrdget(u"d", 1, 0.0), 2.5);
  EXPECT_EQ(qznrdget(u"none", 0, 0.25), 0.25);
  EXPECT_EQ(qznrdget(u"a", 1, 0.25), 0.25);  // stored as an integer: a type status, reported
  // The bad integer above gave a report but no line; this single line comes from the failed double
  // read.
  ASSERT_EQ(store.lines.size(), 1u);
  EXPECT_EQ(store.lines[0].format, u"%s failed for %.*S in %hs");
  EXPECT_STREQ(store.lines[0].args[0].text, "qzNameValueGet");
  // A %.*S directive takes two arguments, length and text, so the name fills 1 and 2 and the
  // function name is argument 3.
  EXPECT_EQ(store.lines[0].args[1].i, 1);
  EXPECT_STREQ(store.lines[0].args[3].text, "qznrdget");
  EXPECT_EQ(store.reports.back().code, NV_STATUS_TYPE_A);

  // Any other failure of the store ends in the default with a report.
  store.get_failure = static_cast<int32_t>(0x80001234u);
  store.lines.clear();
  EXPECT_EQ(qznrlget(u"a", 1, 5), 5);
  EXPECT_EQ(store.lines.size(), 1u);
  EXPECT_EQ(store.reports.back().code, static_cast<int32_t>(0x80001234u));
}

TEST(NameValueLimit, CountsDownAndStops) {
  FakeStore store;
  std::vector<int32_t> got;
  for (int i = 0; i < 6; ++i) got.push_back(qznrlimit(u"OSENV.KOV_RNG_NOTE_LIMIT", 0, 3));
  // The first call hands out the starting value itself; later calls count down and stay at -1,
  // with one report for the whole run.
  EXPECT_EQ(got, (std::vector<int32_t>{3, 2, 1, 0, -1, -1}));
  EXPECT_EQ(store.count_reports(QZNR_STATUS_LIMIT_REACHED), 1);
  EXPECT_EQ(std::get<int64_t>(store.values[u"OSENV.KOV_RNG_NOTE_LIMIT"]), -1);
  for (const auto& r : store.reports) {
    if (r.code == QZNR_STATUS_LIMIT_REACHED) {
      EXPECT_EQ(r.severity, SEVERITY_NOTE);
    }
  }
}

TEST(NameValueLimit, UnreadableValueRestartsAt99AndIsStoredAsText) {
  FakeStore store;
  store.values[u"lim"] = std::u16string(u"abc");
  // The restart value is 99, not the default of 5 that an unset option would get.
  EXPECT_EQ(qznrlimit(u"lim", 3, 5), 99);
  EXPECT_EQ(store.count_reports(QZNR_STATUS_BAD_INTEGER), 1);
  // The store keeps text for this option, so 99 went in as text, and reads back.
  EXPECT_EQ(std::get<std::u16string>(store.values[u"lim"]), u"99");
  // The text "99" is parsed again and counts down like a stored number.
  EXPECT_EQ(qznrlimit(u"lim", 3, 5), 98);
}

// The count-down reads the option with -666 standing for "no usable value":
// a stored -666 is taken for one and restarts the count at 99, as text does;
// a neighbouring value counts down as it is.
TEST(NameValueLimit, AStoredMinus666RestartsTheCountAt99) {
  FakeStore store;
  store.values[u"lim"] = int64_t{-666};
  EXPECT_EQ(qznrlimit(u"lim", 0, 5), 99);
  EXPECT_EQ(std::get<int64_t>(store.values[u"lim"]), 99);
  store.values[u"lim"] = int64_t{-665};
  // One less than -665 is already below the floor, so the result is -1.
  EXPECT_EQ(qznrlimit(u"lim", 0, 5), -1);
}

TEST(NameValueLook, KeywordsAfterTrimAndUpperCase) {
  FakeStore store;
  const auto look = [](const char16_t* name) {
    return qznrlook(name, 0, -1, {{u"NOTE", 1}, {u"WARNING", 2}, {u"ERROR", 3}});
  };
  store.values[u"sev"] = std::u16string(u"error  ");
  EXPECT_EQ(look(u"sev"), 3);
  EXPECT_TRUE(store.reports.empty());
  store.values[u"sev"] = std::u16string(u" error");  // leading blanks stay: no match
  EXPECT_EQ(look(u"sev"), -1);
  ASSERT_EQ(store.count_reports(QZNR_STATUS_BAD_KEYWORD), 1);
  // The reported length of 6 includes the leading blank.
  EXPECT_EQ(store.reports.back().args[0].i, 6);
  EXPECT_EQ(std::get<std::u16string>(store.values[u"sev"]), u"");  // cleared: reported once
  // The emptied text now counts as no value and gives the default without another report.
  EXPECT_EQ(look(u"sev"), -1);
  EXPECT_EQ(store.count_reports(QZNR_STATUS_BAD_KEYWORD), 1);
  EXPECT_EQ(look(u"unset"), -1);
  store.values[u"sev"] = std::u16string(u"Warn");  // a prefix is not a match
  EXPECT_EQ(look(u"sev"), -1);
}

// With nowhere to report to, the bad keyword is not cleared, unlike in the test above; the
// count-down still works too.
TEST(NameValueLook, WithoutMessageInterfaceTheValueStays) {
  FakeStore store;
  store.ks.messages = nullptr;
  store.values[u"sev"] = std::u16string(u"loud");
  EXPECT_EQ(qznrlook(u"sev", 0, 7, {{u"QUIET", 0}}), 7);
  EXPECT_EQ(std::get<std::u16string>(store.values[u"sev"]), u"loud");
  EXPECT_EQ(qznrlimit(u"lim", 0, 2), 2);
}

TEST(NameValueTrace, DebugOptionWritesTraceLinesAndNullNamesShowEmpty) {
  FakeStore store;
  store.debug = true;
  store.values[u"d"] = 2.5;
  EXPECT_EQ(qznrdget(u"d", 1, 0.0), 2.5);
  ASSERT_EQ(store.lines.size(), 1u);
  EXPECT_EQ(store.lines[0].severity, SEVERITY_TRACE);
  EXPECT_EQ(store.lines[0].format, u"%hs(%.*S)=%20g");
  EXPECT_EQ(store.lines[0].args[3].kind, HostArg::Kind::Double);
  EXPECT_EQ(store.lines[0].args[3].d, 2.5);

  store.lines.clear();
  EXPECT_EQ(qznrlook(nullptr, 0, 4, {{u"A", 1}}), 4);
  EXPECT_EQ(qznrlimit(nullptr, 0, 6), 6);
  EXPECT_EQ(qznrlget(nullptr, 0, 8), 8);
  ASSERT_EQ(store.lines.size(), 3u);
  // A null name is passed on as length 0 with an empty text, so the directive for the name still
  // gets both of its arguments.
  for (const auto& l : store.lines) {
    EXPECT_EQ(l.args[1].i, 0);
    EXPECT_EQ(std::u16string(l.args[2].wide), u"");
  }
  EXPECT_EQ(store.lines[0].format, u"%hs(%.*S)=%i '%.*S'");
  EXPECT_EQ(store.lines[0].args[4].i, 0);  // empty value

  // The keyword comparisons are traced one by one.
  store.lines.clear();
  store.values[u"k"] = std::u16string(u"b");
  EXPECT_EQ(qznrlook(u"k", 1, 0, {{u"A", 1}, {u"B", 2}}), 2);
  std::vector<std::u16string> formats;
  for (const auto& l : store.lines) formats.push_back(l.format);
  // One line for the text fetched, one for the failed comparison with A, one for the match with B,
  // and one for the result.
  EXPECT_EQ(formats, (std::vector<std::u16string>{u"%hs(%.*S)='%S'", u"%hs(%.*S) '%.*S' != '%.*S' %i",
                                                  u"%hs(%.*S) '%.*S' == '%.*S' %i", u"%hs(%.*S)=%i '%.*S'"}));
}

}  // namespace
}  // namespace kovdorv
