// The program listings the procedure options ask for, through whole steps:
// LISTDER lists each generated derivative block as it is made; once the
// program is complete LIST, LISTDEP, LISTCODE and XREF follow in that order.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace kovdorv {
namespace {

using testing::StepRunResult;

// Each listing's first line and a line of its content for the step below.
struct Listing {
  const char* head;
  const char* content;
};
const Listing kFirst = {"First derivatives\n", "  [0,1] d(MODEL.y)/d(b2) = -(b1 * (EXP(-t) * @d.t/b2))   (line 4)\n"};
const Listing kSecond = {"Second derivatives\n",
                         "  [1,1] d2(MODEL.y)/d(b2)d(b2) = b1 * (@d.t/b2 * (EXP(-t) * @d.t/b2))   (line 4)\n"};
const Listing kStatements = {"Program statements\n", "    2  line 4     MODEL y = b1*exp(-t);\n"};
const Listing kDependencies = {"Dependencies\n", "  MODEL.y: t b2 x b1\n"};
const Listing kCode = {"Code Listing\n", "  @d.MODEL.y/b1 = EXP(-t);\n"};
const Listing kXref = {"Cross reference (line numbers)\n", "  t         num   3         4\n"};
const Listing kAll[] = {kFirst, kSecond, kStatements, kDependencies, kCode, kXref};

// The listing cut at the listings' heads: (head, text up to the next head).
std::vector<std::pair<std::string, std::string>> sections(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    bool head = false;
    for (const Listing& l : kAll) head = head || line == l.head;
    if (head) out.emplace_back(line, "");
    else if (!out.empty()) out.back().second += line;
    at = end;
  }
  return out;
}

class ListingStep : public testing::StepTest {
 protected:
  std::string listing(const std::string& options) {
    write("decay.csv", "y,x\n8.0,1\n3.2,2\n4.1,3\n0.4,4\n2.6,5\n-0.9,6\n1.7,7\n0.2,8\n");
    StepRunResult r = run("proc dorv data=decay noprint " + options +
                          ";\nparms b1=12 b2=0.5;\nt = b2*x;\nmodel y = b1*exp(-t);\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    return r.listing;
  }
};

TEST_F(ListingStep, EachOptionPrintsItsListingInOrder) {
  const std::vector<std::pair<const char*, std::vector<Listing>>> cases = {
      {"", {}},
      {"method=newton", {}},
      {"list", {kStatements}},
      {"listdep", {kDependencies}},
      {"listcode", {kCode}},
      {"listder", {kFirst}},
      {"xref", {kXref}},
      {"listder method=newton", {kFirst, kSecond}},
      {"listall", {kFirst, kStatements, kDependencies, kCode}},
      {"xref listall method=newton", {kFirst, kSecond, kStatements, kDependencies, kCode, kXref}},
  };
  for (const auto& [options, want] : cases) {
    SCOPED_TRACE(options);
    const std::string text = listing(options);
    const auto got = sections(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t k = 0; k < want.size(); ++k) {
      EXPECT_EQ(got[k].first, want[k].head) << text;
      EXPECT_NE(got[k].second.find(want[k].content), std::string::npos) << want[k].content << text;
    }
  }
}

}  // namespace
}  // namespace kovdorv
