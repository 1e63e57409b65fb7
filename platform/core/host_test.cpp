/*
 * Drives the host services through the module's own entry points (host_msg_text, host_macro_set,
 * the kernel_services table) against a real host, and checks return values as well as what reached
 * the log, the listing, the macros and the pools. A fixture gives each test a fresh host with the
 * core services installed, makes it the module's global context and opens a step before the body
 * runs. Errors inside a service do not throw: they show up as log lines and in
 * internal_error_count, so tests of good input also expect that count to be zero.
 */
#include "platform/core/host.h"

#include <gtest/gtest.h>

#include <cstring>

#include "module/abi/host_services.h"
#include "platform/core/install.h"

namespace {

using namespace kovdorv;

// A core host installed as the module's globals, inside a step, with the log captured.
class CoreHost : public ::testing::Test {
 protected:
  // The old host_context is kept before it is overwritten; taken later, TearDown would put back a
  // pointer to this fixture's own host, which dies with it.
  void SetUp() override {
    kov::install_core(host);
    host.log().set_capture(true);
    host.log().set_log_stream(nullptr);
    host.log().set_listing_stream(nullptr);
    saved = host_context;
    host_context = host.context();
    kernel_services = host.kernel();
    host.begin_step();
  }
  // A test may end the step itself, so it is closed only if still open, and while the globals
  // still point at this host. kernel_services goes back to null because SetUp keeps no earlier
  // value of it.
  void TearDown() override {
    if (host.in_step()) host.end_step();
    host_context = saved;
    kernel_services = nullptr;
  }
  // Joins the captured lines as severity prefix, text and newline, so a search can pin down the
  // severity and, by ending in a newline, that nothing follows the text.
  std::string log_text() {
    std::string s;
    for (const auto& l : host.log().captured()) s += kov::Log::prefix(l.kind) + l.text + "\n";
    return s;
  }
  // A plain substring search: it tells that a line was written, not how often or in what order.
  bool logged(const std::string& part) { return log_text().find(part) != std::string::npos; }

  kov::Host host;
  HostContext* saved = nullptr;
};

TEST_F(CoreHost, MessageTextNeverWritesPastTheBuffer) {
  // 305/74 "Converged" (9), 305/21 is longer than 16.
  struct Case {
    int32_t number;
    int32_t size;
    // The expected count is the smaller of text length and size: 9 for "Converged" in 16 bytes,
    // but 16, 1 and 0 for the longer text.
    int32_t written;
  } cases[] = {{74, 16, 9}, {21, 16, 16}, {21, 1, 1}, {21, 0, 0}};
  for (const auto& c : cases) {
    char buf[40];
    // The fill makes any stray write visible, since the service adds no terminator of its own.
    std::memset(buf, '#', sizeof buf);
    int32_t n = host_msg_text(buf, c.size, 305, c.number);
    EXPECT_EQ(n, c.written) << c.number << "/" << c.size;
    // Index c.size is the first byte the service may not touch; with size 0 that is buf[0], so
    // nothing at all may be written.
    EXPECT_EQ(buf[std::max(c.size, 0)], '#') << "byte after the buffer written";
  }
  char label[200];
  // One byte of the 200 is held back, so label[n] stays inside the array even if the text fills
  // all 199. The 5 is the length of "theta", which the counted text directive takes first.
  int32_t n = host_msg_text(label, 199, 305, 100, int64_t{5}, "theta");
  label[n] = '\0';
  EXPECT_STREQ(label, "PPC(theta)");
  EXPECT_EQ(host.internal_error_count(), 0) << log_text();
}

TEST_F(CoreHost, SnprintfKeepsRoomForTheTerminator) {
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // The whole text would be "Der alpha", 9 characters. Size 6 includes the terminator, so 5 are
  // kept, and the result is the number stored, not the full length that the C function would
  // return.
  EXPECT_EQ(host_snprintf(buf, 6, "Der %*s", int64_t{5}, "alpha"), 5);
  EXPECT_STREQ(buf, "Der a");
  EXPECT_EQ(buf[6], '#');
  char wide[16];
  // The number is padded to six columns without trailing zeros, and "(x)" adds three more: 9
  // characters.
  EXPECT_EQ(host_snprintf(wide, 16, "%6.89f(%s)", 2.5, "x"), 9);
  EXPECT_STREQ(wide, "   2.5(x)");
}

TEST_F(CoreHost, CatalogueMessagesGoToTheLogWithTheirSeverity) {
  host_msg_put(305, 20);
  host_msg_put(305, 21);
  host_msg_put(305, 18, int64_t{4}, "beta");
  host_msg_put_lib(235, 64, int64_t{3}, 0.01);
  EXPECT_TRUE(logged("NOTE: Convergence criterion met.\n"));
  EXPECT_TRUE(logged("WARNING: Convergence criterion not met.\n"));
  EXPECT_TRUE(logged("NOTE: A duplicate starting value of beta was removed.\n"));
  EXPECT_TRUE(logged("lambda is now 0.01.")) << log_text();
  EXPECT_EQ(host.internal_error_count(), 0);
  // 235/202 stays on the listing line for the names the caller adds.
  host_msg_put2(235, 202, " ", int64_t{2}, int64_t{3}, int64_t{1});
  // The leading blank is the " " argument, and the missing newline shows that the line is still
  // open.
  EXPECT_EQ(host.log().captured_listing(), " Rank 2 of 3: 1 singular rows:");
}

TEST_F(CoreHost, UnknownNumbersAndArgumentMismatchesAreInternalErrors) {
  host_msg_put(305, 9999);
  EXPECT_TRUE(logged("INTERNAL ERROR: message 305/9999 is not in the catalogue"));
  host_msg_put(305, 18, "beta");  // the counted text needs its length first
  EXPECT_TRUE(logged("INTERNAL ERROR: message 305/18: directive 1 wants a integer argument, got a text")) << log_text();
  // One for the unknown number and one for the wrong argument: each bad call is counted once.
  EXPECT_EQ(host.internal_error_count(), 2);
}

TEST_F(CoreHost, ReturnCodeOptionsAndMacros) {
  EXPECT_EQ(host_rc_set(4, 0), 4);
  // A negative status and a plain 0 both end as the failed-status code, while 4 above is kept as
  // it is.
  EXPECT_EQ(host_rc_set(-2141454336, 0), kov::kFailedStatusRc);
  EXPECT_EQ(host_rc_set(0, 0), kov::kFailedStatusRc);

  host.options().set("STIMER");
  host.options().set("DEBUG=Syn");
  int64_t v = 0;
  EXPECT_NE(host_opt_get("STIMER", &v), 0);
  EXPECT_EQ(host_opt_get("GENERIC", &v), 0);
  int32_t status = 0;
  EXPECT_STREQ(host_opt_get_str("DEBUG", &status), "Syn");
  EXPECT_EQ(status, 0);
  // An option that was not set gives a null pointer and a non-zero status, so either one tells the
  // caller.
  EXPECT_EQ(host_opt_get_str("FORMCHAR", &status), nullptr);
  EXPECT_NE(status, 0);

  MacroTable* t = host_parse_macro_scope(owner_handle());
  host_macro_set(t, "SYSRANEND", 9, 0.75, 'F', 0);
  EXPECT_EQ(host.macros().get("SYSRANEND"), "0.75");
  // Seeds are whole numbers: every digit, never E notation.
  const struct {
    double value;
    // The last entry is 2^53 - 1, the largest whole number that macro_set still writes digit by
    // digit; negative zero must lose its sign.
    const char* text;
  } whole[] = {{1e9, "1000000000"},
               {2147483646.0, "2147483646"},
               {-1269383940.0, "-1269383940"},
               {100000.0, "100000"},
               {0.0, "0"},
               {-0.0, "0"},
               {9007199254740991.0, "9007199254740991"}};
  for (const auto& c : whole) {
    host_macro_set(t, "SYSRANDOM", 9, c.value, 'F', 0);
    EXPECT_EQ(host.macros().get("SYSRANDOM"), c.text) << c.value;
  }
  // Any address other than the host's own table is refused by comparing pointers, and this is the
  // one internal error the test expects.
  host_macro_set(reinterpret_cast<MacroTable*>(&status), "X", 1, 1.0, 'F', 0);
  EXPECT_EQ(host.internal_error_count(), 1);
}

TEST_F(CoreHost, TextObjectsFromCharactersAndMessages) {
  // Length 3 cuts the text after "abc"; a null text gives an empty object whatever the length.
  TextObject a = host_text_new("abcdef", 3);
  TextObject b = host_text_new(nullptr, -1);
  TextObject c = host_text_msg(305, 55);
  TextObject d = host_text_msg_fmt(305, 49, 95.0);
  // Text objects can themselves be arguments: the contents of a, c and d are put into the new
  // text.
  TextObject e = host_text_msg_fmt(305, 260, a, c, d);
  TextObject f = host_text_printf("_XVAR%d", -1, 3);
  EXPECT_EQ(host.texts().read(a), "abc");
  EXPECT_EQ(host.texts().read(b), "");
  EXPECT_EQ(host.texts().read(c), "Parameter Estimates");
  EXPECT_EQ(host.texts().read(d), "Approximate 95% Confidence Limits");
  EXPECT_EQ(host.texts().read(e), "abc by Parameter Estimates for Approximate 95% Confidence Limits");
  EXPECT_EQ(host.texts().read(f), "_XVAR3");
  EXPECT_EQ(host.internal_error_count(), 0) << log_text();
}

TEST_F(CoreHost, KernelNameValueServicesAndStatusMessages) {
  KernelServices* k = kernel_services;
  int64_t cpus = 0, size = 8;
  ASSERT_EQ(k->qzNameValueGet(k, u"host.cpucount", 13, NV_TYPE_INT64, &cpus, &size), 0);
  EXPECT_GE(cpus, 1);
  double d = 2.5;
  EXPECT_EQ(k->qzNameValueSet(k, u"qzbug.x", 7, 1, NV_TYPE_DOUBLE, &d, 8, 0, 0), 0);
  EXPECT_EQ(k->host_opt_is_set(k, u"qzbug.x", 7), 1);
  // The size is passed by address, so it is set to 8 again before each call and no call depends on
  // what the last one left there.
  size = 8;
  // The value was stored as a double, and asking for an integer gives a type status, distinct from
  // the one for a name never set.
  EXPECT_EQ(k->qzNameValueGet(k, u"qzbug.x", 7, NV_TYPE_INT64, &cpus, &size), NV_STATUS_TYPE_A);
  size = 8;
  EXPECT_EQ(k->qzNameValueGet(k, u"qzbug.none", 10, NV_TYPE_INT64, &cpus, &size), NV_STATUS_NOT_SET);

  // Each text follows its length: 3 for BAD, 22 for the option name. That makes four arguments,
  // the count passed below.
  const auto args = pack_host_args(int64_t{3}, u"BAD", int64_t{22}, u"OSENV.KOV_RNG_MESSAGES");
  EXPECT_EQ(k->messages->host_log_vreport(k->messages, 4, static_cast<int32_t>(0x8C7FE8C9u), args.data(), 4), 0);
  EXPECT_TRUE(logged("ERROR: The value 'BAD' of option OSENV.KOV_RNG_MESSAGES is not a known keyword.")) << log_text();

  const auto line = pack_host_args(int64_t{5}, uint64_t{0xabcdef});
  k->messages->host_log_vprint(k->messages, 0, u"%3i %8x", 0, line.data(), 2);
  k->messages->host_log_vprint(k->messages, 1, u"trace", 0, nullptr, 0);
  // Width 3 turns 5 into "  5", and width 8 puts two blanks before the six hex digits. Level 0
  // reached the listing; level 1 went to the log as INFO.
  EXPECT_EQ(host.log().captured_listing(), "  5   abcdef\n");
  EXPECT_TRUE(logged("INFO: trace\n"));

  char16_t buf[30];
  int64_t len = -1;
  const auto fa = pack_host_args(1.0 / 3.0);
  k->host_kernel_vformat(k, nullptr, u"%.17g", -1, buf, 30, &len, 0, fa.data(), 1);
  EXPECT_EQ(std::u16string(buf, len), u"0.33333333333333331");
  k->host_kernel_vformat(k, nullptr, u"%.17g and more text here", -1, buf, 10, &len, 0, fa.data(), 1);
  EXPECT_EQ(len, 9);  // room left for the caller's terminator
}

TEST_F(CoreHost, QueriesTranscoderAndExtensions) {
  KernelServices* k = kernel_services;
  HostCpuRecord cpu;
  ASSERT_EQ(k->host_kernel_query(16, &cpu, QUERY_CPU), 0);
  ASSERT_NE(cpu.features, nullptr);
  EXPECT_EQ(cpu.features->status, 0u);
  // The host's feature word and the record must agree on AVX, whatever machine runs the test.
  EXPECT_EQ((host.cpu_feature_word() & CPU_FEATURE_AVX) != 0, cpu.features->has_avx != 0);
  HostClockPair c1, c2;
  k->host_kernel_query(16, &c1, QUERY_CLOCK);
  k->host_kernel_query(16, &c2, QUERY_CLOCK);
  // Equality is allowed, as two readings may fall on the same clock tick.
  EXPECT_GE(c2.reading - c2.origin, c1.reading - c1.origin);
  HostSystemRecord sys;
  EXPECT_EQ(k->host_kernel_query(8, &sys, QUERY_SYSTEM), 0);
  EXPECT_NE(sys.system_value, 0u);

  char16_t wide[8];
  int64_t bytes = 0;
  EXPECT_EQ(k->transcoder->host_kernel_transcode(k->transcoder, "MTHY", 4, wide, 8, &bytes, 0), 0);
  // The count is in bytes, so it is halved to get char16_t units.
  EXPECT_EQ(std::u16string(wide, bytes / 2), u"MTHY");

  // Both are static so that the lambdas can use them without a capture.
  static HostExtension ext;
  static int released = 0;
  ext.release = [](HostExtension*) { ++released; };
  host.extensions().add("qzoul", [] { return &ext; });
  EXPECT_EQ(k->qzExtensionLoad(k, u"qzoul", 5, 0), &ext);
  EXPECT_EQ(k->qzExtensionLoad(k, u"qzmarn", 6, 0), nullptr);  // not registered
  // Disabling ignores case and wins over the registration, so the next load gives null.
  host.extensions().disable("QZOUL");
  EXPECT_EQ(k->qzExtensionLoad(k, u"qzoul", 5, 0), nullptr);
}

TEST_F(CoreHost, RaisedFaultsContinueOrEscalate) {
  RaiseService* r = kernel_services->raise;
  r->host_kernel_raise(0xC0000091u, 0, 0, nullptr, 0);
  r->host_kernel_raise(0xC0000091u, 0, 0, nullptr, 0);
  EXPECT_EQ(host.raise_count(0xC0000091u), 2);
  EXPECT_EQ(host.log().count(kov::LogKind::Info), 1);  // said once, counted always
  std::vector<uint32_t> escalated;
  host.set_escalation([&](uint32_t code) { escalated.push_back(code); });
  // The policy changes only after the first two raises, so just the later code is expected in the
  // list.
  host.set_raise_policy(kov::RaisePolicy::Escalate);
  r->host_kernel_raise(0xE0000001u, 0, 0, nullptr, 0);
  EXPECT_EQ(escalated, std::vector<uint32_t>{0xE0000001u});
  EXPECT_TRUE(logged("ERROR: Arithmetic fault 0xE0000001"));
}

TEST_F(CoreHost, AllocationFailureInAStepIsCountedLoggedAndFailsTheStep) {
  host.main_pool()->pool.set_limit(1000);
  std::vector<uint32_t> escalated;
  host.set_escalation([&](uint32_t code) { escalated.push_back(code); });
  EXPECT_NE(host_mem_alloc(main_pool(), 800, MEM_ZEROED), nullptr);
  // The first 800 bytes fit the limit of 1000, a second 800 would not. The shortfall is the whole
  // refused request of 800, not the 600 that are lacking.
  EXPECT_EQ(host_mem_alloc(main_pool(), 800, MEM_ZEROED), nullptr);
  EXPECT_EQ(host_mem_shortfall(), 800);
  EXPECT_EQ(host.rc().value(), 1016);
  EXPECT_TRUE(logged("ERROR: A memory request of 800 bytes (pool 'main') could not be met."));
  // The escalation carries code 0 here, where a raised fault passes its own code.
  EXPECT_EQ(escalated, std::vector<uint32_t>{0u});
}

TEST_F(CoreHost, CreatedPoolsAreDestroyedWholeAndForeignPoolsRefused) {
  MemoryPool* p = nullptr;
  ASSERT_EQ(host_mem_pool_create(&p, 0, 1024, MEM_POOL_CREATE_FLAGS, owner_handle()), 0);
  ASSERT_NE(p, nullptr);
  // These five blocks are never freed one by one: destroying the pool takes them along.
  for (int i = 0; i < 5; ++i) ASSERT_NE(host_mem_alloc(p, 100, MEM_ZEROED), nullptr);
  void* mine = host_mem_alloc(main_pool(), 10, MEM_UNINIT);
  host_mem_free(p, mine, MEM_FREE_MAIN);  // wrong pool: refused, reported
  EXPECT_TRUE(logged("INTERNAL ERROR: block"));
  // After the refused free, the block still belongs to the main pool.
  EXPECT_TRUE(host.main_pool()->pool.owns(mine));
  EXPECT_EQ(host_mem_pool_destroy(p), 0);
  EXPECT_EQ(host.created_pool_count(), 0u);
  EXPECT_NE(host_mem_pool_destroy(main_pool()), 0);
}

TEST_F(CoreHost, UnservedSlotsAreInternalErrors) {
  host_list_put(0, "x", 1, 0);  // the listing is another area's; not served by the core alone
  EXPECT_TRUE(logged("INTERNAL ERROR: host service host_list_put (vector 39, slot 106) is not served")) << log_text();
}

}  // namespace
