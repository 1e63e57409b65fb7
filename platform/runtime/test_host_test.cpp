#include "platform/runtime/test_host.h"

#include <gtest/gtest.h>

#include "module/abi/host_services.h"

namespace {

using namespace kovdorv;

// Module code reaches the real host through its stubs and globals.
TEST(ScopedHost, ModuleCallsReachTheHost) {
  kov::testing::ScopedHost host;
  const char name[] = "theta";
  host_msg_put(305, 63, int64_t{5}, name);
  EXPECT_TRUE(host.logged("ERROR: Parameter theta has no starting value.")) << host.log_text();

  EXPECT_EQ(host_rc_set(4, 0), 4);
  EXPECT_EQ(host_rc_set(0, 0), 4);
  EXPECT_EQ(host.rc(), 4);

  MacroTable* t = host_parse_macro_scope(owner_handle());
  host_macro_set(t, "SYSRANDOM", 9, 12345.0, 'F', 0);
  EXPECT_EQ(host->macros().get("sysrandom"), "12345");

  void* p = host_mem_alloc(main_pool(), 64, MEM_ZEROED);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[63], 0);
  host_mem_free(main_pool(), p, MEM_FREE_MAIN);
  EXPECT_EQ(host.internal_errors(), 0) << host.log_text();
}

// The globals are restored, so a later test with a fake host is not disturbed.
TEST(ScopedHost, RestoresTheModuleGlobals) {
  HostContext* before = host_context;
  {
    kov::testing::ScopedHost host;
    EXPECT_EQ(host_context, host->context());
    EXPECT_EQ(kernel_services, host->kernel());
  }
  EXPECT_EQ(host_context, before);
}

// The termination callback registered during the step runs once when it ends.
int g_term_calls = 0;
void on_term() { ++g_term_calls; }

TEST(ScopedHost, EndOfStepRunsTheTerminationCallbackOnce) {
  g_term_calls = 0;
  {
    kov::testing::ScopedHost host;
    host_handler_register_term(&on_term);
  }
  EXPECT_EQ(g_term_calls, 1);
}

}  // namespace
