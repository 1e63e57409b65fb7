// Interrupts (Ctrl-C) of a running step. The host sets a flag; at its safe
// points (the start of each pass over the data, each sweep step) it hands the
// interrupt to the procedure's handler, which unwinds to the innermost
// recovery point: the model program's (that observation is abandoned), the
// optimiser's (the run ends with status 3 and the BY groups go on) or the
// entry's (the step ends with 1012, its output data sets closed). The tests
// raise the interrupt at chosen safe points through the host's test hook.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "module/abi/host_test_double.h"
#include "module/proc/model_source.h"
#include "module/proc/step_run.h"
#include "platform/core/host.h"
#include "platform/refit/refit_engine.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using StepInterrupts = kovdorv::testing::StepTest;

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

// Three BY groups of y = a*exp(-b*x), each fitted from a = 1, b = 0.1.
std::string three_groups() {
  std::string data = "g,x,y\n";
  const double a[] = {3.0, 5.0, 2.0}, b[] = {0.4, 0.7, 0.25};
  const double noise[] = {0.02, -0.01, 0.015, -0.02, 0.01, 0.0, -0.015, 0.02};
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 8; ++i) {
      const double x = 0.5 * i;
      data += std::to_string(g + 1) + "," + std::to_string(x) + "," +
              std::to_string(a[g] * std::exp(-b[g] * x) + noise[i]) + "\n";
    }
  return data;
}

const char* kStep = "proc dorv data=d outest=est;\n  parms a=1 b=0.1;\n  model y = a*exp(-b*x);\n  by g;\nrun;\n";

// Requests an interrupt at the first safe point of the given kind where
// `when` holds for the running step.
std::function<void(kov::Runtime&)> interrupt_at(kov::SafePoint kind,
                                                std::function<bool(const kovdorv::StepRun&)> when) {
  return [kind, when](kov::Runtime& rt) {
    auto fired = std::make_shared<bool>(false);
    rt.host().set_safe_point_hook([kind, when, fired](kov::SafePoint where) {
      const kovdorv::StepRun* run = kovdorv::current_step_run();
      if (*fired || where != kind || run == nullptr || !when(*run)) return;
      *fired = true;
      kov::Host::request_interrupt();
    });
  };
}

// OUTEST= rows of each BY group by _TYPE_.
std::map<std::string, std::vector<std::map<std::string, std::string>>> rows_by_group(
    const std::vector<std::map<std::string, std::string>>& rows) {
  std::map<std::string, std::vector<std::map<std::string, std::string>>> out;
  for (const auto& row : rows) out[row.at("g")].push_back(row);
  return out;
}

// An interrupt during the iterations of the second of three BY groups ends
// that optimiser run as not converged (status 3, its note, return code 4);
// the group still gets its last iterate, and the third group is fitted as
// if nothing had happened.
TEST_F(StepInterrupts, DuringIterationsEndsThatRunAndTheGroupsGoOn) {
  write("d.csv", three_groups());
  StepRunResult clean = run(kStep);
  ASSERT_EQ(clean.rc, 0) << clean.log;
  auto want = rows_by_group(read_csv("est"));

  prepare_ = interrupt_at(kov::SafePoint::Pass, [](const kovdorv::StepRun& run) {
    return run.by_group_count == 1 && run.optimizer_running && !run.program_running;
  });
  StepRunResult r = run(kStep);
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_NE(r.log.find("or the run was interrupted"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("The step was interrupted"), std::string::npos) << r.log;
  auto got = rows_by_group(read_csv("est"));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["1"], want["1"]);
  EXPECT_EQ(got["3"], want["3"]);
  // The interrupted group ends with an ITER row of the last iterate, not a FINAL row.
  bool final_row = false, last_iterate = false;
  for (const auto& row : got["2"]) {
    final_row = final_row || row.at("_TYPE_") == "FINAL";
    last_iterate = last_iterate || (row.at("_TYPE_") == "ITER" && row.at("_STATUS_") != "Converged" &&
                                    std::isfinite(num(row.at("_SSE_"))) && row.at("_STATUS_") != "");
  }
  EXPECT_FALSE(final_row);
  EXPECT_TRUE(last_iterate);
}

// An interrupt outside any optimiser run or program execution (here the
// grid search pass of the second group) ends the step with 1012: no further
// group is fitted, and the OUTEST= data set is closed whole, holding the
// first group's rows exactly as the undisturbed step writes them.
TEST_F(StepInterrupts, OutsideTheIterationsEndsTheStepWithItsDataSetsClosed) {
  write("d.csv", three_groups());
  StepRunResult clean = run(kStep);
  ASSERT_EQ(clean.rc, 0) << clean.log;
  auto want = rows_by_group(read_csv("est"));

  prepare_ = interrupt_at(kov::SafePoint::Pass, [](const kovdorv::StepRun& run) {
    return run.by_group_count == 1 && !run.optimizer_running && !run.program_running;
  });
  StepRunResult r = run(kStep);
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_NE(r.log.find("The step was interrupted; the output data sets written so far are closed."), std::string::npos)
      << r.log;
  auto got = rows_by_group(read_csv("est"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got["1"], want["1"]);
  // Only the first group's tables were printed.
  size_t tables = 0;
  for (size_t at = r.listing.find("Parameter Estimates"); at != std::string::npos;
       at = r.listing.find("Parameter Estimates", at + 1))
    ++tables;
  EXPECT_EQ(tables, 1u) << r.listing;

  // At the step's very first safe point, before any group: nothing fitted,
  // and the OUTEST= file of the run before is kept as it was.
  prepare_ = interrupt_at(kov::SafePoint::Pass, [](const kovdorv::StepRun&) { return true; });
  StepRunResult first = run(kStep);
  EXPECT_EQ(first.rc, 1012) << first.log;
  EXPECT_EQ(rows_by_group(read_csv("est")), got);
  EXPECT_EQ(first.listing.find("Parameter Estimates"), std::string::npos) << first.listing;
}

// The grid search takes an interrupt at every point, also at points outside
// the bounds, which make no pass over the data: requested at the tenth
// point of a grid whose points all violate the bound, it ends the step
// there, with the nine points before it in OUTEST=.
TEST_F(StepInterrupts, DuringAGridOfInfeasiblePointsEndsTheStepAtThatPoint) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  auto polls = std::make_shared<int>(0);
  prepare_ = [polls](kov::Runtime& rt) {
    rt.host().set_safe_point_hook([polls](kov::SafePoint where) {
      const kovdorv::StepRun* run = kovdorv::current_step_run();
      if (where != kov::SafePoint::SweepStep || run == nullptr || run->optimizer_running) return;
      if (++*polls == 10) kov::Host::request_interrupt();
    });
  };
  StepRunResult r =
      run("proc dorv data=d outest=est noitprint;\n  parms b=1 to 50;\n  bounds b <= 0.5;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_NE(r.log.find("The step was interrupted"), std::string::npos) << r.log;
  const auto rows = read_csv("est");
  ASSERT_EQ(rows.size(), 9u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].at("_TYPE_"), "GRID");
    EXPECT_EQ(num(rows[i].at("b")), static_cast<double>(i + 1));
  }
}

// A grid listed point by point goes to the listing row by row: at its
// 1000th point the rows of the points before it are in the listing already,
// so that an interrupt there leaves only the table's end to write. The step
// ends at that point (1012).
TEST_F(StepInterrupts, DuringAListedGridFindsItsRowsInTheListing) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  auto polls = std::make_shared<int>(0);
  auto listed = std::make_shared<std::size_t>(0);
  prepare_ = [polls, listed](kov::Runtime& rt) {
    kov::Runtime* runtime = &rt;
    rt.host().set_safe_point_hook([polls, listed, runtime](kov::SafePoint where) {
      const kovdorv::StepRun* run = kovdorv::current_step_run();
      if (where != kov::SafePoint::SweepStep || run == nullptr || run->optimizer_running) return;
      if (++*polls != 1000) return;
      const std::string listing = runtime->host().log().captured_listing();
      for (std::size_t at = listing.find('\n'); at != std::string::npos; at = listing.find('\n', at + 1)) ++*listed;
      kov::Host::request_interrupt();
    });
  };
  StepRunResult r = run("proc dorv data=d;\n  parms b=0.001 to 10 by 0.001;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_GE(*listed, 990u) << "lines in the listing at the 1000th point";
  EXPECT_NE(r.listing.find("Grid Search"), std::string::npos);
}

// An interrupt while BOOTSTRAP or PROFILE refit (here at the host's safe
// point after the first batch of refits) stops the refits: no further batch
// runs, the fit's OUTPUT= rows are all written and the step then ends as
// interrupted (1012).
TEST_F(StepInterrupts, DuringRefitsStopsThemAndKeepsTheOutputRows) {
  std::string data = "x,y\n";
  for (int i = 0; i < 40; ++i) {
    const double x = 0.1 * i;
    data += std::to_string(x) + "," + std::to_string(3.0 * std::exp(-0.4 * x) + 0.02 * ((i * 7) % 5 - 2)) + "\n";
  }
  write("d.csv", data);
  const struct {
    const char* name;
    const char* request;
    const char* data_set;
  } cases[] = {
      {"BOOTSTRAP", "  bootstrap / nsamples=1000 seed=3 bootdata=boot;\n", "boot"},
      {"PROFILE", "  profile a b / jackknife profdata=prof;\n", "prof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step = std::string("proc dorv data=d;\n  parms a=1 b=0.1;\n  model y = a*exp(-b*x);\n") +
                             "  output out=o p=pred;\n" + c.request + "run;\n";
    const std::int64_t before = kov::refit_engine_counters().batches;
    prepare_ = interrupt_at(kov::SafePoint::SweepStep, [before](const kovdorv::StepRun&) {
      return kov::refit_engine_counters().batches > before;
    });
    StepRunResult r = run(step);
    EXPECT_EQ(r.rc, 1012) << r.log;
    EXPECT_NE(r.log.find("The step was interrupted"), std::string::npos) << r.log;
    EXPECT_EQ(kov::refit_engine_counters().batches - before, 1);
    const auto rows = read_csv("o");
    ASSERT_EQ(rows.size(), 40u);
    for (const auto& row : rows) EXPECT_TRUE(std::isfinite(num(row.at("pred"))));
  }
}

// An interrupt while the model program runs abandons that observation only:
// the execution returns 1 and the program's running flag is cleared.
TEST(ProgramInterrupt, AbandonsOnlyTheObservationInProgress) {
  kovdorv::testing::FakeHost host;
  host.on<kovdorv::KOV_SVC_host_code_execute>(
      [](int64_t, int64_t, int64_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t*, int32_t*,
         kovdorv::ProgramContext*) -> int32_t { throw kovdorv::StepInterrupt{1}; });
  kovdorv::StepRun run;
  double predicted = 0;
  run.predicted_value = &predicted;
  EXPECT_EQ(kovdorv::execute_model_program(run), 1);
  EXPECT_FALSE(run.program_running);
  EXPECT_TRUE(std::isnan(predicted));
}

// An interrupt requested while no step can take it (no handler installed)
// stays pending for the host to act on; a safe point does nothing with it.
TEST(HostInterrupt, WaitsWhileNoHandlerIsInstalled) {
  kov::Host host;
  kov::Host::clear_interrupt();
  kov::Host::request_interrupt();
  host.poll_interrupt(kov::SafePoint::Pass);
  EXPECT_TRUE(kov::Host::interrupt_pending());
  kov::Host::clear_interrupt();
}

}  // namespace
