// BOOTSTRAP through whole steps: the BOOT data set and the bootstrap
// columns and matrices against base R computed from that same data set
// (testdata/bootstrap_puromycin.R); SEED= reproducibility across runs,
// thread counts and BY groups; the number of samples; refusals by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/abi/record_store.h"
#include "module/host/code_paths.h"
#include "module/proc/bootstrap_run.h"
#include "platform/ext/record_store.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using Bootstrap = kovdorv::testing::StepTest;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

const char* kPuromycin =
    "conc,rate\n0.02,76\n0.02,47\n0.06,97\n0.06,107\n0.11,123\n0.11,139\n0.22,159\n0.22,152\n0.56,191\n0.56,201\n"
    "1.10,207\n1.10,200\n";

std::string step(const std::string& options, const std::string& proc_options = "") {
  return "proc dorv data=puro" + proc_options +
         ";\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n  bootstrap / " + options + ";\nrun;\n";
}

// The BOOT rows as text lines (BY values, index, seed, SSE, estimates).
std::vector<std::string> boot_lines(const std::vector<std::map<std::string, std::string>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string line;
    for (const auto& [k, v] : r) line += k + "=" + v + " ";
    out.push_back(line);
  }
  return out;
}

TEST_F(Bootstrap, SeedReproducesTheSamplesAcrossRunsAndThreads) {
  write("puro.csv", kPuromycin);
  std::vector<std::vector<std::string>> runs;
  for (const char* threads : {" nthreads=1", " nthreads=8", " nthreads=8"}) {
    StepRunResult r = run(step("nsamples=1000 seed=123 bootdata=boot", threads));
    ASSERT_EQ(r.rc, 0) << r.log;
    runs.push_back(boot_lines(read_csv("boot")));
  }
  ASSERT_EQ(runs[0].size(), 1000u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[1], runs[2]);
  const auto rows = read_csv("boot");
  EXPECT_EQ(rows.front().at("_BOOT_INDEX_"), "1");
  EXPECT_EQ(rows.front().at("_SEED_"), "123");
  EXPECT_EQ(rows.back().at("_BOOT_INDEX_"), "1000");
  EXPECT_NE(rows.back().at("_SEED_"), "123");
}

// The group's run exists in a generic and an AVX2 build, chosen once per
// process. A child process whose host hands over the feature word 0 (as
// `kov --cpu-features 0` does) runs the generic build; it writes the same
// BOOT rows and the same listing (estimates, bootstrap limits, matrices) as
// this process, which runs the AVX2 build on a processor that has it.
TEST_F(Bootstrap, GenericAndWideBuildsGiveTheSameRowsAndIntervals) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string program = step("seed=5 bootdata=boot bootci(all) bootcov bootcorr");
  // Where the child leaves its output: this process's folder (the child,
  // which runs this test again up to the statement below, keeps the value
  // it inherited).
  ASSERT_EQ(setenv("KOV_BOOTSTRAP_BUILD_DIR", dir_.c_str(), 0), 0);
  EXPECT_EXIT(
      {
        write("puro.csv", kPuromycin);
        prepare_ = [](kov::Runtime& rt) {
          rt.host().set_cpu_feature_word(0);
          std::string error;
          rt.bind(&error);
        };
        const StepRunResult r = run(program);
        const std::filesystem::path out = std::getenv("KOV_BOOTSTRAP_BUILD_DIR");
        std::filesystem::copy_file(dir_ / "boot.csv", out / "generic_boot.csv");
        std::ofstream(out / "generic_listing.txt") << r.listing;
        TearDown();  // _Exit skips it
        std::_Exit(r.rc == 0 && std::string(kovdorv::bootstrap_build()) == "generic" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("KOV_BOOTSTRAP_BUILD_DIR");

  write("puro.csv", kPuromycin);
  const StepRunResult r = run(program);
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_STREQ(kovdorv::bootstrap_build(), kovdorv::use_wide_builds() ? "avx2" : "generic");
  if (kovdorv::processor_has_avx2()) {
    EXPECT_STREQ(kovdorv::bootstrap_build(), "avx2");
  }
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string boot = slurp(dir_ / "boot.csv");
  EXPECT_EQ(std::count(boot.begin(), boot.end(), '\n'), 1001);
  EXPECT_EQ(boot, slurp(dir_ / "generic_boot.csv"));
  EXPECT_TRUE(has(r.listing, "Bootstrap Correlation Matrix")) << r.listing;
  EXPECT_EQ(r.listing, slurp(dir_ / "generic_listing.txt"));
}

// Record stores that refuse every append after the first `limit`.
struct RefusingStores {
  static inline int appended = 0;
  static inline int limit = 0;
  static inline decltype(kovdorv::RecordStoreExtension::create_service) create = nullptr;
  static inline decltype(kovdorv::RecordStoreService::append) append = nullptr;
  static void install(kov::Runtime& rt, int after) {
    appended = 0;
    limit = after;
    rt.host().extensions().add("qzoul", []() -> kovdorv::HostExtension* {
      auto* e = static_cast<kovdorv::RecordStoreExtension*>(kov::make_record_store_extension());
      create = e->create_service;
      e->create_service = [](kovdorv::RecordStoreExtension* self, std::int64_t zero) {
        kovdorv::RecordStoreService* s = create(self, zero);
        append = s->append;
        s->append = [](kovdorv::RecordStoreService* svc, std::int64_t z, kovdorv::RecordStore* store,
                       const void* record) { return ++appended > limit ? 1 : append(svc, z, store, record); };
        return s;
      };
      return e;
    });
  }
};

// The result store refuses a row while the next batch is already queued in
// the engine: the memory exit ends the group's bootstrap (message 472, return
// code 1016), and the engine gives up the queued batch before its samples'
// buffers go; the step's other output stays.
TEST_F(Bootstrap, MemoryExitWithABatchQueuedStopsTheEngineFirst) {
  write("puro.csv", kPuromycin);
  prepare_ = [](kov::Runtime& rt) { RefusingStores::install(rt, 50); };
  const StepRunResult r = run(step("seed=3 bootdata=boot", " outest=est nthreads=2"));
  EXPECT_EQ(r.rc, 1016) << r.log;
  EXPECT_TRUE(has(r.log, "ERROR: Memory needed for the refits is not available.")) << r.log;
  EXPECT_TRUE(read_csv("boot").empty());
  EXPECT_FALSE(read_csv("est").empty());
}

// Two BY groups with the same data draw the same samples; each group's
// rows carry its BY value and sample numbers 1 ... B.
TEST_F(Bootstrap, EveryByGroupStartsFromTheSameSeed) {
  std::string data = "g,conc,rate\n";
  std::istringstream in(kPuromycin);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  for (const char* g : {"1", "2"})
    for (const std::string& l : lines) data += std::string(g) + "," + l + "\n";
  write("puro.csv", data);
  StepRunResult r =
      run("proc dorv data=puro;\n  by g;\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n"
          "  bootstrap / seed=7 bootdata=boot;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  auto rows = read_csv("boot");
  ASSERT_EQ(rows.size(), 2000u);
  for (std::size_t k = 0; k < 1000; ++k) {
    EXPECT_EQ(rows[k].at("g"), "1");
    EXPECT_EQ(rows[1000 + k].at("g"), "2");
    rows[1000 + k]["g"] = "1";
    ASSERT_EQ(rows[k], rows[1000 + k]) << k;
  }
}

TEST_F(Bootstrap, NumberOfSamples) {
  write("puro.csv", kPuromycin);
  const struct {
    const char* options;
    std::size_t rows;
    const char* note;
  } cases[] = {{"bootdata=boot", 1000, nullptr},
               {"nsamples=250 bootdata=boot", 1000, "1000 bootstrap samples will be drawn."},
               {"nsamples=2050 bootdata=boot", 2050, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    StepRunResult r = run(step(c.options));
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(read_csv("boot").size(), c.rows);
    EXPECT_EQ(has(r.log, "bootstrap samples will be drawn"), c.note != nullptr) << r.log;
    if (c.note != nullptr) {
      EXPECT_TRUE(has(r.log, c.note)) << r.log;
    }
  }
}

// Every refit fails (the program's prediction is missing wherever a
// sample's dependent value differs from the data): every BOOT row is in its
// place with missing values, a warning (return code 4) says that no sample
// could be refitted, and the bootstrap columns are missing, without a
// failure of the step.
TEST_F(Bootstrap, EverySampleFailing) {
  std::string data = "x,y,yc\n";
  for (int i = 1; i <= 8; ++i) {
    const std::string y = std::to_string(2 * i + (i % 3 == 0 ? 0.5 : -0.25));
    data += std::to_string(i) + "," + y + "," + y + "\n";
  }
  write("d.csv", data);
  StepRunResult r =
      run("proc dorv data=d;\n  parms b=1;\n  if y ne yc then chk = .; else chk = 0;\n  model y = b*x + chk;\n"
          "  bootstrap / nsamples=150 bootdata=boot bootci(all);\nrun;\n");
  EXPECT_EQ(r.rc, 4) << r.log;
  EXPECT_TRUE(has(r.log, "WARNING: BOOTSTRAP: none of the 1000 bootstrap samples could be refitted;")) << r.log;
  // No interval was computed, and the log does not say one was.
  EXPECT_FALSE(has(r.log, "Bootstrap confidence intervals are computed")) << r.log;
  const auto rows = read_csv("boot");
  ASSERT_EQ(rows.size(), 1000u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_EQ(rows[k].at("_BOOT_INDEX_"), std::to_string(k + 1));
    EXPECT_EQ(rows[k].at("_SSE_"), "");
    EXPECT_EQ(rows[k].at("b"), "");
  }
  // The columns are there, every value missing.
  EXPECT_TRUE(has(r.listing, "Bias-Corrected")) << r.listing;
  EXPECT_TRUE(
      has(r.listing, "1.9889705882  0.0244001398      1.9312734259     2.0466677506          .       .       ."))
      << r.listing;
}

// Weights the program computes from the dependent variable are computed
// from each sample's values in its refit, as the step computes them from
// the data. With a constant model every wild sample is one of the 2^3 that
// the two-point multipliers make of three observations, and its refit is
// the closed form d = sum(w* y*) / sum(w*) over the observations whose
// weight w* = w(y*) is positive (a sample value that makes it negative
// leaves that observation out), not the one with the fit's weights.
TEST_F(Bootstrap, WeightsFromTheDependentAreThoseOfEachSample) {
  const struct {
    const char* name;
    const char* program;
    double (*weight)(double);
    double y[3];
  } cases[] = {
      {"1/y^2", "  _weight_ = 1/(y*y);\n", [](double v) { return 1 / (v * v); }, {4, 5, 6}},
      {"y, some samples negative", "  _weight_ = y;\n", [](double v) { return v; }, {0.3, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = "x,y\n";
    for (int i = 0; i < 3; ++i) data += std::to_string(i + 1) + "," + std::to_string(c.y[i]) + "\n";
    write("d.csv", data);
    double sw = 0, swy = 0;
    for (double v : c.y) {
      sw += c.weight(v);
      swy += c.weight(v) * v;
    }
    const double d = swy / sw;
    // Every sample: y*_i = d + v_i r_i / sqrt(1 - h_i), h_i = w_i / sum w.
    std::vector<double> own, fixed;
    for (int k = 0; k < 8; ++k) {
      double s1 = 0, s2 = 0, f1 = 0;
      for (int i = 0; i < 3; ++i) {
        const double w = c.weight(c.y[i]);
        const double v = (k >> i & 1) != 0 ? 1.618033988749895 : -0.6180339887498949;
        const double ys = d + v * (c.y[i] - d) / std::sqrt(1 - w / sw);
        const double ws = c.weight(ys);
        if (ws > 0) {
          s1 += ws * ys;
          s2 += ws;
        }
        f1 += w * ys;
      }
      own.push_back(s1 / s2);
      fixed.push_back(f1 / sw);
    }
    const StepRunResult r = run(std::string("proc dorv data=d;\n  parms d=5;\n") + c.program +
                                "  model y = d;\n  bootstrap / seed=11 bootdata=boot;\nrun;\n");
    // A constant model's sum of squares is 0 up to rounding, which the fit may warn of.
    ASSERT_LE(r.rc, 4) << r.log;
    EXPECT_FALSE(has(r.log, "BOOTSTRAP:")) << r.log;
    const auto rows = read_csv("boot");
    ASSERT_EQ(rows.size(), 1000u);
    std::vector<int> seen(8, 0);
    for (const auto& row : rows) {
      const double got = std::stod(row.at("d"));
      int match = -1;
      for (int k = 0; k < 8; ++k)
        if (std::fabs(got - own[static_cast<std::size_t>(k)]) < 1e-9 * d) match = k;
      ASSERT_GE(match, 0) << "sample " << row.at("_BOOT_INDEX_") << ": d = " << got;
      // The fit's weights would give another value.
      EXPECT_GT(std::fabs(got - fixed[static_cast<std::size_t>(match)]), 1e-6);
      ++seen[static_cast<std::size_t>(match)];
    }
    for (int k = 0; k < 8; ++k) EXPECT_GT(seen[static_cast<std::size_t>(k)], 0) << k;
  }
}

// Samples whose refits fail (the program's prediction is missing once b
// leaves a band about the fit's 1.98897) are dropped: the log says how many
// and that dropping them can bias the statistics, in a note while at least
// half converged, else in a warning (return code 4).
TEST_F(Bootstrap, DroppedSamplesAreCountedWithTheirBias) {
  std::string data = "x,y\n";
  for (int i = 1; i <= 8; ++i)
    data += std::to_string(i) + "," + std::to_string(2 * i + (i % 3 == 0 ? 0.5 : -0.25)) + "\n";
  write("d.csv", data);
  const struct {
    const char* band;
    int rc;
    const char* message;
  } cases[] = {
      {"b > 1.99", 0,
       "NOTE: BOOTSTRAP: 431 of 1000 bootstrap samples could not be refitted and were dropped; the "
       "statistics use the others, and samples dropped for failing can bias them."},
      {"b > 1.9895 or b < 1.9885", 4,
       "WARNING: BOOTSTRAP: 985 of 1000 bootstrap samples could not be refitted and were dropped; the statistics rest "
       "on the 15 others only, and samples dropped for failing can bias them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.band);
    StepRunResult r =
        run(std::string("proc dorv data=d;\n  parms b=1.989;\n  if ") + c.band +
            " then chk = .; else chk = 0;\n  model y = b*x + chk;\n  bootstrap / nsamples=150 seed=5;\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
  }
}

// The tangent-scaled and wild samples run through the step and keep the
// estimates near the fit's (the statistics themselves are checked above).
TEST_F(Bootstrap, TangentAndWildResampling) {
  write("puro.csv", kPuromycin);
  // The fits' vmax: 212.68 unweighted, 190.8 with the weights 1/conc.
  const struct {
    const char* name;
    std::string step;
    double centre;
  } cases[] = {
      {"TAN", step("seed=5 bootdata=boot dgp=residual(tan)"), 212.7},
      {"RAW", step("seed=5 bootdata=boot dgp=res(raw)"), 212.7},
      {"WILD",
       "proc dorv data=puro;\n  parms vmax=200 k=0.05;\n  _weight_ = 1/conc;\n"
       "  model rate = vmax*conc/(k + conc);\n  bootstrap / seed=5 bootdata=boot;\nrun;\n",
       190.8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r = run(c.step);
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto rows = read_csv("boot");
    ASSERT_EQ(rows.size(), 1000u);
    double sum = 0;
    int converged = 0;
    for (const auto& row : rows)
      if (row.at("vmax") != ".") {
        sum += std::stod(row.at("vmax"));
        ++converged;
      }
    ASSERT_GT(converged, 900);
    EXPECT_NEAR(sum / converged, c.centre, 3.0);
  }
}

// A program that assigns the dependent variable, or keeps values from one
// observation to the next (RETAIN, CONTROL), is refitted: the bootstrap
// runs and its columns are shown (refit_program_test.cpp checks its rows).
TEST_F(Bootstrap, ProgramsThatComputeOrCarryValuesAreRefitted) {
  write("puro.csv", kPuromycin);
  const struct {
    const char* name;
    std::string step;
  } cases[] = {
      {"computed dependent",
       "proc dorv data=puro;\n  parms vmax=200 k=0.05;\n  rate = rate + 0;\n  model rate = vmax*conc/(k + conc);\n"
       "  bootstrap / bootdata=boot;\nrun;\n"},
      {"RETAIN",
       "proc dorv data=puro;\n  parms vmax=200 k=0.05;\n  retain s 0;\n  s = s + 1;\n"
       "  model rate = vmax*conc/(k + conc);\n  bootstrap / bootdata=boot;\nrun;\n"},
      {"CONTROL",
       "proc dorv data=puro;\n  parms vmax=200 k=0.05;\n  control s;\n  s = sum(s, 1);\n"
       "  model rate = vmax*conc/(k + conc);\n  bootstrap / bootdata=boot;\nrun;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r = run(c.step);
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_TRUE(has(r.listing, "Bias-Corrected")) << r.listing;
    const auto rows = read_csv("boot");
    ASSERT_EQ(rows.size(), 1000u);
    int converged = 0;
    for (const auto& row : rows) converged += row.at("vmax") != "." ? 1 : 0;
    EXPECT_GT(converged, 900);
  }
}

}  // namespace

namespace {

// The statistics of the parameter estimates and the matrices equal base R
// on the BOOT data set the step wrote (testdata/bootstrap_puromycin.R reads
// the committed copy of that data set; the test first checks the step still
// writes it).
class BootstrapAgainstR : public Bootstrap {
 protected:
  void SetUp() override {
    Bootstrap::SetUp();
    want_json_ = true;
  }
};

std::map<std::string, std::vector<double>> read_r_output(const std::string& path) {
  std::map<std::string, std::vector<double>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    s >> key;
    for (std::string cell; s >> cell;) out[key].push_back(cell == "NA" ? NAN : std::stod(cell));
  }
  return out;
}

TEST_F(BootstrapAgainstR, StatisticsEqualBaseROnTheBootDataSet) {
  write("puro.csv", kPuromycin);
  StepRunResult r = run(step("seed=123 bootdata=boot bootci(all) bootcov bootcorr"));
  ASSERT_EQ(r.rc, 0) << r.log;
  std::ifstream produced(dir_ / "boot.csv"), committed("testdata/bootstrap_puromycin_boot.csv");
  std::stringstream a, b;
  a << produced.rdbuf();
  b << committed.rdbuf();
  if (const char* out = std::getenv("KOV_WRITE_BOOTSTRAP_FIXTURE")) {
    std::ofstream(std::string(out) + "/bootstrap_puromycin_boot.csv") << a.str();
    std::ofstream(std::string(out) + "/bootstrap_puromycin.json") << r.json;
  }
  ASSERT_EQ(a.str(), b.str());

  const auto want = read_r_output("testdata/bootstrap_puromycin_R.txt");
  ASSERT_EQ(want.at("converged").at(0), 1000);
  auto close = [](double got, double expect, const std::string& what) {
    EXPECT_NEAR(got, expect, 1e-10 * std::max(1.0, std::fabs(expect))) << what;
  };
  bool estimates = false, cov = false, corr = false;
  for (const auto& st : nlohmann::json::parse(r.json))
    for (const auto& item : st.at("items")) {
      const std::string name = item.value("name", "");
      if (name == "ParameterEstimates") {
        estimates = true;
        std::vector<std::string> cols;
        for (const auto& c : item.at("columns")) cols.push_back(c.at("name").get<std::string>());
        for (const char* column :
             {"BootStdDev", "BCLowerCL", "BCUpperCL", "PercLowerCL", "percUpperCL", "NormalLowerCL", "NormalUpperCL"}) {
          const auto at = std::find(cols.begin(), cols.end(), column) - cols.begin();
          ASSERT_LT(at, static_cast<std::ptrdiff_t>(cols.size())) << column;
          for (std::size_t row = 0; row < 2; ++row)
            close(item.at("rows").at(row).at(at).get<double>(), want.at(column).at(row), column);
        }
      } else if (name == "BootstrapCov" || name == "BootstrapCorr") {
        (name == "BootstrapCov" ? cov : corr) = true;
        for (std::size_t i = 0; i < 2; ++i)
          for (std::size_t j = 0; j < 2; ++j)
            close(item.at("values").at(i).at(j).get<double>(), want.at(name).at(2 * i + j), name);
      }
    }
  EXPECT_TRUE(estimates && cov && corr) << r.json;
}

}  // namespace
