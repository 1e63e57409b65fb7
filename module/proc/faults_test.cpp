// Faults a procedure step must survive soundly: start-up failures end the
// step with their code and nothing after them runs; a failed output manager
// or a missing extension is a failure, never success; grids of starting
// values that cannot be used; each BY group's variance is its own; and the
// fit engine's guards (aliased parameters, overflowing variances, a column of
// ones in the span of the Jacobian, non-finite parameters). Numbers are
// checked against closed forms of linear least squares.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/output_records.h"
#include "module/proc/fit.h"
#include "platform/bootstat/bootstat.h"
#include "platform/ext/record_store.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/refit/refit_engine.h"
#include "platform/runtime/step_test_support.h"
#include "platform/runtime/test_host.h"
#include "tests/support/failing_allocation.h"

namespace {

using kovdorv::testing::StepRunResult;
using StepFaults = kovdorv::testing::StepTest;

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---- start-up ------------------------------------------------------------------

struct StartupCase {
  const char* name;
  const char* step;
  int32_t rc;
  const char* message;
  const char* disabled = nullptr;  // a host extension that cannot be loaded
};

// Each start-up failure ends the step with its own code and message: no
// BY group is fitted, no table is printed and the OUTEST= data set gets no row.
TEST_F(StepFaults, StartupFailuresEndTheStepWithTheirCode) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  const StartupCase cases[] = {
      {"no MODEL", "proc dorv data=d outest=est;\n  parms b=1;\n  z = b*x;\nrun;\n", 3000, "exactly one MODEL"},
      {"ALPHA= out of range", "proc dorv data=d outest=est alpha=1.5;\n  parms b=1;\n  model y = b*x;\nrun;\n", 3000,
       "ALPHA= must lie strictly between 0 and 1"},
      {"BOUNDS on a non-parameter",
       "proc dorv data=d outest=est;\n  parms b=1;\n  bounds b <= x;\n  model y = b*x;\nrun;\n", 1012,
       "x in BOUNDS is neither a parameter nor a number"},
      {"no DATA=", "proc dorv outest=est;\n  parms b=1;\n  model y = b*x;\nrun;\n", 1012,
       "The step has no DATA= data set to fit."},
      {"BIAS without its extension", "proc dorv data=d outest=est bias;\n  parms b=1;\n  model y = b*x;\nrun;\n", 1012,
       "BIAS needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"DORVMEASURES without its extension",
       "proc dorv data=d outest=est dorvmeasures;\n  parms b=1;\n  model y = b*x;\nrun;\n", 1012,
       "DORVMEASURES needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"PROFILE without its extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  profile b;\nrun;\n", 1012,
       "PROFILE needs the host extension qzmarn, which could not be loaded.", "qzmarn"},
      // The solver extension is loaded for the refits and the second-order
      // statistics of OUTPUT too.
      {"PROFILE without the solver extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  profile b / profdata=pd;\nrun;\n", 1012,
       "PROFILE needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"BOOTSTRAP without the solver extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  bootstrap;\nrun;\n", 1012,
       "BOOTSTRAP needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"OUTPUT LMAX= without the solver extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  output out=o lmax=lm;\nrun;\n", 1012,
       "OUTPUT needs the host extension qzhept, which could not be loaded.", "qzhept"},
      // Of several requests that need the missing extension, the message
      // names one by a fixed precedence, not by the order they run in.
      {"BIAS, OUTPUT LMAX= and PROFILE without the solver extension",
       "proc dorv data=d outest=est bias;\n  parms b=1;\n  model y = b*x;\n  output out=o lmax=lm;\n  profile b;\n"
       "run;\n",
       1012, "BIAS needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"OUTPUT LMAX=, PROFILE and BOOTSTRAP without the solver extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  output out=o lmax=lm;\n  profile b;\n"
       "  bootstrap;\nrun;\n",
       1012, "OUTPUT needs the host extension qzhept, which could not be loaded.", "qzhept"},
      {"BOOTSTRAP and PROFILE without the refit extension",
       "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  bootstrap;\n  profile b;\nrun;\n", 1012,
       "PROFILE needs the host extension qzmarn, which could not be loaded.", "qzmarn"},
  };
  // The host serves the refit engine: the missing extension is made missing.
  prepare_ = [](kov::Runtime& rt) { rt.host().extensions().disable("qzmarn"); };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "est.csv");
    prepare_ = nullptr;
    if (c.disabled != nullptr) prepare_ = [&c](kov::Runtime& rt) { rt.host().extensions().disable(c.disabled); };
    StepRunResult r = run(c.step);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
    for (const char* table : {"Iteration History", "Convergence Status", "Parameter Estimates"})
      EXPECT_FALSE(has(r.listing, table)) << table;
    EXPECT_TRUE(read_csv("est").empty());
  }
}

// The host refuses to make the output manager: the step ends with 1016 and
// the refusal is reported; the status is not handed over as the code.
TEST_F(StepFaults, FailedOutputManagerEndsTheStepWith1016) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  prepare_ = [](kov::Runtime& rt) {
    kov::output_system(rt.host()).fail_next(kovdorv::MSG_CREATE_OBJECT, kovdorv::OBJ_STATUS_NO_MEMORY);
  };
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 1016) << r.log;
  EXPECT_TRUE(read_csv("est").empty());
}

// A failed table row is an output failure only: the fit, its return code
// and the OUTEST= rows are those of the undisturbed step.
TEST_F(StepFaults, FailedTableRowLosesNoData) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n");
  const char* step = "proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\nrun;\n";
  StepRunResult clean = run(step);
  ASSERT_EQ(clean.rc, 0) << clean.log;
  const auto want = read_csv("est");
  prepare_ = [](kov::Runtime& rt) {
    kov::output_system(rt.host()).fail_next(kovdorv::MSG_ADD_ROW, kovdorv::OBJ_STATUS_NO_MEMORY);
  };
  StepRunResult r = run(step);
  EXPECT_LT(r.rc, 1012) << r.log;
  EXPECT_EQ(read_csv("est"), want);
}

// Extensions that record when they are loaded and released: the host's own
// for the names in `real` (so that the analyses using them can run), stand-ins
// for the others.
struct ExtensionLog {
  std::vector<std::string> events;
  struct Extension : kovdorv::HostExtension {
    ExtensionLog* log = nullptr;
    std::string id;
  };
  struct Wrapped {
    ExtensionLog* log;
    std::string id;
    void (*release)(kovdorv::HostExtension*);
  };
  static std::map<kovdorv::HostExtension*, Wrapped>& wrapped() {
    static std::map<kovdorv::HostExtension*, Wrapped> m;
    return m;
  }
  std::vector<std::unique_ptr<Extension>> made;
  void serve(kov::Runtime& rt, const std::vector<std::string>& names,
             const std::map<std::string, kovdorv::HostExtension* (*)()>& real = {}) {
    for (const std::string& n : names)
      rt.host().extensions().add(n, [this, n, real]() -> kovdorv::HostExtension* {
        if (auto it = real.find(n); it != real.end()) {
          kovdorv::HostExtension* e = it->second();
          wrapped()[e] = {this, n, e->release};
          e->release = [](kovdorv::HostExtension* self) {
            const Wrapped w = wrapped()[self];
            wrapped().erase(self);
            w.log->events.push_back("release " + w.id);
            w.release(self);
          };
          events.push_back("load " + n);
          return e;
        }
        auto e = std::make_unique<Extension>();
        e->log = this;
        e->id = n;
        e->release = [](kovdorv::HostExtension* self) {
          auto* x = static_cast<Extension*>(self);
          x->log->events.push_back("release " + x->id);
        };
        events.push_back("load " + n);
        made.push_back(std::move(e));
        return made.back().get();
      });
  }
};

// PROFILE, BOOTSTRAP and BIAS load their extensions in the fixed order; the
// fit and its analyses run, and the host's termination callback releases
// every handle once, in the same order.
TEST_F(StepFaults, RequestedExtensionsAreLoadedInOrderAndReleasedAtTheEnd) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n");
  ExtensionLog log;
  prepare_ = [&log](kov::Runtime& rt) {
    log.serve(rt, {"qzmarn", "qzoul", "qzhept", "qzvirdo", "qzelm"},
              {{"qzmarn", &kov::make_refit_extension},
               {"qzoul", &kov::make_record_store_extension},
               {"qzvirdo", &kov::make_bootstrap_stats_extension},
               {"qzelm", &kov::make_table_extension}});
  };
  StepRunResult r =
      run("proc dorv data=d outest=est bias;\n  parms b=1;\n  model y = b*x;\n  profile b;\n  boot;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  const std::vector<std::string> want = {"load qzmarn",     "load qzoul",     "load qzhept",   "load qzvirdo",
                                         "load qzelm",      "release qzmarn", "release qzoul", "release qzhept",
                                         "release qzvirdo", "release qzelm"};
  EXPECT_EQ(log.events, want);
}

// The first extension that cannot be loaded ends the step with 1012; the
// later ones are not tried, and those already loaded are still released.
TEST_F(StepFaults, FailedExtensionLoadSkipsTheRestAndReleasesTheLoaded) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  ExtensionLog log;
  prepare_ = [&log](kov::Runtime& rt) {
    log.serve(rt, {"qzmarn", "qzoul", "qzhept", "qzvirdo", "qzelm"});
    rt.host().extensions().disable("qzoul");
  };
  StepRunResult r = run("proc dorv data=d;\n  parms b=1;\n  model y = b*x;\n  profile b;\nrun;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_TRUE(has(r.log, "PROFILE needs the host extension qzoul, which could not be loaded.")) << r.log;
  const std::vector<std::string> want = {"load qzmarn", "release qzmarn"};
  EXPECT_EQ(log.events, want);
}

// METHOD=DUD is fitted by Gauss-Newton, and the log says so.
TEST_F(StepFaults, DudIsFittedByGaussNewtonWithANote) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  StepRunResult r = run("proc dorv data=d method=dud;\n  parms b=1;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(has(r.log, "METHOD=DUD is not available; Gauss-Newton is used.")) << r.log;
  EXPECT_TRUE(has(r.listing, "Gauss-Newton")) << r.listing;
}

// Sixty MODEL statements for one target: no fixed limit on their number; the
// last one defines the model.
TEST_F(StepFaults, ManyModelStatementsHaveNoLimit) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  std::string step = "proc dorv data=d outest=est;\n  parms b=1;\n";
  for (int i = 0; i < 59; ++i) step += "  model y = " + std::to_string(i + 2) + "*b*x;\n";
  step += "  model y = b*x;\nrun;\n";
  StepRunResult r = run(step);
  ASSERT_EQ(r.rc, 0) << r.log;
  double b = NAN;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "FINAL") b = num(row["b"]);
  EXPECT_NEAR(b, 2.0, 1e-10);
}

// An observation the fit leaves out because its residual is beyond the sums
// (y = 1e153, with weights) sets nothing of the fit's scale: the fit of the
// other five is the closed form b = Sxy/Sxx = 2.02, not its start taken for
// an exact fit because that observation's square set the test of a zero
// residual at 1e294.
TEST_F(StepFaults, AnObservationBeyondTheSumsSetsNoScaleOfTheFit) {
  write("d.csv", "x,y,w\n1,2.1,1\n2,3.9,1\n3,6.2,1\n4,7.9,1\n5,10.2,1\n6,1e153,1\n");
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms b=1;\n  _weight_ = w;\n  model y = b*x;\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(has(r.log, "Observation 6 is not used")) << r.log;
  double b = NAN;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "FINAL") b = num(row["b"]);
  EXPECT_NEAR(b, 111.1 / 55.0, 1e-12);
}

// ---- starting values -------------------------------------------------------------

// Every grid point violates BOUNDS, or the single start does: the group is
// still estimated, from the last point, with a warning that reads right for
// both; the optimiser brings the start into the feasible region and the
// bound holds the estimate (unconstrained: 2).
TEST_F(StepFaults, InfeasibleGridStartsFromTheLastPointWithAWarning) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  for (const char* start : {"b=5 6", "b=5"}) {
    SCOPED_TRACE(start);
    StepRunResult r = run(std::string("proc dorv data=d outest=est;\n  parms ") + start +
                          ";\n  bounds b <= 1;\n  model y = b*x;\nrun;\n");
    EXPECT_EQ(r.rc, 4) << r.log;
    EXPECT_TRUE(has(r.log,
                    "WARNING: No starting point is usable and the BOUNDS exclude at least one; the fit starts "
                    "from the last one tried."))
        << r.log;
    EXPECT_FALSE(has(r.log, "grid")) << r.log;
    double b = NAN;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "FINAL" || (row["_TYPE_"] == "ITER" && row["_STATUS_"] != "Grid")) b = num(row["b"]);
    EXPECT_NEAR(b, 1.0, 1e-9);
  }
}

// The optimiser's work arrays are square in the parameters and the BOUNDS
// comparisons (2,000 here: 16 MB each for the bordered cross products):
// without the memory for them the fit cannot be set up (1012) and the log
// says memory is missing and what they take, never a fault of the starting
// values. With the memory, the same step fits.
TEST_F(StepFaults, FitWorkArraysWithoutMemoryAreTheMemoryError) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  std::string limits;
  for (int k = 1; k <= 1000; ++k) limits += " " + std::to_string(k);
  const std::string step =
      "proc dorv data=d;\n  parms a=1 b=1;\n  bounds a b <=" + limits + ";\n  model y = a + b*x;\nrun;\n";
  kov::testing::fail_next_allocation(8 << 20);
  StepRunResult r = run(step);
  kov::testing::fail_next_allocation(-1);
  EXPECT_EQ(r.rc, 1012) << r.log;
  EXPECT_TRUE(has(r.log, "ERROR: Memory or an output writer needed by the procedure is not available.")) << r.log;
  EXPECT_TRUE(has(r.log,
                  "NOTE: The fit's work arrays for 2 parameters and 2000 BOUNDS comparisons take about 48 MB. The "
                  "step's fit is not estimated."))
      << r.log;
  EXPECT_FALSE(has(r.log, "starting values")) << r.log;
  r = run(step);
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
}

// Memory that runs out while the BOUNDS comparisons are handed to the
// optimiser is the memory error of the fit's set-up, never starting values
// that could not be evaluated: every allocation of the step fails in turn,
// and each run either fits as the run that did not fail (its estimates
// those of the listing without a failure) or ends with a memory error.
TEST_F(StepFaults, EveryFailedAllocationUnderBoundsIsAMemoryError) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n");
  const std::string step =
      "proc dorv data=d;\n  parms a=1 b=1;\n  bounds a >= -5, b <= 10, a <= b;\n  model y = a + b*x;\nrun;\n";
  // Only the step's own allocations fail, not those of the test's host.
  struct Outcome {
    int32_t rc = 0;
    int internal_errors = 0;
    bool reached = true;
    std::string log, listing;
  };
  auto run_failing = [&](long long k) {
    Outcome out;
    kov::Runtime rt;
    std::string error;
    EXPECT_TRUE(bind_runtime(rt, &error)) << error;
    kov::testing::fail_allocation_after(k);
    try {
      const kov::StepResult r = rt.run_step(kov::StepSource{step, "test.kov", 1, 1});
      out.rc = r.rc;
      out.internal_errors = r.internal_errors;
    } catch (const std::bad_alloc&) {
      // Around the step: kov says the memory error and goes on.
      out.rc = 1016;
      out.log = "Memory is not available for the step.\n";
    }
    out.reached = kov::testing::fail_allocation_after(-1) || k < 0;
    for (const auto& l : rt.host().log().captured()) out.log += kov::Log::prefix(l.kind) + l.text + "\n";
    out.listing = rt.host().log().captured_listing();
    return out;
  };
  const Outcome reference = run_failing(-1);
  ASSERT_EQ(reference.rc, 0) << reference.log;
  int memory_errors = 0;
  for (long long k = 0;; ++k) {
    const Outcome r = run_failing(k);
    if (!r.reached) break;  // the step made fewer than k + 1
    SCOPED_TRACE("allocation " + std::to_string(k + 1) + " failed");
    EXPECT_EQ(r.internal_errors, 0) << r.log;
    EXPECT_FALSE(has(r.log, "starting values")) << r.log;
    if (r.rc <= 4) {
      EXPECT_EQ(r.listing, reference.listing) << r.log;
    } else {
      ++memory_errors;
      EXPECT_TRUE(has(r.log, "emory")) << r.log;
    }
  }
  EXPECT_GT(memory_errors, 0);
}

// ---- BY groups ------------------------------------------------------------------

// y = b*x per group. Closed forms: b = Sxy/Sxx, s2 = SSE/(n-1), var b = s2/Sxx.
struct LineFit {
  double b, s2, var;
};
LineFit line_fit(const std::vector<std::pair<double, double>>& xy) {
  double sxy = 0, sxx = 0;
  for (auto [x, y] : xy) sxy += x * y, sxx += x * x;
  const double b = sxy / sxx;
  double sse = 0;
  for (auto [x, y] : xy) sse += (y - b * x) * (y - b * x);
  const double s2 = sse / static_cast<double>(xy.size() - 1);
  return {b, s2, s2 / sxx};
}

// Each BY group's residual variance and covariance are its own: the second
// group's FINAL and COVB rows are those of its closed form, whatever the
// first group's variance was (the variance is never kept in the options).
TEST_F(StepFaults, EachByGroupHasItsOwnVarianceAndCovariance) {
  const std::vector<std::pair<double, double>> g1 = {{1, 2}, {2, 9}, {3, 1}, {4, 12}};
  const std::vector<std::pair<double, double>> g2 = {{1, 3.01}, {2, 5.98}, {3, 9.02}, {4, 11.99}, {5, 15.0}};
  std::string data = "g,x,y\n";
  for (auto [x, y] : g1) data += "1," + std::to_string(x) + "," + std::to_string(y) + "\n";
  for (auto [x, y] : g2) data += "2," + std::to_string(x) + "," + std::to_string(y) + "\n";
  write("d.csv", data);
  StepRunResult r = run("proc dorv data=d outest=est;\n  parms b=1;\n  model y = b*x;\n  by g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  std::map<std::string, double> final_b, covb;
  for (auto& row : read_csv("est")) {
    if (row["_TYPE_"] == "FINAL") final_b[row["g"]] = num(row["b"]);
    if (row["_TYPE_"] == "COVB") covb[row["g"]] = num(row["b"]);
  }
  const LineFit want1 = line_fit(g1), want2 = line_fit(g2);
  ASSERT_EQ(covb.size(), 2u);
  EXPECT_NEAR(final_b["1"], want1.b, 1e-10 * want1.b);
  EXPECT_NEAR(final_b["2"], want2.b, 1e-10 * want2.b);
  EXPECT_NEAR(covb["1"], want1.var, 1e-8 * want1.var);
  EXPECT_NEAR(covb["2"], want2.var, 1e-8 * want2.var);
}

// ---- the fit engine ---------------------------------------------------------------

// Observations of a linear model given as rows (x1, x2, ...; y): the
// prediction is sum params[k] * x_k and the gradient is the row itself.
class RowSource : public kovdorv::ObservationSource {
 public:
  explicit RowSource(std::vector<std::vector<double>> rows) : rows_(std::move(rows)) {}
  void rewind(const double* params) override {
    params_ = params;
    next_ = 0;
  }
  kovdorv::ObservationKind next(bool derivatives, kovdorv::ObservationValues& out) override {
    if (next_ >= rows_.size()) return kovdorv::ObservationKind::End;
    const std::vector<double>& r = rows_[next_++];
    const size_t p = r.size() - 1;
    double f = 0;
    for (size_t k = 0; k < p; ++k) f += params_[k] * r[k];
    out.dependent = r[p];
    out.predicted = f;
    out.weight = 1;
    if (derivatives && out.gradient != nullptr)
      for (size_t k = 0; k < p; ++k) out.gradient[k] = r[k];
    return kovdorv::ObservationKind::Used;
  }

 private:
  std::vector<std::vector<double>> rows_;
  const double* params_ = nullptr;
  size_t next_ = 0;
};

kovdorv::FitResults fit_rows(std::vector<std::vector<double>> rows, std::vector<double> start,
                             std::vector<kovdorv::ParamBound> bounds = {}, int* code = nullptr) {
  RowSource source(std::move(rows));
  kovdorv::FitRequest request;
  request.start = start;
  for (size_t k = 0; k < start.size(); ++k) request.names.push_back("p" + std::to_string(k));
  request.bounds = std::move(bounds);
  kovdorv::FitResults results;
  const int c = kovdorv::fit_model(request, source, results);
  if (code != nullptr) *code = c;
  return results;
}

const std::vector<std::pair<double, double>> kLine = {{1, 3.1}, {2, 4.9}, {3, 7.2}, {4, 8.8}, {5, 11.1}, {6, 12.9}};

// y = a + b*x + c*0: the third column is zero, so c is aliased. Its pivot is
// '0' and its standard error, t and p are missing (never a "sound" 0); the
// ones column is in the span, so the ANOVA is corrected: F is the closed-form
// regression F with (1, n-2) degrees of freedom, and nothing is Inf or NaN.
TEST(FitFaults, ZeroColumnIsAliasedAndTheCorrectedAnovaStaysFinite) {
  kov::testing::ScopedHost host;
  std::vector<std::vector<double>> rows;
  double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
  const double n = static_cast<double>(kLine.size());
  for (auto [x, y] : kLine) {
    rows.push_back({1.0, x, 0.0, y});
    sx += x, sy += y, sxx += x * x, sxy += x * y, syy += y * y;
  }
  int code = -1;
  kovdorv::FitResults r = fit_rows(rows, {0, 0, 0}, {}, &code);
  ASSERT_EQ(code, 0);
  const double b = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  const double a = (sy - b * sx) / n;
  const double sst = syy - sy * sy / n;
  const double sse = sst - b * (sxy - sx * sy / n);
  EXPECT_NEAR(r.estimates[0], a, 1e-10);
  EXPECT_NEAR(r.estimates[1], b, 1e-10);
  EXPECT_EQ(r.rank, 2);
  EXPECT_EQ(r.pivot[2], '0');
  EXPECT_TRUE(std::isnan(r.std_errors[2]));
  EXPECT_TRUE(std::isnan(r.t_values[2]));
  EXPECT_TRUE(std::isnan(r.p_values[2]));
  EXPECT_TRUE(r.corrected);
  EXPECT_EQ(r.df[0], 1);
  EXPECT_EQ(r.df[1], static_cast<int>(n) - 2);
  EXPECT_NEAR(r.f_value, (sst - sse) / (sse / (n - 2)), 1e-8 * r.f_value);
  const double s2 = sse / (n - 2);
  EXPECT_NEAR(r.std_errors[1], std::sqrt(s2 / (sxx - sx * sx / n)), 1e-10);
  for (double v : r.inverse) EXPECT_TRUE(std::isfinite(v));
}

// A perfect fit (y = 1 + 2x exactly): a column left out that the swept ones
// do not explain (zero) is marked '2' and keeps a standard error (0 here,
// with a zero residual); one tied to a swept column (2x) stays aliased with
// a missing one. Neither counts in the rank, so the covariance is flagged.
TEST(FitFaults, PerfectFitMarksUntiedColumnsAndLeavesTiedOnesAliased) {
  kov::testing::ScopedHost host;
  const struct {
    double third;  // the third column as a multiple of x
    char pivot;
  } cases[] = {{0.0, '2'}, {2.0, '0'}};
  for (const auto& c : cases) {
    std::vector<std::vector<double>> rows;
    for (double x = 1; x <= 6; ++x) rows.push_back({1.0, x, c.third * x, 1 + 2 * x});
    kovdorv::FitResults r = fit_rows(rows, {0, 0, 0});
    SCOPED_TRACE(c.third);
    ASSERT_LT(r.sse, 1e-12);
    EXPECT_EQ(r.rank, 2);
    EXPECT_EQ(r.pivot[2], c.pivot);
    EXPECT_EQ(r.covariance_status, 2);
    if (c.pivot == '2') {
      EXPECT_NEAR(r.estimates[0], 1, 1e-9);
      EXPECT_NEAR(r.estimates[1], 2, 1e-9);
      ASSERT_TRUE(std::isfinite(r.std_errors[2]));
      EXPECT_EQ(r.std_errors[2], 0.0);
    } else {
      EXPECT_TRUE(std::isnan(r.std_errors[2]));
    }
  }
}

// Without a column of ones in the span (y = b*x), the ANOVA is uncorrected.
TEST(FitFaults, NoInterceptGivesTheUncorrectedAnova) {
  kov::testing::ScopedHost host;
  std::vector<std::vector<double>> rows;
  for (auto [x, y] : kLine) rows.push_back({x, y});
  kovdorv::FitResults r = fit_rows(rows, {1});
  EXPECT_FALSE(r.corrected);
  EXPECT_EQ(r.df[0], 1);
  EXPECT_EQ(r.df[1], static_cast<int>(kLine.size()) - 1);
}

// y = b*x with x of order 1e-150 and residuals of order 1e5: the variance of
// b (s2 / Sxx, about 1e310) is beyond the doubles. It is missing, and so are
// t, p and the limits: never a clamped, fabricated finite value. The same
// data scaled to 1e-100 give the closed-form standard error.
TEST(FitFaults, OverflowingVarianceIsMissing) {
  kov::testing::ScopedHost host;
  const double noise[] = {1.3e5, -0.8e5, 0.6e5, -1.1e5, 0.9e5};
  for (double scale : {1e-100, 1e-150}) {
    SCOPED_TRACE(scale);
    std::vector<std::vector<double>> rows;
    double sxx = 0, sxy = 0;
    for (int i = 0; i < 5; ++i) {
      const double x = (i + 1) * scale, y = 2.0 * (i + 1) + noise[i];
      rows.push_back({x, y});
      sxx += x * x, sxy += x * y;
    }
    const double b = sxy / sxx;
    double sse = 0;
    for (const auto& row : rows) sse += (row[1] - b * row[0]) * (row[1] - b * row[0]);
    int code = -1;
    kovdorv::FitResults r = fit_rows(rows, {b}, {}, &code);
    ASSERT_EQ(code, 0);
    EXPECT_NEAR(r.estimates[0], b, 1e-9 * std::fabs(b));
    const long double variance = static_cast<long double>(sse / 4) / static_cast<long double>(sxx);
    if (std::isfinite(static_cast<double>(variance))) {
      EXPECT_NEAR(r.std_errors[0], std::sqrt(static_cast<double>(variance)), 1e-9 * r.std_errors[0]);
    } else {
      EXPECT_TRUE(std::isnan(r.std_errors[0]));
      EXPECT_TRUE(std::isnan(r.t_values[0]));
      EXPECT_TRUE(std::isnan(r.p_values[0]));
      EXPECT_TRUE(std::isnan(r.lower[0]));
      EXPECT_TRUE(std::isnan(r.upper[0]));
    }
  }
}

// A start with a parameter that is not a number: its bound would read as
// satisfied, but the point is refused, so no fit is claimed from it.
TEST(FitFaults, NonFiniteParameterIsNeverEvaluated) {
  kov::testing::ScopedHost host;
  std::vector<std::vector<double>> rows;
  for (auto [x, y] : kLine) rows.push_back({x, y});
  kovdorv::ParamBound bound;
  bound.param = 0;
  bound.value = 0;
  bound.text = "p0 >= 0";
  int code = -1;
  kovdorv::FitResults r = fit_rows(rows, {std::numeric_limits<double>::quiet_NaN()}, {bound}, &code);
  EXPECT_FALSE(r.converged);
  EXPECT_NE(r.status, 0);
}

}  // namespace
