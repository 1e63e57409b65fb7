// The refit program of PROFILE and BOOTSTRAP for programs that compute the
// dependent variable, change an input variable, test a character variable,
// or keep values from one observation to the next: each step gives the same profile data set and
// BOOT rows (same SEED=) as the equivalent step on a data set that holds the
// computed values beforehand, which is what the refits must reproduce.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using Rows = std::vector<std::map<std::string, std::string>>;

class RefitProgram : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata/profile/decay.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::stringstream ss(line);
      std::string x, y;
      std::getline(ss, x, ',');
      std::getline(ss, y, ',');
      x_.push_back(std::stod(x));
      r_.push_back(std::stod(y));
    }
    // The data the programs read: x, the response r and a character group.
    std::string d = "x,r,state\n";
    for (std::size_t k = 0; k < x_.size(); ++k)
      d += g(x_[k]) + "," + g(r_[k]) + "," + (k % 3 == 0 ? "treated" : "control") + "\n";
    write("d.csv", d);
  }

  static std::string g(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }

  // The rows of `set` after running `step`; the step must end with 0.
  Rows rows_of(const std::string& step, const std::string& set) {
    std::filesystem::remove(dir_ / (set + ".csv"));
    const StepRunResult r = run(step);
    EXPECT_EQ(r.rc, 0) << r.log;
    return read_csv(set);
  }

  std::vector<double> x_, r_;
};

struct Case {
  const char* name;
  std::string program;                      // statements on d (x, r, state)
  std::string model;                        // the MODEL statement of both steps
  std::vector<std::string> columns;         // the columns of e besides x and r, computed here
  std::vector<std::vector<double>> values;  // per column, per observation
};

// The cases and the prepared data set e of each.
std::vector<Case> cases(const std::vector<double>& x, const std::vector<double>& r) {
  std::vector<Case> out;
  {
    Case c{"computed dependent", "  y = 2*r;\n", "  model y = a*exp(-b*x)+c;\n", {"y"}, {{}}};
    for (double v : r) c.values[0].push_back(2 * v);
    out.push_back(c);
  }
  {
    Case c{"character test",
           "  if state = 'treated' then t = x + 1; else t = x;\n",
           "  model r = a*exp(-b*t)+c;\n",
           {"t"},
           {{}}};
    for (std::size_t k = 0; k < x.size(); ++k) c.values[0].push_back(k % 3 == 0 ? x[k] + 1 : x[k]);
    out.push_back(c);
  }
  {
    Case c{"RETAIN", "  retain s 0;\n  s = s + 1;\n  w = s / 10;\n", "  model r = a*exp(-b*x)+c*w;\n", {"w"}, {{}}};
    for (std::size_t k = 0; k < x.size(); ++k) c.values[0].push_back(static_cast<double>(k + 1) / 10);
    out.push_back(c);
  }
  {
    // An input variable the program changes: the records hold it as read,
    // and each refit's program changes it once.
    Case c{"changed input", "  x = x / 2;\n  h = x;\n", "  model r = a*exp(-b*h)+c;\n", {"h"}, {{}}};
    for (double v : x) c.values[0].push_back(v / 2);
    out.push_back(c);
  }
  {
    // A CONTROL variable the model does not use: the refits run all the same.
    Case c{"CONTROL", "  control k;\n  k = sum(k, 1);\n", "  model r = a*exp(-b*x)+c;\n", {}, {}};
    out.push_back(c);
  }
  return out;
}

std::string prepared_data(const Case& c, const std::vector<double>& x, const std::vector<double>& r,
                          std::string (*g)(double)) {
  std::string e = "x,r";
  for (const std::string& col : c.columns) e += "," + col;
  e += "\n";
  for (std::size_t k = 0; k < x.size(); ++k) {
    e += g(x[k]) + "," + g(r[k]);
    for (const auto& v : c.values) e += "," + g(v[k]);
    e += "\n";
  }
  return e;
}

TEST_F(RefitProgram, ProfileEqualsThePreparedDataSet) {
  for (const Case& c : cases(x_, r_)) {
    SCOPED_TRACE(c.name);
    write("e.csv", prepared_data(c, x_, r_, &g));
    const std::string request = "  profile a b c / range=-2 to 2 by 1 profdata=prof;\n";
    const std::string head = "proc dorv data=";
    const Rows program =
        rows_of(head + "d;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.program + c.model + request + "run;\n", "prof");
    const Rows prepared = rows_of(head + "e;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.model + request + "run;\n", "prof");
    ASSERT_EQ(program.size(), 1u + 3 * 5);
    EXPECT_NE(program[0].at("_SSE_"), ".");
    EXPECT_EQ(program, prepared);
  }
}

// The jackknife leaves one observation out of each refit; the rows are
// those of the prepared data set too, also with a program that carries
// values from one observation to the next (the observation left out still
// counts in the RETAIN variable).
TEST_F(RefitProgram, JackknifeEqualsThePreparedDataSet) {
  for (const Case& c : cases(x_, r_)) {
    SCOPED_TRACE(c.name);
    write("e.csv", prepared_data(c, x_, r_, &g));
    const std::string request = "  profile b / jackknife profdata=prof;\n";
    const Rows program =
        rows_of("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.program + c.model + request + "run;\n", "prof");
    const Rows prepared =
        rows_of("proc dorv data=e;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.model + request + "run;\n", "prof");
    ASSERT_EQ(program.size(), 1u + x_.size());
    EXPECT_EQ(program, prepared);
  }
}

TEST_F(RefitProgram, BootstrapEqualsThePreparedDataSet) {
  for (const Case& c : cases(x_, r_)) {
    SCOPED_TRACE(c.name);
    write("e.csv", prepared_data(c, x_, r_, &g));
    const std::string request = "  bootstrap / seed=17 bootdata=boot bootci(all);\n";
    const StepRunResult first =
        run("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.program + c.model + request + "run;\n");
    ASSERT_EQ(first.rc, 0) << first.log;
    const Rows program = read_csv("boot");
    const StepRunResult second = run("proc dorv data=e;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.model + request + "run;\n");
    ASSERT_EQ(second.rc, 0) << second.log;
    ASSERT_EQ(program.size(), 1000u);
    EXPECT_EQ(program, read_csv("boot"));
    // The bootstrap columns of the parameter estimates agree too.
    const auto table = [](const std::string& listing) {
      const auto at = listing.find("Parameter Estimates");
      return at == std::string::npos ? std::string() : listing.substr(at);
    };
    EXPECT_NE(table(first.listing).find("Bootstrap"), std::string::npos) << first.listing;
    EXPECT_EQ(table(first.listing), table(second.listing));
  }
}

}  // namespace
