// DGP=RESIDUAL(JAC) through a whole step, against an independent
// transcription (testdata/bootstrap_jac.py, numpy and scipy): the Jacobian
// leverages of the fit (OUTPUT J=) and the refits of the first samples
// (BOOTDATA=). The transcription draws with the uniforms of the step's own
// random-number stream, which this test dumps into
// testdata/bootstrap_jac_uniforms.txt and checks against the stream; an
// unused observation in the middle of the data shows that the drawn
// observations are counted among the used ones. The samples compared run
// past the first batch of 100, so the second batch must continue the
// stream where the first left it.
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
using BootstrapJacobian = kovdorv::testing::StepTest;

constexpr int kUsed = 12;      // observations the fit uses (13 read)
constexpr int kSamples = 110;  // samples compared: the first batch and the start of the second
constexpr int kSeed = 11;

// bootstrap_jac_expected.txt: key -> numbers ("." missing).
std::map<std::string, std::vector<double>> read_expected() {
  std::map<std::string, std::vector<double>> out;
  std::istringstream in(file_text("testdata/bootstrap_jac_expected.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    std::string key, cell;
    s >> key;
    if (key == "sample") {
      s >> cell;
      key += " " + cell;
    }
    while (s >> cell) out[key].push_back(cell == "." ? NAN : std::stod(cell));
  }
  return out;
}

double num(const std::string& s) { return s.empty() ? NAN : std::stod(s); }

TEST_F(BootstrapJacobian, AgreesWithTheNumpyTranscription) {
  const std::string dump = bootstrap_uniforms_dump(kSeed, kUsed, kSamples, "bootstrap_jacobian_test.cpp");
  if (const char* dir = std::getenv("KOV_WRITE_BOOTSTRAP_FIXTURE"))
    std::ofstream(std::string(dir) + "/bootstrap_jac_uniforms.txt") << dump;
  ASSERT_EQ(dump, file_text("testdata/bootstrap_jac_uniforms.txt"));

  write("puro.csv", file_text("testdata/bootstrap_jac.csv"));
  StepRunResult r =
      run("proc dorv data=puro converge=1e-8;\n  parms vmax=200 k=0.05;\n  model rate = vmax*conc/(k + conc);\n"
          "  output out=obs j=jl;\n  bootstrap / seed=11 bootdata=boot dgp=residual(jac);\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const auto want = read_expected();

  const auto obs = read_csv("obs");
  const std::vector<double>& leverage = want.at("jacobian_leverage");
  ASSERT_EQ(obs.size(), leverage.size());
  for (std::size_t i = 0; i < obs.size(); ++i) {
    if (std::isnan(leverage[i])) {
      EXPECT_EQ(obs[i].at("jl"), "") << i;
    } else {
      EXPECT_NEAR(num(obs[i].at("jl")), leverage[i], 1e-9) << i;
    }
  }

  const auto boot = read_csv("boot");
  ASSERT_EQ(boot.size(), 1000u);
  for (int t = 1; t <= kSamples; ++t) {
    SCOPED_TRACE("sample " + std::to_string(t));
    const std::vector<double>& s = want.at("sample " + std::to_string(t));  // SSE, vmax, k
    const auto& row = boot[static_cast<std::size_t>(t - 1)];
    ASSERT_EQ(row.at("_BOOT_INDEX_"), std::to_string(t));
    // To the refits' convergence (CONVERGE=1e-8).
    EXPECT_NEAR(num(row.at("_SSE_")), s[0], 1e-7 * s[0]);
    EXPECT_NEAR(num(row.at("vmax")), s[1], 1e-7 * s[1]);
    EXPECT_NEAR(num(row.at("k")), s[2], 1e-7 * s[2]);
  }
}

}  // namespace
