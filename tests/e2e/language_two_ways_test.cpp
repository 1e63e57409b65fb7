// The model language as docs/language.md describes it: each rule of its
// tables (statements, operators, functions, special variables, how
// derivatives are made) in a model that is the same model as one R's nls()
// fits, written the way the rule allows. Every way must give R's estimates
// and standard errors: a rule whose value or derivative is wrong moves the
// fit or its standard errors. The data and R's fits are in lang/ (made by
// lang/make_fixtures.R).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::holds;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string fixture(const std::string& name) { return slurp(std::string(KOV_E2E_LANG_DIR) + "/" + name); }

const nlohmann::json& fits() {
  static const nlohmann::json j = nlohmann::json::parse(fixture("fits.json"));
  return j;
}

struct Fit {
  int rc = -1;
  std::string log;
  std::map<std::string, double> estimate, stderr_;
};

class LanguageTwoWays : public kovdorv::testing::StepTest {
 protected:
  // Fits `program` (the statements after PROC DORV) to data set `data`
  // (a fixture of lang/), with the procedure options `options`.
  Fit fit(const std::string& data, const std::string& program, const std::string& options = "") {
    write(data + ".csv", fixture(data + ".csv"));
    // Converged closely, so that the estimates of two ways differ by less
    // than the comparisons below allow.
    const auto r =
        run("proc dorv data=" + data + " outest=est converge=1e-10 " + options + ";\n" + program + "\nrun;\n");
    Fit f;
    f.rc = r.rc;
    f.log = r.log;
    for (auto& row : read_csv("est")) {
      if (row["_TYPE_"] == "FINAL") {
        for (auto& [name, value] : row)
          if (!name.empty() && name.front() != '_' && !value.empty() && value != ".")
            f.estimate[name] = std::stod(value);
      } else if (row["_TYPE_"] == "COVB") {
        const std::string& name = row["_NAME_"];
        if (row.count(name) != 0 && !row[name].empty() && row[name] != ".")
          f.stderr_[name] = std::sqrt(std::stod(row[name]));
      }
    }
    return f;
  }

  // The fit agrees with R's fit `which` of fits.json, whose parameters are
  // `names` in its order: every estimate within 1e-5 of its standard error,
  // every standard error within 1e-5 of itself.
  // With `same_se`, the standard errors are compared with that fit's
  // instead: under METHOD=NEWTON they come from the Hessian, with its
  // second-derivative term, where R's come from J'J.
  static void expect_r(const Fit& f, const std::string& which, const std::vector<std::string>& names,
                       const Fit* same_se = nullptr) {
    const nlohmann::json& r = fits()[which];
    for (std::size_t k = 0; k < names.size(); ++k) {
      const double want = r["estimate"][k];
      const double want_se = same_se != nullptr ? same_se->stderr_.at(names[k]) : r["stderr"][k].get<double>();
      ASSERT_EQ(f.estimate.count(names[k]), 1u) << names[k] << " has no estimate\n" << f.log;
      ASSERT_EQ(f.stderr_.count(names[k]), 1u) << names[k] << " has no standard error\n" << f.log;
      EXPECT_NEAR(f.estimate.at(names[k]), want, 1e-5 * want_se) << names[k] << "\n" << f.log;
      EXPECT_NEAR(f.stderr_.at(names[k]), want_se, 1e-5 * want_se) << names[k] << "\n" << f.log;
    }
  }
};

struct Way {
  const char* rule;
  const char* program;
};

// y = a*exp(-b*x) on decay.csv, written by each rule of the tables.
const Way kDecayWays[] = {
    // statements
    {"plain", "parms a=4 b=0.2; model y = a*exp(-b*x);"},
    {"assignment", "parms a=4 b=0.2; e = exp(-b*x); model y = a*e;"},
    {"MODEL.y", "parms a=4 b=0.2; model.y = a*exp(-b*x);"},
    {"DER.a, DER.b", "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.a = e; der.b = -a*x*e;"},
    {"DER.a alone", "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.a = e;"},
    {"IF THEN ELSE", "parms a=4 b=0.2; if x < 3 then e = exp(-b*x); else e = 1/exp(b*x); model y = a*e;"},
    {"IF on a parameter", "parms a=4 b=0.2; if b > 0 then model y = a*exp(-b*x); else model y = a*exp(-x*b);"},
    {"DO group", "parms a=4 b=0.2; if x > 0 then do; e = exp(-b*x); model y = a*e; end;"},
    {"DO i = TO", "parms a=4 b=0.2; f = a; do i = 1 to 3; f = f*exp(-b*x/3); end; model y = f;"},
    {"DO BY WHILE", "parms a=4 b=0.2; f = a; do i = 4 to 1 by -2 while (i > 0); f = f*exp(-b*x/2); end; model y = f;"},
    {"DO UNTIL after TO", "parms a=4 b=0.2; f = a; do i = 1 to 9 until (i >= 2); f = f*exp(-b*x/2); end; model y = f;"},
    {"DO WHILE", "parms a=4 b=0.2; f = a; i = 0; do while (i < 2); f = f*exp(-b*x/2); i = i + 1; end; model y = f;"},
    {"DO UNTIL", "parms a=4 b=0.2; f = a; i = 0; do until (i >= 4); f = f*exp(-b*x/4); i = i + 1; end; model y = f;"},
    {"LEAVE", "parms a=4 b=0.2; f = a; do i = 1 to 10; if i > 2 then leave; f = f*exp(-b*x/2); end; model y = f;"},
    {"CONTINUE",
     "parms a=4 b=0.2; f = a; do i = 1 to 4; if mod(i, 2) = 0 then continue; f = f*exp(-b*x/2); end; model y = f;"},
    {"SELECT (expression)",
     "parms a=4 b=0.2; select (x < 3); when (1) e = exp(-b*x); when (0, 2) e = exp(-x*b); otherwise e = .; end;"
     " model y = a*e;"},
    {"SELECT conditions",
     "parms a=4 b=0.2; select; when (x < 3) e = exp(-b*x); otherwise e = 1/exp(b*x); end; model y = a*e;"},
    {"ARRAY with initial values", "parms a=4 b=0.2; array c{2} c1-c2 (1 -1); model y = a*exp(c{2}*b*x);"},
    {"ARRAY of parameters, constant subscripts", "parms a=4 b=0.2; array p{2} a b; model y = p{1}*exp(-p{2}*x);"},
    {"ARRAY of parameters, computed subscript",
     "parms a=4 b=0.2; array p{2} a b; i = 1 + (x > -1); model y = p{1}*exp(-p{i}*x);"},
    {"ARRAY element assigned",
     "parms a=4 b=0.2; array t{2} t1-t2; t{1} = a; i = 2; t{i} = exp(-b*x); model y = t{1}*t{2};"},
    {"ARRAY {*}", "parms a=4 b=0.2; array t{*} t1 t2; t{1} = a; t{2} = exp(-b*x); model y = t1*t2;"},
    {"RETAIN", "parms a=4 b=0.2; retain c 0; c = b; model y = a*exp(-c*x);"},
    {"LENGTH, LABEL, FORMAT",
     "parms a=4 b=0.2; length e 8; label e = 'decay'; format e 8.3; e = exp(-b*x); model y = a*e;"},
    {"RETURN", "parms a=4 b=0.2; model y = a*exp(-b*x); if x > 0 then return; model y = 0;"},
    {"DELETE", "parms a=4 b=0.2; if x > 100 then delete; model y = a*exp(-b*x);"},
    {"statement label", "parms a=4 b=0.2; here: e = exp(-b*x); model y = a*e;"},
    {"comments", "parms a=4 b=0.2; * a note; e = exp(-b*x) /* the decay */; model y = a*e;"},
    // operators
    {"** with constant exponent", "parms a=4 b=0.2; model y = a*exp(-b*x/2)**2;"},
    {"** right to left", "parms a=4 b=0.2; model y = a*exp(-b*x*2**3**2/512);"},
    {"prefix minus", "parms a=4 b=0.2; model y = -(-a)*exp(-(b*x));"},
    {"NOT ^ ~", "parms a=4 b=0.2; model y = a*exp(-b*x)*(not 0)*(^0)*(~0);"},
    {"<> and ><", "parms a=4 b=0.2; model y = (a <> 0)*exp(-(b >< 1e9)*x);"},
    {"/", "parms a=4 b=0.2; model y = a/exp(b*x);"},
    {"+ -", "parms a=4 b=0.2; model y = (a + b)*exp(-b*x) - b*exp(-b*x);"},
    {"||", "parms a=4 b=0.2; s = 'de' || 'cay'; if s = 'decay' then model y = a*exp(-b*x);"},
    {"comparisons",
     "parms a=4 b=0.2; model y = a*exp(-b*x)*(x > 0)*(x >= 0)*(x ^= 0)*(x ~= 0)*(0 < x)*(0 <= x)*(x = x)"
     "*(x gt 0)*(x ge 0)*(x ne 0)*(0 lt x)*(0 le x)*(x eq x);"},
    {"IN", "parms a=4 b=0.2; model y = a*exp(-b*x)*(1 - (x in (-1, -2)));"},
    {"AND OR", "parms a=4 b=0.2; model y = a*exp(-b*x)*((x > 0 & x > -1) and (x < 0 | x > 0) or 0);"},
    {"missing in comparisons", "parms a=4 b=0.2; m = .; if m < -1e300 then model y = a*exp(-b*x);"},
    // functions
    {"log ln", "parms a=4 b=0.2; model y = exp(log(a) - b*x)*exp(ln(a) - log(a));"},
    {"log10", "parms a=4 b=0.2; model y = exp(log10(a)*log(10) - b*x);"},
    {"sqrt", "parms a=4 b=0.2; model y = sqrt(a*a)*exp(-b*x);"},
    {"abs sign", "parms a=4 b=0.2; model y = abs(a)*sign(a)*exp(-b*x);"},
    {"sin cos", "parms a=4 b=0.2; model y = a*exp(-b*x)*(sin(b)**2 + cos(b)**2);"},
    {"tan atan", "parms a=4 b=0.2; model y = a*exp(-x*tan(atan(b)));"},
    {"atan2", "parms a=4 b=0.2; model y = a*exp(-x*tan(atan2(b, 1)));"},
    {"arsin arcsin", "parms a=4 b=0.2; model y = a*exp(-x*sin(arsin(b)/2 + arcsin(b)/2));"},
    {"arcos arccos", "parms a=4 b=0.2; model y = a*exp(-x*cos(arcos(b)/2 + arccos(b)/2));"},
    {"sinh cosh", "parms a=4 b=0.2; model y = a*(cosh(b*x) - sinh(b*x));"},
    {"tanh", "parms a=4 b=0.2; model y = a*exp(-b*x)*(1 - tanh(b)**2)*cosh(b)**2;"},
    {"logistic", "parms a=4 b=0.2; model y = a*exp(-b*x)*logistic(b)*(1 + exp(-b));"},
    {"min max", "parms a=4 b=0.2; model y = max(a, 0, .)*exp(-min(b, 1e9)*x);"},
    {"sum mean", "parms a=4 b=0.2; model y = sum(a, .)*exp(-mean(b, b, .)*x);"},
    {"n", "parms a=4 b=0.2; model y = a*exp(-b*x)*n(a, b, .)/2;"},
    {"floor ceil int round",
     "parms a=4 b=0.2; model y = a*exp(-b*x)*(1 + floor(b) + ceil(b) - 1 + int(b) + round(b) + round(b, 1));"},
    {"mod", "parms a=4 b=0.2; model y = a*exp(-mod(b*x, 1000));"},
    {"probnorm probit", "parms a=4 b=0.2; model y = a*exp(-x*probit(probnorm(b)));"},
    {"erf erfc", "parms a=4 b=0.2; model y = a*exp(-b*x)*(erf(b) + erfc(b));"},
    {"gamma lgamma", "parms a=4 b=0.2; model y = a*exp(-b*x)*gamma(b + 1)/exp(lgamma(b + 1));"},
    {"digamma", "parms a=4 b=0.2; model y = a*exp(-x/(digamma(b + 1) - digamma(b)));"},
    {"trigamma", "parms a=4 b=0.2; model y = a*exp(-x/sqrt(trigamma(b) - trigamma(b + 1)));"},
    {"beta", "parms a=4 b=0.2; model y = a*exp(-x/beta(b, 1));"},
    {"missing", "parms a=4 b=0.2; model y = a*exp(-b*x)*(1 - missing(x)) + missing(.) - 1;"},
    {"ifn", "parms a=4 b=0.2; model y = ifn(x > 0, a, .)*exp(-ifn(x < 0, ., b)*x);"},
    {"u**c c**v u**v", "parms a=4 b=0.2; model y = (a**2)**0.5*2**(-b*x/log(2))*(a**b)**(1/b)/a;"},
    {"parameter exponent of a data base", "parms a=4 b=0.2; model y = a*exp(-x)**b;"},
    // special variables
    {"_WEIGHT_ 1", "parms a=4 b=0.2; model y = a*exp(-b*x); _weight_ = 1;"},
    {"_WGTJPJ_", "parms a=4 b=0.2; model y = a*exp(-b*x); _wgtjpj_ = 1;"},
    {"_RESID_", "parms a=4 b=0.2; model y = a*exp(-b*x); _resid_ = y - a*exp(-b*x);"},
    {"_OBS_ _N_ _MODEL_",
     "parms a=4 b=0.2; if _obs_ >= 1 and _n_ >= 1 and (_model_ = 0 or _model_ = 1) then model y = a*exp(-b*x);"},
    {"_HALVE_ _ITER_ _SSE_", "parms a=4 b=0.2; k = _halve_ + _iter_ + _sse_; model y = a*exp(-b*x);"},
    // how derivatives are made
    {"derivative carried by a RETAINed variable", "parms a=4 b=0.2; retain t 0; t = 0*t + a; model y = t*exp(-b*x);"},
    {"second MODEL statement replaces the first", "parms a=4 b=0.2; model y = b*exp(-a*x); model y = a*exp(-b*x);"},
    {"kink: abs of a parameter expression", "parms a=4 b=0.2; model y = a*exp(-abs(b)*x);"},
};

TEST_F(LanguageTwoWays, EveryRuleFitsTheDecayAsR) {
  for (const Way& w : kDecayWays) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("decay", w.program);
    EXPECT_EQ(f.rc, 0) << f.log;
    expect_r(f, "decay", {"a", "b"});
  }
}

// The same ways under METHOD=NEWTON, whose steps and standard errors take
// the second derivatives: a wrong one moves the fit from R's minimum or its
// standard errors from those of the model written plainly.
TEST_F(LanguageTwoWays, SecondDerivativesOfEveryRuleFitTheDecayAsR) {
  const Fit plain = fit("decay", kDecayWays[0].program, "method=newton");
  ASSERT_EQ(plain.rc, 0) << plain.log;
  for (const Way& w : kDecayWays) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("decay", w.program, "method=newton");
    EXPECT_EQ(f.rc, 0) << f.log;
    expect_r(f, "decay", {"a", "b"}, &plain);
  }
}

// One amplitude per group, reached through an array whatever gives the
// subscript: each element's derivative is the derivative of the element it
// selects at the observation, first and second.
TEST_F(LanguageTwoWays, ParametersReachedThroughAComputedSubscript) {
  const Way ways[] = {
      {"IF ELSE", "if g = 1 then m = a1; else if g = 2 then m = a2; else m = a3; model y = m*exp(-k*x);"},
      {"data variable", "array a{3} a1-a3; model y = a{g}*exp(-k*x);"},
      {"expression", "array a{3} a1-a3; j = 1 + (g > 1) + (g > 2); model y = a{j}*exp(-k*x);"},
      {"DO index", "array a{3} a1-a3; do j = 1 to 3; if j = g then m = a{j}; end; model y = m*exp(-k*x);"},
      {"sum over a DO loop",
       "array a{3} a1-a3; f = 0; do j = 1 to 3; f = f + a{j}*(j = g); end; model y = f*exp(-k*x);"},
      {"squared element", "array a{3} a1-a3; model y = a{g}**2/a{g}*exp(-k*x);"},
  };
  const std::string parms = "parms a1=4 a2=3 a3=2 k=0.25; ";
  const Fit newton = fit("groups", parms + ways[0].program, "method=newton");
  for (const char* method : {"", "method=newton"}) {
    const bool second = *method != '\0';
    for (const Way& w : ways) {
      SCOPED_TRACE(std::string(w.rule) + " " + method);
      const Fit f = fit("groups", parms + w.program, method);
      EXPECT_EQ(f.rc, 0) << f.log;
      expect_r(f, "groups", {"a1", "a2", "a3", "k"}, second ? &newton : nullptr);
    }
  }
}

// The example "A sum of peaks held in arrays" of docs/language.md as it is
// written there, and written out.
TEST_F(LanguageTwoWays, SumOfPeaksHeldInArrays) {
  const Way ways[] = {
      {"arrays",
       "parms h1=5 h2=3 m1=2 m2=4 s=0.7;\narray h{2} h1-h2;\narray m{2} m1-m2;\nf = 0;\ndo j = 1 to 2;\n"
       "  f = f + h{j}*exp(-((x - m{j})/s)**2/2);\nend;\nmodel y = f;"},
      {"written out",
       "parms h1=5 h2=3 m1=2 m2=4 s=0.7;\nmodel y = h1*exp(-((x - m1)/s)**2/2) + h2*exp(-((x - m2)/s)**2/2);"},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("peaks", w.program);
    EXPECT_EQ(f.rc, 0) << f.log;
    expect_r(f, "peaks", {"h1", "h2", "m1", "m2", "s"});
  }
}

// Character values in a model: an inline comparison, a LENGTH that cuts a
// value assigned in the program or read from the data.
TEST_F(LanguageTwoWays, CharacterComparisonsAndLengths) {
  const Way ways[] = {
      {"IN list and a variable",
       "if site in ('north1','north2','north3','north4','north5','north6','north7','north8','north9','north10',"
       "'north11','north12','north13','north14','north15') then m = a; else m = b; t = (state = 'treated');"
       " model y = m*exp(-k*x) + d*t;"},
      {"inline comparison",
       "length reg $ 5; reg = site; if reg = 'north' then m = a; else m = b; model y = m*exp(-k*x) + d*(state = "
       "'treated');"},
      {"LENGTH of a data variable",
       "length site $ 5; model y = ifn(site = 'north', a, b)*exp(-k*x) + (state = 'treated')*d;"},
      {"cut value joined",
       "length r $ 3; r = site; r2 = r || 'th'; if r2 = 'north' then m = a; else m = b;"
       " model y = m*exp(-k*x) + d*('treated' = state);"},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("sites", std::string("parms a=1.5 b=1 k=0.3 d=0.3; ") + w.program);
    EXPECT_EQ(f.rc, 0) << f.log;
    expect_r(f, "sites", {"a", "b", "k", "d"});
  }
}

// _WEIGHT_ is 1 where the program does not set it: on the observations an
// IF leaves out and on those a RETURN ends before the assignment.
TEST_F(LanguageTwoWays, WeightDefaultsToOne) {
  const Way ways[] = {
      {"IF ELSE", "model y = a*exp(-b*x); if x > 4 then _weight_ = 4; else _weight_ = 1;"},
      {"IF without ELSE", "model y = a*exp(-b*x); if x > 4 then _weight_ = 4;"},
      {"RETURN before", "model y = a*exp(-b*x); if x <= 4 then return; _weight_ = 4;"},
      {"read before set", "w = _weight_; if x > 4 then _weight_ = 4*w; model y = a*exp(-b*x);"},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("decay", std::string("parms a=4 b=0.2; ") + w.program);
    EXPECT_EQ(f.rc, 0) << f.log;
    expect_r(f, "weighted", {"a", "b"});
  }
}

// _WGTJPJ_, _LOSS_ and _RESID_ start each observation missing: where the
// program leaves one of them so (an IF without ELSE, a RETURN before the
// assignment) the observation is left out, and a note names the variable
// and counts the observations; the fit is R's on the 24 observations kept
// (x > 1.5). _WEIGHT_ left unset is 1 and leaves nothing out; a program that
// sets its variable everywhere gets no note. With BY groups each group
// counts its own.
TEST_F(LanguageTwoWays, SpecialVariablesLeftMissingAreNoted) {
  const char* note = "The fit left out ";
  const struct {
    const char* rule;
    const char* program;
    const char* said;   // the note's text after "The fit left out ", or null for none
    const char* which;  // R's fit
  } ways[] = {
      {"_RESID_, IF without ELSE", "model y = a*exp(-b*x); if x > 1.5 then _resid_ = y - a*exp(-b*x);",
       "6 observation(s) where the program left _RESID_ missing.", "kept"},
      {"_LOSS_, RETURN before", "model y = a*exp(-b*x); if x <= 1.5 then return; _loss_ = (y - a*exp(-b*x))**2;",
       "6 observation(s) where the program left _LOSS_ missing.", "kept"},
      {"_WGTJPJ_, IF without ELSE", "model y = a*exp(-b*x); if x > 1.5 then _wgtjpj_ = 1;",
       "6 observation(s) where the program left _WGTJPJ_ missing.", "kept"},
      {"_WEIGHT_, IF without ELSE", "model y = a*exp(-b*x); if x > 1.5 then _weight_ = 1;", nullptr, "decay"},
      {"_RESID_ set everywhere", "model y = a*exp(-b*x); _resid_ = y - a*exp(-b*x);", nullptr, "decay"},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.rule);
    const Fit f = fit("decay", std::string("parms a=4 b=0.2; ") + w.program);
    EXPECT_EQ(f.rc, 0) << f.log;
    if (w.said != nullptr) {
      EXPECT_TRUE(holds(f.log, std::string("NOTE: ") + note + w.said)) << f.log;
    } else {
      EXPECT_FALSE(holds(f.log, note)) << f.log;
    }
    expect_r(f, w.which, {"a", "b"});
  }

  // Two BY groups of the decay data: x up to 3.75, and beyond.
  std::istringstream rows(fixture("decay.csv"));
  std::string line, data = "g,x,y\n";
  std::getline(rows, line);
  while (std::getline(rows, line)) data += std::string(std::stod(line) <= 3.75 ? "1," : "2,") + line + "\n";
  write("bygroups.csv", data);
  const auto r =
      run("proc dorv data=bygroups;\n  by g;\n  parms a=4 b=0.2;\n  model y = a*exp(-b*x);\n"
          "  if x > 1.5 and x < 6.5 then _resid_ = y - a*exp(-b*x);\nrun;\n");
  EXPECT_EQ(r.rc, 0) << r.log;
  const std::size_t first = r.log.find("left out 6 observation(s) of this BY group where the program left _RESID_");
  const std::size_t second = r.log.find("left out 5 observation(s) of this BY group where the program left _RESID_");
  EXPECT_NE(first, std::string::npos) << r.log;
  EXPECT_NE(second, std::string::npos) << r.log;
  EXPECT_LT(first, second) << r.log;
}

// CHECKDER finds DER. statements that are missing on some observations or
// wrong in their second derivatives, and the fit takes the generated ones.
TEST_F(LanguageTwoWays, CheckderFindsWhatTheDerStatementsGetWrong) {
  const struct {
    const char* rule;
    const char* program;
    const char* options;
    const char* warning;
  } cases[] = {
      {"first derivative missing on half",
       "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; if x > 4 then der.a = e; der.b = -a*x*e;", "checkder",
       "CHECKDER: DER.a is"},
      {"wrong second derivative",
       "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.a = e; der.b = -a*x*e;"
       " der.a.a = 0; der.b.a = 999; der.b.b = a*x*x*e;",
       "checkder method=newton", "CHECKDER: DER.b.a is 999"},
  };
  const Fit newton = fit("decay", "parms a=4 b=0.2; model y = a*exp(-b*x);", "method=newton");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Fit f = fit("decay", c.program, c.options);
    EXPECT_EQ(f.rc, 4) << f.log;
    EXPECT_TRUE(holds(f.log, c.warning)) << f.log;
    EXPECT_FALSE(holds(f.log, "agree with the derivatives")) << f.log;
    expect_r(f, "decay", {"a", "b"}, holds(c.options, "newton") ? &newton : nullptr);
  }
  // Right ones are said to agree, the second derivatives with them.
  const Fit right = fit("decay",
                        "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.a = e; der.b = -a*x*e;"
                        " der.a.a = 0; der.b.a = -x*e; der.b.b = a*x*x*e;",
                        "checkder method=newton");
  EXPECT_EQ(right.rc, 0) << right.log;
  EXPECT_TRUE(holds(right.log, "agree with the derivatives of the model at 30 observations")) << right.log;
  expect_r(right, "decay", {"a", "b"}, &newton);
}

// What cannot be differentiated, or names no parameter, stops the step
// with a message that names it, never a derivative of 0.
TEST_F(LanguageTwoWays, RefusedWithTheirNames) {
  const struct {
    const char* rule;
    const char* program;
    const char* message;
  } cases[] = {
      {"DER. of a name that is no parameter", "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.bb = -a*x*e;",
       "DER.bb at line"},
      {"DER. second derivative of a name that is no parameter",
       "parms a=4 b=0.2; e = exp(-b*x); model y = a*e; der.a.c = 0;", "names c, which is not a parameter"},
      {"assignment to an array of parameters",
       "parms a=4 b=0.2; array p{2} a b; i = 1; p{i} = 4; model y = a*exp(-b*x);", "element of array p at line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Fit f = fit("decay", c.program);
    EXPECT_GT(f.rc, 4) << f.log;
    EXPECT_TRUE(holds(f.log, c.message)) << f.log;
  }
}

}  // namespace
