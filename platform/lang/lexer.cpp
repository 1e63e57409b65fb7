/*
 * Turns source text into tokens, one per call, and formats error reports that show the source line
 * with a caret. One scanner object holds the position, the line count and two flags about the
 * token before, which decide whether a '*' opens a comment and whether a name can be a label. Each
 * call skips blanks and comments, notes the place, lets the first character choose a scan routine,
 * then updates the flags for the next call. The flags make tokens depend on those before them, so
 * they must be read in order.
 */
#include "platform/lang/lexer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kov::lang {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

class Scanner {
 public:
  Scanner(std::string_view src, const LexOptions& opt) : s_(src), opt_(opt) {}
  // Starts inside a text with places still counted from its beginning. The line's start is worked
  // back from the column: offset 40 and column 5 give a line start of 36, so col() yields 40 - 36
  // + 1 = 5. The first token read is taken as the start of a statement.
  Scanner(std::string_view src, std::size_t offset, int line, int column, const LexOptions& opt)
      : s_(src), opt_(opt), pos_(std::min(offset, src.size())), line_(line) {
    const auto before = static_cast<std::size_t>(std::max(column, 1) - 1);
    line_start_ = pos_ >= before ? pos_ - before : 0;
  }

  // The next token into `t`, whose texts keep their room; End at the end of
  // the text, and again on every later call.
  void next(Token& t) {
    // Blanks go first, because the place recorded below must be that of the token itself. An error
    // thrown in a scan routine leaves the token half filled.
    bool space = skip_blank_and_comments(stmt_start_);
    t.text.clear();
    t.upper.clear();
    t.value.clear();
    t.number = 0;
    t.label = false;
    t.space_before = space;
    t.line = line_;
    t.column = col();
    t.offset = pos_;
    if (pos_ >= s_.size()) {
      t.kind = TokKind::End;
      return;
    }
    char c = s_[pos_];
    if (is_alpha(c)) {
      scan_name(t);
    } else if (is_digit(c) || (c == '.' && pos_ + 1 < s_.size() && is_digit(s_[pos_ + 1]))) {
      scan_number(t);
    } else if (c == '.') {
      t.kind = TokKind::Missing;
      t.number = missing_value();
      advance(1);
    } else if (c == '\'' || c == '"') {
      scan_string(t, c);
    } else {
      scan_op(t);
    }
    // The text is cut from the source by offsets, so it keeps a string's quotes and doubled
    // quotes, while value holds the string's contents.
    t.text.assign(s_.substr(t.offset, pos_ - t.offset));
    if (t.kind == TokKind::Name || t.kind == TokKind::Op) {
      t.upper.assign(t.text);
      for (char& ch : t.upper)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    // A name followed by a lone ':' at the start of a statement is a label.
    if (t.kind == TokKind::Name && stmt_start_) {
      // Looks ahead without moving the position. `top: z = 1` makes `top` a label, but `a := 1`
      // does not, as the ':' is followed by '='.
      std::size_t p = pos_;
      while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
      if (p < s_.size() && s_[p] == ':' && (p + 1 >= s_.size() || s_[p + 1] != '=')) t.label = true;
    }
    // The colon after a label opens a statement too, so in `top: * note;` the '*' can still begin
    // a comment. The flag must be read before it is replaced by this token's own.
    const bool label_colon = last_was_label_ && t.is_op(":");
    stmt_start_ = t.is_op(";") || label_colon;
    last_was_label_ = t.label;
  }

 private:
  int col() const { return static_cast<int>(pos_ - line_start_) + 1; }

  // Every move of the position goes through here, so newlines inside comments and quoted strings
  // are counted too.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < s_.size(); ++i) {
      if (s_[pos_] == '\n') {
        ++line_;
        line_start_ = pos_ + 1;
      }
      ++pos_;
    }
  }

  bool skip_blank_and_comments(bool stmt_start) {
    bool any = false;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        advance(1);
        any = true;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        int l = line_, cl = col();
        std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) throw SourceError("comment is not closed", l, cl);
        advance(end + 2 - pos_);
        any = true;
      } else if (c == '*' && stmt_start && opt_.statement_comments) {
        int l = line_, cl = col();
        // The first semicolon ends the comment, even one within quotes. The loop then goes on with
        // stmt_start unchanged, so several such comments in a row are all skipped.
        std::size_t end = s_.find(';', pos_ + 1);
        if (end == std::string_view::npos) throw SourceError("comment statement has no closing semicolon", l, cl);
        advance(end + 1 - pos_);
        any = true;
      } else {
        break;
      }
    }
    return any;
  }

  void scan_name(Token& t) {
    t.kind = TokKind::Name;
    std::size_t p = pos_;
    while (p < s_.size() && is_alnum(s_[p])) ++p;
    // Dotted names: MODEL.y, DER.a.b. A dot joins only when a name character follows.
    while (p + 1 < s_.size() && s_[p] == '.' && is_alpha(s_[p + 1])) {
      ++p;
      while (p < s_.size() && is_alnum(s_[p])) ++p;
    }
    advance(p - pos_);
  }

  void scan_number(Token& t) {
    t.kind = TokKind::Number;
    std::size_t p = pos_;
    while (p < s_.size() && is_digit(s_[p])) ++p;
    if (p < s_.size() && s_[p] == '.') {
      ++p;
      while (p < s_.size() && is_digit(s_[p])) ++p;
    }
    // An 'e' after the digits must lead to an exponent: `1e5` and `1e-5` are numbers, while `1e`
    // and `1e+` are refused at the 'e'.
    if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
      std::size_t q = p + 1;
      if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
      if (q < s_.size() && is_digit(s_[q])) {
        while (q < s_.size() && is_digit(s_[q])) ++q;
        p = q;
      } else {
        throw SourceError("exponent of a number has no digits", line_, col() + static_cast<int>(p - pos_));
      }
    }
    if (p < s_.size() && is_alpha(s_[p]))
      throw SourceError("a number runs into a name", line_, col() + static_cast<int>(p - pos_));
    // strtod needs a terminated string, which a view into the source does not give.
    std::string txt(s_.substr(pos_, p - pos_));
    errno = 0;
    t.number = std::strtod(txt.c_str(), nullptr);
    advance(p - pos_);
  }

  void scan_string(Token& t, char q) {
    t.kind = TokKind::String;
    int l = line_, cl = col();
    std::size_t p = pos_ + 1;
    std::string v;
    while (true) {
      if (p >= s_.size()) throw SourceError("quoted string is not closed", l, cl);
      if (s_[p] == q) {
        // A doubled quote stands for one quote character: 'it''s' has the value it's. The other
        // kind of quote needs no doubling.
        if (p + 1 < s_.size() && s_[p + 1] == q) {
          v.push_back(q);
          p += 2;
          continue;
        }
        ++p;
        break;
      }
      v.push_back(s_[p++]);
    }
    t.value = std::move(v);
    advance(p - pos_);
  }

  void scan_op(Token& t) {
    t.kind = TokKind::Op;
    // Pairs are tried before single characters, otherwise `<=` would be read as '<' and '='.
    static const char* const two[] = {"**", "<=", ">=", "^=", "~=", "<>", "><", "||", "=<", "=>"};
    if (pos_ + 1 < s_.size()) {
      for (const char* op : two) {
        if (s_[pos_] == op[0] && s_[pos_ + 1] == op[1]) {
          advance(2);
          return;
        }
      }
    }
    // The length leaves out the array's terminating zero, so a zero byte in the source is reported
    // as unexpected instead of passing for an operator.
    static const char one[] = "+-*/(),;:=<>&|^~[]{}$@#%!";
    if (std::memchr(one, s_[pos_], sizeof(one) - 1) != nullptr) {
      advance(1);
      return;
    }
    unsigned char uc = static_cast<unsigned char>(s_[pos_]);
    std::string msg = "unexpected character ";
    if (uc >= 32 && uc < 127) {
      msg += "'";
      msg += static_cast<char>(uc);
      msg += "'";
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "0x%02X", uc);
      msg += buf;
    }
    throw SourceError(msg, line_, col());
  }

  std::string_view s_;
  LexOptions opt_;
  bool stmt_start_ = true;
  bool last_was_label_ = false;
  std::size_t pos_ = 0;
  std::size_t line_start_ = 0;
  int line_ = 1;
};

Lexer::Lexer(std::string_view source, const LexOptions& options)
    : scanner_(std::make_unique<Scanner>(source, options)) {}

Lexer::Lexer(std::string_view source, std::size_t offset, int line, int column, const LexOptions& options)
    : scanner_(std::make_unique<Scanner>(source, offset, line, column, options)) {}

Lexer::~Lexer() = default;

Token Lexer::next() {
  Token t;
  scanner_->next(t);
  return t;
}

void Lexer::next(Token& t) { scanner_->next(t); }

std::vector<Token> tokenize(std::string_view source, const LexOptions& options) {
  Scanner scanner(source, options);
  std::vector<Token> out;
  do {
    // The token is scanned in place at the back of the vector. The End token is kept as the last
    // element, so the result is never empty.
    scanner.next(out.emplace_back());
  } while (out.back().kind != TokKind::End);
  return out;
}

// The result is a view into `source` and lives no longer than it. A line past the end gives an
// empty view, and the '\r' of a CRLF ending is dropped.
std::string_view source_line(std::string_view source, int line) {
  std::size_t start = 0;
  for (int l = 1; l < line; ++l) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = source.find('\n', start);
  if (end == std::string_view::npos) end = source.size();
  std::string_view s = source.substr(start, end - start);
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::string format_source_error(std::string_view file, std::string_view source, int line, int column,
                                std::string_view message) {
  return format_line_error(file, source_line(source, line), line, column, message);
}

std::string format_line_error(std::string_view file, std::string_view text, int line, int column,
                              std::string_view message) {
  std::string out;
  if (!file.empty()) {
    out += file;
    out += ':';
  }
  out += std::to_string(line) + ":" + std::to_string(column) + ": " + std::string(message) + "\n";
  // A long line is shown as a window around the caret, its cut ends marked
  // "...": the report stays short whatever the line's length.
  constexpr std::size_t kLongLine = 160, kSide = 70;
  // A caret past the line's end (an error at its end) keeps the window on
  // the line's last characters.
  const std::size_t caret = column > 1 ? static_cast<std::size_t>(column - 1) : 0;
  const std::size_t anchor = std::min(caret, text.size());
  std::size_t from = 0, to = text.size();
  // For a line of 500 characters and column 201, the caret index is 200 and the window runs from
  // 130 to 270, with "..." on both sides.
  if (text.size() > kLongLine) {
    from = anchor > kSide ? anchor - kSide : 0;
    to = std::min(text.size(), anchor + kSide);
  }
  const std::string_view cut_before = from > 0 ? "..." : "";
  out += "  ";
  out += cut_before;
  out += text.substr(from, to - from);
  if (to < text.size()) out += "...";
  out += "\n  ";
  out.append(cut_before.size(), ' ');
  // Tabs are copied into the padding so that the caret lines up however wide the terminal shows
  // them.
  for (std::size_t k = from; k < caret; ++k) out += (k < text.size() && text[k] == '\t') ? '\t' : ' ';
  out += "^\n";
  return out;
}

std::string to_upper(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace kov::lang
