/*
 * Feeds small step texts to the step parser and reads back the statement records, places, error
 * reports and tokens. Well-formed steps go through parse_ok, which records a failure with the
 * parser's own report when a text is refused; tables of cases pair an option text with a check of
 * the record it fills. Malformed steps are parsed directly and compared by rc, message and place.
 * The token tests point a ParserHandle at one statement or let run_statement_callbacks move it
 * along, and that callback reaches its log through the file-level pointer g_log, which must be set
 * before the run.
 */
#include "platform/lang/statement.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace kov::lang {
namespace {

using namespace kovdorv;

// EXPECT is used because ASSERT cannot stand in a function that returns a value. The step is
// returned even when the text was refused, so a caller goes on with whatever statements did parse.
ParsedStep parse_ok(const std::string& text) {
  ParsedStep s = parse_step(text, "t.kov");
  EXPECT_TRUE(s.ok()) << syntax_error_report(s);
  EXPECT_EQ(s.rc, 0);
  return s;
}

// The first node of the given kind.
template <class T>
const T& first_of(const ParsedStep& s) {
  // The result refers into the step, so the step has to outlive it.
  for (const StatementNode& n : s.nodes)
    if (const T* r = n.as<T>()) return *r;
  ADD_FAILURE() << "no such statement";
  // A reference must be returned even on failure. The static empty record outlives the call, and
  // the failure recorded above still fails the test.
  static T none{};
  return none;
}

// A missing number is held as a NaN, which is unequal to itself, so EXPECT_EQ cannot be used to
// look for one.
bool is_missing(double v) { return std::isnan(v); }

// ---- the procedure statement -------------------------------------------------

TEST(ProcOptionsTest, DefaultsWhenNothingIsGiven) {
  // Each option carries its default in value while given stays false, so code that needs to know
  // whether the user wrote the option has to ask given and not compare the value with the default.
  ParsedStep s = parse_ok("proc dorv;\nrun;\n");
  const ProcOptions* o = s.proc();
  ASSERT_NE(o, nullptr);
  EXPECT_FALSE(o->data.given);
  EXPECT_FALSE(o->outest.given);
  EXPECT_FALSE(o->alpha.given);
  EXPECT_EQ(o->alpha.value, 0.05);
  EXPECT_EQ(o->best.value, -1.0);
  EXPECT_EQ(o->method.word, "GAUSS");
  EXPECT_EQ(o->method.code, FitMethod::Gauss);
  EXPECT_EQ(o->maxiter.value, 100.0);
  EXPECT_EQ(o->maxsubit.value, 30.0);
  EXPECT_EQ(o->smethod.code, StepSearch::Halve);
  EXPECT_TRUE(is_missing(o->converge.value));
  EXPECT_TRUE(is_missing(o->converge_obj.value));
  EXPECT_TRUE(is_missing(o->converge_parm.value));
  // The default is pinned by its bit pattern, so a change in its last bit fails the test.
  EXPECT_EQ(std::bit_cast<uint64_t>(o->singular.value), 0x3D73880000000002ull);
  EXPECT_EQ(o->epsilon.value, 1e-8);
  EXPECT_EQ(o->df.value, -1.0);
  EXPECT_EQ(o->nthreads.value, 1.0);
  EXPECT_FALSE(o->sigsq.given);
  // Compared as bits because a missing value is a NaN, and == on doubles would fail even for an
  // identical pattern.
  EXPECT_EQ(std::bit_cast<uint64_t>(o->sigsq.value), 0xFFFFD10000000000ull);
  EXPECT_FALSE(o->plots.given);
  // One OR over the flags: a single flag that is on by default fails the line, though the failure
  // does not say which one.
  EXPECT_FALSE(o->noprint || o->noitprint || o->nohalve || o->g4 || o->save || o->checkder || o->hougaard ||
               o->uncorrected_df || o->total_ss || o->bias || o->dorvmeasures || o->ecov || o->ecorr || o->eder ||
               o->list_code || o->list_der || o->list || o->list_dep || o->xref || o->flow || o->print || o->trace);
  EXPECT_EQ(o->by_var_count(), 0);
  EXPECT_TRUE(o->id.empty());
}

// The text is set between "proc dorv " and ";", so it may hold several options; check then gets
// the options record of that step.
struct OptionCase {
  const char* options;
  std::function<void(const ProcOptions&)> check;
};

// Each case is parsed as a step of its own, so two spellings that fill the same field cannot hide
// each other. Some options set more than their own flag: print also sets flow, and trace sets both
// flow and print.
TEST(ProcOptionsTest, EveryOptionAndAlias) {
  const std::vector<OptionCase> cases = {
      {"data=work.growth outest=est",
       [](const ProcOptions& o) {
         EXPECT_TRUE(o.data.given);
         // A two-level name stays one string with its dot. In the next case a quoted name loses
         // its quotes and keeps its blank.
         EXPECT_EQ(o.data.name, "work.growth");
         EXPECT_EQ(o.outest.name, "est");
       }},
      {"data='my data.csv'", [](const ProcOptions& o) { EXPECT_EQ(o.data.name, "my data.csv"); }},
      {"alpha=0.1 best=3 sigsq=2.5 tau=1 rho=0.5 df=7",
       [](const ProcOptions& o) {
         EXPECT_TRUE(o.alpha.given);
         EXPECT_EQ(o.alpha.value, 0.1);
         EXPECT_EQ(o.best.value, 3.0);
         EXPECT_TRUE(o.sigsq.given);
         EXPECT_EQ(o.sigsq.value, 2.5);
         EXPECT_TRUE(o.tau.given && o.rho.given);
         EXPECT_EQ(o.df.value, 7.0);
       }},
      {"method=marquardt", [](const ProcOptions& o) { EXPECT_EQ(o.method.code, FitMethod::Marquardt); }},
      {"method=Newton", [](const ProcOptions& o) { EXPECT_EQ(o.method.code, FitMethod::Newton); }},
      {"method=gradient", [](const ProcOptions& o) { EXPECT_EQ(o.method.code, FitMethod::Gradient); }},
      {"method=dud",
       [](const ProcOptions& o) {
         EXPECT_EQ(o.method.code, FitMethod::Dud);
         // word holds the value in upper case whatever the user typed, and code holds the matching
         // enumerator.
         EXPECT_EQ(o.method.word, "DUD");
       }},
      {"method=gauss",
       [](const ProcOptions& o) {
         // GAUSS is also the default, so given is the sign here that the option was really read.
         EXPECT_TRUE(o.method.given);
         EXPECT_EQ(o.method.code, FitMethod::Gauss);
       }},
      {"maxiter=5", [](const ProcOptions& o) { EXPECT_EQ(o.maxiter.value, 5.0); }},
      {"iterations=6", [](const ProcOptions& o) { EXPECT_EQ(o.maxiter.value, 6.0); }},
      {"iter=7", [](const ProcOptions& o) { EXPECT_EQ(o.maxiter.value, 7.0); }},
      {"maxsubit=0",
       [](const ProcOptions& o) {
         // Zero is an accepted value for this option and must arrive as a given 0 instead of
         // falling back to the default of 30.
         EXPECT_TRUE(o.maxsubit.given);
         EXPECT_EQ(o.maxsubit.value, 0.0);
       }},
      {"step=4", [](const ProcOptions& o) { EXPECT_EQ(o.maxsubit.value, 4.0); }},
      {"maxsubiter=9", [](const ProcOptions& o) { EXPECT_EQ(o.maxsubit.value, 9.0); }},
      {"smethod=golden", [](const ProcOptions& o) { EXPECT_EQ(o.smethod.code, StepSearch::Golden); }},
      {"search=cubic", [](const ProcOptions& o) { EXPECT_EQ(o.smethod.code, StepSearch::Cubic); }},
      {"searchmethod=armgold", [](const ProcOptions& o) { EXPECT_EQ(o.smethod.code, StepSearch::ArmijoGolden); }},
      {"smethod=quad", [](const ProcOptions& o) { EXPECT_EQ(o.smethod.code, StepSearch::Quadratic); }},
      {"smethod=halve", [](const ProcOptions& o) { EXPECT_EQ(o.smethod.code, StepSearch::Halve); }},
      {"converge=1e-7 convergeparm=1e-4",
       [](const ProcOptions& o) {
         EXPECT_EQ(o.converge.value, 1e-7);
         EXPECT_EQ(o.converge_parm.value, 1e-4);
         // The three convergence options are independent: giving CONVERGE= and CONVERGEPARM=
         // leaves CONVERGEOBJ= not given.
         EXPECT_FALSE(o.converge_obj.given);
       }},
      {"convergence=1e-6 convergeobj=1e-8 convergeparms=1e-3",
       [](const ProcOptions& o) {
         // The longer spellings fill the same fields as CONVERGE= and CONVERGEPARM= in the case
         // before.
         EXPECT_EQ(o.converge.value, 1e-6);
         EXPECT_EQ(o.converge_obj.value, 1e-8);
         EXPECT_EQ(o.converge_parm.value, 1e-3);
       }},
      {"singular=1e-10 epsilon=0",
       [](const ProcOptions& o) {
         EXPECT_EQ(o.singular.value, 1e-10);
         EXPECT_TRUE(o.epsilon.given);
         // EPSILON= accepts 0, whereas SINGULAR=0 is refused in the table of malformed steps.
         EXPECT_EQ(o.epsilon.value, 0.0);
       }},
      {"nthreads=4", [](const ProcOptions& o) { EXPECT_EQ(o.nthreads.value, 4.0); }},
      {"noprint noitprint nohalve save checkder totalss ecov ecorr eder xref se eformat",
       [](const ProcOptions& o) {
         EXPECT_TRUE(o.noprint && o.noitprint && o.nohalve && o.save && o.checkder && o.total_ss && o.ecov && o.ecorr &&
                     o.eder && o.xref && o.se && o.eformat);
       }},
      {"nohalf", [](const ProcOptions& o) { EXPECT_TRUE(o.nohalve); }},
      {"g4", [](const ProcOptions& o) { EXPECT_TRUE(o.g4); }},
      {"mp", [](const ProcOptions& o) { EXPECT_TRUE(o.g4); }},
      {"g4singular", [](const ProcOptions& o) { EXPECT_TRUE(o.g4); }},
      {"hougaard", [](const ProcOptions& o) { EXPECT_TRUE(o.hougaard); }},
      {"houg", [](const ProcOptions& o) { EXPECT_TRUE(o.hougaard); }},
      {"skew", [](const ProcOptions& o) { EXPECT_TRUE(o.hougaard); }},
      {"uncorrecteddf", [](const ProcOptions& o) { EXPECT_TRUE(o.uncorrected_df); }},
      {"nodf", [](const ProcOptions& o) { EXPECT_TRUE(o.uncorrected_df); }},
      {"bias", [](const ProcOptions& o) { EXPECT_TRUE(o.bias); }},
      {"boxsbias", [](const ProcOptions& o) { EXPECT_TRUE(o.bias); }},
      {"dorvmeasures", [](const ProcOptions& o) { EXPECT_TRUE(o.dorvmeasures); }},
      {"nonlinearity", [](const ProcOptions& o) { EXPECT_TRUE(o.dorvmeasures); }},
      {"listcode listder",
       [](const ProcOptions& o) {
         EXPECT_TRUE(o.list_code && o.list_der);
         // The two listing options are separate from LIST and LISTDEP; neither may switch those
         // on.
         EXPECT_FALSE(o.list || o.list_dep);
       }},
      {"list listdep", [](const ProcOptions& o) { EXPECT_TRUE(o.list && o.list_dep); }},
      {"lst", [](const ProcOptions& o) { EXPECT_TRUE(o.list); }},
      {"listall",
       [](const ProcOptions& o) {
         // LISTALL sets its own flag and the four listing flags, so later code can test the single
         // flags without looking at list_all. XREF is not among them.
         EXPECT_TRUE(o.list_all && o.list && o.list_code && o.list_dep && o.list_der);
         EXPECT_FALSE(o.xref);
       }},
      {"flow", [](const ProcOptions& o) { EXPECT_TRUE(o.flow && !o.print && !o.trace); }},
      {"print", [](const ProcOptions& o) { EXPECT_TRUE(o.flow && o.print && !o.trace); }},
      {"trace", [](const ProcOptions& o) { EXPECT_TRUE(o.flow && o.print && o.trace); }},
      {"debug debugd", [](const ProcOptions& o) { EXPECT_TRUE(o.debug && o.debug_d); }},
      {"ALPHA = 0.2  Method = Marquardt",
       [](const ProcOptions& o) {
         // Option names and values are read without regard to case, and blanks may stand around
         // the '='.
         EXPECT_EQ(o.alpha.value, 0.2);
         EXPECT_EQ(o.method.code, FitMethod::Marquardt);
       }},
  };
  for (const OptionCase& c : cases) {
    // Puts the option text into a failure message, since one loop runs the whole table.
    SCOPED_TRACE(c.options);
    ParsedStep s = parse_ok(std::string("proc dorv ") + c.options + ";\nrun;\n");
    // Ends the test at once if there is no options record, because the check on the next line
    // dereferences it.
    ASSERT_NE(s.proc(), nullptr);
    c.check(*s.proc());
  }
}

TEST(ProcOptionsTest, AStepMayStartWithoutProcAndEndWithoutRun) {
  ParsedStep s = parse_ok("dorv data=d;\nmodel y = a;");
  // PROC may be left out, and no RUN node is made up for a step that has none: the list holds just
  // the DORV and MODEL statements.
  ASSERT_EQ(s.nodes.size(), 2u);
  EXPECT_EQ(s.nodes[0].keyword, "DORV");
  EXPECT_EQ(s.nodes[1].kind, StatementKind::Model);
}

TEST(ProcOptionsTest, ByAndIdStatementsAreMergedIntoTheProcedureOptions) {
  ParsedStep s = parse_ok("proc dorv;\n id a b;\n by descending g h notsorted;\n id c;\nrun;");
  const ProcOptions& o = *s.proc();
  // NOTSORTED applies to the whole BY list and is not counted as a variable, so g and h make two.
  ASSERT_EQ(o.by_var_count(), 2);
  EXPECT_EQ(o.by[0].name.name, "g");
  // DESCENDING reaches the next variable and no further: g has it, h does not.
  EXPECT_TRUE(o.by[0].descending);
  EXPECT_FALSE(o.by[1].descending);
  EXPECT_TRUE(o.by_notsorted);
  // The two ID statements are appended in order, giving a, b, c; a second BY statement would be an
  // error.
  ASSERT_EQ(o.id.count(), 3);
  EXPECT_EQ(o.id.names[2].name, "c");
  EXPECT_EQ(o.id.names[2].place.line, 4);
}

// ---- PLOTS --------------------------------------------------------------------

struct PlotsCase {
  // Has to be one whole PLOTS option, since it is put between NOPRINT and NOITPRINT in the
  // procedure statement.
  const char* text;
  std::function<void(const PlotsOption&)> check;
};

// Options in parentheses directly after PLOTS are global and land in the PlotsOption itself; those
// after a request land in that request's record. The cases check that neither level leaks into the
// other.
TEST(PlotsOptionTest, GlobalOptionsRequestsAndTheirOptions) {
  const std::vector<PlotsCase> cases = {
      {"plots",
       [](const PlotsOption& p) {
         EXPECT_TRUE(p.given);
         // Bare PLOTS is given but names no request; requests_given is what tells it from
         // PLOTS=FIT.
         EXPECT_FALSE(p.requests_given || p.stats.given || p.diagnostics.named || p.fit.named);
       }},
      {"plot=fit", [](const PlotsOption& p) { EXPECT_TRUE(p.given && p.fit.named && !p.residuals.named); }},
      {"plots(stats=none)=fit",
       [](const PlotsOption& p) {
         // The parentheses stand before the '=', so the statistics setting belongs to the global
         // level.
         EXPECT_TRUE(p.stats.given && p.stats.none);
         EXPECT_TRUE(p.requests_given && p.fit.named);
       }},
      {"plots=fit(stats=(maxincurv))",
       [](const PlotsOption& p) {
         // The mirror of the case before: written inside FIT's parentheses, the list belongs to
         // FIT and the global one stays untouched.
         EXPECT_FALSE(p.stats.given);
         EXPECT_TRUE(p.fit.stats.list_given && p.fit.stats.maxincurv);
         // Naming one statistic selects that one alone; a list does not start from the defaults
         // unless it says DEFAULT.
         EXPECT_FALSE(p.fit.stats.nobs || p.fit.stats.list_default);
       }},
      {"plots=fit(stats=(default rmsincurv))",
       [](const PlotsOption& p) {
         // DEFAULT inside a list is kept as a flag next to the extra names and is not expanded
         // into single statistics, as var staying false shows. Written without parentheses it sets
         // default_word and leaves list_given off.
         EXPECT_TRUE(p.fit.stats.list_default && p.fit.stats.rmsincurv);
         EXPECT_FALSE(p.fit.stats.var);
       }},
      {"plots=fit(stats=default)",
       [](const PlotsOption& p) { EXPECT_TRUE(p.fit.stats.default_word && !p.fit.stats.list_given); }},
      {"plots(stats=(nobs nparm mse var pvar maxincurv maxpecurv rmsincurv rmspecurv))",
       [](const PlotsOption& p) {
         const PlotStatsOption& s = p.stats;
         EXPECT_TRUE(s.nobs && s.nparm && s.mse && s.var && s.pvar && s.maxincurv && s.maxpecurv && s.rmsincurv &&
                     s.rmspecurv);
       }},
      {"plots(stats=all)", [](const PlotsOption& p) { EXPECT_TRUE(p.stats.all); }},
      {"plots=fit(obs=outlinegradient)",
       [](const PlotsOption& p) {
         EXPECT_EQ(p.fit.obs.word, "OUTLINEGRADIENT");
         // The value is stored in upper case, and given records that the user chose it.
         EXPECT_TRUE(p.fit.obs.given);
       }},
      {"plots=fit(observations=none)", [](const PlotsOption& p) { EXPECT_EQ(p.fit.obs.letter, 'N'); }},
      {"plots(unpack residualtype=projected)=(diagnosticspanel(leveragetype=jacobian labelobs unpackpanel "
       "residualtype=raw stats=(nobs)) residualplot(smooth residualtype=both) fitplot(nolimits contleg noclm))",
       [](const PlotsOption& p) {
         // UNPACK at the global level and UNPACKPANEL inside the diagnostics panel are two flags;
         // this text sets both.
         EXPECT_TRUE(p.unpack);
         EXPECT_EQ(p.residual_type.letter, 'P');
         // PROJECTED is stored in the short form PROJ, so code that compares word has to use that
         // form; letter gives the same choice in one character.
         EXPECT_EQ(p.residual_type.word, "PROJ");
         EXPECT_TRUE(p.diagnostics.named && p.diagnostics.label_obs && p.diagnostics.unpack);
         EXPECT_EQ(p.diagnostics.leverage_type.letter, 'J');
         // Three residual types are written in one option: projected globally, raw for the
         // diagnostics, both for the residual plot. The parser keeps each at its own level and
         // does not decide which one wins.
         EXPECT_EQ(p.diagnostics.residual_type.letter, 'R');
         EXPECT_TRUE(p.diagnostics.stats.nobs);
         EXPECT_TRUE(p.residuals.named && p.residuals.smooth);
         EXPECT_EQ(p.residuals.residual_type.letter, 'B');
         // NOLIMITS and NOCLM are given and NOCLI is not, so no_cli has to stay false: the parser
         // does not derive it from NOLIMITS.
         EXPECT_TRUE(p.fit.named && p.fit.no_limits && p.fit.contour_legend && p.fit.no_clm && !p.fit.no_cli);
       }},
      {"plots=(diagnostics(leveragetype=tangential) residuals fit(nocli))",
       [](const PlotsOption& p) {
         // DIAGNOSTICS, RESIDUALS and FIT are accepted as short names of the panel and plot
         // requests used in the case before.
         EXPECT_EQ(p.diagnostics.leverage_type.letter, 'T');
         EXPECT_TRUE(p.residuals.named && p.fit.no_cli);
       }},
      {"plots=none", [](const PlotsOption& p) { EXPECT_TRUE(p.none && !p.all); }},
      {"plots=all", [](const PlotsOption& p) { EXPECT_TRUE(p.all); }},
      {"plots=residualspanel(unpack)", [](const PlotsOption& p) { EXPECT_TRUE(p.residuals.unpack); }},
  };
  for (const PlotsCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The plain options on both sides show that the PLOTS text ends where it should: after bare
    // "plots", the following noitprint must be read as an option and not taken for a request.
    ParsedStep s = parse_ok(std::string("proc dorv noprint ") + c.text + " noitprint;\nrun;\n");
    ASSERT_NE(s.proc(), nullptr);
    EXPECT_TRUE(s.proc()->noprint && s.proc()->noitprint);
    c.check(s.proc()->plots);
  }
}

// ---- PARMS --------------------------------------------------------------------

TEST(ParmsTest, ValueListsRangesAndSharedNames) {
  // A group is one or more names, an '=', and the values up to the next name. The line therefore
  // makes seven groups: a, b, c, d, the pair e f, g and h.
  ParsedStep s = parse_ok(
      "proc dorv;\n parms a=1 b=0.5 to 2 by 0.5 c=1,2,3 d=1 2 3 e f = -1 to 1 g=0.1 to 0.5 by 0.1 h=3 to 1;\nrun;");
  const ParmsStatement& p = first_of<ParmsStatement>(s);
  ASSERT_EQ(p.groups.size(), 7u);
  EXPECT_EQ(p.groups[0].names[0].name, "a");
  EXPECT_EQ(p.groups[0].values, std::vector<double>({1}));
  // The range is expanded at parse time: from 0.5 to 2 in steps of 0.5 there are (2 - 0.5)/0.5 + 1
  // = 4 values.
  EXPECT_EQ(p.groups[1].values, std::vector<double>({0.5, 1.0, 1.5, 2.0}));
  // items keeps how the values were written, as a range here, while values holds the expanded
  // numbers.
  EXPECT_TRUE(p.groups[1].items[0].range);
  EXPECT_EQ(p.groups[2].values, std::vector<double>({1, 2, 3}));
  // Blanks separate values just as commas do, so groups c and d must come out equal.
  EXPECT_EQ(p.groups[3].values, std::vector<double>({1, 2, 3}));
  ASSERT_EQ(p.groups[4].names.size(), 2u);
  EXPECT_EQ(p.groups[4].names[1].name, "f");
  // Without BY the step is 1, so -1 TO 1 gives three values, shared by e and f. The minus sign
  // belongs to the number.
  EXPECT_EQ(p.groups[4].values, std::vector<double>({-1, 0, 1}));
  // 0.1 TO 0.5 BY 0.1 must not lose its last value to rounding.
  ASSERT_EQ(p.groups[5].values.size(), 5u);
  // The count above is checked exactly, but the value only closely, since 0.1 has no exact binary
  // form.
  EXPECT_NEAR(p.groups[5].values[4], 0.5, 1e-15);
  // A range that runs downwards without BY steps by -1. An explicit BY that points away from the
  // TO value is refused instead.
  EXPECT_EQ(p.groups[6].values, std::vector<double>({3, 2, 1}));
  EXPECT_FALSE(p.pdata.given);
  EXPECT_EQ(p.groups[0].names[0].place.line, 2);
  // Columns count from 1 and include the leading blank: " parms " fills columns 1 to 7, so a
  // stands in 8.
  EXPECT_EQ(p.groups[0].names[0].place.column, 8);
}

// A range gives at most 1,000,000 values (one more is refused, naming its
// count: MalformedStepTest).
TEST(ParmsTest, ARangeGivesAMillionValues) {
  ParsedStep s = parse_ok("proc dorv;\n parms a=1 to 1000000;\nrun;");
  const ParmsStatement& p = first_of<ParmsStatement>(s);
  // 1 TO 1000000 holds exactly the permitted count. Starting at 0 would give 1000001 values, which
  // the table of malformed steps shows refused.
  ASSERT_EQ(p.groups[0].values.size(), 1000000u);
  EXPECT_EQ(p.groups[0].values.back(), 1000000.0);
}

TEST(ParmsTest, NamesWithoutValuesAndPdata) {
  ParsedStep s = parse_ok("proc dorv;\n parameters a b = 1 c / pdata=start;\n parm d=1 / data=work.s2;\nrun;");
  const ParmsStatement& p = first_of<ParmsStatement>(s);
  EXPECT_EQ(s.nodes[1].keyword, "PARAMETERS");
  // a and b share the value 1 and form the first group; c has no '=' and forms the second.
  ASSERT_EQ(p.groups.size(), 2u);
  EXPECT_TRUE(p.groups[0].has_values);
  // A name without values is legal. Code that reads the groups has to look at has_values before it
  // takes a starting value from the list.
  EXPECT_FALSE(p.groups[1].has_values);
  EXPECT_EQ(p.groups[1].names[0].name, "c");
  EXPECT_TRUE(p.pdata.given);
  EXPECT_EQ(p.pdata.name, "start");
  // A second PARMS statement is a node of its own and is not merged into the first, unlike BY and
  // ID. DATA= after the '/' is another spelling of PDATA=.
  const ParmsStatement& q = *s.nodes[2].as<ParmsStatement>();
  // For this statement the keyword keeps the spelling used, in upper case, whereas BOOT and CONT
  // are handed on under the full statement name.
  EXPECT_EQ(s.nodes[2].keyword, "PARM");
  EXPECT_EQ(q.pdata.name, "work.s2");
  // PDATA= alone is enough for a PARMS statement; one with neither names nor PDATA= is an error.
  ParsedStep only = parse_ok("proc dorv;\n parms / pdata=p;\nrun;");
  EXPECT_TRUE(first_of<ParmsStatement>(only).groups.empty());
}

// ---- BOUNDS -------------------------------------------------------------------

TEST(BoundsTest, ChainsOperandsAndOperatorCodes) {
  ParsedStep s = parse_ok("proc dorv;\n bounds 0 <= a b <= 10, c > -1.5, d >= e, f < 1;\n bound 1 =< 2;\nrun;");
  const BoundsStatement& b = first_of<BoundsStatement>(s);
  ASSERT_EQ(b.chains.size(), 4u);
  const BoundChain& c0 = b.chains[0];
  // A chain stores its operands in one flat list, here 0, a, b, 10, and the groups say where each
  // comparison's right side begins.
  ASSERT_EQ(c0.operands.size(), 4u);
  EXPECT_TRUE(c0.operands[0].is_number);
  EXPECT_EQ(c0.operands[0].value, 0.0);
  EXPECT_EQ(c0.operands[1].name, "a");
  EXPECT_EQ(c0.operands[3].value, 10.0);
  ASSERT_EQ(c0.groups.size(), 2u);
  // start is the index of the first operand to the right of the operator. The first "<=" starts at
  // 1 (a), the second at 3 (10), so a and b, operands 1 and 2, lie between them and share both
  // limits.
  EXPECT_EQ(c0.groups[0].start, 1);
  EXPECT_EQ(c0.groups[0].op, BOUND_LE);
  EXPECT_EQ(c0.groups[1].start, 3);
  EXPECT_EQ(c0.groups[1].op, BOUND_LE);
  EXPECT_EQ(b.chains[1].groups[0].op, BOUND_GT);
  EXPECT_EQ(b.chains[1].operands[1].value, -1.5);
  // The sign is part of the number: value is -1.5 and name keeps the operand's text as written.
  EXPECT_EQ(b.chains[1].operands[1].name, "-1.5");
  EXPECT_EQ(b.chains[2].groups[0].op, BOUND_GE);
  // Both sides may be parameters, so a reader of the chain must look at is_number before using
  // value.
  EXPECT_FALSE(b.chains[2].operands[1].is_number);
  EXPECT_EQ(b.chains[3].groups[0].op, BOUND_LT);
  EXPECT_EQ(s.nodes[2].keyword, "BOUND");
  // "=<" gets the same code as "<=". A comparison of two numbers parses as well; judging it is not
  // the parser's work.
  EXPECT_EQ(s.nodes[2].as<BoundsStatement>()->chains[0].groups[0].op, BOUND_LE);
}

// ---- ESTIMATE and CONTRAST --------------------------------------------------------

TEST(EstimateContrastTest, LabelsExpressionsAndOptions) {
  ParsedStep s = parse_ok(
      "proc dorv;\n"
      " estimate 'half life' log(2)/b;\n"
      " estimate 'x' max(a, b) / alpha=0.1 df=5;\n"
      " estimate 'p' a*b/c;\n"
      " estimate 'two' a, b;\n"
      " contrast 'c' a-b, b - c / df=10;\n"
      " cont 'd' a;\n"
      "run;");
  // The pointers refer into s.nodes, so the step must stay in place while they are used.
  std::vector<const EstimateStatement*> est;
  std::vector<const ContrastStatement*> con;
  for (const StatementNode& n : s.nodes) {
    if (auto* e = n.as<EstimateStatement>()) est.push_back(e);
    if (auto* c = n.as<ContrastStatement>()) con.push_back(c);
  }
  ASSERT_EQ(est.size(), 4u);
  EXPECT_EQ(est[0]->label, "half life");
  ASSERT_EQ(est[0]->expressions.size(), 1u);
  EXPECT_EQ(est[0]->expressions[0].text, "log(2)/b");
  EXPECT_EQ(est[0]->expressions[0].place.line, 2);
  // The label with its quotes fills columns 11 to 21 of the line, so the expression starts in 23
  // after one blank. This place is what lets a compile error point into the file.
  EXPECT_EQ(est[0]->expressions[0].place.column, 23);
  EXPECT_FALSE(est[0]->alpha.given);
  // A comma inside parentheses belongs to the expression, so max(a, b) stays one. The '/' before
  // alpha=0.1 ends the expression and starts the options.
  EXPECT_EQ(est[1]->expressions[0].text, "max(a, b)");
  EXPECT_EQ(est[1]->alpha.value, 0.1);
  EXPECT_EQ(est[1]->df.value, 5.0);
  EXPECT_EQ(est[2]->label, "p");
  // Here '/' is a division and stays in the text, since no option follows it.
  EXPECT_EQ(est[2]->expressions[0].text, "a*b/c");
  // Two expressions parse; the procedure refuses the statement with its place.
  ASSERT_EQ(est[3]->expressions.size(), 2u);
  EXPECT_EQ(est[3]->expressions[1].place.column, 20);
  ASSERT_EQ(con.size(), 2u);
  ASSERT_EQ(con[0]->expressions.size(), 2u);
  // The expression is kept as written, with its inner blanks but without the comma or the blanks
  // around it.
  EXPECT_EQ(con[0]->expressions[1].text, "b - c");
  EXPECT_EQ(con[0]->df.value, 10.0);
  // Node 6 was written as CONT; after the procedure statement, four ESTIMATE statements and the
  // first CONTRAST it is the seventh node.
  EXPECT_EQ(s.nodes[6].keyword, "CONTRAST");
}

// ---- OUTPUT -------------------------------------------------------------------

TEST(OutputTest, KeywordSlotsAliasesAndOptions) {
  ParsedStep s = parse_ok(
      "proc dorv;\n output out=pred p=yhat r=res parms=pa pb stdp=s1 s2 ess=sse rexpec=re pres=pr prstud=ps "
      "j=jl lmax=lm h=lev weight=w stdi=si l95m=a1 u95m=a2 l95=a3 u95=a4 stdr=a5 student=a6 lclm=a7 uclm=a8 "
      "lcl=a9 ucl=a10 / alpha=0.1 der;\n output out=o2 predicted=f;\n output out=o3 pred=g residual=h2;\nrun;");
  const OutputStatement& o = first_of<OutputStatement>(s);
  EXPECT_EQ(o.out.name, "pred");
  EXPECT_EQ(o.slot(OUTPUT_PREDICTED).names.names[0].name, "yhat");
  EXPECT_EQ(o.slot(OUTPUT_RESIDUAL).names.names[0].name, "res");
  // One keyword may take several names: the list runs until a word followed by '=', so pa and pb
  // belong to PARMS= and stdp starts the next option.
  ASSERT_EQ(o.slot(OUTPUT_PARMS).names.count(), 2);
  EXPECT_EQ(o.slot(OUTPUT_PARMS).names.names[1].name, "pb");
  EXPECT_EQ(o.slot(OUTPUT_STDP).names.count(), 2);
  EXPECT_EQ(o.slot(OUTPUT_SSE).names.names[0].name, "sse");
  EXPECT_TRUE(o.slot(OUTPUT_RESEXPEC).given && o.slot(OUTPUT_PROJRES).given && o.slot(OUTPUT_PROJSTUDENT).given);
  EXPECT_TRUE(o.slot(OUTPUT_J).given && o.slot(OUTPUT_LMAX).given && o.slot(OUTPUT_H).given);
  EXPECT_TRUE(o.slot(OUTPUT_WEIGHT).given && o.slot(OUTPUT_STDI).given);
  // The loop walks the slot numbers from L95M to UCL and needs each slot between them filled,
  // which the names a1 to a10 in the statement do.
  for (int k = OUTPUT_L95M; k <= OUTPUT_UCL; ++k) EXPECT_TRUE(o.slot(k).given) << k;
  // ALPHA= and DER are read after the '/'. In front of it ALPHA= is refused with a message that
  // says where it belongs.
  EXPECT_TRUE(o.alpha.given);
  EXPECT_EQ(o.alpha.value, 0.1);
  EXPECT_TRUE(o.der);
  const OutputStatement& o2 = *s.nodes[2].as<OutputStatement>();
  EXPECT_EQ(o2.slot(OUTPUT_PREDICTED).names.names[0].name, "f");
  // Each OUTPUT statement has its own record, so DER and ALPHA= of the first one must not show up
  // in the second.
  EXPECT_FALSE(o2.der);
  EXPECT_FALSE(o2.alpha.given);
  int given = 0;
  // Slots are numbered from 1. Counting the given ones shows that PREDICTED= fills its own slot
  // and no other.
  for (int k = 1; k <= OUTPUT_SLOT_COUNT; ++k) given += o2.slot(k).given ? 1 : 0;
  EXPECT_EQ(given, 1);
  const OutputStatement& o3 = *s.nodes[3].as<OutputStatement>();
  // P=, PRED= and PREDICTED= fill one slot, and R= and RESIDUAL= another, so later code needs to
  // look in one place for each.
  EXPECT_EQ(o3.slot(OUTPUT_PREDICTED).names.names[0].name, "g");
  EXPECT_EQ(o3.slot(OUTPUT_RESIDUAL).names.names[0].name, "h2");
}

// A name of 64 characters, the longest a data set's variable may have, is
// taken in every place that names one (65 are refused where they stand).
TEST(OutputTest, NamesOfSixtyFourCharactersAreTaken) {
  const std::string name = "n234567890123456789012345678901234567890123456789012345678901234";
  // Differs from the first name in the 64th character alone, so a name cut to 63 characters would
  // fail the comparisons below.
  const std::string other = name.substr(0, 63) + "b";
  ParsedStep s = parse_ok("proc dorv;\n output out=o p=" + name + " parms=a " + other + ";\n id " + name + ";\nrun;");
  const OutputStatement& o = first_of<OutputStatement>(s);
  EXPECT_EQ(o.slot(OUTPUT_PREDICTED).names.names[0].name, name);
  EXPECT_EQ(o.slot(OUTPUT_PARMS).names.names[1].name, other);
  ASSERT_EQ(s.proc()->id.count(), 1);
  EXPECT_EQ(s.proc()->id.names[0].name, name);
}

// ---- PROFILE and BOOTSTRAP ------------------------------------------------------

TEST(ProfileBootstrapTest, ProfileOptions) {
  ParsedStep s = parse_ok(
      "proc dorv;\n profile a b / range=-4 to 4 by 0.5 tplot ccurv profdata=pd;\n profile / jackknife;\n"
      " profile a / range=. to 4 by .5 zeta t profilet confcurv all;\nrun;");
  const ProfileStatement& p = *s.nodes[1].as<ProfileStatement>();
  ASSERT_EQ(p.parameters.count(), 2);
  EXPECT_TRUE(p.range_given);
  // The minus sign is read as part of the limit, and BY gives the step; RANGE= without BY is
  // refused.
  EXPECT_EQ(p.range_lower, -4.0);
  EXPECT_EQ(p.range_upper, 4.0);
  EXPECT_EQ(p.range_step, 0.5);
  // CCURV is a short spelling of CONFCURV. Flags that were not written, JACKKNIFE and ALL, stay
  // off.
  EXPECT_TRUE(p.tplot && p.confcurv && !p.jackknife && !p.all);
  EXPECT_EQ(p.profdata.name, "pd");
  const ProfileStatement& q = *s.nodes[2].as<ProfileStatement>();
  // A PROFILE statement may name no parameter and go straight to its options; the empty list is
  // left for the procedure to interpret.
  EXPECT_TRUE(q.parameters.empty());
  EXPECT_TRUE(q.jackknife && !q.tplot && !q.confcurv && !q.range_given);
  const ProfileStatement& r = *s.nodes[3].as<ProfileStatement>();
  EXPECT_TRUE(is_missing(r.range_lower));  // the driver reports the missing value
  // A '.' standing alone is a missing value, but .5 is a number; the two appear in the same
  // RANGE=.
  EXPECT_EQ(r.range_step, 0.5);
  // ALL is kept as its own flag beside the single ones, so readers of the record have to test it
  // too.
  EXPECT_TRUE(r.tplot && r.confcurv && r.all);
}

TEST(ProfileBootstrapTest, BootstrapOptionsAndSpellings) {
  // The options may follow a '/' or stand directly after the keyword: the first statement uses the
  // slash, the second and third do not.
  ParsedStep s = parse_ok(
      "proc dorv;\n bootstrap / nsamples=500 seed=42 bootdata=b dgp=residual(jac raw) bootplots(hist scatter)"
      " bootci(bc perc) bootcov bootcorr;\n boot dgp=wild plots=all ci=(normal all) cov corr data=bd;\n"
      " bootstrap dgp=res;\n bootstrap;\nrun;");
  const BootstrapStatement& b = *s.nodes[1].as<BootstrapStatement>();
  EXPECT_EQ(b.nsamples.value, 500.0);
  EXPECT_EQ(b.seed.value, 42.0);
  EXPECT_EQ(b.bootdata.name, "b");
  EXPECT_TRUE(b.dgp_given);
  EXPECT_EQ(b.dgp, BOOT_DGP_RESIDUAL);
  // The words in parentheses after RESIDUAL set one flag each; the ones not written stay off and
  // get no default here.
  EXPECT_TRUE(b.jac && b.raw && !b.adjsse && !b.tan);
  // Each choice in the parentheses has its own flag next to the one for the option itself, so
  // bootplots says the option was given and plots_hist says what was asked for.
  EXPECT_TRUE(b.bootplots && b.plots_hist && b.plots_scatter && !b.plots_all);
  EXPECT_TRUE(b.bootci && b.ci_bc && b.ci_perc && !b.ci_normal);
  EXPECT_TRUE(b.bootcov && b.bootcorr);
  EXPECT_EQ(s.nodes[2].keyword, "BOOTSTRAP");  // BOOT is handed on under the statement's own name
  const BootstrapStatement& c = *s.nodes[2].as<BootstrapStatement>();
  EXPECT_EQ(c.dgp, BOOT_DGP_WILD);
  // PLOTS=, CI=, COV and CORR are short forms of the BOOT options. NORMAL and ALL may stand
  // together in one list, and both flags are kept.
  EXPECT_TRUE(c.plots_all && c.ci_normal && c.ci_all && c.bootcov && c.bootcorr);
  EXPECT_EQ(c.bootdata.name, "bd");
  // RES is accepted for RESIDUAL, but other shortenings are not: RESID is refused as a bad value.
  EXPECT_EQ(s.nodes[3].as<BootstrapStatement>()->dgp, BOOT_DGP_RESIDUAL);
  const BootstrapStatement& d = *s.nodes[4].as<BootstrapStatement>();
  EXPECT_FALSE(d.dgp_given || d.nsamples.given || d.seed.given || d.bootplots || d.bootci);
  // Without SEED= the value is missing and not some number, so code must check given or test for a
  // NaN before using it.
  EXPECT_TRUE(is_missing(d.seed.value));
}

TEST(ProfileBootstrapTest, EveryDataSetOptionIsVisitedWithItsUse) {
  ParsedStep s = parse_ok(
      "proc dorv data=in outest=est;\n parms a=1 / pdata=start;\n output out=o1 p=f;\n"
      " profile a / profdata=pr;\n bootstrap / bootdata=bt;\n output out=o2 r=g;\nrun;");
  std::vector<std::string> seen;
  // Within a statement the record's order counts, which puts DATA= before OUTEST=. Across
  // statements the order is that of the text, so the second OUTPUT comes after the BOOTSTRAP.
  for_each_data_set(s, [&](DataSetOption& o, DataSetUse use) {
    seen.push_back((use == DataSetUse::Input ? "in:" : "out:") + o.name);
    o.data_set = reinterpret_cast<DataSet*>(&o);  // the host stores its handle here
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"in:in", "out:est", "in:start", "out:o1", "out:pr", "out:bt", "out:o2"}));
  // The handle written through the visitor's reference is found in the step itself, so the visitor
  // worked on the record and not on a copy. The pointer stored here is a marker and is not
  // dereferenced.
  EXPECT_NE(s.proc()->data.data_set, nullptr);
  ParsedStep none = parse_ok("proc dorv;\nrun;");
  int n = 0;
  for_each_data_set(none, [&](DataSetOption&, DataSetUse) { ++n; });
  // An option that was not given is not visited, even though its record exists with an empty name.
  EXPECT_EQ(n, 0);
}

// A look at the step's options alone visits the data sets of the whole
// parse, and keeps no node nor entry for a programming statement, labelled
// or not, between the other statements.
TEST(ProfileBootstrapTest, OptionsAloneVisitTheSameDataSets) {
  // Assignments, one with a label, MODEL and RETAIN stand between statements with data sets, so an
  // options-only parse has to step over them and still find what follows.
  const std::string text =
      "proc dorv data=in outest=est;\n t = a*x;\n parms a=1 / pdata=start;\n l1: u = t + 1;\n"
      " model y = u;\n output out=o1 p=f;\n retain r 0;\n bootstrap / bootdata=bt;\nrun;";
  std::vector<std::string> seen[2];
  ParsedStep whole = parse_step(text, "f.kov");
  ParsedStep options = parse_step_options(text, "f.kov", 1);
  for (int k = 0; k < 2; ++k)
    for_each_data_set(k == 0 ? whole : options, [&](DataSetOption& o, DataSetUse use) {
      seen[k].push_back((use == DataSetUse::Input ? "in:" : "out:") + o.name);
    });
  EXPECT_EQ(seen[1], seen[0]);
  // The count guards the comparison above, which two empty lists would also pass. The five are in,
  // est, start, o1 and bt.
  EXPECT_EQ(seen[0].size(), 5u);
  EXPECT_TRUE(options.ok());
  EXPECT_TRUE(options.program.empty());
  EXPECT_TRUE(options.labels.empty());
  std::vector<std::string_view> keywords;
  // Walks the next links and not the vector, so a link left wrong by a skipped statement would
  // show.
  for (const StatementNode* n = options.first(); n != nullptr; n = n->next) keywords.push_back(n->keyword);
  // RUN stays in the list, while the assignments, MODEL and RETAIN leave no node at all.
  EXPECT_EQ(keywords, (std::vector<std::string_view>{"DORV", "PARMS", "OUTPUT", "BOOTSTRAP", "RUN"}));
  // Its syntax errors are those of the whole parse.
  ParsedStep bad = parse_step_options("proc dorv data=in;\n t = a*;\n output out=o p=f;\nrun;", "f.kov", 1);
  ParsedStep bad_whole = parse_step("proc dorv data=in;\n t = a*;\n output out=o p=f;\nrun;", "f.kov");
  // The sizes must agree before the loop indexes both lists with one counter.
  ASSERT_EQ(bad.errors.size(), bad_whole.errors.size());
  for (std::size_t i = 0; i < bad.errors.size(); ++i) EXPECT_EQ(bad.errors[i].report, bad_whole.errors[i].report);
}

// ---- programming statements and the small statements --------------------------------

TEST(ProgramStatementsTest, GatheredInOrderWithKindsTextsAndPlaces) {
  ParsedStep s = parse_ok(
      "proc dorv data=d;\n"
      "  parms a=1 b=2;\n"
      "  t = x * 2;\n"
      "  if t > 0 then w = 1; else w = 2;\n"
      "  model y = a * exp(-b * t);\n"
      "  lab: der.a = exp(-b*t);\n"
      "  DER.a.b = -t*exp(-b*t);\n"
      "  retain r 0;\n"
      "  where x > 0;\n"
      "  format y 8.2 t best12.;\n"
      "  control r;\n"
      "  model = 3;\n"
      "run;\n");
  // The text is cut at each ';', so IF ... THEN and its ELSE become two entries. PARMS is absent
  // because it is no programming statement, and "model = 3;" is a plain assignment to a variable
  // of that name.
  std::vector<std::pair<StatementKind, std::string>> want = {
      {StatementKind::Program, "t = x * 2;"},
      {StatementKind::Program, "if t > 0 then w = 1;"},
      {StatementKind::Program, "else w = 2;"},
      {StatementKind::Model, "model y = a * exp(-b * t);"},
      {StatementKind::Derivative, "der.a = exp(-b*t);"},
      {StatementKind::Derivative, "DER.a.b = -t*exp(-b*t);"},
      {StatementKind::Retain, "retain r 0;"},
      {StatementKind::Where, "where x > 0;"},
      {StatementKind::Format, "format y 8.2 t best12.;"},
      // CONTROL variables are the compiled program's (never reset).
      {StatementKind::Control, "control r;"},
      {StatementKind::Program, "model = 3;"},
  };
  // Stops the test on a different length, since the loop below indexes both lists.
  ASSERT_EQ(s.program.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(s.program[i].kind(), want[i].first) << i;
    EXPECT_EQ(statement_text(s, s.program[i]), want[i].second) << i;
    ASSERT_NE(s.program[i].node, nullptr);
    // The link holds in both directions: the entry points to its node, and the node carries its
    // position in the program list.
    EXPECT_EQ(s.program[i].node->program_index, static_cast<int32_t>(i));
  }
  EXPECT_EQ(s.program[0].place().line, 3);
  EXPECT_EQ(s.program[0].place().column, 3);
  EXPECT_EQ(s.label_of(*s.program[4].node), "lab");
  // The labelled line has lab in column 3 and der.a in column 8. label_place gives the first, the
  // entry's own place the second.
  EXPECT_EQ(label_place(s, s.program[4]).column, 3);
  EXPECT_EQ(label_place(s, s.program[0]).column, 3);  // no label: its first word
  EXPECT_EQ(s.program[4].place().column, 8);
  // Unlike statement_text, this source includes the label, and the line and column returned with
  // it are those of the label. Text and place have to be used together, or compiled columns would
  // be off by the label's width.
  EXPECT_EQ(statement_source(s, s.program[4]).text, "lab: der.a = exp(-b*t);");
  EXPECT_EQ(statement_source(s, s.program[4]).line, 6);
  EXPECT_EQ(statement_source(s, s.program[4]).column, 3);
  EXPECT_EQ(statement_source(s, s.program[0]).text, "t = x * 2;");
  EXPECT_EQ(statement_source(s, s.program[0]).column, 3);

  const ModelStatement& m = first_of<ModelStatement>(s);
  EXPECT_EQ(m.dependent.name, "y");
  // The expression runs from after the '=' to before the ';', without the blanks at its ends. In
  // this line it starts in column 13.
  EXPECT_EQ(m.expression.text, "a * exp(-b * t)");
  EXPECT_EQ(m.expression.place.column, 13);
  const DerivativeStatement& d1 = *s.program[4].node->as<DerivativeStatement>();
  EXPECT_EQ(d1.first.name, "a");
  // A first derivative leaves the second name empty; DER.a.b fills both, in the order written.
  EXPECT_TRUE(d1.second.name.empty());
  const DerivativeStatement& d2 = *s.program[5].node->as<DerivativeStatement>();
  EXPECT_EQ(d2.second.name, "b");
  EXPECT_EQ(d2.expression.text, "-t*exp(-b*t)");
  EXPECT_EQ(first_of<WhereStatement>(s).expression.text, "x > 0");
  const FormatStatement& f = first_of<FormatStatement>(s);
  ASSERT_EQ(f.items.size(), 2u);
  EXPECT_EQ(f.items[0].variables[0].name, "y");
  EXPECT_EQ(f.items[0].format, "8.2");
  // The closing dot is part of the format's text and has to be kept. Each item pairs its variables
  // with the format that follows them.
  EXPECT_EQ(f.items[1].format, "best12.");
  EXPECT_EQ(first_of<ControlStatement>(s).variables.names[0].name, "r");
  // The statement list holds every statement, linked in order.
  int n = 0;
  // The nodes can be reached through the vector and through the next links; both ways must give
  // the same number of statements.
  for (StatementNode* p = s.first(); p != nullptr; p = p->next) ++n;
  EXPECT_EQ(n, static_cast<int>(s.nodes.size()));
  EXPECT_EQ(s.nodes.back().kind, StatementKind::Run);
}

TEST(ProgramStatementsTest, PlacesFollowTheProgramFile) {
  ParsedStep s = parse_step("proc dorv;\n  model y = a;\nrun;", "f.kov", 10, 5);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.nodes[0].place.line, 10);
  EXPECT_EQ(s.nodes[0].place.column, 10);  // "dorv" after "proc " on a line starting at column 5
  EXPECT_EQ(s.nodes[1].place.line, 11);
  // The starting column of 5 shifts the first line alone. Later lines are whole lines of the file,
  // so their columns count from 1 again.
  EXPECT_EQ(s.nodes[1].place.column, 3);
}

// A text that outlives the step is read in place, with the places and
// error reports of a copy: the file's lines, the source line quoted.
TEST(ProgramStatementsTest, LastingTextIsReadInPlaceWithTheSamePlaces) {
  // in_place refers to this string, so it has to stay alive and unchanged until the last check.
  const std::string text = "proc dorv;\n  parms a=1 b=;\n  model y = a*x;\n  t = 1;\nrun;";
  ParsedStep copied = parse_step(text, "f.kov", 40);
  ParsedStep in_place = parse_lasting_step(text, "f.kov", 40);
  // Equal addresses show that the step reads the caller's text and made no copy.
  EXPECT_EQ(in_place.source.data(), text.data());
  // "b=;" is wrong on purpose, so that there is an error report to compare and a source line to
  // quote.
  ASSERT_FALSE(in_place.ok());
  EXPECT_EQ(syntax_error_report(in_place), syntax_error_report(copied));
  EXPECT_NE(syntax_error_report(in_place).find("f.kov:41:"), std::string::npos) << syntax_error_report(in_place);
  EXPECT_NE(syntax_error_report(in_place).find("  parms a=1 b=;"), std::string::npos) << syntax_error_report(in_place);
  ASSERT_EQ(in_place.nodes.size(), copied.nodes.size());
  for (std::size_t k = 0; k < in_place.nodes.size(); ++k) {
    EXPECT_EQ(in_place.nodes[k].place.line, copied.nodes[k].place.line);
    EXPECT_EQ(in_place.nodes[k].place.column, copied.nodes[k].place.column);
  }
  // The faulty PARMS statement does not cost the ones after it: MODEL and the assignment are both
  // gathered.
  ASSERT_EQ(in_place.program.size(), 2u);
  EXPECT_EQ(statement_text(in_place, in_place.program[1]), "t = 1;");
  EXPECT_EQ(in_place.program[1].place().line, 43);
}

// ---- token services and the per-statement callback -----------------------------------

// What the module's statement callback does with the token services: classify
// by the first token, append the label, copy the tokens of programming
// statements.
struct CallbackLog {
  // Must be the same handle that run_statement_callbacks is given, because the token services read
  // the current statement from it.
  ParserHandle* parser = nullptr;
  StatementCallbackRecord* record = nullptr;
  std::vector<std::string> first_tokens;
  std::vector<std::string> labels;
  std::string program_text;
  int semicolons = 0;
};
// The callback is a plain function pointer and cannot carry a captured log, so it finds the log
// here. The test sets it before the run and clears it afterwards.
CallbackLog* g_log = nullptr;

// The tokens the token services hand out for the step's `node`-th statement,
// each with its text (the service's storage lasts while the statement does).
struct HandedToken {
  // A copy of the token as it was handed out. Its text pointer still refers to the service's
  // storage, so read the characters from the string beside it.
  ParseToken token;
  std::string text;
};
// node must be a valid index into s.nodes. The handle is set up by hand with the step and its
// current statement, which is all this helper gives the token services to work from.
std::vector<HandedToken> statement_tokens(ParsedStep& s, size_t node) {
  ParserHandle parser;
  parser.step = &s;
  parser.current = &s.nodes[node];
  std::vector<HandedToken> out;
  // The service returns null after the statement's ';', so the semicolon itself is the last token
  // collected.
  for (ParseToken* t = parse_first_token(&parser, nullptr); t != nullptr; t = parse_next_token(&parser, t, nullptr))
    out.push_back({*t, std::string(t->text, t->length)});
  return out;
}

int32_t record_statement(ProgramContext*) {
  CallbackLog& log = *g_log;
  ParseToken* t = parse_first_token(log.parser, nullptr);
  if (t == nullptr) return 0;
  std::string first(t->text, t->length);
  log.first_tokens.push_back(first);
  StatementLabel label;
  parse_label(log.parser, &label);
  // One label is stored per statement, empty when there is none, so labels and first_tokens share
  // their indexes.
  log.labels.emplace_back(label.text, label.length);
  // The label is added before the statement is classified, so it reaches the program text even
  // when the statement's own tokens are not copied. That is why "lab:" appears in the expected
  // text without its DER. statement.
  if (label.length > 0) log.program_text += std::string(label.text, label.length) + ":";
  // The comparison is exact in case. Statement words arrive in upper case, while a variable called
  // model keeps its lower case and is copied as an assignment. RETAIN is not listed, so it is
  // copied too.
  static const char* const not_copied[] = {"DORV",      "PARM",       "DER.",      "BY",      "ID",
                                           "RUN",       "MODEL",      "PARMS",     "BOUND",   "BOUNDS",
                                           "PARAMETER", "PARAMETERS", "OUTPUT",    "PROFILE", "ESTIMATE",
                                           "CONTRAST",  "RESTRICT",   "BOOTSTRAP", "CONTROL"};
  for (const char* w : not_copied)
    if (first == w) return 0;
  for (; t != nullptr; t = parse_next_token(log.parser, t, log.record->cursor)) {
    if (t->code == TOKEN_STOP) break;
    // Length, text, code and class are tested together, so a token that merely begins with ';'
    // does not pass. The new code and class are written through the pointer, into the token the
    // service handed out.
    if (t->length == 1 && t->text[0] == ';' && t->code == TOKEN_SEMICOLON_CODE &&
        t->token_class == TOKEN_SEMICOLON_CLASS) {
      t->code = 30;
      t->token_class = 0;
      ++log.semicolons;
    }
    log.program_text += " " + std::string(t->text, t->length) + " ";
    // Ends after the semicolon has been copied. Looking at the first character is enough: a quoted
    // string that contains ';' begins with its quote.
    if (t->text[0] == ';') break;
  }
  return 0;
}

TEST(TokenServicesTest, CallbackSeesEveryStatementThroughTheTokenServices) {
  // One statement of each sort the callback treats differently: copied, not copied, labelled,
  // renamed from BOOT, and an assignment to a variable named model.
  ParsedStep s = parse_ok(
      "proc dorv data=d;\n"
      "  parms a=1;\n"
      "  t = x*2;\n"
      "  model y = a*t;\n"
      "  lab: der.a = t;\n"
      "  retain r 0;\n"
      "  boot / nsamples=10;\n"
      "  model = 'it''s';\n"
      "run;\n");
  ParserHandle parser;
  StatementCallbackRecord record;
  CallbackLog log;
  log.parser = &parser;
  log.record = &record;
  // Has to come before the run, since the handler dereferences the pointer on its first line.
  g_log = &log;
  int32_t n = run_statement_callbacks(s, parser, record_statement, nullptr, &record);
  g_log = nullptr;
  EXPECT_EQ(n, 9);
  // Statement words are handed out in upper case and BOOT as BOOTSTRAP, but the first word of an
  // assignment stays as written, as t and model show.
  EXPECT_EQ(log.first_tokens,
            (std::vector<std::string>{"DORV", "PARMS", "t", "MODEL", "DER.", "RETAIN", "BOOTSTRAP", "model", "RUN"}));
  EXPECT_EQ(log.labels[4], "lab");
  // Three statements are copied, t, RETAIN and the assignment to model, with a blank on each side
  // of every token. The doubled quote in the string is passed on unchanged.
  EXPECT_EQ(log.program_text, " t  =  x  *  2  ; lab: RETAIN  r  0  ;  model  =  'it''s'  ; ");
  EXPECT_EQ(log.semicolons, 3);
  // After the run the handle has no current statement, so a late call to the token service gets
  // null and not a token of the last statement.
  EXPECT_EQ(parser.current, nullptr);
  EXPECT_EQ(parse_first_token(&parser, nullptr), nullptr);
}

TEST(TokenServicesTest, TokenCodesFollowTheKeywordTable) {
  EXPECT_EQ(keyword_code("DORV"), 227);
  // Codes count from 1 and the table from 0, so code 227 is found at index 226.
  EXPECT_EQ(STATEMENT_KEYWORDS[226], "DORV");
  // Spellings marked with a trailing '$' are found without it.
  EXPECT_EQ(STATEMENT_KEYWORDS[static_cast<size_t>(keyword_code("NTHREADS")) - 1], "NTHREADS$");
  EXPECT_EQ(STATEMENT_KEYWORDS[static_cast<size_t>(keyword_code("SEARCH")) - 1], "SEARCH$");
  EXPECT_EQ(keyword_code("NOSUCHWORD"), 0);
  EXPECT_EQ(keyword_class(keyword_code("QS")), 50);
  EXPECT_EQ(keyword_class(keyword_code("$$$")), 127);
  EXPECT_EQ(keyword_class(keyword_code("MODEL")), 10);

  // Holds one token of each kind looked at below: name, operator, number with a fraction, integer,
  // lone '.', semicolon.
  ParsedStep s = parse_ok("proc dorv;\n y = a * 2.5 + 3 + . ;\nrun;");
  const std::vector<HandedToken> toks = statement_tokens(s, 1);
  ASSERT_EQ(toks.size(), 10u);
  EXPECT_EQ(toks[0].token.code, TOKEN_NAME);
  EXPECT_EQ(toks[0].token.token_class, 50);
  // Operators take their code from the keyword table, whereas names, numbers and the missing value
  // have codes for their kind.
  EXPECT_EQ(toks[1].token.code, keyword_code("="));
  EXPECT_EQ(toks[3].token.code, keyword_code("*"));
  EXPECT_EQ(toks[4].token.code, TOKEN_NUMBER);
  // 3 and 2.5 get different codes, so code that accepts numbers has to allow for both.
  EXPECT_EQ(toks[6].token.code, TOKEN_INTEGER);
  EXPECT_EQ(toks[8].token.code, TOKEN_MISSING);
  EXPECT_EQ(toks[9].token.code, TOKEN_SEMICOLON_CODE);
  EXPECT_EQ(toks[9].token.token_class, TOKEN_SEMICOLON_CLASS);
  EXPECT_EQ(toks[4].token.place.column, 10);
}

// The tokens are read again from the step's text when a statement is handed
// to the callback: each keeps the text, line, column and offset it has in the
// step, also past the first line of a statement and after a label or PROC.
TEST(TokenServicesTest, TokensKeepTheirPlacesInTheStep) {
  // The two blanks after PROC, the label, the line breaks, the comment and the ';' inside quotes
  // would each shift a place that was counted from the statement's start or from the tokens alone.
  const std::string text =
      "proc  dorv data=d;\n"
      "  parms a=1;\n"
      "  lab: der.a =\n"
      "     t /* note */ * 2;\n"
      "  t = 'x;y'\n"
      "    || z;\n"
      "run;";
  ParsedStep s = parse_ok(text);
  // node indexes the step's statements and token the tokens within one; line and column are those
  // in the text above.
  struct Want {
    size_t node, token;
    std::string text;
    int line, column;
  };
  // The comment makes no token but still takes up columns: in the fourth line t stands in 6 and
  // the '*' after the comment in 19.
  const Want want[] = {
      {0, 0, "DORV", 1, 7},  {0, 1, "data", 1, 12}, {0, 4, ";", 1, 18}, {2, 0, "DER.", 3, 8},
      {2, 1, "a", 3, 12},    {2, 3, "t", 4, 6},     {2, 4, "*", 4, 19}, {2, 6, ";", 4, 22},
      {3, 2, "'x;y'", 5, 7}, {3, 3, "||", 6, 5},    {3, 5, ";", 6, 9},
  };
  for (const Want& w : want) {
    const std::vector<HandedToken> toks = statement_tokens(s, w.node);
    ASSERT_LT(w.token, toks.size()) << w.text;
    const ParseToken& t = toks[w.token].token;
    EXPECT_EQ(toks[w.token].text, w.text);
    EXPECT_EQ(t.place.line, w.line) << w.text;
    EXPECT_EQ(t.place.column, w.column) << w.text;
    // These two words are handed out in upper case, so they differ from the source text; for the
    // others the offset must lead back to the same characters.
    if (w.text != "DORV" && w.text != "DER.") {
      EXPECT_EQ(text.substr(t.place.offset, t.length), w.text);
    }
  }
  // t, =, the string, ||, z and the closing ';' make six. Had the ';' inside the quotes ended the
  // statement, there would be fewer.
  EXPECT_EQ(statement_tokens(s, 3).size(), 6u);
}

// The words with a trailing '$' in the keyword table that the statements give
// a meaning are accepted as the user writes them.
TEST(TokenServicesTest, DollarMarkedSpellingsAreAccepted) {
  ParsedStep s = parse_ok(
      "proc dorv search=armgold smethod=quad maxsubiter=3 convergence=1e-6 convergeparms=1e-4 nthreads=2 houg "
      "skew nodf boxsbias nonlinearity lst debug debugd\n"
      "  plots=(diagnosticspanel(leveragetype=jacobian residualtype=projected) residualspanel residualplot\n"
      "         fitplot(observations=gradient));\n"
      " bound a > 0;\n"
      " profile a / zeta;\n"
      " con 'c' a;\n"
      "run;");
  EXPECT_EQ(s.nodes[1].kind, StatementKind::Bounds);
  // ZETA is another spelling for TPLOT; no other option is written in this PROFILE statement, so
  // the flag can come from nowhere else.
  EXPECT_TRUE(s.nodes[2].as<ProfileStatement>()->tplot);
  EXPECT_EQ(s.nodes[3].kind, StatementKind::Contrast);
  const ProcOptions& o = *s.proc();
  // SEARCH= and SMETHOD= fill the same field. Both are given here, and the later one, quad, wins.
  EXPECT_EQ(o.smethod.code, StepSearch::Quadratic);
  EXPECT_EQ(o.maxsubit.value, 3.0);
  EXPECT_TRUE(o.converge.given && o.converge_parm.given && o.nthreads.given);
  EXPECT_TRUE(o.hougaard && o.uncorrected_df && o.bias && o.dorvmeasures && o.list && o.debug && o.debug_d);
  EXPECT_EQ(o.plots.diagnostics.leverage_type.letter, 'J');
  EXPECT_EQ(o.plots.fit.obs.letter, 'G');
}

// ---- malformed steps ----------------------------------------------------------------

struct BadCase {
  // The whole step text. Lines in it are counted from 1, since the test parses it without a
  // starting line.
  const char* text;
  const char* message;  // a part of the first error's message
  int line;
  int column;
};

TEST(MalformedStepTest, EachGivesItsMessageAndPlaceAndRc3000) {
  // Where an error is placed depends on its kind. A missing ';' is put just after the last token:
  // data=d ends in column 16, so 17. A missing value is put at what stands there instead, as the
  // ';' in "data=;". An unknown word is put at the word, a number out of range at its option's
  // name (maxiter=-1 in column 11), and a statement that lacks something, such as OUT=, at its
  // first word.
  const std::vector<BadCase> cases = {
      // unknown statement, option, option value
      {"proc dorv;\nfit y;\nrun;", "unknown statement 'fit'", 2, 1},
      {"proc dorv;\n  plots all;\nrun;", "unknown statement 'plots'", 2, 3},
      {"proc dorv;\n  weight v;\nrun;",
       "unknown statement 'weight': the program sets the weight of each observation, as in _weight_ = v;", 2, 3},
      {"proc dorv;\n  weight 1/v;\nrun;", "as in _weight_ = w;", 2, 3},
      {"proc dorv foo=1;\nrun;", "unknown option foo= in the DORV statement", 1, 11},
      {"proc dorv noprnt;\nrun;", "unknown option 'noprnt'", 1, 11},
      {"proc dorv method=fast;\nrun;", "bad value 'fast' for METHOD=", 1, 18},
      {"proc dorv smethod=halving;\nrun;", "bad value 'halving' for SMETHOD=", 1, 19},
      {"proc dorv maxiter=abc;\nrun;", "expected a number for MAXITER=", 1, 19},
      {"proc dorv maxiter=-1;\nrun;", "bad value for MAXITER=", 1, 11},
      {"proc dorv maxiter=2147483648;\nrun;", "bad value for MAXITER=: it must be at most 2147483647", 1, 11},
      {"proc dorv iter=1e10;\nrun;", "bad value for ITER=: it must be at most 2147483647", 1, 11},
      {"proc dorv maxsubit=1e300;\nrun;", "bad value for MAXSUBIT=", 1, 11},
      {"proc dorv best=3e9;\nrun;", "bad value for BEST=", 1, 11},
      {"proc dorv singular=0;\nrun;", "bad value for SINGULAR=", 1, 11},
      {"proc dorv data=;\nrun;", "expected a data set name after DATA=", 1, 16},
      {"proc dorv noprint=1;\nrun;", "option NOPRINT takes no value", 1, 18},
      {"proc dorv alpha 0.1;\nrun;", "expected '=' after ALPHA", 1, 17},
      {"proc dorv plots=foo;\nrun;", "unknown plot request 'foo'", 1, 17},
      {"proc dorv plots(stats=(nobs foo));\nrun;", "bad value 'foo' for STATS=", 1, 29},
      {"proc dorv plots=fit(obs=all);\nrun;", "bad value 'all' for OBS=", 1, 25},
      {"proc dorv plots=fit(smooth);\nrun;", "the option 'smooth' belongs to RESIDUALS, not to FIT", 1, 21},
      {"proc dorv plots=(fit residuals(noclm));\nrun;", "the option 'noclm' belongs to FIT, not to RESIDUALS", 1, 32},
      {"proc dorv plots=diagnostics(smooth);\nrun;", "'smooth' belongs to RESIDUALS, not to DIAGNOSTICS", 1, 29},
      {"proc dorv plots(labelobs)=fit;\nrun;", "'labelobs' belongs to DIAGNOSTICS, not to PLOTS", 1, 17},
      {"proc dorv plots=fit(unpack);\nrun;", "'unpack' belongs to PLOTS, DIAGNOSTICS and RESIDUALS, not to FIT", 1, 21},
      {"proc dorv plots=fit(bogus);\nrun;", "unknown option 'bogus' of FIT", 1, 21},
      {"proc dorv plots=(fit;\nrun;", "the list of plot requests is not closed", 1, 21},
      // missing semicolons
      {"proc dorv data=d\n  parms a=1;\nrun;", "missing ';' before 'parms'", 1, 17},
      {"proc dorv;\n  parms a=1\n  model y=a*x;\nrun;", "missing ';' before 'model'", 2, 12},
      {"proc dorv;\n  model y = a*x\nrun;", "missing ';' before 'run'", 2, 16},
      {"proc dorv;\n  model y = a*x\n  der.a = x;\nrun;", "missing ';' before 'der.a'", 2, 16},
      {"proc dorv;\n  bounds a > 0\n  estimate 'e' a;\nrun;", "missing ';' before 'estimate'", 2, 15},
      {"proc dorv;\n  model y = a*x", "missing ';' at the end of the statement", 2, 16},
      // parentheses
      {"proc dorv;\n  model y = a*(x+1;\nrun;", "unbalanced parentheses: '(' is not closed", 2, 15},
      {"proc dorv;\n  estimate 'e' a);\nrun;", "unbalanced parentheses: ')' has no opening match", 2, 17},
      {"proc dorv;\n  where (x > 1];\nrun;", "does not close '('", 2, 15},
      // PARMS
      {"proc dorv;\n  parms a=;\nrun;", "expected a starting value for a", 2, 11},
      {"proc dorv;\n  parms a = b;\nrun;", "expected a starting value for a, found 'b'", 2, 13},
      {"proc dorv;\n  parms;\nrun;", "names no parameter and no PDATA=", 2, 3},
      {"proc dorv;\n  parms a=1 / pdata;\nrun;", "expected '=' after PDATA", 2, 20},
      {"proc dorv;\n  parms a=0 to 1 by 0;\nrun;", "the step of a range cannot be 0", 2, 11},
      {"proc dorv;\n  parms a=0 to 1 by -0.5;\nrun;", "BY goes away from the TO value", 2, 11},
      {"proc dorv;\n  parms a=0 to 1e9;\nrun;",
       "bad range: it gives 1000000001 starting values, more than the 1000000 a range may give", 2, 11},
      {"proc dorv;\n  parms a=0 to 1000000;\nrun;", "it gives 1000001 starting values, more than the 1000000", 2, 11},
      {"proc dorv;\n  parms a=1 / bogus=2;\nrun;", "unknown option 'bogus' of the PARMS statement", 2, 15},
      {"proc dorv;\n  parms a=1 b=2;\n  parms c=1 A=3;\nrun;",
       "parameter 'A' is named more than once in PARMS (first at line 2)", 3, 13},
      // a parameter's name fits the 32-character fields it is written into
      {"proc dorv;\n  parms a=1 p2345678901234567890123456789012x b=1;\nrun;",
       "the parameter name p2345678901234567890123456789012x is longer than 32 characters", 2, 13},
      // a variable's name fits the 64 characters of a data set's variables
      {"proc dorv;\n  output out=o p=n2345678901234567890123456789012345678901234567890123456789012345;\nrun;",
       "the name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64 characters", 2,
       18},
      {"proc dorv;\n  output out=o parms=a n2345678901234567890123456789012345678901234567890123456789012345;\nrun;",
       "the name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64", 2, 24},
      {"proc dorv;\n  id n2345678901234567890123456789012345678901234567890123456789012345;\nrun;",
       "the name n2345678901234567890123456789012345678901234567890123456789012345 is longer than 64", 2, 6},
      // BOUNDS
      {"proc dorv;\n  bounds a = 1;\nrun;", "bad BOUNDS relation '='", 2, 12},
      {"proc dorv;\n  bounds a b;\nrun;", "no comparison", 2, 13},
      {"proc dorv;\n  bounds a <= ;\nrun;", "needs a parameter or a number on its right", 2, 15},
      {"proc dorv;\n  bounds <= a;\nrun;", "needs a parameter or a number on its left", 2, 10},
      {"proc dorv;\n  bounds a*2 <= 1;\nrun;", "must be a parameter name or a number, found '*'", 2, 11},
      {"proc dorv;\n  bounds a <= 1,;\nrun;", "expected a bound", 2, 17},
      // a sum on either side is refused at its sign, never read as a list
      {"proc dorv;\n  bounds c >= b + 1;\nrun;", "cannot add or subtract: '+' after 'b' makes a sum", 2, 17},
      {"proc dorv;\n  bounds c >= b -1;\nrun;", "cannot add or subtract: '-' after 'b' makes a sum", 2, 17},
      {"proc dorv;\n  bounds b + 1 <= c;\nrun;", "cannot add or subtract: '+' after 'b' makes a sum", 2, 12},
      {"proc dorv;\n  bounds 0 <= a, c >= 2 - b;\nrun;", "'-' after '2' makes a sum", 2, 25},
      // a number beyond the doubles is refused at its place, never read as infinite
      {"proc dorv;\n  bounds b1 >= 1e400;\nrun;", "the value 1e400 is too large for a number", 2, 16},
      {"proc dorv;\n  bounds 1e400 <= b1 <= 2e400;\nrun;", "the value 1e400 is too large for a number", 2, 10},
      {"proc dorv;\n  bounds b1 >= -1e400;\nrun;", "the value -1e400 is too large for a number", 2, 16},
      {"proc dorv;\n  parms a=1 b=1e309;\nrun;", "the value 1e309 is too large for a number", 2, 15},
      {"proc dorv;\n  parms a=0 to 1e400 by 1;\nrun;", "the value 1e400 is too large for a number", 2, 16},
      {"proc dorv converge=1e400;\nrun;", "the value 1e400 is too large for a number", 1, 20},
      {"proc dorv;\n  estimate 'e' a / df=1e400;\nrun;", "the value 1e400 is too large for a number", 2, 23},
      // ESTIMATE, CONTRAST, OUTPUT
      {"proc dorv;\n  estimate 'e';\nrun;", "expected an expression in the ESTIMATE statement", 2, 15},
      {"proc dorv;\n  estimate a*b;\nrun;", "expected a quoted label after ESTIMATE, found 'a'", 2, 12},
      {"proc dorv;\n  contrast a, b;\nrun;", "expected a quoted label after CONTRAST, found 'a'", 2, 12},
      {"proc dorv;\n  contrast 'c';\nrun;", "expected an expression in the CONTRAST statement", 2, 15},
      {"proc dorv;\n  contrast 'c' a,;\nrun;", "expected an expression in the CONTRAST statement", 2, 18},
      {"proc dorv;\n  estimate 'e' a / alpha=x;\nrun;", "expected a number for ALPHA=", 2, 26},
      {"proc dorv;\n  contrast 'c' a / alpha=0.1;\nrun;", "unknown option 'alpha' of the CONTRAST", 2, 20},
      {"proc dorv;\n  output p=yhat;\nrun;", "needs OUT=", 2, 3},
      {"proc dorv;\n  output out=o alpha=0.1;\nrun;", "ALPHA belongs after the '/'", 2, 16},
      {"proc dorv;\n  output out=o p=;\nrun;", "expected a variable name after P=", 2, 18},
      {"proc dorv;\n  output out=o foo=x;\nrun;", "unknown option 'foo' of the OUTPUT", 2, 16},
      // PROFILE, BOOTSTRAP
      {"proc dorv;\n  profile a / range=-1 to 1;\nrun;", "RANGE= must be written lower TO upper BY step", 2, 28},
      {"proc dorv;\n  profile a / tplots;\nrun;", "unknown option 'tplots' of the PROFILE", 2, 15},
      {"proc dorv;\n  bootstrap / dgp=resid;\nrun;", "bad value 'resid' for DGP=", 2, 19},
      {"proc dorv;\n  bootstrap / bootci(bca);\nrun;", "bad value 'bca' for BOOTCI", 2, 22},
      {"proc dorv;\n  bootstrap / nsamples=0;\nrun;", "bad value for NSAMPLES=", 2, 15},
      {"proc dorv;\n  bootstrap / nsamples=2147483648;\nrun;", "bad value for NSAMPLES=: it must be at most 2147483647",
       2, 15},
      // the small statements
      {"proc dorv;\n  by;\nrun;", "the BY statement names no variable", 2, 3},
      {"proc dorv;\n  by a;\n  by b;\nrun;", "only one BY statement", 3, 3},
      {"proc dorv;\n  by a descending;\nrun;", "DESCENDING must come before", 2, 18},
      {"proc dorv;\n  id;\nrun;", "the ID statement names no variable", 2, 3},
      {"proc dorv;\n  model y;\nrun;", "expected '=' after the dependent variable of MODEL", 2, 10},
      {"proc dorv;\n  model y = ;\nrun;", "expected the model expression", 2, 13},
      {"proc dorv;\n  der.a.b.c = 1;\nrun;", "is not a derivative name", 2, 3},
      {"proc dorv;\n  restrict a > 0;\nrun;", "RESTRICT statements are not supported", 2, 3},
      {"proc dorv;\n  format 8.2;\nrun;", "a format needs a variable before it", 2, 10},
      // the step
      {"data x;\nrun;", "a step must begin with the procedure statement", 1, 1},
      {"proc print;\nrun;", "not a DORV step", 1, 6},
      {"proc dorv;\nrun;\nmodel y = a;", "statement after RUN", 3, 1},
      {"proc dorv;\nproc dorv;\nrun;", "a new step begins here", 2, 1},
      {"proc dorv;\ndorv;\nrun;", "a second procedure statement", 2, 1},
      {"proc dorv;\n  model y = 'abc;\nrun;", "quoted string is not closed", 2, 13},
      {"proc dorv;\n  run 1;", "RUN takes no options", 2, 7},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedStep s = parse_step(c.text, "bad.kov");
    EXPECT_EQ(s.rc, 3000);
    // Stops before front() is called on an empty list.
    ASSERT_FALSE(s.errors.empty());
    // Just the first error is compared, so a case may cause further ones without failing.
    const SyntaxError& e = s.errors.front();
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
    EXPECT_EQ(e.place.line, c.line) << e.report;
    EXPECT_EQ(e.place.column, c.column) << e.report;
    std::string head = "bad.kov:" + std::to_string(c.line) + ":" + std::to_string(c.column) + ": error: ";
    // Searching backwards from position 0 can match at the very start alone, which makes this a
    // test for the prefix.
    EXPECT_EQ(e.report.rfind(head, 0), 0u) << e.report;
  }
}

TEST(MalformedStepTest, ReportShowsTheSourceLineAndACaret) {
  ParsedStep s = parse_step("proc dorv;\n  fit y;\nrun;", "prog.kov");
  ASSERT_EQ(s.errors.size(), 1u);
  // The quoted line gets two blanks in front of its own two, and the caret line is indented in the
  // same way, so the caret lands under the f of fit.
  EXPECT_EQ(s.errors[0].report, "prog.kov:2:3: error: unknown statement 'fit'\n    fit y;\n    ^\n");
  // With one error the step's report is that error's report, with nothing added around it.
  EXPECT_EQ(syntax_error_report(s), s.errors[0].report);
}

TEST(MalformedStepTest, EveryBadStatementIsReportedAndTheRestIsKept) {
  ParsedStep s =
      parse_step("proc dorv method=fast;\n  parms a=1;\n  bounds a = 0;\n  model y = a*x;\n  output out=o zz=1;\nrun;",
                 "m.kov", 20);
  EXPECT_EQ(s.rc, 3000);
  // METHOD=FAST, the '=' in BOUNDS and ZZ= give one error each. The parser goes on with the next
  // statement after an error, so one run shows the user all three.
  ASSERT_EQ(s.errors.size(), 3u);
  EXPECT_EQ(s.errors[0].place.line, 20);
  EXPECT_EQ(s.errors[1].place.line, 22);
  EXPECT_EQ(s.errors[2].place.line, 24);
  // The good statements between the bad ones are still complete. Since they are there even when
  // parsing failed, callers have to look at rc or ok() and not at the nodes.
  EXPECT_EQ(first_of<ParmsStatement>(s).groups[0].values, std::vector<double>({1}));
  EXPECT_EQ(first_of<ModelStatement>(s).dependent.name, "y");
}

// Every prefix of a full step, and the step with any one token left out,
// parses without a crash and either succeeds or reports errors whose places
// lie inside the text.
TEST(MalformedStepTest, TruncatedAndDamagedStepsNeverBreakTheParser) {
  // Brings together nested parentheses, labels, quotes, ranges, lists and several statements on
  // one line, so that cuts fall inside many different constructs.
  const std::string full =
      "proc dorv data=d outest=e method=marquardt plots(stats=(nobs))=(fit(obs=none) diagnostics);\n"
      "  parms a=1 to 3 by 1, b = 0.5 / pdata=p;\n"
      "  bounds 0 <= a b <= 10, a > b;\n"
      "  l1: t = exp(-b*x);\n"
      "  model y = a*t;\n"
      "  der.a = t;\n"
      "  estimate 'e' a/b / alpha=0.1;\n"
      "  contrast 'c' a, b;\n"
      "  output out=o p=yh parms=pa pb / der;\n"
      "  profile a / range=-1 to 1 by 0.5 tplot;\n"
      "  bootstrap / dgp=residual(jac) bootci(bc) seed=1;\n"
      "  by g; id k; format y 8.2; where x > 0;\n"
      "run;\n";
  // The undamaged text must parse; otherwise errors found below might come from the text itself
  // and not from the damage.
  ASSERT_TRUE(parse_step(full, "f.kov").ok());
  auto check = [](const std::string& text) {
    ParsedStep s = parse_step(text, "f.kov");
    // rc and the error list must agree: no errors means 0, any error means 3000.
    EXPECT_EQ(s.rc, s.errors.empty() ? 0 : 3000);
    for (const SyntaxError& e : s.errors) {
      EXPECT_GE(e.place.line, 1) << text;
      EXPECT_GE(e.place.column, 1) << text;
      EXPECT_LE(e.place.line, 14) << text;
      EXPECT_FALSE(e.report.empty());
    }
  };
  // Runs from the empty text to the full one, cutting after each character, so words, numbers,
  // quotes and operators are all broken in the middle.
  for (size_t n = 0; n <= full.size(); ++n) check(full.substr(0, n));
  // Leave out each space-separated word in turn.
  for (size_t a = 0; a < full.size();) {
    size_t b = full.find_first_of(" \n", a);
    if (b == std::string::npos) break;
    // Drops the word but keeps the blank or line end after it, so the words on either side do not
    // run together and the line count stays the same.
    check(full.substr(0, a) + full.substr(b));
    // Goes on behind the separator. Where two blanks follow each other the next word is empty, and
    // the full text is simply parsed once more.
    a = b + 1;
  }
}

}  // namespace
}  // namespace kov::lang
