// Memory that runs out while the output system serves the procedure is the
// step's memory error: no exception passes into the procedure (whose callers
// may let none through), the process never aborts, and the reports are
// written whole with the output made before (and how the step ended), or not
// written at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "platform/core/step_state.h"
#include "platform/output/output_test_support.h"
#include "tests/support/failing_allocation.h"

namespace kov {
namespace {

using kov::testing::ModuleSide;
using kov::testing::ScopedHost;
using kov::testing::txt;
using nlohmann::json;
using namespace kovdorv;

constexpr char kMemoryError[] = "Memory is not available for the output of the step; ";

// The listing's lines that hold a text, kept as the listing is printed
// (the listing itself is not kept: its text would take blocks as large as
// the ones the tests make fail).
struct ListingLines : std::streambuf {
  std::string text;
  std::vector<std::string> lines;
  std::string line;
  int_type overflow(int_type c) override {
    if (c == '\n') {
      if (line.find(text) != std::string::npos) lines.push_back(line);
      line.clear();
    } else if (c != traits_type::eof()) {
      line += static_cast<char>(c);
    }
    return c;
  }
  bool has(const std::string& part) const {
    for (const std::string& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// A host as `kov` sets it up: the listing printed and let go, the HTML and
// JSON reports written at the end of each step.
struct StepOutput {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  ModuleSide m;
  std::string dir = kov::testing::unique_temp_dir("kov-memory");
  ListingLines printed;
  std::ostream listing{&printed};
  explicit StepOutput(std::string watched = "starts.", bool html = true) {
    printed.text = std::move(watched);
    OutputOptions o = sys.options();
    o.keep_documents = false;
    o.listing = &listing;
    if (html) o.html_path = dir + "/r.html";
    o.json_path = dir + "/r.json";
    sys.configure(o);
  }
  ~StepOutput() { std::filesystem::remove_all(dir); }
  StepOutput(const StepOutput&) = delete;
  StepOutput& operator=(const StepOutput&) = delete;

  // A table named Group<g> of `rows` rows (the value 1000 g + k in row k,
  // in each of `columns` columns), made, output, filled and closed: returns
  // its rendered output, for the release.
  OutputObject* table(int g, int rows, int columns = 1) {
    static double value;
    OutputObject* t = m.create("data", ("Group" + std::to_string(g)).c_str(), "Values");
    for (int c = 1; c <= columns; ++c)
      add_table_column(t, txt("Value"), ("Value" + std::to_string(c)).c_str(), "g", &value);
    m.send(t, MSG_END_COLUMNS);
    OutputObject* r = m.output(t, "mekt.dorv.Values");
    for (int k = 0; k < rows; ++k) {
      value = 1000 * g + k;
      m.send(t, MSG_ADD_ROW);
    }
    m.send(t, MSG_CLOSE_OBJECT);
    return r;
  }
  // The release of a rendered output, with the first allocation from
  // `fail_from` bytes on failing (-1: none).
  int32_t release(OutputObject* rendered, long long fail_from = -1) {
    AttrSlot slot = attr_handle(ATTR_POSITIONAL, rendered);
    kov::testing::fail_next_allocation(fail_from);
    const int32_t status = send_object_message(m.manager, nullptr, MSG_RELEASE_OUTPUT, 1, &slot);
    kov::testing::fail_next_allocation(-1);
    return status;
  }
  // The output of BY group g.
  void group(int g) {
    sys.set_by_line("g=" + std::to_string(g), {{"g", Cell(static_cast<double>(g))}});
    m.note(("Group " + std::to_string(g) + " starts.").c_str());
    release(table(g, 3));
  }
  // The JSON report's first step (its file must parse).
  json report() {
    const json all = json::parse(kov::testing::read_file(dir + "/r.json"), nullptr, false);
    EXPECT_FALSE(all.is_discarded()) << kov::testing::read_file(dir + "/r.json").substr(0, 300);
    if (all.is_discarded() || all.empty()) return json::object();
    return all[0];
  }
  static bool names(const json& step, const std::string& name) {
    for (const json& item : step.value("items", json::array()))
      if (item.value("name", "") == name) return true;
    return false;
  }
  std::string html() const { return kov::testing::read_file(dir + "/r.html"); }
};

// The first allocation of a call from the procedure fails (the message or
// the service is made ready first): the call fails, with the memory error of
// the step said once; the reports end with the output before it.
TEST(OutputMemory, AFailureInAnyCallIsTheStepsMemoryErrorAndCutsTheReports) {
  const auto fail_next = [] { kov::testing::fail_next_allocation(0); };
  const struct {
    const char* what;
    std::function<int32_t(StepOutput&)> call;  // its status (0 when it has none)
  } calls[] = {
      {"a table made",
       [&](StepOutput& r) {
         AttrSlot s[6] = {attr_text(ATTR_DESTINATION, "yom", 3), attr_text(ATTR_OBJECT_KIND, "data", 4),
                          attr_handle(ATTR_RESULT, nullptr),     attr_int(ATTR_POSITION, -1),
                          attr_string(ATTR_LABEL, txt("Made")),  attr_string(ATTR_NAME, txt("Made"))};
         fail_next();
         return send_object_message(r.m.manager, nullptr, MSG_CREATE_OBJECT, 6, s);
       }},
      {"a note",
       [&](StepOutput& r) {
         AttrSlot s[2] = {attr_string(ATTR_TEXT, txt("A note that cannot be kept.")), attr_char(ATTR_NOTE_KIND, 'l')};
         fail_next();
         return send_object_message(r.m.manager, nullptr, MSG_PUT_NOTE, 2, s);
       }},
      {"a table's release", [&](StepOutput& r) { return r.release(r.table(2, 3), 0); }},
      {"a listing line",
       [&](StepOutput&) {
         fail_next();
         host_list_put(0, "a listing line", 14, 0);
         return host_list_newline(0);
       }},
      {"a BY line",
       [&](StepOutput& r) {
         std::vector<ByValue> values{ByValue{.name = "g", .number = 2}};
         fail_next();
         r.host->set_by_group(std::move(values));
         return 0;
       }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.what);
    StepOutput r;
    r.group(1);
    int32_t status = 0;
    EXPECT_NO_THROW(status = c.call(r));
    kov::testing::fail_next_allocation(-1);
    EXPECT_LE(status, 0);
    r.group(3);
    r.group(4);
    EXPECT_EQ(r.host.rc(), kMemoryErrorRc);
    EXPECT_TRUE(r.host.logged(std::string("ERROR: ") + kMemoryError +
                              "the HTML report and the JSON results hold its output up to this point only."))
        << r.host.log_text();
    EXPECT_EQ(r.host.internal_errors(), 0) << r.host.log_text();
    // The listing goes on.
    EXPECT_TRUE(r.printed.has("Group 4 starts."));
    EXPECT_TRUE(output_step_end(r.host.host()));
    const json step = r.report();
    EXPECT_TRUE(StepOutput::names(step, "Group1")) << step.dump(1).substr(0, 2000);
    EXPECT_FALSE(StepOutput::names(step, "Group3"));
    EXPECT_FALSE(StepOutput::names(step, "Group4"));
    EXPECT_EQ(step.value("rc", 0), kMemoryErrorRc);
    EXPECT_NE(step.dump().find(kMemoryError), std::string::npos);
    EXPECT_EQ(r.html().find("Group 3 starts."), std::string::npos);
    EXPECT_NE(r.html().find("</html>"), std::string::npos);
  }
}

// The reports' text of a large table cannot be had as it is released (the
// HTML, or the JSON of its rows, in one block): the table is printed, the
// reports hold the groups before it, whole, and the step's memory error.
TEST(OutputMemory, ATableWhoseReportTextCannotBeMadeIsPrintedAndCutFromTheReports) {
  constexpr int kRows = 20000;
  const std::string last = std::to_string(4000 + kRows - 1);
  for (const bool html : {true, false}) {
    SCOPED_TRACE(html ? "HTML and JSON" : "JSON");
    StepOutput r(last, html);
    for (int g = 1; g <= 3; ++g) r.group(g);
    r.sys.set_by_line("g=4", {{"g", Cell(4.0)}});
    // Each report's text of the table's six columns grows in one block past
    // one and a half megabytes; the listing's largest block, its list of
    // lines, takes less.
    OutputObject* rendered = r.table(4, kRows, 6);
    int32_t status = -1;
    EXPECT_NO_THROW(status = r.release(rendered, 3 << 19));
    EXPECT_EQ(status, 0);
    r.group(5);
    EXPECT_TRUE(r.printed.has(last)) << "the table was printed";
    EXPECT_EQ(r.host.rc(), kMemoryErrorRc);
    EXPECT_TRUE(output_step_end(r.host.host()));
    const json step = r.report();
    for (const char* name : {"Group1", "Group2", "Group3"}) EXPECT_TRUE(StepOutput::names(step, name)) << name;
    EXPECT_FALSE(StepOutput::names(step, "Group4"));
    EXPECT_FALSE(StepOutput::names(step, "Group5"));
    EXPECT_EQ(step.value("rc", 0), kMemoryErrorRc);
    if (html) {
      EXPECT_NE(r.html().find("</html>"), std::string::npos);
    }
  }
}

// Memory that fails once the step is over, while its reports are made: they
// are not written (the previous step's stay, whole), and the log says so.
TEST(OutputMemory, ReportsThatCannotBeMadeAtTheStepsEndAreNotWritten) {
  StepOutput r;
  r.group(1);
  ASSERT_TRUE(output_step_end(r.host.host()));
  const std::string before = kov::testing::read_file(r.dir + "/r.json");
  r.group(2);
  bool written = true;
  kov::testing::fail_next_allocation(0);
  EXPECT_NO_THROW(written = output_step_end(r.host.host()));
  kov::testing::fail_next_allocation(-1);
  EXPECT_FALSE(written);
  EXPECT_EQ(kov::testing::read_file(r.dir + "/r.json"), before);
  EXPECT_TRUE(r.host.logged("memory is not available")) << r.host.log_text();
}

// Each allocation of a step's end fails in turn. The output goes on: the
// next step's output has a document of its own (the ended step's, when there
// was no memory for the next one, joins the others as the next step
// starts), and the next step's end writes reports that hold every step, the
// last one whole.
TEST(OutputMemory, EachAllocationOfAStepsEndThatFailsLeavesTheNextStepItsOwnDocument) {
  bool reached = true;
  int tried = 0;
  for (long long k = 0; reached; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of the step's end fails");
    StepOutput r;
    r.group(1);
    ASSERT_TRUE(output_step_end(r.host.host()));
    output_step_begin(r.host.host());
    r.group(2);
    kov::testing::fail_allocation_after(k);
    EXPECT_NO_THROW(output_step_end(r.host.host()));
    reached = kov::testing::fail_allocation_after(-1);
    tried += reached ? 1 : 0;
    output_step_begin(r.host.host());
    r.group(3);
    ASSERT_TRUE(output_step_end(r.host.host())) << r.host.log_text();
    const json all = json::parse(kov::testing::read_file(r.dir + "/r.json"), nullptr, false);
    ASSERT_FALSE(all.is_discarded());
    ASSERT_EQ(all.size(), 3u) << all.dump(1).substr(0, 1000);
    EXPECT_TRUE(StepOutput::names(all[0], "Group1"));
    EXPECT_FALSE(StepOutput::names(all[1], "Group3"));
    EXPECT_TRUE(StepOutput::names(all[2], "Group3"));
    EXPECT_FALSE(StepOutput::names(all[2], "Group2"));
    EXPECT_NE(r.html().find("</html>"), std::string::npos);
  }
  EXPECT_GT(tried, 0);
}

// The process's exit ends the PNG converter (the handler it registered at
// the first PNG), where a failed allocation would end the process by
// std::terminate: ending it takes no memory, and it is waited for.
TEST(OutputMemory, EndingThePngConverterTakesNoMemory) {
  namespace fs = std::filesystem;
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  ModuleSide m;
  const fs::path dir = kov::testing::unique_temp_dir("kov-png-end");
  const OutputOptions o = kov::testing::build_png_sample(m, sys, (dir / "graphs").string());
  EXPECT_TRUE(output_step_end(host.host()));
  ASSERT_EQ(kov::testing::converters_running(), 1);
  {
    kov::testing::NoMemory none;
    graph::end_png_converter();
  }
  EXPECT_EQ(kov::testing::converters_running(), 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kov
