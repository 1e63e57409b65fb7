// WHERE in a whole procedure step through the real host and module: the fit
// on the selected observations equals the fit on data filtered beforehand,
// per BY group; a WHERE that names no variable of the data set stops the step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;

class WhereStep : public kovdorv::testing::StepTest {
 protected:
  // FINAL rows of an OUTEST= data set, by group value: the named columns.
  std::map<std::string, std::vector<std::string>> finals(const std::string& name,
                                                         const std::vector<std::string>& cols) {
    std::map<std::string, std::vector<std::string>> out;
    for (auto& row : read_csv(name)) {
      if (row["_TYPE_"] != "FINAL") continue;
      for (const std::string& c : cols) out[row["g"]].push_back(row[c]);
    }
    return out;
  }
};

// Three groups of y = a*exp(-b*x) with noise; rows marked keep=N are gross
// outliers and rows with x <= 0 are out of range: WHERE leaves both out.
TEST_F(WhereStep, FitOnSelectedObservationsEqualsFitOnFilteredData) {
  std::string all = "g,keep,x,y\n", kept = "g,keep,x,y\n";
  const double noise[] = {0.03, -0.02, 0.01, -0.015, 0.02, -0.01, 0.005, 0.0};
  for (int g = 1; g <= 3; ++g) {
    for (int i = 0; i < 8; ++i) {
      double x = 0.5 * i;  // x = 0 in the first row of each group
      double y = (2.0 + g) * std::exp(-0.3 * g * x) + noise[(i + g) % 8];
      std::ostringstream row;
      row.precision(17);
      bool outlier = i == 3 + g % 2;
      row << g << "," << (outlier ? "N" : "Y") << "," << x << "," << (outlier ? y + 5 : y) << "\n";
      all += row.str();
      if (!outlier && x > 0) kept += row.str();
    }
  }
  write("all.csv", all);
  write("kept.csv", kept);
  const std::string body = "  parms a=1 b=0.1;\n  model y = a*exp(-b*x);\n  by g;\nrun;\n";
  StepRunResult with_where = run("proc dorv data=all outest=e1;\n  where keep = 'Y';\n  where x > 0;\n" + body);
  ASSERT_EQ(with_where.rc, 0) << with_where.log;
  StepRunResult filtered = run("proc dorv data=kept outest=e2;\n" + body);
  ASSERT_EQ(filtered.rc, 0) << filtered.log;
  auto a = finals("e1", {"a", "b", "_SSE_"});
  auto b = finals("e2", {"a", "b", "_SSE_"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
  // The fit did see the selection: the outlier-free estimates are near the truth.
  for (int g = 1; g <= 3; ++g) EXPECT_NEAR(std::stod(a[std::to_string(g)][0]), 2.0 + g, 0.1);
}

TEST_F(WhereStep, WhereNamingANonVariableStopsTheStep) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  StepRunResult r =
      run("proc dorv data=d;\n  parms b=1;\n  t = b*x;\n  where t > 1;\n  model y = t;\nrun;\n", "where.kov");
  EXPECT_EQ(r.rc, 3000);
  EXPECT_NE(r.log.find("where.kov:4:9: WHERE uses t, which is not a variable of data set d"), std::string::npos)
      << r.log;
}

}  // namespace
