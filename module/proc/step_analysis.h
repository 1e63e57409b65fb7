// One analysis of a step beyond the fit (OUTEST=, OUTPUT=, the observation
// diagnostics, the graphs, PROFILE, the curvature measures and bias,
// BOOTSTRAP): one object with its own state and the hooks of its lifecycle,
// and the step's ordered list of them, which the entry walks (analyses.h
// builds it from the step's requests).
//
// The list is walked in its order before the BY groups and in each group,
// and in the reverse order at the end of the step, so that what was set up
// last ends first (save an analysis that ends before all others). An
// analysis has only the hooks it needs; each hook of an analysis whose
// set-up did not run (the step ended before it, or it is switched off) does
// nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kovdorv {

struct StepRun;
struct StepExtensions;
struct FitResults;

// The host extensions of a step (StepExtensions), as bits; they are loaded
// in this order.
enum StepExtensionBit : unsigned {
  kRefitExtension = 1u << 0,
  kRecordStoreExtension = 1u << 1,
  kSolverExtension = 1u << 2,
  kBootstrapStatsExtension = 1u << 3,
  kTableExtension = 1u << 4,
};

// What an analysis needs of the host extensions, and how the message names
// it when one cannot be loaded.
struct ExtensionNeeds {
  unsigned extensions = 0;   // StepExtensionBit
  const char* request = "";  // the request as the message names it ("BIAS")
  int naming_rank = 0;       // of the analyses that need a missing one, the lowest rank's is named
};

class StepAnalysis {
 public:
  StepAnalysis() = default;
  StepAnalysis(const StepAnalysis&) = delete;
  StepAnalysis& operator=(const StepAnalysis&) = delete;
  virtual ~StepAnalysis() = default;

  // The analysis as the docs name it ("OUTPUT=", "BOOTSTRAP", ...).
  virtual const char* name() const = 0;
  // Before the host extensions are loaded: the data sets it writes, made
  // once for the step, and its options checked. Nonzero ends the step with
  // that code.
  virtual int32_t open(StepRun&) { return 0; }
  // The host extensions it needs, read once the analyses are open.
  virtual ExtensionNeeds extension_needs(const StepRun&) const { return {}; }
  // After the extensions are loaded: the rest of its set-up. A failure
  // switches this analysis off for the step (its message given); the fit
  // goes on.
  virtual void set_up(StepRun&, const StepExtensions&) {}
  // After a BY group's fit and its ConvergenceStatus table, before the
  // result tables (which read what it leaves in `results`).
  virtual void after_fit(StepRun&, FitResults&) {}
  // After a BY group's estimation, also when the fit stopped or left no
  // estimates.
  virtual void after_estimation(StepRun&) {}
  // At the end of the step, on every path: after the BY groups, after a
  // failed set-up and after an interrupt. Closes what it made.
  virtual void end_step(StepRun&) {}
  // Whether it ends before every other analysis, in the order of the list,
  // rather than in the reverse order.
  virtual bool ends_first() const { return false; }
};

class StepAnalyses {
 public:
  void add(std::unique_ptr<StepAnalysis> analysis) { list_.push_back(std::move(analysis)); }

  // The walks of the step. `open` stops at the first nonzero code and
  // returns it; `end_step` ends every analysis once: those that end first
  // in the order of the list, then the others, the last first.
  int32_t open(StepRun& run);
  void set_up(StepRun& run, const StepExtensions& extensions);
  void after_fit(StepRun& run, FitResults& results);
  void after_estimation(StepRun& run);
  void end_step(StepRun& run);

  // The analysis of type T in the list, or null: how one analysis reads
  // another's results (through the narrow queries of analyses.h).
  template <class T>
  T* find() const {
    for (const std::unique_ptr<StepAnalysis>& a : list_)
      if (T* t = dynamic_cast<T*>(a.get())) return t;
    return nullptr;
  }
  const std::vector<std::unique_ptr<StepAnalysis>>& list() const { return list_; }

 private:
  std::vector<std::unique_ptr<StepAnalysis>> list_;
  bool ended_ = false;
};

}  // namespace kovdorv
