// Fits that start on an active bound, beyond it (pulled back onto it) or
// inside it: the decay model y = a*exp(-b*x) + c on twelve points under
// `bounds c <= 0.1`, which binds at the answer (unbounded, c is near 0.2).
// From a start on the bound the first step points out of the region, so every
// trial of its step search is infeasible. Every start, method and step search
// must reach the bounded least-squares fit of R's nls (algorithm "port", the
// same bound), checked there against the fit with c held at 0.1
// (testdata/bound_start/bound_start.R).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"
#include "tests/support/bootstrap_test_support.h"

namespace {

using kovdorv::testing::file_text;
using kovdorv::testing::StepRunResult;
using BoundStart = kovdorv::testing::StepTest;

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

// bound_start_expected.txt: one line "sse a b c" after a comment line.
std::vector<double> read_expected() {
  std::istringstream in(file_text("testdata/bound_start/bound_start_expected.txt"));
  std::string line;
  std::vector<double> out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    double v = 0;
    while (s >> v) out.push_back(v);
  }
  return out;
}

TEST_F(BoundStart, EveryStartMethodAndSearchReachesTheBoundedFit) {
  write("decay12.csv", file_text("testdata/bound_start/decay12.csv"));
  const std::vector<double> want = read_expected();  // SSE, a, b, c
  ASSERT_EQ(want.size(), 4u);
  const char* starts[] = {
      "c=0.1",           // on the bound
      "c=0.1000000001",  // beyond it by about the feasibility tolerance
      "c=0.5",           // beyond it, pulled back onto it
      "c=0.05",          // inside
  };
  // CONVERGE=1e-9 brings the estimates within 1e-7 of the answer.
  for (const char* method : {"gauss", "marquardt"})
    for (const char* search : {"halve", "cubic", "quad", "golden"})
      for (const char* start : starts) {
        SCOPED_TRACE(std::string(method) + " " + search + " " + start);
        StepRunResult r =
            run(std::string("proc dorv data=decay12 outest=est converge=1e-9 method=") + method + " smethod=" + search +
                ";\n  parms a=3 b=0.4 " + start + ";\n  bounds c <= 0.1;\n  model y = a*exp(-b*x)+c;\nrun;\n");
        EXPECT_EQ(r.log.find("a step failed"), std::string::npos);
        const auto rows = read_csv("est");
        const std::map<std::string, std::string>* final_row = nullptr;
        for (const auto& row : rows)
          if (row.at("_TYPE_") == "FINAL") final_row = &row;
        if (final_row == nullptr) {
          ADD_FAILURE() << "no FINAL row in OUTEST=";
          continue;
        }
        EXPECT_EQ(final_row->at("_STATUS_"), "Converged");
        // c may end beyond 0.1 by up to the feasibility tolerance (1e-10),
        // which lowers the SSE by up to its slope in c (about 3) times that.
        EXPECT_NEAR(num(final_row->at("_SSE_")), want[0], 2e-8 * want[0]);
        EXPECT_NEAR(num(final_row->at("a")), want[1], 1e-7 * want[1]);
        EXPECT_NEAR(num(final_row->at("b")), want[2], 1e-7 * want[2]);
        EXPECT_NEAR(num(final_row->at("c")), 0.1, 1e-10);
      }
}

}  // namespace
