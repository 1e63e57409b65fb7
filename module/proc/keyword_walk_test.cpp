// Every keyword of the procedure statement, and every statement, either
// changes what the step produces (listing, log, OUTEST=, return code) or is
// refused with a message naming it: nothing is read and then ignored, but
// for the few options kept for compatibility, which are accepted silently. The
// walk takes the keywords from the option tables the parser reads, so a new
// option without a case here fails.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "module/abi/statement_options.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::StepRunResult;

// y = a*exp(b*x): from b = -1 the first Gauss-Newton step overshoots, so
// the step-length search has work to do.
const char kData[] =
    "g,x,y\n1,0,1.02\n1,1,1.33\n1,2,1.85\n1,3,2.43\n1,4,3.35\n"
    "2,0,0.98\n2,1,1.37\n2,2,1.80\n2,3,2.47\n2,4,3.29\n";

// One keyword in the situation that shows it: the step with `with` in the
// procedure statement against the step with `without`; `body` holds the
// other statements (the default when null).
struct Variant {
  const char* without;
  const char* with;
  const char* body = nullptr;
};

const char kBody[] = " parms a=1 b=0.5;\n model y = a*exp(b*x);\n";
const char kFarStart[] = " parms a=1 b=-1;\n model y = a*exp(b*x);\n";
const char kGrid[] = " parms a=1 b=0.1 0.5;\n model y = a*exp(b*x);\n";
const char kAliased[] = " parms a=1 b=0.5 c=0;\n model y = a*exp((b+c)*x);\n";
// ESTIMATE's options show only with an ESTIMATE statement.
const char kEstimate[] = " parms a=1 b=0.5;\n model y = a*exp(b*x);\n estimate 'twice' 2*b;\n";
const char kBound[] = " parms a=1 b=0.1;\n bounds b < 0.2;\n model y = a*exp(b*x);\n";
const char kDer[] = " parms a=1 b=0.5;\n model y = a*exp(b*x);\n der.a = exp(b*x);\n der.b = a*x*exp(b*x);\n";

const std::map<std::string, Variant>& variants() {
  static const std::map<std::string, Variant> v = {
      // numbers
      {"ALPHA", {"", "alpha=0.1"}},
      {"BEST", {"", "best=1", kGrid}},
      {"MAXITER", {"", "maxiter=1"}},
      {"ITERATIONS", {"", "iterations=1"}},
      {"ITER", {"", "iter=1"}},
      {"MAXSUBIT", {"method=marquardt", "method=marquardt maxsubit=0"}},
      {"MAXSUBITER", {"method=marquardt", "method=marquardt maxsubiter=0"}},
      {"STEP", {"method=marquardt", "method=marquardt step=0"}},
      {"CONVERGE", {"", "converge=0.5"}},
      {"CONVERGENCE", {"", "convergence=0.5"}},
      {"CONVERGEOBJ", {"", "convergeobj=0.8"}},
      {"CONVERGEPARM", {"", "convergeparm=0.5"}},
      {"CONVERGEPARMS", {"", "convergeparms=0.5"}},
      {"SINGULAR", {"", "singular=0.9", kAliased}},
      {"EPSILON", {"", "epsilon=0.1", kBound}},
      {"DF", {"", "df=3", kEstimate}},
      {"NTHREADS", {"", "nthreads=0"}},
      {"SIGSQ", {"", "sigsq=1"}},
      {"TAU", {"", "tau=1"}},
      {"RHO", {"", "rho=1"}},
      // flags
      {"NOPRINT", {"", "noprint"}},
      {"NOITPRINT", {"", "noitprint"}},
      {"NOHALVE", {"", "nohalve", kFarStart}},
      {"NOHALF", {"", "nohalf", kFarStart}},
      {"G4", {"", "g4", kAliased}},
      {"MP", {"", "mp", kAliased}},
      {"G4SINGULAR", {"", "g4singular", kAliased}},
      {"SAVE", {"maxiter=1", "maxiter=1 save"}},
      {"CHECKDER", {"", "checkder", kDer}},
      {"HOUGAARD", {"", "hougaard"}},
      {"HOUG", {"", "houg"}},
      {"SKEW", {"", "skew"}},
      {"UNCORRECTEDDF", {"", "uncorrecteddf", kBound}},
      {"NODF", {"", "nodf", kBound}},
      {"TOTALSS", {"", "totalss"}},
      {"BIAS", {"", "bias"}},
      {"BOXSBIAS", {"", "boxsbias"}},
      {"DORVMEASURES", {"", "dorvmeasures"}},
      {"NONLINEARITY", {"", "nonlinearity"}},
      {"ECOV", {"", "ecov", kEstimate}},
      {"ECORR", {"", "ecorr", kEstimate}},
      {"EDER", {"", "eder", kEstimate}},
      {"LISTCODE", {"", "listcode"}},
      {"LISTDER", {"", "listder"}},
      {"LIST", {"", "list"}},
      {"LST", {"", "lst"}},
      {"LISTDEP", {"", "listdep"}},
      {"XREF", {"", "xref"}},
      {"LISTALL", {"", "listall"}},
      {"FLOW", {"", "flow"}},
      {"PRINT", {"", "print"}},
      {"TRACE", {"", "trace"}},
      {"SE", {"", "se"}},
      {"EFORMAT", {"", "eformat"}},
      {"DEBUG", {"", "debug"}},
      {"DEBUGD", {"", "debugd"}},
      // METHOD= and SMETHOD= (their aliases), and each of their values
      {"METHOD", {"", "method=marquardt"}},
      {"SMETHOD", {"", "smethod=golden", kFarStart}},
      {"SEARCH", {"", "search=golden", kFarStart}},
      {"SEARCHMETHOD", {"", "searchmethod=golden", kFarStart}},
      {"METHOD=GAUSS", {"method=marquardt", "method=gauss", kFarStart}},
      {"METHOD=MARQUARDT", {"", "method=marquardt", kFarStart}},
      {"METHOD=GRADIENT", {"", "method=gradient"}},
      {"METHOD=NEWTON", {"", "method=newton", kFarStart}},
      {"METHOD=DUD", {"", "method=dud"}},
      {"SMETHOD=HALVE", {"smethod=golden", "smethod=halve", kFarStart}},
      {"SMETHOD=GOLDEN", {"", "smethod=golden", kFarStart}},
      {"SMETHOD=CUBIC", {"", "smethod=cubic", kFarStart}},
      {"SMETHOD=ARMGOLD", {"smethod=golden", "smethod=armgold", kFarStart}},
      {"SMETHOD=QUAD", {"", "smethod=quad", kFarStart}},
  };
  return v;
}

// Statements: the step with the statement against the step without it
// (both with `common`, the statements that show its effect).
struct StatementVariant {
  const char* name;
  const char* statement;
  const char* common = "";
  bool inert = false;  // accepted, and changes nothing without a word
};
const StatementVariant kStatements[] = {
    {"BOUNDS", " bounds b <= 0.2;\n"},
    {"BOUND", " bound b <= 0.2;\n"},
    {"BY", " by g;\n"},
    {"BY DESCENDING", " by descending x;\n"},
    {"BY NOTSORTED", " by x notsorted;\n"},
    // The input variables are in the OUTPUT= data set anyway: ID adds a
    // variable the program computes.
    {"ID", " id twice;\n", " twice = 2*x;\n output out=o p=pred;\n"},
    // Without an OUTPUT statement or the OutputStatistics data nothing reads
    // the ID variables.
    {"ID without OUTPUT", " id x;\n", "", true},
    {"DER.", " der.b = x;\n"},
    {"WHERE", " where x > 0;\n"},
    {"FORMAT", " format g 6.2;\n", " by g;\n"},
    {"RETAIN", " retain k 0;\n", " k = k + 1;\n _weight_ = 1 + (k > 5);\n"},
    // n counts the program's runs over every pass, and so weights the later ones.
    {"CONTROL", " control n;\n", " n = sum(n, 1);\n _weight_ = 1 + (n > 20);\n"},
    {"OUTPUT", " output out=o p=pred;\n"},
    {"ESTIMATE", " estimate 'twice' 2*b;\n"},
    {"CONTRAST", " contrast 'half' b - 0.5;\n"},
    // Without graphics PROFILE writes its results to PROFDATA= alone.
    {"PROFILE", " profile b / profdata=o;\n"},
    {"BOOTSTRAP", " bootstrap;\n"},
    {"BOOT", " boot;\n"},
    {"RESTRICT", " restrict b = 0.3;\n"},
};

class KeywordWalk : public kovdorv::testing::StepTest {
 protected:
  void SetUp() override {
    StepTest::SetUp();
    write("d.csv", kData);
  }
  // What a step produces: return code, listing, log, OUTEST= rows and the
  // rows of the OUTPUT= data set o.
  std::string produce(const std::string& options, const std::string& body) {
    std::filesystem::remove(dir_ / "est.csv");
    std::filesystem::remove(dir_ / "o.csv");
    StepRunResult r = run("proc dorv data=d outest=est " + options + ";\n" + body + "run;\n");
    std::string rows;
    for (auto& row : read_csv("est"))
      for (auto& [k, v] : row) rows += k + "=" + v + ";";
    for (auto& row : read_csv("o"))
      for (auto& [k, v] : row) rows += k + "=" + v + ";";
    return "rc " + std::to_string(r.rc) + "\n" + r.listing + "\n" + r.log + "\n" + rows;
  }
};

// Options kept for compatibility that are accepted and change nothing: the
// walk checks that they do not.
const std::set<std::string> kAcceptedWithoutEffect = {"TAU", "RHO", "SE", "EFORMAT"};

// Each option keyword the parser knows has a case, and in it the keyword
// changes what the step produces (or, accepted for compatibility, nothing).
TEST_F(KeywordWalk, EveryOptionChangesTheOutputOrIsRefused) {
  std::set<std::string> keywords;
  for (const auto& o : kovdorv::PROC_NUMBER_OPTIONS) keywords.insert(std::string(o.keyword));
  for (const auto& o : kovdorv::PROC_FLAG_OPTIONS) keywords.insert(std::string(o.keyword));
  for (std::string_view k : kovdorv::METHOD_KEYWORDS) keywords.insert(std::string(k));
  for (std::string_view k : kovdorv::SMETHOD_KEYWORDS) keywords.insert(std::string(k));
  for (const auto& c : kovdorv::METHOD_CHOICES) keywords.insert("METHOD=" + std::string(c.spelling));
  for (const auto& c : kovdorv::SMETHOD_CHOICES) keywords.insert("SMETHOD=" + std::string(c.spelling));
  // The same step twice produces the same: a difference is the keyword's.
  ASSERT_EQ(produce("", kBody), produce("", kBody));
  for (const std::string& k : keywords) {
    SCOPED_TRACE(k);
    const auto it = variants().find(k);
    ASSERT_NE(it, variants().end()) << "no case for " << k;
    const Variant& v = it->second;
    const std::string body = v.body != nullptr ? v.body : kBody;
    if (kAcceptedWithoutEffect.count(k) != 0) EXPECT_EQ(produce(v.without, body), produce(v.with, body));
    else EXPECT_NE(produce(v.without, body), produce(v.with, body));
  }
}

// Each statement changes what the step produces, or is refused (or, where
// nothing reads it, changes nothing).
TEST_F(KeywordWalk, EveryStatementChangesTheOutputOrIsRefused) {
  for (const StatementVariant& s : kStatements) {
    SCOPED_TRACE(s.name);
    const std::string body = std::string(kBody) + s.common;
    if (s.inert) EXPECT_EQ(produce("", body), produce("", body + s.statement));
    else EXPECT_NE(produce("", body), produce("", body + s.statement));
  }
}

}  // namespace

// An option that another one overrides is not silently dropped: the
// overridden request is named in a warning.
TEST_F(KeywordWalk, AnOverriddenOptionIsNamed) {
  const char* const kBoundBody = " parms a=1 b=0.1;\n bounds b < 0.2;\n model y = a*exp(b*x);\n";
  for (const char* option : {"flow", "print", "trace"}) {
    SCOPED_TRACE(option);
    const std::string with = produce(std::string("noitprint ") + option, kBoundBody);
    EXPECT_NE(produce("noitprint", kBoundBody), with);
    std::string name = option;
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(with.find(name + " with NOITPRINT has no effect"), std::string::npos) << with;
  }
}
