// The exact-fit floor: a fit counts as reproducing its data exactly only
// when its sum of squares is at the rounding level of the data, whatever
// SINGULAR= is. Newton's law of cooling on offsets b = 0, 1e3, 1e6, 1e9 with
// noise from 1e-3 to 1e-12 of the cooling's span, and in kelvin with
// thermometer noise 1e-4 K (floor/cooling.csv, made by floor/make_fixtures.R
// with R's nls() fits from the same start in floor/cooling_r.json), each
// checked against the 60-digit least-squares minimum of the same doubles
// (floor/cooling_min.json, floor/make_minimum.py). Data precise to a few
// millionths of their size on an offset once counted as exact at the start:
// 0 iterations and the estimates equal to the start.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/proc/fit.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

std::string dir() { return std::string(KOV_E2E_DIR) + "/floor/"; }

nlohmann::json fixture(const std::string& name) {
  std::ifstream in(dir() + name + ".json");
  return nlohmann::json::parse(in);
}

std::vector<double> numbers(const nlohmann::json& a) {
  std::vector<double> v;
  for (const auto& x : a) v.push_back(x.is_string() ? std::stod(x.get<std::string>()) : x.get<double>());
  return v;
}

const char* method_name(FitMethod m) {
  switch (m) {
    case FitMethod::Marquardt: return "MARQUARDT";
    case FitMethod::Newton: return "NEWTON";
    default: return "GAUSS";
  }
}

const std::vector<std::string> kNames = {"Tinf", "T0", "k"};

FitResults fit(const Columns& data, const std::string& column, const std::vector<double>& start, FitMethod method,
               double singular) {
  ProgramSource source("model " + column + " = Tinf + (T0 - Tinf)*exp(-k*time);", kNames, data,
                       method == FitMethod::Newton);
  FitRequest req;
  req.options.method = method;
  req.options.tolerance = singular;
  req.names = kNames;
  req.start = start;
  FitResults r;
  EXPECT_EQ(fit_model(req, source, r), 0);
  return r;
}

// The unit roundoff of a double.
constexpr double kUnitRoundoff = std::numeric_limits<double>::epsilon() / 2;

struct Case {
  std::string column;
  double offset, noise;
  std::vector<double> start, minimum, unit_se;
  double sse;     // at the minimum
  double sum_y2;  // of the readings
  const nlohmann::json* peer;
};

std::vector<Case> cases(const Columns& data, const nlohmann::json& peer, const nlohmann::json& minimum) {
  std::vector<Case> out;
  for (std::size_t i = 0; i < peer["cases"].size(); ++i) {
    const nlohmann::json& p = peer["cases"][i];
    const nlohmann::json& m = minimum["cases"][i];
    Case c;
    c.column = p["column"].get<std::string>();
    EXPECT_EQ(m["column"].get<std::string>(), c.column);
    c.offset = p["offset"].get<double>();
    c.noise = p["noise_sd"].get<double>();
    c.start = numbers(p["start"]);
    c.minimum = numbers(m["minimum"]);
    c.unit_se = numbers(m["unit_se"]);
    c.sse = std::stod(m["sse"].get<std::string>());
    std::size_t col = 0;
    while (data.names[col] != c.column) ++col;
    c.sum_y2 = 0;
    for (const auto& row : data.rows) c.sum_y2 += row[col] * row[col];
    c.peer = &p;
    out.push_back(c);
  }
  return out;
}

// How far an estimate may lie from the minimum, per unit of its standard
// error per unit residual: the criterion's share of the residuals (a
// relative offset of 1e-5 leaves the estimates about that many residual
// norms from the minimum) and the sum of squares the floor accepts as the
// rounding of the data (2^10 u^2 sum y^2).
double allowance(const Case& c) { return 1e-4 * std::sqrt(c.sse) + 32 * kUnitRoundoff * std::sqrt(c.sum_y2); }

TEST(ExactFitFloor, CoolingOnAnOffsetReachesTheMinimumWhateverSingularIs) {
  kov::testing::ScopedHost host;
  const Columns data = read_csv(dir() + "cooling.csv");
  const nlohmann::json peer = fixture("cooling_r"), minimum = fixture("cooling_min");
  for (const Case& c : cases(data, peer, minimum)) {
    if (c.noise == 0) continue;
    for (double singular : {1e-14, 1.110223024625157e-12, 1e-8, 1e-5})
      for (FitMethod method : {FitMethod::Gauss, FitMethod::Marquardt, FitMethod::Newton}) {
        SCOPED_TRACE(c.column + " offset " + std::to_string(c.offset) + " noise " + std::to_string(c.noise) +
                     " SINGULAR=" + std::to_string(singular) + " METHOD=" + method_name(method));
        const FitResults r = fit(data, c.column, c.start, method, singular);
        // Noise within 1e4 units of rounding of the readings leaves the
        // relative offset above the criterion at the minimum (R's nls does
        // not converge there either): such a fit may end on a step that
        // cannot lower the sum, never as exact.
        if (c.noise > 1e4 * kUnitRoundoff * (90 + c.offset)) EXPECT_TRUE(r.converged) << r.status;
        else EXPECT_TRUE(r.converged || r.status == 2) << r.status;
        EXPECT_GT(r.iterations, 0);
        for (std::size_t a = 0; a < 3; ++a) {
          EXPECT_NEAR(r.estimates[a], c.minimum[a], c.unit_se[a] * allowance(c)) << kNames[a];
          // R from the same start, where the rounding let nls meet its
          // criterion.
          if ((*c.peer)["converged"].get<bool>()) {
            EXPECT_NEAR(r.estimates[a], (*c.peer)["estimate"][a].get<double>(),
                        1e-3 * (*c.peer)["std_error"][a].get<double>() + c.unit_se[a] * allowance(c))
                << kNames[a];
          }
        }
        EXPECT_LE(r.sse, c.sse + std::max(1e-6 * c.sse, 1024 * kUnitRoundoff * kUnitRoundoff * c.sum_y2));
      }
  }
}

// Readings without noise: from the truth the fit stops at once as exact;
// from the round start it reaches the truth and stops there as exact.
TEST(ExactFitFloor, ReadingsWithoutNoiseCountAsExact) {
  kov::testing::ScopedHost host;
  const Columns data = read_csv(dir() + "cooling.csv");
  const nlohmann::json peer = fixture("cooling_r"), minimum = fixture("cooling_min");
  for (const Case& c : cases(data, peer, minimum)) {
    if (c.noise != 0) continue;
    const std::vector<double> truth = {20 + c.offset, 90 + c.offset, 0.05};
    for (double singular : {1e-14, 1e-5})
      for (FitMethod method : {FitMethod::Gauss, FitMethod::Marquardt, FitMethod::Newton}) {
        SCOPED_TRACE(c.column + " offset " + std::to_string(c.offset) + " SINGULAR=" + std::to_string(singular) +
                     " METHOD=" + method_name(method));
        const FitResults at_truth = fit(data, c.column, truth, method, singular);
        EXPECT_TRUE(at_truth.converged);
        EXPECT_EQ(at_truth.iterations, 0);
        const FitResults r = fit(data, c.column, c.start, method, singular);
        EXPECT_TRUE(r.converged) << r.status;
        for (std::size_t a = 0; a < 3; ++a)
          EXPECT_NEAR(r.estimates[a], c.minimum[a], c.unit_se[a] * allowance(c)) << kNames[a];
      }
  }
}

// The analysis of variance takes an exact fit and a Model SS of 0 relative
// to the total: Puromycin with the rate in units of 1e-12 to 1e9 has R's
// sums of squares times c^2 and R's F (floor/anova_puromycin.json, made by
// floor/make_anova.R). With a total below the default SINGULAR= both sums
// were once 0 and F missing.
TEST(ExactFitFloor, AnalysisOfVarianceInAnyUnitsOfTheData) {
  kov::testing::ScopedHost host;
  const nlohmann::json r = fixture("anova_puromycin");
  const Columns base = read_csv(std::string(KOV_E2E_DIR) + "/rnls/heavy_puromycin.csv");
  for (double c : {1e-12, 1e-9, 1.0, 1e9}) {
    SCOPED_TRACE("rate x " + std::to_string(c));
    Columns data = base;
    for (auto& row : data.rows) row[1] *= c;
    ProgramSource source("model rate = vmax*conc/(k + conc);", {"vmax", "k"}, data);
    FitRequest req;
    req.names = {"vmax", "k"};
    req.start = {200 * c, 0.05};
    req.options.converge = 1e-10;
    FitResults f;
    ASSERT_EQ(fit_model(req, source, f), 0);
    ASSERT_TRUE(f.converged);
    EXPECT_NEAR(f.ss[1], r["error_ss"].get<double>() * c * c, 1e-8 * r["error_ss"].get<double>() * c * c);
    EXPECT_NEAR(f.ss[0], r["model_ss"].get<double>() * c * c, 1e-10 * r["model_ss"].get<double>() * c * c);
    EXPECT_NEAR(f.ss[2], r["uncorrected_total"].get<double>() * c * c,
                1e-12 * r["uncorrected_total"].get<double>() * c * c);
    EXPECT_NEAR(f.f_value, r["f"].get<double>(), 1e-8 * r["f"].get<double>());
    EXPECT_NEAR(f.f_p, r["p"].get<double>(), 1e-7 * r["p"].get<double>());
  }
}

// SINGULAR= is a rank tolerance, never the exact-fit floor: NIST Lanczos3
// from its second start with SINGULAR=1e-8 CONVERGE=1e-8 reaches the
// certified values (nist/Lanczos3.json), where the fit once stopped at
// R = 0.909 as an exact fit with 5.7 times the certified sum of squares.
TEST(ExactFitFloor, LanczosWithALargeSingularReachesTheCertifiedValues) {
  kov::testing::ScopedHost host;
  std::ifstream in(std::string(KOV_E2E_DIR) + "/nist/Lanczos3.json");
  const nlohmann::json cert = nlohmann::json::parse(in);
  const std::vector<std::string> names = cert["parameters"].get<std::vector<std::string>>();
  ProgramSource source(cert["model"].get<std::string>(), names,
                       read_csv(std::string(KOV_E2E_DIR) + "/nist/Lanczos3.csv"));
  FitRequest req;
  req.names = names;
  req.start = numbers(cert["start2"]);
  req.options.tolerance = 1e-8;
  req.options.converge = 1e-8;
  FitResults r;
  ASSERT_EQ(fit_model(req, source, r), 0);
  EXPECT_TRUE(r.converged) << r.status;
  const double rss = std::stod(cert["rss"].get<std::string>());
  EXPECT_NEAR(r.sse, rss, 1e-6 * rss);
  const std::vector<double> want = numbers(cert["certified"]), sd = numbers(cert["certified_sd"]);
  for (std::size_t a = 0; a < want.size(); ++a) {
    EXPECT_NEAR(r.estimates[a], want[a], 1e-5 * std::fabs(want[a])) << names[a];
    EXPECT_NEAR(r.std_errors[a], sd[a], 1e-4 * sd[a]) << names[a];
  }
}

}  // namespace
}  // namespace kovdorv::e2e
