// CONTROL variables keep their values over the whole step: the program's
// runs are counted across the passes of the fit, where a RETAIN variable
// starts again at each pass.
#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;

class ControlStatement : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n5,10.2\n");
  }
  // The values of n in the OUTPUT= data set, row by row.
  std::vector<double> counts(const char* statement) {
    const StepRunResult r = run(std::string("proc dorv data=d;\n parms b=1;\n ") + statement +
                                "\n n = sum(n, 1);\n model y = b*x;\n id n;\n output out=o p=pred;\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    std::vector<double> n;
    for (auto& row : read_csv("o")) n.push_back(std::stod(row["n"]));
    return n;
  }
};

TEST_F(ControlStatement, CountsAcrossPassesWhereRetainRestarts) {
  const std::vector<double> retained = counts("retain n;");
  ASSERT_EQ(retained.size(), 5u);
  for (int k = 0; k < 5; ++k) EXPECT_EQ(retained[k], k + 1);
  const std::vector<double> carried = counts("control n;");
  ASSERT_EQ(carried.size(), 5u);
  // The OUTPUT= pass comes after the fit's passes: the count goes on.
  EXPECT_GT(carried[0], 5);
  for (int k = 1; k < 5; ++k) EXPECT_EQ(carried[k], carried[0] + k);
}

// PROFILE refits a program with CONTROL variables (on one thread): the
// profile of b is written.
TEST_F(ControlStatement, ProfileRunsWithIt) {
  const StepRunResult r =
      run("proc dorv data=d;\n parms b=1;\n control n;\n n = sum(n, 1);\n model y = b*x;\n profile b / "
          "range=-1 to 1 by 1 profdata=pd;\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  const auto rows = read_csv("pd");
  ASSERT_EQ(rows.size(), 4u) << r.log;
  for (const auto& row : rows) EXPECT_NE(row.at("_SSE_"), ".");
}

}  // namespace
