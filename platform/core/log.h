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

class Log {
 public:
  Log();

  void write(LogKind kind, std::string_view text);
  // Text for the listing; `end_line` ends the current listing line afterwards.
  void listing(std::string_view text, bool end_line);

  // Destinations. Null streams discard.
  void set_log_stream(std::ostream* s);
  void set_listing_stream(std::ostream* s);
  // Replaces the listing destination entirely (the output area's listing engine).
  using ListingWriter = std::function<void(std::string_view text, bool end_line)>;
  void set_listing_writer(ListingWriter w);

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
  std::string listing_text_;
  int64_t counts_[6] = {};
};

}  // namespace kov
