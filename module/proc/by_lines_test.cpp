// BY lines in a step's output, through whole steps: the listing shows the BY
// line of each group of DATA= once, before the group's first output; every
// table, fact list and matrix of the JSON output names its group.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "module/proc/step_run.h"
#include "platform/output/output_system.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using ByLineStep = kovdorv::testing::StepTest;
using nlohmann::json;

struct Mark {
  std::string text;
  size_t line;
};

// The text of a BY line ("---- g=1 ----"), or empty for any other line.
std::string by_line_of(std::string line) {
  const size_t first = line.find_first_not_of(' ');
  const size_t last = line.find_last_not_of(' ');
  if (first == std::string::npos) return {};
  line = line.substr(first, last - first + 1);
  const size_t open = line.find_first_not_of('-'), close = line.find_last_not_of('-');
  if (open < 3 || open == std::string::npos || line.size() - close < 4) return {};
  if (line[open] != ' ' || line[close] != ' ' || close <= open + 1) return {};
  std::string text = line.substr(open + 1, close - open - 1);
  return text.find('=') != std::string::npos ? text : std::string();
}

// The BY lines of a listing in order, with their line numbers.
std::vector<Mark> by_lines(const std::string& listing) {
  std::vector<Mark> out;
  size_t n = 0, at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    if (std::string text = by_line_of(listing.substr(at, end - at)); !text.empty()) out.push_back({text, n});
    at = end + 1;
    ++n;
  }
  return out;
}

// Line numbers of the lines that hold `text`.
std::vector<size_t> lines_with(const std::string& listing, const std::string& text) {
  std::vector<size_t> out;
  size_t n = 0, at = 0;
  while (at < listing.size()) {
    size_t end = listing.find('\n', at);
    if (end == std::string::npos) end = listing.size();
    if (listing.substr(at, end - at).find(text) != std::string::npos) out.push_back(n);
    at = end + 1;
    ++n;
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Mark>& marks) {
  std::vector<std::string> out;
  for (const Mark& m : marks) out.push_back(m.text);
  return out;
}

// Three groups on three lines, BY DESCENDING site then g: the character and
// the numeric value of each group head its own estimates, once.
TEST_F(ByLineStep, ListingShowsEachGroupsByLineBeforeItsOutput) {
  write("d.csv",
        "site,g,x,y\nSouth,1,0,2\nSouth,1,1,5\nSouth,1,2,8\nSouth,2.5,0,10\nSouth,2.5,1,9\nSouth,2.5,2,8.5\n"
        "North,1,0,1\nNorth,1,1,1.5\nNorth,1,2,2.5\n");
  StepRunResult r = run("proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\n  by descending site g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::vector<Mark> marks = by_lines(r.listing);
  ASSERT_EQ(texts(marks), (std::vector<std::string>{"site=South g=1", "site=South g=2.5", "site=North g=1"}))
      << r.listing;
  const std::vector<size_t> estimates = lines_with(r.listing, "Parameter Estimates");
  ASSERT_EQ(estimates.size(), 3u) << r.listing;
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_LT(marks[k].line, estimates[k]) << r.listing;
    if (k + 1 < 3) {
      EXPECT_LT(estimates[k], marks[k + 1].line) << r.listing;
    }
  }
  // Nothing of the step's own output comes before the first group's BY line.
  const std::vector<size_t> iterative = lines_with(r.listing, "Iteration History");
  ASSERT_FALSE(iterative.empty()) << r.listing;
  EXPECT_LT(marks[0].line, iterative[0]) << r.listing;
}

// The JSON gives each group's BY values as name and value pairs (a number
// as a number), which the display line alone cannot: "site=a b=c g=1" could
// be one text value or two variables. Each step carries its return code and
// its messages; a missing numeric cell (the empty F value of the error row)
// is null.
TEST_F(ByLineStep, JsonGivesByValuesReturnCodeAndMessages) {
  write("d.csv", "site,g,x,y\na,1,0,2\na,1,1,5.1\na,1,2,7.9\na b=c,2,0,10\na b=c,2,1,9\na b=c,2,2,8.5\n");
  want_json_ = true;
  StepRunResult r = run("proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\n  by site g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const nlohmann::json doc = nlohmann::json::parse(r.json);
  ASSERT_EQ(doc.size(), 1u);
  const nlohmann::json& step = doc[0];
  EXPECT_EQ(step["rc"], 0);
  std::vector<nlohmann::json> pairs;
  bool anova_checked = false;
  for (const nlohmann::json& it : step["items"]) {
    if (it["kind"] == "byline") pairs.push_back(it["by_values"]);
    if (it.value("name", "") != "ANOVA" || anova_checked) continue;
    anova_checked = true;
    for (const nlohmann::json& row : it["rows"])
      for (const nlohmann::json& c : row) EXPECT_FALSE(c.is_string() && c.get<std::string>().empty()) << row;
  }
  EXPECT_TRUE(anova_checked);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], nlohmann::json::parse(R"([{"name":"site","value":"a"},{"name":"g","value":1.0}])"));
  EXPECT_EQ(pairs[1], nlohmann::json::parse(R"([{"name":"site","value":"a b=c"},{"name":"g","value":2.0}])"));
  // The messages: the convergence note of each group, as catalogue messages.
  int converged = 0;
  for (const nlohmann::json& m : step["messages"]) {
    EXPECT_TRUE(m.contains("level") && m.contains("text") && m.contains("catalogue") && m.contains("number")) << m;
    if (m["text"] == "Convergence criterion met.") {
      ++converged;
      EXPECT_EQ(m["level"], "note");
      EXPECT_EQ(m["catalogue"], 305);
    }
  }
  EXPECT_EQ(converged, 2) << step["messages"];

  // A step that fails says so: its return code and its error.
  StepRunResult bad = run("proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*nosuchvar;\nrun;\n");
  ASSERT_NE(bad.rc, 0);
  const nlohmann::json failed = nlohmann::json::parse(bad.json)[0];
  EXPECT_EQ(failed["rc"], bad.rc);
  bool error = false;
  for (const nlohmann::json& m : failed["messages"]) error = error || m["level"] == "error";
  EXPECT_TRUE(error) << failed["messages"] << "\n" << bad.log;
}

// Without a BY statement no BY line is shown; the next step starts without the
// previous one's (each step runs on a fresh host here, so this checks the
// output of a step without BY variables only).
TEST_F(ByLineStep, NoByStatementNoByLine) {
  write("d.csv", "g,x,y\n1,0,2\n1,1,5\n1,2,8\n2,0,10\n2,1,9\n2,2,8\n");
  want_json_ = true;
  StepRunResult r = run("proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_TRUE(by_lines(r.listing).empty()) << r.listing;
  EXPECT_EQ(r.json.find("\"by\""), std::string::npos);
  EXPECT_EQ(r.json.find("\"byline\""), std::string::npos);
}

// Two steps on one host: the second, without a BY statement, starts without
// the first one's BY line, whether or not the output was finished between
// them, and also when the first step was interrupted as its second group
// started (its loop never read past the last group, and that group's BY line
// was still waiting for output).
TEST_F(ByLineStep, NextStepStartsWithoutTheByLine) {
  write("d.csv", "g,x,y\n1,0,2\n1,1,5\n1,2,8\n2,0,10\n2,1,9\n2,2,8\n");
  struct Case {
    bool finish_output, interrupt;
  } cases[] = {{true, false}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    kov::Runtime rt;
    std::string error;
    ASSERT_TRUE(bind_runtime(rt, &error)) << error;
    kov::keep_documents(rt.host(), true);  // the last table is read below
    if (c.interrupt) {
      // After the first group's estimates, before its OUTPUT= pass.
      auto fired = std::make_shared<bool>(false);
      rt.host().set_safe_point_hook([fired](kov::SafePoint where) {
        const kovdorv::StepRun* run = kovdorv::current_step_run();
        if (*fired || where != kov::SafePoint::Pass || run == nullptr || run->by_group_count != 1 ||
            run->optimizer_running || run->program_running)
          return;
        *fired = true;
        kov::Host::request_interrupt();
      });
    }
    kov::StepResult first =
        rt.run_step({"proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\n  by g;\nrun;\n", "t.kov", 1, 1});
    ASSERT_EQ(first.rc, c.interrupt ? 1012 : 0);
    // Nothing of the step's BY groups is left for what comes next.
    EXPECT_TRUE(rt.host().by_group().empty());
    EXPECT_EQ(kov::output_system(rt.host()).document().by_line(), "");
    rt.host().set_safe_point_hook(nullptr);
    if (c.finish_output) kov::output_step_end(rt.host());
    const size_t mark = rt.host().log().captured_listing().size();
    kov::StepResult second =
        rt.run_step({"proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\nrun;\n", "t.kov", 7, 2});
    ASSERT_EQ(second.rc, 0);
    kov::output_step_end(rt.host());
    const std::string listing = rt.host().log().captured_listing();
    const std::vector<std::string> first_groups =
        c.interrupt ? std::vector<std::string>{"g=1"} : std::vector<std::string>{"g=1", "g=2"};
    EXPECT_EQ(texts(by_lines(listing.substr(0, mark))), first_groups) << listing;
    EXPECT_TRUE(by_lines(listing.substr(mark)).empty()) << listing;
    EXPECT_NE(listing.find("Parameter Estimates", mark), std::string::npos) << listing;
    // The second step's estimates belong to no group.
    const kov::OutputSystem& out = kov::output_system(rt.host());
    ASSERT_FALSE(out.documents().empty());
    const kov::Table* last = nullptr;
    for (const kov::Item& item : out.documents().back()->items())
      if (auto* t = std::get_if<std::shared_ptr<kov::Table>>(&item); t && (*t)->name == "ParameterEstimates")
        last = t->get();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->by_line, "") << c.finish_output << c.interrupt;
  }
}

// A run keeps nothing of a BY group the listing printed: the step's
// document holds none of its items, and the texts the procedure makes for
// each group are kept once, however many groups there are.
TEST_F(ByLineStep, RunKeepsNothingOfPrintedGroups) {
  std::size_t texts_of_ten = 0;
  for (int groups : {10, 40}) {
    std::string data = "g,x,y\n";
    for (int g = 1; g <= groups; ++g)
      for (int x = 0; x < 3; ++x)
        data += std::to_string(g) + "," + std::to_string(x) + "," + std::to_string(g + 2 * x + (x == 1)) + "\n";
    write("d.csv", data);
    kov::Runtime rt;
    std::string error;
    ASSERT_TRUE(bind_runtime(rt, &error)) << error;
    const kov::StepResult r =
        rt.run_step({"proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\n  by g;\nrun;\n", "t.kov", 1, 1});
    ASSERT_EQ(r.rc, 0);
    kov::output_step_end(rt.host());
    const kov::Document& doc = *kov::output_system(rt.host()).documents().back();
    EXPECT_TRUE(doc.items().empty());
    EXPECT_GT(doc.settled().count, static_cast<std::size_t>(5 * groups));
    EXPECT_EQ(texts(by_lines(rt.host().log().captured_listing())).size(), static_cast<std::size_t>(groups));
    if (groups == 10) texts_of_ten = rt.host().texts().size();
    else EXPECT_EQ(rt.host().texts().size(), texts_of_ten);
  }
}

// In the JSON output every table, fact list and matrix carries the BY line
// of the group it belongs to; the values show in the variable's format.
TEST_F(ByLineStep, JsonItemsCarryTheirGroupsByLine) {
  write("d.csv", "g,x,y\n1,0,2\n1,1,5\n1,2,8\n2,0,10\n2,1,9\n2,2,8\n");
  write("d.meta.json", R"({"name":"d","variables":[{"name":"g","format":"F","format_width":5,"format_decimals":1},)"
                       R"({"name":"x"},{"name":"y"}]})");
  want_json_ = true;
  StepRunResult r = run("proc dorv data=d;\n  parms a=0 b=0;\n  model y = a + b*x;\n  by g;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  EXPECT_EQ(texts(by_lines(r.listing)), (std::vector<std::string>{"g=1.0", "g=2.0"})) << r.listing;
  const json doc = json::parse(r.json);
  ASSERT_TRUE(doc.is_array() && doc.size() == 1u) << r.json;
  std::vector<std::string> seen, estimates;
  std::string current;
  size_t carriers = 0;
  for (const json& item : doc[0].at("items")) {
    const std::string kind = item.at("kind");
    if (kind == "byline") {
      current = item.at("text");
      seen.push_back(current);
    } else if (kind == "table" || kind == "factoid" || kind == "matrix") {
      ++carriers;
      EXPECT_EQ(item.value("by", std::string()), current) << item.dump();
      if (item.value("name", std::string()) == "ParameterEstimates") estimates.push_back(item.value("by", ""));
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"g=1.0", "g=2.0"}));
  EXPECT_EQ(estimates, seen);
  EXPECT_GE(carriers, 4u);
}

// A group that no PDATA= group matches is skipped with a note: the note
// stands under that group's BY line. PDATA= read by BY group adds no BY line
// of its own (its group 3 shows nowhere).
TEST_F(ByLineStep, SkippedGroupsNoteStandsUnderItsByLine) {
  write("d.csv", "g,x,y\n1,0,2\n1,1,5\n1,2,8\n2,0,10\n2,1,9\n2,2,8\n");
  write("start.csv", "g,Parameter,Estimate\n1,a,1\n1,b,1\n3,a,0\n3,b,0\n");
  StepRunResult r = run("proc dorv data=d;\n  parms / pdata=start;\n  model y = a + b*x;\n  by g;\nrun;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  const std::vector<Mark> marks = by_lines(r.listing);
  ASSERT_EQ(texts(marks), (std::vector<std::string>{"g=1", "g=2"})) << r.listing;
  const std::vector<size_t> note = lines_with(r.listing, "No PDATA= BY group matches this BY group.");
  ASSERT_EQ(note.size(), 1u) << r.listing;
  EXPECT_GT(note[0], marks[1].line) << r.listing;
  const std::vector<size_t> estimates = lines_with(r.listing, "Parameter Estimates");
  ASSERT_EQ(estimates.size(), 1u) << r.listing;
  EXPECT_LT(estimates[0], marks[1].line) << r.listing;
}

}  // namespace
