// Reading and writing data sets as CSV files.
//
// Reading: a header of variable names (valid, unique without regard to case),
// RFC 4180 quoting, CR, LF or CRLF line ends, an optional UTF-8 byte-order mark.
// A column is numeric when every cell that is not missing reads as a finite
// number, else character (length = widest cell). Empty cells and an unquoted
// "." are missing; so are unquoted NA, NaN and NULL (any case) in a numeric
// column. Numbers are parsed exactly (shortest round trip); one too small for
// a double reads as the nearest double (subnormal or zero), one too large is
// an error naming its cell (in a column that is otherwise numeric).
//
// Writing: numbers in their shortest round-trip form, missing and other
// non-finite values as ".", character values without trailing blanks and
// quoted where needed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/table.h"

namespace kov {

// A fault in a data file or data set, with its place.
class DataError : public std::runtime_error {
 public:
  DataError(std::string file, std::uint32_t line, std::uint32_t column, const std::string& message);
  explicit DataError(const std::string& message) : std::runtime_error(message) {}
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A data file that cannot be held in memory: the step fails with the memory
// error (return code 1016), not as a fault of the data.
class DataMemoryError : public DataError {
 public:
  explicit DataMemoryError(const std::string& message) : DataError(message) {}
};

// Types, lengths, labels and formats declared for variables (from a
// .meta.json beside the file): a declared character variable stays character
// even when its cells look like numbers.
struct CsvHints {
  std::vector<Variable> declared;
};

// Parse CSV text; `file` names it in messages. Throws DataError.
Table parse_csv(std::string_view text, const std::string& file, const CsvHints& hints = {});

// Read a CSV file whole. Throws DataError (also for a file that cannot be read),
// DataMemoryError when its text or its observations do not fit in memory.
Table read_csv_file(const std::filesystem::path& path, const CsvHints& hints = {});

// Tests: reading a file fails for want of memory once it would take more than
// `bytes` (its text and its rows; 0: no limit).
void set_csv_memory_limit_for_tests(std::size_t bytes);

// The number as exact text (shortest round trip); "." for non-finite values.
void append_number(std::string& out, double value);
// A finite number's shortest round-trip text at `out` (at most 24
// characters), byte for byte what std::to_chars(out, end, value) writes;
// returns its end. It may write anything up to out + kShortestRoom.
inline constexpr std::size_t kShortestRoom = 48;
char* put_shortest(char* out, double value);
// The same in two steps, so that the digits of several numbers can be found
// side by side before any is laid out: the shortest digits (significand 0
// for zero), then their text.
struct ShortestDecimal {
  std::uint64_t significand;
  int exponent;
  std::uint64_t bits;  // of the number
};
ShortestDecimal shortest_decimal(double value);
char* put_decimal(char* out, const ShortestDecimal& d);

// Parse one number cell: true and the value when the whole cell (blanks
// around it allowed) is a decimal number within the range of a double
// (underflow gives the nearest double).
bool parse_number(std::string_view cell, double& value);

// True when a cell of a numeric column would read as a number or as missing
// (empty, ".", NA, NaN, NULL).
bool reads_as_number(std::string_view cell);

// The whole data set as CSV text.
std::string format_csv(const Table& table);
// The same text handed to `sink` in pieces of about `piece` bytes, in order
// (a large data set never stands whole in memory), built in `buffer`; the
// header line only when `header`. Stops and returns false as soon as the
// sink returns false.
using CsvSink = std::function<bool(std::string_view)>;
bool format_csv(const Table& table, bool header, std::string& buffer, const CsvSink& sink,
                std::size_t piece = std::size_t{1} << 20);

// The pieces of that text: the header line; the most characters one row can
// take; and rows first .. first + count - 1 written at `out` (room for
// `count` rows of csv_row_room), returning the end of their text.
std::string csv_header(const Table& table);
std::size_t csv_row_room(const Table& table);
char* format_csv_rows(const Table& table, std::size_t first, std::size_t count, char* out);

}  // namespace kov
