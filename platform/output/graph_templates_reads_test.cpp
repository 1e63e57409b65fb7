// The templates against requests whose data object lacks a column they
// plot: the scene is built, with the cell empty, instead of reading past
// the values it has.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/output/graph_scene.h"
#include "platform/output/graph_test_support.h"

namespace kov::testing {
namespace {

TEST(GraphTemplateReads, LabelledNeedlesWithoutTheirColumnDrawNothing) {
  const struct Case {
    const char* what;
    const char* tmpl;
    std::vector<std::string> columns;  // of the OutputStatistics object
  } cases[] = {
      {"leverage without TangentLeverage", "LeveragePlot", {"Observation", "JacobianLeverage"}},
      {"leverage without either leverage", "LeveragePlot", {"Observation"}},
      {"local influence without LMAX", "LocalInfluencePlot", {"Observation"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<double>> rows;
    for (int i = 1; i <= 30; ++i) rows.push_back(std::vector<double>(c.columns.size(), 0.1 * i));
    GraphBuilder b(c.tmpl, {make_table("OutputStatistics", c.columns, rows)});
    b.flag("_SHOW_TAN", 1).flag("_SHOW_JAC", 1).flag("_NOBS", 30).flag("_NPARM", 2).flag("_LABEL_WITH_DATA", 1);
    const graph::Scene s = b.scene();
    ASSERT_FALSE(s.cells.empty());
    EXPECT_TRUE(s.cells[0].empty);
    EXPECT_EQ(s.cells[0].series.at(0).source_points, 0u);
  }
}

}  // namespace
}  // namespace kov::testing
