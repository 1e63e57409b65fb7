// A runtime as the benchmarks run whole steps in: the module linked into the
// benchmark bound, the log kept in memory (shown only when a step fails) and
// the data sets read from and written to one folder.
#pragma once

#include <cstdio>
#include <string>

#include "module/abi/image.h"
#include "platform/core/log.h"
#include "platform/runtime/runtime.h"

namespace kov::bench {

// False, with the reason in *error, when the module cannot be bound.
inline bool bind_step_runtime(Runtime& rt, const std::string& dir, std::string* error) {
  rt.host().log().set_capture(true);
  rt.host().log().set_log_stream(nullptr);
  rt.host().log().set_listing_stream(nullptr);
  rt.host().settings().data_dir = dir;
  rt.host().settings().out_dir = dir;
  rt.use_module({reinterpret_cast<McnMainFn>(&mcn_main), &qzsalbk1});
  return rt.bind(error);
}

// The log lines the runtime kept, on standard error.
inline void print_captured_log(Runtime& rt) {
  for (const auto& l : rt.host().log().captured()) std::fprintf(stderr, "%s\n", l.text.c_str());
}

}  // namespace kov::bench
