// The PLOTS request of a step and what it turns on.
#include "module/proc/plot_request.h"

#include <cstring>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"

namespace kovdorv {

const PlotRequest* setup_plot_request(StepRun& run) {
  run.plot_request_active = false;
  if (run.proc == nullptr || !run.proc->plots.given || !output_graphics_enabled(run.output_manager)) return nullptr;
  decode_plot_request(run.proc->plots, false, run.plot_request);
  run.plot_request_active = true;
  return &run.plot_request.request;
}

bool needs_second_order(const StepSetup& run) {
  if (run.plot_request_active) return true;
  if (run.proc != nullptr &&
      (run.proc->method.code == FitMethod::Newton || run.proc->hougaard || run.proc->bias || run.proc->dorvmeasures))
    return true;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    if (const OutputStatement* out = n->as<OutputStatement>())
      for (int k = OUTPUT_RESEXPEC; k <= OUTPUT_LMAX; ++k)
        if (out->slot(k).given) return true;
    if (const BootstrapStatement* boot = n->as<BootstrapStatement>())
      if (boot->dgp_given && boot->dgp == BOOT_DGP_RESIDUAL && boot->jac) return true;
  }
  return false;
}

int32_t check_contour_options(const PlotsOption& plots, int32_t regressor_count) {
  if (!plots.given || regressor_count == 2) return 0;
  const PlotsOption::Fit& f = plots.fit;
  int32_t warnings = 0;
  const auto warn = [&](const char* option, const SourcePlace& at) {
    host_msg_put(kProcCatalogue, graph_msg::kContourOptionUnused, static_cast<int64_t>(std::strlen(option)), option,
                 static_cast<int64_t>(at.line), static_cast<int64_t>(at.column), static_cast<int64_t>(regressor_count));
    ++warnings;
  };
  if (f.obs.given) warn("OBS=", f.obs.place);
  if (f.contour_legend) warn("CONTLEG", f.contour_legend_place);
  return warnings;
}

}  // namespace kovdorv
