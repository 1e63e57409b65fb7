// The listing engine: the printed page that the module writes line by line.
//
// The current line is a buffer the caller may write into directly (the
// matrix printer formats its cells there); columns count from the start
// column, so a block is centred by moving the start column alone. Finished
// lines go into the output document, in order with everything else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/host_arg.h"
#include "module/abi/listing_records.h"
#include "platform/output/document.h"

namespace kov {

class ListingEngine {
 public:
  // Where finished lines go.
  using LineSink = std::function<void(ListingLine)>;
  explicit ListingEngine(LineSink sink, int line_size = 100, int page_size = 60);

  kovdorv::ListingLayout* layout() { return &layout_; }
  void set_line_size(int n);
  void set_page_size(int n);

  // text of `length` characters (-1: NUL-terminated); position > 0 is the
  // start column, < 0 puts that many blanks first, 0 continues.
  void put(const char* text, int64_t length, int32_t position);
  // text left-aligned in a field of `width` characters (cut when longer).
  void put_field(const char* text, int64_t length, int32_t width);
  void put_repeated(char c, int32_t count);
  // Formatted output with the listing directives; false when a directive
  // and its argument disagree (`error` says where).
  bool printf(std::string_view format, const kovdorv::HostArg* args, int32_t count, std::string* error);
  // Ends the current line (an empty one too).
  void newline();
  // Ends the current line when it holds anything, then leaves n - 1 blank lines.
  void skip_lines(int32_t n);
  void new_page();
  // Ends a line that holds anything (the end of a step).
  void flush();

  // The text put on the current line so far (columns 1 .. used).
  std::string current_text() const;

 private:
  int used() const;
  void clear_line();
  void emit();
  char* cell(int column);  // 1-based column of the buffer, or null past its end

  LineSink sink_;
  kovdorv::ListingLayout layout_{};
  std::vector<char> buffer_;
  int high_water_ = 0;
  bool page_break_pending_ = false;
};

}  // namespace kov
