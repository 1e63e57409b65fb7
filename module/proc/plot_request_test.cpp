// The PLOTS request of a step: made only with graphics on, what it turns on,
// and the contour-only options of a model without two regressors.
#include <gtest/gtest.h>

#include <string>

#include "module/proc/plot_request.h"
#include "platform/output/install.h"
#include "platform/output/output_system.h"
#include "platform/output/output_test_support.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

struct RequestCase {
  const char* what;
  bool graphics;
  void (*set)(ProcOptions&);
  bool request, second_order;
  bool fit, residuals, diagnostics;
};

// A request exists only with PLOTS and graphics; any request (PLOTS=NONE
// too) keeps second derivatives, as do NEWTON, HOUGAARD, BIAS and
// DORVMEASURES; BIAS does not turn on the contour legend.
TEST(PlotRequest, MadeWithGraphicsAndWhatItTurnsOn) {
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
       true, true, true, false, false},
      {"no PLOTS", true, [](ProcOptions&) {}, false, false},
      {"METHOD=NEWTON", true, [](ProcOptions& o) { o.method.code = FitMethod::Newton; }, false, true},
      {"HOUGAARD", false, [](ProcOptions& o) { o.hougaard = true; }, false, true},
      {"DORVMEASURES", false, [](ProcOptions& o) { o.dorvmeasures = true; }, false, true},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.what);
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
    const PlotRequest* r = setup_plot_request(run);
    EXPECT_EQ(r != nullptr, c.request);
    EXPECT_EQ(run.plot_request_active, c.request);
    EXPECT_EQ(needs_second_order(run), c.second_order);
    if (r == nullptr) continue;
    EXPECT_EQ(r->fit_plot != nullptr, c.fit);
    EXPECT_EQ(r->residual_plot != nullptr, c.residuals);
    EXPECT_EQ(r->diagnostics_plot != nullptr, c.diagnostics);
    if (r->fit_plot != nullptr) {
      EXPECT_FALSE(r->fit_plot->contour_legend) << "BIAS is not CONTLEG";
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
  for (const Case& c : cases) {
    kov::testing::ScopedHost host;
    EXPECT_EQ(check_contour_options(o, c.regressors), c.warnings);
    const std::string log = host.log_text();
    EXPECT_EQ(log.find("OBS= of PLOTS=FIT at line 3, column 21") != std::string::npos, c.warnings > 0) << log;
    EXPECT_EQ(log.find("CONTLEG of PLOTS=FIT at line 3, column 36") != std::string::npos, c.warnings > 0) << log;
    if (c.warnings > 0) {
      EXPECT_NE(log.find("the model has " + std::to_string(c.regressors)), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace kovdorv
