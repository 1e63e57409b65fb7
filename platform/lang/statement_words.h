// First words of statements, for the readers that tell a statement from an
// assignment: the compiler and the step's parser.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kov::lang {

namespace statement_words_detail {
inline bool in(std::string_view w, std::initializer_list<std::string_view> words) {
  for (std::string_view x : words)
    if (w == x) return true;
  return false;
}
}  // namespace statement_words_detail

// Statements of other programs that a model program does not run (an error
// naming the statement), upper case.
inline bool is_unsupported_statement(std::string_view w) {
  return statement_words_detail::in(
      w, {"GOTO",    "GO",       "LINK",       "PUT",     "CALL",   "FILE",   "INPUT",     "INFILE",
          "INCLUDE", "FUNCTION", "SUBROUTINE", "OUTARGS", "STRUCT", "X",      "SYSTEM",    "DATA",
          "SET",     "MERGE",    "OUTPUT",     "ERROR",   "LIST",   "CARDS",  "DATALINES", "FILENAME",
          "LIBNAME", "OPTIONS",  "DROP",       "KEEP",    "RENAME", "ATTRIB", "ABORT"});
}

// Words that begin the procedure step's own statements, upper case.
inline bool is_step_statement(std::string_view w) {
  return statement_words_detail::in(
      w, {"PROC",  "DORV",     "PARMS",    "PARM",   "PARAMETERS", "PARAMETER", "BOUNDS", "BOUND",
          "MODEL", "ESTIMATE", "CONTRAST", "OUTPUT", "PROFILE",    "BOOTSTRAP", "BOOT",   "BY",
          "ID",    "CONTROL",  "RETAIN",   "WHERE",  "FORMAT",     "RUN",       "QUIT",   "RESTRICT"});
}

// What follows "unknown statement 'weight'": the weight is the program's,
// with the statement's own variable when it names one (else `w`).
inline std::string weight_statement_hint(std::string_view variable) {
  return ": the program sets the weight of each observation, as in _weight_ = " +
         std::string(variable.empty() ? std::string_view("w") : variable) + ";";
}

}  // namespace kov::lang
