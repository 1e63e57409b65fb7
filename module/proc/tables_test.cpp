// The result tables of whole steps: the confidence level of the estimates'
// limits, the rows of active constraints, and the objective row and labels
// of a fit that minimises the program's own loss.
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using TablesStep = kovdorv::testing::StepTest;

const char* kDecay =
    "x,y\n0,3.32\n0.5,2.95\n1,2.71\n1.5,2.40\n2,2.28\n2.5,2.11\n3,2.02\n3.5,1.90\n4,1.85\n4.5,1.78\n5,1.77\n"
    "5.5,1.72\n6,1.69\n";

const char* kPoisson = R"(x,y
0.0,1.0
0.08333333333333333,1.0
0.16666666666666666,1.0
0.25,2.0
0.3333333333333333,2.0
0.41666666666666663,2.0
0.5,2.0
0.5833333333333333,1.0
0.6666666666666666,2.0
0.75,2.0
0.8333333333333333,2.0
0.9166666666666666,1.0
1.0,7.0
1.0833333333333333,1.0
1.1666666666666665,3.0
1.25,6.0
1.3333333333333333,5.0
1.4166666666666665,1.0
1.5,6.0
1.5833333333333333,6.0
1.6666666666666665,1.0
1.75,6.0
1.8333333333333333,7.0
1.9166666666666665,3.0
2.0,12.0
)";

// The first listing line that starts with `first` (after blanks) and holds
// `also`, or "".
std::string line_of(const std::string& listing, const std::string& first, const std::string& also = "") {
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    const std::string line = listing.substr(at, end - at);
    const std::size_t text = line.find_first_not_of(' ');
    if (text != std::string::npos && line.compare(text, first.size(), first) == 0 &&
        line.find(also) != std::string::npos)
      return line;
    at = end + 1;
  }
  return "";
}

// ALPHA= sets the level named over the limits; an active BOUNDS comparison
// of two parameters adds its row (named Bound0, labelled with the
// comparison) and the Label column, and its parameters share one estimate.
// The constraint row's limits are 95% limits: with another ALPHA= it sits
// in a table of its own under a header that says so, and the parameters'
// table keeps the Label column of the active bound.
TEST_F(TablesStep, LevelOfTheLimitsAndTheConstraintRow) {
  write("d.csv", kDecay);
  StepRunResult r =
      run("proc dorv data=d alpha=0.1;\n  parms a=3 b=0.5 c=0.3;\n  bounds a >= b;\n"
          "  model y = a + b*exp(-c*x);\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.listing.find("Approximate 90% Confidence Limits"), std::string::npos) << r.listing;
  const std::string bound = line_of(r.listing, "Bound0");
  EXPECT_NE(bound.find("b <= a"), std::string::npos) << r.listing;
  EXPECT_LT(r.listing.find("Approximate 90% Confidence Limits"), r.listing.find("Approximate 95% Confidence Limits"))
      << r.listing;
  EXPECT_LT(r.listing.find("Approximate 95% Confidence Limits"), r.listing.find("Bound0")) << r.listing;
  EXPECT_NE(line_of(r.listing, "Parameter ", "Label"), "") << r.listing;
  EXPECT_NE(line_of(r.listing, "Parameter ", "Lower CL").find("Label"), std::string::npos) << r.listing;
  // a and b print alike; the error degrees of freedom gain the constraint.
  std::string a = line_of(r.listing, "a "), b = line_of(r.listing, "b ");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.substr(a.find_first_not_of(' ') + 1), b.substr(b.find_first_not_of(' ') + 1));
  EXPECT_NE(line_of(r.listing, "Error").find(" 11 "), std::string::npos) << r.listing;

  // Without ALPHA= the level is 95%; no constraint row when none is active.
  StepRunResult plain = run("proc dorv data=d;\n  parms a=3 b=0.5 c=0.3;\n  model y = a + b*exp(-c*x);\nrun;\n");
  EXPECT_NE(plain.listing.find("Approximate 95% Confidence Limits"), std::string::npos) << plain.listing;
  EXPECT_EQ(line_of(plain.listing, "Bound0"), "");
  EXPECT_EQ(line_of(plain.listing, "Parameter ", "Lower CL").find("Label"), std::string::npos);
}

// Poisson regression by the deviance as the program's loss: the history's
// objective is labelled as a weighted objective, and the analysis of
// variance ends with the objective row (the deviance, certified by scipy in
// module/e2e/special/poisson.json: 25.169082426034176) under the weighted sums
// of squares.
TEST_F(TablesStep, ObjectiveOfTheProgramsLoss) {
  write("p.csv", kPoisson);
  StepRunResult r =
      run("proc dorv data=p;\n  parms a=0 b=0.5;\n  mu = exp(a + b*x);\n  _weight_ = 1/mu;\n"
          "  _loss_ = mu*2*(y*log(y/mu) - (y - mu));\n  model y = mu;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_NE(r.listing.find("Weighted\n"), std::string::npos) << r.listing;
  EXPECT_NE(line_of(r.listing, "Objective", " -1 ").find("25.169082426"), std::string::npos) << r.listing;
  EXPECT_NE(line_of(r.listing, "Source").find("Weighted SS"), std::string::npos) << r.listing;
}

// NIST Lanczos3 (x, y): three exponentials whose derivative columns are so
// nearly dependent that their cross products lose every digit of whether a
// constant lies in their span.
const char* kLanczos3 =
    "x,y\n0,2.5134\n0.05,2.0443\n0.1,1.6684\n0.15,1.3664\n0.2,1.1232\n0.25,0.9269\n0.3,0.7679\n0.35,0.6389\n"
    "0.4,0.5338\n0.45,0.4479\n0.5,0.3776\n0.55,0.3197\n0.6,0.2720\n0.65,0.2325\n0.7,0.1997\n0.75,0.1723\n"
    "0.8,0.1493\n0.85,0.1301\n0.9,0.1138\n0.95,0.1000\n1,0.0883\n1.05,0.0783\n1.1,0.0698\n1.15,0.0624\n";

// With cross-product weights of the program's own (_WGTJPJ_) the
// mean-corrected form is decided on the factor of the rows weighted by them,
// as without: an additive parameter, written directly or through a variable
// computed from a literal, gives the corrected table on Lanczos3's
// exponentials (the swept cross products called the second uncorrected, by
// their rounding); a model whose columns are far from a constant (share
// 0.21) keeps the uncorrected table. A loss of the program's own changes
// nothing of this.
TEST_F(TablesStep, CorrectedAnovaUnderTheProgramsCrossProductWeights) {
  write("l.csv", kLanczos3);
  const char* exponentials = "b1*exp(-b2*x) + b3*exp(-b4*x) + b5*exp(-b6*x)";
  const struct {
    std::string statements;
    bool corrected;
  } cases[] = {
      {std::string("model y = d + ") + exponentials + ";", true},
      {std::string("two = 2; model y = two*d + ") + exponentials + ";", true},
      {"model y = d + b1*exp(-b2*x);", true},
      {"model y = b1*exp(-b2*x);", false},
      {std::string("f = d + ") + exponentials + "; _loss_ = (y - f)*(y - f); model y = f;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statements);
    StepRunResult r = run(
        "proc dorv data=l;\n  parms d=0 b1=0.0868 b2=0.955 b3=0.844 b4=2.95 b5=1.58 b6=4.99;\n  _wgtjpj_ = 1 + x;\n  " +
        c.statements + "\nrun;\n");
    ASSERT_LE(r.rc, 4) << r.log;
    EXPECT_EQ(line_of(r.listing, "Corrected Total") != "", c.corrected) << r.listing;
    EXPECT_EQ(line_of(r.listing, "Uncorrected Total") != "", !c.corrected) << r.listing;
  }
}

}  // namespace
