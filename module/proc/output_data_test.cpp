// OUTPUT= data sets, the observation diagnostics and HOUGAARD through whole
// procedure steps (the real host and module).
//
// Reference values: module/diag/testdata/diagnostics_oracle.py (numpy and
// scipy, dense matrices from the analytic first and second derivatives of
// each model at its least squares estimates); its output is
// module/diag/testdata/diagnostics_<fixture>.txt. The steps start at the
// oracle's estimates, so every statistic is compared at the same estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;
using nlohmann::json;

struct Oracle;

class OutputStep : public kovdorv::testing::StepTest {
 protected:
  // The data of an oracle fixture (d) and its estimates as each group's
  // starting values (start).
  void write_oracle_data(const Oracle& o, const std::vector<std::string>& parameters);
};

double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }
bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

std::string repr(double v) {
  if (std::isnan(v)) return ".";
  std::ostringstream o;
  o.precision(17);
  o << v;
  return o.str();
}

// ---- the oracle's fixtures ------------------------------------------------------

const char* const kColumns[] = {"residual", "studentized", "expectation", "projected", "studproj", "tangent",
                                "jacobian", "lmax",        "predicted",   "stdp",      "l95m",     "u95m",
                                "l95",      "u95",         "stdr",        "student",   "lclm",     "uclm",
                                "lcl",      "ucl",         "h",           "stdi"};

struct OracleGroup {
  std::vector<double> theta, skewness;
  std::map<std::string, double> scalars;
  std::vector<double> x, y, w;
  std::map<std::string, std::vector<double>> cols;
};

struct Oracle {
  std::string model;
  std::vector<OracleGroup> groups;
};

Oracle read_oracle(const std::string& name) {
  std::ifstream file("../diag/testdata/diagnostics_" + name + ".txt");
  EXPECT_TRUE(file.good()) << name;
  Oracle o;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string key;
    if (!(in >> key) || key[0] == '#') continue;
    std::vector<double> v;
    std::string tok;
    if (key == "model") {
      in >> o.model;
      continue;
    }
    if (key == "group") {
      o.groups.emplace_back();
      continue;
    }
    while (in >> tok) v.push_back(std::strtod(tok.c_str(), nullptr));
    OracleGroup& g = o.groups.back();
    if (key == "theta") {
      g.theta = v;
    } else if (key == "skewness") {
      g.skewness = v;
    } else if (key == "row") {
      g.x.push_back(v[0]);
      g.y.push_back(v[1]);
      g.w.push_back(v[2]);
      for (size_t k = 0; k < std::size(kColumns); ++k) g.cols[kColumns[k]].push_back(v[3 + k]);
    } else if (!v.empty()) {
      g.scalars[key] = v[0];
    }
  }
  return o;
}

struct ModelText {
  std::vector<std::string> parameters;
  std::string model;
};

ModelText model_text(const std::string& model) {
  if (model == "expdecay") return {{"a", "b"}, "model y = a*exp(-b*x);"};
  if (model == "michaelis") return {{"vm", "k"}, "model y = vm*x/(k + x);"};
  return {{"a", "b", "c"}, "model y = a/(1 + exp(b - c*x));"};
}

// Relative agreement, both missing, or both near 0.
void expect_close(double got, double want, const std::string& what) {
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << what << ": got " << got << ", want missing";
    return;
  }
  EXPECT_NEAR(got, want, 1e-8 * std::max(std::fabs(want), 1e-6)) << what;
}

// The OUTPUT= variables of every keyword, by the oracle's column names.
const std::pair<const char*, const char*> kOutputVariables[] = {
    {"predicted", "predicted=p"},
    {"stdp", "stdp=stdp"},
    {"l95m", "l95m=l95m"},
    {"u95m", "u95m=u95m"},
    {"l95", "l95=l95"},
    {"u95", "u95=u95"},
    {"residual", "residual=r"},
    {"stdr", "stdr=stdr"},
    {"student", "student=st"},
    {"lclm", "lclm=lclm"},
    {"uclm", "uclm=uclm"},
    {"lcl", "lcl=lcl"},
    {"ucl", "ucl=ucl"},
    {"h", "h=h"},
    {"stdi", "stdi=stdi"},
    {"expectation", "resexpec=rex"},
    {"projected", "projres=pres"},
    {"studproj", "projstudent=pst"},
    {"jacobian", "j=jl"},
    {"lmax", "lmax=lm"},
};

std::string variable_of(const char* keyword_text) {
  const std::string s(keyword_text);
  return s.substr(s.find('=') + 1);
}

void OutputStep::write_oracle_data(const Oracle& o, const std::vector<std::string>& parameters) {
  std::string csv = "g,x,y,w\n";
  for (size_t gi = 0; gi < o.groups.size(); ++gi)
    for (size_t i = 0; i < o.groups[gi].x.size(); ++i)
      csv += std::to_string(gi + 1) + "," + repr(o.groups[gi].x[i]) + "," + repr(o.groups[gi].y[i]) + "," +
             repr(o.groups[gi].w[i]) + "\n";
  write("d.csv", csv);
  std::string pdata = "g,Parameter,Estimate\n";
  for (size_t gi = 0; gi < o.groups.size(); ++gi)
    for (size_t k = 0; k < parameters.size(); ++k)
      pdata += std::to_string(gi + 1) + "," + parameters[k] + "," + repr(o.groups[gi].theta[k]) + "\n";
  write("start.csv", pdata);
}

// Every OUTPUT= statistic, every row, every group of the four fixtures
// against the oracle; HOUGAARD's skewness in ParameterEstimates; the
// OutputStatistics table's columns.
TEST_F(OutputStep, EveryStatisticAgreesWithTheOracle) {
  for (const char* name : {"expdecay", "michaelis", "weighted", "bygroups"}) {
    SCOPED_TRACE(name);
    const Oracle o = read_oracle(name);
    ASSERT_FALSE(o.groups.empty());
    const ModelText m = model_text(o.model);
    write_oracle_data(o, m.parameters);
    std::string keywords;
    for (const auto& [col, kw] : kOutputVariables) keywords += std::string(" ") + kw;
    const std::string step = "proc dorv data=d hougaard;\n  parms / pdata=start;\n  _weight_ = w;\n  " + m.model +
                             "\n  by g;\n  output out=o" + keywords + " / alpha=0.1;\nrun;\n";
    want_json_ = true;
    StepRunResult r = run(step);
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto rows = read_csv("o");
    size_t total = 0;
    for (const OracleGroup& g : o.groups) total += g.x.size();
    ASSERT_EQ(rows.size(), total) << r.log;
    size_t at = 0;
    for (size_t gi = 0; gi < o.groups.size(); ++gi) {
      const OracleGroup& g = o.groups[gi];
      // LMAX has an arbitrary sign: the oracle makes its largest entry positive.
      double sign = 1, largest = 0;
      for (size_t i = 0; i < g.x.size(); ++i) {
        const double v = num(rows[at + i].at("lm"));
        if (!std::isnan(v) && std::fabs(v) > std::fabs(largest)) largest = v;
      }
      if (largest < 0) sign = -1;
      for (size_t i = 0; i < g.x.size(); ++i) {
        const auto& row = rows[at + i];
        EXPECT_EQ(num(row.at("x")), g.x[i]);
        for (const auto& [col, kw] : kOutputVariables) {
          double got = num(row.at(variable_of(kw)));
          if (std::string(col) == "lmax") got *= sign;
          expect_close(got, g.cols.at(col)[i],
                       std::string(col) + " group " + std::to_string(gi + 1) + " row " + std::to_string(i + 1));
        }
      }
      at += g.x.size();
    }
    // HOUGAARD: the Skewness column of each group's ParameterEstimates, and
    // the OutputStatistics table's residual and leverage columns.
    const json doc = json::parse(r.json);
    size_t estimates = 0, statistics = 0;
    for (const json& item : doc[0].at("items")) {
      const std::string table = item.value("name", std::string());
      if (table == "ParameterEstimates") {
        ASSERT_LT(estimates, o.groups.size());
        const OracleGroup& g = o.groups[estimates++];
        const json& cols = item.at("columns");
        size_t skew = 0;
        for (size_t c = 0; c < cols.size(); ++c)
          if (cols[c].value("name", std::string()) == "Skewness") skew = c + 1;
        ASSERT_GT(skew, 0u) << item.dump();
        for (size_t k = 0; k < g.skewness.size(); ++k)
          expect_close(item.at("rows")[k][skew - 1].get<double>(), g.skewness[k], "skewness");
      } else if (table == "OutputStatistics") {
        ASSERT_LT(statistics, o.groups.size());
        const OracleGroup& g = o.groups[statistics++];
        const json& cols = item.at("columns");
        std::map<std::string, size_t> index;
        for (size_t c = 0; c < cols.size(); ++c) index[cols[c].value("name", std::string())] = c;
        const json& trows = item.at("rows");
        ASSERT_EQ(trows.size(), g.x.size());
        const std::pair<const char*, const char*> shown[] = {{"Residual", "residual"},
                                                             {"StudentizedResidual", "studentized"},
                                                             {"ResidualExpectation", "expectation"},
                                                             {"ProjectedResidual", "projected"},
                                                             {"StudentizedProjectedResidual", "studproj"},
                                                             {"TangentLeverage", "tangent"},
                                                             {"JacobianLeverage", "jacobian"}};
        for (size_t i = 0; i < g.x.size(); ++i) {
          EXPECT_EQ(trows[i][index.at("Observation")].get<double>(), static_cast<double>(i + 1));
          for (const auto& [column, col] : shown) {
            const json& v = trows[i][index.at(column)];
            expect_close(v.is_number() ? v.get<double>() : NAN, g.cols.at(col)[i],
                         std::string(column) + " row " + std::to_string(i + 1));
          }
        }
      }
    }
    EXPECT_EQ(estimates, o.groups.size());
    EXPECT_EQ(statistics, o.groups.size());
  }
}

// Each statistic asked for alone, one step per keyword: the same values as
// among all the others (a row forms only the statistics its statements ask
// for, and each keyword must bring in all that its own value needs).
TEST_F(OutputStep, EachStatisticAloneAgreesWithTheOracle) {
  const Oracle o = read_oracle("weighted");
  ASSERT_FALSE(o.groups.empty());
  const ModelText m = model_text(o.model);
  write_oracle_data(o, m.parameters);
  for (const auto& [col, kw] : kOutputVariables) {
    SCOPED_TRACE(kw);
    const StepRunResult r = run("proc dorv data=d;\n  parms / pdata=start;\n  _weight_ = w;\n  " + m.model +
                                "\n  by g;\n  output out=o " + kw + " / alpha=0.1;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const auto rows = read_csv("o");
    size_t at = 0;
    for (size_t gi = 0; gi < o.groups.size(); ++gi) {
      const OracleGroup& g = o.groups[gi];
      ASSERT_LE(at + g.x.size(), rows.size());
      // LMAX has an arbitrary sign: the oracle makes its largest entry positive.
      double largest = 0;
      for (size_t i = 0; i < g.x.size(); ++i) {
        const double v = num(rows[at + i].at(variable_of(kw)));
        if (!std::isnan(v) && std::fabs(v) > std::fabs(largest)) largest = v;
      }
      const double sign = std::string(col) == "lmax" && largest < 0 ? -1 : 1;
      for (size_t i = 0; i < g.x.size(); ++i)
        expect_close(sign * num(rows[at + i].at(variable_of(kw))), g.cols.at(col)[i],
                     std::string(col) + " group " + std::to_string(gi + 1) + " row " + std::to_string(i + 1));
      at += g.x.size();
    }
    EXPECT_EQ(at, rows.size());
  }
}

// A straight line fitted through the step: the second derivatives vanish,
// so the Jacobian leverage is the tangent leverage, the projected residuals
// are the residuals, the leverages sum to p, LMAX is the residual vector
// scaled to unit length and no estimate is skewed.
TEST_F(OutputStep, LinearModelReducesToOrdinaryStatistics) {
  write("d.csv", "x,y\n0,1.1\n1,2.9\n2,5.2\n3,6.8\n4,9.1\n5,11.2\n");
  want_json_ = true;
  StepRunResult r =
      run("proc dorv data=d hougaard;\n  parms a=0 b=0;\n  model y = a + b*x;\n"
          "  output out=o r=r h=h j=j pres=pr lmax=lm;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  const auto rows = read_csv("o");
  ASSERT_EQ(rows.size(), 6u);
  double leverage = 0, norm = 0, residual_norm = 0;
  for (const auto& row : rows) {
    EXPECT_NEAR(num(row.at("j")), num(row.at("h")), 1e-12);
    EXPECT_NEAR(num(row.at("pr")), num(row.at("r")), 1e-12);
    leverage += num(row.at("h"));
    norm += num(row.at("lm")) * num(row.at("lm"));
    residual_norm += num(row.at("r")) * num(row.at("r"));
  }
  EXPECT_NEAR(leverage, 2.0, 1e-12);
  EXPECT_NEAR(norm, 1.0, 1e-12);
  const double sign = num(rows[0].at("lm")) * num(rows[0].at("r")) < 0 ? -1 : 1;
  for (const auto& row : rows)
    EXPECT_NEAR(sign * num(row.at("lm")), num(row.at("r")) / std::sqrt(residual_norm), 1e-12);
  const json doc = json::parse(r.json);
  bool seen = false;
  for (const json& item : doc[0].at("items")) {
    if (item.value("name", std::string()) != "ParameterEstimates") continue;
    seen = true;
    const json& cols = item.at("columns");
    // Skewness stands before the t test.
    std::size_t skew = cols.size(), t_value = cols.size();
    for (std::size_t k = 0; k < cols.size(); ++k) {
      if (cols[k].value("name", std::string()) == "Skewness") skew = k;
      if (cols[k].value("name", std::string()) == "tValue") t_value = k;
    }
    ASSERT_LT(skew, cols.size()) << item.dump();
    EXPECT_EQ(skew + 1, t_value) << item.dump();
    for (const json& row : item.at("rows")) EXPECT_NEAR(row.at(skew).get<double>(), 0.0, 1e-12) << item.dump();
  }
  EXPECT_TRUE(seen);
}

// The data set's form: variables in their order (input, ID variables of
// the program, the keywords in slot order whatever the statement's order,
// PARMS, the labelled keywords, DER_), names and labels, type and label of
// the data set; two OUTPUT statements get the same rows, DER on one of them
// gives both the DER_ variables; PARMS with more names than parameters makes
// one per parameter; the first ALPHA= holds, a different later one draws a
// note. Every observation read has its row, with the missing values of an
// observation the fit cannot use.
TEST_F(OutputStep, VariablesLabelsAndSeveralStatements) {
  write("d.csv", "g,x,y\n1,1,2.1\n1,2,3.9\n1,3,.\n1,4,8.2\n2,1,1\n2,2,2.1\n2,3,2.9\n");
  StepRunResult r =
      run("proc dorv data=d;\n  parms a=1 b=1;\n  t = 10*x;\n  model y = a + b*x;\n"
          "  by g;\n  id t x;\n  output out=o1 stdi=si h=lev p=fit parms=pa pb pc / der alpha=0.2;\n"
          "  output out=o2 weight=wt sse=s r=res / alpha=0.1;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  auto header = [&](const std::string& name) {
    std::ifstream in(dir_ / (name + ".csv"));
    std::string line;
    std::getline(in, line);
    return line;
  };
  EXPECT_EQ(header("o1"), "g,x,y,t,fit,pa,pb,lev,si,DER_a,DER_b");
  EXPECT_EQ(header("o2"), "g,x,y,t,res,s,wt,DER_a,DER_b");
  const auto o1 = read_csv("o1");
  const auto o2 = read_csv("o2");
  ASSERT_EQ(o1.size(), 7u);
  ASSERT_EQ(o2.size(), 7u);
  for (size_t i = 0; i < o1.size(); ++i) {
    EXPECT_EQ(o1[i].at("x"), o2[i].at("x"));
    EXPECT_EQ(num(o1[i].at("t")), 10 * num(o1[i].at("x")));
    EXPECT_EQ(num(o1[i].at("DER_a")), 1.0);
    EXPECT_EQ(num(o1[i].at("DER_b")), num(o1[i].at("x")));
    EXPECT_EQ(num(o2[i].at("wt")), 1.0);
  }
  // The observation with a missing y: predicted, STDI and H, no residual.
  EXPECT_FALSE(std::isnan(num(o1[2].at("fit"))));
  EXPECT_FALSE(std::isnan(num(o1[2].at("si"))));
  EXPECT_FALSE(std::isnan(num(o1[2].at("lev"))));
  EXPECT_TRUE(std::isnan(num(o2[2].at("res"))));
  // Each group's own estimates and SSE.
  EXPECT_NE(o1[0].at("pb"), o1[4].at("pb"));
  EXPECT_EQ(o1[0].at("pb"), o1[3].at("pb"));
  EXPECT_NE(o2[0].at("s"), o2[4].at("s"));
  const json meta = json::parse(std::ifstream(dir_ / "o1.meta.json"));
  EXPECT_EQ(meta.at("type"), "DATA");
  EXPECT_EQ(meta.at("label"), "DORV OUTPUT DATASET");
  std::map<std::string, std::string> labels;
  for (const json& v : meta.at("variables")) labels[v.at("name")] = v.value("label", std::string());
  EXPECT_EQ(labels.at("lev"), "Leverage");
  EXPECT_EQ(labels.at("si"), "Std Error of Individual Prediction");
  EXPECT_EQ(labels.at("fit"), "");
  EXPECT_TRUE(has(r.log, "pa = a")) << r.log;
  EXPECT_TRUE(has(r.log, "0.2 is used and 0.1 is ignored")) << r.log;
}

// The level of the limits LCLM .. UCL, statement by statement: a statement
// without ALPHA= sets the procedure's again (no message); a later ALPHA=
// that differs from the level in force is named in a note and ignored; one outside
// (0, 1) is named with its place, the procedure's level is used and the step
// goes on (return code 4). Every data set has the limits of the level the
// statements leave.
TEST_F(OutputStep, AlphaOfTheOutputStatements) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,8.1\n");
  const std::string head = "proc dorv data=d;\n  parms a=1 b=1;\n  model y = a + b*x;\n";
  const std::string limits = "  output out=o1 lclm=lo uclm=hi";
  StepRunResult r80 = run(head + limits + " / alpha=0.2;\nrun;\n");
  ASSERT_EQ(r80.rc, 0) << r80.log;
  const auto at80 = read_csv("o1");
  StepRunResult r95 = run(head + limits + ";\nrun;\n");
  ASSERT_EQ(r95.rc, 0) << r95.log;
  const auto at95 = read_csv("o1");
  ASSERT_EQ(at95.size(), 4u);
  ASSERT_LT(num(at95[0].at("lo")), num(at80[0].at("lo")));
  struct Case {
    const char* what;
    std::string statements;
    int32_t rc;
    const char* message;  // in the log, or null: no warning
    const std::vector<std::map<std::string, std::string>>* rows;
  } cases[] = {
      {"a statement without ALPHA= after one with", limits + " / alpha=0.2;\n  output out=o2 lclm=lo uclm=hi;\n", 0,
       nullptr, &at95},
      {"then a third that differs from the level in force",
       limits + " / alpha=0.2;\n  output out=o2 lclm=lo uclm=hi;\n  output out=o3 p=p / alpha=0.2;\n", 0,
       "NOTE: OUTPUT statements give different ALPHA= values; 0.05 is used and 0.2 is ignored.", &at95},
      {"ALPHA= outside (0, 1)", limits + " / alpha=1.5;\n", 4,
       "WARNING: ALPHA= of the OUTPUT statement at line 4, column 35 must lie strictly between 0 and 1; the "
       "procedure's ALPHA= (0.05) is used.",
       &at95},
      {"ALPHA= outside (0, 1) then a valid one", limits + " / alpha=0;\n  output out=o2 p=p / alpha=0.2;\n", 4,
       "NOTE: OUTPUT statements give different ALPHA= values; 0.05 is used and 0.2 is ignored.", &at95},
      {"the first valid ALPHA= after one without", "  output out=o2 p=p;\n" + limits + " / alpha=0.2;\n", 0, nullptr,
       &at80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StepRunResult r = run(head + c.statements + "run;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    if (c.message != nullptr) EXPECT_TRUE(has(r.log, c.message)) << r.log;
    else EXPECT_FALSE(has(r.log, "WARNING")) << r.log;
    EXPECT_EQ(read_csv("o1"), *c.rows);
  }
}

// ID variables the program computes go to OUT= with their type and length:
// a character one as text of its LENGTH, each row with the value its
// observation's run left; an input variable named as ID is there once.
TEST_F(OutputStep, CharacterIdVariablesOfTheProgram) {
  write("d.csv", "site,x,y\nA,1,2.1\nA,2,3.9\nB,3,6.2\nB,4,8.2\n");
  StepRunResult r =
      run("proc dorv data=d;\n  parms a=1 b=1;\n  length band $ 5;\n  band = 'low';\n"
          "  if x > 2 then band = 'high';\n  tag = 'q';\n  model y = a + b*x;\n"
          "  id site band tag;\n  output out=o p=p;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  std::ifstream in(dir_ / "o.csv");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, text.str().find('\n')), "site,x,y,band,tag,p");
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 4u);
  const char* bands[] = {"low", "low", "high", "high"};
  for (size_t i = 0; i < o.size(); ++i) {
    EXPECT_EQ(o[i].at("band"), bands[i]) << i;
    EXPECT_EQ(o[i].at("tag"), "q") << i;
    EXPECT_FALSE(std::isnan(num(o[i].at("p")))) << i;
  }
  const json meta = json::parse(std::ifstream(dir_ / "o.meta.json"));
  std::map<std::string, std::pair<std::string, int>> vars;
  for (const json& v : meta.at("variables")) vars[v.at("name")] = {v.at("type"), v.at("length")};
  EXPECT_EQ(vars.at("band"), std::make_pair(std::string("character"), 5));
  EXPECT_EQ(vars.at("tag"), std::make_pair(std::string("character"), 8));
  EXPECT_EQ(vars.at("site").first, "character");
}

// An ID name that is neither a variable of the input nor one of the program
// (a typo) is a numeric variable that nothing sets: OUT= has it after the
// input's variables and the OutputStatistics data its column, labelled with
// the name, both missing in every row.
TEST_F(OutputStep, IdVariableThatExistsNowhereHasItsColumn) {
  write("d.csv", "x,y\n1,2.1\n2,3.9\n3,6.2\n4,8.2\n");
  want_json_ = true;
  StepRunResult r =
      run("proc dorv data=d;\n  parms a=1 b=1;\n  model y = a + b*x;\n  id x sitte;\n"
          "  output out=o p=p pres=pr;\nrun;\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  std::ifstream in(dir_ / "o.csv");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str().substr(0, text.str().find('\n')), "x,y,sitte,p,pr");
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 4u);
  for (const auto& row : o) EXPECT_TRUE(std::isnan(num(row.at("sitte"))));
  const json doc = json::parse(r.json);
  int tables = 0;
  for (const json& item : doc[0].at("items")) {
    if (item.value("name", "") != "OutputStatistics") continue;
    ++tables;
    std::vector<std::string> names;
    for (const json& col : item.at("columns")) names.push_back(col.at("name"));
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"Observation", "Weight", "id1", "id2"}));
    EXPECT_EQ(item.at("columns")[3].value("label", ""), "sitte");
    for (const json& row : item.at("rows")) EXPECT_TRUE(row[3].is_null() || row[3] == ".") << row.dump();
  }
  EXPECT_EQ(tables, 1) << r.json.substr(0, 2000);
}

// A fatal error of the program (STOP) in the OUTPUT= pass of a BY group ends
// that pass at its observation; that observation and the rest of the group
// still get their rows, with the input values and every statistic missing,
// and the other groups are untouched. The first run learns the count of
// runs (_N_) at which the pass reaches the third observation of group 2.
TEST_F(OutputStep, EveryObservationHasItsRowAfterAFatalProgramError) {
  write("d.csv", "g,x,y\n1,1,2.1\n1,2,3.9\n1,3,6.2\n2,1,1.1\n2,2,2\n2,3,3.2\n2,4,3.9\n3,1,2\n3,2,4.1\n3,3,6\n");
  auto step = [&](const std::string& stop) {
    return run("proc dorv data=d;\n  parms a=1 b=1;\n  n = _n_;\n" + stop + "  model y = a + b*x;\n  by g;\n  id n;\n" +
               "  output out=o p=p r=r h=h;\nrun;\n");
  };
  StepRunResult clean = step("");
  ASSERT_EQ(clean.rc, 0) << clean.log;
  const std::string at = read_csv("o").at(5).at("n");
  StepRunResult r = step("  if g = 2 and _n_ >= " + at + " then stop;\n");
  EXPECT_TRUE(has(r.log, "STOP")) << r.log;
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 10u) << r.log;
  const auto input = read_csv("d");
  for (size_t i = 0; i < o.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* v : {"g", "x", "y"}) EXPECT_EQ(o[i].at(v), input[i].at(v));
    const bool stopped = i == 5 || i == 6;
    // The program's ID variable too: no run gave it a value for these rows.
    for (const char* v : {"p", "r", "h", "n"}) EXPECT_EQ(std::isnan(num(o[i].at(v))), stopped) << v;
  }
}

// A group whose estimation ran and was stopped by the program (a STOP at
// iteration 1 of group 2, named once) has its rows: the input values, every statistic,
// estimate and program ID missing; the step fails (1012). A group whose
// start cannot be evaluated (group 3: no dependent value) is not estimated
// and has no rows. The groups around them are as in a step without them.
TEST_F(OutputStep, RowsOfAGroupWhoseFitTheProgramStopped) {
  const std::string rows1 = "1,1,2.1\n1,2,3.9\n1,3,6.2\n";
  write("d.csv", "g,x,y\n" + rows1 + "2,1,1.1\n2,2,2\n2,3,3.2\n2,4,3.9\n3,1,.\n3,2,.\n");
  auto step = [&](const std::string& stop) {
    return run("proc dorv data=d;\n  parms a=1 b=1;\n  n = 10 * x;\n" + stop +
               "  model y = a + b*x;\n  by g;\n  id n;\n  output out=o p=p r=r h=h parms=pa pb;\nrun;\n");
  };
  StepRunResult clean = step("");
  ASSERT_EQ(clean.rc, 4) << clean.log;  // group 3 is not estimated
  const auto want = read_csv("o");
  StepRunResult r = step("  if g = 2 and _iter_ = 1 then stop;\n");
  EXPECT_EQ(r.rc, 1012) << r.log;
  // The fit ends at the STOP: one error, not one per step the optimiser
  // would still have tried.
  size_t stops = 0;
  for (size_t at = r.log.find("STOP"); at != std::string::npos; at = r.log.find("STOP", at + 1)) ++stops;
  EXPECT_EQ(stops, 1u) << r.log;
  const auto o = read_csv("o");
  ASSERT_EQ(o.size(), 7u) << r.log;
  ASSERT_EQ(want.size(), 7u) << clean.log;
  const auto input = read_csv("d");
  for (size_t i = 0; i < o.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* v : {"g", "x", "y"}) EXPECT_EQ(o[i].at(v), input[i].at(v));
    if (i < 3) {
      EXPECT_EQ(o[i], want[i]);
      continue;
    }
    for (const char* v : {"p", "r", "h", "pa", "pb", "n"}) EXPECT_EQ(o[i].at(v), "") << v;
  }
}

// OUTPUT statements that cannot be carried out stop the step before it
// runs, with the place of the fault; an OUT= data set of an earlier run is
// kept as it was.
TEST_F(OutputStep, BadStatementsStopTheStepAndWriteNothing) {
  write("d.csv", "x,y\n1,2\n2,4\n3,6\n");
  struct Case {
    const char* name;
    const char* statement;
    const char* message;
  };
  const Case cases[] = {
      {"no OUT=", "output p=p;", "test.kov:4:3: the OUTPUT statement needs OUT= to name its data set"},
      {"unknown keyword", "output out=o p=p stderr=se;",
       "test.kov:4:20: unknown option 'stderr' of the OUTPUT statement"},
      {"keyword twice", "output out=o p=p pred=q;",
       "test.kov:4:20: the OUTPUT statement gives PRED= (or another name of it) twice"},
      {"input variable", "output out=o p=p r=x;",
       "test.kov:4:22: the OUTPUT variable x of RESIDUAL= is already a "
       "variable of data set d"},
      {"shared name", "output out=o p=v h=v;",
       "test.kov:4:22: the OUTPUT statement names v for both PREDICTED= "
       "and H="},
      // Longer than a data set's variable may be: refused where it stands,
      // not when the data set is made.
      {"a name of 65 characters", "output out=o p=n2345678901234567890123456789012345678901234567890123456789012345;",
       "test.kov:4:18: the name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64 "
       "characters"},
      {"a PARMS= name of 65 characters",
       "output out=o parms=n2345678901234567890123456789012345678901234567890123456789012345;",
       "test.kov:4:22: the name n2345678901234567890123456789012345678901234567890123456789012345 is longer"},
      {"an ID name of 65 characters",
       "output out=o p=p;\n  id n2345678901234567890123456789012345678901234567890123456789012345;",
       "test.kov:5:6: the name n2345678901234567890123456789012345678901234567890123456789012345 is longer"},
  };
  write("o.csv", "kept\n1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepRunResult r =
        run(std::string("proc dorv data=d;\n  parms b=1;\n  model y = b*x;\n  ") + c.statement + "\nrun;\n");
    EXPECT_EQ(r.rc, 3000) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
    std::ifstream in(dir_ / "o.csv");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "kept\n1\n");
  }
}

// The first line in which two texts differ, both versions; empty when they
// are the same.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string x, y;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, x)), more_b = static_cast<bool>(std::getline(b, y));
    if (!more_a && !more_b) return "";
    if (more_a != more_b || x != y)
      return "line " + std::to_string(line) + ": " + (more_a ? x : "(end)") + " | " + (more_b ? y : "(end)");
  }
}

// A group's rows are written during the last pass of its observation
// diagnostics when the program gives there what a pass of the rows' own
// would; the host's switch KOV_PROGRAM_BLOCKS=0 gives every program that own
// pass. Each step must write the same data sets, log and listing either way:
// programs that qualify (every keyword with two statements and DER, BY
// groups with weights and ID variables of the data and of the program,
// failures of the program set to missing, diagnostics for HOUGAARD alone,
// the curvature measures after them, a residual of the program's) and
// programs that keep the own pass (_N_ read, character values, arrays).
// Two BY groups of 300 and 213 rows (neither a multiple of a block), a
// missing y every 37th row, weight 0 every 41st, z = 0 (1/z fails) on 3
// rows of each group.
TEST_F(OutputStep, RowsOfTheDiagnosticsPassAreThoseOfTheirOwnPass) {
  std::ostringstream csv;
  csv.precision(17);
  csv << "g,site,x,y,w,z\n";
  for (int g = 1; g <= 2; ++g)
    for (int i = 1, n = g == 1 ? 300 : 213; i <= n; ++i) {
      const double x = 6.0 * i / n;
      csv << g << ',' << (i % 3 == 0 ? "north" : "south") << ',' << x << ',';
      if (i % 37 != 0) csv << 1.5 + 6 / (1 + std::exp((3 - x) / (0.6 + 0.2 * g))) + 0.05 * std::sin(2.3 * i);
      csv << ',' << (i % 41 == 0 ? 0 : 1 + (i % 5) * 0.25) << ',' << (i % 97 == 10 ? 0 : 1) << '\n';
    }
  write("d.csv", csv.str());
  const std::string head = "  parms b1=1.5 b2=7.5 b3=3 b4=0.8;\n  model y = b1 + (b2 - b1)/(1 + exp((b3 - x)/b4));\n";
  const std::string every =
      "  output out=o1 p=p r=r stdp=stdp stdi=stdi stdr=stdr student=student l95m=l95m u95m=u95m l95=l95 "
      "u95=u95 lclm=lclm uclm=uclm lcl=lcl ucl=ucl h=h j=j resexpec=resexpec projres=projres "
      "projstudent=projstudent lmax=lmax parms=pa pb pc pd sse=s weight=wt / alpha=0.1;\n"
      "  output out=o2 r=r resexpec=re / der;\n";
  const std::string some = "  output out=o1 p=p h=h j=j lmax=lmax projres=pr student=st;\n";
  struct Case {
    const char* name;
    std::string step;
  };
  const Case cases[] = {
      {"every keyword", "proc dorv data=d;\n" + head + every},
      {"BY groups, weights, ID variables",
       "proc dorv data=d;\n" + head + "  _weight_ = w;\n  t = 10*x;\n  by g;\n  id site t;\n" + some},
      {"program failures", "proc dorv data=d;\n" + head + "  v = x/z;\n  id v;\n  by g;\n" + some},
      {"HOUGAARD alone", "proc dorv data=d hougaard;\n" + head + "  output out=o1 p=p r=r h=h stdi=si;\n"},
      {"curvature measures after", "proc dorv data=d dorvmeasures bias;\n" + head + some},
      {"the program's residual", "proc dorv data=d;\n" + head + "  _resid_ = (y - b1) / 2;\n" + some},
      {"_N_ read", "proc dorv data=d;\n" + head + "  n = _n_;\n  id n;\n" + some},
      {"character values", "proc dorv data=d;\n" + head + "  length band $ 5;\n  band = 'low';\n" +
                               "  if x > 2 then band = 'high';\n  id band;\n" + some},
      {"arrays",
       "proc dorv data=d;\n" + head + "  array c[2] c1 c2;\n  c[1] = x;\n  c[2] = 2*x;\n  id c1 c2;\n" + some},
  };
  auto text_of = [&](const char* name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string step = c.step + "run;\n";
    struct Written {
      StepRunResult r;
      std::string o1, o2;
    };
    auto write_both = [&](const char* blocks) {
      if (blocks != nullptr) ::setenv("KOV_PROGRAM_BLOCKS", blocks, 1);
      std::filesystem::remove(dir_ / "o1.csv");
      std::filesystem::remove(dir_ / "o2.csv");
      Written w{run(step), text_of("o1.csv"), text_of("o2.csv")};
      ::unsetenv("KOV_PROGRAM_BLOCKS");
      return w;
    };
    const Written own = write_both("0");
    const Written fused = write_both(nullptr);
    ASSERT_LE(own.r.rc, 4) << own.r.log;
    EXPECT_EQ(std::count(own.o1.begin(), own.o1.end(), '\n'), 514);
    EXPECT_EQ(fused.r.rc, own.r.rc);
    EXPECT_EQ(fused.r.log, own.r.log);
    EXPECT_EQ(fused.r.listing, own.r.listing);
    EXPECT_EQ(first_difference(fused.o1, own.o1), "");
    EXPECT_EQ(first_difference(fused.o2, own.o2), "");
  }
}

}  // namespace

// Names as long as a data set allows (64 characters, in OUTPUT and ID) are
// taken, and are the program's too: a later step reads the data set an
// OUTPUT= wrote and names its DER_ variable of a 32-character parameter (36
// characters). A PDATA= row of a name longer than a parameter's names none:
// it is ignored with a warning.
TEST_F(OutputStep, ALaterStepNamesTheLongVariablesOfAnOutput) {
  const std::string p32 = "rate_of_growth_in_the_first_year";
  ASSERT_EQ(p32.size(), 32u);
  write("d.csv", "x,y\n1,2.9\n2,4.1\n3,6.2\n4,7.9\n5,10.1\n");
  // And a name of 64 characters, the longest, in OUTPUT and ID.
  const std::string p64 = "p" + std::string(63, '4'), i64 = "i" + std::string(63, '4');
  const StepRunResult first = run("proc dorv data=d;\n  parms " + p32 + "=1;\n  model y = " + p32 +
                                  "*x;\n  output out=o p=" + p64 + " / der;\n  id " + i64 + ";\nrun;\n");
  ASSERT_EQ(first.rc, 0) << first.log;
  const std::string der = "DER_" + p32;
  ASSERT_EQ(read_csv("o").at(0).count(der), 1u);
  ASSERT_EQ(read_csv("o").at(0).count(p64), 1u);
  ASSERT_EQ(read_csv("o").at(0).count(i64), 1u);
  // DER_ is x: y = a x, whose least squares estimate is sum xy / sum x^2.
  write("pd.csv", "Parameter,Estimate\na,1\n" + p32 + "_and_then_some,2\n");
  const StepRunResult second =
      run("proc dorv data=o outest=e;\n  parms / pdata=pd;\n  model y = a*" + der + ";\nrun;\n");
  EXPECT_EQ(second.rc, 4) << second.log;
  EXPECT_TRUE(has(second.log, "WARNING: PDATA= rows for " + p32 +
                                  "_and_then_some are ignored: a parameter's name has at most 32 characters."))
      << second.log;
  bool final_row = false;
  for (const auto& row : read_csv("e")) {
    if (row.at("_TYPE_") != "FINAL") continue;
    final_row = true;
    EXPECT_NEAR(num(row.at("a")), 111.8 / 55.0, 1e-9);
  }
  EXPECT_TRUE(final_row);
}
