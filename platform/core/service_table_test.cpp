/*
 * Checks at compile time that a slot takes only a function of its service's signature, and at run
 * time that the module's stubs reach what the table holds. Each test attaches a fresh table to a
 * local HostContext and makes that the global host_context. The small service functions and the
 * capturing reporter leave their results in file-level variables for the tests to compare.
 */
#include "platform/core/service_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov {
namespace {

using namespace kovdorv;

// A mismatched function pointer makes this false instead of stopping the build, so refusals can be
// asserted too.
template <class Svc, class F>
concept Servable = requires(ServiceTable& t, F f) {
  t.template serve<Svc>(f);
};

int32_t rc_impl(int32_t code, int32_t) { return code + 1; }
int32_t wrong_rc_impl(int32_t code) { return code; }
int32_t note_count = -1;
int32_t note_impl(const char*, const HostArg*, int32_t count) {
  note_count = count;
  return 0;
}

// The signature check happens at compile time.
static_assert(Servable<KOV_SVC_host_rc_set, decltype(&rc_impl)>);
static_assert(!Servable<KOV_SVC_host_rc_set, decltype(&wrong_rc_impl)>);
// A formatted service must also take the argument array and its count.
static_assert(!Servable<KOV_SVC_host_log_note, int32_t (*)(const char*)>);
static_assert(Servable<KOV_SVC_host_log_note, decltype(&note_impl)>);

std::vector<std::string> reported;
void capture_report(int32_t, int32_t, const char* name) { reported.emplace_back(name); }

// Runs on every exit from a test, so host_context does not go on pointing at a dead local context.
struct ContextGuard {
  HostContext* saved = host_context;
  ~ContextGuard() {
    host_context = saved;
    set_not_served_reporter(nullptr);
  }
};

TEST(ServiceTable, ServedSlotsReachTheImplementationThroughTheStubs) {
  ContextGuard guard;
  ServiceTable table;
  HostContext context;
  table.attach(context);
  host_context = &context;

  table.serve<KOV_SVC_host_rc_set>(&rc_impl);
  table.serve<ServiceId::host_log_note>(&note_impl);
  EXPECT_TRUE(table.is_served<KOV_SVC_host_rc_set>());
  EXPECT_TRUE(table.is_served(ServiceId::host_log_note));
  EXPECT_FALSE(table.is_served(ServiceId::host_ds_read_next));

  EXPECT_EQ(host_rc_set(1012, 0), 1013);
  host_log_note("%*s = %*s", int64_t{1}, "a", int64_t{1}, "b");
  // The widths count as arguments too: 1, "a", 1 and "b" make four.
  EXPECT_EQ(note_count, 4);
  // serve() leaves the used bytes alone; it is the calls above that set them, through the context.
  EXPECT_TRUE(table.vector_used(39));
  EXPECT_FALSE(table.vector_used(212));

  const auto unserved = table.unserved_names();
  EXPECT_EQ(unserved.size(), service_catalogue.size() - 2);
}

TEST(ServiceTable, UnservedSlotsReportTheirNameAndFail) {
  ContextGuard guard;
  ServiceTable table;
  HostContext context;
  table.attach(context);
  host_context = &context;
  reported.clear();
  set_not_served_reporter(&capture_report);

  // Each service fails in its own return type: a status, a null pointer or zero.
  EXPECT_EQ(host_ds_read_next(nullptr), STATUS_NOT_SERVED);
  EXPECT_EQ(host_sym_first(nullptr), nullptr);
  EXPECT_EQ(host_opt_get("GENERIC", nullptr), 0);
  char buf[4] = "abc";
  EXPECT_EQ(host_snprintf(buf, 4, "%d", 5), 0);
  // The not-served function empties the output buffer, so the caller does not go on to read the
  // old "abc".
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(host_internal_error("zpmval: invalid shape=%c", 'q'), STATUS_NOT_SERVED);
  const std::vector<std::string> expected = {"host_ds_read_next", "host_sym_first", "host_opt_get", "host_snprintf",
                                             "host_internal_error"};
  EXPECT_EQ(reported, expected);

  // Serving and then withdrawing a slot restores the report.
  table.serve<KOV_SVC_host_rc_set>(&rc_impl);
  table.unserve<KOV_SVC_host_rc_set>();
  EXPECT_EQ(host_rc_set(4, 0), STATUS_NOT_SERVED);
  EXPECT_EQ(reported.back(), "host_rc_set");
}

}  // namespace
}  // namespace kov
