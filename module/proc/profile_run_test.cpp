// PROFILE through whole steps on the real host and refit engine: the rows of
// the profile data set against R (testdata/profile/make_profile_fixture.R,
// output decay_profile.csv), the base refit against the main fit, the same
// rows with 1, 2 and 8 threads, grids, unused observations, BOUNDS in the
// refits, and the models and requests PROFILE refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/abi/record_store.h"
#include "platform/ext/record_store.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using Row = std::map<std::string, std::string>;

class Profile : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    std::ifstream in(kTestdata / "decay.csv");
    std::stringstream ss;
    ss << in.rdbuf();
    data_ = ss.str();
    write("decay.csv", data_);
  }

  std::string file_text(const std::string& name) {
    std::ifstream in(dir_ / (name + ".csv"));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The rows of a profile of b under `bounds a <= 3` against R.
  void expect_bounded_profile(const std::string& step);

  static inline const std::filesystem::path kTestdata =
      std::filesystem::path(__FILE__).parent_path() / "testdata/profile";
  std::string data_;
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  const auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

double num(const std::string& text) {
  const std::string s = trim(text);
  return s == "." || s.empty() || s == "NA" ? NAN : std::stod(s);
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::vector<Row> of_type(const std::vector<Row>& rows, const std::string& type, const std::string& parameter = "") {
  std::vector<Row> out;
  for (const Row& r : rows)
    if (trim(r.at("_TYPE_")) == type && (parameter.empty() || trim(r.at("_PROF_PARM_")) == parameter)) out.push_back(r);
  return out;
}

void expect_rel(double value, double expected, double tol, const std::string& what) {
  EXPECT_NEAR(value, expected, tol * std::fabs(expected)) << what;
}

std::string step(const std::string& options, const std::string& profile, const std::string& extra = "") {
  return "proc dorv data=decay outest=est converge=1e-6 " + options + ";\n  parms a=2.5 b=0.5 c=0.3;\n" + extra +
         "  model y = a*exp(-b*x)+c;\n  profile " + profile + ";\nrun;\n";
}

TEST_F(Profile, RowsAgreeWithTheReferenceRefits) {
  // The reference: columns type, parameter, point, lstat, a, b, c, sse.
  std::vector<Row> ref;
  {
    std::ifstream in(kTestdata / "decay_profile.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      Row r;
      for (const char* k : {"type", "parameter", "point", "lstat", "a", "b", "c", "sse"}) std::getline(ss, r[k], ',');
      ref.push_back(r);
    }
  }
  ASSERT_EQ(ref.size(), 40u);
  StepRunResult r = run(step("", "b a / range=-2 to 2 by 0.5 all profdata=prof"));
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::vector<Row> rows = read_csv("prof");
  const std::vector<Row> est = read_csv("est");
  ASSERT_EQ(rows.size(), 1u + 9 + 9 + 20) << r.log;

  // The base refit reproduces the main fit: its SSE to 1e-12, its estimates
  // to the fit's own convergence; both agree with the reference fit.
  const Row& base = rows[0];
  EXPECT_EQ(trim(base.at("_TYPE_")), "REF");
  const Row* final_row = nullptr;
  for (const Row& e : est)
    if (trim(e.at("_TYPE_")) == "FINAL") final_row = &e;
  ASSERT_NE(final_row, nullptr);
  expect_rel(num(base.at("_SSE_")), num(final_row->at("_SSE_")), 1e-12, "base SSE");
  expect_rel(num(base.at("_SSE_")), num(ref[0].at("sse")), 1e-12, "SSE");
  for (const char* p : {"a", "b", "c"}) {
    expect_rel(num(base.at(p)), num(final_row->at(p)), 1e-9, std::string("base ") + p);
    expect_rel(num(base.at(p)), num(ref[0].at(p)), 1e-9, p);
  }

  // Profile rows: the parameter held at the grid point, the others refitted.
  for (const char* parameter : {"b", "a"}) {
    const std::vector<Row> prof = of_type(rows, "PROF", parameter);
    std::vector<Row> want;
    for (const Row& w : ref)
      if (w.at("type") == "PROF" && w.at("parameter") == parameter) want.push_back(w);
    ASSERT_EQ(prof.size(), 9u);
    ASSERT_EQ(want.size(), 9u);
    for (size_t t = 0; t < 9; ++t) {
      const std::string at = std::string(parameter) + " point " + std::to_string(t);
      EXPECT_EQ(num(prof[t].at("_WSTAT_")), -2 + 0.5 * static_cast<double>(t)) << at;
      EXPECT_NEAR(num(prof[t].at("_LSTAT_")), num(want[t].at("lstat")), 1e-6) << at;
      for (const char* p : {"a", "b", "c"}) expect_rel(num(prof[t].at(p)), num(want[t].at(p)), 1e-7, at + " " + p);
      expect_rel(num(prof[t].at("_SSE_")), num(want[t].at("sse")), 1e-7, at + " SSE");
      EXPECT_TRUE(std::isnan(num(prof[t].at("_OBS_INF_MEAS_"))));
    }
    // The held value is exactly estimate + point x standard error: equally
    // spaced up to the last bit of the arithmetic.
    const double step_b = num(prof[1].at(parameter)) - num(prof[0].at(parameter));
    for (size_t t = 1; t < 9; ++t)
      EXPECT_NEAR(num(prof[t].at(parameter)) - num(prof[t - 1].at(parameter)), step_b, 1e-14) << parameter;
  }

  // Jackknife rows: observation i left out.
  const std::vector<Row> jack = of_type(rows, "JACK");
  ASSERT_EQ(jack.size(), 20u);
  for (size_t i = 0; i < 20; ++i) {
    const Row& w = ref[20 + i];
    ASSERT_EQ(w.at("type"), "JACK");
    EXPECT_EQ(num(jack[i].at("_OBS_INF_MEAS_")), static_cast<double>(i + 1));
    for (const char* p : {"a", "b", "c"})
      expect_rel(num(jack[i].at(p)), num(w.at(p)), 1e-7, "jackknife " + std::to_string(i) + " " + p);
    expect_rel(num(jack[i].at("_SSE_")), num(w.at("sse")), 1e-9, "jackknife SSE");
  }

  // The data set's labels: the left-out observation, the profile t and the
  // Wald t statistics.
  const nlohmann::json meta = nlohmann::json::parse(std::ifstream(dir_ / "prof.meta.json"));
  std::map<std::string, std::string> labels;
  for (const nlohmann::json& v : meta.at("variables")) labels[v.at("name")] = v.value("label", std::string());
  EXPECT_EQ(labels.at("_OBS_INF_MEAS_"), "Observation Left Out");
  EXPECT_EQ(labels.at("_LSTAT_"), "Profile t Statistic");
  EXPECT_EQ(labels.at("_WSTAT_"), "Wald t Statistic");
}

TEST_F(Profile, SameRowsWithOneTwoAndEightThreads) {
  std::string first;
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    StepRunResult r = run(step("nthreads=" + std::to_string(threads), "/ range=-1 to 1 by 0.5 all profdata=prof"));
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::string text = file_text("prof");
    ASSERT_FALSE(text.empty());
    if (first.empty()) first = text;
    else EXPECT_EQ(text, first);
  }
}

// A record store extension that makes no service (`no_service`), or a
// service that makes no store.
struct BrokenStores {
  static inline decltype(kovdorv::RecordStoreExtension::create_service) create = nullptr;
  static void install(kov::Runtime& rt, bool no_service) {
    rt.host().extensions().add("qzoul", [no_service]() -> kovdorv::HostExtension* {
      auto* e = static_cast<kovdorv::RecordStoreExtension*>(kov::make_record_store_extension());
      create = e->create_service;
      if (no_service) {
        e->create_service = [](kovdorv::RecordStoreExtension*, std::int64_t) -> kovdorv::RecordStoreService* {
          return nullptr;
        };
      } else {
        e->create_service = [](kovdorv::RecordStoreExtension* self, std::int64_t zero) {
          kovdorv::RecordStoreService* service = create(self, zero);
          service->create_store = [](kovdorv::RecordStoreService*, std::int64_t,
                                     const kovdorv::RecordStoreDescription*) -> kovdorv::RecordStore* {
            return nullptr;
          };
          return service;
        };
      }
      return e;
    });
  }
};

// Records of the group that cannot be stored end PROFILE as a failed refit
// does: that it cannot refit the model, with return code 1012; without the
// record service it first says that it cannot run. The fit's results stand.
TEST_F(Profile, RecordsThatCannotBeStoredEndItAsAFailedRefit) {
  for (const bool no_service : {true, false}) {
    SCOPED_TRACE(no_service ? "no record service" : "no record store");
    prepare_ = [no_service](kov::Runtime& rt) { BrokenStores::install(rt, no_service); };
    const StepRunResult r = run(step("", "b / range=-1 to 1 by 1 profdata=prof"));
    EXPECT_EQ(r.rc, 1012) << r.log;
    EXPECT_EQ(has(r.log, "ERROR: PROFILE or BOOTSTRAP cannot run: memory or a record store it needs is not available."),
              no_service)
        << r.log;
    EXPECT_TRUE(has(r.log,
                    "ERROR: PROFILE or BOOTSTRAP cannot refit the model: the observations of the BY group could not "
                    "be stored for the refits."))
        << r.log;
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
    EXPECT_TRUE(of_type(read_csv("prof"), "PROF", "b").empty());
  }
}

TEST_F(Profile, GridsAndTheirErrors) {
  struct Case {
    const char* range;
    int rc;
    size_t rows;  // PROF rows of b
    const char* message;
  } cases[] = {
      {"range=0 to 1 by 0.3", 0, 4, nullptr},
      {"range=-2 to 2 by 0.5", 0, 9, nullptr},
      {"range=2 to -2 by 0.5", 1012, 0,
       "ERROR: PROFILE or BOOTSTRAP cannot refit the model: the PROFILE grid of b from 2 to -2 by 0.5 has no points."},
      // Refused before its tasks are made, naming the limit.
      {"range=0 to 1000000 by 1", 1012, 0,
       "ERROR: PROFILE or BOOTSTRAP cannot refit the model: the PROFILE grid of b from 0 to 1e+06 by 1 has 1000001 "
       "points, more than the 1000000 that PROFILE refits for one parameter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    std::filesystem::remove(dir_ / "prof.csv");
    StepRunResult r = run(step("", std::string("b / ") + c.range + " profdata=prof"));
    EXPECT_EQ(r.rc, c.rc) << r.log;
    const std::vector<Row> rows = read_csv("prof");
    EXPECT_EQ(of_type(rows, "PROF", "b").size(), c.rows);
    if (c.message != nullptr) {
      EXPECT_TRUE(has(r.log, c.message)) << r.log;
    }
    // The fit's own results stand either way.
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
  }
}

// Refits that fail (the program gives no prediction once b passes 0.713,
// a quarter standard error above its estimate 0.70878) are counted in the
// log, a warning with return code 4 when half of the grid or more failed;
// their rows keep the grid point and have a missing SSE and statistics.
TEST_F(Profile, FailedRefitsAreCountedAndTheirRowsMarked) {
  const struct {
    const char* range;
    int rc;
    const char* message;
    std::size_t rows;
  } cases[] = {
      {"range=-2 to 2 by 0.5", 0, "NOTE: PROFILE: 4 of 9 refits of the profile of b failed;", 9},
      {"range=0 to 2 by 0.5", 4, "WARNING: PROFILE: 4 of 5 refits of the profile of b failed;", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    StepRunResult r = run(std::string("proc dorv data=decay converge=1e-6;\n  parms a=2.5 b=0.5 c=0.3;\n") +
                          "  if b > 0.713 then m = .; else m = 0;\n  model y = a*exp(-b*x)+c+m;\n  profile b / " +
                          c.range + " profdata=prof;\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
    const std::vector<Row> rows = of_type(read_csv("prof"), "PROF", "b");
    ASSERT_EQ(rows.size(), c.rows);
    int failed = 0;
    for (const Row& row : rows) {
      if (num(row.at("b")) <= 0.713) {
        EXPECT_TRUE(std::isfinite(num(row.at("_SSE_"))));
        continue;
      }
      ++failed;
      EXPECT_TRUE(std::isnan(num(row.at("_SSE_"))));
      EXPECT_TRUE(std::isnan(num(row.at("_LSTAT_"))));
      EXPECT_TRUE(std::isnan(num(row.at("_WSTAT_"))));
    }
    EXPECT_EQ(failed, 4);
  }
}

TEST_F(Profile, UnusedObservationsKeepTheirNumbers) {
  // Observations 3 and 7 have no dependent value.
  std::stringstream in(data_), out;
  std::string line;
  for (int i = 0; std::getline(in, line); ++i)
    out << (i == 3 || i == 7 ? line.substr(0, line.find(',')) + ",." : line) << "\n";
  write("decay.csv", out.str());
  StepRunResult r = run(step("", "a / jackknife profdata=prof"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(has(r.log, "PROFILE: 2 observations were read but not used.")) << r.log;
  const std::vector<Row> jack = of_type(read_csv("prof"), "JACK");
  std::vector<double> numbers;
  for (const Row& j : jack) numbers.push_back(num(j.at("_OBS_INF_MEAS_")));
  std::vector<double> want;
  for (int i = 1; i <= 20; ++i)
    if (i != 3 && i != 7) want.push_back(i);
  EXPECT_EQ(numbers, want);
  EXPECT_TRUE(of_type(read_csv("prof"), "PROF").empty());  // JACKKNIFE alone: no profile
}

// a <= 3 is active at the fit (a would be 3.0119). Every refit keeps the
// bound and converges: the base refit, every jackknife refit (also those
// whose first step points out of the bound) and every profile refit (at -1
// standard error the refit once crept towards the bound without reaching it
// and ended at the iteration limit). The profile rows agree with R
// (testdata/profile/make_profile_fixture.R, decay_profile_bounded.csv). With
// few iterations allowed (a fit started near the answer), refits that start
// inside the bound end short of it; they converge when run again with the
// bound held.
TEST_F(Profile, RefitsKeepTheBounds) {
  const std::string request = "b / range=-1 to 1 by 0.5 all profdata=prof";
  const struct {
    const char* name;
    std::string step;
  } cases[] = {
      {"default iterations", step("", request, "  bounds a <= 3;\n")},
      {"MAXITER=6",
       "proc dorv data=decay outest=est converge=1e-6 maxiter=6;\n  parms a=3 b=0.7 c=0.5;\n"
       "  bounds a <= 3;\n  model y = a*exp(-b*x)+c;\n  profile " +
           request + ";\nrun;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_bounded_profile(c.step);
  }
}

// A parameter that a bound holds has no standard error and no profile: the
// log names it and the bound, and the other parameters are profiled.
TEST_F(Profile, ParameterHeldByABoundIsNamed) {
  StepRunResult r = run(step("", "a b / range=-1 to 1 by 0.5 profdata=prof", "  bounds a <= 3;\n"));
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(has(r.log, "NOTE: PROFILE: a is not profiled: the bound a <= 3 holds it.")) << r.log;
  const std::vector<Row> rows = read_csv("prof");
  EXPECT_TRUE(of_type(rows, "PROF", "a").empty());
  EXPECT_EQ(of_type(rows, "PROF", "b").size(), 5u);
}

void Profile::expect_bounded_profile(const std::string& text) {
  StepRunResult r = run(text);
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::vector<Row> rows = read_csv("prof");
  ASSERT_EQ(rows.size(), 1u + 5 + 20);
  // The bound holds to the optimiser's feasibility tolerance, and the base
  // refit stays on it.
  EXPECT_NEAR(num(rows[0].at("a")), 3.0, 1e-9);
  for (const Row& row : rows) {
    EXPECT_LE(num(row.at("a")), 3.0 + 1e-9) << row.at("_TYPE_");
    EXPECT_FALSE(std::isnan(num(row.at("_SSE_")))) << row.at("_TYPE_") << " " << row.at("_OBS_INF_MEAS_");
  }
  // R: columns point, a, b, c, sse.
  std::vector<Row> want;
  {
    std::ifstream in(kTestdata / "decay_profile_bounded.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      Row w;
      for (const char* k : {"point", "a", "b", "c", "sse"}) std::getline(ss, w[k], ',');
      want.push_back(w);
    }
  }
  const std::vector<Row> prof = of_type(rows, "PROF", "b");
  ASSERT_EQ(prof.size(), 5u);
  ASSERT_EQ(want.size(), 5u);
  for (std::size_t t = 0; t < 5; ++t) {
    const std::string at = "point " + trim(want[t].at("point"));
    EXPECT_EQ(num(prof[t].at("_WSTAT_")), num(want[t].at("point"))) << at;
    for (const char* p : {"a", "b", "c"}) expect_rel(num(prof[t].at(p)), num(want[t].at(p)), 1e-7, at + " " + p);
    expect_rel(num(prof[t].at("_SSE_")), num(want[t].at("sse")), 1e-7, at + " SSE");
  }
}

// The refits keep MAXITER=, 0 included: from the fit's estimates each
// refit evaluates its start and stops. Only the profile point at the
// estimates already meets the criterion; the refit shifted off them, the
// other grid points, every jackknife refit and every bootstrap sample do
// not, and are counted as failed (no intervals said to be computed).
TEST_F(Profile, RefitsKeepMaxiterZero) {
  StepRunResult r =
      run("proc dorv data=decay maxiter=0 converge=1e-6;\n"
          "  parms a=3.0119187059208268 b=0.7087812386175932 c=0.5051447596534537;\n"
          "  model y = a*exp(-b*x)+c;\n  profile b / range=-1 to 1 by 1 all profdata=prof;\n"
          "  bootstrap / seed=1 bootdata=boot;\nrun;\n");
  ASSERT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(has(r.log, "NOTE: Convergence criterion met.")) << r.log;
  const std::vector<Row> rows = read_csv("prof");
  ASSERT_EQ(rows.size(), 1u + 3 + 20);
  EXPECT_TRUE(std::isnan(num(rows[0].at("_SSE_"))));
  const std::vector<Row> prof = of_type(rows, "PROF", "b");
  ASSERT_EQ(prof.size(), 3u);
  EXPECT_TRUE(std::isnan(num(prof[0].at("_SSE_"))));
  EXPECT_NEAR(num(prof[1].at("_SSE_")), 0.025047731144093734, 1e-15);
  EXPECT_EQ(num(prof[1].at("b")), 0.7087812386175932);
  EXPECT_TRUE(std::isnan(num(prof[2].at("_SSE_"))));
  for (const Row& j : of_type(rows, "JACK")) EXPECT_TRUE(std::isnan(num(j.at("_SSE_")))) << j.at("_OBS_INF_MEAS_");
  EXPECT_TRUE(has(r.log, "WARNING: PROFILE: 2 of 3 refits of the profile of b failed")) << r.log;
  EXPECT_TRUE(has(r.log, "WARNING: PROFILE: 20 of 20 refits of the jackknife failed")) << r.log;
  EXPECT_TRUE(has(r.log, "WARNING: BOOTSTRAP: none of the 1000 bootstrap samples could be refitted")) << r.log;
  EXPECT_FALSE(has(r.log, "Bootstrap confidence intervals are computed")) << r.log;
  for (const Row& b : read_csv("boot")) EXPECT_TRUE(std::isnan(num(b.at("_SSE_")))) << b.at("_BOOT_INDEX_");
}

// Without PROFDATA= and without graphics PROFILE still runs its refits: the
// log has its notes (observations read but not used, a base refit that
// moved an estimate by more than 5%) and nothing else is written.
TEST_F(Profile, WithoutProfdataOrGraphicsTheRefitsRunForTheirNotes) {
  // A line with two missing y; a loose criterion under steepest descent
  // stops the fit short, and the base refit goes on from there.
  write("line.csv", std::string(kovdorv::testing::kLine) + "6,\n7,\n");
  const StepRunResult r =
      run("proc dorv data=line method=gradient converge=0.05;\n  parms a=0 b=1;\n  model y = a + b*x;\n"
          "  profile a / range=-1 to 1 by 1 all;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(has(r.log, "NOTE: PROFILE: 2 observations were read but not used.")) << r.log;
  EXPECT_TRUE(has(r.log, "moved an estimate by more than 5%")) << r.log;
  EXPECT_FALSE(has(r.log, "PROFILE is skipped")) << r.log;
  EXPECT_FALSE(has(r.log, "PROFDATA=")) << r.log;
}

TEST_F(Profile, RequestsAndModelsItRefuses) {
  struct Case {
    const char* name;
    std::string step;
    int rc;
    const char* message;
  } cases[] = {
      {"a model with its own loss", step("", "b / profdata=prof", "  _loss_ = (y - (a*exp(-b*x)+c))**2;\n"), 1012,
       "PROFILE is not available for a model with _LOSS_"},
      {"a name that is not a parameter: a warning", step("", "x b / range=0 to 0 by 1 profdata=prof"), 4,
       "x in PROFILE is not a parameter; it is ignored."},
      {"no name that is a parameter: an error", step("", "x z / profdata=prof"), 1016,
       "ERROR: PROFILE or BOOTSTRAP cannot run: no name in PROFILE is a parameter of the model."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "prof.csv");
    StepRunResult r = run(c.step);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
  }
}

}  // namespace
