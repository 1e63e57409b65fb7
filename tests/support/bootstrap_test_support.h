// Test support for the bootstrap tests that compare refits with an
// independent transcription: the uniforms the step's random-number stream
// gives the first samples, as the transcription reads them.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "module/rng/random_stream.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {

inline std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SEED= on the step's stream, `per_sample` uniforms for each of the first
// `samples` samples in order, one sample a line after a comment line that
// names the test that writes it.
inline std::string bootstrap_uniforms_dump(int seed, int per_sample, int samples, const std::string& test_file) {
  kov::testing::ScopedHost host;
  RandomStream stream;
  EXPECT_EQ(stream.install(seed), 0);
  std::string out = "# SEED=" + std::to_string(seed) + ", " + std::to_string(per_sample) +
                    " uniforms per sample, one sample a line (" + test_file + ")\n";
  std::vector<double> u(static_cast<std::size_t>(per_sample));
  char cell[32];
  for (int t = 0; t < samples; ++t) {
    stream.fill_uniform(u);
    for (int i = 0; i < per_sample; ++i) {
      std::snprintf(cell, sizeof cell, "%.17g", u[static_cast<std::size_t>(i)]);
      out += cell;
      out += i + 1 < per_sample ? " " : "\n";
    }
  }
  return out;
}

}  // namespace kovdorv::testing
