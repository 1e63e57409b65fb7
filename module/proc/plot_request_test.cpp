// The PLOTS request of a step: made only with graphics on, what it turns on,
// and the contour-only options of a model without two regressors.
#include <gtest/gtest.h>

#include <string>

#include "module/proc/front_end.h"
#include "module/proc/plot_request.h"
#include "platform/lang/statement.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

// Checks the plot request on three levels. A table of hand-set options goes through
// options_from_statement, setup_plot_request and needs_second_order in the order a step needs;
// hand-set contour options are checked through the warnings in the host's log; and parsed
// procedure statements are decoded directly, without regard to graphics, to test the rules for
// statistics, graphs and residual types.
struct RequestCase {
  const char* what;
  bool graphics;
  void (*set)(ProcOptions&);
  // What setup_plot_request and needs_second_order should give. They differ where an option such
  // as HOUGAARD needs second derivatives without any plots.
  bool request, second_order;
  // Read only when a request is expected; rows without one may leave them out, which makes them
  // false.
  bool fit, residuals, diagnostics;
  bool bias = false;  // the bias is computed and the contour legend shown
};

// A request exists only with PLOTS and graphics; any request (PLOTS=NONE
// too) keeps second derivatives, as do NEWTON, HOUGAARD, BIAS and
// DORVMEASURES. BIAS and CONTLEG are one option: BIAS shows the contour
// legend, CONTLEG computes the bias (with graphics or without).
TEST(PlotRequest, MadeWithGraphicsAndWhatItTurnsOn) {
  // The pair to compare is CONTLEG with and without graphics: the request disappears, but second
  // derivatives are still kept because CONTLEG has turned on the bias option.
  const RequestCase cases[] = {
      {"PLOTS", true, [](ProcOptions& o) { o.plots.given = true; }, true, true, true, true, true},
      {"PLOTS without graphics", false, [](ProcOptions& o) { o.plots.given = true; }, false, false},
      {"PLOTS=NONE", true, [](ProcOptions& o) { o.plots.given = o.plots.requests_given = o.plots.none = true; }, true,
       true, false, false, false},
      {"BIAS PLOTS=FIT", true,
       [](ProcOptions& o) {
         o.bias = true;
         o.plots.given = o.plots.requests_given = o.plots.fit.named = true;
       },
       true, true, true, false, false, true},
      {"PLOTS=FIT(CONTLEG)", true,
       [](ProcOptions& o) {
         o.plots.given = o.plots.requests_given = o.plots.fit.named = o.plots.fit.contour_legend = true;
       },
       true, true, true, false, false, true},
      {"PLOTS=FIT(CONTLEG) without graphics", false,
       [](ProcOptions& o) {
         o.plots.given = o.plots.requests_given = o.plots.fit.named = o.plots.fit.contour_legend = true;
       },
       false, true, false, false, false, true},
      {"PLOTS=FIT", true, [](ProcOptions& o) { o.plots.given = o.plots.requests_given = o.plots.fit.named = true; },
       true, true, true, false, false, false},
      {"no PLOTS", true, [](ProcOptions&) {}, false, false},
      {"METHOD=NEWTON", true, [](ProcOptions& o) { o.method.code = FitMethod::Newton; }, false, true},
      {"HOUGAARD", false, [](ProcOptions& o) { o.hougaard = true; }, false, true},
      {"DORVMEASURES", false, [](ProcOptions& o) { o.dorvmeasures = true; }, false, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own host and output manager, so the graphics setting of one case does not
    // reach the next.
    kov::testing::ScopedHost host;
    kov::OutputOptions oo;
    oo.graphics = c.graphics;
    kov::output_system(host.host()).configure(oo);
    kov::testing::ModuleSide side;
    ProcOptions options;
    c.set(options);
    StepRun run;
    run.proc = &options;
    run.output_manager = side.manager;
    // Has to come before setup_plot_request, which takes the bias from run.options. This is also
    // where CONTLEG becomes the bias option.
    ASSERT_EQ(options_from_statement(options, run.options, false), 0);
    EXPECT_EQ(run.options.bias, c.bias);
    const PlotRequest* r = setup_plot_request(run);
    EXPECT_EQ(r != nullptr, c.request);
    EXPECT_EQ(run.plot_request_active, c.request);
    // Valid only after setup_plot_request, because it reads plot_request_active.
    EXPECT_EQ(needs_second_order(run), c.second_order);
    if (r == nullptr) continue;
    EXPECT_EQ(r->fit_plot != nullptr, c.fit);
    EXPECT_EQ(r->residual_plot != nullptr, c.residuals);
    EXPECT_EQ(r->diagnostics_plot != nullptr, c.diagnostics);
    // PLOTS=NONE gives a request without a fit plot, so the legend can be checked only where that
    // plot exists.
    if (r->fit_plot != nullptr) {
      EXPECT_EQ(r->fit_plot->contour_legend, c.bias);
    }
  }
}

// OBS= and CONTLEG draw only on the contour fit plot: with another number of
// regressors each gets a warning with its line and column.
TEST(PlotRequest, ContourOptionsWithoutTwoRegressors) {
  PlotsOption o;
  o.given = o.requests_given = o.fit.named = true;
  o.fit.obs.given = true;
  o.fit.obs.place = {3, 21, 0};
  o.fit.contour_legend = true;
  o.fit.contour_legend_place = {3, 36, 0};
  struct Case {
    int regressors, warnings;
  } cases[] = {{1, 2}, {2, 0}, {3, 2}};
  // The same two options give two warnings for one or three regressors and none for two.
  for (const Case& c : cases) {
    kov::testing::ScopedHost host;
    EXPECT_EQ(check_contour_options(o, c.regressors), c.warnings);
    const std::string log = host.log_text();
    // The comparison works both ways: the text must be there when warnings are expected and must
    // be absent for two regressors.
    EXPECT_EQ(log.find("OBS= of PLOTS=FIT at line 3, column 21") != std::string::npos, c.warnings > 0) << log;
    EXPECT_EQ(log.find("CONTLEG of PLOTS=FIT at line 3, column 36") != std::string::npos, c.warnings > 0) << log;
    if (c.warnings > 0) {
      EXPECT_NE(log.find("the model has " + std::to_string(c.regressors)), std::string::npos) << log;
    }
  }
}

// The PLOTS option of a parsed procedure statement turned into the request
// the diagnostics and graphs read.
struct DecodedPlots {
  ParsedStep step;
  // The request points into this store, so a DecodedPlots is filled in place by reference and not
  // returned by value.
  PlotRequestStore store;
  const PlotRequest& r() const { return store.request; }
};
// Returns void because the ASSERT macros need it; a failed one leaves this function but not the
// calling test.
void decode(const std::string& options, DecodedPlots& d) {
  d.step = kov::lang::parse_step("proc dorv " + options + ";\nrun;", "t.kov");
  ASSERT_TRUE(d.step.ok()) << kov::lang::syntax_error_report(d.step);
  ASSERT_NE(d.step.proc(), nullptr);
  // Passes the statement's own BIAS, so CONTLEG reaches the legend only through the fit options.
  decode_plot_request(d.step.proc()->plots, d.step.proc()->bias, d.store);
}
// True for exactly the five default statistics and none of the curvatures; a null selection gives
// false.
bool default_five(const PlotSelection* s) {
  return s && s->nobs && s->nparm && s->mse && s->var && s->pvar && !s->maxincurv && !s->maxpecurv && !s->rmsincurv &&
         !s->rmspecurv;
}

TEST(PlotRequestTest, DecodingFollowsTheSelectionRules) {
  {
    SCOPED_TRACE("plots alone: three graphs sharing the default global selection");
    DecodedPlots d;
    decode("plots", d);
    EXPECT_TRUE(d.r().active && d.r().graphics_active && d.r().default_plots && !d.r().all_plots);
    EXPECT_TRUE(default_five(d.r().stats));
    ASSERT_TRUE(d.r().residual_plot && d.r().fit_plot && d.r().diagnostics_plot);
    // Pointers are compared, since a graph without STATS= must share the global selection and not
    // get a copy.
    EXPECT_EQ(d.r().fit_plot->stats, d.r().stats);
    EXPECT_EQ(d.r().diagnostics_plot->stats, d.r().stats);
    EXPECT_EQ(d.r().residual_type, 'B');
    EXPECT_EQ(d.r().fit_plot->obs_display, 1);
  }
  {
    SCOPED_TRACE("plots(stats=none)=fit");
    DecodedPlots d;
    decode("plots(stats=none)=fit", d);
    EXPECT_EQ(d.r().stats, nullptr);
    EXPECT_FALSE(d.r().default_plots);
    ASSERT_NE(d.r().fit_plot, nullptr);
    // FIT has no STATS= of its own and the global selection is null, so the fallback gives null.
    EXPECT_EQ(d.r().fit_plot->stats, nullptr);
    EXPECT_EQ(d.r().residual_plot, nullptr);
    EXPECT_EQ(d.r().diagnostics_plot, nullptr);
  }
  {
    SCOPED_TRACE("plots=fit(stats=(maxincurv))");
    DecodedPlots d;
    decode("plots=fit(stats=(maxincurv))", d);
    const PlotSelection* s = d.r().fit_plot->stats;
    ASSERT_NE(s, nullptr);
    // A list of the graph's own must not alter the global selection, hence a separate object.
    EXPECT_NE(s, d.r().stats);
    EXPECT_TRUE(s->maxincurv);
    EXPECT_FALSE(s->nobs || s->nparm || s->mse || s->var || s->pvar || s->rmsincurv);
  }
  {
    SCOPED_TRACE("plots=fit(stats=(default rmsincurv))");
    DecodedPlots d;
    decode("plots=fit(stats=(default rmsincurv))", d);
    const PlotSelection* s = d.r().fit_plot->stats;
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->nobs && s->nparm && s->mse && s->rmsincurv);
    // DEFAULT inside a graph's list keeps nobs, nparm and mse, but var and pvar have to be named.
    EXPECT_FALSE(s->var || s->pvar);
  }
  {
    SCOPED_TRACE("plots=fit(stats=default): no selection for the graph");
    DecodedPlots d;
    decode("plots=fit(stats=default)", d);
    EXPECT_EQ(d.r().fit_plot->stats, nullptr);
    // The global five are still there, which shows that the null above comes from DEFAULT on the
    // graph and not from a missing global selection.
    EXPECT_TRUE(default_five(d.r().stats));
  }
  {
    SCOPED_TRACE("global list and ALL");
    DecodedPlots d;
    decode("plots(stats=(mse maxpecurv))=(diagnostics(stats=all) fit)", d);
    // A global list without DEFAULT replaces the default set, so nobs is off.
    EXPECT_TRUE(d.r().stats->mse && d.r().stats->maxpecurv && !d.r().stats->nobs);
    EXPECT_EQ(d.r().fit_plot->stats, d.r().stats);
    const PlotSelection* s = d.r().diagnostics_plot->stats;
    EXPECT_TRUE(s->all && s->rmspecurv && s->nobs);
    EXPECT_EQ(d.r().residual_plot, nullptr);
  }
  {
    SCOPED_TRACE("obs= and limits");
    DecodedPlots d;
    decode("plots=fit(obs=outlinegradient nolimits)", d);
    // NOLIMITS turns off both kinds of limits at once, and the three statements here cover the
    // codes 3, 2 and 0; code 1 is checked under plain PLOTS.
    EXPECT_EQ(d.r().fit_plot->obs_display, 3);
    EXPECT_TRUE(d.r().fit_plot->no_clm && d.r().fit_plot->no_cli);
    DecodedPlots e;
    decode("plots=fit(obs=outline)", e);
    EXPECT_EQ(e.r().fit_plot->obs_display, 2);
    DecodedPlots f;
    decode("plots=fit(obs=none)", f);
    EXPECT_EQ(f.r().fit_plot->obs_display, 0);
  }
  {
    SCOPED_TRACE("plots=none and plots=all");
    DecodedPlots d;
    decode("plots=none", d);
    // The request stays active without graphs, which is why PLOTS=NONE still keeps second
    // derivatives.
    EXPECT_TRUE(d.r().active);
    EXPECT_FALSE(d.r().residual_plot || d.r().fit_plot || d.r().diagnostics_plot);
    DecodedPlots e;
    decode("plots=all", e);
    // ALL draws the same three graphs as plain PLOTS, and only the flags all_plots and
    // default_plots tell them apart.
    EXPECT_TRUE(e.r().all_plots && !e.r().default_plots && e.r().residual_plot && e.r().fit_plot &&
                e.r().diagnostics_plot);
  }
  {
    SCOPED_TRACE("BIAS shares its flag with CONTLEG");
    DecodedPlots d;
    decode("bias plots=fit", d);
    EXPECT_TRUE(d.r().fit_plot->contour_legend);
  }
  {
    SCOPED_TRACE("residual types and UNPACK come from the graph, else from the global options");
    DecodedPlots d;
    decode("plots(unpack residualtype=raw)=(residuals diagnostics(residualtype=both leveragetype=tan))", d);
    EXPECT_TRUE(d.r().unpack && d.r().residual_type_given);
    EXPECT_EQ(d.r().residual_type, 'R');
    EXPECT_TRUE(d.r().residual_plot->residual_type_given && d.r().residual_plot->unpack);
    // RESIDUALS names no type and takes the global 'R', while DIAGNOSTICS keeps its own 'B'.
    EXPECT_EQ(d.r().residual_plot->residual_type, 'R');
    EXPECT_EQ(d.r().diagnostics_plot->residual_type, 'B');
    EXPECT_TRUE(d.r().diagnostics_plot->leverage_type_given);
    EXPECT_EQ(d.r().diagnostics_plot->leverage_type, 'T');
    DecodedPlots e;
    decode("plots=residuals", e);
    // Here 'B' is the fallback, so the given flag is false.
    EXPECT_FALSE(e.r().residual_plot->residual_type_given);
    EXPECT_EQ(e.r().residual_plot->residual_type, 'B');
  }
}

}  // namespace
}  // namespace kovdorv
