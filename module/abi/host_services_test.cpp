#include "module/abi/host_services.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "module/abi/host_test_double.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

// Both sets rely on insert().second being false for a duplicate, so two services sharing a vector
// and slot, or a name, fail with the service named. The total is pinned: adding or removing an
// entry in the service list means changing 144 here too.
TEST(HostServiceList, EveryServiceHasItsOwnSlotAndName) {
  std::set<std::pair<int, int>> places;
  std::set<std::string> names;
  for (const auto& s : service_catalogue) {
    EXPECT_TRUE(places.insert({s.vector, s.slot}).second) << s.name;
    EXPECT_TRUE(names.insert(s.name).second) << s.name;
    EXPECT_EQ(std::string(s.name).rfind("host_", 0), 0u) << s.name;
  }
  EXPECT_EQ(service_catalogue.size(), 144u);
  // Spot checks against the documented numbering.
  EXPECT_EQ(KOV_SVC_host_ds_read_next::vector, 212);
  EXPECT_EQ(KOV_SVC_host_ds_read_next::slot, 26);
  EXPECT_EQ(KOV_SVC_host_internal_error::vector, 206);
  EXPECT_EQ(KOV_SVC_host_text_new::slot, 18);
  // The limit is the highest vector number plus one, a table size, so 336 means that the highest
  // vector in use is 335.
  EXPECT_EQ(service_vector_limit(), 336);
}

TEST(HostServiceStubs, ForwardTypedArgumentsAndResult) {
  FakeHost host;
  double* seen_matrix = nullptr;
  // The starting values differ from the expected 1 and 2, so a handler that never ran cannot pass
  // the checks.
  int32_t seen_k = -1, seen_n = -1;
  double seen_tol = 0;
  char* seen_status = nullptr;
  host.on<KOV_SVC_host_num_sweep>([&](double* a, int32_t k, int32_t n, char* st, double*, double tol) {
    seen_matrix = a;
    seen_k = k;
    seen_n = n;
    seen_status = st;
    seen_tol = tol;
    return 7;
  });
  double m[3] = {1, 2, 3};
  char status[] = "00";
  EXPECT_EQ(host_num_sweep(m, 1, 2, status, nullptr, -1e-12), 7);
  EXPECT_EQ(seen_matrix, m);
  EXPECT_EQ(seen_k, 1);
  EXPECT_EQ(seen_n, 2);
  EXPECT_EQ(seen_status, status);
  EXPECT_EQ(seen_tol, -1e-12);

  // A 64-bit length is not truncated and pointer results come back unchanged.
  int64_t seen_len = 0;
  // Only the pointer's identity matters: the address of m[0] serves as a recognisable non-null
  // handle and is never read as a HostText.
  HostText* fake_text = reinterpret_cast<HostText*>(&m[0]);
  host.on<KOV_SVC_host_text_new>([&](const char*, int64_t len) {
    seen_len = len;
    return fake_text;
  });
  // The handler ignores the text, so the huge length reads nothing. Cut to 32 bits, 2^40 would
  // arrive as 0.
  EXPECT_EQ(host_text_new("abc", int64_t{1} << 40), fake_text);
  EXPECT_EQ(seen_len, int64_t{1} << 40);

  host.on<KOV_SVC_host_time_clock_ms>([] { return 1234.5; });
  EXPECT_EQ(host_time_clock_ms(), 1234.5);
}

TEST(HostServiceStubs, UsedBytesMarkOnlyTheCalledVectors) {
  FakeHost host;
  host.on<KOV_SVC_host_rc_set>([](int32_t code, int32_t) { return code; });
  host.on<KOV_SVC_host_mem_shortfall>([] { return 0; });
  host.on<KOV_SVC_host_time_seconds>([] { return 5; });
  EXPECT_EQ(host.count_used(), 0);
  // Two calls, one mark: both services sit in vector 39, and the count is of vectors, not of
  // calls.
  host_rc_set(4, 0);
  host_mem_shortfall();
  EXPECT_EQ(host.used(39), 1);
  EXPECT_EQ(host.count_used(), 1);
  EXPECT_EQ(host_time_seconds(), 5);
  EXPECT_EQ(host.used(164), 1);
  EXPECT_EQ(host.used(0), 0);
  EXPECT_EQ(host.used(212), 0);
  EXPECT_EQ(host.count_used(), 2);
}

TEST(HostServiceStubs, FormattedArgumentsKeepTheirKinds) {
  FakeHost host;
  std::vector<HostArg> got;
  int32_t got_cat = 0, got_num = 0;
  host.on<KOV_SVC_host_msg_put>([&](int32_t cat, int32_t num, const HostArg* a, int32_t n) {
    got_cat = cat;
    got_num = num;
    // The stub's packed array is a local that ends with the call, so the arguments are kept in a
    // vector for the checks below.
    got = testing::args_of(a, n);
    return 0;
  });
  const char* name = "Parm";
  const char16_t* wide = u"qzbug";
  int32_t small = -3;
  uint32_t unsigned_word = 0xFFFFFFFFu;
  // 2^53 + 1 has no exact double, so a detour through floating point would change it. Likewise,
  // 0xFFFFFFFF above would turn into -1 if read as a signed 32-bit value.
  int64_t big = (int64_t{1} << 53) + 1;
  host_msg_put(305, 127, int64_t{4}, name, 2.5, small, big, unsigned_word, wide, static_cast<void*>(&got), nullptr, 'x',
               0.1f);
  EXPECT_EQ(got_cat, 305);
  EXPECT_EQ(got_num, 127);
  ASSERT_EQ(got.size(), 11u);
  const HostArg::Kind kinds[] = {HostArg::Kind::Int,      HostArg::Kind::Text,    HostArg::Kind::Double,
                                 HostArg::Kind::Int,      HostArg::Kind::Int,     HostArg::Kind::Uint,
                                 HostArg::Kind::WideText, HostArg::Kind::Pointer, HostArg::Kind::Pointer,
                                 HostArg::Kind::Int,      HostArg::Kind::Double};
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].kind, kinds[i]) << "argument " << i;
  EXPECT_EQ(got[0].i, 4);
  EXPECT_EQ(got[1].text, name);
  EXPECT_EQ(got[2].d, 2.5);
  EXPECT_EQ(got[3].i, -3);
  EXPECT_EQ(got[4].i, big);
  EXPECT_EQ(got[5].u, 0xFFFFFFFFu);
  EXPECT_EQ(got[6].wide, wide);
  EXPECT_EQ(got[7].ptr, &got);
  EXPECT_EQ(got[8].ptr, nullptr);
  EXPECT_EQ(got[9].i, 'x');
  // Widening the float is exact but does not give the double 0.1, hence the comparison with the
  // widened float.
  EXPECT_EQ(got[10].d, static_cast<double>(0.1f));

  // No trailing arguments: the host gets a count of 0.
  int32_t count = -1;
  host.on<KOV_SVC_host_log_note>([&](const char*, const HostArg*, int32_t n) {
    count = n;
    return 0;
  });
  host_log_note("Singular first derivative matrix.");
  EXPECT_EQ(count, 0);
}

TEST(HostServiceStubs, MissingSlotReportsAndYieldsAFailure) {
  FakeHost host;
  // Each row: a call to a slot nobody serves, and whether its result reads as failure.
  EXPECT_EQ(host_rc_set(4, 0), STATUS_NOT_SERVED);
  EXPECT_LT(host_ds_get_vars(nullptr, 0), 0);
  EXPECT_NE(host_ds_read(nullptr), 0);
  EXPECT_EQ(host_sym_find("x", 1, nullptr), nullptr);
  EXPECT_EQ(host_opt_get("STIMER", nullptr), 0);
  // Here failure is 3, not the negative status, because NotServed is specialised for this service;
  // host_opt_get above likewise yields 0.
  EXPECT_EQ(host_code_execute(0, 0, 0, 1, 1, 0, 1, 0, nullptr, nullptr, nullptr), 3);
  EXPECT_EQ(host_ds_next_by_group(nullptr, 0), 0);
  EXPECT_EQ(host_time_now(), 0.0);
  // The buffer starts non-empty so that the terminator found at buf[0] must come from
  // clear_output.
  char buf[8] = "garbage";
  EXPECT_EQ(host_snprintf(buf, 8, "%s", "x"), 0);
  EXPECT_EQ(buf[0], '\0');
  host_kernel_longjmp(nullptr, 1);  // returns after the report rather than jumping nowhere

  // One report per call above, in call order; ASSERT stops the test before the indexing below
  // could run past a shorter list.
  ASSERT_EQ(host.internal_error_names.size(), 10u);
  EXPECT_EQ(host.internal_error_names[0], "host_rc_set");
  EXPECT_EQ(host.internal_error_names[4], "host_opt_get");
  EXPECT_EQ(host.internal_error_names[9], "host_kernel_longjmp");
  EXPECT_EQ(host.used(39), 1);  // a missing slot still marks its vector
}

TEST(HostServiceStubs, MissingVectorOrContextDoesNotCrash) {
  {
    FakeHost host;
    host.on<KOV_SVC_host_ds_attr>([](DataSet*, int32_t, void*) { return 0; });
    EXPECT_EQ(host_ds_attr(nullptr, 21, nullptr), 0);
    host.drop_vector(212);
    EXPECT_EQ(host_ds_attr(nullptr, 21, nullptr), STATUS_NOT_SERVED);
    ASSERT_EQ(host.internal_error_names.size(), 1u);
    EXPECT_EQ(host.internal_error_names[0], "host_ds_attr");

    // Without an internal-error service the report goes to stderr.
    host.clear<KOV_SVC_host_internal_error>();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(host_macro_set(nullptr, "SYSRANDOM", 9, 1.0, 'F', 0), STATUS_NOT_SERVED);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("host_macro_set (vector 49, slot 32)"), std::string::npos) << err;
  }
  HostContext* saved = host_context;
  host_context = nullptr;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(host_list_layout(nullptr, nullptr), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("host_list_layout"), std::string::npos);
  // The EXPECT checks above carry on after a failure, so this restore is still reached; an ASSERT
  // there could return early and leave the context null for later tests.
  host_context = saved;
}

}  // namespace
}  // namespace kovdorv
