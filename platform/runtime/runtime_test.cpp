#include "platform/runtime/runtime.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/core/log.h"
#include "tests/support/failing_allocation.h"

namespace {

using namespace kov;

// Records laid out as a module returns them, built per test.
struct FakeModule {
  alignas(8) unsigned char image[128] = {};
  alignas(8) unsigned char descriptor[48] = {};
  const void* list[2] = {descriptor, nullptr};

  template <class T>
  static void put(unsigned char* r, std::size_t off, T v) {
    std::memcpy(r + off, &v, sizeof v);
  }
  explicit FakeModule(ProcedureEntryFn entry) {
    std::memcpy(image, "KOV_Image_Information=", 22);
    put<uint32_t>(image, 24, kImageTag);
    std::memcpy(image + 32, "1.2", 3);
    put<const void*>(image, 88, list);
    put<uint32_t>(descriptor, 0, 0xFFFF0000u);
    std::memcpy(descriptor + 12, "kovdorv ", 8);
    put<ProcedureEntryFn>(descriptor, 24, entry);
  }
};

int32_t quiet_entry() { return 0; }

TEST(ImageInformation, RecordsThatAreNotAModulesAreRejected) {
  FakeModule good(&quiet_entry);
  ModuleImage image;
  std::string error;
  ASSERT_TRUE(read_image_information(good.image, &image, &error)) << error;
  EXPECT_EQ(image.procedure, "kovdorv");
  EXPECT_EQ(image.release, "1.2");
  EXPECT_EQ(image.entry, &quiet_entry);

  struct Case {
    void (*spoil)(FakeModule&);
    const char* error_part;
  } cases[] = {
      {[](FakeModule& m) { m.image[0] = 'X'; }, "without the image-information marker"},
      {[](FakeModule& m) { FakeModule::put<uint32_t>(m.image, 24, 1); }, "without the image-information marker"},
      {[](FakeModule& m) { m.list[0] = nullptr; }, "names no procedure"},
      {[](FakeModule& m) { FakeModule::put<uint32_t>(m.descriptor, 0, 0); }, "descriptor is not valid"},
      {[](FakeModule& m) { FakeModule::put<ProcedureEntryFn>(m.descriptor, 24, nullptr); }, "has no entry"},
  };
  for (const auto& c : cases) {
    FakeModule m(&quiet_entry);
    c.spoil(m);
    EXPECT_FALSE(read_image_information(m.image, &image, &error));
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
  EXPECT_FALSE(read_image_information(nullptr, &image, &error));
}

FakeModule* g_module = nullptr;
kovdorv::HostContext* g_context = nullptr;
void* fake_mcn_main(kovdorv::HostContext* context, void*) {
  g_context = context;
  return g_module->image;
}
int32_t fake_version(void* buffer) {
  static const char* texts[16] = {"rel", "branch"};
  std::memset(buffer, 0, kVersionRecordSize);
  std::memcpy(buffer, texts, sizeof texts);
  return 0;
}
int32_t throwing_entry() { throw std::runtime_error("boom"); }
int32_t out_of_memory_entry() { throw std::bad_alloc(); }

// A runtime bound to a fake module whose entry is `entry`, its log captured.
struct BoundRuntime {
  FakeModule module;
  Runtime rt;
  std::string error;
  bool bound = false;
  explicit BoundRuntime(ProcedureEntryFn entry) : module(entry) {
    g_module = &module;
    rt.host().log().set_capture(true);
    rt.host().log().set_log_stream(nullptr);
    rt.use_module({&fake_mcn_main, &fake_version});
    bound = rt.bind(&error);
  }
  std::string last_line() { return rt.host().log().captured().back().text; }
};

TEST(Runtime, BindsThroughMcnMainAndRunsSteps) {
  FakeModule m(&quiet_entry);
  g_module = &m;
  Runtime rt;
  rt.host().log().set_capture(true);
  rt.host().log().set_log_stream(nullptr);
  std::string error;
  EXPECT_FALSE(rt.bind(&error));  // nothing loaded yet
  rt.use_module({&fake_mcn_main, &fake_version});
  StepResult early = rt.run_step({"proc dorv; run;"});
  EXPECT_EQ(early.rc, kFailedStatusRc);  // a step before binding fails, it does not crash
  ASSERT_TRUE(rt.bind(&error)) << error;
  EXPECT_EQ(g_context, rt.host().context());
  std::vector<std::string> lines;
  ASSERT_TRUE(rt.version_lines(&lines, &error));
  EXPECT_EQ(lines[0], "release: rel");
  EXPECT_EQ(lines[1], "branch: branch");

  StepResult r = rt.run_step({"proc dorv; run;", "p.kov", 3, 1});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(rt.host().nv().get_text("host.step.text"), "proc dorv; run;");
  EXPECT_EQ(rt.host().step_source().first_line, 3);
  // The next step's text replaces it.
  EXPECT_EQ(rt.run_step({"proc dorv data=d; run;", "p.kov", 5, 2}).rc, 0);
  EXPECT_EQ(rt.host().nv().get_text("host.step.text"), "proc dorv data=d; run;");
}

// An exception out of the entry fails the step: a fault is an internal
// error; memory that could not be had is the step's memory error, named at
// the step, not a fault.
TEST(Runtime, AnExceptionOutOfTheEntryFailsTheStep) {
  const struct {
    const char* what;
    int32_t (*entry)();
    int32_t rc;
    int64_t internal_errors;
    const char* said;
  } cases[] = {
      {"a fault", &throwing_entry, kFailedStatusRc, 1, "boom"},
      {"no memory", &out_of_memory_entry, kMemoryErrorRc, 0,
       "p.kov:3: the DORV step that starts here ran out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BoundRuntime b(c.entry);
    ASSERT_TRUE(b.bound) << b.error;
    StepResult r = b.rt.run_step({"proc dorv; run;", "p.kov", 3, 1});
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_EQ(r.internal_errors, c.internal_errors);
    EXPECT_NE(b.last_line().find(c.said), std::string::npos) << b.last_line();
  }
}

// A step's text is offered to the name-value readers as the host holds it,
// not copied as UTF-16 units: a long program costs no second copy, so an
// allocation of that size is never made (and cannot fail the step) before
// the procedure is entered.
int g_entries = 0;
int32_t counting_entry() { return ++g_entries, 0; }

// A line that the journal cannot keep for want of memory is still written
// to the log, and counted as not kept: the reports miss it, which the run
// reports (a count that the next journal does not reset).
TEST(Log, ALineNotKeptForWantOfMemoryIsWrittenAndCounted) {
  kov::Log log;
  std::ostringstream out;
  log.set_log_stream(&out);
  log.start_journal();
  log.write(kov::LogKind::Warning, "kept");
  const std::string long_text(1 << 16, 'w');
  kov::testing::fail_next_allocation(1 << 16);
  log.write(kov::LogKind::Warning, long_text);
  kov::testing::fail_next_allocation(-1);
  EXPECT_EQ(log.journal().size(), 1u);
  EXPECT_EQ(log.lines_not_kept(), 1);
  EXPECT_NE(out.str().find(long_text), std::string::npos);
  log.start_journal();
  EXPECT_EQ(log.lines_not_kept(), 1);
}

TEST(Runtime, AStepsTextIsOfferedWithoutACopy) {
  BoundRuntime b(&counting_entry);
  ASSERT_TRUE(b.bound) << b.error;
  const std::string text = "proc dorv; run; /*" + std::string(1 << 20, 'x') + "*/";
  g_entries = 0;
  // The size of the step's text as UTF-16 units (two bytes a character).
  kov::testing::fail_next_allocation(1 << 21);
  StepResult r;
  EXPECT_NO_THROW(r = b.rt.run_step({text, "p.kov", 3, 1}));
  kov::testing::fail_next_allocation(-1);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.internal_errors, 0);
  EXPECT_EQ(g_entries, 1);
  EXPECT_EQ(b.rt.host().nv().get_text("host.step.text"), text);
}

// An allocation failure inside a step reaches the procedure's interrupt handler.
int g_handler_calls = 0;
int32_t count_handler(void*, void*, void*, void*) { return ++g_handler_calls; }

TEST(Runtime, AllocationFailureEscalatesToTheInterruptHandler) {
  Runtime rt;
  Host& h = rt.host();
  h.log().set_log_stream(nullptr);
  h.begin_step();
  h.set_handler(3, &count_handler);
  h.main_pool()->pool.set_limit(10);
  EXPECT_EQ(h.main_pool()->allocate(h.main_pool(), 100, kovdorv::MEM_ZEROED), nullptr);
  EXPECT_EQ(g_handler_calls, 1);
  EXPECT_EQ(h.rc().value(), 1016);
  h.end_step();
}

}  // namespace
