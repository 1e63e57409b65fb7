// The mean-corrected analysis of variance: the weights' column lies in the
// span of the weighted Jacobian's columns at the estimates, its share left
// beside them at most SINGULAR=. Each case of anova/shares.json (made by
// anova/make_shares.py in 60-digit arithmetic) gives that share at the
// least-squares minimum and its verdict: a line, a weighted line, an
// intercept no single parameter carries, two near-collinear columns on
// either side of the tolerance (shares 5.3e-17 and 1.3e-9), Misra1a with and
// without weights, Puromycin and NIST Lanczos3, whose share of 3.8e-8 once
// came out of the cross products as rounding of either sign (about 1e-5).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/proc/fit.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

constexpr double kSingular = 1.11e-12;

struct Case {
  std::string name, program;
  std::vector<std::string> parameters;
  Columns data;
  std::vector<double> start;
  double share = 0;
  bool corrected = false;
};

std::vector<double> numbers(const nlohmann::json& a) {
  std::vector<double> v;
  for (const auto& x : a) v.push_back(std::stod(x.get<std::string>()));
  return v;
}

std::vector<Case> cases() {
  std::ifstream in(std::string(KOV_E2E_DIR) + "/anova/shares.json");
  const nlohmann::json j = nlohmann::json::parse(in);
  std::vector<Case> out;
  for (const auto& c : j["cases"]) {
    Case k;
    k.name = c["name"].get<std::string>();
    k.program = c["program"].get<std::string>();
    k.parameters = c["parameters"].get<std::vector<std::string>>();
    k.start = numbers(c["start"]);
    k.share = std::stod(c["share"].get<std::string>());
    k.corrected = c["corrected"].get<bool>();
    const std::vector<double> x = numbers(c["x"]), y = numbers(c["y"]);
    const bool weighted = !c["w"].is_null();
    const std::vector<double> w = weighted ? numbers(c["w"]) : std::vector<double>{};
    k.data.names = weighted ? std::vector<std::string>{"x", "y", "w"} : std::vector<std::string>{"x", "y"};
    for (std::size_t i = 0; i < x.size(); ++i) {
      k.data.rows.push_back({x[i], y[i]});
      if (weighted) k.data.rows.back().push_back(w[i]);
    }
    out.push_back(std::move(k));
  }
  return out;
}

FitResults fit(const Case& c, const std::string& program, const Columns& data) {
  ProgramSource source(program, c.parameters, data);
  FitRequest req;
  req.names = c.parameters;
  req.start = c.start;
  // At the minimum to the last digits: the share is compared to six.
  req.options.converge = 1e-10;
  FitResults r;
  EXPECT_EQ(fit_model(req, source, r), 0) << c.name;
  return r;
}

// Shares above the tolerance to six digits; those at or below it (0 in
// exact arithmetic for the intercepts) at most their own value and the
// rounding of the factor's columns.
void expect_share(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-6 * want + 1e-24) << what;
}

TEST(AnovaSpan, VerdictAndShareAgreeWithTheSixtyDigitValues) {
  kov::testing::ScopedHost host;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const FitResults r = fit(c, c.program, c.data);
    ASSERT_TRUE(r.converged);
    EXPECT_EQ(r.corrected, c.corrected);
    expect_share(r.weights_share, c.share, c.name);
    // The corrected table's Model row counts one direction fewer.
    EXPECT_EQ(r.df[0], r.rank - (c.corrected ? 1 : 0));
  }
}

std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

// The order of the observations and the units of the weights change neither
// the share nor the verdict: each case under seeded shuffles with its
// weights (or a constant weight) scaled by a power of ten.
TEST(AnovaSpan, VerdictDoesNotDependOnTheOrderOrTheUnitsOfTheWeights) {
  kov::testing::ScopedHost host;
  std::mt19937_64 rng(20261218);
  for (const Case& c : cases()) {
    for (int t = 0; t < 3; ++t) {
      Columns data = c.data;
      std::shuffle(data.rows.begin(), data.rows.end(), rng);
      const double scale = std::pow(10.0, std::uniform_int_distribution<int>(-8, 8)(rng));
      std::string program = c.program;
      if (data.names.size() == 3)
        for (auto& row : data.rows) row[2] *= scale;
      else program = "_weight_ = " + number(scale) + "; " + program;
      SCOPED_TRACE(c.name + " weights x " + number(scale));
      const FitResults r = fit(c, program, data);
      EXPECT_EQ(r.corrected, c.corrected);
      expect_share(r.weights_share, c.share, c.name);
    }
  }
}

}  // namespace
}  // namespace kovdorv::e2e
