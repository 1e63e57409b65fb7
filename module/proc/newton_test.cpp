// METHOD=NEWTON through whole steps: the steps use the second derivatives of
// the model (generated, or the user's DER.a.b), the covariance is s2 times
// the inverse of J'J - sum r H, and an observation whose second derivatives
// are missing is left out.
//
// Reference values: testdata/newton_reference.py (mpmath, 40 digits, from
// the closed-form derivatives); its output is testdata/newton_reference.txt.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace kovdorv {
namespace {

using testing::StepRunResult;

const char* kMisra1a =
    "y,x\n10.07,77.6\n14.73,114.9\n17.94,141.1\n23.93,190.8\n29.61,239.9\n35.18,289.0\n40.02,332.8\n"
    "44.82,378.4\n50.76,434.8\n55.05,477.3\n61.01,536.8\n66.40,593.1\n75.47,689.1\n81.78,760.0\n";
// A decay with large residuals, where Gauss-Newton converges slowly.
const char* kDecay = "y,x\n8.0,1\n3.2,2\n4.1,3\n0.4,4\n2.6,5\n-0.9,6\n1.7,7\n0.2,8\n";

// From testdata/newton_reference.txt.
struct Reference {
  double estimates[2];
  double newton_cov[3], gauss_cov[3];  // packed lower triangle
};
const Reference kMisraRef = {{238.94212917886171005, 0.00055015643180591355523},
                             {7.3487875438347289, -1.9703562723266086e-5, 5.2958349118349109e-11},
                             {7.3278897357475617, -1.9647394535206287e-5, 5.2807382790360946e-11}};
const Reference kDecayRef = {{12.595110839974138965, 0.50921566156094946758},
                             {15.202259460847041, 0.59168236910267759, 0.030055308465706703},
                             {13.575806943432044, 0.50906450744513355, 0.025858622124248955}};
// The decay data without its last observation.
const Reference kDecay7Ref = {{12.589568548651046643, 0.50891159305250000907},
                              {18.586857083022915, 0.72921767297072473, 0.037124032484872361},
                              {16.521213760978544, 0.62405701569080508, 0.031770366766533419}};
// Undamped Newton iterates of the decay fit from b1 = 12, b2 = 0.5.
const double kDecayIterates[3][2] = {{12.538406506034803, 0.50678474716664875},
                                     {12.594661261470455, 0.50919614410773135},
                                     {12.595110811302731, 0.50921566030277144}};

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

bool close(double got, double want, double rel) { return std::fabs(got - want) <= rel * std::fabs(want); }

// What a step leaves: the OUTEST= rows and the summary facts.
struct Fit {
  std::vector<std::vector<double>> iterates;  // ITER rows in order
  std::vector<double> iterate_sse;            // their _SSE_
  std::vector<double> estimates;              // FINAL row
  std::vector<double> cov;                    // COVB rows, packed lower
  int iterations = -1, used = -1;
};

class NewtonStep : public testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    want_json_ = true;
  }

  Fit fit(const std::string& data, const std::string& options, const std::string& statements, int32_t rc = 0) {
    StepRunResult r = run("proc dorv data=" + data + " outest=est " + options + ";\n" + statements + "\nrun;\n");
    EXPECT_EQ(r.rc, rc) << r.log;
    Fit f;
    std::vector<std::vector<double>> covb;
    for (auto& row : read_csv("est")) {
      const std::vector<double> values = {num(row["b1"]), num(row["b2"])};
      if (row["_TYPE_"] == "ITER") {
        f.iterates.push_back(values);
        f.iterate_sse.push_back(num(row["_SSE_"]));
      }
      if (row["_TYPE_"] == "FINAL") f.estimates = values;
      if (row["_TYPE_"] == "COVB") covb.push_back(values);
    }
    if (covb.size() == 2) f.cov = {covb[0][0], covb[1][0], covb[1][1]};
    const nlohmann::json doc = nlohmann::json::parse(r.json);
    for (const auto& step : doc)
      for (const auto& item : step.at("items"))
        if (item.value("name", "") == "EstSummary")
          for (const auto& fact : item["facts"]) {
            if (fact.value("label", "") == "Iterations") f.iterations = fact["value"].get<int>();
            if (fact.value("label", "") == "Observations Used") f.used = fact["value"].get<int>();
          }
    return f;
  }

  // Estimates and covariance of `f` against the reference (NEWTON's or
  // Gauss-Newton's covariance).
  static void expect_matches(const Fit& f, const Reference& ref, bool newton_cov, double rel, const std::string& what) {
    ASSERT_EQ(f.estimates.size(), 2u) << what;
    ASSERT_EQ(f.cov.size(), 3u) << what;
    for (int k = 0; k < 2; ++k)
      EXPECT_TRUE(close(f.estimates[k], ref.estimates[k], rel)) << what << ": b" << k + 1 << " " << f.estimates[k];
    const double* want = newton_cov ? ref.newton_cov : ref.gauss_cov;
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(close(f.cov[k], want[k], 1e-6))
          << what << ": covariance " << k << " " << f.cov[k] << " want " << want[k];
  }
};

// The certified problem from both of its starts: the certified estimates,
// and the covariance from the second derivatives (about 0.3% above the
// Gauss-Newton one, whose square roots are the certified deviations).
TEST_F(NewtonStep, CertifiedProblemFromBothStarts) {
  write("misra1a.csv", kMisra1a);
  for (const char* start : {"b1=500 b2=0.0001", "b1=250 b2=0.0005"}) {
    Fit f = fit("misra1a", "method=newton converge=1e-7",
                std::string("  parms ") + start + ";\n  model y = b1*(1-exp(-b2*x));");
    expect_matches(f, kMisraRef, true, 1e-8, start);
    EXPECT_EQ(f.used, 14) << start;
  }
  Fit gauss = fit("misra1a", "converge=1e-8", "  parms b1=250 b2=0.0005;\n  model y = b1*(1-exp(-b2*x));");
  expect_matches(gauss, kMisraRef, false, 1e-8, "GAUSS");
}

// With large residuals the Newton steps converge fast where Gauss-Newton
// crawls; from a start close enough the full steps are taken, so the
// iterates are those of the undamped method.
TEST_F(NewtonStep, HighResidualFitTakesNewtonSteps) {
  write("decay.csv", kDecay);
  const std::string model = "  parms b1=12 b2=0.5;\n  model y = b1*exp(-b2*x);";
  Fit newton = fit("decay", "method=newton converge=1e-8", model);
  expect_matches(newton, kDecayRef, true, 1e-8, "NEWTON");
  ASSERT_GE(newton.iterates.size(), 4u);
  EXPECT_EQ(newton.iterates[0], (std::vector<double>{12, 0.5}));
  for (int k = 0; k < 3; ++k)
    for (int a = 0; a < 2; ++a)
      EXPECT_TRUE(close(newton.iterates[k + 1][a], kDecayIterates[k][a], 1e-10))
          << "iteration " << k + 1 << " b" << a + 1 << " " << newton.iterates[k + 1][a];

  Fit gauss = fit("decay", "converge=1e-8", model);
  expect_matches(gauss, kDecayRef, false, 1e-7, "GAUSS");
  EXPECT_EQ(newton.iterations, 3);
  EXPECT_GE(gauss.iterations, 2 * newton.iterations);
}

// Second derivatives written by the user: all of them are used as written
// (zeros make the steps and the covariance those of Gauss-Newton); when only
// some are written, all are generated.
TEST_F(NewtonStep, UserSecondDerivatives) {
  write("decay.csv", kDecay);
  const std::string first =
      "  parms b1=12 b2=0.5;\n  e = exp(-b2*x);\n  model y = b1*e;\n  der.b1 = e;\n  der.b2 = -b1*x*e;\n";
  struct Case {
    const char* what;
    std::string second;
    bool newton_cov;
  } cases[] = {
      {"all given", "  der.b1.b1 = 0;\n  der.b2.b1 = -x*e;\n  der.b2.b2 = b1*x*x*e;", true},
      {"the other order", "  der.b1.b1 = 0;\n  der.b1.b2 = -x*e;\n  der.b2.b2 = b1*x*x*e;", true},
      {"all zero", "  der.b1.b1 = 0;\n  der.b2.b1 = 0;\n  der.b2.b2 = 0;", false},
      {"one given: generated", "  der.b2.b2 = 0;", true},
  };
  for (const Case& c : cases) {
    Fit f = fit("decay", "method=newton converge=1e-8", first + c.second);
    expect_matches(f, kDecayRef, c.newton_cov, 1e-7, c.what);
  }
}

// An observation whose second derivative is missing is not used by NEWTON,
// in any pass: the fit and every objective are those of the other seven
// (from this start the first step is halved; an outlier counted in the
// halving tries alone would refuse every one). The other methods do not read
// the second derivatives.
TEST_F(NewtonStep, MissingSecondDerivativeLeavesTheObservationOut) {
  write("decay.csv", "y,x\n8.0,1\n3.2,2\n4.1,3\n0.4,4\n2.6,5\n-0.9,6\n1.7,7\n100,8\n");
  const std::string model =
      "  parms b1=16 b2=0.7;\n  e = exp(-b2*x);\n  model y = b1*e;\n"
      "  der.b1.b1 = 0;\n  der.b2.b1 = -x*e;\n"
      "  if x = 8 then der.b2.b2 = .;\n  else der.b2.b2 = b1*x*x*e;";
  Fit newton = fit("decay", "method=newton converge=1e-8", model);
  EXPECT_EQ(newton.used, 7);
  expect_matches(newton, kDecay7Ref, true, 1e-8, "NEWTON");
  ASSERT_GE(newton.iterates.size(), 2u);
  const double data[7][2] = {{8.0, 1}, {3.2, 2}, {4.1, 3}, {0.4, 4}, {2.6, 5}, {-0.9, 6}, {1.7, 7}};
  for (size_t k = 0; k < newton.iterates.size(); ++k) {
    double sse = 0;
    for (const auto& d : data)
      sse += std::pow(d[0] - newton.iterates[k][0] * std::exp(-newton.iterates[k][1] * d[1]), 2);
    EXPECT_NEAR(newton.iterate_sse[k], sse, 1e-9 * sse) << "iteration " << k;
  }
  Fit gauss = fit("decay", "maxiter=1", model, 4);
  EXPECT_EQ(gauss.used, 8);
}

// y = 2 exp(-0.3 x) + 1 with noise, weights near 1, and one observation (x
// = 8) whose weight the case sets (../e2e/rnls/heavy_weight.csv).
std::string heavy_weight_data(const char* weight) {
  return std::string("x,y,w\n0,2.92497,1.682\n1,2.58723,1.589\n2,2.18234,1.301\n3,1.8001,1.623\n4,1.55089,0.533\n") +
         "5,1.34341,0.967\n6,1.36366,0.919\n7,1.45308,0.54\n8,1.08612," + weight +
         "\n9,1.18647,1.603\n10,1.15248,1.199\n11,0.965686,0.965\n12,1.02763,1.105\n13,1.00377,1.334\n"
         "14,0.987578,1.567\n15,1.0895,0.948\n16,0.990754,0.646\n";
}

// Where the Hessian is not positive definite, its sweep leaves parameters out
// of NEWTON's step, and the step's own R measures nothing along them: the
// fit never converges at a point where the objective still changes along a
// parameter left out. Each run ends as not converged (return code 4, no
// FINAL row, the OUTEST= status "Unconverged") with a warning that names the
// parameters. Misra1a from b1 = 100, b2 = 0.01 stopped after one step with b2
// at its start (SSE 3979.98 against the certified 0.124551, which GAUSS
// reaches from the same start), also under CONVERGEOBJ=; with MAXSUBIT=0
// from the first certified start it stopped at SSE 9469.8; with a weight of
// 1e100 it left b and c at their starts (the step now takes b back from the
// Newton matrix's factor, which is positive definite along a and b, and
// leaves c out; it stops at SSE 4.9e68, the heavy residual within the
// rounding of y, where the step in a alone had reached 1.86 by that
// rounding: neither converges). GRADIENT at a weight of 1e13 cannot
// take a step that lowers the objective (its steps are the gradient, 1e13
// times too long for 20 halvings) and says so.
TEST_F(NewtonStep, NoConvergenceWhereTheHessianLeavesParametersOut) {
  write("misra1a.csv", kMisra1a);
  write("w100.csv", heavy_weight_data("1e100"));
  write("w13.csv", heavy_weight_data("1e13"));
  const std::string misra = "  parms b1=100 b2=0.01;\n  model y = b1*(1-exp(-b2*x));";
  const std::string heavy = "  parms a=2 b=0.25 c=0.9;\n  model y = a*exp(-b*x) + c;\n  _weight_ = w;";
  const struct Case {
    const char* name;
    std::string data, options, statements;
    const char* reason;    // the warning of how the run stopped
    const char* left_out;  // the parameters the warning on the Hessian names, or null
  } cases[] = {
      {"Misra1a from b1=100 b2=0.01", "misra1a", "method=newton", misra, "a step failed", "parameters b2:"},
      {"the same under CONVERGEOBJ=", "misra1a", "method=newton convergeobj=1e-8", misra, "a step failed",
       "parameters b2:"},
      {"MAXSUBIT=0 from the first certified start", "misra1a", "method=newton maxsubit=0",
       "  parms b1=500 b2=0.0001;\n  model y = b1*(1-exp(-b2*x));", "MAXITER=", "parameters b2:"},
      {"one weight of 1e100", "w100", "method=newton", heavy, "a step failed", "parameters c:"},
      {"GRADIENT with one weight of 1e13", "w13", "method=gradient", heavy, "a step failed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StepRunResult r =
        run("proc dorv data=" + c.data + " outest=est " + c.options + ";\n" + c.statements + "\nrun;\n");
    EXPECT_EQ(r.rc, 4) << r.log;
    EXPECT_TRUE(testing::holds(r.log, "WARNING: Convergence criterion not met.")) << r.log;
    EXPECT_FALSE(testing::holds(r.log, "Convergence criterion met.")) << r.log;
    EXPECT_TRUE(testing::holds(r.log, std::string("WARNING: The iterations stopped"))) << r.log;
    EXPECT_TRUE(testing::holds(r.log, c.reason)) << r.log;
    EXPECT_EQ(testing::holds(r.log, "Hessian is not positive definite"), c.left_out != nullptr) << r.log;
    if (c.left_out != nullptr) {
      EXPECT_TRUE(testing::holds(r.log, c.left_out)) << r.log;
    }
    for (auto& row : read_csv("est")) {
      EXPECT_NE(row["_TYPE_"], "FINAL");
      EXPECT_NE(row["_STATUS_"], "Converged");
    }
  }
  Fit gauss = fit("misra1a", "converge=1e-8", misra);
  expect_matches(gauss, kMisraRef, false, 1e-8, "GAUSS from b1=100 b2=0.01");
}

}  // namespace
}  // namespace kovdorv
