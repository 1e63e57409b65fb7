#include "platform/output/document.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <new>
#include <sstream>

#include "platform/output/graph_scene.h"
#include "platform/output/render.h"

namespace kov {

void TextPieces::append(std::string_view text, std::string_view before) {
  // A piece grows to about a megabyte; then it is trimmed to its size and
  // the next one starts.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  if (pieces_.empty() || pieces_.back().size() >= kPiece) {
    if (!pieces_.empty()) pieces_.back().shrink_to_fit();
    pieces_.emplace_back();
  }
  std::string& piece = pieces_.back();
  // Room for both first (the piece as it was when there is none); then
  // neither append can fail.
  piece.reserve(piece.size() + before.size() + text.size());
  piece.append(before);
  piece.append(text);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const std::string* Table::dynamic(std::string_view n) const {
  for (auto it = dynamics.rbegin(); it != dynamics.rend(); ++it)
    if (iequals(it->first, n)) return &it->second;
  return nullptr;
}

const GraphValue* Graph::dynamic(std::string_view n) const {
  for (auto it = dynamics.rbegin(); it != dynamics.rend(); ++it)
    if (iequals(it->first, n)) return &it->second;
  return nullptr;
}

int Table::column_index(std::string_view n) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (iequals(columns[i].name, n)) return static_cast<int>(i);
  return -1;
}

std::string_view item_kind(const Item& item) {
  static constexpr std::string_view names[] = {"titles", "byline", "table", "factoid",
                                               "matrix", "note",   "text",  "graph"};
  return names[item.index()];
}

void Document::set_title(int line, std::string text) {
  if (line < 1) line = 1;
  if (line > 10) line = 10;
  titles_.resize(static_cast<size_t>(line));
  titles_[static_cast<size_t>(line - 1)] = std::move(text);
}

void Document::clear_titles_from(int level) {
  if (level < 1) level = 1;
  if (titles_.size() >= static_cast<size_t>(level)) titles_.resize(static_cast<size_t>(level - 1));
}

void Document::commit_titles() {
  auto t = std::make_shared<TitleBlock>();
  t->lines = titles_;
  // A repeated commit with nothing in between changes nothing, or replaces
  // the previous titles while they are not yet written.
  if (!items_.empty() && std::holds_alternative<std::shared_ptr<TitleBlock>>(items_.back())) {
    if (std::get<std::shared_ptr<TitleBlock>>(items_.back())->lines == t->lines) return;
    if (flushed_ < items_.size()) {
      items_.back() = t;
      update();
      return;
    }
  }
  append(t);
}

void Document::set_by_line(std::string text, ByValues values) {
  by_line_ = std::move(text);
  by_values_ = std::move(values);
  by_pending_ = !by_line_.empty();
}

void Document::before_content() {
  if (by_pending_) {
    by_pending_ = false;
    append(std::make_shared<ByLine>(ByLine{by_line_, by_values_}));
  }
}

void Document::append(Item item) {
  // The program's titles head the step's output, above the step's own.
  if (!program_titles_done_) {
    program_titles_done_ = true;
    if (default_titles_ && items_.empty()) {
      std::vector<std::string> lines = default_titles_();
      if (!lines.empty()) items_.push_back(std::make_shared<TitleBlock>(TitleBlock{std::move(lines)}));
    }
  }
  // Listing text outside a named block ends where other output starts.
  if (open_block_ && !named_block_open_ && !std::holds_alternative<std::shared_ptr<TextBlock>>(item)) {
    open_block_->open = false;
    open_block_.reset();
  }
  items_.push_back(std::move(item));
  update();
}

void Document::place_table(std::shared_ptr<Table> t) {
  t->placed = true;
  t->by_line = by_line_;
  t->by_values = by_values_;
  if (t->graph_data) {
    append(std::move(t));
    return;
  }
  before_content();
  append(std::move(t));
}

void Document::add_factoid(std::shared_ptr<Factoid> f) {
  f->by_line = by_line_;
  f->by_values = by_values_;
  before_content();
  append(std::move(f));
}

void Document::add_matrix(std::shared_ptr<Matrix> m) {
  m->by_line = by_line_;
  m->by_values = by_values_;
  before_content();
  append(std::move(m));
}

void Document::add_note(std::string text, char kind) {
  before_content();
  append(std::make_shared<Note>(Note{std::move(text), kind}));
}

void Document::add_graph(std::shared_ptr<Graph> g) {
  g->by_line = by_line_;
  g->by_values = by_values_;
  before_content();
  append(std::move(g));
}

void Document::begin_text_block(std::string name, std::string label) {
  if (open_block_) open_block_->open = false;
  before_content();
  auto b = std::make_shared<TextBlock>();
  b->name = std::move(name);
  b->label = std::move(label);
  open_block_ = b;
  named_block_open_ = false;  // so that append() does not close it
  append(b);
  named_block_open_ = true;
}

void Document::end_text_block() {
  if (open_block_) open_block_->open = false;
  open_block_.reset();
  named_block_open_ = false;
  update();
}

void Document::add_listing_line(ListingLine line) {
  if (!open_block_) {
    before_content();
    auto b = std::make_shared<TextBlock>();
    open_block_ = b;
    append(b);
  }
  open_block_->lines.push_back(std::move(line));
  update();
}

bool Document::is_complete(const Item& item, bool finishing) {
  if (finishing) return true;
  if (auto* t = std::get_if<std::shared_ptr<Table>>(&item))
    return (*t)->released || ((*t)->closed && !(*t)->awaiting_release);
  if (auto* b = std::get_if<std::shared_ptr<TextBlock>>(&item)) return !(*b)->open;
  return true;
}

void Document::update() {
  while (flushed_ < items_.size()) {
    const Item& head = items_[flushed_];
    bool complete = is_complete(head, finished_);
    // Titles wait for the output they head: a commit that follows before any
    // output replaces them (commit_titles), so a heading never stands alone.
    if (!finished_ && flushed_ + 1 == items_.size() && std::holds_alternative<std::shared_ptr<TitleBlock>>(head))
      complete = false;
    if (auto* t = std::get_if<std::shared_ptr<Table>>(&head); t && (*t)->streaming && !(*t)->graph_data) {
      Table& tab = **t;
      if (tab.columns_done && tab.rows.size() > streamed_rows_) {
        bool done = true;
        for (auto* s : sinks_)
          done = s->table_rows(*this, tab, streamed_rows_, tab.rows.size(), !head_started_) && done;
        head_started_ = true;
        if (done) {
          streamed_rows_ = tab.rows.size();
          // Printed rows that nothing else reads are let go: a listed
          // table of any length holds the rows not yet printed only.
          if (!keeps_streamed_rows()) {
            tab.rows.clear();
            streamed_rows_ = 0;
          }
        }
      } else if (tab.columns_done && !head_started_) {
        for (auto* s : sinks_) s->table_rows(*this, tab, 0, 0, true);
        head_started_ = true;
      }
    }
    if (auto* b = std::get_if<std::shared_ptr<TextBlock>>(&head)) {
      const TextBlock& blk = **b;
      if (blk.lines.size() > streamed_rows_) {
        for (auto* s : sinks_) s->block_lines(*this, blk, streamed_rows_, blk.lines.size());
        streamed_rows_ = blk.lines.size();
      }
    }
    if (!complete) return;
    for (auto* s : sinks_) s->item(*this, head);
    ++flushed_;
    streamed_rows_ = 0;
    head_started_ = false;
    if (!retention_.items) settle_head();
  }
}

Document::~Document() {
  for (const GraphDrawing& g : settled_.graphs)
    if (g.drawing.valid()) g.drawing.wait();
}

GraphDrawing Document::graph_file_drawing(const std::shared_ptr<Graph>& g) const {
  GraphDrawing d{g->sequence, g->name, {}, nullptr};
  // Drawn on the drawing threads once the rows it shows are final, and its
  // file written there at once (the end of the step then waits for no
  // writing of a drawing finished earlier); a graph of data still open, or
  // whose drawing the HTML holds already, as before.
  const bool closed =
      std::all_of(g->data.begin(), g->data.end(), [](const auto& t) { return t == nullptr || t->closed; });
  if (closed && g->svg.empty()) {
    std::function<void(std::string&)> file;
    if (!early_graph_folder_.empty()) {
      auto filed = std::make_shared<std::string>();
      d.filed_in = filed;
      file = [dir = early_graph_folder_, format = early_graph_format_, stop = conversion_stop_, filed,
              sequence = g->sequence, name = g->name](std::string& svg) {
        // A file that cannot be written now is written (or its failure told)
        // at the end of the step, as before.
        try {
          if (!graph::write_new_graph_file(dir, sequence, name, svg, format, stop)) return;
        } catch (const std::exception&) {
          return;
        }
        *filed = dir;
        std::string().swap(svg);
      };
    }
    d.drawing = graph::graph_svg_drawn(g, drawing_threads_, std::move(file));
    return d;
  }
  std::promise<std::string> made;
  made.set_value(graph::graph_svg(*g));
  d.drawing = made.get_future().share();
  return d;
}

void Document::cut_reports() {
  if (reports_cut_) return;
  reports_cut_ = true;
  // Kept items stay where they are, the printed ones first; otherwise those
  // still held have not been printed.
  cut_items_ = retention_.items ? flushed_ : 0;
}

void Document::drop_filed_graphs() {
  // Looked over when the list has doubled since last time: a run of many
  // BY groups keeps only the graphs whose files the step's end still writes.
  if (settled_.graphs.size() < 2 * graphs_after_drop_ + 64) return;
  const auto filed = [](const GraphDrawing& g) {
    return g.drawing.wait_for(std::chrono::seconds(0)) == std::future_status::ready && g.filed_in != nullptr &&
           !g.filed_in->empty();
  };
  std::erase_if(settled_.graphs, filed);
  graphs_after_drop_ = settled_.graphs.size();
}

void Document::settle_head() {
  // Items are let go in order as they are printed: the head is the one just
  // printed. Once printed, an item no longer changes.
  const Item& head = items_.front();
  // Each report takes the item whole or not at all: its text is made before
  // it is added, and added in one piece. Without the memory for it, the
  // reports are cut here.
  if (!reports_cut_) try {
      if (retention_.html) {
        std::ostringstream o;
        o.exceptions(std::ios::badbit);  // text cut short for lack of memory: said, not kept
        write_item_html(o, head);
        settled_.html.append(o.str());
      }
      if (retention_.json) {
        settled_.json.append(item_json_text(head), settled_.json_items > 0 ? ",\n" : "");
        ++settled_.json_items;
      }
      if (auto* g = std::get_if<std::shared_ptr<Graph>>(&head); g && retention_.graph_files) {
        // Room first: a drawing once started is always waited for.
        settled_.graphs.emplace_back();
        try {
          settled_.graphs.back() = graph_file_drawing(*g);
        } catch (...) {
          settled_.graphs.pop_back();
          throw;
        }
        drop_filed_graphs();
      }
    } catch (const std::bad_alloc&) {
      cut_reports();
    }
  ++settled_.count;
  items_.pop_front();
  --flushed_;
}

void Document::finish() {
  if (finished_) return;
  if (open_block_) open_block_->open = false;
  open_block_.reset();
  named_block_open_ = false;
  finished_ = true;
  update();
  for (auto* s : sinks_) s->finish(*this);
}

}  // namespace kov
