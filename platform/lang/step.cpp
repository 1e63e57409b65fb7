#include "platform/lang/step.h"

#include <algorithm>

#include "platform/lang/lexer.h"

namespace kov::lang {

namespace {

// What the split needs of one statement, read token by token and never kept
// whole: its first tokens (a label, the words that begin a step) and its last
// two before the ';'. A program of any length is split holding a few tokens.
struct StatementView {
  static constexpr int kHead = 4;
  Token head[kHead];  // the first tokens; past the statement's end, its terminator
  Token before_last;  // the last two tokens before the terminator (End when fewer)
  Token last;
  std::size_t count = 0;  // tokens before the terminator
  Token terminator;       // its ';', or End when the text ends first

  // Where the statement proper begins, after a label "name:".
  int start() const { return head[0].label && head[1].is_op(":") ? 2 : 0; }
  std::size_t own_count() const { return count - static_cast<std::size_t>(start()); }
  const Token& first() const { return head[0]; }
  // The statement's last token in the file: its ';', else its last word.
  const Token& end() const { return terminator.kind == TokKind::End ? last : terminator; }
};

// Reads the next statement; false when only the end of the text is left.
// Each token is read into the oldest of three kept in turn (the terminator
// and the two before it): reading a long statement makes and moves no token
// of each word.
bool read_statement(Lexer& lex, StatementView& s) {
  s.count = 0;
  Token* ring[3] = {&s.before_last, &s.last, &s.terminator};  // the oldest first
  for (;;) {
    Token& t = *ring[0];
    lex.next(t);
    std::rotate(ring, ring + 1, ring + 3);
    if (t.kind == TokKind::End || t.is_op(";")) {
      for (std::size_t k = s.count; k < StatementView::kHead; ++k) s.head[k] = t;
      Token terminator = std::move(*ring[2]), last = std::move(*ring[1]), before_last = std::move(*ring[0]);
      s.terminator = std::move(terminator);
      s.last = s.count >= 1 ? std::move(last) : Token{};
      s.before_last = s.count >= 2 ? std::move(before_last) : Token{};
      return s.count > 0 || s.terminator.kind != TokKind::End;
    }
    if (s.count < StatementView::kHead) s.head[s.count] = t;
    ++s.count;
  }
}

bool starts_step(const StatementView& s) {
  const int i = s.start();
  if (i + 1 >= StatementView::kHead) return false;
  if (s.head[i].is("DORV")) return !s.head[i + 1].is_op("=");  // "dorv = 1;" is an assignment
  return s.head[i].is("PROC") && s.head[i + 1].is("DORV");
}

// RUN (or QUIT) ends a step only as a statement of its own.
bool is_run(const StatementView& s) {
  const int i = s.start();
  return s.own_count() == 1 && (s.head[i].is("RUN") || s.head[i].is("QUIT"));
}

// A statement that ends with RUN or QUIT after a token that can end an
// expression: perhaps "run;" with the statement's own ';' forgotten, perhaps
// a variable named Run ("by Run;"). After an operator RUN is a variable
// ("x = run;").
bool may_swallow_run(const StatementView& s) {
  if (s.own_count() < 2 || !(s.last.is("RUN") || s.last.is("QUIT"))) return false;
  const Token& before = s.before_last;
  return before.kind != TokKind::Op || before.is_op(")") || before.is_op("]") || before.is_op("}");
}

// The text of tokens [first, last] with the columns before the first token
// kept as blanks, so that columns stay those of the file.
std::string piece_text(std::string_view src, const Token& first, const Token& last) {
  std::string out(static_cast<size_t>(first.column - 1), ' ');
  size_t end = last.offset + last.text.size();
  out.append(src.substr(first.offset, end - first.offset));
  return out;
}

}  // namespace

ProgramSplit split_program(std::string_view text, std::string_view file) {
  ProgramSplit r;
  int steps = 0;
  try {
    Lexer lex(text);
    StatementView s;
    bool more = read_statement(lex, s);
    while (more) {
      ProgramPiece p;
      p.is_step = starts_step(s);
      const Token first = s.first();
      Token last = s.end();
      // The statement of the step that may have taken its "run;" in, as a
      // place to name when the step turns out to have no run;.
      int unended_line = 0, unended_column = 0;
      // Take whole statements until the piece ends.
      do {
        last = s.end();
        if (p.is_step && is_run(s)) {
          p.ended_by_run = true;
          more = read_statement(lex, s);
          break;
        }
        if (p.is_step && s.terminator.is_op(";") && may_swallow_run(s)) {
          unended_line = s.head[s.start()].line;
          unended_column = s.head[s.start()].column;
        }
        more = read_statement(lex, s);
      } while (more && !starts_step(s));
      p.text = piece_text(text, first, last);
      p.first_line = first.line;
      p.last_line = last.line;
      p.step_number = p.is_step ? ++steps : 0;
      if (p.is_step && !p.ended_by_run) {
        p.unended_line = unended_line;
        p.unended_column = unended_column;
      }
      r.pieces.push_back(std::move(p));
    }
  } catch (const SourceError& e) {
    r = ProgramSplit{};
    r.ok = false;
    r.error = format_source_error(file, text, e.line(), e.column(), std::string("error: ") + e.what());
  }
  return r;
}

}  // namespace kov::lang
