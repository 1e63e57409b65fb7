// What a step's output holds in memory. Without keep_documents a document
// lets an item go once the listing has printed it and keeps only the
// reports' own text of it: the listing, the HTML, the JSON and the graph
// files must be the same bytes as when every item is kept, and a long run
// of BY groups must hold a bounded number of items and output objects.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>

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

// What a run left: its listing, its reports and its graph files.
struct Results {
  std::string listing, html, json;
  std::map<std::string, std::string> graphs;
  std::size_t held = 0, settled = 0;  // items of the last step held and let go
};

// A streaming table whose last row arrives after a note was sent (the note
// waits behind it), and listing text of the matrix printer's kind.
void build_stream_and_text(ModuleSide& m, OutputSystem& sys) {
  OutputObject* t = m.create("data", "IterHistory", "Iterative Phase", true);
  static double iter, sse;
  add_table_column(t, txt("Iter"), "Iter", "s", &iter);
  add_table_column(t, txt("Sum of Squares"), "SSE", "g", &sse);
  m.send(t, MSG_END_COLUMNS);
  OutputObject* r = m.output(t, "mekt.dorv.IterHistory");
  for (int k = 0; k < 3; ++k) {
    iter = k, sse = 1.0 / (k + 1);
    m.send(t, MSG_ADD_ROW);
  }
  m.note("Waits behind the open table.");
  m.send(t, MSG_CLOSE_OBJECT);
  m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, r)});
  m.send(m.manager, MSG_BEGIN_TEXT_BLOCK, {attr_string(ATTR_NAME, txt("Hessian")), attr_string(ATTR_LABEL, txt("H"))});
  sys.listing().put("  1.25  -0.5", -1, 0);
  sys.listing().newline();
  m.send(m.manager, MSG_END_TEXT_BLOCK);
}

// Two steps (the second with an open table left at its end) through one
// output system, keeping every item or only what the reports need.
Results run_sample(bool keep) {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  ModuleSide m;
  const std::string dir = kov::testing::unique_temp_dir("kov-retention");
  OutputOptions o = sys.options();
  o.keep_documents = keep;
  o.html_path = dir + "/report.html";
  o.json_path = dir + "/report.json";
  o.graphs_dir = dir + "/graphs";
  sys.configure(o);
  kov::testing::build_sample(m, sys);
  build_stream_and_text(m, sys);
  output_step_end(host.host());
  OutputObject* open = m.create("data", "Unfinished", "Left open");
  static double v = 1;
  add_table_column(open, txt("V"), "V", "g", &v);
  m.send(open, MSG_END_COLUMNS);
  m.output(open, "mekt.dorv.Unfinished");
  m.send(open, MSG_ADD_ROW);
  m.note("After the open table.");
  output_step_end(host.host());
  Results r;
  r.listing = host.listing();
  r.html = kov::testing::read_file(o.html_path);
  r.json = kov::testing::read_file(o.json_path);
  r.graphs = kov::testing::read_folder(o.graphs_dir);
  r.held = sys.documents().front()->items().size();
  r.settled = sys.documents().front()->settled().count;
  std::filesystem::remove_all(dir);
  return r;
}

TEST(Retention, ReportsAreTheSameWhetherItemsAreKeptOrLetGo) {
  const Results kept = run_sample(true), lean = run_sample(false);
  EXPECT_EQ(lean.listing, kept.listing);
  EXPECT_EQ(lean.html, kept.html);
  EXPECT_EQ(lean.json, kept.json);
  EXPECT_EQ(lean.graphs, kept.graphs);
  EXPECT_EQ(kept.graphs.size(), 6u);
  EXPECT_EQ(kept.settled, 0u);
  EXPECT_EQ(lean.held, 0u) << "every item of a finished step was printed and let go";
  EXPECT_EQ(lean.settled, kept.held);
  // The JSON is laid out as the JSON library lays it out, step by step.
  const json all = json::parse(lean.json);
  ASSERT_EQ(all.size(), 2u);
  std::string steps = "[";
  for (std::size_t i = 0; i < all.size(); ++i) steps += (i > 0 ? ",\n" : "\n") + all[i].dump(1);
  EXPECT_EQ(lean.json, steps + "\n]\n");
}

// Graph files drawn (and converted to PNG) on a drawing thread while the
// step goes on are the bytes of those drawn one by one on the caller at the
// step's end (every item kept), whatever the threads the process may use;
// the step's later output and the next step's drawings wait for none of them.
TEST(Retention, GraphFilesAreTheSameWhateverTheDrawingThreads) {
  const auto run = [](bool keep, int threads, const char* format) {
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const std::string dir = kov::testing::unique_temp_dir("kov-drawing");
    OutputOptions o = sys.options();
    o.keep_documents = keep;
    o.graphs_dir = dir + "/graphs";
    o.graphs_format = format;
    o.drawing_threads = threads;
    sys.configure(o);
    kov::testing::build_sample(m, sys);
    output_step_end(host.host());
    kov::testing::build_graphs(m, 0.5);
    output_step_end(host.host());
    const std::map<std::string, std::string> graphs = kov::testing::read_folder(o.graphs_dir);
    std::filesystem::remove_all(dir);
    return graphs;
  };
  for (const char* format : {"svg", "png"}) {
    SCOPED_TRACE(format);
    const std::map<std::string, std::string> want = run(true, 1, format);
    ASSERT_EQ(want.size(), 9u);
    EXPECT_EQ(want.begin()->first.substr(want.begin()->first.size() - 3), format);
    for (const int threads : {1, 2, 8}) EXPECT_EQ(run(false, threads, format), want) << threads << " threads";
  }
}

// A step that fits its BY groups faster than the drawing threads draw them
// waits when the drawings queued would hold more than their limit: the queue
// never holds more, whatever the number of groups, than the limit and the
// request of a graph that joins the queued data objects of its group; the
// graph files are the bytes of those drawn one by one. The drawing threads
// are held until the step first waits, so that the queue fills for certain.
// A drawing written by its thread is let go by the document: one drawn at
// once keeps a short list of them, not every group's.
TEST(Retention, QueuedDrawingsStayWithinTheirLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  constexpr int kGroups = 60;
  struct Backlog {
    Backlog() {
      graph::set_drawing_backlog_limit(kLimit);
      graph::hold_drawings(true);
      graph::set_drawing_wait_hook([] { graph::hold_drawings(false); });
    }
    ~Backlog() {
      graph::hold_drawings(false);
      graph::set_drawing_wait_hook({});
      graph::set_drawing_backlog_limit(0);
    }
  };
  const auto run = [](int threads, std::size_t* most_listed) {
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const std::string dir = kov::testing::unique_temp_dir("kov-backlog");
    OutputOptions o = sys.options();
    o.keep_documents = false;
    o.graphs_dir = dir + "/graphs";
    o.drawing_threads = threads;
    sys.configure(o);
    // As the command makes the folder, and a step starts: the files are written as they are drawn.
    std::filesystem::create_directories(o.graphs_dir);
    output_step_begin(host.host());
    for (int g = 1; g <= kGroups; ++g) {
      sys.set_by_line("g=" + std::to_string(g), {{"g", Cell(static_cast<double>(g))}});
      kov::testing::build_graphs(m, 0.05 * g);
      *most_listed = std::max(*most_listed, sys.document().settled().graphs.size());
    }
    graph::hold_drawings(false);  // the step's end waits for every drawing
    output_step_end(host.host());
    const std::map<std::string, std::string> graphs = kov::testing::read_folder(o.graphs_dir);
    std::filesystem::remove_all(dir);
    return graphs;
  };
  std::size_t listed_at_once = 0, listed_drawn_ahead = 0;
  const auto want = run(1, &listed_at_once);
  ASSERT_EQ(want.size(), 3u * kGroups);
  EXPECT_LE(listed_at_once, 64u) << "every graph's file was written as it was drawn";
  std::map<std::string, std::string> got;
  graph::DrawingBacklog seen;
  {
    Backlog held;
    got = run(2, &listed_drawn_ahead);
    seen = graph::drawing_backlog();
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(seen.waits, 1) << "the step waited for the drawing threads";
  EXPECT_GT(seen.most_bytes, kLimit / 2);
  EXPECT_LE(seen.most_bytes, kLimit + kLimit / 8);
  EXPECT_EQ(seen.bytes, 0u) << "every drawing was taken";
}

// A document read while the step is still under way: some items let go,
// those behind an open table still held, in every combination; its JSON is
// the one of a document that kept them all, laid out by the JSON library.
TEST(Retention, DocumentJsonJoinsItemsLetGoAndItemsHeld) {
  const auto table = [](bool finished) {
    auto t = std::make_shared<Table>();
    t->name = "T";
    t->columns.push_back(Column{.name = "V"});
    t->columns_done = true;
    t->rows.push_back({Cell(2.5)});
    t->closed = t->released = finished;
    return t;
  };
  const struct {
    const char* what;
    int before, after;  // notes before and after an open table (-1: no table)
    bool status;
  } cases[] = {
      {"nothing, no status", 0, -1, false},
      {"nothing, with status", 0, -1, true},
      {"all let go", 2, -1, true},
      {"all held behind an open table", 0, 2, false},
      {"some let go, some held", 2, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Document kept, lean;
    lean.set_retention({.items = false, .html = true, .json = true});
    for (Document* d : {&kept, &lean}) {
      d->set_by_line("g=1", {{"g", Cell(1.0)}});
      for (int i = 0; i < c.before; ++i) d->add_note("before " + std::to_string(i));
      if (c.after >= 0) d->place_table(table(false));
      for (int i = 0; i < c.after; ++i) d->add_note("after " + std::to_string(i));
      if (c.status) d->set_status({true, 4, {{"warning", "W", 305, 7}}, 3});
    }
    const std::string text = document_json(lean);
    EXPECT_EQ(text, document_json(kept));
    EXPECT_EQ(text, json::parse(text).dump(1));
    std::ostringstream a, b;
    write_html(lean, a, "t");
    write_html(kept, b, "t");
    EXPECT_EQ(a.str(), b.str());
  }
}

// A run of many BY groups holds, at any time, a bounded number of items
// and output objects (the graph data of a group among them, once the next
// group starts), and each distinct text once.
TEST(Retention, LongRunOfGroupsHoldsABoundedOutput) {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  keep_documents(host.host(), false);
  ModuleSide m;
  const std::size_t groups = OutputSystem::kRetiredKept / 4;  // eight objects each
  std::size_t most_items = 0, texts_after_one = 0;
  for (std::size_t g = 1; g <= groups; ++g) {
    sys.set_by_line("g=" + std::to_string(g), {{"g", Cell(static_cast<double>(g))}});
    kov::testing::build_parameter_estimates(m);
    kov::testing::build_factoid(m);
    kov::testing::build_graphs(m);
    most_items = std::max(most_items, sys.document().items().size());
    if (g == 1) texts_after_one = host->texts().size();
  }
  EXPECT_LE(most_items, 1u);
  EXPECT_LE(sys.object_count(), OutputSystem::kRetiredKept + 2 + 4)
      << "the root, the manager, the last group's graph data and the finished ones";
  EXPECT_EQ(host->texts().size(), texts_after_one);
  EXPECT_EQ(sys.listing_text(), "") << "the listing went to its destination only";
  EXPECT_NE(host.listing().find("g=" + std::to_string(groups)), std::string::npos);
}

// Graph data whose rows no destination reads keeps none: without reports,
// graph files or kept documents the host answers every row and holds none.
// Each destination that reads them keeps them, and writes what a run that
// keeps every item writes. The manager says whether a destination lists the
// rows beyond the graphs drawn from them (the kept items, the JSON).
TEST(Retention, GraphDataRowsAreKeptOnlyForADestinationThatReadsThem) {
  const struct {
    const char* what;
    bool keep, html, json, graphs;
  } cases[] = {
      {"no destination", false, false, false, false},  {"the HTML report", false, true, false, false},
      {"the JSON results", false, false, true, false}, {"graph files", false, false, false, true},
      {"kept documents", true, false, false, false},
  };
  const auto run = [](bool keep, bool html, bool json, bool graphs, std::size_t* held, bool* listed = nullptr) {
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const std::string dir = kov::testing::unique_temp_dir("kov-unread");
    OutputOptions o = sys.options();
    o.keep_documents = keep;
    if (html) o.html_path = dir + "/report.html";
    if (json) o.json_path = dir + "/report.json";
    if (graphs) o.graphs_dir = dir + "/graphs";
    sys.configure(o);
    kov::testing::build_parameter_estimates(m);
    kov::testing::build_graphs(m);
    *held = sys.rows_held();
    if (listed != nullptr) *listed = output_graph_data_listed(m.manager);
    output_step_end(host.host());
    Results r;
    r.listing = host.listing();
    if (html) r.html = kov::testing::read_file(o.html_path);
    if (json) r.json = kov::testing::read_file(o.json_path);
    if (graphs) r.graphs = kov::testing::read_folder(o.graphs_dir);
    std::filesystem::remove_all(dir);
    return r;
  };
  std::size_t all_rows = 0;
  const Results kept = run(true, true, true, true, &all_rows);
  ASSERT_EQ(all_rows, 3u + 25u + 201u) << "the estimates' rows and both data objects'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t held = 0;
    bool listed = false;
    const Results r = run(c.keep, c.html, c.json, c.graphs, &held, &listed);
    EXPECT_EQ(held, c.keep || c.html || c.json || c.graphs ? all_rows : 3u);
    EXPECT_EQ(listed, c.keep || c.json);
    EXPECT_EQ(r.listing, kept.listing);
    if (c.html) {
      EXPECT_EQ(r.html, kept.html);
    }
    if (c.json) {
      EXPECT_EQ(r.json, kept.json);
    }
    if (c.graphs) {
      EXPECT_EQ(r.graphs, kept.graphs);
    }
  }
}

// Graph files read a group's data objects through its graphs only: once
// the next group starts, the host's objects keep none of their rows (the
// drawings hold what they still read), so a long run of BY groups holds the
// rows of one group, and draws what it drew with every item kept.
TEST(Retention, DataObjectsOfEndedGroupsKeepNoRows) {
  const auto run = [](bool keep, std::size_t* most_rows) {
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    ModuleSide m;
    const std::string dir = kov::testing::unique_temp_dir("kov-ended");
    OutputOptions o = sys.options();
    o.keep_documents = keep;
    o.graphs_dir = dir + "/graphs";
    sys.configure(o);
    for (int g = 1; g <= 40; ++g) {
      sys.set_by_line("g=" + std::to_string(g), {{"g", Cell(static_cast<double>(g))}});
      kov::testing::build_graphs(m, 0.1 * g);
      *most_rows = std::max(*most_rows, sys.rows_held());
    }
    output_step_end(host.host());
    const std::map<std::string, std::string> graphs = kov::testing::read_folder(o.graphs_dir);
    std::filesystem::remove_all(dir);
    return graphs;
  };
  std::size_t kept_rows = 0, lean_rows = 0;
  const auto kept = run(true, &kept_rows);
  EXPECT_EQ(run(false, &lean_rows), kept);
  EXPECT_EQ(kept.size(), 120u);
  EXPECT_EQ(lean_rows, 25u + 201u) << "the rows of the group under way";
}

// A listed (streaming) table lets each row go once the listing has printed
// it, when neither a report nor the kept items read it: its rows held stay
// those not yet printed, however many come. A table narrower than the line
// holds none; one wider is printed in panels, block by block once it grows
// beyond a block, and holds at most a block. The listing is the one a run
// that keeps every item prints.
TEST(Retention, ListedRowsAreLetGoOncePrinted) {
  const std::size_t rows = 2 * TextListingSink::kWideBlockRows + 123;
  const struct {
    const char* what;
    int columns;
    std::size_t most_held;  // rows held at any time, without keeping
  } cases[] = {{"narrower than the line", 3, 0}, {"wider than the line", 9, TextListingSink::kWideBlockRows}};
  const auto run = [rows](int columns, bool keep, std::size_t* most_held) {
    ScopedHost host;
    OutputSystem& sys = output_system(host.host());
    keep_documents(host.host(), keep);
    ModuleSide m;
    OutputObject* t = m.create("data", "IterHistory", "Grid Search", true);
    static double cells[9];
    for (int c = 0; c < columns; ++c) {
      const std::string name = "p" + std::to_string(c);
      add_table_column(t, txt(name.c_str()), name.c_str(), "g", &cells[c]);
    }
    m.send(t, MSG_END_COLUMNS);
    OutputObject* r = m.output(t, "mekt.dorv.IterHistory");
    for (std::size_t k = 0; k < rows; ++k) {
      for (int c = 0; c < columns; ++c) cells[c] = static_cast<double>(k) + 0.5 * c;
      EXPECT_EQ(m.send(t, MSG_ADD_ROW), 0);
      *most_held = std::max(*most_held, sys.rows_held());
    }
    m.send(t, MSG_CLOSE_OBJECT);
    m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, r)});
    output_step_end(host.host());
    return host.listing();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t kept_held = 0, lean_held = 0;
    const std::string kept = run(c.columns, true, &kept_held), lean = run(c.columns, false, &lean_held);
    EXPECT_EQ(kept_held, rows);
    EXPECT_LE(lean_held, c.most_held);
    EXPECT_EQ(lean, kept);
    const std::string last_row = std::to_string(rows - 1);
    EXPECT_NE(lean.find(last_row), std::string::npos) << "the last row is printed";
    EXPECT_EQ(lean.find("Grid Search"), lean.rfind("Grid Search")) << "the title once";
  }
}

// A message that names an object the host has freed (more than
// kRetiredKept others finished after it) is refused: sent to it, it finds
// no handler; named in a slot, it is refused as for a finished object
// still held. The handle stays checkable, and no message reads freed memory
// (the checked build reports it).
TEST(Retention, AMessageToAFreedObjectIsRefused) {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  keep_documents(host.host(), false);
  ModuleSide m;
  static double v = 1;
  // A table whose output was placed and released, and a closed fact list.
  OutputObject* table = m.create("data", "Early", "Early");
  add_table_column(table, txt("V"), "V", "g", &v);
  m.send(table, MSG_END_COLUMNS);
  OutputObject* shown = m.output(table, "mekt.dorv.Early");
  m.send(table, MSG_ADD_ROW);
  ASSERT_EQ(m.send(table, MSG_CLOSE_OBJECT), 0);
  ASSERT_EQ(m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, shown)}), 0);
  OutputObject* facts = m.create("factoid", "EarlyFacts", "Early Facts");
  ASSERT_EQ(m.send(facts, MSG_CLOSE_OBJECT), 0);
  const struct {
    const char* what;
    std::function<int32_t()> send;
    int32_t freed;  // the refusal once the object is freed (held: OBJ_STATUS_BAD_STATE)
  } late[] = {
      {"a row to the closed table", [&] { return m.send(table, MSG_ADD_ROW); }, OBJ_STATUS_NO_HANDLER},
      {"a second close of the table", [&] { return m.send(table, MSG_CLOSE_OBJECT); }, OBJ_STATUS_NO_HANDLER},
      {"a second close of the fact list", [&] { return m.send(facts, MSG_CLOSE_OBJECT); }, OBJ_STATUS_NO_HANDLER},
      {"a second release of the output",
       [&] { return m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, shown)}); },
       OBJ_STATUS_BAD_STATE},
      {"the table shown again",
       [&] {
         return m.send(m.manager, MSG_OUTPUT_OBJECT,
                       {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table),
                        attr_string(ATTR_TEMPLATE, txt("mekt.dorv.Early"))});
       },
       OBJ_STATUS_BAD_STATE},
  };
  for (const bool freed : {false, true}) {
    if (freed)
      for (std::size_t k = 0; k <= OutputSystem::kRetiredKept; ++k) {
        OutputObject* later = m.create("data", "Later", "Later");
        ASSERT_EQ(m.send(later, MSG_CLOSE_OBJECT), 0);
      }
    for (const auto& c : late) {
      SCOPED_TRACE(std::string(c.what) + (freed ? ", freed" : ", held"));
      EXPECT_EQ(c.send(), freed ? c.freed : OBJ_STATUS_BAD_STATE);
    }
  }
  EXPECT_LE(sys.object_count(), OutputSystem::kRetiredKept + 2);
}

// The handles of freed objects serve new ones, once kHandlesResting others
// rest behind them: a run that makes objects without end holds the handles
// of the objects kept and of those resting, not one for every object made.
TEST(Retention, HandlesOfFreedObjectsServeNewOnes) {
  ScopedHost host;
  OutputSystem& sys = output_system(host.host());
  keep_documents(host.host(), false);
  ModuleSide m;
  const std::size_t made = 8 * (OutputSystem::kRetiredKept + OutputSystem::kHandlesResting);
  for (std::size_t k = 0; k < made; ++k) ASSERT_EQ(m.send(m.create("data", "Later", "Later"), MSG_CLOSE_OBJECT), 0);
  EXPECT_LE(sys.handle_count(), OutputSystem::kRetiredKept + OutputSystem::kHandlesResting + 3)
      << "the root's, the manager's, those of the finished objects kept and of the resting ones";
}

// The host's own record of a handle (a rendered output's table) names no
// object once the handle serves another: the output of a table shown after
// it was closed, released after the table was freed and its handle given to
// a new table, leaves the new one alone, which stays held until its own
// output is released.
TEST(Retention, AHandleServingAnotherObjectLeavesItAlone) {
  ScopedHost host;
  output_system(host.host());
  keep_documents(host.host(), false);
  ModuleSide m;
  static double v = 1;
  const auto table = [&m](const char* name) {
    OutputObject* t = m.create("data", name, name);
    add_table_column(t, txt("V"), "V", "g", &v);
    m.send(t, MSG_END_COLUMNS);
    return t;
  };
  OutputObject* early = table("Early");
  ASSERT_EQ(m.send(early, MSG_CLOSE_OBJECT), 0);  // closed before it is shown: finished
  OutputObject* shown = m.output(early, "mekt.dorv.Early");
  ASSERT_NE(shown, nullptr);
  // Until Early is freed and more than kHandlesResting rest behind its handle.
  for (std::size_t k = 0; k < OutputSystem::kRetiredKept + OutputSystem::kHandlesResting; ++k)
    ASSERT_EQ(m.send(m.create("data", "Filler", "Filler"), MSG_CLOSE_OBJECT), 0);
  OutputObject* later = table("Later");
  ASSERT_EQ(later, early) << "the handle serves the new table";
  OutputObject* later_shown = m.output(later, "mekt.dorv.Later");
  ASSERT_EQ(m.send(later, MSG_CLOSE_OBJECT), 0);
  ASSERT_EQ(m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, shown)}), 0);
  for (std::size_t k = 0; k <= OutputSystem::kRetiredKept; ++k)
    ASSERT_EQ(m.send(m.create("data", "Filler", "Filler"), MSG_CLOSE_OBJECT), 0);
  EXPECT_EQ(m.send(later, MSG_CLOSE_OBJECT), OBJ_STATUS_BAD_STATE) << "held (refused by the table), not freed";
  EXPECT_EQ(m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, later_shown)}), 0);
}

}  // namespace
}  // namespace kov
