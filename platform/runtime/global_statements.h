// Statements of a program that stand outside the procedure steps:
//   TITLE[n] 'text';  FOOTNOTE[n] 'text';   set line n (1 to 10) and clear the
//                                           lines after it; no text clears them
//   OPTIONS NAME[=VALUE] ...;               set system options
// They take effect, in program order, for the steps that follow them.
#pragma once

#include <string>

namespace kov {

class Host;

// Checks (and, with `apply`, carries out) the statements of `text`, a piece
// of the program starting at `first_line`. False with `error` ("file:line:
// error: ...") at the first statement that is not a global statement.
bool global_statements(Host& host, const std::string& text, int first_line, const std::string& file, bool apply,
                       std::string* error);

}  // namespace kov
