// Lexer of the procedure step: turns source text into tokens that keep their
// place and their source text. Shared by the program compiler and the
// procedure-statement parser.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/constants.h"

namespace kov::lang {

enum class TokKind : std::uint8_t {
  Name,     // identifier, possibly dotted: MODEL.y, DER.a.b (upper holds it upper-cased)
  Number,   // numeric literal (number holds the value)
  Missing,  // "." standing alone: the missing value
  String,   // quoted string (value holds the text with doubled quotes undone)
  Op,       // operator or punctuation: + - * / ** ( ) , ; : = ^= ~= < <= > >= <> >< || & | ^ ~ [ ] { } $ @ # % !
  End,      // end of the text (always the last token)
};

struct Token {
  TokKind kind = TokKind::End;
  std::string text;           // exactly as in the source
  std::string upper;          // Name and Op: upper-cased text; other kinds: empty
  std::string value;          // String: the string's value
  double number = 0;          // Number: its value; Missing: the missing value
  int line = 1;               // 1-based
  int column = 1;             // 1-based, in bytes
  std::size_t offset = 0;     // byte offset of the first character
  bool space_before = false;  // white space or a comment precedes the token
  bool label = false;         // a Name directly followed by ':' at the start of a statement

  // Compared as views: with a literal the comparison is made inline.
  bool is(std::string_view upper_text) const {  // Name or Op with this (upper-case) text
    return (kind == TokKind::Name || kind == TokKind::Op) && std::string_view(upper) == upper_text;
  }
  bool is_op(std::string_view op) const { return kind == TokKind::Op && std::string_view(text) == op; }
  bool is_name() const { return kind == TokKind::Name; }
};

// A failure with its place. what() holds the bare message.
class SourceError : public std::runtime_error {
 public:
  SourceError(std::string message, int line, int column)
      : std::runtime_error(std::move(message)), line_(line), column_(column) {}
  int line() const { return line_; }
  int column() const { return column_; }

 private:
  int line_;
  int column_;
};

struct LexOptions {
  // A '*' that begins a statement starts a comment that runs to the next ';'.
  bool statement_comments = true;
};

class Scanner;

// Reads the tokens of a text one at a time, for a caller that keeps only a
// few of them (the split of a program into its steps holds a few tokens,
// not one per word of the program; the step's parser one statement's).
// Throws SourceError as tokenize does.
class Lexer {
 public:
  explicit Lexer(std::string_view source, const LexOptions& options = {});
  // Reads `source` from byte `offset`, a statement's start, which is at
  // `line` and `column`: the tokens keep their places in the whole text.
  Lexer(std::string_view source, std::size_t offset, int line, int column, const LexOptions& options = {});
  ~Lexer();
  Lexer(const Lexer&) = delete;
  Lexer& operator=(const Lexer&) = delete;
  // The next token; End at the end of the text, and again on every later call.
  Token next();
  // The same into `t`, whose texts keep their room: a reader that goes
  // through many tokens and keeps few makes no token of each.
  void next(Token& t);

 private:
  std::unique_ptr<Scanner> scanner_;
};

// Splits the whole text into tokens, ending with one End token. Comments
// (/* ... */ and statement comments) are dropped. Throws SourceError on an
// unterminated string or comment or a character that is not part of the
// language.
std::vector<Token> tokenize(std::string_view source, const LexOptions& options = {});

// "file:line:column: message" followed by the source line and a caret under
// the column; file may be empty.
std::string format_source_error(std::string_view file, std::string_view source, int line, int column,
                                std::string_view message);
// The same for a caller that has the line's text at hand (`text`, without its
// line end).
std::string format_line_error(std::string_view file, std::string_view text, int line, int column,
                              std::string_view message);

// The text of line `line` (1-based) of source, without its line end.
std::string_view source_line(std::string_view source, int line);

// Upper-cases ASCII letters.
std::string to_upper(std::string_view s);

// The value of the missing literal: the host's missing value.
using kovdorv::missing_value;
inline bool is_missing(double v) { return v != v; }  // any NaN counts as missing

}  // namespace kov::lang
