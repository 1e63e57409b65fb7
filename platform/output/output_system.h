// The host's output system: the objects the module sends messages to, the
// document they build, the listing engine and the back-ends.
//
// Object classes (in the layout the module's dispatcher walks): the kernel
// root object (creates the output manager), the output manager, tables,
// factoids, groups and rendered outputs; all derive from a base class that
// answers property requests. Every handler returns 0 or a negative status.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "module/abi/output_records.h"
#include "platform/output/document.h"
#include "platform/output/listing.h"
#include "platform/output/render.h"

namespace kov {

class ResultFile;

struct OutputOptions {
  int line_size = 100;
  int page_size = 60;
  bool graphics = false;            // the manager's answer to the graphics query
  char rule_char = '-';             // second character of FORMCHAR
  std::ostream* listing = nullptr;  // the text listing as it grows (null: the default writer below)
  std::string html_path;            // written at the end of each step (all steps so far)
  std::string json_path;
  // Where the reports go, as the command opened them (null: opened from the
  // paths above at the first step's end). A file is replaced at the end of
  // each step; a stream (standard output, a device, a named pipe) gets the
  // report once, at the end of the run.
  std::shared_ptr<ResultFile> html_file, json_file;
  std::string graphs_dir;             // each graph as a file here (empty: none)
  std::string graphs_format = "svg";  // "svg" or "png"
  // The threads the process may use (0: the machine's processors): with
  // two or more, the graph files are drawn on a drawing thread while the
  // step goes on; with 1, each as it is let go.
  int drawing_threads = 0;
  std::string report_title = "kovdorv output";
  std::set<std::string> exclude;  // object names (case-insensitive) whose output is suppressed
  // Every item of every step and the listing's text stay in memory, to be
  // read (documents(), listing_text()). Off, a step keeps of each item,
  // once the listing has it, only what the reports and graph files asked
  // for above need: a run of many BY groups keeps nothing of a group the
  // listing printed. Which reports are asked for is fixed when a step's
  // first item arrives.
  bool keep_documents = true;
};

class OutputSystem {
 public:
  // Reads the characters of a host text object; nullopt for a handle the host did not make.
  using TextReader = std::function<std::optional<std::string>(const void* handle)>;
  // Reports problems of the host's own (bad slots, handles it did not make).
  using Reporter = std::function<void(const std::string&)>;

  // Where listing lines go when no listing stream is configured.
  using LineWriter = std::function<void(const std::string& line)>;

  explicit OutputSystem(TextReader reader, Reporter reporter = {}, LineWriter default_writer = {});
  ~OutputSystem();
  OutputSystem(const OutputSystem&) = delete;
  OutputSystem& operator=(const OutputSystem&) = delete;

  // Says that memory ran out for the step's output (the log's error, the
  // step's memory error): called once a step, with the sentence to say.
  using MemoryReporter = std::function<void(const std::string& message)>;
  void set_memory_reporter(MemoryReporter reporter) { memory_reporter_ = std::move(reporter); }

  void configure(const OutputOptions& opt);
  const OutputOptions& options() const { return opt_; }

  kovdorv::OutputObject* root() { return root_; }
  Document& document() { return *doc_; }
  // The current document is an ended step's, which there was no memory to
  // hand over (begin_step and end_step hand it over when they can).
  bool document_ended() const { return doc_ended_; }
  ListingEngine& listing() { return listing_; }
  const std::vector<std::unique_ptr<Document>>& documents() const { return done_; }

  // Readies the output for a step: room for its document among the done
  // ones, and a document of its own when the last step's end had no memory
  // to make one; std::bad_alloc when there is no memory for them.
  void begin_step();
  // Finishes the step's document and writes the HTML and JSON reports that
  // go to files, and the graph files.
  void end_step();
  // The end of the run: the reports that go to streams are written.
  void end_run();
  // The graph files an earlier run left in the graphs folder are removed,
  // with the temporaries of runs that no longer run, once a run for each
  // folder, before this run's first are written: the folder holds this run's
  // graphs only (and files of other names).
  void clear_earlier_graphs();
  // The folder the step's document writes its graph files into as soon as
  // they are drawn (empty: none; Document::set_early_graph_folder).
  std::string early_graph_folder() const;
  // The interrupts requested so far in the process (Host::interrupt_requests):
  // a step's graphs are converted to PNG until one comes after its document
  // was made.
  void set_interrupt_count(std::function<std::uint64_t()> count);
  // Why reports or graph files could not be written since the last call
  // (each a sentence), and forgets them.
  std::vector<std::string> take_write_failures() { return std::exchange(write_failures_, {}); }
  // Titles that head each step's output when the step sets none.
  void set_title_source(std::function<std::vector<std::string>()> source) {
    title_source_ = std::move(source);
    doc_->set_default_titles(title_source_);
  }
  // BY line of the group that starts (shown before its first output). The
  // graph data objects of the group before are done with.
  void set_by_line(std::string text, ByValues values = {});

  // The text listing written so far (every step; kept with keep_documents).
  const std::string& listing_text() const { return listing_text_; }

  // Rows the tables held keep (tests: graph data no destination reads keeps none).
  std::size_t rows_held() const;
  // Whether the rows of `t` are kept: those of graph data only when a
  // destination of the step reads them (Retention::reads_graph_data).
  bool keeps_rows(const Table& t) const;

  // Output objects held: those in use and the last kRetiredKept finished.
  std::size_t object_count() const { return objects_.size(); }
  static constexpr std::size_t kRetiredKept = 1024;
  // Handles made: those of the objects held and those resting (below).
  std::size_t handle_count() const { return handles_.size(); }
  // A freed object's handle rests until more than this many others rest
  // behind it; then it serves a new object (the oldest resting first).
  static constexpr std::size_t kHandlesResting = 1024;

  // How much more memory the process can have (kov::memory_room; tests
  // give their own): a listed table whose rows a report keeps is refused
  // when they would not fit (see kept_row_bytes).
  using MemoryRoom = std::function<std::optional<std::uint64_t>()>;
  void set_memory_room(MemoryRoom room) { memory_room_ = std::move(room); }
  // The memory a row of `t` takes, about, while the step's document keeps
  // the table whole to its end: its cells, and the reports' text of them
  // while it is made.
  std::uint64_t kept_row_bytes(const Table& t) const;

  // Tests: the next `times` handler calls of message `id` fail with `status`.
  void fail_next(kovdorv::ObjectMessageId id, int32_t status, int times = 1) { failures_[id] = {status, times}; }

  // ---- used by the handlers ----
  struct Object;
  // What the module holds of an object. Once its object is freed it reads as
  // a handle without class and without object, so that a late message
  // through it finds no handler (the module's send_object_message then
  // refuses it) instead of freed memory; it rests so while kHandlesResting
  // others are freed after it, then serves a new object, its generation
  // counted up. The memory of the handles is that of the objects held and
  // those resting, whatever the number of objects a run makes.
  struct Handle : kovdorv::OutputObject {
    Object* object = nullptr;      // null once the object is freed
    std::uint64_t generation = 0;  // objects it served before this one
  };
  // The object a handle names; null for one freed.
  static Object* object_of(kovdorv::OutputObject* handle) {
    return handle != nullptr ? static_cast<Handle*>(handle)->object : nullptr;
  }
  // A handle as the host's own records keep it (a rendered output's table,
  // a group's graph data): it names the object it was taken for, and none
  // once the handle serves another.
  struct HandleRef {
    Handle* handle = nullptr;
    std::uint64_t generation = 0;
    static HandleRef of(Handle* h) { return {h, h != nullptr ? h->generation : 0}; }
    Object* object() const { return handle != nullptr && handle->generation == generation ? handle->object : nullptr; }
  };
  std::optional<std::string> text(const void* handle);
  void report(const std::string& problem);
  // Runs `serve` for the module (a message's handler, a listing service):
  // no exception passes into the module, whose callers may not let one
  // through. Memory that cannot be had is the step's memory error (returns
  // `no_memory`); any other exception is a fault of the host's (returns
  // `failed`).
  template <class Serve>
  int32_t serve(int32_t failed, int32_t no_memory, Serve f) noexcept {
    int32_t status = failed;
    try {
      status = f();
    } catch (const std::bad_alloc&) {
      status = no_memory;
      memory_failure();
    } catch (const std::exception& e) {
      report_fault(e.what());
    } catch (...) {
      report_fault("an exception");
    }
    after_module_call();
    return status;
  }
  // Memory ran out while the output system served the module (a handler, a
  // listing service): the reports keep nothing of the later output (see
  // Document::cut_reports) and the memory error is said. Never throws.
  void memory_failure() noexcept;
  // A handler ended with an exception other than a memory failure: a fault
  // of the host's, reported as such. Never throws.
  void report_fault(const char* what) noexcept;
  // After a call from the module: a cut the document made for lack of
  // memory is said. Never throws.
  void after_module_call() noexcept;
  int32_t injected_failure(kovdorv::ObjectMessageId id);
  Object* new_object(int kind);
  // The module is done with `o` (a closed table whose output was released, a
  // released output, a closed fact list or group): it is freed in time.
  // Graph data only with `graph_data`, when its group or step has ended.
  void retire(Object* o, bool graph_data = false);
  bool excluded(std::string_view name) const;
  // A streaming table whose number of rows is said, shown where the
  // document keeps its rows whole: room made for them; false when they
  // cannot fit (nothing changed).
  bool make_room_for_rows(Object& t);

 private:
  void make_classes();
  void attach_sinks(Document& d);
  // The report's destination, opened from `path` when the command gave none;
  // null (and a write failure) when it cannot be opened.
  ResultFile* report_file(const std::string& path, std::shared_ptr<ResultFile>& file, const char* what);
  // Makes the report with `make` and writes it; a failure of either is kept
  // for take_write_failures.
  void write_report(const std::string& path, ResultFile& file, ReportText (OutputSystem::*make)() const,
                    const char* what);
  ReportText html_text() const;
  ReportText json_text() const;
  // What a step's document keeps of its items under these options.
  Retention retention() const;

  // Says the memory error of the step, once.
  void say_memory_failure() noexcept;

  TextReader reader_;
  Reporter reporter_;
  MemoryReporter memory_reporter_;
  MemoryRoom memory_room_;
  bool memory_failure_said_ = false;  // for the step's document
  LineWriter default_writer_;
  std::function<std::vector<std::string>()> title_source_;
  std::function<std::uint64_t()> interrupt_count_;
  // A new document for the next step, its sinks attached.
  std::unique_ptr<Document> new_document();
  // The ended document among the done ones and a new one current; false
  // when there is no memory for the new one (or the room): the ended one
  // stays current (doc_ended_) and the next begin_step hands it over. The
  // system is never without a current document.
  bool hand_over_document();
  bool doc_ended_ = false;
  // An interrupt from here on stops the graphs' conversion of `d`.
  void watch_interrupts(Document& d) const;
  OutputOptions opt_;
  std::unique_ptr<Document> doc_;
  std::vector<std::unique_ptr<Document>> done_;
  std::string listing_text_;
  std::vector<std::string> write_failures_;  // reports that could not be written
  std::unique_ptr<std::ostream> listing_capture_;
  std::unique_ptr<DocumentSink> text_sink_;
  ListingEngine listing_;
  std::unordered_map<const Object*, std::unique_ptr<Object>> objects_;
  std::deque<Handle> handles_;         // every handle made (their places never move)
  std::deque<Handle*> resting_;        // handles of freed objects, oldest first
  std::deque<Object*> retired_;        // finished objects not yet freed, oldest first
  std::vector<HandleRef> graph_data_;  // graph data objects of the BY group (tables and their outputs)
  void end_graph_data();               // the group's graph data is done with
  kovdorv::OutputObject* root_ = nullptr;
  std::map<int32_t, std::pair<int32_t, int>> failures_;  // status, calls left
  std::vector<Object*> open_groups_;                     // groups opened and not yet closed, innermost last
  int graph_count_ = 0;                                  // graphs requested in the run
  std::string cleared_graphs_dir_;                       // the graphs folder cleared of an earlier run's graphs
  int data_count_ = 0;                                   // graph data objects rendered in the run

  struct ClassData;
  std::unique_ptr<ClassData> classes_;
  friend struct OutputHandlers;
};

}  // namespace kov
