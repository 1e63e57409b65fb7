// BOOTSTRAP in the step (see bootstrap_run.h): the request merged once, its
// notes and stream at the set-up, the group's run in the build chosen for
// the process (bootstrap_group.cpp), and the end of the step.
#include "module/proc/bootstrap_run.h"

#include <memory>
#include <vector>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/host/code_paths.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/proc/analyses.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/bootstrap_step.h"
#include "module/proc/resampling_graphs_run.h"
#include "module/proc/step_extensions.h"

namespace kovdorv {
namespace {

using namespace proc_msg;

// The request's notes in the log; false when the program cannot be refitted.
bool say_request_notes(StepRun& run, const BootstrapRequestNotes& notes) {
  if (notes.seed_too_large) host_msg_put(kProcCatalogue, kSeedTooLarge, static_cast<int64_t>(kLargestSeed));
  if (notes.seed_negative) host_msg_put(kProcCatalogue, kSeedNegative);
  if (notes.residual_with_weights) host_msg_put(kProcCatalogue, kResidualWithWeights);
  if (notes.wild_without_weights) host_msg_put(kProcCatalogue, kWildWithoutWeights);
  // The refits minimise the weighted squared error: a program with a loss
  // of its own cannot be refitted.
  if (run.has_loss || run.has_resid) {
    host_msg_put(kProcCatalogue, kBootstrapLoss);
    run.rc.raise(RC_SETUP_FAILED);
    return false;
  }
  return true;
}

}  // namespace

bool merge_step_bootstrap_request(const StepRun& run, BootstrapRequest& request, BootstrapRequestNotes& notes) {
  std::vector<const BootstrapStatement*> list;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const BootstrapStatement* s = n->as<BootstrapStatement>()) list.push_back(s);
  if (list.empty()) return false;
  // Before the special variables are bound (when the set-up decides on the
  // second derivatives) the program's own _WEIGHT_ assignment tells.
  bool weighted = run.has_weight;
  if (!weighted && run.program.program != nullptr) {
    const HostSymbol* w = host_sym_find("_WEIGHT_", 8, const_cast<ProgramContext*>(&run.program));
    weighted = w != nullptr && (w->flags & kSymAssigned) != 0;
  }
  request = merge_bootstrap_statements(list, weighted, resampling_graphs_on(run), &notes);
  return true;
}

bool bootstrap_wants_jacobian_leverages(const StepRun& run) {
  const BootstrapRequest* r = bootstrap_request_of_step(run);
  return r != nullptr && r->kind == kResampleResidual && r->scaling == kScaleJacobian;
}

std::unique_ptr<BootstrapStep> setup_bootstrap(StepRun& run, const StepExtensions& ext, const BootstrapRequest& request,
                                               const BootstrapRequestNotes& notes) {
  auto b = std::make_unique<BootstrapStep>();
  b->request = request;
  // A BOOTSTRAP refused here fails the step; its BOOTDATA= is made without
  // rows, so that the log says the file of an earlier run is kept.
  const auto refused = [&] {
    write_boot_data_set_without_rows(run, request);
    return nullptr;
  };
  if (!say_request_notes(run, notes)) return refused();
  b->refit = static_cast<RefitExtension*>(ext.refit);
  b->tables = static_cast<TableExtension*>(ext.table);
  b->stats = static_cast<BootstrapStatsExtension*>(ext.bootstrap_stats);
  if (auto* rs = static_cast<RecordStoreExtension*>(ext.record_store); rs != nullptr && rs->create_service != nullptr)
    b->records = rs->create_service(rs, 0);
  if (b->records == nullptr) {
    refit_error(kResamplingUnavailable, kNoRecordStore);
    run.rc.raise(RC_NO_MEMORY);
    return refused();
  }
  if (!build_refit_program(run, b->program)) {
    refit_error(kRefitProgramFailed, kProgramNotBuilt);
    run.rc.raise(RC_SETUP_FAILED);
    return refused();
  }
  b->bounds.set(run.bounds);
  b->results.layout.bc = b->request.want_bc;
  b->results.layout.percentile = b->request.want_percentile;
  b->results.layout.normal = b->request.want_normal;
  // A generator that cannot run is replaced by the default; its warning,
  // when the options let it reach the log, raises the return code.
  b->stream.install(static_cast<double>(b->request.seed));
  if (b->request.write_data_set && b->request.data_set != nullptr && create_boot_data_set(run, *b) != 0) return nullptr;
  return b;
}

const char* bootstrap_build() { return wide_builds_name(); }

void run_bootstrap(StepRun& run, BootstrapStep& b, const FitResults& results) {
  b.results.valid = false;
  if (b.off || run.refits_interrupted) return;
  bootstrap_group(run, b, results);
}

void finish_bootstrap(BootstrapStep& b) {
  if (b.writer != nullptr) host_ds_close(b.writer);
  b.writer = nullptr;
  b.stream.publish();
}

}  // namespace kovdorv
