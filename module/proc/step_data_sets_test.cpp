// The step's data sets through whole steps: the one rule of its output data
// sets (OUTEST=, OUTPUT=, PROFDATA=, BOOTDATA=): a BY group whose fit did not
// run writes no rows (OUTPUT=: none when its start could not be evaluated,
// rows without statistics when its estimation ran), and a data set that a
// failed or interrupted step leaves
// without rows keeps the file of the run before, with a note naming it; and an
// input data set that does not fit in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "module/proc/step_run.h"
#include "platform/core/host.h"
#include "platform/data/csv.h"
#include "platform/data/data_services.h"
#include "platform/refit/refit_engine.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using StepDataSets = kovdorv::testing::StepTest;

const char* const kSets[] = {"est", "pred", "prof", "boot"};

// y = 3 exp(-0.4 x) with small noise, 20 observations per group; `by` adds
// two groups g = 1, 2.
std::string decay(bool by) {
  std::string data = by ? "g,x,y\n" : "x,y\n";
  for (int g = 1; g <= (by ? 2 : 1); ++g)
    for (int i = 0; i < 20; ++i) {
      const double x = 0.2 * i;
      if (by) data += std::to_string(g) + ",";
      data += std::to_string(x) + "," + std::to_string(3.0 * std::exp(-0.4 * x) + 0.02 * ((i * 7) % 5 - 2)) + "\n";
    }
  return data;
}

// A step writing all four data sets; `start` gives the parameters' starting
// values and `model` the prediction; `options` go on the procedure statement.
std::string step(const std::string& start, const std::string& model, bool by, int samples = 200,
                 const std::string& options = "") {
  return "proc dorv data=d outest=est" + options + ";\n  parms " + start + ";\n  model y = " + model +
         ";\n  output out=pred p=p r=r;\n  profile b / profdata=prof;\n  bootstrap / nsamples=" +
         std::to_string(samples) + " seed=5 bootdata=boot;\n" + (by ? "  by g;\n" : "") + "run;\n";
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The notes of the data sets left without rows come in the order the step
// closes them: OUTEST= first, then BOOTDATA=, PROFDATA= and OUTPUT= (a
// failure to write one is said in the same order).
void expect_closing_order(const std::string& log) {
  std::size_t last = 0;
  std::string before = "the start";
  for (const char* name : {"est", "boot", "prof", "pred"}) {
    const std::size_t at = log.find(std::string("Data set ") + name + " has no observations");
    if (at == std::string::npos) continue;
    EXPECT_GE(at, last) << before << " should be said before " << name << "\n" << log;
    last = at;
    before = name;
  }
}

// Requests an interrupt at the first safe point of kind `kind` where `when` holds.
std::function<void(kov::Runtime&)> interrupt_at(kov::SafePoint kind, std::function<bool()> when) {
  return [kind, when](kov::Runtime& rt) {
    auto fired = std::make_shared<bool>(false);
    rt.host().set_safe_point_hook([kind, when, fired](kov::SafePoint where) {
      if (*fired || where != kind || kovdorv::current_step_run() == nullptr || !when()) return;
      *fired = true;
      kov::Host::request_interrupt();
    });
  };
}

// A fit that does not run: its start cannot be evaluated (sqrt of a negative
// parameter at every observation, the grid search fails), or it can but its
// derivatives cannot (log of a negative base in the derivative of the power,
// the optimiser's first evaluation fails). Without BY variables, and with
// two groups that both fail: each data set keeps the previous file, and a
// note says so; except OUTPUT= after an estimation that ran (the second
// kind): its rows hold the input values, every statistic missing.
TEST_F(StepDataSets, AFailedStepKeepsEveryPreviousFile) {
  const struct {
    const char* name;
    const char* good;  // a start the fit runs from
    const char* bad;   // one it does not
    const char* model;
    bool estimated;  // the estimation ran: OUTPUT= has its rows
  } fits[] = {
      {"start not evaluated", "a=1 b=0.16", "a=1 b=-0.16", "a*exp(-sqrt(b)*x)", false},
      {"derivatives not evaluated", "a=1 b=0.4 c=1", "a=1 b=-0.4 c=1", "a*exp(-(b*x)**c)", true},
  };
  for (const bool by : {false, true}) {
    write("d.csv", decay(by));
    for (const auto& f : fits) {
      SCOPED_TRACE(std::string(f.name) + (by ? ", BY groups" : ""));
      // The good run: every data set with rows.
      StepRunResult good = run(step(f.good, f.model, by));
      ASSERT_LE(good.rc, 4) << good.log;
      std::string before[4];
      for (int k = 0; k < 4; ++k) {
        before[k] = file_text(dir_ / (std::string(kSets[k]) + ".csv"));
        EXPECT_GT(read_csv(kSets[k]).size(), 0u) << kSets[k];
      }
      StepRunResult bad = run(step(f.bad, f.model, by));
      EXPECT_EQ(bad.rc, 1012) << bad.log;
      for (int k = 0; k < 4; ++k) {
        if (f.estimated && std::string(kSets[k]) == "pred") {
          const auto input = read_csv("d"), rows = read_csv("pred");
          ASSERT_EQ(rows.size(), input.size());
          for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(std::stod(rows[i].at("y")), std::stod(input[i].at("y"))) << i;
            EXPECT_EQ(rows[i].at("p") + rows[i].at("r"), "") << i;
          }
          continue;
        }
        EXPECT_EQ(file_text(dir_ / (std::string(kSets[k]) + ".csv")), before[k]) << kSets[k];
        EXPECT_TRUE(kovdorv::testing::holds(bad.log, std::string("Data set ") + kSets[k] + " has no observations"))
            << kSets[k] << "\n"
            << bad.log;
      }
      expect_closing_order(bad.log);
    }
  }
}

// An interrupt before any group (with and without a file from an earlier
// run), and one during the bootstrap's refits
// (once a batch beyond the two queued at its start was queued, so that some
// samples are done): a data set without rows keeps the previous file; the log says how
// many samples the bootstrap had done.
TEST_F(StepDataSets, AnInterruptedStepKeepsThePreviousFileOfADataSetWithoutRows) {
  write("d.csv", decay(false));
  const std::string program = step("a=1 b=0.16", "a*exp(-sqrt(b)*x)", false, 1000);
  // No file before: none is made.
  prepare_ = interrupt_at(kov::SafePoint::Pass, [] { return true; });
  StepRunResult none = run(program);
  EXPECT_EQ(none.rc, 1012) << none.log;
  for (const char* name : kSets) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(name) + ".csv"))) << name;
    EXPECT_TRUE(kovdorv::testing::holds(none.log, std::string("Data set ") + name + " has no observations"))
        << none.log;
  }
  expect_closing_order(none.log);
  prepare_ = nullptr;
  const std::int64_t clean_start = kov::refit_engine_counters().batches;
  StepRunResult good = run(program);
  ASSERT_EQ(good.rc, 0) << good.log;
  // The batches of PROFILE, which runs before BOOTSTRAP's ten.
  const std::int64_t profile_batches = kov::refit_engine_counters().batches - clean_start - 10;
  std::string before[4];
  for (int k = 0; k < 4; ++k) before[k] = file_text(dir_ / (std::string(kSets[k]) + ".csv"));

  prepare_ = interrupt_at(kov::SafePoint::Pass, [] { return true; });
  StepRunResult first = run(program);
  EXPECT_EQ(first.rc, 1012) << first.log;
  for (int k = 0; k < 4; ++k)
    EXPECT_EQ(file_text(dir_ / (std::string(kSets[k]) + ".csv")), before[k]) << kSets[k] << "\n" << first.log;

  const std::int64_t batches = kov::refit_engine_counters().batches;
  prepare_ = interrupt_at(kov::SafePoint::SweepStep, [batches, profile_batches] {
    return kov::refit_engine_counters().batches > batches + profile_batches + 2;
  });
  StepRunResult refits = run(program);
  EXPECT_EQ(refits.rc, 1012) << refits.log;
  // Whole batches of 100 were done, at least one of them and not all.
  std::smatch done;
  ASSERT_TRUE(
      std::regex_search(refits.log, done, std::regex("BOOTSTRAP was interrupted after ([0-9]+) of 1000 samples")))
      << refits.log;
  EXPECT_GT(std::stoi(done[1]), 0);
  EXPECT_LT(std::stoi(done[1]), 1000);
  EXPECT_EQ(std::stoi(done[1]) % 100, 0);
  EXPECT_EQ(file_text(dir_ / "boot.csv"), before[3]);
  EXPECT_TRUE(kovdorv::testing::holds(refits.log, "Data set boot has no observations")) << refits.log;
  // The fit's own data sets have their rows.
  EXPECT_EQ(read_csv("pred").size(), 20u);
}

// Each output data set by how the step ended, over a file an earlier run left:
// a step that ran (return code 0, or 4 with PROFILE and BOOTSTRAP skipped for
// a fit that did not converge, or switched off by WHERE) replaces it, with no
// rows when the analysis made none; a step that failed, or was interrupted (here during the
// iterations, which ends the fit as not converged with return code 4), keeps
// it for a data set it left without rows or never made (failed at its
// set-up), and the log says so.
TEST_F(StepDataSets, EachDataSetIsReplacedOrKeptByHowTheStepEnded) {
  enum Outcome { kRows, kNoRows, kKept, kNotMade };
  const struct {
    const char* name;
    const char* start;
    const char* options;
    bool interrupt;
    int rc;
    Outcome sets[4];  // est, pred, prof, boot
    const char* why;  // of a kept file, in the note
  } cases[] = {
      {"converged", "a=1 b=0.16", "", false, 0, {kRows, kRows, kRows, kRows}, ""},
      {"not converged, analyses skipped", "a=1 b=0.16", " maxiter=1", false, 4, {kRows, kRows, kNoRows, kNoRows}, ""},
      {"analyses switched off by WHERE",
       "a=1 b=0.16",
       ";\n  where x >= 0",
       false,
       4,
       {kRows, kRows, kNoRows, kNoRows},
       ""},
      {"failed", "a=1 b=-0.16", "", false, 1012, {kKept, kKept, kKept, kKept}, "the step ended with return code 1012"},
      {"interrupted", "a=1 b=0.16", "", true, 4, {kRows, kRows, kKept, kKept}, "the step was interrupted"},
      {"failed at its set-up, before any data set was made",
       "a=1 b=0.16",
       ";\n  estimate 'uses x' a*x",
       false,
       3000,
       {kNotMade, kNotMade, kNotMade, kNotMade},
       "the step ended with return code 3000"},
  };
  write("d.csv", decay(false));
  const std::string earlier = "left,by\n1,an earlier run\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kSets) write(std::string(name) + ".csv", earlier);
    prepare_ = nullptr;
    if (c.interrupt)
      prepare_ = interrupt_at(kov::SafePoint::Pass, [] {
        const kovdorv::StepRun* run = kovdorv::current_step_run();
        return run->optimizer_running && !run->program_running;
      });
    StepRunResult r = run(step(c.start, "a*exp(-sqrt(b)*x)", false, 200, c.options));
    EXPECT_EQ(r.rc, c.rc) << r.log;
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(kSets[k]);
      const std::string file = file_text(dir_ / (std::string(kSets[k]) + ".csv"));
      const bool noted = kovdorv::testing::holds(
          r.log, std::string("Data set ") + kSets[k] + " has no observations and " + c.why + ": the previous file");
      EXPECT_EQ(noted, c.sets[k] == kKept) << r.log;
      const bool noted_unmade = kovdorv::testing::holds(
          r.log, std::string("Data set ") + kSets[k] + " was not made (" + c.why + " before it): the previous file");
      EXPECT_EQ(noted_unmade, c.sets[k] == kNotMade) << r.log;
      if (c.sets[k] == kKept || c.sets[k] == kNotMade) {
        EXPECT_EQ(file, earlier);
        continue;
      }
      EXPECT_NE(file, earlier) << r.log;
      EXPECT_EQ(read_csv(kSets[k]).empty(), c.sets[k] == kNoRows) << file;
      const std::string meta = file_text(dir_ / (std::string(kSets[k]) + ".meta.json"));
      EXPECT_EQ(kovdorv::testing::holds(meta, "\"observations\": 0,"), c.sets[k] == kNoRows) << meta;
    }
  }
}

// A data set left without rows by a step that ran is saved at the step's
// end; when that save fails (the output folder was replaced by a file
// meanwhile) the step fails with the data error's code, rather than ending
// with warnings beside an error in the log.
TEST_F(StepDataSets, AnEmptyDataSetThatCannotBeSavedFailsTheStep) {
  write("d.csv", decay(false));
  const std::filesystem::path out = dir_ / "out";
  prepare_ = [out](kov::Runtime& rt) {
    rt.host().settings().out_dir = out.string();
    auto done = std::make_shared<bool>(false);
    rt.host().set_safe_point_hook([out, done](kov::SafePoint) {
      if (*done) return;
      *done = true;
      std::filesystem::remove_all(out);
      std::ofstream(out) << "a file where the output folder was\n";
    });
  };
  StepRunResult r =
      run("proc dorv data=d maxiter=1;\n  parms a=1 b=0.16;\n  model y = a*exp(-sqrt(b)*x);\n"
          "  bootstrap / nsamples=200 seed=5 bootdata=boot;\nrun;\n");
  EXPECT_EQ(r.rc, kov::kMemoryErrorRc) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "BOOTSTRAP is skipped")) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "Could not save data set boot")) << r.log;
}

// A LABEL that is not UTF-8 (Latin-1, as a spreadsheet or an old editor
// writes it) on a parameter with OUTEST=, on a parameter named by OUTPUT
// PARMS=, and on an ID variable: the step ends as it would with any label,
// the description carries U+FFFD in its place, and no temporary of the step
// is left in the folder.
TEST_F(StepDataSets, ALabelThatIsNotUtf8IsSavedWithTheReplacementCharacter) {
  const struct {
    const char* name;
    const char* statements;
    const char* data_set;
  } cases[] = {
      {"OUTEST=", "proc dorv data=d outest=est;\n  label a = \"caf\xe9\";\n", "est"},
      {"OUTPUT PARMS=", "proc dorv data=d;\n  label b = \"caf\xe9\";\n  output out=pred parms=pa pb;\n", "pred"},
      {"ID variable", "proc dorv data=d;\n  z = 2*x;\n  label z = \"caf\xe9\";\n  id z;\n  output out=pred p=p;\n",
       "pred"},
  };
  write("d.csv", decay(false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r = run(std::string(c.statements) + "  parms a=1 b=0.16;\n  model y = a*exp(-sqrt(b)*x);\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_FALSE(read_csv(c.data_set).empty());
    EXPECT_TRUE(kovdorv::testing::holds(file_text(dir_ / (std::string(c.data_set) + ".meta.json")),
                                        "\"label\": \"caf\uFFFD\""));
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      EXPECT_EQ(e.path().filename().string().rfind(".kovtmp-", 0), std::string::npos) << e.path();
  }
}

// A description (d.meta.json) whose count of observations is not its file's
// is not used: its types and labels would be read onto other rows. The fit
// goes on with the file as it stands, and the warning raises the code to 4.
TEST_F(StepDataSets, ADescriptionThatDoesNotFitItsFileIsAWarning) {
  write("d.csv", decay(false));
  write("d.meta.json", R"({"name":"d","type":"DATA","label":"","observations":19,"variables":[)"
                       R"({"name":"x","type":"numeric","label":"Time"},{"name":"y","type":"numeric"}]})");
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms a=1 b=0.16;\n  model y = a*exp(-sqrt(b)*x);\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "WARNING: The description")) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "counts 19 observations, but")) << r.log;
  EXPECT_EQ(read_csv("est").back().at("_TYPE_"), "COVB");
}

// A data set that does not fit in memory is the memory error of the step
// (return code 1016) naming the data set, never an internal error; nothing is
// fitted and no output data set is written.
TEST_F(StepDataSets, ADataSetWithoutMemoryIsTheMemoryError) {
  write("d.csv", decay(false));
  kov::set_csv_memory_limit_for_tests(64);
  StepRunResult r = run(step("a=1 b=0.16", "a*exp(-sqrt(b)*x)", false));
  kov::set_csv_memory_limit_for_tests(0);
  EXPECT_EQ(r.rc, 1016) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "Data set d cannot be read: memory is not available to read")) << r.log;
  for (const char* name : kSets) EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string(name) + ".csv"))) << name;
}

// An output data set whose folder cannot take it (here the folder is a
// file) is found before the step runs: no fit, no table.
TEST_F(StepDataSets, AnOutputFolderThatCannotBeWrittenStopsTheStepBeforeTheFit) {
  write("d.csv", decay(false));
  write("f", "a file where a folder should be\n");
  const std::string folder = (dir_ / "f").string();
  prepare_ = [folder](kov::Runtime& rt) { rt.host().settings().out_dir = folder; };
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms a=1 b=0.16;\n  model y = a*exp(-sqrt(b)*x);\nrun;\n");
  EXPECT_GT(r.rc, 4) << r.log;
  EXPECT_TRUE(kovdorv::testing::holds(r.log, "Data set est cannot be written to")) << r.log;
  EXPECT_FALSE(kovdorv::testing::holds(r.listing, "Parameter Estimates")) << r.listing;
}

}  // namespace
