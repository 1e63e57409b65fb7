#include "platform/core/step_state.h"

#include "platform/core/host.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using namespace kov;

TEST(ReturnCode, LargestCodeWinsAndFailedStatusesAreNeverHidden) {
  struct Case {
    std::vector<int32_t> codes;
    int32_t expected;
    int32_t failed_status;
  } cases[] = {
      {{}, 0, 0},
      {{0}, 0, 0},
      {{4, 0}, 4, 0},
      {{1012, 4, 0}, 1012, 0},
      {{120, 1020}, 1020, 0},
      // A negative host status followed by a 0 or 4: the step still fails.
      {{-2147217408, 0}, kFailedStatusRc, -2147217408},
      {{-5, 4}, kFailedStatusRc, -5},
      {{-5, -7}, kFailedStatusRc, -5},
      // A larger ordinary code still shows.
      {{-5, 3000, 4}, 3000, -5},
  };
  for (const auto& c : cases) {
    ReturnCode rc;
    int32_t last = 0;
    for (int32_t code : c.codes) last = rc.set(code);
    EXPECT_EQ(rc.value(), c.expected);
    if (!c.codes.empty()) {
      EXPECT_EQ(last, c.expected);  // each call answers the step code so far
    }
    EXPECT_EQ(rc.failed_status(), c.failed_status);
  }
}

// Refit workers raise the code with their warnings while the step raises it too.
TEST(ReturnCodeThreads, RaisedFromSeveralThreadsKeepsTheLargestAndTheFirstFailure) {
  ReturnCode rc;
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&rc, t] {
      for (int i = 0; i < 2000; ++i) rc.set(i % 3 == 0 ? 4 : (t == 2 && i == 1000 ? -9 : 0));
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(rc.value(), kFailedStatusRc);
  EXPECT_EQ(rc.failed_status(), -9);
  EXPECT_EQ(rc.set(1012), kFailedStatusRc);
  rc.reset();
  EXPECT_EQ(rc.set(1012), 1012);
}

// Refit workers that find no memory add their requests to the step's
// shortfall together: none is lost, and the sum stops at the largest count.
TEST(ReturnCodeThreads, ShortfallsOfSeveralThreadsAddUp) {
  Host host;
  host.begin_step();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&host] {
      for (int i = 0; i < 500; ++i) host.on_shortfall("refit", 3);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(host.shortfall(), 4 * 500 * 3);
  EXPECT_EQ(host.rc().value(), kMemoryErrorRc);
  host.on_shortfall("refit", std::size_t{1} << 40);
  EXPECT_EQ(host.shortfall(), INT32_MAX);
  host.begin_step();
  EXPECT_EQ(host.shortfall(), 0);
}

TEST(SystemOptions, FlagsValuesAndNegation) {
  SystemOptions o;
  o.set("stimer");
  o.set("DEBUG=syn sem");
  o.set("FormChar=|----|+|---");
  EXPECT_TRUE(o.on("STIMER"));
  EXPECT_EQ(o.value("STIMER"), nullptr);  // a flag has no value
  ASSERT_NE(o.value("debug"), nullptr);
  EXPECT_EQ(*o.value("debug"), "syn sem");
  EXPECT_EQ(*o.value("FORMCHAR"), "|----|+|---");
  EXPECT_FALSE(o.on("GENERIC"));
  o.set("NOSTIMER");
  EXPECT_FALSE(o.on("STIMER"));
  o.set("DEBUG=");
  ASSERT_NE(o.value("DEBUG"), nullptr);
  EXPECT_EQ(*o.value("DEBUG"), "");
}

TEST(TextLines, SplitsIntoLinesAndEndsWithANegativePosition) {
  struct Case {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"one", {"one"}}, {"one\ntwo", {"one", "two"}}, {"one\r\ntwo\n", {"one", "two"}}, {"a\n\nb", {"a", "", "b"}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    int32_t pos = 0, off = 0, len = 0;
    std::vector<std::string> got;
    for (int guard = 0; guard < 20; ++guard) {
      next_text_line(c.text, -1, &pos, &off, &len);
      got.emplace_back(c.text + off, static_cast<std::size_t>(len));
      if (pos < 0) break;
    }
    EXPECT_EQ(got, c.lines) << c.text;
  }
  // Twelve lines come out one per call; the caller decides how many to keep.
  std::string twelve;
  for (int i = 0; i < 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  int32_t pos = 0, off = 0, len = 0, n = 0;
  do {
    next_text_line(twelve.c_str(), -1, &pos, &off, &len);
    ++n;
  } while (pos >= 0);
  EXPECT_EQ(n, 12);
}

TEST(TextObjects, OnlyHandlesOfTheHostAreRead) {
  TextObjects t;
  kovdorv::HostText* a = t.make("Parameter Estimates");
  EXPECT_EQ(t.read(a), "Parameter Estimates");
  EXPECT_EQ(t.read(nullptr), "");
  kovdorv::HostText stray{TextObjects::kMagic, "forged"};
  EXPECT_FALSE(t.read(&stray).has_value());
}

// The procedure makes the same labels for every BY group: a text is held
// once, whatever number of times it is made (texts differing only in case
// or in a trailing blank are different texts).
TEST(TextObjects, EqualTextsShareOneObject) {
  TextObjects t;
  kovdorv::HostText* a = t.make("Estimate");
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(t.make("Estimate"), a);
  kovdorv::HostText* b = t.make("estimate");
  kovdorv::HostText* c = t.make("Estimate ");
  kovdorv::HostText* e = t.make("");
  EXPECT_NE(b, a);
  EXPECT_NE(c, a);
  EXPECT_EQ(t.make(""), e);
  EXPECT_EQ(t.size(), 4u);
  EXPECT_EQ(t.read(a), "Estimate");
  EXPECT_EQ(t.read(c), "Estimate ");
}

TEST(MacroVariables, NamesIgnoreCaseAndKeepTheirOrder) {
  MacroVariables m;
  m.set("sysrandom", "1");
  m.set("SYSRANEND", "2");
  m.set("SysRandom", "3");
  ASSERT_EQ(m.all().size(), 2u);
  EXPECT_EQ(m.all()[0], (std::pair<std::string, std::string>("SYSRANDOM", "3")));
  EXPECT_EQ(m.get("sysranend"), "2");
}

}  // namespace
