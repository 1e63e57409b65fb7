// The statement parser's place in our host: the token services of vector 40
// and the parse of the running step.
#pragma once

#include "module/abi/statement_records.h"

namespace kov {
class Host;
}

namespace kov::lang {

// Serves host_parse_first_token, host_parse_next_token and host_parse_label.
void install_statements(Host& host);

// Parses the running step (Host::step_source) and writes every syntax error
// to the log: "file:line:column: message" as an error line, then the source
// line and a caret. The step's rc is 3000 when it does not parse.
kovdorv::ParsedStep parse_running_step(Host& host);

}  // namespace kov::lang
