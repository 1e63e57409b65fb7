// The walks of the step's list of analyses: the entry relies on them to
// run the analyses in their order, to stop the start-up at the first
// analysis that cannot make its output, and to end every analysis once, on
// every path.
#include "module/proc/step_analysis.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "module/proc/step_run.h"

namespace {

using kovdorv::FitResults;
using kovdorv::StepAnalyses;
using kovdorv::StepAnalysis;
using kovdorv::StepRun;

// Writes each hook it is called at into the shared log ("A.open", ...).
class Recorder final : public StepAnalysis {
 public:
  Recorder(const char* name, std::string& log, int32_t open_code = 0, bool first = false)
      : name_(name), log_(log), open_code_(open_code), first_(first) {}
  const char* name() const override { return name_; }
  int32_t open(StepRun&) override {
    note("open");
    return open_code_;
  }
  void after_fit(StepRun&, FitResults&) override { note("fit"); }
  void after_estimation(StepRun&) override { note("rows"); }
  void end_step(StepRun&) override { note("end"); }
  bool ends_first() const override { return first_; }

 private:
  void note(const char* hook) { log_ += std::string(name_) + "." + hook + " "; }
  const char* name_;
  std::string& log_;
  int32_t open_code_;
  bool first_;
};

// The end walks the list backwards, after the analyses that end first (in
// the order of the list): OUTEST= closes before the other data sets.
TEST(StepAnalysesWalk, RunsInOrderAndEndsTheLastFirstOnce) {
  std::string log;
  StepAnalyses list;
  list.add(std::make_unique<Recorder>("A", log));
  list.add(std::make_unique<Recorder>("B", log));
  list.add(std::make_unique<Recorder>("F", log, 0, true));
  StepRun run;
  FitResults results;
  EXPECT_EQ(list.open(run), 0);
  list.after_fit(run, results);
  list.after_estimation(run);
  list.end_step(run);
  list.end_step(run);  // a second end (an interrupt after the end) closes nothing twice
  EXPECT_EQ(log, "A.open B.open F.open A.fit B.fit F.fit A.rows B.rows F.rows F.end B.end A.end ");
  EXPECT_EQ(list.find<Recorder>(), list.list().front().get());
}

// An output that cannot be made ends the step with its code before the
// analyses after it make theirs; the end still reaches every analysis.
TEST(StepAnalysesWalk, AFailedOpenStopsTheStartUpAndEveryAnalysisStillEnds) {
  std::string log;
  StepAnalyses list;
  list.add(std::make_unique<Recorder>("A", log));
  list.add(std::make_unique<Recorder>("B", log, 1016));
  list.add(std::make_unique<Recorder>("C", log));
  StepRun run;
  EXPECT_EQ(list.open(run), 1016);
  list.end_step(run);
  EXPECT_EQ(log, "A.open B.open C.end B.end A.end ");
}

}  // namespace
