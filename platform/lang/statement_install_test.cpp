/*
 * Checks the parser's wiring into a host. One test installs the services and calls them through
 * the module's stubs, the other parses a faulty running step and looks for its report in the log.
 */
#include "platform/lang/statement_install.h"

#include <gtest/gtest.h>

#include <string>

#include "module/abi/host_services.h"
#include "platform/lang/statement.h"
#include "platform/runtime/test_host.h"

namespace kov::lang {
namespace {

using namespace kovdorv;

// The module reaches the token services through its stubs.
TEST(StatementInstallTest, TokenServicesAreServedThroughTheStubs) {
  kov::testing::ScopedHost host;
  install_statements(host.host());
  ParsedStep s = parse_step("proc dorv;\n  lab: y = a;\nrun;", "s.kov");
  ASSERT_TRUE(s.ok());
  ParserHandle parser;
  parser.step = &s;
  // Node 0 is the procedure statement, so node 1 is the labelled assignment; its first token is y,
  // not the label.
  parser.current = &s.nodes[1];
  ParseToken* t = host_parse_first_token(&parser, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(std::string(t->text, t->length), "y");
  ParseToken* u = host_parse_next_token(&parser, t, nullptr);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(std::string(u->text, u->length), "=");
  StatementLabel label;
  host_parse_label(&parser, &label);
  EXPECT_EQ(std::string(label.text, label.length), "lab");
  EXPECT_EQ(host.host().log().count(LogKind::Internal), 0);
}

TEST(StatementInstallTest, SyntaxErrorsOfTheRunningStepGoToTheLog) {
  kov::testing::ScopedHost host;
  host->set_step_source(StepSource{"proc dorv;\n  fit y;\nrun;\n", "bad.kov", 7, 1});
  ParsedStep s = parse_running_step(host.host());
  EXPECT_EQ(s.rc, 3000);
  EXPECT_TRUE(host.logged("ERROR: bad.kov:8:3: unknown statement 'fit'")) << host.log_text();
  // The log indents the quoted line by two columns beyond its own two, and the caret line
  // likewise.
  EXPECT_TRUE(host.logged("    fit y;\n    ^\n")) << host.log_text();
}

}  // namespace
}  // namespace kov::lang
