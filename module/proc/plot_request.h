// The PLOTS request of a step: made from the PLOTS option when the output
// has graphics, and what it turns on.
#pragma once

#include "module/proc/step_run.h"

namespace kovdorv {

// Turns the PLOTS option into the request. `bias` is the procedure's BIAS
// option, which is the fit plot's CONTLEG under another name: it shows the
// contour fit plot's colour legend.
void decode_plot_request(const PlotsOption& o, bool bias, PlotRequestStore& out);

// Makes the step's PlotRequest (run.plot_request) when PLOTS is given and
// the output manager has graphics; null otherwise. BIAS and CONTLEG are one
// option (run.options.bias): either shows the contour plot's colour legend
// and computes the bias.
const PlotRequest* setup_plot_request(StepRun& run);

// Whether the run keeps second derivatives: METHOD=NEWTON, HOUGAARD, BIAS,
// DORVMEASURES, a PlotRequest (also PLOTS=NONE), an OUTPUT statement asking
// for RESEXPEC, PROJRES, PROJSTUDENT, J or LMAX, or a residual BOOTSTRAP
// scaled by the Jacobian leverages.
bool needs_second_order(const StepSetup& run);

// The options of PLOTS=FIT that only the contour fit plot reads (OBS= and
// CONTLEG), given for a model whose regressor count is not two: a warning
// for each, with its line and column. Returns the number of warnings.
int32_t check_contour_options(const PlotsOption& plots, int32_t regressor_count);

}  // namespace kovdorv
