#include "platform/lang/statement.h"

#include <gtest/gtest.h>

namespace kov::lang {
namespace {

using namespace kovdorv;

TEST(StatementParser, Smoke) {
  ParsedStep s = parse_step("proc dorv data=a;\n parms a=1;\n model y = a*x;\nrun;\n", "t.kov");
  EXPECT_TRUE(s.ok()) << syntax_error_report(s);
}

}  // namespace
}  // namespace kov::lang
