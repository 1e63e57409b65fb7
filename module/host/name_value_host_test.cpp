// The name-value wrappers against the platform's own option store, message
// interface and formatter: the texts the wrappers write must be accepted by
// the host's directives, argument for argument.
#include <gtest/gtest.h>

#include <string>

#include "module/abi/host_globals.h"
#include "module/host/name_value.h"
#include "platform/core/host.h"
#include "platform/core/install.h"

namespace kovdorv {
namespace {

class NameValueOnCoreHost : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_context_ = host_context;
    saved_services_ = kernel_services;
    kov::install_core(host_);
    host_.log().set_capture(true);
    host_.log().set_log_stream(nullptr);
    host_.log().set_listing_stream(nullptr);
    host_context = host_.context();
    kernel_services = host_.kernel();
    host_.begin_step();
  }
  void TearDown() override {
    if (host_.in_step()) host_.end_step();
    host_context = saved_context_;
    kernel_services = saved_services_;
  }
  std::string log_of(kov::LogKind kind) {
    std::string s;
    for (const auto& l : host_.log().captured()) {
      if (l.kind == kind) s += l.text + "\n";
    }
    return s;
  }
  int64_t internal_errors() { return host_.log().count(kov::LogKind::Internal); }

  kov::Host host_;
  HostContext* saved_context_ = nullptr;
  KernelServices* saved_services_ = nullptr;
};

TEST_F(NameValueOnCoreHost, LimitCountsDownInTheRealStore) {
  for (int32_t expected : {2, 1, 0, -1}) EXPECT_EQ(qznrlimit(u"qzbug.LIMIT", 0, 2), expected);
  EXPECT_EQ(internal_errors(), 0) << log_of(kov::LogKind::Internal);
  EXPECT_FALSE(log_of(kov::LogKind::Note).empty());  // the limit note
}

TEST_F(NameValueOnCoreHost, TextValuesFallBackAndReportInTheHostsWords) {
  host_.nv().set_text("qzbug.RNGSEED", " 123 ");
  EXPECT_EQ(qznrlget(u"qzbug.RNGSEED", 0, -1), 123);
  host_.nv().set_text("qzbug.LIMIT", "abc");
  EXPECT_EQ(qznrlimit(u"qzbug.LIMIT", 0, 5), 99);
  EXPECT_EQ(qznrlimit(u"qzbug.LIMIT", 0, 5), 98);
  host_.nv().set_text("OSENV.KOV_RNG_SEVERITY", "loud");
  EXPECT_EQ(qznrlook(u"OSENV.KOV_RNG_SEVERITY", 0, 2, {{u"NOTE", 1}, {u"ERROR", 3}}), 2);
  EXPECT_EQ(qznrlook(u"OSENV.KOV_RNG_SEVERITY", 0, 2, {{u"NOTE", 1}, {u"ERROR", 3}}), 2);
  const std::string errors = log_of(kov::LogKind::Error);
  EXPECT_NE(errors.find("abc"), std::string::npos) << errors;
  EXPECT_NE(errors.find("LOUD"), std::string::npos) << errors;  // reported as compared: upper-cased
  EXPECT_EQ(internal_errors(), 0) << log_of(kov::LogKind::Internal);
}

// A seed given on the command line is a text; the double read takes it as
// the number it spells, without an error. A text that is no number still
// fails the read, with the store's report, and the default holds.
TEST_F(NameValueOnCoreHost, DoubleReadOfACommandLineText) {
  host_.nv().set_text("qzbug.RNGSEED", "42");
  EXPECT_EQ(qznrdget(u"qzbug.RNGSEED", 0, 0.0), 42.0);
  host_.nv().set_text("qzbug.RNGSEED", " 1e9 ");
  EXPECT_EQ(qznrdget(u"qzbug.RNGSEED", 0, 0.0), 1e9);
  EXPECT_EQ(log_of(kov::LogKind::Error), "");
  host_.nv().set_text("qzbug.RNGSEED", "forty-two");
  EXPECT_EQ(qznrdget(u"qzbug.RNGSEED", 0, -1.0), -1.0);
  EXPECT_NE(log_of(kov::LogKind::Error).find("qznrdget"), std::string::npos) << log_of(kov::LogKind::Error);
  EXPECT_EQ(internal_errors(), 0) << log_of(kov::LogKind::Internal);
}

TEST_F(NameValueOnCoreHost, DebugTracesUseDirectivesTheHostAccepts) {
  host_.nv().set_text("OSENV.KOV_QZNR_DEBUG", "1");
  host_.nv().set_double("qzbug.D", 0.5);
  host_.nv().set_text("OSENV.KOV_RNG_METHOD", "mt");
  char16_t buf[16];
  EXPECT_EQ(qznrtget(u"OSENV.KOV_RNG_METHOD", 0, buf, 16), 2);
  EXPECT_EQ(qznrdget(u"qzbug.D", 0, 0.0), 0.5);
  EXPECT_EQ(qznrlget(u"qzbug.NONE", 0, 7), 7);
  EXPECT_EQ(qznrlimit(u"qzbug.L", 0, 3), 3);
  EXPECT_EQ(qznrlook(u"OSENV.KOV_RNG_METHOD", 0, 0, {{u"MT", 4}}), 4);
  EXPECT_EQ(qznrlook(nullptr, 0, 9, {{u"MT", 4}}), 9);
  const std::string traces = log_of(kov::LogKind::Info);
  EXPECT_NE(traces.find("qznrtget(OSENV.KOV_RNG_METHOD)='mt'"), std::string::npos) << traces;
  EXPECT_NE(traces.find("qznrlget(qzbug.NONE)=7"), std::string::npos) << traces;
  EXPECT_NE(traces.find("qznrlook(OSENV.KOV_RNG_METHOD)=4 'MT'"), std::string::npos) << traces;
  EXPECT_NE(traces.find("qznrlook()=9 ''"), std::string::npos) << traces;
  EXPECT_EQ(internal_errors(), 0) << log_of(kov::LogKind::Internal);
}

}  // namespace
}  // namespace kovdorv
