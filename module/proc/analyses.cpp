// The step's analyses beyond the fit: their requests, one object for each
// with its state and hooks, the list the entry walks, the extensions they
// load and the queries through which one reads another's results.
#include "module/proc/analyses.h"

#include <cstring>
#include <memory>
#include <string>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/statement_records.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/bootstrap_step.h"
#include "module/proc/curvature_step.h"
#include "module/proc/diag_pass.h"
#include "module/proc/graphs_run.h"
#include "module/proc/outest.h"
#include "module/proc/output_data.h"
#include "module/proc/profile_run.h"
#include "module/proc/profile_step.h"
#include "module/proc/resampling_graphs_run.h"

namespace kovdorv {

namespace {

// The statements themselves, whatever spelling introduced them (BOOT).
bool profile_requested(const StepRun& run) { return run.profile_seen || has_statement<ProfileStatement>(run); }
bool bootstrap_requested(const StepRun& run) { return run.bootstrap_seen || has_statement<BootstrapStatement>(run); }
}  // namespace

bool refits_program(const StepRun& run) { return profile_requested(run) || bootstrap_requested(run); }

AnalysisRequests analysis_requests(const StepRun& run) {
  AnalysisRequests r;
  r.profile = profile_requested(run);
  r.bootstrap = bootstrap_requested(run);
  if (run.proc != nullptr) {
    r.outest = run.proc->outest.given && run.proc->outest.data_set != nullptr;
    r.bias = run.options.bias;
    r.dorvmeasures = run.proc->dorvmeasures;
    // Graphs are drawn only where the output has graphics (plot_request.h).
    r.plots = run.plot_request_active;
  }
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const OutputStatement* out = n->as<OutputStatement>();
    if (out == nullptr) continue;
    r.output = true;
    for (int k = OUTPUT_RESEXPEC; k <= OUTPUT_LMAX; ++k) r.second_order = r.second_order || out->slot(k).given;
  }
  return r;
}

namespace {

// ---- the analyses, in the order of the list ------------------------------------

// OUTEST=: made before the groups; its rows come from the grid search and
// the fit (write_outest_row).
class OutestAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "OUTEST="; }
  int32_t open(StepRun& run) override {
    return create_outest_data_set(run, run.proc->outest.data_set, data_) != 0 ? RC_NO_MEMORY : 0;
  }
  void end_step(StepRun&) override { close_outest_data_set(data_); }
  // Its rows are all written once the last group is fitted: it closes
  // before the data sets of the other analyses.
  bool ends_first() const override { return true; }
  OutestDataSet& data() { return data_; }

 private:
  OutestDataSet data_;
};

// OUTPUT=: made before the groups, one row per observation read after each
// group's estimation, closed at the end.
class OutputAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "OUTPUT="; }
  int32_t open(StepRun& run) override { return create_output_data_set(run, data_) != 0 ? RC_NO_MEMORY : 0; }
  // The second-order statistics solve with the host's solver.
  ExtensionNeeds extension_needs(const StepRun& run) const override {
    return {analysis_requests(run).second_order ? kSolverExtension : 0u, "OUTPUT", 3};
  }
  // Rows the diagnostics wrote kept the fit as their pass began.
  void after_fit(StepRun& run, FitResults& results) override {
    if (!data_.rows_written) keep_fit_for_output(run, data_, results);
  }
  void after_estimation(StepRun& run) override { write_output_rows(run, data_); }
  void end_step(StepRun&) override { close_output_data_sets(data_); }
  // The group's rows written during the last pass of its diagnostics, when
  // they are the same (output_rows_in_diagnostics): the disk then takes them
  // while the step goes on, and the program runs one pass less.
  std::unique_ptr<LastPassRows> rows_in_diagnostics(StepRun& run, const FitResults& results) {
    return output_rows_in_diagnostics(run, data_, results);
  }

 private:
  OutputDataSets data_;
};

// The observation diagnostics: the passes at the estimates, Hougaard's
// skewness and the OutputStatistics table; what OUTPUT=, the graphs, the
// curvature measures and BOOTSTRAP read of the group.
class DiagnosticsAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "observation diagnostics"; }
  void after_fit(StepRun& run, FitResults& results) override {
    warn_constrained_diagnostics(run, results);
    OutputAnalysis* output = run.analyses.find<OutputAnalysis>();
    const std::unique_ptr<LastPassRows> rows = output != nullptr ? output->rows_in_diagnostics(run, results) : nullptr;
    run_observation_diagnostics(run, results, rows.get());
  }

 private:
  // The diagnostics of the fit (BIAS, DORVMEASURES, PLOTS, the second-order
  // OUTPUT= statistics, the Jacobian leverages of a BOOTSTRAP with
  // DGP=RESIDUAL(JAC)) assume no constraint is active at the estimates: a
  // warning says when one is.
  static void warn_constrained_diagnostics(StepRun& run, const FitResults& results) {
    const AnalysisRequests r = analysis_requests(run);
    const bool diagnostics =
        r.bias || r.dorvmeasures || r.plots || r.second_order || bootstrap_wants_jacobian_leverages(run);
    if (!diagnostics || (results.active_count <= 0 && results.active_bounds.empty())) return;
    host_msg_put(kProcCatalogue, proc_msg::kConstrainedDiagnostics);
    run.group_rc.raise(RC_WARNING);
  }
};

// PLOTS: the contour options checked at set-up, the fit and diagnostics
// graphs of each group.
class FitGraphsAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "fit graphs"; }
  int32_t open(StepRun& run) override {
    check_fit_graph_options(run);
    return 0;
  }
  ExtensionNeeds extension_needs(const StepRun&) const override { return {kSolverExtension, "PLOTS", 2}; }
  void after_fit(StepRun& run, FitResults& results) override { run_fit_graphs(run, results); }
};

// PROFILE and the jackknife. Off from the start when the program's text
// cannot be refitted; a text that WHERE or FORMAT alters still writes its
// PROFDATA= without rows.
class ProfileAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "PROFILE"; }
  ExtensionNeeds extension_needs(const StepRun&) const override {
    return {kRefitExtension | kRecordStoreExtension | kSolverExtension, "PROFILE", 4};
  }
  void set_up(StepRun& run, const StepExtensions& extensions) override {
    if (run.refit_text == RefitText::kAltered) write_profile_data_set_without_rows(run);
    if (run.refit_text == RefitText::kUsable) step_ = setup_profile_step(run, extensions);
  }
  void after_fit(StepRun& run, FitResults& results) override {
    if (step_ != nullptr) run_profile(run, *step_, results);
  }
  void end_step(StepRun&) override {
    if (step_ != nullptr) close_profile_step(*step_);
    step_.reset();
  }
  const ProfileStep* step() const { return step_.get(); }

 private:
  std::unique_ptr<ProfileStep> step_;  // null: off for the step
};

// DORVMEASURES and BIAS.
class CurvatureAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "curvature measures and bias"; }
  ExtensionNeeds extension_needs(const StepRun& run) const override {
    return {kSolverExtension, run.options.bias ? "BIAS" : "DORVMEASURES", 1};
  }
  void after_fit(StepRun& run, FitResults& results) override { run_curvature_analysis(run, results); }
};

// BOOTSTRAP. Its request is merged once, when the list is made: the set-up
// decides on the second derivatives with it, and the diagnostics read it in
// every group. Off from the start when the program's text cannot be
// refitted; a text that WHERE or FORMAT alters still writes its BOOTDATA=
// without rows.
class BootstrapAnalysis final : public StepAnalysis {
 public:
  explicit BootstrapAnalysis(const StepRun& run) : merged_(merge_step_bootstrap_request(run, request_, notes_)) {}
  const char* name() const override { return "BOOTSTRAP"; }
  ExtensionNeeds extension_needs(const StepRun&) const override {
    return {kRefitExtension | kRecordStoreExtension | kSolverExtension | kBootstrapStatsExtension | kTableExtension,
            "BOOTSTRAP", 5};
  }
  void set_up(StepRun& run, const StepExtensions& extensions) override {
    if (!merged_) return;
    if (run.refit_text == RefitText::kAltered) write_boot_data_set_without_rows(run, request_);
    if (run.refit_text == RefitText::kUsable) step_ = setup_bootstrap(run, extensions, request_, notes_);
  }
  void after_fit(StepRun& run, FitResults& results) override {
    if (step_ != nullptr) run_bootstrap(run, *step_, results);
    // A note that the bootstrap's intervals are in the parameter estimates,
    // when they rest on converged samples.
    if (const BootstrapIntervals* b = bootstrap_intervals(group_results());
        b != nullptr && b->estimated && (b->bc || b->percentile || b->normal))
      host_msg_put(kProcCatalogue, proc_msg::kBootstrapIntervalsComputed);
  }
  void end_step(StepRun&) override {
    if (step_ != nullptr) finish_bootstrap(*step_);
    step_.reset();
  }
  const BootstrapRequest* request() const { return merged_ ? &request_ : nullptr; }
  const BootstrapGroupResults* group_results() const { return step_ != nullptr ? &step_->results : nullptr; }

 private:
  BootstrapRequest request_;
  BootstrapRequestNotes notes_;          // said at the set-up of a BOOTSTRAP that runs
  bool merged_ = false;                  // the step has a BOOTSTRAP statement
  std::unique_ptr<BootstrapStep> step_;  // null: off for the step
};

// The graphs of PROFILE and BOOTSTRAP, from the group's results of both.
class ResamplingGraphsAnalysis final : public StepAnalysis {
 public:
  const char* name() const override { return "resampling graphs"; }
  void after_fit(StepRun& run, FitResults&) override { output_resampling_graphs(run); }
};

}  // namespace

StepAnalyses step_analyses(StepRun& run) {
  const AnalysisRequests r = analysis_requests(run);
  // PROFILE and BOOTSTRAP refit the program's text: a text that a WHERE or
  // FORMAT statement alters is a warning (the front end said why).
  if (run.refit_text == RefitText::kAltered) run.rc.raise(RC_WARNING);
  StepAnalyses list;
  if (r.outest) list.add(std::make_unique<OutestAnalysis>());
  // The diagnostics decide on their own request in each group
  // (step_diag_request), which reads BOOTSTRAP's, made further down the list.
  list.add(std::make_unique<DiagnosticsAnalysis>());
  if (r.output) list.add(std::make_unique<OutputAnalysis>());
  if (r.plots) list.add(std::make_unique<FitGraphsAnalysis>());
  if (r.profile) list.add(std::make_unique<ProfileAnalysis>());
  if (r.bias || r.dorvmeasures) list.add(std::make_unique<CurvatureAnalysis>());
  if (r.bootstrap) list.add(std::make_unique<BootstrapAnalysis>(run));
  if (r.profile || r.bootstrap) list.add(std::make_unique<ResamplingGraphsAnalysis>());
  return list;
}

int32_t load_step_extensions(const StepRun& run, StepExtensions& ext) {
  const struct {
    unsigned bit;
    const char16_t* name;
    HostExtension** handle;
  } loads[] = {
      {kRefitExtension, u"qzmarn", &ext.refit},   {kRecordStoreExtension, u"qzoul", &ext.record_store},
      {kSolverExtension, u"qzhept", &ext.solver}, {kBootstrapStatsExtension, u"qzvirdo", &ext.bootstrap_stats},
      {kTableExtension, u"qzelm", &ext.table},
  };
  std::vector<ExtensionNeeds> needs;
  for (const std::unique_ptr<StepAnalysis>& a : run.analyses.list()) needs.push_back(a->extension_needs(run));
  for (const auto& l : loads) {
    // The request a message names: of those that need it, the lowest rank.
    const ExtensionNeeds* named = nullptr;
    for (const ExtensionNeeds& n : needs)
      if ((n.extensions & l.bit) != 0 && (named == nullptr || n.naming_rank < named->naming_rank)) named = &n;
    if (named == nullptr) continue;
    *l.handle = load_extension(l.name);
    if (*l.handle != nullptr) continue;
    std::string name;
    for (const char16_t* c = l.name; *c != 0; ++c) name += static_cast<char>(*c);
    host_msg_put(kProcCatalogue, proc_msg::kExtensionMissing, static_cast<int64_t>(std::strlen(named->request)),
                 named->request, static_cast<int64_t>(name.size()), name.c_str());
    return RC_SETUP_FAILED;
  }
  return 0;
}

OutestDataSet* outest_of_step(const StepRun& run) {
  OutestAnalysis* a = run.analyses.find<OutestAnalysis>();
  return a != nullptr ? &a->data() : nullptr;
}

const ProfileRequest* profile_request_of_step(const StepRun& run) {
  const ProfileAnalysis* a = run.analyses.find<ProfileAnalysis>();
  return a != nullptr && a->step() != nullptr ? &a->step()->request : nullptr;
}

const std::vector<ProfileJackknifeSeries>& profile_series_of_group(const StepRun& run) {
  static const std::vector<ProfileJackknifeSeries> none;
  const ProfileAnalysis* a = run.analyses.find<ProfileAnalysis>();
  return a != nullptr && a->step() != nullptr ? a->step()->series : none;
}

const BootstrapRequest* bootstrap_request_of_step(const StepRun& run) {
  const BootstrapAnalysis* a = run.analyses.find<BootstrapAnalysis>();
  return a != nullptr ? a->request() : nullptr;
}

const BootstrapGroupResults* bootstrap_results_of_group(const StepRun& run) {
  const BootstrapAnalysis* a = run.analyses.find<BootstrapAnalysis>();
  return a != nullptr ? a->group_results() : nullptr;
}

}  // namespace kovdorv
