/*
 * Connects the step parser to a host: the token functions go into its service table for the module
 * to call, and the running step's text is parsed with its errors split into log lines.
 */
#include "platform/lang/statement_install.h"

#include <string>
#include <string_view>

#include "module/abi/host_services.h"
#include "platform/core/host.h"
#include "platform/core/log.h"
#include "platform/core/service_table.h"
#include "platform/lang/statement.h"

namespace kov::lang {

void install_statements(Host& host) {
  ServiceTable& t = host.services();
  t.serve<kovdorv::KOV_SVC_host_parse_first_token>(&parse_first_token);
  t.serve<kovdorv::KOV_SVC_host_parse_next_token>(&parse_next_token);
  t.serve<kovdorv::KOV_SVC_host_parse_label>(&parse_label);
}

kovdorv::ParsedStep parse_running_step(Host& host) {
  const StepSource& src = host.step_source();
  // The host holds the step's text while the step runs: it is read in place.
  kovdorv::ParsedStep step = parse_lasting_step(src.text, src.file, src.first_line);
  for (const kovdorv::SyntaxError& e : step.errors) {
    std::string_view report = e.report;
    size_t nl = report.find('\n');
    std::string head(report.substr(0, nl));
    // The log puts its own tag on error lines, so "bad.kov:8:3: error: x" is shortened to
    // "bad.kov:8:3: x".
    size_t tag = head.find(": error: ");
    if (tag != std::string::npos) head.replace(tag, 9, ": ");
    host.log().write(LogKind::Error, head);
    // Stops at the report's final line end, so no empty line is logged after the caret.
    while (nl != std::string_view::npos && nl + 1 < report.size()) {
      size_t next = report.find('\n', nl + 1);
      host.log().write(LogKind::Plain, report.substr(nl + 1, next == std::string_view::npos ? next : next - nl - 1));
      nl = next;
    }
  }
  return step;
}

}  // namespace kov::lang
