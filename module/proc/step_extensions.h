// The host extensions a step's requests load (analyses.h), in loading
// order; the termination callback releases them.
#pragma once

#include "module/abi/host_records.h"

namespace kovdorv {

struct StepExtensions {
  HostExtension* refit = nullptr;
  HostExtension* record_store = nullptr;
  HostExtension* solver = nullptr;
  HostExtension* bootstrap_stats = nullptr;
  HostExtension* table = nullptr;
};

}  // namespace kovdorv
