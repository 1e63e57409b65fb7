// The refit program of PROFILE and BOOTSTRAP for programs that compute the
// dependent variable, change an input variable, test a character variable,
// keep values from one observation to the next or read the procedure's own
// variables: each step gives the same profile data set and
// BOOT rows (same SEED=) as the equivalent step on a data set that holds the
// computed values beforehand, which is what the refits must reproduce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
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

// The procedure's own variables in the refits. Each program computes v from
// _OBS_, _MODEL_, _SSE_, _HALVE_ or _ITER_; its PROFILE, jackknife and bootstrap rows
// must be those of the step on a data set that holds the values v had in the
// fit's pass at the estimates, as that pass wrote them to the OUTPUT= rows
// (ID v). Where the refits saw these variables missing, a weight built on
// _OBS_ weighted nothing, one that multiplied it by 0 was missing and every
// refit failed, and a model built on the others had no value.
TEST_F(RefitProgram, SpecialVariablesTakeTheFitsValues) {
  const auto obs_weight = [](std::size_t k) { return 1 - 0.5 * (k + 1 == 3) - 0.25 * (k + 1 == 15); };
  const struct {
    const char* name;
    std::string program;                      // computes v
    std::string model;                        // reads v, in both steps
    std::function<double(std::size_t)> want;  // v at observation k (0-based), where the test knows it
    bool by = false;                          // two BY groups of 10 observations
  } cases[] = {
      {"_OBS_ in a weight", "  v = 1 - 0.5*(_obs_ = 3) - 0.25*(_obs_ = 15);\n",
       "  _weight_ = v;\n  model r = a*exp(-b*x)+c;\n", obs_weight},
      {"_OBS_ times 0 in a weight", "  v = 1 + 0*_obs_;\n", "  _weight_ = v;\n  model r = a*exp(-b*x)+c;\n",
       [](std::size_t) { return 1.0; }},
      {"_OBS_ in the model", "  v = _obs_ / 20;\n", "  model r = a*exp(-b*x)+c*v;\n",
       [](std::size_t k) { return static_cast<double>(k + 1) / 20; }},
      // Each BY group's pass numbers its observations from 1.
      {"_OBS_ within BY groups", "  v = _obs_ / 10;\n", "  model r = a*exp(-b*x)+c*v;\n",
       [](std::size_t k) { return static_cast<double>(k < 10 ? k + 1 : k - 9) / 10; }, true},
      {"_MODEL_", "  if _model_ = 0 then v = x; else if _model_ = 1 then v = x;\n", "  model r = a*exp(-b*v)+c;\n",
       nullptr},
      {"_SSE_", "  v = (_sse_ >= 0);\n", "  model r = a*exp(-b*x)+c*v;\n", [](std::size_t) { return 1.0; }},
      {"_HALVE_", "  v = _halve_;\n", "  model r = a*exp(-b*x)+c+v;\n", nullptr},
      // _ITER_ is missing from the fit's final pass on, and in the refits.
      {"_ITER_", "  v = 1 + (_iter_ = .);\n", "  _weight_ = v;\n  model r = a*exp(-b*x)+c;\n",
       [](std::size_t) { return 2.0; }},
  };
  const std::string requests =
      "  profile a b c / range=-2 to 2 by 1 all profdata=prof;\n  bootstrap / seed=17 bootdata=boot;\n";
  // One case; a failed assertion ends that case only.
  const auto check = [&](const auto& c) {
    const auto group = [&](std::size_t k) { return std::string(c.by ? (k < 10 ? ",1" : ",2") : ""); };
    std::string d = std::string("x,r") + (c.by ? ",grp" : "") + "\n";
    for (std::size_t k = 0; k < x_.size(); ++k) d += g(x_[k]) + "," + g(r_[k]) + group(k) + "\n";
    write("s.csv", d);
    const std::string by = c.by ? "  by grp;\n" : "";
    const StepRunResult first = run("proc dorv data=s;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.program + c.model + by +
                                    "  id v;\n  output out=o p=p;\n" + requests + "run;\n");
    ASSERT_EQ(first.rc, 0) << first.log;
    const Rows profile = read_csv("prof"), boot = read_csv("boot"), out = read_csv("o");
    ASSERT_EQ(out.size(), x_.size());
    std::string e = std::string("x,r,v") + (c.by ? ",grp" : "") + "\n";
    for (std::size_t k = 0; k < x_.size(); ++k) {
      const double v = std::stod(out[k].at("v"));
      if (c.want) {
        EXPECT_EQ(v, c.want(k)) << "observation " << k + 1;
      }
      e += g(x_[k]) + "," + g(r_[k]) + "," + g(v) + group(k) + "\n";
    }
    write("e.csv", e);
    const StepRunResult second =
        run("proc dorv data=e;\n  parms a=2.5 b=0.5 c=0.3;\n" + c.model + by + requests + "run;\n");
    ASSERT_EQ(second.rc, 0) << second.log;
    const std::size_t groups = c.by ? 2 : 1;
    ASSERT_EQ(profile.size(), groups * (1 + 3 * 5) + x_.size());
    ASSERT_EQ(boot.size(), groups * 1000);
    EXPECT_EQ(profile, read_csv("prof"));
    EXPECT_EQ(boot, read_csv("boot"));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// Where the fit has no value to give a refit, PROFILE and BOOTSTRAP are
// refused with an error that names the variable (return code 1012) and the
// fit's results are still printed: _N_ counts the program's runs in the
// step, and a variable the program assigns is carried by the fit to the
// next observation.
TEST_F(RefitProgram, RefusedWhereTheFitHasNoValueToGive) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      {"  v = 0*_n_;\n", "the program reads _N_"},
      {"  _obs_ = _obs_ + 0;\n  v = 0;\n", "the program assigns _OBS_"},
      {"  _sse_ = 0;\n  v = 0;\n", "the program assigns _SSE_"},
      {"  _halve_ = 1;\n  v = 0;\n", "the program assigns _HALVE_"},
  };
  for (const auto& c : cases)
    for (const char* request : {"profile a b / range=-1 to 1 by 1 all", "bootstrap / seed=3"}) {
      SCOPED_TRACE(std::string(c.program) + request);
      const StepRunResult r = run(std::string("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n") + c.program +
                                  "  model r = a*exp(-b*x)+c+v;\n  " + request + ";\nrun;\n");
      EXPECT_EQ(r.rc, 1012) << r.log;
      EXPECT_TRUE(kovdorv::testing::holds(r.log, std::string("PROFILE or BOOTSTRAP cannot run: ") + c.message))
          << r.log;
      EXPECT_TRUE(kovdorv::testing::holds(r.listing, "Parameter Estimates")) << r.listing;
    }
}

// A MODEL statement as the statement of an IF, ELSE or WHEN clause is
// refitted as the same model written with DO groups: the same profile,
// jackknife and bootstrap rows.
TEST_F(RefitProgram, ModelStatementsInsideClauses) {
  const std::string reference =
      "  if x <= 3 then do;\n    model r = a*exp(-b*x)+c;\n  end;\n"
      "  else do;\n    model r = a*exp(-3*b)+c - 0.1*b*(x-3);\n  end;\n";
  const struct {
    const char* name;
    std::string program;
  } forms[] = {
      {"IF and ELSE", "  if x <= 3 then model r = a*exp(-b*x)+c;\n  else model r = a*exp(-3*b)+c - 0.1*b*(x-3);\n"},
      {"labelled IF",
       "  near: if x <= 3 then model r = a*exp(-b*x)+c;\n"
       "  else model r = a*exp(-3*b)+c - 0.1*b*(x-3);\n"},
      {"SELECT",
       "  select;\n    when (x <= 3) model r = a*exp(-b*x)+c;\n"
       "    otherwise model r = a*exp(-3*b)+c - 0.1*b*(x-3);\n  end;\n"},
  };
  const struct {
    const char* request;
    const char* set;
  } requests[] = {{"profile a b / range=-1 to 1 by 1 all profdata=prof", "prof"},
                  {"bootstrap / seed=9 bootdata=boot dgp=residual(raw)", "boot"}};
  for (const auto& q : requests) {
    const std::string tail = std::string("  ") + q.request + ";\nrun;\n";
    const Rows want = rows_of("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n" + reference + tail, q.set);
    ASSERT_FALSE(want.empty());
    for (const auto& f : forms) {
      SCOPED_TRACE(std::string(f.name) + ", " + q.request);
      EXPECT_EQ(rows_of("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n" + f.program + tail, q.set), want);
    }
  }
}

// Observations the fit does not use (a missing dependent value, a missing
// regressor, a weight of 0) still run the program in every refit, as in the
// fit's passes, so that a RETAIN counter counts them, and stay out of the
// refits' sums: PROFILE, the jackknife and each kind of bootstrap sample give
// the rows of the prepared data set, which holds the counter's values.
TEST_F(RefitProgram, UnusedObservationsRunOutsideTheSums) {
  // Rows 3 and 11 (1-based) have no dependent value, row 7 no regressor; row
  // 15 has weight 0 where the program weights.
  std::string d = "x,r,wt\n", e = "x,r,wt,i\n";
  for (std::size_t k = 0; k < x_.size(); ++k) {
    const std::string x = k == 6 ? "." : g(x_[k]);
    const std::string r = k == 2 || k == 10 ? "." : g(r_[k]);
    const std::string row = x + "," + r + "," + (k == 14 ? "0" : "1");
    d += row + "\n";
    e += row + "," + g(static_cast<double>(k + 1)) + "\n";
  }
  write("d.csv", d);
  write("e.csv", e);
  const struct {
    const char* name;
    bool weighted;
    std::string request;
    const char* set;
    std::size_t rows;
  } cases[] = {
      {"PROFILE and the jackknife", false, "profile a b c / range=-2 to 2 by 1 all profdata=prof", "prof",
       1 + 3 * 5 + 17},
      {"weighted PROFILE and the jackknife", true, "profile c / range=-1 to 1 by 1 all profdata=prof", "prof",
       1 + 3 + 16},
      {"DGP=RESIDUAL(ADJSSE)", false, "bootstrap / seed=5 bootdata=boot dgp=residual(adjsse)", "boot", 1000},
      {"DGP=RESIDUAL(RAW)", false, "bootstrap / seed=5 bootdata=boot dgp=residual(raw)", "boot", 1000},
      {"DGP=RESIDUAL(TAN)", false, "bootstrap / seed=5 bootdata=boot dgp=residual(tan)", "boot", 1000},
      {"DGP=RESIDUAL(JAC)", false, "bootstrap / seed=5 bootdata=boot dgp=residual(jac)", "boot", 1000},
      {"DGP=WILD", true, "bootstrap / seed=5 bootdata=boot dgp=wild", "boot", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string weight = c.weighted ? "  _weight_ = wt;\n" : "";
    const std::string model = "  model r = a*exp(-b*x)+c*i/10;\n  " + c.request + ";\nrun;\n";
    const Rows program =
        rows_of("proc dorv data=d;\n  parms a=2.5 b=0.5 c=0.3;\n  retain i 0;\n  i = i + 1;\n" + weight + model, c.set);
    const Rows prepared = rows_of("proc dorv data=e;\n  parms a=2.5 b=0.5 c=0.3;\n" + weight + model, c.set);
    ASSERT_EQ(program.size(), c.rows);
    EXPECT_NE(program[0].at("_SSE_"), ".");
    EXPECT_EQ(program, prepared);
  }
}

// The closed form of the same question: y = 1 + 2x + g i^2/10 with i a
// RETAIN counter and observations 3 and 7 without y is linear in its
// parameters. Its profile t equals the Wald statistic at every grid point,
// the refit from the estimates has the fit's SSE, and each jackknife refit
// is the least squares fit without that observation. With exact data every
// residual bootstrap sample reproduces the estimates.
class RetainedCounter : public kovdorv::testing::StepTest {
 protected:
  static std::string text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
  }
  static constexpr int kN = 20;
  static double x(int i) { return 0.5 * i; }
  static bool used(int i) { return i != 3 && i != 7; }
  // 1-based observation i; `noise` adds a deterministic disturbance.
  static double y(int i, bool noise) { return 1 + 2 * x(i) + 0.03 * i * i + (noise ? 0.1 * std::sin(1.7 * i) : 0); }

  void write_data(bool noise) {
    std::string d = "x,y\n";
    for (int i = 1; i <= kN; ++i) d += text(x(i)) + "," + (used(i) ? text(y(i, noise)) : ".") + "\n";
    write("d.csv", d);
  }

  // Least squares of y on (1, x, i^2/10) over the used observations but
  // `left_out`: the estimates and the SSE.
  static std::vector<double> least_squares(int left_out, double* sse) {
    double a[3][4] = {};
    for (int i = 1; i <= kN; ++i) {
      if (!used(i) || i == left_out) continue;
      const double z[3] = {1, x(i), i * i / 10.0};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) a[r][c] += z[r] * z[c];
        a[r][3] += z[r] * y(i, true);
      }
    }
    // Gaussian elimination with partial pivoting.
    for (int k = 0; k < 3; ++k) {
      int piv = k;
      for (int r = k + 1; r < 3; ++r)
        if (std::fabs(a[r][k]) > std::fabs(a[piv][k])) piv = r;
      for (int c = 0; c < 4; ++c) std::swap(a[k][c], a[piv][c]);
      for (int r = k + 1; r < 3; ++r) {
        const double f = a[r][k] / a[k][k];
        for (int c = k; c < 4; ++c) a[r][c] -= f * a[k][c];
      }
    }
    std::vector<double> b(3);
    for (int k = 2; k >= 0; --k) {
      double v = a[k][3];
      for (int c = k + 1; c < 3; ++c) v -= a[k][c] * b[static_cast<std::size_t>(c)];
      b[static_cast<std::size_t>(k)] = v / a[k][k];
    }
    *sse = 0;
    for (int i = 1; i <= kN; ++i) {
      if (!used(i) || i == left_out) continue;
      const double r = y(i, true) - (b[0] + b[1] * x(i) + b[2] * i * i / 10.0);
      *sse += r * r;
    }
    return b;
  }

  static constexpr char kProgram[] =
      "  parms a=0 b=1 g=0.1;\n  retain i 0;\n  i = i + 1;\n  model y = a + b*x + g*i*i/10;\n";
};

double value(const std::map<std::string, std::string>& row, const char* name) {
  const std::string& s = row.at(name);
  return s == "." || s.empty() ? NAN : std::stod(s);
}

TEST_F(RetainedCounter, ProfileAndJackknifeOfTheLinearModel) {
  write_data(true);
  const StepRunResult r = run(std::string("proc dorv data=d outest=est converge=1e-10;\n") + kProgram +
                              "  profile g / range=-2 to 2 by 1 all profdata=prof;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  double sse = 0;
  const std::vector<double> fit = least_squares(0, &sse);
  const Rows rows = read_csv("prof");
  ASSERT_EQ(rows.size(), 1u + 5 + 18);
  // The refit from the estimates: the fit's SSE and estimates.
  EXPECT_NEAR(value(rows[0], "_SSE_"), sse, 1e-10 * sse);
  const char* names[] = {"a", "b", "g"};
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(value(rows[0], names[k]), fit[k], 1e-8) << names[k];
  // Profile t is the Wald statistic.
  for (int t = 0; t < 5; ++t) {
    const auto& row = rows[static_cast<std::size_t>(1 + t)];
    EXPECT_EQ(value(row, "_WSTAT_"), t - 2.0);
    EXPECT_NEAR(value(row, "_LSTAT_"), t - 2.0, 1e-6) << "point " << t - 2;
  }
  // Jackknife: observation i left out.
  std::size_t at = 6;
  for (int i = 1; i <= kN; ++i) {
    if (!used(i)) continue;
    const auto& row = rows[at++];
    SCOPED_TRACE(i);
    EXPECT_EQ(value(row, "_OBS_INF_MEAS_"), i);
    double left_sse = 0;
    const std::vector<double> b = least_squares(i, &left_sse);
    EXPECT_NEAR(value(row, "_SSE_"), left_sse, 1e-9 * sse);
    EXPECT_NEAR(value(row, "a"), b[0], 1e-7);
    EXPECT_NEAR(value(row, "b"), b[1], 1e-7);
    EXPECT_NEAR(value(row, "g"), b[2], 1e-7);
  }
}

TEST_F(RetainedCounter, BootstrapOfExactDataReproducesTheEstimates) {
  write_data(false);
  const StepRunResult r = run(std::string("proc dorv data=d;\n") + kProgram +
                              "  bootstrap / seed=3 bootdata=boot dgp=residual(raw) bootci(all);\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const Rows rows = read_csv("boot");
  ASSERT_EQ(rows.size(), 1000u);
  for (const auto& row : rows) {
    ASSERT_NEAR(value(row, "a"), 1, 1e-9) << row.at("_BOOT_INDEX_");
    ASSERT_NEAR(value(row, "b"), 2, 1e-9) << row.at("_BOOT_INDEX_");
    ASSERT_NEAR(value(row, "g"), 0.3, 1e-9) << row.at("_BOOT_INDEX_");
  }
}

}  // namespace
