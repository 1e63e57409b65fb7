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

}  // namespace
