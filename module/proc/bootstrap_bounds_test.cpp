// BOOTSTRAP under BOUNDS through a whole step: the decay model of the
// PROFILE tests with `bounds a <= 3`, active at the fit (a would be 3.0119).
// Every refit starts from the fit's estimates, on the bound. Every sample
// must converge and keep the bound, and the first samples agree with exact
// least-squares refits of the same resamples in R, checked there against
// nls (algorithm "port", the same bound) (testdata/bootstrap_bounds.R). The
// resamples are made in R from the uniforms of the step's random-number
// stream, which this test dumps into testdata/bootstrap_bounds_uniforms.txt
// and checks against the stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"
#include "tests/support/bootstrap_test_support.h"

namespace {

using kovdorv::testing::bootstrap_uniforms_dump;
using kovdorv::testing::file_text;
using kovdorv::testing::StepRunResult;
using BootstrapBounds = kovdorv::testing::StepTest;

constexpr int kObservations = 20;
constexpr int kSamples = 40;  // samples compared with R
constexpr int kSeed = 29;

// bootstrap_bounds_expected.txt: "sample t sse a b c" lines.
std::map<int, std::vector<double>> read_expected() {
  std::map<int, std::vector<double>> out;
  std::istringstream in(file_text("testdata/bootstrap_bounds_expected.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key;
    int t = 0;
    s >> key >> t;
    double v = 0;
    while (s >> v) out[t].push_back(v);
  }
  return out;
}

double num(const std::string& s) { return s.empty() ? NAN : std::stod(s); }

TEST_F(BootstrapBounds, EverySampleConvergesAndAgreesWithR) {
  const std::string dump = bootstrap_uniforms_dump(kSeed, kObservations, kSamples, "bootstrap_bounds_test.cpp");
  if (const char* dir = std::getenv("KOV_WRITE_BOOTSTRAP_FIXTURE"))
    std::ofstream(std::string(dir) + "/bootstrap_bounds_uniforms.txt") << dump;
  ASSERT_EQ(dump, file_text("testdata/bootstrap_bounds_uniforms.txt"));

  write("decay.csv", file_text("testdata/profile/decay.csv"));
  const auto want = read_expected();
  ASSERT_EQ(want.size(), static_cast<std::size_t>(kSamples));
  // With few iterations allowed, refits that approach the bound from inside
  // end short of it; they converge when run again with the bound held.
  const struct {
    const char* name;
    const char* options;
    const char* start;
  } cases[] = {
      {"default iterations", "", "a=2.5 b=0.5 c=0.3"},
      {"MAXITER=6", " maxiter=6", "a=3 b=0.7 c=0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r =
        run("proc dorv data=decay converge=1e-8" + std::string(c.options) + ";\n  parms " + c.start +
            ";\n  bounds a <= 3;\n  model y = a*exp(-b*x)+c;\n  bootstrap / seed=" + std::to_string(kSeed) +
            " bootdata=boot dgp=res(raw);\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;

    const auto boot = read_csv("boot");
    ASSERT_EQ(boot.size(), 1000u);
    int on_bound = 0, unconverged = 0;
    for (const auto& row : boot) {
      unconverged += std::isnan(num(row.at("_SSE_"))) ? 1 : 0;
      EXPECT_FALSE(num(row.at("a")) > 3.0 + 1e-9) << "sample " << row.at("_BOOT_INDEX_");
      on_bound += num(row.at("a")) >= 3.0 - 1e-9 ? 1 : 0;
    }
    EXPECT_EQ(unconverged, 0);
    // The bound binds in a good share of the samples, not in all.
    EXPECT_GT(on_bound, 100);
    EXPECT_LT(on_bound, 900);

    for (int t = 1; t <= kSamples; ++t) {
      SCOPED_TRACE("sample " + std::to_string(t));
      const std::vector<double>& s = want.at(t);  // SSE, a, b, c
      ASSERT_EQ(s.size(), 4u);
      const auto& row = boot[static_cast<std::size_t>(t - 1)];
      ASSERT_EQ(row.at("_BOOT_INDEX_"), std::to_string(t));
      // To the refits' convergence (CONVERGE=1e-8).
      EXPECT_NEAR(num(row.at("_SSE_")), s[0], 1e-7 * s[0]);
      EXPECT_NEAR(num(row.at("a")), s[1], 1e-7 * s[1]);
      EXPECT_NEAR(num(row.at("b")), s[2], 1e-7 * s[2]);
      EXPECT_NEAR(num(row.at("c")), s[3], 1e-7 * s[3]);
    }
  }
}

}  // namespace
