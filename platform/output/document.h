// The ordered output document of one step.
//
// Items take their place in the order the procedure outputs them: titles at
// each commit, a BY line before the first output of a group, tables at their
// output message (rows may still arrive), factoids at close, matrices, notes,
// listing text and graphs. Back-ends read the document; the text listing
// follows it live (see DocumentSink), the HTML and JSON reports are written
// from the whole document at the end of the step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/output/number_format.h"
#include "platform/output/table_rows.h"

namespace kov {

inline constexpr int kNoDecimals = -1000;  // a column sent without decimals

// One BY variable of a group and its value (a number, or a text).
struct ByPair {
  std::string name;
  Cell value;
};
using ByValues = std::vector<ByPair>;

struct Column {
  std::string name;
  std::string label;
  std::string template_column;  // e.g. "parameter"
  std::string format_name;      // an explicit format ("PVALUE", ...), or empty
  int value_type = 5;           // AttrType code: 3, 4 integers, 5 double, 6 characters, 66 text objects
  int width = -1;               // -1: not given
  int decimals = kNoDecimals;   // a decimals code (negative: E-notation), or kNoDecimals
  int char_width = 0;           // characters of a character column (negative: at most that many)
  std::string dynamic_name;     // a dynamic variable sent with the column
  std::string dynamic_value;
  std::string source_label;  // label of the data-set variable the column shows
  bool numeric() const { return value_type == 3 || value_type == 4 || value_type == 5; }
};

// The data library has a Table of its own: an inline namespace keeps the
// two apart at link time.
inline namespace doc {
struct Table {
  std::string name;   // the table id, e.g. "ParameterEstimates"
  std::string label;  // the display title
  std::string template_path;
  std::string footnote;
  std::string note;     // printed below the table
  std::string by_line;  // BY group the table belongs to (empty without BY variables)
  ByValues by_values;   // the same group, variable by variable
  std::vector<Column> columns;
  std::vector<std::pair<std::string, std::string>> dynamics;  // in the order set
  TableRows rows;                                             // column by column
  bool streaming = false;                                     // rows are shown as they arrive
  bool columns_done = false;
  bool placed = false;  // output: its place in the document is fixed
  bool closed = false;
  bool released = false;
  // Rendered through an output handle that has not been released yet: the
  // release may still attach a note, so the table waits for it.
  bool awaiting_release = false;
  bool graph_data = false;     // feeds graphs only; not displayed
  std::string data_id;         // graph data: unique in the run ("ScoreGrid-3"), named by the graphs it feeds
  int64_t row_count_hint = 0;  // the rows the procedure said will come (0: not said)

  const std::string* dynamic(std::string_view name) const;
  int column_index(std::string_view name) const;  // case-insensitive; -1 when absent
};
}  // namespace doc

struct Fact {
  std::string label;
  Cell value;
  NumberFormat format;  // for numeric values
};

struct Factoid {
  std::string name, title, template_path, by_line;
  ByValues by_values;
  std::vector<Fact> facts;
};

struct Matrix {
  std::string name, label, title, template_path, by_line;
  ByValues by_values;
  int rows = 0, cols = 0;
  std::string storage;         // "sc", "r" or "" (a vector)
  std::vector<double> values;  // rows x cols, row-major, expanded
  std::vector<std::string> row_names, col_names;
  int field_width = 10;
};

struct Note {
  std::string text;
  char kind = 'l';
};

struct TitleBlock {
  std::vector<std::string> lines;  // title line 1.. (empty lines kept as "")
};

struct ByLine {
  std::string text;
  ByValues values;
};

struct ListingLine {
  std::string text;
  char kind = 'd';          // 'h' heading, 'd' data
  bool page_break = false;  // the listing started a new page before this line
};

struct TextBlock {
  std::string name, label;  // empty for listing text outside a named block
  std::vector<ListingLine> lines;
  bool open = true;
};

// A dynamic variable of a graph request: a text, no text (a null text
// handle: the template leaves that series or legend entry out), or a number.
struct GraphValue {
  enum class Kind { Null, Text, Int, Double };
  Kind kind = Kind::Null;
  std::string text;
  double number = 0;
  static GraphValue of_text(std::string t) { return {Kind::Text, std::move(t), 0}; }
  static GraphValue of_int(int64_t v) { return {Kind::Int, {}, static_cast<double>(v)}; }
  static GraphValue of_double(double v) { return {Kind::Double, {}, v}; }
  bool numeric() const { return kind == Kind::Int || kind == Kind::Double; }
};

// A graph request: the template draws it from its data objects (the tables
// the procedure rendered as graph data) and its dynamic variables.
struct Graph {
  std::string name, template_path, label, sublabel, by_line;
  ByValues by_values;
  std::string group, group_label;                            // the group the graph was sent in (empty: none)
  std::vector<std::shared_ptr<const Table>> data;            // in the order of the request
  std::vector<std::pair<std::string, GraphValue>> dynamics;  // in the order sent
  int sequence = 0;                                          // 1, 2, ... over the whole run
  std::string svg;                                           // the drawing, made once when first shown

  const GraphValue* dynamic(std::string_view name) const;  // case-insensitive; the last one set
};

using Item =
    std::variant<std::shared_ptr<TitleBlock>, std::shared_ptr<ByLine>, std::shared_ptr<Table>, std::shared_ptr<Factoid>,
                 std::shared_ptr<Matrix>, std::shared_ptr<Note>, std::shared_ptr<TextBlock>, std::shared_ptr<Graph>>;

// How the step ended, for the reports: its return code and its notes,
// warnings and errors (level "note", "warning", "error" or "internal"; the
// catalogue and number of a catalogue message, else 0).
struct StepMessage {
  std::string level, text;
  int32_t catalogue = 0, number = 0;
};
struct StepStatus {
  bool known = false;
  int32_t rc = 0;
  std::vector<StepMessage> messages;
  int64_t messages_left_out = 0;  // beyond the journal's limit
};

// A graph of a document as its file is written: its number in the run, its
// name and its drawing.
struct GraphDrawing {
  int sequence = 0;
  std::string name;
  // Made at once, or still being drawn on the drawing threads: svg()
  // waits for it (and throws what the drawing threw).
  std::shared_future<std::string> drawing;
  // The folder the graph's file went into as soon as it was drawn, by the
  // thread that drew it (its SVG is then not kept: svg() is empty); empty
  // when it was not written then. Read once the drawing is ready.
  std::shared_ptr<const std::string> filed_in;
  const std::string& svg() const { return drawing.get(); }
};

// Text kept in pieces of about a megabyte: it grows without copying what it
// holds and without reserving twice its size, and is written piece by piece.
class TextPieces {
 public:
  // Appends `text` (after `before`): both whole, or nothing when memory
  // cannot be had.
  void append(std::string_view text, std::string_view before = {});
  const std::vector<std::string>& pieces() const { return pieces_; }
  bool empty() const { return pieces_.empty(); }

 private:
  std::vector<std::string> pieces_;
};

// What a document keeps of an item once the text listing has it. The
// listing prints as the step goes and keeps nothing; the reports are written
// whole at the end of the step from what they kept: the items themselves,
// or only their own text of each (the HTML, the JSON, the graphs' drawings),
// a fraction of what the items hold.
struct Retention {
  bool items = true;         // every item as sent (for tools and tests that read them)
  bool html = false;         // else what the reports need: the HTML of each item,
  bool json = false;         // its JSON,
  bool graph_files = false;  // the drawings of the graphs
  // Whether anything reads the rows of graph data: the kept items, the JSON
  // (which lists them) and the graphs drawn for the HTML or the graph files.
  // The listing never shows them.
  bool reads_graph_data() const { return items || html || json || graph_files; }
};

// The reports' text of the items a document let go, in order.
struct SettledItems {
  TextPieces html;
  TextPieces json;  // each item as an element of the step's "items", separated by ",\n"
  std::size_t json_items = 0;
  // The graphs let go whose files the step's end writes (those already
  // written by their drawing thread go, in time).
  std::vector<GraphDrawing> graphs;
  std::size_t count = 0;  // items let go
};

class Document;

// A back-end that follows the document while it grows (the text listing).
class DocumentSink {
 public:
  virtual ~DocumentSink() = default;
  // A complete item at the head of the document.
  virtual void item(const Document& doc, const Item& item) = 0;
  // A streaming table at the head: rows [from, to) arrived; `first` on the
  // first call for the table. Returns whether the sink is done with them
  // (printed): the document may then let them go, and the next call starts
  // after them. A sink that is not done gets them again with the next rows.
  // Then item() follows once the table is complete (rows_done() of the
  // document: the rows before those the sink was not done with).
  virtual bool table_rows(const Document& doc, const Table& table, size_t from, size_t to, bool first) = 0;
  // Listing text at the head while its block is still open: lines [from, to).
  virtual void block_lines(const Document&, const TextBlock&, size_t /*from*/, size_t /*to*/) {}
  virtual void finish(const Document& doc) = 0;
};

class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Waits for the drawings still under way: they read the document's graphs.
  ~Document();
  // Titles: line n (1-based) set; lines after it are cleared.
  void set_title(int line, std::string text);
  // Clear title lines from `level` on.
  void clear_titles_from(int level);
  // The titles set so far apply from here on.
  void commit_titles();
  const std::vector<std::string>& current_titles() const { return titles_; }
  // The program's own titles (TITLE statements), read when the step's
  // first item arrives; they head its output, above the step's own titles.
  void set_default_titles(std::function<std::vector<std::string>()> source) { default_titles_ = std::move(source); }

  // The BY line of the group that starts (and its values, variable by
  // variable); shown before its first output.
  void set_by_line(std::string text, ByValues values = {});
  const std::string& by_line() const { return by_line_; }

  void place_table(std::shared_ptr<Table> t);
  void add_factoid(std::shared_ptr<Factoid> f);
  void add_matrix(std::shared_ptr<Matrix> m);
  void add_note(std::string text, char kind = 'l');
  void add_graph(std::shared_ptr<Graph> g);
  void begin_text_block(std::string name, std::string label);
  void end_text_block();
  void add_listing_line(ListingLine line);

  // Something about the head changed (rows arrived, a table completed).
  void update();
  // End of the step: every item is complete.
  void finish();

  // The items still held: all of them under Retention::items, else those
  // the listing has not printed yet (settled() has the reports' text of the
  // others).
  const std::deque<Item>& items() const { return items_; }
  const SettledItems& settled() const { return settled_; }
  // What the document keeps of the items it has printed; set before the
  // first item arrives.
  void set_retention(Retention retention) { retention_ = retention; }
  const Retention& retention() const { return retention_; }
  // The threads the process may use: with two or more, the graph files'
  // drawings let go are drawn on a drawing thread while the step goes on
  // (1: each at once, as it is let go).
  void set_drawing_threads(int threads) { drawing_threads_ = threads; }
  // The folder (empty: none) into which each graph let go is written as a
  // file of `format` ("svg" or "png") as soon as it is drawn, on the thread
  // that drew it, when no file is at its name: the end of the step then
  // writes only the others.
  void set_early_graph_folder(std::string dir, std::string format = "svg") {
    early_graph_folder_ = std::move(dir);
    early_graph_format_ = std::move(format);
  }
  // Whether the run was interrupted since the document was made: no graph
  // is converted to PNG from then on. Called on any thread.
  void set_conversion_stop(std::function<bool()> stop) { conversion_stop_ = std::move(stop); }
  const std::function<bool()>& conversion_stop() const { return conversion_stop_; }
  // Memory ran out for the step's output: the reports (HTML, JSON, graph
  // files) keep nothing of the items let go from here on, so that they hold
  // the output up to this point, whole; the listing goes on. The document
  // cuts them itself when the reports' text of an item cannot be made.
  void cut_reports();
  bool reports_cut() const { return reports_cut_; }
  // How many of the items still held (items()) the reports show: all, or
  // after a cut those printed before it.
  std::size_t reported_items() const { return reports_cut_ ? std::min(cut_items_, items_.size()) : items_.size(); }
  // Whether anything was output to the document.
  bool has_output() const { return !items_.empty() || settled_.count > 0; }
  // The streaming table at the head: how many of the rows it holds the
  // sinks are done with (DocumentSink::table_rows).
  size_t rows_done() const { return streamed_rows_; }
  // Whether the rows of a streaming table are kept once the sinks are done
  // with them: for the kept items or the reports, which show the table
  // whole; the listing alone keeps none.
  bool keeps_streamed_rows() const { return retention_.items || retention_.html || retention_.json; }
  void add_sink(DocumentSink* sink) { sinks_.push_back(sink); }
  void clear_sinks() { sinks_.clear(); }
  // Copies an item of another document (a report over several steps).
  void import_item(Item item) { items_.push_back(std::move(item)); }
  bool finished() const { return finished_; }
  void set_status(StepStatus status) { status_ = std::move(status); }
  const StepStatus& status() const { return status_; }

  // Only the tables that are shown (graph data objects are not).
  static bool is_complete(const Item& item, bool finishing);

 private:
  void append(Item item);
  void before_content();
  // The head item, printed, is let go: the reports' text of it is kept.
  void settle_head();
  GraphDrawing graph_file_drawing(const std::shared_ptr<Graph>& g) const;
  // The graphs whose files their drawing thread wrote are let go.
  void drop_filed_graphs();

  std::deque<Item> items_;
  Retention retention_;
  int drawing_threads_ = 1;
  std::string early_graph_folder_, early_graph_format_ = "svg";
  std::function<bool()> conversion_stop_;
  SettledItems settled_;
  std::size_t graphs_after_drop_ = 0;  // settled_.graphs left by the last drop_filed_graphs
  std::vector<std::string> titles_;
  std::function<std::vector<std::string>()> default_titles_;
  bool program_titles_done_ = false;
  std::string by_line_;
  ByValues by_values_;
  bool by_pending_ = false;
  StepStatus status_;
  std::shared_ptr<TextBlock> open_block_;  // the block that receives listing lines
  bool named_block_open_ = false;
  std::vector<DocumentSink*> sinks_;
  size_t flushed_ = 0;        // items handed to the sinks
  size_t streamed_rows_ = 0;  // rows of the streaming head table the sinks are done with
  bool head_started_ = false;
  bool finished_ = false;
  bool reports_cut_ = false;
  std::size_t cut_items_ = 0;  // items held when the reports were cut (kept items: those printed)
};

std::string_view item_kind(const Item& item);
bool iequals(std::string_view a, std::string_view b);

}  // namespace kov
