// Whole steps, one per message or request: each checks the message (its
// text, and the place in the program where it names one), the step's return
// code and what the listing then holds. Numbers are checked against the
// closed form of y = b*x (b = Sxy/Sxx, var b = s2/Sxx).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/abi/nlp_solver_ext.h"
#include "module/proc/derivative_check.h"
#include "platform/ext/nlp_solver.h"
#include "platform/runtime/step_test_support.h"

namespace {

using kovdorv::testing::kLine;
using kovdorv::testing::line_fit;
using kovdorv::testing::StepCase;
using kovdorv::testing::StepRunResult;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }
double num(const std::string& s) { return s == "." || s.empty() ? NAN : std::stod(s); }

class StepMessages : public kovdorv::testing::StepTest {
 protected:
  // The value of `parameter` in the FINAL row of OUTEST=est.
  double final_value(const std::string& parameter) {
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "FINAL") return num(row[parameter]);
    return NAN;
  }
};

// A request whose analysis is not built ends the step before any BY group,
// naming the request; nothing is printed.
TEST_F(StepMessages, UnbuiltRequestsAreRefusedByName) {
  struct Refused {
    const char* request;
    const char* step;
  };
  // Every request of the procedure is built today; one that is parsed before
  // its analysis exists gets a case here.
  const std::vector<Refused> cases = {};
  for (const Refused& c : cases) {
    const std::string message = std::string(c.request) + " is not available yet; the step is not run.";
    check({c.request, kLine, c.step, 1012, {message.c_str()}, {}, {"Parameter Estimates", "Iteration History"}});
  }
}

// Options kept for compatibility are accepted without a word (TAU=, RHO=,
// SE, EFORMAT, and NTHREADS= where no refit runs); DEBUG and DEBUGD are named
// in a warning. Either way the fit is the one without them.
TEST_F(StepMessages, CompatibilityOptionsChangeNothing) {
  const struct {
    const char* option;
    const char* warning;  // null: accepted silently
  } cases[] = {{"tau=2", nullptr},
               {"rho=0.5", nullptr},
               {"se", nullptr},
               {"eformat", nullptr},
               {"nthreads=1", nullptr},
               {"debug", "DEBUG has no effect in this procedure; it is ignored."},
               {"debugd", "DEBUGD has no effect in this procedure; it is ignored."}};
  for (const auto& c : cases) {
    const std::string step =
        std::string("proc dorv data=d outest=est ") + c.option + ";\n parms b=1;\n model y = b*x;\nrun;\n";
    if (c.warning != nullptr) {
      check({c.option, kLine, step.c_str(), 4, {c.warning}, {"Parameter Estimates"}, {}});
    } else {
      check({c.option, kLine, step.c_str(), 0, {}, {"Parameter Estimates"}, {}, {"WARNING", "has no effect"}});
    }
    EXPECT_NEAR(final_value("b"), line_fit().b, 1e-9) << c.option;
  }
}

// Names the program reads that nothing gives a value, and the names shared
// by a parameter or a special variable and the data set.
TEST_F(StepMessages, ProgramVariablesAgainstTheData) {
  const StepCase cases[] = {
      {"misspelt variable: named with its line and column",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*xx;\nrun;\n",
       1012,
       {"xx at line 3, column 14 is neither a variable of the input data set nor given a value by the program."},
       {},
       {"Parameter Estimates"}},
      {"misspelt variable in an assignment",
       kLine,
       "proc dorv data=d;\n parms b=1;\n  z = b * xz + 1;\n model y = z;\nrun;\n",
       1012,
       {"xz at line 3, column 11 is neither"},
       {},
       {"Parameter Estimates"}},
      {"dependent variable in neither the data nor the program",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model w = b*x;\nrun;\n",
       1012,
       {"The dependent variable is neither in the input data set nor computed by the program.",
        "w at line 3, column 8 is neither"},
       {},
       {"Parameter Estimates", "No starting point"}},
      {"a special variable in the data",
       "x,y,_SSE_\n1,2.1,0\n2,3.9,0\n3,6.2,0\n4,7.9,0\n5,10.2,0\n",
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\nrun;\n",
       4,
       {"_SSE_ is both a special variable and a variable of the input data set."},
       {"Parameter Estimates"},
       {}},
      {"_N_ in the data is no conflict",
       "x,y,_N_\n1,2.1,0\n2,3.9,0\n3,6.2,0\n4,7.9,0\n5,10.2,0\n",
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\nrun;\n",
       0,
       {},
       {"Parameter Estimates"},
       {}},
  };
  for (const StepCase& c : cases) check(c);
}

// A parameter that is also a data set variable keeps its own value: the fit
// is that of the data without it (not b = the data's b at each observation).
TEST_F(StepMessages, ParameterNamedLikeADataVariableIsStillEstimated) {
  check({"parameter in the data",
         "x,y,b\n1,2.1,7\n2,3.9,7\n3,6.2,7\n4,7.9,7\n5,10.2,7\n",
         "proc dorv data=d outest=est;\n parms b=1;\n model y = b*x;\nrun;\n",
         4,
         {"Parameter b is also a variable of the input data set; the data set's values are not read into it."},
         {"Parameter Estimates"},
         {}});
  EXPECT_NEAR(final_value("b"), line_fit().b, 1e-9);
}

// Parameters and their derivatives: DER. statements left out, a parameter
// the model does not use (dropped), one the program assigns.
TEST_F(StepMessages, ParametersAndDerivatives) {
  const StepCase cases[] = {
      {"no DER. statement: the derivative is generated",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\nrun;\n",
       0,
       {"No derivative was given for DER.b; it is generated from the model program."},
       {"Parameter Estimates"},
       {}},
      {"a DER. statement: nothing to say",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n der.b = x;\nrun;\n",
       0,
       {},
       {"Parameter Estimates"},
       {}},
      {"a parameter the model does not use is dropped",
       kLine,
       "proc dorv data=d outest=est;\n parms b=1 c=2;\n model y = b*x;\nrun;\n",
       4,
       {"The model does not depend on parameter c; it is dropped."},
       {"Parameter Estimates"},
       {}},
      {"no parameter left",
       kLine,
       "proc dorv data=d;\n parms c=2;\n model y = 2*x;\nrun;\n",
       1012,
       {"The model does not depend on parameter c; it is dropped.", "No parameter is left to estimate."},
       {},
       {"Parameter Estimates"}},
      {"a parameter the program assigns",
       kLine,
       "proc dorv data=d;\n parms b=1 c=0;\n c = c + 0;\n model y = b*x + c;\nrun;\n",
       4,
       {"Parameter c is assigned a value by the program."},
       {},
       {}},
  };
  for (const StepCase& c : cases) check(c);
  StepRunResult r = run("proc dorv data=d;\n parms b=1;\n model y = b*x;\n der.b = x;\nrun;\n");
  EXPECT_FALSE(has(r.log, "No derivative was given")) << r.log;
  // The dropped parameter is not estimated; the other is fitted alone.
  run("proc dorv data=d outest=est;\n parms b=1 c=2;\n model y = b*x;\nrun;\n");
  EXPECT_NEAR(final_value("b"), line_fit().b, 1e-9);
}

// CHECKDER compares the DER. statements with the compiler's derivatives at
// the start; the fit uses the compiler's, so a wrong DER. statement no
// longer gives a wrong standard error.
TEST_F(StepMessages, CheckderNamesAWrongDerivativeAndFitsWithTheRightOne) {
  const StepCase cases[] = {
      {"right derivative",
       kLine,
       "proc dorv data=d checkder;\n parms b=1;\n model y = b*x;\n der.b = x;\nrun;\n",
       0,
       {"CHECKDER: the DER. statements agree with the derivatives of the model at 5 observations."},
       {"Parameter Estimates"},
       {}},
      {"wrong derivative",
       kLine,
       "proc dorv data=d checkder outest=est;\n parms b=1;\n model y = b*x;\n der.b = 2*x;\nrun;\n",
       4,
       {"CHECKDER: DER.b is 2 at observation 1, but the derivative of the model is 1."},
       {"Parameter Estimates"},
       {}},
      {"a derivative missing: no check",
       kLine,
       "proc dorv data=d checkder;\n parms a=0 b=1;\n model y = a + b*x;\n der.b = x;\nrun;\n",
       0,
       {},
       {"Parameter Estimates"},
       {},
       {"CHECKDER", "WARNING"}},
  };
  for (const StepCase& c : cases) check(c);
  // With the wrong DER. statement and CHECKDER the fit is the closed form's.
  run("proc dorv data=d checkder outest=est;\n parms b=1;\n model y = b*x;\n der.b = 2*x;\nrun;\n");
  double covb = NAN;
  for (auto& row : read_csv("est"))
    if (row["_TYPE_"] == "COVB") covb = num(row["b"]);
  EXPECT_NEAR(final_value("b"), line_fit().b, 1e-9);
  EXPECT_NEAR(std::sqrt(covb), line_fit().se, 1e-9);
}

// CHECKDER where a parameter has no DER. statement: no check, and the fit
// takes the compiler's derivatives up to that parameter and the DER.
// statements from there on. y = a + b*x with DER.b = 2*x (twice the true
// derivative) reaches the same estimates, but the variance of b from the wrong
// derivative is a quarter of the right one: with b before a the wrong
// statement is not used, with b after a it is, as without CHECKDER.
TEST_F(StepMessages, CheckderWithoutEveryDerivativeTakesTheCompilersUpToTheFirstMissing) {
  write("d.csv", kLine);
  const auto variance_of_b = [this](const char* options, const char* parms, const char* derivative) {
    const StepRunResult r = run(std::string("proc dorv data=d outest=est ") + options + ";\n parms " + parms +
                                ";\n model y = a + b*x;\n" + derivative + "run;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    EXPECT_FALSE(has(r.log, "CHECKDER")) << r.log;
    for (auto& row : read_csv("est"))
      if (row["_TYPE_"] == "COVB" && row["_NAME_"] == "b") return num(row["b"]);
    return double{NAN};
  };
  const double right = variance_of_b("", "a=0 b=1", "");
  const double wrong = variance_of_b("", "a=0 b=1", " der.b = 2*x;\n");
  ASSERT_NEAR(wrong, right / 4, 1e-9 * right);
  EXPECT_NEAR(variance_of_b("checkder", "b=1 a=0", " der.b = 2*x;\n"), right, 1e-9 * right);
  EXPECT_NEAR(variance_of_b("checkder", "a=0 b=1", " der.b = 2*x;\n"), wrong, 1e-9 * right);
}

TEST(DerivativeCheck, AgreementIsRelativeWithAFloorNearZero) {
  const struct {
    double given, generated;
    bool agree;
  } cases[] = {{1.0, 1.0, true},   {1.0, 1.0 + 1e-9, true}, {1.0, 1.001, false}, {1e20, 1.00000001e20, true},
               {0.0, 1e-13, true}, {0.0, 1e-6, false},      {-2.0, 2.0, false}};
  for (const auto& c : cases)
    EXPECT_EQ(kovdorv::derivatives_agree(c.given, c.generated), c.agree) << c.given << " " << c.generated;
}

// NOHALVE takes the full step even where the objective rises: from b = -1
// the first Gauss-Newton step of y = exp(b*x) overshoots (to b near 5), and
// the history shows the larger sum of squares; with halving every
// iteration lowers it. Both end at the same estimate.
TEST_F(StepMessages, NohalveTakesStepsThatRaiseTheObjective) {
  write("d.csv", "x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n");
  auto rises = [this](const char* option) {
    StepRunResult r =
        run(std::string("proc dorv data=d outest=est ") + option + ";\n parms b=-1;\n model y = exp(b*x);\nrun;\n");
    EXPECT_EQ(r.rc, 0) << r.log;
    double previous = INFINITY;
    bool rose = false;
    for (auto& row : read_csv("est")) {
      if (row["_TYPE_"] != "ITER") continue;
      const double sse = num(row["_SSE_"]);
      rose = rose || sse > previous;
      previous = sse;
    }
    return rose;
  };
  EXPECT_FALSE(rises(""));
  const double halved = final_value("b");
  EXPECT_TRUE(rises("nohalve"));
  EXPECT_NEAR(final_value("b"), halved, 1e-6);
}

// Options the driver checks or corrects, each with its message.
TEST_F(StepMessages, OptionsCorrectedWithAMessage) {
  const StepCase cases[] = {
      {"MAXSUBIT=0 with MARQUARDT",
       kLine,
       "proc dorv data=d method=marquardt maxsubit=0;\n parms b=1;\n model y = b*x;\nrun;\n",
       0,
       {"MAXSUBIT=0 is not allowed with METHOD=MARQUARDT; 30 is used."},
       {"Parameter Estimates"},
       {}},
      // A value brought in, a seed replaced, a second OUTPUT level: each
      // named in a note, the step's code untouched.
      {"NTHREADS= below 1",
       kLine,
       "proc dorv data=d nthreads=0;\n parms b=1;\n model y = b*x;\nrun;\n",
       0,
       {"NOTE: NTHREADS= must be at least 1; 1 is used."},
       {},
       {},
       {"WARNING"}},
      {"FORMAT switches off PROFILE and BOOTSTRAP",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n format x 8.2;\n profile b / profdata=pd;\n"
       " bootstrap / nsamples=10;\nrun;\n",
       4,
       {"BOOTSTRAP and PROFILE do not run with a FORMAT statement."},
       {"Parameter Estimates"},
       {"Bootstrap"}},
      {"NTHREADS= above the processors",
       kLine,
       "proc dorv data=d nthreads=100000;\n parms b=1;\n model y = b*x;\nrun;\n",
       0,
       {"NOTE: NTHREADS= exceeds the number of processors; the processor count is used."},
       {},
       {},
       {"WARNING"}},
      {"two OUTPUT statements with different ALPHA=: the first stands",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n output out=o1 p=p / alpha=0.1;\n"
       " output out=o2 p=p / alpha=0.2;\nrun;\n",
       0,
       {"NOTE: OUTPUT statements give different ALPHA= values; 0.1 is used and 0.2 is ignored."},
       {"Parameter Estimates"},
       {},
       {"WARNING"}},
      {"SEED= negative",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n bootstrap / nsamples=10 seed=-5;\nrun;\n",
       0,
       {"NOTE: SEED= must not be negative; an automatic seed is used."},
       {"Parameter Estimates"},
       {},
       {"WARNING"}},
      {"SEED= too large",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n bootstrap / nsamples=10 seed=3e9;\nrun;\n",
       0,
       {"NOTE: SEED= must be below 2147483647; an automatic seed is used."},
       {"Parameter Estimates"},
       {},
       {"WARNING"}},
      {"PDATA= rows of a PARMS parameter are left out with a note",
       kLine,
       "proc dorv data=d;\n parms b=1 / pdata=st;\n model y = b*x;\nrun;\n",
       0,
       {"NOTE: PDATA= rows for parameter b are ignored: it has PARMS values."},
       {"Parameter Estimates"},
       {}},
      // Counts are whole numbers: a fraction is cut off without a word.
      {"BEST=, MAXITER= and MAXSUBIT= with a fraction",
       kLine,
       "proc dorv data=d best=2.5 maxiter=10.5 maxsubit=3.7;\n parms b=1 2 3;\n model y = b*x;\nrun;\n",
       0,
       {},
       {"Parameter Estimates"},
       {},
       {"WARNING", "whole number"}},
      // DF= of a test that is not positive leaves it without p-values and
      // limits, without a word.
      {"DF= of ESTIMATE and CONTRAST not positive",
       kLine,
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\n estimate 'twice' 2*b / df=-3;\n"
       " contrast 'none' b / df=0;\nrun;\n",
       0,
       {},
       {"Additional Estimates", "Contrasts"},
       {},
       {"WARNING", "DF="}},
  };
  write("st.csv", "Parameter,Estimate\nb,5\n");
  for (const StepCase& c : cases) check(c);
  // With PROFILE or BOOTSTRAP, where the option counts, a value brought in is
  // a note too, and the refits run on the threads it says.
  const StepCase refits[] = {
      {"NTHREADS=0 with PROFILE",
       kLine,
       "proc dorv data=d nthreads=0;\n parms b=1;\n model y = b*x;\n profile b / profdata=pd;\nrun;\n",
       0,
       {"NTHREADS= must be at least 1; 1 is used."},
       {"Parameter Estimates"},
       {}},
      {"NTHREADS=1000 with BOOTSTRAP",
       kLine,
       "proc dorv data=d nthreads=1000;\n parms b=1;\n model y = b*x;\n bootstrap / seed=1 bootdata=bd;\nrun;\n",
       0,
       {"NTHREADS= exceeds the number of processors; the processor count is used."},
       {"Parameter Estimates"},
       {}},
  };
  for (const StepCase& c : refits) {
    const StepRunResult r = check(c);
    EXPECT_FALSE(has(r.log, "could not be built")) << r.log;
  }
  EXPECT_EQ(read_csv("bd").size(), 1000u);
  EXPECT_FALSE(read_csv("pd").empty());
  // A program whose RETAIN variables carry values from one observation to
  // the next refits on one thread: NTHREADS= above 1 is then taken without a
  // message, also above the processors, with refits and without.
  for (const char* request : {"", " profile b / profdata=pr;\n"}) {
    const std::string step = std::string(
                                 "proc dorv data=d nthreads=100000;\n parms b=1;\n retain k 0;\n k = k + 1;\n"
                                 " model y = b*x;\n") +
                             request + "run;\n";
    check({"NTHREADS= with RETAIN", kLine, step.c_str(), 0, {}, {"Parameter Estimates"}, {}, {"NTHREADS="}});
  }
  EXPECT_FALSE(read_csv("pr").empty());
}

// A step that estimated nothing fails (1012) with a last message that holds
// for its cause: a data set without observations, or groups that each ended
// for the reason their own messages gave (a grid refused for its size, a
// STOP in the fit), never a claim that the data had no usable observation.
TEST_F(StepMessages, NothingEstimatedSaysWhatHappened) {
  const char* const each = "ERROR: Nothing was estimated: no BY group could be fitted (the messages above say why).";
  const StepCase cases[] = {
      {"no observations",
       "x,y\n",
       "proc dorv data=d;\n parms b=1;\n model y = b*x;\nrun;\n",
       1012,
       {"ERROR: Nothing was estimated: the input data set has no observations."},
       {},
       {},
       {each}},
      {"a grid refused for its size",
       "g,x,y\n1,1,2\n1,2,4\n2,1,3\n2,2,6\n",
       "proc dorv data=d;\n parms a=1 to 100000 b=1 to 100000;\n model y = a + b*x;\n by g;\nrun;\n",
       1012,
       {"The grid of starting values has 10000000000 points", each},
       {},
       {},
       {"usable observation"}},
      {"a STOP in every group's fit",
       "g,x,y\n1,1,2\n1,2,4.1\n1,3,5.9\n2,1,3\n2,2,6.1\n2,3,8.8\n",
       "proc dorv data=d;\n parms b=1;\n if _iter_ = 1 then stop;\n model y = b*x;\n by g;\nrun;\n",
       1012,
       {"STOP", each},
       {},
       {},
       {"usable observation"}},
  };
  for (const StepCase& c : cases) check(c);
}

// Title lines 2 and 3 name the dependent variable and the method.
TEST_F(StepMessages, TitlesNameTheDependentVariableAndTheMethod) {
  const struct {
    const char* method;
    const char* title;
  } cases[] = {{"gauss", "Method: Gauss-Newton"},
               {"marquardt", "Method: Levenberg-Marquardt"},
               {"gradient", "Method: Gradient"},
               {"newton", "Method: Newton"}};
  for (const auto& c : cases) {
    const std::string step =
        std::string("proc dorv data=d method=") + c.method + ";\n parms b=1;\n model y = b*x;\nrun;\n";
    check({c.method, kLine, step.c_str(), 0, {}, {"Dependent variable y", c.title}, {}});
  }
}

// Program failures at single observations: notes in the listing and the
// log, with the observation's number, and the summary of the pass.
TEST_F(StepMessages, ExecutionErrorsAreNotedInTheListing) {
  check({"log of a negative number",
         "x,y\n1,0.1\n2,1.4\n-3,0\n4,2.7\n5,3.3\n",
         "proc dorv data=d;\n parms b=1;\n model y = b*log(x);\nrun;\n",
         0,
         {"The program failed at observation 3.", "Model program errors in this pass: 1 time at line 3"},
         {"The program failed at observation 3."},
         {}});
}

// An observation whose weight is too large for the sums is left out with a
// warning naming it (return code 4); one merely far heavier than the others
// is used without a word.
TEST_F(StepMessages, ObservationsBeyondTheSumsAreNamed) {
  const char* const warning = "Observation 3 is not used: its weight or its values, weighted, are too large";
  const char* const step = "proc dorv data=d;\n parms b=1;\n model y = b*x;\n _weight_ = w;\nrun;\n";
  const StepCase cases[] = {
      {"weight 1e160", "x,y,w\n1,2.1,1\n2,3.9,1\n3,6.2,1e160\n4,7.9,1\n5,10.2,1\n", step, 4, {warning}, {warning}, {}},
      {"weight 1e13",
       "x,y,w\n1,2.1,1\n2,3.9,1\n3,6.2,1e13\n4,7.9,1\n5,10.2,1\n",
       step,
       0,
       {},
       {},
       {warning},
       {warning}},
  };
  for (const StepCase& c : cases) check(c);
}

// The model's sum of squares below 0 and a rank below the number of
// parameters are said in the log also when nothing is printed.
TEST_F(StepMessages, RankAndModelSumOfSquaresMessagesSurviveNoprint) {
  check({"aliased parameters under NOPRINT",
         kLine,
         "proc dorv data=d noprint;\n parms a=1 b=1;\n model y = (a+b)*x;\nrun;\n",
         4,
         {"The estimates are not unique: the rank of the cross-product matrix is below the number of parameters."},
         {},
         {"Parameter Estimates"}});
}

// The GENERIC system option shows the estimation summary's measures below
// 1e-8 as 0; without it they keep their values. An exponential fit to
// CONVERGE=1e-7 ends with PPC and the objective change far below 1e-8.
TEST_F(StepMessages, GenericShowsTinyMeasuresAsZero) {
  write("d.csv", "x,y\n0,1.02\n1,1.33\n2,1.85\n3,2.43\n4,3.35\n");
  const char* step = "proc dorv data=d converge=1e-7;\n parms a=1 b=0.3;\n model y = a*exp(b*x);\nrun;\n";
  auto value_of = [](const std::string& listing, const std::string& label) {
    for (size_t line = 0; line < listing.size();) {
      const size_t end = listing.find('\n', line);
      const std::string text = listing.substr(line, end - line);
      const size_t start = text.find_first_not_of(' ');
      if (start != std::string::npos && text.compare(start, label.size() + 1, label + " ") == 0)
        return text.substr(text.find_last_of(' ') + 1);
      if (end == std::string::npos) break;
      line = end + 1;
    }
    return std::string();
  };
  prepare_ = [](kov::Runtime& rt) { rt.host().options().set("GENERIC"); };
  StepRunResult generic = run(step);
  prepare_ = nullptr;
  StepRunResult plain = run(step);
  ASSERT_EQ(generic.rc, 0) << generic.log;
  for (const char* measure : {"PPC", "Object"}) {
    EXPECT_EQ(value_of(generic.listing, measure), "0") << generic.listing;
    EXPECT_NE(value_of(plain.listing, measure), "0") << plain.listing;
  }
  // The objective is not tiny: shown alike.
  EXPECT_EQ(value_of(generic.listing, "Objective"), value_of(plain.listing, "Objective"));
}

// A data set not sorted by the BY variables: the step fails with 1012.
TEST_F(StepMessages, UnsortedByGroupsFailTheStep) {
  check({"unsorted BY",
         "g,x,y\n2,1,2\n2,2,4\n1,1,3\n1,2,6\n",
         "proc dorv data=d;\n parms b=1;\n model y = b*x;\n by g;\nrun;\n",
         1012,
         {"is not sorted by the BY variables"},
         {},
         {}});
}

}  // namespace

// No memory for the list of ID variables (the set-up) or for the cells the
// OUTPUT= rows are written from: message 305/16 ends the step, and OUTEST=,
// made before without rows, makes no file (a note says so). The host counts any failed request of its
// pools as code 1016, the higher of the two.
TEST_F(StepMessages, MissingMemoryForIdOrOutputVariablesEndsTheStep) {
  const char kStep[] =
      "proc dorv data=d outest=est;\n parms b=1;\n model y = b*x;\n id x;\n output out=o p=pred;\nrun;\n";
  const char kMessage[] = "Memory for the ID or OUTPUT variables is not available";
  const struct {
    const char* name;
    std::size_t bytes;  // the request that fails
    bool outest_defined;
  } cases[] = {
      {"the ID list", sizeof(kovdorv::HostSymList), false},
      {"the OUTPUT= cells", sizeof(double) * 23, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "est.csv");
    std::filesystem::remove(dir_ / "o.csv");
    prepare_ = [&c](kov::Runtime& rt) { rt.host().main_pool()->pool.fail_next_request_of(c.bytes); };
    const StepRunResult r = check({c.name, kLine, kStep, 1016, {kMessage}, {}, {"Parameter Estimates"}});
    EXPECT_FALSE(has(r.log, "interrupted")) << r.log;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "o.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "est.csv"));
    EXPECT_EQ(has(r.log, "Data set est has no observations"), c.outest_defined) << r.log;
  }
  prepare_ = nullptr;
  // With the memory, the same step fits and writes both data sets.
  const StepRunResult r = check({"all memory", kLine, kStep, 0, {}, {"Parameter Estimates"}, {}});
  EXPECT_EQ(read_csv("o").size(), 5u);
  EXPECT_NEAR(final_value("b"), line_fit().b, 1e-9);
}

// The host's solver, except that every maximisation reports that it ran out
// of iterations after running as usual: the curvature measures are printed
// from where it stopped, each failure is named, and the step warns.
struct SolverThatGivesUp : kovdorv::SolverExtension {
  kovdorv::SolverExtension* real = nullptr;
  static inline kovdorv::NlpSolverMethods methods{};
  static inline int32_t (*real_solve)(kovdorv::NlpSolver*) = nullptr;
  SolverThatGivesUp() {
    real = static_cast<kovdorv::SolverExtension*>(kov::make_nlp_solver_extension());
    name = real->name;
    release = [](kovdorv::HostExtension* self) {
      auto* e = static_cast<SolverThatGivesUp*>(self);
      e->real->release(e->real);
      delete e;
    };
    create_solver = [](kovdorv::SolverExtension* self, int64_t zero) -> kovdorv::NlpSolver* {
      kovdorv::SolverExtension* r = static_cast<SolverThatGivesUp*>(self)->real;
      kovdorv::NlpSolver* s = r->create_solver(r, zero);
      if (s == nullptr) return nullptr;
      methods = *s->methods;
      real_solve = s->methods->solve;
      methods.solve = [](kovdorv::NlpSolver* solver) {
        real_solve(solver);
        return kovdorv::NLP_ERR_ITERATIONS;
      };
      s->methods = &methods;
      return s;
    };
  }
};

// A service of the host that cannot do what the step asked: the step goes on
// with what the service could do, and its warning raises the return code.
TEST_F(StepMessages, ServicesThatFallShortAreAWarning) {
  const char kCurvature[] = "proc dorv data=d dorvmeasures;\n parms b=1;\n model y = b*x;\nrun;\n";
  // The undisturbed steps: return code 0.
  check({"the solver converges", kLine, kCurvature, 0, {}, {"Max Intrinsic Curvature"}, {}});
  const char kBootstrap[] = "proc dorv data=d;\n parms b=1;\n model y = b*x;\n bootstrap / seed=1 bootdata=bd;\nrun;\n";
  check({"the generator asked for", kLine, kBootstrap, 0, {}, {"Parameter Estimates"}, {}});
  const std::vector<double> drawn = [this] {
    std::vector<double> b;
    for (auto& row : read_csv("bd")) b.push_back(num(row["b"]));
    return b;
  }();
  ASSERT_EQ(drawn.size(), 1000u);
  const struct {
    StepCase step;
    std::function<void(kov::Runtime&)> prepare;
  } cases[] = {
      {{"the curvature solver gives up",
        kLine,
        kCurvature,
        4,
        {"WARNING: The solver failed for the parameter-effects curvature.",
         "WARNING: The solver failed for the intrinsic curvature."},
        {"Max Intrinsic Curvature"},
        {}},
       [](kov::Runtime& rt) { rt.host().extensions().add("qzhept", [] { return new SolverThatGivesUp; }); }},
      {{"a generator that does not exist: the default one draws",
        kLine,
        kBootstrap,
        4,
        {"WARNING: Random-number generator 'NOSUCH' is unknown; MTHYBRID is used instead."},
        {"Parameter Estimates"},
        {}},
       [](kov::Runtime& rt) { rt.host().nv().set_text("OSENV.KOV_RNG_METHOD", "NOSUCH"); }},
      // The same with warnings kept out of the log: no warning, so no
      // warning's return code either.
      {{"a generator that does not exist, warnings not shown", kLine, kBootstrap, 0, {}, {"Parameter Estimates"}, {}},
       [](kov::Runtime& rt) {
         rt.host().nv().set_text("OSENV.KOV_RNG_METHOD", "NOSUCH");
         rt.host().nv().set_text("OSENV.KOV_RNG_MESSAGES", "ERROR");
       }},
  };
  for (const auto& c : cases) {
    prepare_ = c.prepare;
    check(c.step);
  }
  prepare_ = nullptr;
  // The default generator drew the same samples as when asked for by default.
  std::vector<double> fallback;
  for (auto& row : read_csv("bd")) fallback.push_back(num(row["b"]));
  EXPECT_EQ(fallback, drawn);
}
