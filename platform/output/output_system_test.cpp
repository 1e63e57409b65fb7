#include "platform/output/output_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/output/graph_scene.h"
#include "platform/output/output_test_support.h"
#include "platform/output/render.h"

namespace kov {
namespace {

using kov::testing::ModuleSide;
using kov::testing::ScopedHost;
using kov::testing::txt;
using nlohmann::json;
using namespace kovdorv;

// Compares with testdata/<name>.txt; KOV_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& text) {
  std::string path = kov::testing::source_dir() + "/platform/output/testdata/" + name + ".txt";
  if (std::getenv("KOV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << text;
    return;
  }
  EXPECT_EQ(text, kov::testing::read_file(path)) << "golden " << path << "\n" << text;
}

struct OutputGolden : ::testing::Test {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  ModuleSide m;
  json doc() {
    sys.end_step();
    return json::parse(document_json(*sys.documents().back()));
  }
  json find(const json& items, const std::string& name) {
    for (const auto& it : items["items"])
      if (it.value("name", "") == name) return it;
    ADD_FAILURE() << "no item " << name;
    return json::object();
  }
};

TEST_F(OutputGolden, TableWithRowsAfterOutputSpansHiddenColumnAndMissingCells) {
  ASSERT_NE(m.manager, nullptr);
  kov::testing::build_parameter_estimates(m, true);
  expect_golden("parameter_estimates", sys.listing_text());
  json d = doc();
  json t = find(d, "ParameterEstimates");
  // Values, not layout: the bound cells were read at each row.
  ASSERT_EQ(t["rows"].size(), 3u);
  EXPECT_EQ(t["rows"][0][0], "theta1");
  EXPECT_DOUBLE_EQ(t["rows"][0][1].get<double>(), 0.0621264785);
  EXPECT_DOUBLE_EQ(t["rows"][1][3].get<double>(), 0.05);  // hidden Alpha is still data
  EXPECT_TRUE(t["rows"][2][2].is_null());                 // missing
  EXPECT_TRUE(t["rows"][2][4].is_null());
  EXPECT_TRUE(t["rows"][2][5].is_null());  // special missing (an empty cell) of a numeric column: null too
  EXPECT_EQ(t["columns"][3]["hidden"], true);
  EXPECT_EQ(t["columns"][9]["format"], "PVALUE6.4");
  ASSERT_EQ(t["spans"].size(), 2u);
  EXPECT_EQ(t["spans"][0]["text"], "Approximate 95% Confidence Limits");
  EXPECT_EQ(t["spans"][1]["first"], "BCLowerCL");
  EXPECT_EQ(t["note"], "The standard error of b could not be computed.");
  EXPECT_EQ(host.rc(), 0);
  EXPECT_EQ(host.internal_errors(), 0) << host.log_text();
}

TEST_F(OutputGolden, FactoidIsPlacedWhenClosed) {
  // A factoid opened before a table but closed after it follows the table.
  OutputObject* f = m.create("factoid", "EstSummary", "Estimation Summary");
  int32_t iters = 6;
  yomaddfact(f, txt("Iterations"), &iters, "d");
  kov::testing::build_anova(m);
  double r = 2.715e-9;
  yomaddfact(f, txt("R"), &r, "n");
  yomaddfact(f, txt("Method"), "Gauss-Newton", "l");
  m.send(f, MSG_CLOSE_OBJECT);
  EXPECT_LT(m.send(f, MSG_ADD_FACT, {attr_string(ATTR_LABEL, txt("x")), attr_int(ATTR_VALUE, 1)}), 0)
      << "a closed factoid takes no facts";
  kov::testing::build_factoid(m);
  expect_golden("factoid", sys.listing_text());
  json d = doc();
  ASSERT_EQ(d["items"].size(), 3u);
  EXPECT_EQ(d["items"][0]["name"], "ANOVA");
  EXPECT_EQ(d["items"][1]["name"], "EstSummary");
  EXPECT_EQ(d["items"][1]["facts"][0]["value"], 6);
  EXPECT_EQ(d["items"][1]["facts"][1]["text"], "2.715E-9");
  EXPECT_EQ(d["items"][1]["facts"][2]["value"], "Gauss-Newton");
}

TEST_F(OutputGolden, PackedSymmetricAndRectangularMatrices) {
  kov::testing::build_matrices(m);
  const double v[] = {2.5, -1, 1e-12};
  const char* names[] = {"theta1", "theta2", "b"};
  TextObject objs[3];
  ASSERT_EQ(
      output_vector_table(m.manager, txt("qab.fenra.vec"), objs, v, 3, names, 12, 99, txt("Gradient"), txt("YkVector")),
      0);
  expect_golden("matrices", sys.listing_text());
  json d = doc();
  json c = find(d, "CorrB");
  EXPECT_EQ(c["storage"], "sc");
  // The packed lower triangle expands to the full symmetric matrix.
  EXPECT_EQ(c["values"], json::parse("[[1,-0.9423,0.1034],[-0.9423,1,-0.2781],[0.1034,-0.2781,1]]"));
  json r = find(d, "DerMatAddEst");
  EXPECT_EQ(r["values"], json::parse("[[1,0,2.5],[-0.125,1e-7,1234.5]]"));
  EXPECT_EQ(r["col_names"][2], "Der b");
  json y = find(d, "YkVector");
  EXPECT_EQ(y["rows"], 1);
  EXPECT_EQ(y["values"][0][2], 1e-12);
  // A matrix sent with an empty label and title takes its title from the
  // matrix text (as the optimiser sends its cross-product listings).
  const double xpx[] = {4, 1, 9};
  const char* xpx_names[] = {"a", "Residual"};
  TextObject xpx_objs[2];
  ASSERT_EQ(output_matrix_table(m.manager, txt("qab.fenra.XPXMatrix"), xpx_objs, xpx, 2, xpx_names, 12, 99,
                                txt("Cross-Product Matrix"), txt(""), txt("XPXMat")),
            0);
  EXPECT_EQ(find(doc(), "XPXMat")["title"], "Cross-Product Matrix");
  EXPECT_EQ(c["title"], "Approximate Correlation Matrix");  // a title of its own is kept
  // A packed matrix must be square.
  const double bad[] = {1, 2, 3};
  EXPECT_LT(m.send(m.manager, MSG_CREATE_MATRIX_OBJECT,
                   {attr_doubles(ATTR_MATRIX_VALUES, bad), attr_int(ATTR_MATRIX_ROWS, 2),
                    attr_int(ATTR_MATRIX_COLUMNS, 1), attr_text(ATTR_STORAGE_CODE, "sc", 2)}),
            0);
}

TEST_F(OutputGolden, TitlesCommitsNotesAndByLines) {
  m.title(1, "The DORV Procedure");
  m.send(m.manager, MSG_COMMIT_TITLES);
  sys.set_by_line("g=1 site=North");
  m.note("Convergence criterion met.");
  m.title(2, "Iterative Phase");
  m.title(3, "Method: Gauss-Newton");
  m.send(m.manager, MSG_COMMIT_TITLES);
  m.send(m.manager, MSG_COMMIT_TITLES);  // a second commit with nothing between changes nothing
  m.note("Iteration history follows.");
  // Setting line 1 again clears lines 2 and 3; a level alone clears from that line on.
  m.title(1, "The DORV Procedure");
  m.title(2, "Results");
  m.send(m.manager, MSG_SET_TITLE, {attr_empty(), attr_int(ATTR_TITLE_LEVEL, 2)});
  m.send(m.manager, MSG_COMMIT_TITLES);
  sys.set_by_line("g=2 site=South");
  m.note("Second group.");
  expect_golden("titles_notes_by", sys.listing_text());
  json d = doc();
  std::vector<std::string> kinds;
  for (const auto& it : d["items"]) kinds.push_back(it["kind"]);
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"titles", "byline", "note", "titles", "note", "titles", "byline", "note"}));
  EXPECT_EQ(d["items"][3]["lines"], json::parse(R"(["The DORV Procedure","Iterative Phase","Method: Gauss-Newton"])"));
  EXPECT_EQ(d["items"][5]["lines"], json::parse(R"(["The DORV Procedure"])"));
}

TEST_F(OutputGolden, TitlesCommittedTwiceBeforeAnyOutputHeadItOnce) {
  // The step commits its first title line, then the full heading once it
  // knows the dependent variable: only the second heads the output, in the
  // listing (which writes items as they complete) as in the document.
  m.title(1, "The DORV Procedure");
  m.send(m.manager, MSG_COMMIT_TITLES);
  m.title(2, "Dependent variable y");
  m.send(m.manager, MSG_COMMIT_TITLES);
  m.note("Convergence criterion met.");
  const std::string listing = sys.listing_text();
  EXPECT_EQ(listing.find("The DORV Procedure"), listing.rfind("The DORV Procedure")) << listing;
  json d = doc();
  ASSERT_GE(d["items"].size(), 2u);
  EXPECT_EQ(d["items"][0]["lines"], json::parse(R"(["The DORV Procedure","Dependent variable y"])"));
  EXPECT_EQ(d["items"][1]["kind"], "note");
}

TEST_F(OutputGolden, ProgramTitlesHeadEachStepAboveTheStepsOwn) {
  host.host().titles().titles = {{1, "Misra1a fit"}, {3, "third line"}};
  m.title(1, "The DORV Procedure");
  m.send(m.manager, MSG_COMMIT_TITLES);
  m.note("First step.");
  json d = doc();
  ASSERT_GE(d["items"].size(), 3u);
  EXPECT_EQ(d["items"][0]["lines"], json::parse(R"(["Misra1a fit","","third line"])"));
  EXPECT_EQ(d["items"][1]["lines"], json::parse(R"(["The DORV Procedure"])"));
  // A TITLE statement between steps changes the next step's heading.
  host.host().titles().titles = {{1, "Second title"}};
  m.note("Second step.");
  d = doc();
  EXPECT_EQ(d["items"][0]["lines"], json::parse(R"(["Second title"])"));
  EXPECT_EQ(d["items"][1]["kind"], "note");
  // No program titles: nothing is added.
  host.host().titles().titles.clear();
  m.note("Third step.");
  d = doc();
  EXPECT_EQ(d["items"][0]["kind"], "note");
}

TEST_F(OutputGolden, IterationTableStreamsRowByRow) {
  OutputObject* t = m.create("data", "IterHistory", "Iterative Phase", true);
  double iter = 0, a = 0, b = 0, sse = 0;
  add_table_column(t, txt("Iter"), "Iter", "s", &iter);
  for (auto [name, cell] : {std::pair{"a", &a}, std::pair{"b", &b}})
    m.send(t, MSG_ADD_COLUMN,
           {attr_int(ATTR_WIDTH, 12), attr_int(ATTR_DECIMALS, 89), attr_string(ATTR_NAME, txt(name)),
            attr_string(ATTR_LABEL, txt(name)), attr_address(ATTR_VALUE_ADDRESS, cell), attr_int(ATTR_COLUMN_TYPE, 5),
            attr_string(ATTR_TEMPLATE, txt("parameter"))});
  add_table_column(t, txt("Sum of Squares"), "SSE", "g", &sse);
  m.send(t, MSG_END_COLUMNS);
  OutputObject* r = m.output(t, "mekt.dorv.IterHistory");
  std::vector<size_t> seen;
  for (int k = 0; k < 4; ++k) {
    iter = k, a = 1.0 / (k + 1), b = 10 * k + 0.25, sse = std::pow(10.0, -2 * k);
    m.send(t, MSG_ADD_ROW);
    // The row is in the listing at once, before the table closes.
    std::string text = sys.listing_text();
    seen.push_back(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
    EXPECT_NE(text.find(k == 3 ? "1E-6" : "Iter"), std::string::npos) << text;
  }
  EXPECT_EQ(seen[1], seen[0] + 1);
  EXPECT_EQ(seen[3], seen[0] + 3);
  m.note("After the table.");  // waits behind the open table in the document
  m.send(t, MSG_CLOSE_OBJECT);
  m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, r)});
  expect_golden("iteration_stream", sys.listing_text());
  json d = doc();
  EXPECT_EQ(d["items"][0]["rows"].size(), 4u);
  EXPECT_EQ(d["items"][0]["rows"][3][0], 3);  // Iter shown as an integer but sent as a double
  EXPECT_EQ(d["items"][1]["kind"], "note");
}

TEST_F(OutputGolden, RuleCharacterFollowsFormchar) {
  host->options().set("FORMCHAR=|=");
  configure_output(host.host(), OutputOptions{});
  kov::testing::build_parameter_estimates(m);
  EXPECT_NE(sys.listing_text().find("======================"), std::string::npos) << sys.listing_text();
  EXPECT_EQ(sys.listing_text().find("----------------------"), std::string::npos);
}

TEST_F(OutputGolden, StreamingTableWiderThanTheLineWaitsForPanels) {
  OutputOptions o;
  o.line_size = 64;
  sys.configure(o);
  OutputObject* t = m.create("data", "IterHistory", "Iterative Phase", true);
  double iter = 0, p[6] = {}, sse = 0;
  add_table_column(t, txt("Iter"), "Iter", "s", &iter);
  const char* names[] = {"alpha", "beta", "gamma", "delta", "kappa", "omega"};
  for (int i = 0; i < 6; ++i) add_table_column(t, txt(names[i]), names[i], "g", &p[i]);
  add_table_column(t, txt("Sum of Squares"), "SSE", "g", &sse);
  m.send(t, MSG_END_COLUMNS);
  OutputObject* r = m.output(t, "mekt.dorv.IterHistory");
  for (int k = 0; k < 3; ++k) {
    iter = k;
    for (int i = 0; i < 6; ++i) p[i] = (i + 1) * 1.5 + k / 3.0;
    sse = 10.0 / (k + 1);
    m.send(t, MSG_ADD_ROW);
  }
  EXPECT_EQ(sys.listing_text(), "");
  m.send(t, MSG_CLOSE_OBJECT);
  m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, r)});
  expect_golden("iteration_panels", sys.listing_text());
  for (const auto& line : std::vector<std::string>{"Iter", "alpha", "omega", "Squares"})
    EXPECT_NE(sys.listing_text().find(line), std::string::npos) << line;
}

TEST_F(OutputGolden, FailingHandlerStatusSetsReturnCode120ToleratedOneDoesNot) {
  double x = 0;
  OutputObject* t = m.create("data", "T", "T");
  ASSERT_NE(t, nullptr);
  sys.fail_next(MSG_ADD_COLUMN, OBJ_STATUS_BAD_STATE);
  EXPECT_EQ(add_table_column(t, txt("X"), "X", "g", &x), 1);
  EXPECT_EQ(host.rc(), 120);
  EXPECT_TRUE(host.logged("0x80008003")) << host.log_text();

  // Output excluded by the user gives the tolerated status, which leaves the code alone.
  ScopedHost other;
  OutputSystem& s2 = output_system(other.host());
  OutputOptions o;
  o.exclude = {"estsummary"};
  s2.configure(o);
  ModuleSide m2;
  AttrSlot slots[7] = {attr_text(ATTR_DESTINATION, "yom", 3),
                       attr_text(ATTR_OBJECT_KIND, "factoid", 7),
                       attr_handle(ATTR_RESULT, nullptr),
                       attr_int(ATTR_POSITION, -1),
                       attr_string(ATTR_TEMPLATE, txt("mekt.dorv.EstSummary")),
                       attr_string(ATTR_NAME, txt("EstSummary")),
                       attr_string(ATTR_TITLE, txt("S"))};
  int32_t st = send_object_message(m2.manager, nullptr, MSG_CREATE_OBJECT, 7, slots);
  EXPECT_EQ(st, OBJ_STATUS_SUPPRESSED);
  EXPECT_EQ(handle_failed_status(st), 0x1F800);
  EXPECT_EQ(other.rc(), 0);
  EXPECT_EQ(slots[2].value.handle, nullptr);
}

TEST_F(OutputGolden, BadMessagesFailWithoutHarm) {
  double x = 0;
  OutputObject* t = m.create("data", "T", "T");
  struct Case {
    const char* what;
    OutputObject* to;
    ObjectMessageId id;
    std::vector<AttrSlot> slots;
  } cases[] = {
      {"row before the columns end", t, MSG_ADD_ROW, {}},
      {"column without a cell", t, MSG_ADD_COLUMN, {attr_string(ATTR_NAME, txt("X"))}},
      {"column of unknown type",
       t,
       MSG_ADD_COLUMN,
       {attr_int(ATTR_COLUMN_TYPE, 9), attr_address(ATTR_VALUE_ADDRESS, &x), attr_string(ATTR_NAME, txt("X"))}},
      {"unknown object kind",
       m.manager,
       MSG_CREATE_OBJECT,
       {attr_text(ATTR_OBJECT_KIND, "cube", 4), attr_handle(ATTR_RESULT, nullptr)}},
      {"a text the host did not make",
       m.manager,
       MSG_PUT_NOTE,
       {attr_string(ATTR_TEXT, reinterpret_cast<const void*>(&x))}},
      {"release of a table handle", m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, t)}},
      {"message the class does not know", t, MSG_PUT_NOTE, {}},
  };
  for (auto& c : cases) EXPECT_LT(m.send(c.to, c.id, c.slots), 0) << c.what;
  m.send(t, MSG_END_COLUMNS);
  EXPECT_EQ(
      m.send(t, MSG_ADD_COLUMN,
             {attr_int(ATTR_COLUMN_TYPE, 5), attr_address(ATTR_VALUE_ADDRESS, &x), attr_string(ATTR_NAME, txt("Y"))}),
      OBJ_STATUS_BAD_STATE);
  EXPECT_EQ(host.rc(), 0) << "the host reports; the module decides the return code";
}

TEST_F(OutputGolden, GraphsGroupsAndProperties) {
  EXPECT_FALSE(output_graphics_enabled(m.manager));
  OutputOptions o;
  o.graphics = true;
  sys.configure(o);
  EXPECT_TRUE(output_graphics_enabled(m.manager));
  // A graph-data table (five-slot output) is not displayed; its handle feeds the graph.
  OutputObject* t = m.create("data", "ScoreGrid", "Scores");
  double v = 1;
  add_table_column(t, txt("V"), "V", "g", &v);
  m.send(t, MSG_END_COLUMNS);
  OutputObject* cell = nullptr;
  ASSERT_EQ(m.send(m.manager, MSG_OUTPUT_OBJECT,
                   {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_DATA_OBJECT, t),
                    attr_bool(ATTR_OUTPUT_FLAG, true), attr_string(ATTR_TEMPLATE, txt("mekt.dorv.ScoreGrid")),
                    attr_pointer(ATTR_OUTPUT_CONTEXT, &cell)}),
            0);
  ASSERT_NE(cell, nullptr);
  m.send(t, MSG_ADD_ROW);
  m.send(t, MSG_CLOSE_OBJECT);
  AttrSlot g[3] = {attr_handle(ATTR_RESULT, nullptr), attr_string(ATTR_NAME, txt("Profiles")),
                   attr_string(ATTR_LABEL, txt("Profile Plots"))};
  ASSERT_EQ(send_object_message(m.manager, nullptr, MSG_OPEN_GROUP, 3, g), 0);
  AttrSlot dyn[2] = {attr_string(ATTR_DYNAMIC_NAME, txt("xlabel")), attr_string(ATTR_VALUE, txt("theta1"))};
  OutputObject* data[1] = {cell};
  EXPECT_EQ(m.send(m.manager, MSG_OUTPUT_GRAPH,
                   {attr_string(ATTR_NAME, txt("ProfilePlot")),
                    attr_string(ATTR_TEMPLATE, txt("mekt.dorv.Graphics.ProfiletPlot")),
                    attr_string(ATTR_LABEL, txt("Profile t")), attr_handles(ATTR_GRAPH_DATA, data, 1),
                    attr_string(ATTR_DYNAMIC_NAME, txt("alpha")), attr_double(ATTR_VALUE, 0.05),
                    attr_block(ATTR_DYNAMIC_BLOCK, dyn, 2)}),
            0);
  EXPECT_EQ(close_output_group(g[0].value.handle), 0);
  EXPECT_LT(close_output_group(g[0].value.handle), 0) << "a group closes once";
  EXPECT_EQ(close_output_group(nullptr), 0);
  // Named properties walk up to the parent.
  AttrSlot p = get_object_property(t, txt("graphics"), 1);
  EXPECT_EQ(p.type, ATTR_TYPE_BOOL);
  EXPECT_EQ(p.value.b.truth, 1);
  AttrSlot none = get_object_property(t, txt("graphics"), 0);
  EXPECT_EQ(none.type, 0);
  EXPECT_EQ(sys.listing_text(), "");
  json d = doc();
  ASSERT_EQ(d["items"].size(), 2u);
  EXPECT_EQ(d["items"][0]["graph_data"], true);
  EXPECT_EQ(d["items"][1]["kind"], "graph");
  EXPECT_EQ(d["items"][0]["id"], "ScoreGrid-1");
  EXPECT_EQ(d["items"][1]["data"], json::parse(R"(["ScoreGrid-1"])"));
  EXPECT_EQ(d["items"][1]["group"], "Profiles");
  EXPECT_EQ(d["items"][1]["dynamics"], json::parse(R"({"alpha":0.05,"xlabel":"theta1"})"));
}

TEST_F(OutputGolden, SampleDocumentListingAndReports) {
  const std::string dir = kov::testing::unique_temp_dir("kov-sample");
  OutputOptions o;
  o.html_path = dir + "/kov_sample.html";
  o.graphs_dir = dir + "/kov_graphs";
  o.graphs_format = "png";
  std::filesystem::remove_all(o.graphs_dir);
  sys.configure(o);
  host->settings().json_path = dir + "/kov_sample.json";  // as the command sets it
  kov::testing::build_sample(m, sys);
  output_step_end(host.host());
  o.json_path = host->settings().json_path;
  expect_golden("sample", sys.listing_text());
  // The rendered listing reaches the host's own listing destination.
  EXPECT_EQ(host.listing(), sys.listing_text());
  json j = json::parse(kov::testing::read_file(o.json_path));
  ASSERT_EQ(j.size(), 1u);
  int tables = 0, data = 0;
  std::vector<json> graphs;
  for (const auto& it : j[0]["items"]) {
    tables += it["kind"] == "table" && !it.contains("graph_data");
    data += it.contains("graph_data");
    if (it["kind"] == "graph") graphs.push_back(it);
  }
  EXPECT_EQ(tables, 3);
  EXPECT_EQ(data, 4) << "the data of the graphs stay in the JSON";
  ASSERT_EQ(graphs.size(), 6u);
  EXPECT_EQ(graphs[0]["group"], "LeverageInfluencePlots");
  EXPECT_EQ(graphs[0]["by"], "group=A");
  EXPECT_EQ(graphs[0]["data"], json::parse(R"(["OutputStatistics-1"])"));
  EXPECT_EQ(graphs[2]["data"], json::parse(R"(["OutputStatistics-1", "ScoreGrid-2"])"));
  EXPECT_FALSE(graphs[2].contains("group")) << "the fit plot is sent outside any group";
  EXPECT_EQ(graphs[2]["dynamics"]["_YVARGRID"], nullptr);
  EXPECT_EQ(graphs[2]["dynamics"]["_HASCONFLIMITS"], 1.0);
  EXPECT_EQ(graphs[5]["sequence"], 6);
  // Each graph as a file, named by its place in the run.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/kov_graphs")) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"001-LeveragePlot.png", "002-LocalInfluencePlot.png", "003-FitPlot.png",
                                             "004-LeveragePlot.png", "005-LocalInfluencePlot.png", "006-FitPlot.png"}));
  EXPECT_EQ(kov::testing::read_file(dir + "/kov_graphs/003-FitPlot.png").substr(1, 3), "PNG");
  std::string html = kov::testing::read_file(o.html_path);
  EXPECT_NE(html.find("<caption>Parameter Estimates</caption>"), std::string::npos);
  EXPECT_NE(html.find("colspan=\"2\" scope=\"colgroup\">Approximate 95% Confidence Limits</th>"), std::string::npos);
  EXPECT_EQ(html.find("Alpha"), std::string::npos) << "hidden columns stay out of the report";
  EXPECT_NE(html.find("<figcaption>Fit Plot for y</figcaption>"), std::string::npos);
}

// The converter started again with `fault` (its `--fault`, see
// png_converter/kov_png.cpp), and without it at the end of the scope.
struct ConverterFault {
  explicit ConverterFault(const std::string& fault) {
    graph::set_png_converter_fault(fault);
    graph::end_png_converter();
  }
  ~ConverterFault() {
    graph::set_png_converter_fault("");
    graph::end_png_converter();
  }
};

// An interrupt stops the conversion of the graphs to PNG, the one under way
// (its converter killed) and those after it, at the step's end or on the
// drawing threads: the files converted before it are written whole, the
// others not at all (no temporary file either), and the log says that the
// run was interrupted. The interrupt is raised through the flag the signals
// set: once the first file is there at the step's end, before the first,
// while the converter works on the first (it stalls until it is killed), or
// while the drawings of the graphs (converted on the drawing threads as they
// are drawn) wait for a thread.
TEST(GraphFiles, AnInterruptStopsThePngConversionAtTheNextFile) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    bool on_threads;
    int raised_after;   // the graph files there when it comes (-1: before the first is converted)
    std::string fault;  // of the converter
    std::vector<std::string> written;
  } cases[] = {
      {"at the step's end, after the first file", false, 1, "", {"001-LeveragePlot.png"}},
      {"at the step's end, before the first", false, -1, "", {}},
      {"at the step's end, while the first is converted", false, 0, "stall:001-", {}},
      {"while the drawings wait for a thread", true, -1, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConverterFault fault(c.fault);
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const fs::path dir = kov::testing::unique_temp_dir("kov-png-interrupt");
    OutputOptions o = sys.options();
    o.graphs_dir = (dir / "graphs").string();
    o.graphs_format = "png";
    o.keep_documents = !c.on_threads;
    o.drawing_threads = c.on_threads ? 2 : 1;
    sys.configure(o);
    // Asked before each file is converted and while the converter works:
    // the interrupt comes once the files before it are there (temporaries
    // aside), and when none is to be there, once the converter has been
    // waited for.
    int asked = 0;
    sys.set_interrupt_count([&] {
      const std::uint64_t now = Host::interrupt_requests();
      std::error_code ec;
      int files = 0;
      for (const auto& e : fs::directory_iterator(dir / "graphs", ec))
        files += e.path().filename().string().rfind(".kovtmp-", 0) != 0;
      if (c.raised_after >= 0 && files == c.raised_after && (c.raised_after > 0 || ++asked == 3))
        Host::request_interrupt();
      return now;
    });
    if (c.on_threads) {
      fs::create_directories(o.graphs_dir);
      output_step_begin(host.host());  // the files are written as they are drawn
      graph::hold_drawings(true);
    }
    kov::testing::build_sample(m, sys);
    if (c.raised_after < 0) Host::request_interrupt();
    graph::hold_drawings(false);
    const bool written = output_step_end(host.host());
    Host::clear_interrupt();
    EXPECT_FALSE(written);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir / "graphs")) {
      files.push_back(e.path().filename());
      EXPECT_EQ(kov::testing::read_file(e.path()).substr(1, 3), "PNG") << e.path();
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.written);
    EXPECT_TRUE(host.logged("ERROR: The run was interrupted while the graphs were converted to PNG: the files of " +
                            std::to_string(6 - c.written.size()) + " graphs were not written."))
        << host.log_text();
    if (!c.fault.empty()) {
      EXPECT_EQ(kov::testing::converters_running(), 0) << "the converter killed is waited for";
    }
    fs::remove_all(dir);
  }
}

// A converter that ends while it converts a drawing (its drawing libraries
// end it when memory fails), or that stops answering past the time its
// drawing's size allows, costs that graph's file, said as a graph file that
// cannot be written; the next graph starts another converter, and the files
// of the others are written whole. A converter that cannot be run loses
// every file of the step, said once with their count. None leaves a
// converter running or a temporary.
TEST(GraphFiles, AConverterThatEndsCostsOnlyTheGraphItConverts) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::string fault;      // of the converter
    std::string converter;  // run instead of the build's
    long deadline_ms;       // the time a conversion may take (0: the usual)
    std::string said;
    std::size_t written;
    std::string lost;  // the file not written
  } cases[] = {
      {"aborted on the second graph", "abort:002-", "", 0,
       "ERROR: The graph files could not be written: LocalInfluencePlot: the PNG converter " +
           kov::testing::build_png_converter() + " ended with signal 6 (Aborted)\n",
       5, "002-LocalInfluencePlot.png"},
      {"stalled on the third graph", "stall:003-", "", 5000,
       "ERROR: The graph files could not be written: FitPlot: the PNG converter " +
           kov::testing::build_png_converter() + " did not finish the drawing within 5 seconds\n",
       5, "003-FitPlot.png"},
      {"missing", "", "/nonexistent/kov-png", 0,
       "ERROR: The graph files could not be written: the PNG converter /nonexistent/kov-png cannot be run: No such "
       "file or directory; none of the step's 6 graphs was written\n",
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConverterFault fault(c.fault);
    graph::set_png_deadline(c.deadline_ms, c.deadline_ms > 0 ? 1 : 0);
    if (!c.converter.empty()) graph::set_png_converter(c.converter);
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const fs::path dir = kov::testing::unique_temp_dir("kov-png-ended");
    const OutputOptions o = kov::testing::build_png_sample(m, sys, (dir / "graphs").string());
    EXPECT_FALSE(output_step_end(host.host()));
    graph::set_png_converter(kov::testing::build_png_converter());
    graph::set_png_deadline(0, 0);
    EXPECT_TRUE(host.logged(c.said)) << host.log_text();
    EXPECT_EQ(kov::testing::converters_running(), c.written == 0 ? 0 : 1) << "a converter ended is waited for";
    const std::map<std::string, std::string> files = kov::testing::read_folder(o.graphs_dir);
    EXPECT_EQ(files.size(), c.written);
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(name.substr(name.size() - 4), ".png") << "no temporary stays";
      EXPECT_EQ(bytes.substr(1, 3), "PNG") << name;
    }
    if (!c.lost.empty()) {
      EXPECT_EQ(files.count(c.lost), 0u);
    }
    fs::remove_all(dir);
  }
}

// A graph's file written as soon as it is drawn goes only where nothing is
// at its name: a file, a link, a folder or a named pipe (whose reader waits
// for the files in their order) there is left to the end of the step.
TEST(GraphFiles, AGraphDrawnIsWrittenAtOnceOnlyWhereNothingIsAtItsName) {
  namespace fs = std::filesystem;
  const fs::path dir = kov::testing::unique_temp_dir("kov-new-graph");
  std::ofstream(dir / "target.svg") << "target";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;  // what is at the name before
    bool written;
  } cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& p) { std::ofstream(p) << "old"; }, false},
      {"a link", [&](const fs::path& p) { fs::create_symlink(dir / "target.svg", p); }, false},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(dir / "gone.svg", p); }, false},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, false},
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  int sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++sequence;
    char name[32];
    std::snprintf(name, sizeof name, "%03d-Fit_Plot.svg", sequence);
    const fs::path path = dir / name;
    c.make(path);
    const fs::file_status before = fs::symlink_status(path);
    EXPECT_EQ(graph::write_new_graph_file(dir.string(), sequence, "Fit Plot", "<svg/>"), c.written);
    if (c.written) {
      EXPECT_EQ(kov::testing::read_file(path), "<svg/>");
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), before.type());
      if (fs::is_regular_file(fs::symlink_status(path))) {
        EXPECT_EQ(kov::testing::read_file(path), "old");
      }
    }
  }
  EXPECT_EQ(kov::testing::read_file(dir / "target.svg"), "target");
  fs::remove_all(dir);
}

// The graphs folder holds this run's graphs: the graph files an earlier run
// left there are removed before the first are written (a later step of the
// run keeps the earlier steps' graphs); files of other names, folders and
// the files links lead to stay.
TEST_F(OutputGolden, GraphsFolderHoldsOnlyThisRunsGraphs) {
  namespace fs = std::filesystem;
  const fs::path dir = kov::testing::unique_temp_dir("kov-stale-graphs");
  const fs::path graphs = dir / "graphs";
  fs::create_directories(graphs / "017-FitPlot.svg");
  for (const char* name : {"015-FitPlot.svg", "002-LeveragePlot.png", "007-ResidualByPredictedPlot.svg",
                           "001-Intro.png", "notes.txt", "12-FitPlot.svg", "016-FitPlot.svg.bak"})
    std::ofstream(graphs / name) << "old";
  std::ofstream(dir / "kept.svg") << "target";
  fs::create_symlink(dir / "kept.svg", graphs / "018-FitPlot.svg");
  OutputOptions o;
  o.graphs_dir = graphs.string();
  sys.configure(o);
  const auto files = [&] {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(graphs)) v.push_back(e.path().filename());
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> others = {"001-Intro.png", "016-FitPlot.svg.bak", "017-FitPlot.svg", "12-FitPlot.svg",
                                           "notes.txt"};
  kov::testing::build_graphs(m);
  output_step_end(host.host());
  std::vector<std::string> want = {"001-LeveragePlot.svg", "002-LocalInfluencePlot.svg", "003-FitPlot.svg"};
  want.insert(want.end(), others.begin(), others.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  EXPECT_EQ(kov::testing::read_file(dir / "kept.svg"), "target");
  kov::testing::build_graphs(m);
  output_step_end(host.host());
  for (const char* name : {"004-LeveragePlot.svg", "005-LocalInfluencePlot.svg", "006-FitPlot.svg"})
    want.push_back(name);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  fs::remove_all(dir);
}

// Text that is not UTF-8 (a data set header or a BY value in another
// encoding) is made valid the same way in the HTML and in the JSON: one
// U+FFFD for each maximal invalid part, valid characters kept.
TEST(ReportText, BytesThatAreNotUtf8BecomeReplacementCharactersAlike) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"x\xFF", "x" + r},                          // a byte that never starts a character
      {"caf\xC3\xA9", "caf\xC3\xA9"},              // two bytes, valid
      {"\xC3(", r + "("},                          // a missing continuation byte
      {"\xE2\x82", r},                             // cut short at the end
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + r},    // a stray continuation byte
      {"\xC0\xAF", r + r},                         // an overlong form
      {"\xED\xA0\x80", r + r + r},                 // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // above U+10FFFF
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},  // four bytes, valid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(valid_utf8(c.in), c.out);
    EXPECT_EQ(json(c.in).dump(-1, ' ', false, json::error_handler_t::replace), json(c.out).dump());
    EXPECT_EQ(markup_escape(c.in + "<\x01"), c.out + "&lt;" + r);
  }
}

// The markup holds only characters XML 1.0 allows: U+FFFE, U+FFFF and the
// control characters other than tab, line feed and carriage return become
// U+FFFD; the characters around them, and U+FFFD itself, stay.
TEST(ReportText, MarkupHoldsOnlyCharactersXmlAllows) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\xEF\xBF\xBE"
       "b",
       "a" + r + "b"},                                           // U+FFFE
      {"\xEF\xBF\xBF", r},                                       // U+FFFF
      {r, r},                                                    // U+FFFD stays
      {"\xEF\xBF\xAF\xEF\xBB\xBF", "\xEF\xBF\xAF\xEF\xBB\xBF"},  // U+FFEF, U+FEFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                  // U+10FFFF
      {"\x01\x1F\x7F", r + r + "\x7F"},                          // controls; DEL is allowed
      {"\t\n\r&", "\t\n\r&amp;"},
      {"\xEF\xBF", r},  // cut short: not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(markup_escape(c.in), c.out);
  }
}

}  // namespace
}  // namespace kov
