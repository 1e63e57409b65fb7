/*
 * Runs init_call_context against a fake host whose service handlers append a tag to one shared
 * list, so the order of the step-start calls can be compared as a whole. A test prepares the DEBUG
 * text, the context or the second pool's failure point, makes the call, then reads the step's call
 * record and the pool counters. The cases cover the trace flags, both ways of upper-casing the
 * option, and the return codes 1012 and 1016.
 */
#include "module/host/call_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/abi/host_test_double.h"

namespace kovdorv {
namespace {

using testing::FakeHost;

// A host that records the step-start calls and answers the DEBUG option.
struct StepHost : FakeHost {
  // Null stands for an option that was not given. The handler returns this pointer as it is, so
  // the text must outlive the init_call_context call.
  const char* debug_value = nullptr;
  std::vector<std::string> calls;
  int upcase_calls = 0;
  StepHost() {
    on<KOV_SVC_host_kernel_v39_slot132>([this](HostOwner* owner, StepRecord* step) {
      // The parameter hides the member of the same name; this-> is what makes the check compare
      // the argument with the fake's own record.
      EXPECT_EQ(owner, &this->owner);
      EXPECT_EQ(step, &this->step);
      calls.push_back("132");
      return 0;
    });
    on<KOV_SVC_host_list_layout>([this](HostOwner* owner, ListingLayout** slot) {
      EXPECT_EQ(owner, &this->owner);
      // The expected address lies inside the call record, so this holds only when the record was
      // hung on the step before the layout service runs.
      EXPECT_EQ(slot, &this->step.call_record->layout_slot);
      calls.push_back("layout");
      return nullptr;
    });
    on<KOV_SVC_host_kernel_v39_slot119>([this](int64_t z) {
      EXPECT_EQ(z, 0);
      calls.push_back("119");
      // The number serves only as an identity that shows which service's result landed in which
      // handle field; the tests never read through it.
      return reinterpret_cast<void*>(119);
    });
    on<KOV_SVC_host_kernel_v39_slot116>([this](int64_t) {
      calls.push_back("116");
      return reinterpret_cast<void*>(116);
    });
    on<KOV_SVC_host_kernel_v39_slot117>([this](int64_t) {
      calls.push_back("117");
      return reinterpret_cast<void*>(117);
    });
    on<KOV_SVC_host_kernel_v39_slot108>([this](int64_t, int32_t mode) {
      // The mode goes into the tag, so comparing the list checks the argument along with the
      // order.
      calls.push_back("108:" + std::to_string(mode));
      return 0;
    });
    on<KOV_SVC_host_opt_get_str>([this](const char* name, int32_t* status) -> const char* {
      // The status is 1 only for a null value; an empty text counts as a given option and reports
      // 0.
      calls.push_back(std::string("opt:") + name);
      *status = debug_value == nullptr;
      return debug_value;
    });
    on<KOV_SVC_host_text_upcase>([this](char* text, int64_t n) {
      // Counted apart from the call list, so that the list stays the same whichever way the text
      // is upper-cased.
      ++upcase_calls;
      for (int64_t i = 0; i < n; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 32);
      }
      return 0;
    });
  }
};

TEST(CallContext, MakesTheCallRecordInOrder) {
  StepHost host;
  host.debug_value = "syn";
  ASSERT_EQ(init_call_context(), 0);
  CallRecord* call = host.step.call_record;
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call_record(), call);
  // The whole list must match, so a hook that is missing, repeated or moved fails here, as does a
  // DEBUG lookup that comes before the hooks.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"132", "layout", "119", "116", "117", "108:-2", "opt:DEBUG"}));
  EXPECT_EQ(call->handle_119, reinterpret_cast<void*>(119));
  EXPECT_EQ(call->handle_116, reinterpret_cast<void*>(116));
  EXPECT_EQ(call->handle_117, reinterpret_cast<void*>(117));
  EXPECT_EQ(call->first_statement, nullptr);
  EXPECT_EQ(call->parse_error, 0);
  // The one allocation is the call record itself; a DEBUG text as short as "syn" needs none.
  EXPECT_EQ(host.second.allocations, 1);
  EXPECT_EQ(host.second.flags_seen, std::vector<uint32_t>{MEM_ZEROED});
  EXPECT_EQ(host.main.allocations, 0);
}

TEST(CallContext, DebugValuesSetTheTraceFlags) {
  struct Row {
    const char* name;
    std::string value;
    bool null;
    int syntax, semantics;
    int64_t pooled;  // allocations beyond the call record
  };
  // The last two rows sit on either side of the stack limit: 197 + 3 = 200 characters cause no
  // extra allocation, 198 + 3 = 201 cause one. The "split" row shows that the letters must be
  // adjacent.
  const Row rows[] = {
      {"absent", "", true, 0, 0, 0},
      {"empty", "", false, 0, 0, 0},
      {"blanks", "    ", false, 0, 0, 0},
      {"lower syn", "syn", false, 1, 0, 0},
      {"both", "SEM syn", false, 1, 1, 0},
      {"joined", "synsem", false, 1, 1, 0},
      {"inside a word", "xsynx", false, 1, 0, 0},
      {"split", "S Y N SE M", false, 0, 0, 0},
      {"other", "stimer", false, 0, 0, 0},
      {"200 on the stack", std::string(197, 'x') + "sem", false, 0, 1, 0},
      {"201 pooled", std::string(198, 'x') + "syn", false, 1, 0, 1},
  };
  for (const auto& r : rows) {
    // A new host for each row, because the pool and upcase counters add up over a host's life.
    StepHost host;
    // The separate null flag is needed because a std::string cannot express an absent option. r
    // refers into rows, so the c_str() pointer stays valid during the call.
    host.debug_value = r.null ? nullptr : r.value.c_str();
    ASSERT_EQ(init_call_context(), 0) << r.name;
    EXPECT_EQ(host.step.call_record->syntax_trace, r.syntax) << r.name;
    EXPECT_EQ(host.step.call_record->semantics_trace, r.semantics) << r.name;
    EXPECT_EQ(host.second.allocations, 1 + r.pooled) << r.name;
    // Zero frees in the rows without a pooled copy also show that the call record stays allocated
    // after a successful return.
    EXPECT_EQ(host.second.frees, r.pooled) << r.name;  // a pooled copy goes back to its pool
    if (r.pooled) {
      EXPECT_EQ(host.second.free_words, std::vector<int32_t>{MEM_FREE_SECOND}) << r.name;
    }
    EXPECT_EQ(host.upcase_calls, 0) << r.name;  // the context's table does the upper-casing
  }
}

TEST(CallContext, HostUpcaseWhenTheTextRecordAsksForIt) {
  StepHost host;
  HostTextHandling text{1};
  host.context.text_handling = &text;
  host.debug_value = "sem";
  ASSERT_EQ(init_call_context(), 0);
  EXPECT_EQ(host.upcase_calls, 1);
  EXPECT_EQ(host.step.call_record->semantics_trace, 1);
  // A text record whose switch is off leaves it to the table.
  StepHost other;
  HostTextHandling off{0};
  other.context.text_handling = &off;
  other.debug_value = "sem";
  ASSERT_EQ(init_call_context(), 0);
  EXPECT_EQ(other.upcase_calls, 0);
  EXPECT_EQ(other.step.call_record->semantics_trace, 1);
}

TEST(CallContext, MissingSessionOrMemoryIsReportedNotDereferenced) {
  {
    StepHost host;
    host.context.no_session = 1;
    EXPECT_EQ(init_call_context(), 1012);
    // An empty list shows that the session check comes before the first hook.
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.internal_errors.size(), 1u);
    EXPECT_EQ(host.second.allocations, 0);
  }
  {
    StepHost host;
    // The other way to 1012: a session is there, but it has no running step.
    host.session.step = nullptr;
    EXPECT_EQ(init_call_context(), 1012);
  }
  {
    StepHost host;
    // No allocation succeeds, so the call fails at the record, before anything is hung on the step
    // or any hook runs.
    host.second.fail_after = 0;
    EXPECT_EQ(init_call_context(), 1016);
    EXPECT_TRUE(host.internal_errors.empty()) << "a memory error, not the host's or the module's fault";
    EXPECT_EQ(host.step.call_record, nullptr);
    EXPECT_TRUE(host.calls.empty());
  }
  {
    StepHost host;  // the call record fits, the long DEBUG copy does not
    // One allocation succeeds and goes to the call record. The 300 characters exceed the 200 that
    // fit on the stack, so the copy makes a second request, which fails.
    host.second.fail_after = 1;
    const std::string value(300, 's');
    host.debug_value = value.c_str();
    EXPECT_EQ(init_call_context(), 1016);
    EXPECT_TRUE(host.internal_errors.empty()) << "a memory error, as for the call record itself";
  }
}

}  // namespace
}  // namespace kovdorv
