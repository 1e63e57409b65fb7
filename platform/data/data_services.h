// The data-set and utility-file services of the host (vectors 212 and 48),
// served from the data library.
#pragma once

#include "platform/data/library.h"

namespace kov {

class Host;

// Serves every data-set and utility-file slot into the host's table.
void install_data(Host& host);

// Reports data errors in the host's log; an error raises the step's return
// code to at least 1016 (a procedure error leaves the code to the procedure),
// a warning to at least 4.
class HostDataReporter : public DataReporter {
 public:
  explicit HostDataReporter(Host& host) : host_(host) {}
  void error(const std::string& text) override;
  void procedure_error(const std::string& text) override;
  void warning(const std::string& text) override;
  void note(const std::string& text) override;

 private:
  Host& host_;
};

}  // namespace kov
