#include "platform/lang/step.h"

#include "platform/lang/lexer.h"

namespace kov::lang {

namespace {

// A statement [stmt, semi) that ends with RUN or QUIT after a token that can
// end an expression: "run;" with the statement's own ';' forgotten. After an
// operator RUN is a variable ("x = run;").
bool swallows_run(const std::vector<Token>& t, size_t stmt, size_t semi) {
  if (semi < stmt + 2 || !(t[semi - 1].is("RUN") || t[semi - 1].is("QUIT"))) return false;
  const Token& before = t[semi - 2];
  return before.kind != TokKind::Op || before.is_op(")") || before.is_op("]") || before.is_op("}");
}

bool starts_step(const std::vector<Token>& t, size_t i) {
  if (t[i].is("DORV")) return !t[i + 1].is_op("=");  // "dorv = 1;" is an assignment
  return t[i].is("PROC") && t[i + 1].is("DORV");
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
  std::vector<Token> t;
  try {
    t = tokenize(text);
  } catch (const SourceError& e) {
    r.ok = false;
    r.error = format_source_error(file, text, e.line(), e.column(), std::string("error: ") + e.what());
    return r;
  }
  int steps = 0;
  size_t i = 0;
  while (t[i].kind != TokKind::End) {
    bool step = starts_step(t, i);
    size_t first = i;
    size_t last = i;
    bool by_run = false;
    const Token* unended = nullptr;
    // Take whole statements until the piece ends.
    while (t[i].kind != TokKind::End) {
      size_t stmt = i;
      if (t[stmt].label && t[stmt + 1].is_op(":")) stmt += 2;
      if (i != first && starts_step(t, stmt)) break;
      while (t[i].kind != TokKind::End && !t[i].is_op(";")) ++i;
      last = t[i].kind == TokKind::End ? i - 1 : i;
      bool run = step && (t[stmt].is("RUN") || t[stmt].is("QUIT")) && stmt + 1 == i;
      const bool swallowed = step && !run && t[i].is_op(";") && swallows_run(t, stmt, i);
      if (t[i].kind != TokKind::End) ++i;
      if (run) {
        by_run = true;
        break;
      }
      if (swallowed) {
        unended = &t[stmt];
        break;
      }
    }
    ProgramPiece p;
    p.is_step = step;
    p.text = piece_text(text, t[first], t[last]);
    p.first_line = t[first].line;
    p.last_line = t[last].line;
    p.step_number = step ? ++steps : 0;
    p.ended_by_run = by_run;
    if (unended != nullptr) {
      p.unended_line = unended->line;
      p.unended_column = unended->column;
    }
    r.pieces.push_back(std::move(p));
  }
  return r;
}

}  // namespace kov::lang
