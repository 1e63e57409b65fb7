// Test support: every host extension a request may load, served as a
// stand-in that does nothing, so that a step's request is judged for itself
// and not for a missing extension.
#pragma once

#include <memory>
#include <vector>

#include "platform/runtime/runtime.h"

namespace kovdorv::testing {

inline void serve_stand_in_extensions(kov::Runtime& rt, std::vector<std::unique_ptr<HostExtension>>& made) {
  for (const char* n : {"qzmarn", "qzoul", "qzhept", "qzvirdo", "qzelm"})
    rt.host().extensions().add(n, [&made]() -> HostExtension* {
      made.push_back(std::make_unique<HostExtension>());
      made.back()->release = [](HostExtension*) {};
      return made.back().get();
    });
}

}  // namespace kovdorv::testing
