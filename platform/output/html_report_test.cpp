// The HTML report in a real browser: headless Chromium loads the sample
// report; the page must log nothing to the console, and every table must
// arrive with its caption and header rows.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/output/output_test_support.h"
#include "platform/output/render.h"

namespace kov {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChromium = "/usr/bin/chromium";

struct BrowserRun {
  int status = -1;
  std::string dom, log;
};

// Loads a file in headless Chromium with a fresh profile; the DOM after load
// comes back on stdout, console messages in the log.
BrowserRun load(const std::string& file, const std::string& extra = "--dump-dom") {
  std::string dir = ::testing::TempDir() + "/kov-browser-XXXXXX";
  std::vector<char> tmpl(dir.begin(), dir.end());
  tmpl.push_back('\0');
  BrowserRun r;
  if (mkdtemp(tmpl.data()) == nullptr) return r;
  std::string profile = tmpl.data();
  std::string out = profile + "/out.txt", err = profile + "/err.txt";
  std::string cmd = std::string("timeout 120 ") + kChromium +
                    " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
                    " --disable-background-networking --disable-component-update --disable-sync"
                    " --enable-logging=stderr --v=0 --user-data-dir='" +
                    profile + "/profile' " + extra + " 'file://" + file + "' >'" + out + "' 2>'" + err + "'";
  r.status = std::system(cmd.c_str());
  r.dom = kov::testing::read_file(out);
  r.log = kov::testing::read_file(err);
  std::error_code ec;
  fs::remove_all(profile, ec);
  return r;
}

// Chromium writes each console message as a log line "...:CONSOLE...] text".
std::vector<std::string> console_messages(const std::string& log) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    size_t c = line.find("CONSOLE");
    if (c != std::string::npos) {
      size_t b = line.find(']', c);
      out.push_back(b == std::string::npos ? line : line.substr(b + 1));
    }
    start = end + 1;
  }
  return out;
}

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

TEST(HtmlReport, LoadsCleanlyInHeadlessChromium) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  const std::string dir = kov::testing::unique_temp_dir("kov-report");

  // The console check itself must see a page's error.
  std::string probe = dir + "/kov_probe.html";
  std::ofstream(probe) << "<!DOCTYPE html><html><head><title>p</title></head><body>"
                          "<script>console.error('kov-probe');</script></body></html>";
  BrowserRun p = load(probe);
  ASSERT_EQ(p.status, 0) << p.log;
  auto pm = console_messages(p.log);
  ASSERT_EQ(pm.size(), 1u) << p.log;
  EXPECT_NE(pm[0].find("kov-probe"), std::string::npos);

  std::string html = dir + "/kov_report.html";
  {
    kov::testing::ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    OutputOptions o;
    o.html_path = html;
    o.report_title = "DORV sample report";
    sys.configure(o);
    kov::testing::ModuleSide m;
    kov::testing::build_sample(m, sys);
    sys.end_step();
  }
  BrowserRun r = load(html);
  ASSERT_EQ(r.status, 0) << r.log;
  EXPECT_TRUE(console_messages(r.log).empty()) << r.log;
  const std::string& dom = r.dom;
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;
  // Six tables: summary facts, ANOVA, two parameter tables, two matrices; each
  // with a caption, a header and a body.
  EXPECT_EQ(count(dom, "<table "), 6u);
  EXPECT_EQ(count(dom, "<caption>"), 6u);
  EXPECT_EQ(count(dom, "<thead>"), 6u);
  EXPECT_EQ(count(dom, "<tbody>"), 6u);
  for (const char* caption : {"Estimation Summary", "Analysis of Variance", "Parameter Estimates",
                              "Approximate Correlation Matrix", "Derivatives of Additional Estimates"})
    EXPECT_NE(dom.find(std::string("<caption>") + caption + "</caption>"), std::string::npos) << caption;
  // The spanning header rows of the parameter tables.
  EXPECT_EQ(count(dom, "<tr class=\"spans\">"), 2u);
  EXPECT_EQ(count(dom, "colspan=\"2\" scope=\"colgroup\">Approximate 95% Confidence Limits</th>"), 2u);
  EXPECT_EQ(count(dom, "class=\"byline\""), 2u);
  EXPECT_NE(dom.find("&lt;.0001"), std::string::npos);
  // Six graphs inline, in the order sent, each with its caption; element
  // ids of one drawing do not collide with another's.
  EXPECT_EQ(count(dom, "<figure class=\"graph\""), 6u);
  EXPECT_EQ(count(dom, "<svg "), 6u);
  size_t lev = dom.find("Tangent Leverage by Observation for y"), fit = dom.find("Fit Plot for y");
  EXPECT_LT(lev, fit);
  EXPECT_NE(dom.find("id=\"g6-c\""), std::string::npos);

  // A screenshot for people to look at (kept in the test's temporary folder).
  BrowserRun shot = load(html, "--window-size=1280,3500 --hide-scrollbars --screenshot='" + dir + "/kov_report.png'");
  EXPECT_EQ(shot.status, 0) << shot.log;
  EXPECT_TRUE(fs::exists(dir + "/kov_report.png"));
}

// Printed to PDF (A4), a table wider than the page keeps every column on
// the page: each header word and each last-column value lies inside the
// page's width.
TEST(HtmlReport, WideTablesPrintWhole) {
  if (access(kChromium, X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "pdftotext is not installed";
  const std::string dir = kov::testing::unique_temp_dir("kov-print");
  Document doc;
  auto t = std::make_shared<Table>();
  t->name = "ParameterEstimates";
  t->label = "Parameter Estimates";
  const int columns = 14;
  t->columns.push_back(Column{"Parameter", "Parameter"});
  t->columns.back().value_type = 6;
  for (int c = 1; c < columns; ++c) {
    Column col{"Bootstrap" + std::to_string(c), "Bootstrap Upper Limit " + std::to_string(c)};
    col.decimals = 6;
    col.width = 14;
    t->columns.push_back(col);
  }
  t->columns.push_back(Column{"Note", "Note"});
  t->columns.back().value_type = 6;
  for (int r = 0; r < 3; ++r) {
    std::vector<Cell> row{std::string("theta") + std::to_string(r + 1)};
    for (int c = 1; c < columns; ++c) row.emplace_back(123456.654321 * (c + r));
    row.emplace_back(std::string("lastcell") + std::to_string(r + 1));
    t->rows.push_back(std::move(row));
  }
  t->columns_done = t->closed = true;
  doc.place_table(t);
  const std::string html = dir + "/wide.html", pdf = dir + "/wide.pdf", words = dir + "/wide.bbox";
  {
    std::ofstream f(html);
    write_html(doc, f, "wide");
  }
  BrowserRun r = load(html, "--no-pdf-header-footer --print-to-pdf='" + pdf + "'");
  ASSERT_EQ(r.status, 0) << r.log;
  ASSERT_EQ(std::system(("pdftotext -bbox '" + pdf + "' '" + words + "'").c_str()), 0);
  const std::string box = kov::testing::read_file(words);
  const size_t page = box.find("<page width=\"");
  ASSERT_NE(page, std::string::npos) << box;
  const double width = std::stod(box.substr(page + 13));
  // The last column's header and cells are there, and no word runs past
  // the page's right edge.
  for (const char* word : {"Note", "lastcell1", "lastcell3"})
    EXPECT_NE(box.find(std::string(">") + word + "</word>"), std::string::npos) << word << "\n" << box.substr(0, 4000);
  int placed = 0;
  for (size_t x = box.find("xMax=\""); x != std::string::npos; x = box.find("xMax=\"", x + 1), ++placed)
    EXPECT_LE(std::stod(box.substr(x + 6)), width) << box.substr(x, 80);
  EXPECT_GT(placed, 14 * 3);
}

}  // namespace
}  // namespace kov
