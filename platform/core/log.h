// Where the host's words go: the log (notes, warnings, errors, traces,
// internal errors) and the listing (the printed output).
//
// By default log lines go to the standard error stream and listing text to
// the standard output; the command points them at files, the output area
// replaces the listing writer with its listing engine, and tests capture both.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

enum class LogKind : char {
  Note = 'N',
  Warning = 'W',
  Error = 'E',
  Info = 'I',      // traces and information lines
  Plain = 'P',     // a line without prefix (diagnostic notes, message texts of kind T)
  Internal = 'X',  // internal errors: the host or module broke its own rules
};

struct LogLine {
  LogKind kind;
  std::string text;  // without prefix and newline
};

// A note, warning or error of the step that runs, for the reports: its
// catalogue and number when it is a catalogue message (else 0 and 0).
struct JournalEntry {
  LogKind kind;
  std::string text;
  int32_t catalogue = 0, number = 0;
};

class Log {
 public:
  Log();

  // A line is written even when there is no memory to keep it in the
  // journal (see below) or the captured lines.
  void write(LogKind kind, std::string_view text);
  // A catalogue message's line.
  void write(LogKind kind, std::string_view text, int32_t catalogue, int32_t number);

  // The step journal: the notes, warnings, errors and internal errors
  // written since it was started (at most kJournalLimit; later ones, and
  // those there was no memory to keep, counted).
  static constexpr size_t kJournalLimit = 1000;
  void start_journal();
  std::vector<JournalEntry> journal() const;
  int64_t journal_dropped() const;
  // Lines of the whole run that the journal (or the captured lines) could
  // not keep for want of memory: the reports miss them, a loss the run
  // must report.
  int64_t lines_not_kept() const;
  // Text for the listing; `end_line` ends the current listing line afterwards.
  void listing(std::string_view text, bool end_line);

  // Destinations. Null streams discard.
  void set_log_stream(std::ostream* s);
  void set_listing_stream(std::ostream* s);
  // Replaces the listing destination entirely (the output area's listing engine).
  using ListingWriter = std::function<void(std::string_view text, bool end_line)>;
  void set_listing_writer(ListingWriter w);
  // Why a write to the log or the listing stream first failed (an errno
  // value: ENOSPC, EPIPE when the reader went away), 0 while none has: the
  // stream itself keeps only that it failed.
  int log_write_error() const;
  int listing_write_error() const;

  // Every line is also kept here when capture is on (tests, the command's summary).
  void set_capture(bool on);
  std::vector<LogLine> captured() const;
  std::string captured_listing() const;
  void clear_captured();

  int64_t count(LogKind kind) const;

  static std::string prefix(LogKind kind);

 private:
  mutable std::mutex mutex_;
  std::ostream* log_stream_;
  std::ostream* listing_stream_;
  ListingWriter listing_writer_;
  bool capture_ = false;
  std::vector<LogLine> lines_;
  std::vector<JournalEntry> journal_;
  int64_t journal_dropped_ = 0;
  int64_t lines_not_kept_ = 0;
  std::string listing_text_;
  int64_t counts_[6] = {};
  int log_write_error_ = 0;
  int listing_write_error_ = 0;
};

}  // namespace kov
