/*
 * Checks the wrappers against a FakeHost whose service table each test fills with its own entries,
 * usually first without an entry and then with one. The fake table entries capture nothing, so
 * what they receive goes into static variables that the test reads after the call. The
 * expectations therefore depend on call order, because a later call overwrites what an earlier one
 * recorded. The last test covers the memory pools and the lookups through context, session and
 * owner.
 */
#include "module/host/kernel_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/abi/host_test_double.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

// Extensions that record their loading and release; one name can be made to fail.
struct FakeExtensions {
  // Static because load and the release callback get no pointer to this struct; the constructor
  // therefore has to reset them for each test.
  static inline std::vector<std::u16string> loaded;
  static inline std::vector<std::u16string> released;
  static inline std::u16string missing;
  static inline HostExtension objects[8];
  static inline int next = 0;

  // The attempt is recorded before the check for the missing name, so a failed load also appears
  // in loaded.
  static HostExtension* load(KernelServices*, const char16_t* name, int32_t len, int64_t zero) {
    EXPECT_EQ(zero, 0);
    std::u16string n(name, static_cast<size_t>(len));
    loaded.push_back(n);
    if (n == missing) return nullptr;
    // The objects are reused in a ring of eight; a test that holds more than eight at once would
    // see two handles share one object.
    HostExtension* e = &objects[next++ % 8];
    // Only the pointer is kept, so the name must live until release reads it. The EXT_ constants
    // do.
    e->name = name;
    e->release = [](HostExtension* self) { released.emplace_back(self->name); };
    return e;
  }
  FakeExtensions() {
    loaded.clear();
    released.clear();
    missing.clear();
    // The objects themselves need no reset, since load sets the name and the release callback
    // before handing one out.
    next = 0;
  }
};

TEST(Extensions, LoadingStopsAtTheFirstFailureWithCode1012) {
  FakeHost host;
  FakeExtensions ext;
  host.services.qzExtensionLoad = &FakeExtensions::load;
  std::vector<int32_t> codes;
  host.on<KOV_SVC_host_rc_set>([&](int32_t code, int32_t) {
    codes.push_back(code);
    return code;
  });

  // The first list leaves stats and tables null on purpose, so that the release below has null
  // handles to skip.
  HostExtension *refit = nullptr, *store = nullptr, *solver = nullptr, *stats = nullptr, *tables = nullptr;
  EXPECT_EQ(load_extensions({{EXT_REFIT_ENGINE, &refit}, {EXT_RECORD_STORE, &store}, {EXT_NLP_SOLVER, &solver}}), 0);
  EXPECT_EQ(FakeExtensions::loaded, (std::vector<std::u16string>{u"qzmarn", u"qzoul", u"qzhept"}));
  EXPECT_TRUE(codes.empty());
  // Release in load order, skipping what was never loaded.
  release_extensions({&refit, &store, &solver, &stats, &tables});
  // Five handles went in and three releases came out.
  EXPECT_EQ(FakeExtensions::released, (std::vector<std::u16string>{u"qzmarn", u"qzoul", u"qzhept"}));
  EXPECT_EQ(refit, nullptr);
  EXPECT_EQ(solver, nullptr);

  // Only the load record is cleared; refit, store and solver are null again from the release
  // above.
  FakeExtensions::loaded.clear();
  FakeExtensions::missing = u"qzhept";
  EXPECT_EQ(load_extensions({{EXT_REFIT_ENGINE, &refit},
                             {EXT_RECORD_STORE, &store},
                             {EXT_NLP_SOLVER, &solver},
                             {EXT_BOOT_STATS, &stats},
                             {EXT_TABLE_LIBRARY, &tables}}),
            RC_SETUP_FAILED);
  // Five slots were listed but only three attempts made: the third one failed and ended the loop.
  EXPECT_EQ(FakeExtensions::loaded, (std::vector<std::u16string>{u"qzmarn", u"qzoul", u"qzhept"}));
  EXPECT_EQ(codes, std::vector<int32_t>{1012});
  // A failure does not undo earlier loads, so the first handle is still set and would be the
  // caller's to release.
  EXPECT_NE(refit, nullptr);
  EXPECT_EQ(solver, nullptr);
  EXPECT_EQ(stats, nullptr);

  // Without a loader nothing loads, and nothing crashes.
  host.services.qzExtensionLoad = nullptr;
  EXPECT_EQ(load_extension(EXT_THREAD_POOL), nullptr);
}

TEST(KernelQueries, ClockSystemAndProcessorRecords) {
  FakeHost host;
  EXPECT_EQ(query_host_clock(), 0.0);  // no query entry
  HostSystemRecord sys;
  EXPECT_NE(query_host_info(&sys), 0);
  EXPECT_FALSE(host_cpu_has_rdrand());

  // Size of the latest query only; every query overwrites it.
  static int64_t seen_size = 0;
  static HostCpuBlock block;
  block.status = 0;
  block.has_rdrand = 1;
  host.services.host_kernel_query = [](int64_t size, void* record, uint32_t code) -> int32_t {
    seen_size = size;
    switch (code) {
      case QUERY_CLOCK:
        // Both values and their difference are exact in binary, which lets the test compare
        // doubles with EXPECT_EQ.
        static_cast<HostClockPair*>(record)->reading = 10.5;
        static_cast<HostClockPair*>(record)->origin = 0.25;
        return 0;
      case QUERY_SYSTEM: static_cast<HostSystemRecord*>(record)->system_value = 77; return 0;
      case QUERY_CPU: static_cast<HostCpuRecord*>(record)->features = &block; return 0;
    }
    return -1;
  };
  EXPECT_EQ(query_host_clock(), 10.25);
  EXPECT_EQ(query_host_info(&sys), 0);
  EXPECT_EQ(sys.system_value, 77u);
  // Six words of 8 bytes make 48. This check has to come before the next processor query, which
  // would store the size of a different record.
  EXPECT_GE(seen_size, 48);  // the whole record, its sixth word included
  EXPECT_TRUE(host_cpu_has_rdrand());
  block.status = 1;  // an invalid block says nothing
  EXPECT_FALSE(host_cpu_has_rdrand());
}

TEST(KernelMessages, WrappersForwardTypedArgumentsOrStaySilent) {
  FakeHost host;
  EXPECT_EQ(put_message_line(message_interface(), SEVERITY_ERROR, u"x", 0, 1), 0);  // no interface: silent

  static std::vector<HostArg> args;
  static int32_t severity = -1, code = 0;
  MessageInterface mi;
  mi.host_log_vprint = [](MessageInterface*, int32_t sev, const char16_t*, int64_t, const HostArg* a, int32_t n) {
    severity = sev;
    args.assign(a, a + n);
    // A nonzero code, to show that put_message_line passes the interface's answer back.
    return 5;
  };
  mi.host_log_vreport = [](MessageInterface*, int32_t sev, int32_t c, const HostArg* a, int32_t n) {
    severity = sev;
    code = c;
    args.assign(a, a + n);
    return 0;
  };
  host.services.messages = &mi;
  EXPECT_EQ(put_message_line(message_interface(), SEVERITY_TRACE, u"%hs=%20g", 0, "x", 1.5), 5);
  EXPECT_EQ(severity, SEVERITY_TRACE);
  // Two, not three: the literal 0 after the format is a separate parameter and is not packed. An
  // ASSERT, because the next line indexes the vector.
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1].d, 1.5);
  // The vreport entry replaces the recorded arguments, so args[1] below is the wide text and no
  // longer 1.5.
  EXPECT_EQ(issue_status_message(message_interface(), SEVERITY_NOTE, -7, int64_t{3}, u"abc"), 0);
  EXPECT_EQ(code, -7);
  EXPECT_EQ(args[1].kind, HostArg::Kind::WideText);
}

TEST(KernelMessages, WideFormatUsesTheOwnersServicesFirst) {
  FakeHost host;
  static const KernelServices* used = nullptr;
  static const HostOwner* record_owner = nullptr;
  // One function serves both tables; the table pointer it receives tells which of them was chosen.
  // It writes a fixed text, since only the routing is under test.
  const auto vformat = [](KernelServices* svc, const WideFormatRecord* rec, const char16_t*, int64_t, char16_t* buf,
                          int64_t, int64_t* len, int64_t, const HostArg*, int32_t) -> int32_t {
    used = svc;
    record_owner = rec->owner;
    buf[0] = u'7';
    *len = 1;
    return 0;
  };
  host.services.host_kernel_vformat = vformat;
  KernelServices other;
  other.host_kernel_vformat = vformat;
  HostOwner owner{nullptr, &other};

  char16_t buf[30];
  int64_t len = 0;
  EXPECT_EQ(format_wide_text(nullptr, u"%d", 2, buf, 30, &len, 7), 0);
  EXPECT_EQ(used, &host.services);
  // Without an owner the record still reaches the formatter, with a null owner in it.
  EXPECT_EQ(record_owner, nullptr);
  EXPECT_EQ(format_wide_text(&owner, u"%d", 2, buf, 30, &len, 7), 0);
  EXPECT_EQ(used, &other);
  EXPECT_EQ(record_owner, &owner);
  EXPECT_EQ(len, 1);

  host.services.host_kernel_vformat = nullptr;
  // The buffer is made dirty and len is still 1 from the call before, so the checks below prove
  // that the wrapper itself resets both.
  buf[0] = u'x';
  EXPECT_NE(format_wide_text(nullptr, u"%d", 2, buf, 30, &len, 7), 0);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(buf[0], 0);
}

TEST(KernelRaise, ForwardsOrReportsAbsence) {
  FakeHost host;
  // No raise service is set yet, so the wrapper reports false without calling anything.
  EXPECT_FALSE(raise_host_exception(0xC0000091u, 0, 0, nullptr, 0));
  static uint32_t raised = 0;
  RaiseService rs;
  rs.host_kernel_raise = [](uint32_t c, uint32_t, uint32_t, const uint64_t*, uint64_t) { raised = c; };
  host.services.raise = &rs;
  // The fake returns to its caller, which is what lets the wrapper answer true.
  EXPECT_TRUE(raise_host_exception(0xC0000091u, 0, 0, nullptr, 0));
  EXPECT_EQ(raised, 0xC0000091u);
}

TEST(MemoryPools, NullSafeOperationsAndZeroFill) {
  FakeHost host;
  auto* p = static_cast<unsigned char*>(host_mem_alloc(main_pool(), 64, MEM_ZEROED));
  ASSERT_NE(p, nullptr);
  // ASSERT stops at the first nonzero byte instead of reporting up to 64 failures.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  host_mem_free(main_pool(), p, MEM_FREE_MAIN);
  EXPECT_EQ(host.main.frees, 1);
  EXPECT_EQ(host.main.free_words, std::vector<int32_t>{-1});
  EXPECT_EQ(host_mem_alloc(nullptr, 8, MEM_ZEROED), nullptr);
  EXPECT_EQ(host_mem_alloc(main_pool(), -1, MEM_ZEROED), nullptr);
  // p has already been freed above, so this call must not reach a pool.
  host_mem_free(nullptr, p, MEM_FREE_MAIN);  // no pool: nothing happens

  // The second pool is the context's while there is a session, else the owner's.
  EXPECT_EQ(second_pool(), &host.second);
  testing::FakePool owners;
  host.owner.pool = &owners;
  // With this flag set, the session lookups below give null and the second pool comes from the
  // owner.
  host.context.no_session = 1;
  EXPECT_EQ(second_pool(), &owners);
  EXPECT_EQ(current_session(), nullptr);
  EXPECT_EQ(step_record(), nullptr);
  EXPECT_EQ(handler_owner(), nullptr);
  host.context.no_session = 0;
  // The pointers are only compared, never followed, so any distinct addresses will do.
  void* session_word = &owners;
  host.session.handler_owner = session_word;
  EXPECT_EQ(handler_owner(), session_word);
  void* const record[1] = {&host};
  host.context.handler_owner_record = record;
  // The first entry of the context's record wins over the word in the session, which is still set.
  EXPECT_EQ(handler_owner(), static_cast<void*>(&host));
}

}  // namespace
}  // namespace kovdorv
