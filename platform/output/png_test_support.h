// Test programs make PNG graphs with the converter of their build tree (in
// its cli folder, beside kov), not beside themselves.
#pragma once

#include <cstdlib>
#include <string>

#include "platform/output/graph_scene.h"

namespace kov::testing {

inline std::string build_png_converter() {
#if defined(KOV_TEST_BINARY_DIR)
  const char* build = KOV_TEST_BINARY_DIR;
#else
  const char* build = std::getenv("KOV_BINARY_DIR");
#endif
  return build != nullptr ? std::string(build) + "/cli/kov-png" : std::string();
}

inline const bool png_converter_of_the_build = [] {
  kov::graph::set_png_converter(build_png_converter());
  return true;
}();

}  // namespace kov::testing
