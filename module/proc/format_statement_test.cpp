// The FORMAT statement and parameter labels, through whole steps: where a
// format shows (BY lines, the ID columns of OutputStatistics, the
// descriptions of output data sets), that output values stay exact, how a
// format that cannot be used is refused, and the labels of parameters in
// ParameterEstimates, OUTEST= and OUTPUT=.
#include <gtest/gtest.h>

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

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// y = a*exp(b*x) in two sites.
const char kData[] =
    "site,x,y,tag\n1,0,1.02,p\n1,1,1.33,q\n1,2,1.85,r\n1,3,2.43,s\n1,4,3.35,t\n"
    "2,0,0.98,p\n2,1,1.37,q\n2,2,1.80,r\n2,3,2.47,s\n2,4,3.29,t\n";

class FormatStatement : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    write("d.csv", kData);
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The variables of an output data set's description, by name.
  std::map<std::string, json> described(const std::string& set) {
    std::map<std::string, json> vars;
    const json doc = json::parse(read(set + ".meta.json"));
    for (const json& v : doc.at("variables")) vars[v.at("name")] = v;
    return vars;
  }
  // The tables named `name` of the step's output document.
  static std::vector<json> tables(const StepRunResult& r, const std::string& name) {
    std::vector<json> found;
    const json doc = json::parse(r.json);
    for (const json& item : doc[0].at("items"))
      if (item.value("name", std::string()) == name) found.push_back(item);
    return found;
  }
};

// A format shows wherever the variable is shown: the BY line, the ID
// columns of OutputStatistics (input and program variables), and the
// description of the OUTPUT= data set, whose values stay exact. A format
// the input's description gives is used when no FORMAT statement replaces
// it, and the input's description is left as it was.
TEST_F(FormatStatement, ShowsWhereTheVariableIsShown) {
  struct Case {
    const char* name;
    const char* format;      // the FORMAT statement, or ""
    const char* input_meta;  // d.meta.json, or null
    const char* by_text;     // in the listing
    const char* no_by_text;
    std::vector<std::string> id_formats;      // of x, t and y
    std::map<std::string, std::string> meta;  // variable -> "format width decimals" ("" for none)
  } cases[] = {
      {"no format",
       "",
       nullptr,
       "site=1 ",
       "site=1.00",
       {"BEST12.", "BEST12.", "BEST12."},
       {{"site", ""}, {"x", ""}, {"t", ""}, {"y", ""}, {"pred", ""}}},
      {"FORMAT on input and program variables",
       " format site 6.2 x 8.3 t e10.;\n",
       nullptr,
       "site=1.00",
       "site=1 ",
       {"8.3", "E10.", "BEST12."},
       {{"site", "F 6 2"}, {"x", "F 8 3"}, {"t", "E 10 0"}, {"y", ""}, {"pred", ""}}},
      {"the input's own format",
       "",
       R"({"variables": [{"name": "x", "type": "numeric", "format": "BEST", "format_width": 6}]})",
       "site=1 ",
       "site=1.00",
       {"BEST6.", "BEST12.", "BEST12."},
       {{"x", "BEST 6 0"}, {"t", ""}}},
      {"a variable listed without a format loses its own",
       " format x;\n",
       R"({"variables": [{"name": "x", "type": "numeric", "format": "BEST", "format_width": 6}]})",
       "site=1 ",
       "site=1.00",
       {"BEST12.", "BEST12.", "BEST12."},
       {{"x", ""}}},
      {"FORMAT replaces the input's format",
       " format x best9. y 5.1;\n",
       R"({"variables": [{"name": "x", "type": "numeric", "format": "BEST", "format_width": 6}]})",
       "site=1 ",
       "site=1.00",
       {"BEST9.", "BEST12.", "5.1"},
       {{"x", "BEST 9 0"}, {"y", "F 5 1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "d.meta.json");
    if (c.input_meta != nullptr) write("d.meta.json", c.input_meta);
    want_json_ = true;
    const StepRunResult r =
        run(std::string("proc dorv data=d;\n parms a=1 b=0.3;\n t = 10*x;\n") +
            " model y = a*exp(b*x);\n by site;\n id x t y tag;\n" + c.format + " output out=o p=pred pres=pr;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    EXPECT_TRUE(has(r.listing, c.by_text)) << r.listing;
    EXPECT_FALSE(has(r.listing, c.no_by_text)) << r.listing;
    const std::vector<json> stats = tables(r, "OutputStatistics");
    ASSERT_EQ(stats.size(), 2u) << "one per BY group";
    for (const json& t : stats) {
      std::map<std::string, json> columns;
      std::vector<std::string> names;
      for (const json& col : t.at("columns")) {
        columns[col.at("name")] = col;
        names.push_back(col.at("name"));
      }
      ASSERT_GE(names.size(), 6u);
      EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6),
                (std::vector<std::string>{"Observation", "Weight", "id1", "id2", "id3", "id4"}));
      EXPECT_EQ(columns["id1"].value("label", ""), "x");
      EXPECT_EQ(columns["id2"].value("label", ""), "t");
      EXPECT_EQ(columns["id4"].value("label", ""), "tag");
      EXPECT_EQ(columns["id1"].value("format", ""), c.id_formats[0]);
      EXPECT_EQ(columns["id2"].value("format", ""), c.id_formats[1]);
      EXPECT_EQ(columns["id3"].value("format", ""), c.id_formats[2]);
      // The cells hold the values themselves: x, 10x and the tag of each
      // observation (an input variable the program does not name).
      const json& rows = t.at("rows");
      ASSERT_EQ(rows.size(), 5u);
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i][2].get<double>(), static_cast<double>(i));
        EXPECT_EQ(rows[i][3].get<double>(), 10.0 * static_cast<double>(i));
        EXPECT_EQ(rows[i][5], std::string(1, "pqrst"[i]));
      }
    }
    const std::map<std::string, json> vars = described("o");
    for (const auto& [name, want] : c.meta) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(vars.count(name));
      const json& v = vars.at(name);
      const std::string got = v.contains("format") ? v.at("format").get<std::string>() + " " +
                                                         std::to_string(v.at("format_width").get<int>()) + " " +
                                                         std::to_string(v.at("format_decimals").get<int>())
                                                   : "";
      EXPECT_EQ(got, want);
    }
    // The data set's values are exact whatever the format.
    const auto rows = read_csv("o");
    ASSERT_EQ(rows.size(), 10u);
    EXPECT_EQ(rows[1].at("x"), "1");
    EXPECT_EQ(rows[1].at("t"), "10");
    EXPECT_EQ(rows[1].at("y"), "1.33");
    if (c.input_meta != nullptr) {
      EXPECT_EQ(read("d.meta.json"), c.input_meta);
    }
  }
}

// A format that cannot be used ends the step before it runs (return code
// 3000), with the place of the format, or of the variable it does not fit;
// so does a variable that is neither in the data nor given a value (1012),
// named in a FORMAT or a LABEL statement.
TEST_F(FormatStatement, RefusedWithItsPlace) {
  struct Case {
    const char* statement;  // line 4 of the step
    const char* message;
    int rc = 3000;
  } cases[] = {
      {" format x zz 8.2;",
       "zz at line 4, column 11 is neither a variable of the input data set nor given a value by the program.", 1012},
      {" format x xyz9.;", "test.kov:4:11: 'xyz9.' is not a format this system shows"},
      {" format x 40.2;", "test.kov:4:11: '40.2' is not a format"},
      {" format x 3.5;", "test.kov:4:11: '3.5' is not a format"},
      {" format x best8.2;", "test.kov:4:11: 'best8.2' is not a format"},
      {" format x e5.;", "test.kov:4:11: 'e5.' is not a format"},
      {" format x y 8.2 tag 6.1;", "test.kov:4:17: format 6.1 is for numeric values, but tag is character."},
      {" format tag x $8.;", "test.kov:4:13: format $8. is for character values, but x is numeric."},
      {" label a = 'Amplitude' bb = 'Rate';",
       "bb at line 4, column 24 is neither a variable of the input data set nor given a value by the program.", 1012},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const StepRunResult r =
        run(std::string("proc dorv data=d outest=est;\n parms a=1 b=0.3;\n model y = a*exp(b*x);\n") + c.statement +
            "\nrun;\n");
    EXPECT_EQ(r.rc, c.rc) << r.log;
    EXPECT_TRUE(has(r.log, c.message)) << r.log;
    EXPECT_FALSE(has(r.listing, "Parameter Estimates"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "est.csv"));
  }
}

// PROFILE and BOOTSTRAP refit the program's text, which a WHERE or FORMAT
// statement changes: with either statement both are switched off, with a
// warning (return code 4) that says which statements met; the fit itself
// goes on, and their data sets are written without rows.
TEST_F(FormatStatement, SwitchesOffProfileAndBootstrap) {
  const char kProfile[] = " profile b / range=-1 to 1 by 1 profdata=pd;\n";
  const char kBootstrap[] = " bootstrap / nsamples=20 bootdata=bd;\n";
  struct Case {
    const char* statements;
    bool profile, bootstrap;
    const char* warning;  // empty: none, and both run
  } cases[] = {
      {" format x 8.2;\n", false, true, "BOOTSTRAP does not run with a FORMAT statement."},
      {" format x 8.2;\n", true, false, "PROFILE does not run with a FORMAT statement."},
      {" format x 8.2;\n", true, true, "BOOTSTRAP and PROFILE do not run with a FORMAT statement."},
      {" where x >= 0;\n", false, true, "BOOTSTRAP does not run with a WHERE statement."},
      {" where x >= 0;\n", true, false, "PROFILE does not run with a WHERE statement."},
      {" where x >= 0;\n", true, true, "BOOTSTRAP and PROFILE do not run with a WHERE statement."},
      {" where x >= 0;\n format x 8.2;\n", true, false, "PROFILE does not run with a WHERE statement."},
      {"", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.statements) + (c.profile ? "profile " : "") + (c.bootstrap ? "bootstrap" : ""));
    for (const char* f : {"pd.csv", "bd.csv"}) std::filesystem::remove(dir_ / f);
    const StepRunResult r =
        run(std::string("proc dorv data=d;\n parms a=1 b=0.3;\n model y = a*exp(b*x);\n") + c.statements +
            (c.profile ? kProfile : "") + (c.bootstrap ? kBootstrap : "") + "run;\n");
    const bool off = c.warning[0] != '\0';
    EXPECT_EQ(r.rc, off ? 4 : 0) << r.log;
    EXPECT_TRUE(has(r.listing, "Parameter Estimates"));
    if (off) {
      EXPECT_TRUE(has(r.log, std::string("WARNING: ") + c.warning + "\n")) << r.log;
    }
    EXPECT_EQ(has(r.log, "not run with a"), off) << r.log;
    // A data set asked for is written also when its analysis is off: with
    // its variables and no rows.
    EXPECT_EQ(std::filesystem::exists(dir_ / "pd.csv"), c.profile);
    EXPECT_EQ(std::filesystem::exists(dir_ / "bd.csv"), c.bootstrap);
    if (c.profile) {
      EXPECT_EQ(read_csv("pd").empty(), off);
    }
    if (c.bootstrap) {
      EXPECT_EQ(read_csv("bd").empty(), off);
    }
  }
}

// A LABEL statement labels parameters: in ParameterEstimates while a bound
// is active, where the Label column holds the active constraint's text
// (empty for a parameter without a label; no column without an active
// bound, labels or not), and in the labels of the parameters' variables in
// OUTEST= and in the PARMS variables of OUTPUT=.
TEST_F(FormatStatement, ParameterLabels) {
  const struct { bool labelled, bounded; } cases[] = {{false, false}, {true, false}, {true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.labelled ? "labelled" : "no label") + (c.bounded ? ", b on its bound" : ""));
    want_json_ = true;
    const StepRunResult r =
        run(std::string("proc dorv data=d outest=est;\n parms a=1 b=0.2;\n") +
            (c.labelled ? " label a = 'Scale at zero';\n" : "") + (c.bounded ? " bounds b <= 0.25;\n" : "") +
            " model y = a*exp(b*x);\n output out=o parms=pa pb;\nrun;\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    const std::vector<json> pe = tables(r, "ParameterEstimates");
    ASSERT_EQ(pe.size(), 1u);
    int label = -1;
    const json& cols = pe[0].at("columns");
    for (size_t k = 0; k < cols.size(); ++k)
      if (cols[k].value("name", "") == "Label") label = static_cast<int>(k);
    EXPECT_EQ(label >= 0, c.bounded) << pe[0].dump();
    EXPECT_EQ(has(r.listing, "Scale at zero"), c.labelled && c.bounded);
    if (label >= 0) {
      ASSERT_EQ(pe[0].at("rows").size(), 3u) << pe[0].dump();
      EXPECT_EQ(pe[0].at("rows")[0][label], "Scale at zero");
      EXPECT_EQ(pe[0].at("rows")[1][label], "");
      EXPECT_EQ(pe[0].at("rows")[2][label], "b <= 0.25");
    }
    const std::string a_label = c.labelled ? "Scale at zero" : "";
    EXPECT_EQ(described("est").at("a").value("label", "?"), a_label);
    EXPECT_EQ(described("est").at("b").value("label", "?"), "");
    EXPECT_EQ(described("o").at("pa").value("label", "?"), a_label);
    EXPECT_EQ(described("o").at("pb").value("label", "?"), "");
  }
}

}  // namespace
