// The PLOTS request of a step and what it turns on.
#include "module/proc/plot_request.h"

#include <cstring>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"

namespace kovdorv {

namespace {

// Turns the PLOTS option of a step into the request that the graphs read, and tells from the
// options whether second derivatives are kept and which contour options go unused.
// setup_plot_request decodes only when PLOTS is given and the output has graphics, and records the
// outcome in run.plot_request_active. needs_second_order reads that flag, so it has to be called
// afterwards. The decoded request points into its own store, which must stay in place while the
// request is in use.
void set_default_stats(PlotSelection& s) { s.nobs = s.nparm = s.mse = s.var = s.pvar = true; }
void set_all_stats(PlotSelection& s) {
  set_default_stats(s);
  s.maxincurv = s.maxpecurv = s.rmsincurv = s.rmspecurv = true;
}
// The selection of one graph (DIAGNOSTICS or FIT) from its own STATS=.
const PlotSelection* graph_selection(const PlotStatsOption& o, const PlotSelection* global, PlotSelection& own) {
  // Cleared first so that nothing stays from an earlier decode. NONE then gives null, ALL or a
  // list gives own, and a graph without STATS= falls back to global, which is itself null after a
  // global STATS=NONE.
  own = PlotSelection{};
  if (o.none) return nullptr;
  if (o.all) {
    own.all = true;
    set_all_stats(own);
    return &own;
  }
  own.default_stats = o.default_word || o.list_default;
  if (own.default_stats) set_default_stats(own);
  if (o.list_given) {
    // These assignments overwrite what set_default_stats put in: with DEFAULT in the list nobs,
    // nparm and mse stay on, but var and pvar are on only when the list names them.
    own.nobs = o.nobs || own.default_stats;
    own.nparm = o.nparm || own.default_stats;
    own.mse = o.mse || own.default_stats;
    own.var = o.var;
    own.pvar = o.pvar;
    own.maxincurv = o.maxincurv;
    own.maxpecurv = o.maxpecurv;
    own.rmsincurv = o.rmsincurv;
    own.rmspecurv = o.rmspecurv;
    return &own;
  }
  // DEFAULT without a list ends in null, not in global, although own has been filled.
  if (global != nullptr && !own.default_stats) return global;
  return nullptr;
}
void residual_type(const KeywordOption& own, const KeywordOption& global, bool& given, char& letter) {
  // The graph's own type wins over the global one. The letter 'B' can come from an option or from
  // the fallback, and given tells the two apart.
  if (own.given) {
    given = true;
    letter = own.letter;
  } else if (global.given) {
    given = true;
    letter = global.letter;
  } else {
    given = false;
    letter = 'B';
  }
}
}  // namespace

void decode_plot_request(const PlotsOption& o, bool bias, PlotRequestStore& out) {
  PlotRequest& r = out.request;
  r = PlotRequest{};
  r.active = r.graphics_active = true;
  r.unpack = o.unpack;
  r.residual_type_given = o.residual_type.given;
  r.residual_type = o.residual_type.given ? o.residual_type.letter : 'B';

  // The global selection.
  out.global = PlotSelection{};
  // Done before the graphs, since graph_selection takes r.stats as its fallback; NONE leaves it
  // null.
  if (!o.stats.none) {
    PlotSelection& g = out.global;
    r.stats = &g;
    g.all = o.stats.all;
    if (g.all) {
      set_all_stats(g);
    } else {
      if (o.stats.list_given) {
        g.nobs = o.stats.nobs;
        g.nparm = o.stats.nparm;
        g.mse = o.stats.mse;
        g.var = o.stats.var;
        g.pvar = o.stats.pvar;
        g.maxincurv = o.stats.maxincurv;
        g.maxpecurv = o.stats.maxpecurv;
        g.rmsincurv = o.stats.rmsincurv;
        g.rmspecurv = o.stats.rmspecurv;
      }
      g.default_stats = o.stats.default_word || o.stats.list_default;
      // Runs after the list is copied, so DEFAULT turns on all five here, var and pvar included.
      // Without STATS= the five are on while default_stats stays false.
      if (g.default_stats || !o.stats.given) set_default_stats(g);
    }
  }

  // Which graphs.
  bool residuals = false, fit = false, diagnostics = false;
  if (o.requests_given) {
    // PLOTS=NONE leaves an active request with no graph attached.
    if (o.none) return;
    r.all_plots = o.all;
    if (o.all) {
      residuals = fit = diagnostics = true;
    } else if (!o.diagnostics.named && !o.residuals.named && !o.fit.named) {
      r.default_plots = true;
      residuals = fit = diagnostics = true;
    } else {
      residuals = o.residuals.named;
      fit = o.fit.named;
      diagnostics = o.diagnostics.named;
    }
  } else {
    r.default_plots = true;
    residuals = fit = diagnostics = true;
  }

  if (residuals) {
    ResidualPlotRequest& q = out.residual;
    q = ResidualPlotRequest{};
    q.active = true;
    q.unpack = o.residuals.unpack || o.unpack;
    q.smooth = o.residuals.smooth;
    residual_type(o.residuals.residual_type, o.residual_type, q.residual_type_given, q.residual_type);
    r.residual_plot = &q;
  }
  if (diagnostics) {
    DiagnosticsPlotRequest& q = out.diagnostics;
    q = DiagnosticsPlotRequest{};
    q.active = true;
    q.unpack = o.diagnostics.unpack || o.unpack;
    residual_type(o.diagnostics.residual_type, o.residual_type, q.residual_type_given, q.residual_type);
    q.leverage_type_given = o.diagnostics.leverage_type.given;
    q.leverage_type = q.leverage_type_given ? o.diagnostics.leverage_type.letter : 'B';
    q.label_obs = o.diagnostics.label_obs;
    q.stats = graph_selection(o.diagnostics.stats, r.stats, out.diagnostics_stats);
    r.diagnostics_plot = &q;
  }
  if (fit) {
    FitPlotRequest& q = out.fit;
    q = FitPlotRequest{};
    q.active = true;
    q.no_clm = o.fit.no_clm || o.fit.no_limits;
    q.no_cli = o.fit.no_cli || o.fit.no_limits;
    q.contour_legend = o.fit.contour_legend || bias;
    // The codes are 0 for NONE, 1 for GRADIENT or no OBS=, 3 for OUTLINEGRADIENT and 2 for any
    // other word, such as OUTLINE.
    if (!o.fit.obs.given) q.obs_display = 1;
    else if (o.fit.obs.word == "GRADIENT") q.obs_display = 1;
    else if (o.fit.obs.word == "NONE") q.obs_display = 0;
    else q.obs_display = o.fit.obs.word == "OUTLINEGRADIENT" ? 3 : 2;
    q.stats = graph_selection(o.fit.stats, r.stats, out.fit_stats);
    r.fit_plot = &q;
  }
}

const PlotRequest* setup_plot_request(StepRun& run) {
  // Cleared first so that the early return below does not leave the flag of an earlier call for
  // needs_second_order to read.
  run.plot_request_active = false;
  if (run.proc == nullptr || !run.proc->plots.given || !output_graphics_enabled(run.output_manager)) return nullptr;
  decode_plot_request(run.proc->plots, run.options.bias, run.plot_request);
  run.plot_request_active = true;
  return &run.plot_request.request;
}

bool needs_second_order(const StepSetup& run) {
  if (run.plot_request_active) return true;
  if (run.proc != nullptr &&
      (run.proc->method.code == FitMethod::Newton || run.proc->hougaard || run.options.bias || run.proc->dorvmeasures))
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
  // BIAS alone gives no warning, as only CONTLEG itself is tested.
  if (f.contour_legend) warn("CONTLEG", f.contour_legend_place);
  return warnings;
}

}  // namespace kovdorv
