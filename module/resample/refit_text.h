// The text of the refit program: the procedure's gathered programming
// statements with each MODEL statement put back as an assignment to the
// MODEL target, then the objective statement the refit engine minimises,
// and in front a length statement for the character variables the engine
// stores. The refit engine compiles it in a program of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovdorv {

// A MODEL statement as gathered: its source ("MODEL y = ...;", perhaps with
// a statement label in front) and the place in the program text where it
// stood (the program text holds the other statements only).
struct ModelStatementText {
  std::size_t position = 0;
  std::string_view source;
};

struct RefitCharacterVariable {
  std::string name;
  int storage_length = 0;
};

struct RefitTextRequest {
  std::string_view program;                        // statements without the MODEL statements
  std::vector<ModelStatementText> models;          // in program order
  std::string target;                              // the MODEL target, "MODEL." and the dependent's name
  std::string dependent;                           // the dependent variable, or "__COMPUTED_DEP__"
  bool weighted = false;                           // the program defines _WEIGHT_
  std::vector<RefitCharacterVariable> characters;  // character variables of the engine's list
};

// " _P_WEIGHTED_SSE_ = [_weight_ * ]( T - D ) * ( T - D ) ;"
std::string format_sse_statement(std::string_view target, std::string_view dependent, bool weighted);

// The MODEL statement rewritten as an assignment to the target, from its
// first "=" on (its label kept, so that jumps to it still land), ending in
// ";"; empty when the statement has no "=".
std::string rewrite_model_statement(std::string_view source, std::string_view target);

// The whole text, or false with *bad the index of a MODEL statement that
// has no "=" (message 305/438 is the caller's).
bool build_refit_text(const RefitTextRequest& request, std::string* text, std::size_t* bad);

}  // namespace kovdorv
