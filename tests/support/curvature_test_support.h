// Test support for the curvature measures: the reference files of
// testdata/ (curvature_oracle.R, curvature_max_oracle.py) and a fake host
// with the platform's solver extension.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/diag/curvature.h"
#include "platform/ext/nlp_solver.h"
#include "platform/runtime/numeric_test_host.h"

namespace kovdorv::testing {

// Reads one reference file: each "obs" line (w, g, packed H) into `obs`,
// every other "key values..." line into `values`. False when it cannot be
// opened.
inline bool read_curvature_oracle(const std::string& file, std::map<std::string, std::vector<double>>& values,
                                  std::vector<std::vector<double>>& obs) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::string key;
    ls >> key;
    std::vector<double> v;
    for (double x; ls >> x;) v.push_back(x);
    if (key == "obs") obs.push_back(v);
    else values[key] = v;
  }
  return true;
}

// A host that serves the numerical library and the real solver extension of
// the platform, and records the catalogue-305 messages and the log notes.
// One at a time.
struct CurvatureHarness {
  NumericHost host;
  std::vector<int32_t> messages;
  std::vector<std::string> notes;
  SolverExtension* extension = static_cast<SolverExtension*>(kov::make_nlp_solver_extension());
  CurvatureSolver solver{extension, nullptr};

  CurvatureHarness() {
    host.on<KOV_SVC_host_msg_put>([this](int32_t cat, int32_t num, const HostArg*, int32_t) {
      if (cat == 305) messages.push_back(num);
      return 0;
    });
    host.on<KOV_SVC_host_log_note>([this](const char* text, const HostArg*, int32_t) {
      notes.emplace_back(text);
      return 0;
    });
  }
  ~CurvatureHarness() {
    solver.release();
    extension->release(extension);
  }
  CurvatureHarness(const CurvatureHarness&) = delete;
  CurvatureHarness& operator=(const CurvatureHarness&) = delete;
};

}  // namespace kovdorv::testing
