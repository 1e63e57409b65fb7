// Splitting a program file into procedure steps. A DORV step runs from its
// procedure statement ("proc dorv ...;" or "dorv ...;") to its "run;" (or
// "quit;"), a statement of its own; a step without one ends where the next
// step begins or at the end of the file. Statements outside any DORV step
// are handed back as pieces of their own, so the caller can run or reject
// them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kov::lang {

struct ProgramPiece {
  bool is_step = false;  // a DORV step; otherwise statements outside any step
  std::string text;      // starts at column 1 of first_line: the columns before the first token are blanks
  int first_line = 1;    // line of the file where `text` starts
  int last_line = 1;
  int step_number = 0;  // 1-based number of the DORV step, 0 for other pieces
  bool ended_by_run = false;
  // A step without its run;: the line and column of its last statement that
  // ends in RUN or QUIT after a word or a closing bracket, most likely one
  // whose own ';' was forgotten ("model y = a*x" on the line before "run;");
  // 0 when there is none. RUN ends a step only as a statement of its own, so
  // "by Run;" names a variable.
  int unended_line = 0;
  int unended_column = 0;
};

struct ProgramSplit {
  std::vector<ProgramPiece> pieces;
  bool ok = true;
  std::string error;  // the report of a text that cannot be read (unclosed string or comment)
};

// The text is read token by token: its memory is that of the pieces' texts.
ProgramSplit split_program(std::string_view text, std::string_view file = {});

}  // namespace kov::lang
