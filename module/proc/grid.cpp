// Starting values: every parameter has a list of values (PARMS, or the rows
// of PDATA=), the grid is their Cartesian product with the first parameter
// varying fastest. Each point is evaluated with one objective pass; the best
// one (or, with BEST=n, the n best ones, listed) decides where the estimation
// starts. The lists of the first BY group serve every group, except when
// PDATA= has the BY variables: then each group reads its own PDATA= group.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/proc/estimation.h"
#include "module/proc/execution_notes.h"
#include "module/proc/fit.h"
#include "module/proc/front_end.h"
#include "module/proc/grid.h"
#include "module/proc/model_source.h"
#include "module/proc/outest.h"
#include "module/proc/step_run.h"

namespace kovdorv {

double infeasible_value() { return std::bit_cast<double>(uint64_t{0xFFFFBD0000000000ull}); }

int32_t dedupe_start_values(std::vector<double>& values) {
  std::vector<double> sorted = values;
  std::stable_sort(sorted.begin(), sorted.end());
  std::vector<double> kept;
  // Neighbours closer than 1e-10 of the larger magnitude are one value, in
  // whatever units the parameter has: of a chain of close values only the
  // last stays (each pair is compared before anything is dropped).
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() &&
        std::fabs(sorted[i] - sorted[i + 1]) < 1e-10 * std::max(std::fabs(sorted[i]), std::fabs(sorted[i + 1])))
      continue;
    kept.push_back(sorted[i]);
  }
  const auto dropped = static_cast<int32_t>(sorted.size() - kept.size());
  values = std::move(kept);
  return dropped;
}

bool grid_point(const std::vector<std::vector<double>>& lists, int64_t index, std::vector<double>& params) {
  for (size_t k = 0; k < lists.size(); ++k) {
    const auto count = static_cast<int64_t>(lists[k].size());
    if (count == 0) continue;
    params[k] = lists[k][static_cast<size_t>(index % count)];
    index /= count;
  }
  return true;
}

bool bounds_hold(const std::vector<ParamBound>& bounds, const std::vector<double>& params, double epsilon) {
  for (const ParamBound& b : bounds) {
    if (std::isnan(params[static_cast<size_t>(b.param)])) return false;
    if (b.other >= 0 && std::isnan(params[static_cast<size_t>(b.other)])) return false;
    // The optimiser's own test: a strict bound asks for a small margin.
    if (bound_constraint_value(b, params.data(), epsilon) < 0) return false;
  }
  return true;
}

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Removes near-duplicates from a parameter's list with a note naming it.
void dedupe_with_note(const StepParameter& p, std::vector<double>& values) {
  if (values.size() < 2) return;
  const int32_t dropped = dedupe_start_values(values);
  if (dropped == 1)
    host_msg_put(kProcCatalogue, proc_msg::kDuplicateStartRemoved, static_cast<int64_t>(p.name.size()), p.name.c_str());
  if (dropped > 1)
    host_msg_put(kProcCatalogue, proc_msg::kDuplicateStartsRemoved, static_cast<int64_t>(p.name.size()),
                 p.name.c_str());
}

// The starting values of the PDATA= parameters for the current BY group:
// the rows of the PDATA= group with the same BY values. 0, or 1 when the
// group cannot be estimated (no such group, or a parameter without a value).
int32_t read_pdata_group(StepRun& run) {
  if (host_ds_by_match(run.input_set, run.pdata_set) != 0) {
    // Nothing to start from: an error of this group; the others still run.
    put_listing_note(run, proc_msg::kPdataNoByMatch);
    run.group_rc.raise(RC_SETUP_FAILED);
    return 1;
  }
  for (size_t k = 0; k < run.parameters.size(); ++k)
    if (run.parameters[k].from_pdata) run.start_lists[k].clear();
  host_ds_rewind(run.pdata_set, kRewindMatchedGroup);
  IoControl io = make_io_control(run.pdata_set);
  for (;;) {
    io.operation = kIoOpReadNext;
    if (host_ds_read(&io) != 0) break;
    if (host_ds_get_vars(run.pdata_reader, 0) < 0) break;
    std::string name(run.pdata_name.begin(), run.pdata_name.end());
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(std::string_view(" \0", 2)) + 1);
    if (name.empty() || !std::isfinite(run.pdata_estimate)) continue;
    // Rows of PARMS parameters were reported and are ignored.
    for (size_t k = 0; k < run.parameters.size(); ++k)
      if (run.parameters[k].from_pdata && same_name(run.parameters[k].name, name)) {
        run.start_lists[k].push_back(run.pdata_estimate);
        break;
      }
  }
  bool missing = false;
  for (size_t k = 0; k < run.parameters.size(); ++k) {
    const StepParameter& p = run.parameters[k];
    if (!p.from_pdata) continue;
    if (run.start_lists[k].empty()) {
      put_listing_note(run, proc_msg::kPdataNoValueInGroup, static_cast<int64_t>(p.name.size()), p.name.c_str());
      missing = true;
    }
    dedupe_with_note(p, run.start_lists[k]);
  }
  if (missing) {
    run.group_rc.raise(RC_WARNING);
    return 1;
  }
  return 0;
}

int32_t build_start_grid(StepRun& run, int64_t& points) {
  // The lists of the first group serve every group; only PDATA= read per
  // BY group gives each group its own values.
  if (run.by_group_count == 0) {
    run.start_lists.clear();
    for (const StepParameter& p : run.parameters) {
      std::vector<double> values = p.values;
      dedupe_with_note(p, values);
      run.start_lists.push_back(std::move(values));
    }
  }
  if (run.pdata_by_group && read_pdata_group(run) != 0) return 1;
  // The product of the list lengths, refused above a limit rather than let
  // it overflow or run for ever.
  double product = 1;
  for (const auto& l : run.start_lists) product *= static_cast<double>(std::max<size_t>(l.size(), 1));
  if (product > static_cast<double>(kMaxGridPoints)) {
    host_msg_put(kProcCatalogue, proc_msg::kGridTooLarge, product, kMaxGridPoints);
    host_rc_set(RC_SETUP_FAILED, 0);
    return 1;
  }
  points = static_cast<int64_t>(product);
  return 0;
}

// The objective at the parameters: the program's own loss summed over the
// observations used when it defines _LOSS_, else the weighted residual sum
// of squares; missing when none is used. The grid ranks its points by it,
// as the fit that follows minimises it.
double objective_at(ModelSource& source, const std::vector<double>& params, int32_t& used) {
  PassSums sums;
  used = full_pass(source, params.data(), static_cast<int32_t>(params.size()), false, sums);
  return used > 0 ? sums.objective : missing_value();
}

}  // namespace

namespace {

// A point of the grid and its objective. Lower objective first; among
// equal ones, the earlier point.
struct GridPoint {
  double objective;
  int64_t index;
  bool operator<(const GridPoint& o) const {
    return objective < o.objective || (objective == o.objective && index < o.index);
  }
};

// The best points so far, at most `size` of them: a heap whose top is the
// worst kept, so each point costs a logarithm of the list, and the list
// grows with the points that came, never to BEST= itself.
class BestPoints {
 public:
  explicit BestPoints(int64_t size) : size_(size) {}
  void offer(const GridPoint& e) {
    if (static_cast<int64_t>(heap_.size()) < size_) {
      heap_.push_back(e);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (e < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = e;
      std::push_heap(heap_.begin(), heap_.end());
    }
  }
  // The points kept, best first (once, at the end).
  std::vector<GridPoint> sorted() {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  int64_t size_;
  std::vector<GridPoint> heap_;
};

// How the evaluation of a grid ended.
enum class GridEnd {
  kDone,
  kProgramStopped,  // the program stopped the step (STOP, a runaway loop, a subscript out of range)
  kOutputFailed,    // the output system refused a row of the grid's table (reported)
};

// Evaluates every point of the grid, each by one objective pass (a point
// outside the bounds is not evaluated): its OUTEST= row, its row of the
// grid's table when it is listed (`table` open), the best points kept.
GridEnd evaluate_grid(StepRun& run, ModelSource& source, int64_t points, std::vector<double>& params, BestPoints& best,
                      IterationTable& table, bool& any_infeasible) {
  for (int64_t i = 0; i < points; ++i) {
    // A pending interrupt is taken here too: a point outside the bounds
    // makes no pass over the data, where the host would look for one.
    host_sweep_step_done();
    grid_point(run.start_lists, i, params);
    double objective;
    int32_t used = 0;
    const bool feasible = bounds_hold(run.bounds, params, run.options.strict_bound_epsilon);
    if (!feasible) {
      objective = infeasible_value();
      any_infeasible = true;
    } else {
      // The grid's passes note no failures: the fit's pass at the estimates
      // does, once per group.
      objective = objective_at(source, params, used);
      if (run.fatal_execution != 0) return GridEnd::kProgramStopped;
    }
    if (points > 1) write_outest_row(run, "GRID", proc_msg::kStatusGrid, -1, objective, params.data());
    if (feasible && used > 0 && std::isfinite(objective)) best.offer({objective, i});
    // Row by row to the listing: an interrupt leaves only the table's end
    // to write, however many points came before it. A row refused ends the
    // search: each later one would fail alike.
    if (table.add_row(-1, params.data(), objective) != 0) return GridEnd::kOutputFailed;
  }
  return GridEnd::kDone;
}

// Opens the table that lists every point of the grid (more than one point,
// no BEST=, printing on), before the first point is evaluated. 0, or 1 when
// the output system refused it (reported; the group is not estimated): for
// want of memory when the reports keep its rows and they cannot fit.
int32_t open_grid_table(StepRun& run, int64_t points, std::vector<double>& params, IterationTable& table) {
  if (points < 2 || run.options.best >= 0 || run.noprint || run.options.noitprint) return 0;
  grid_point(run.start_lists, 0, params);
  const bool first_feasible = bounds_hold(run.bounds, params, run.options.strict_bound_epsilon);
  int32_t status = 0;
  if (table.open(run, first_feasible ? 2 : 3, true, points, &status) == 0) return 0;
  if (status == OBJ_STATUS_NO_MEMORY) {
    host_msg_put(kProcCatalogue, proc_msg::kGridTableNoMemory, points);
    run.group_rc.raise(RC_NO_MEMORY);
  } else {
    run.group_rc.raise(RC_WARNING);
  }
  return 1;
}

// No starting point (of a grid, or the one the PARMS give) could be
// evaluated: the log says that the group is not estimated; then a pass at
// the first point says where the program failed.
void report_no_point_evaluated(StepRun& run, ModelSource& source, std::vector<double>& params) {
  grid_point(run.start_lists, 0, params);
  host_msg_put(kProcCatalogue, proc_msg::kNoGridPointEvaluated);
  note_program_failures(run, source, params.data());
}

}  // namespace

int32_t search_grid(StepRun& run, ModelSource& source) {
  const int32_t t0 = host_time_seconds();
  host_code_reset(1, 0, 0, &run.program);
  run.fatal_execution = 0;
  run.execution_note_count = 0;
  int64_t points = 0;
  if (build_start_grid(run, points) != 0) return 1;
  const auto p = run.parameters.size();
  std::vector<double> params(p, 0.0);
  for (size_t k = 0; k < p; ++k)
    params[k] = run.start_lists[k].empty() ? *run.parameters[k].symbol->value : run.start_lists[k][0];

  const int32_t best_n = run.options.best;
  BestPoints kept(best_n < 0 ? 1 : std::max<int64_t>(std::min<int64_t>(int64_t{best_n} + 1, points), 1));
  run.iter_cell = -1;
  run.sse_cell = 0;
  IterationTable table;
  if (open_grid_table(run, points, params, table) != 0) return 1;
  bool any_infeasible = false;
  switch (evaluate_grid(run, source, points, params, kept, table, any_infeasible)) {
    case GridEnd::kDone: break;
    case GridEnd::kProgramStopped:
      // The group is not estimated and the step fails.
      run.group_rc.raise(RC_SETUP_FAILED);
      return 1;
    case GridEnd::kOutputFailed:
      // The group is not estimated; a memory failure is the step's memory
      // error, which the host has said.
      run.group_rc.raise(RC_WARNING);
      return 1;
  }
  const std::vector<GridPoint> best = kept.sorted();
  if (best_n > 0 && !run.noprint) {
    for (int64_t k = 0; k < std::min<int64_t>(static_cast<int64_t>(best.size()), best_n); ++k) {
      grid_point(run.start_lists, best[static_cast<size_t>(k)].index, params);
      if ((k == 0 && table.open(run, 2) != 0) ||
          table.add_row(-1, params.data(), best[static_cast<size_t>(k)].objective) != 0) {
        run.group_rc.raise(RC_WARNING);
        return 1;
      }
    }
  }
  table.close();
  if (best.empty()) {
    if (any_infeasible) {
      host_msg_put(kProcCatalogue, proc_msg::kNoGridPointUsable);
      run.group_rc.raise(RC_WARNING);
    } else {
      // The group is not estimated.
      report_no_point_evaluated(run, source, params);
      run.group_rc.raise(RC_WARNING);
      return 1;
    }
  } else {
    grid_point(run.start_lists, best[0].index, params);
    run.last_objective = best[0].objective;
  }
  for (size_t k = 0; k < p; ++k) *run.parameters[k].symbol->value = params[k];
  run.best_start = params;
  if (!best.empty() && any_infeasible) {
    put_listing_note(run, proc_msg::kGridPointsInfeasible);
    run.group_rc.raise(RC_WARNING);
  }
  int64_t on = 0;
  if (host_opt_get("STIMER", &on) != 0) {
    const int64_t s = host_time_seconds() - t0;
    host_msg_put(kProcCatalogue, proc_msg::kGridSearchTime, s / 3600, (s % 3600) / 60, s % 60);
  }
  return 0;
}

int32_t prepare_pdata_by_groups(StepRun& run, int32_t estimate_var, int32_t parameter_var, int32_t name_length) {
  run.pdata_by_group = false;
  if (run.input_set == nullptr || run.pdata_set == nullptr) return 0;
  int64_t unused = 0;
  if (host_ds_by_prepare(run.input_set, &unused, &run.program) != 0) return RC_SETUP_FAILED;
  switch (host_ds_by_compare(run.input_set, run.pdata_set)) {
    case 0: break;
    case 2:
      // PDATA= lacks the BY variables: its rows serve every group.
      host_msg_put(kProcCatalogue, proc_msg::kPdataWithoutBy);
      return 0;
    default: return RC_SETUP_FAILED;  // the data layer has said why
  }
  run.pdata_name.assign(static_cast<size_t>(std::max(name_length, 1)), ' ');
  if (host_ds_reader_create(run.pdata_set, 2, &run.pdata_reader) != 0 || run.pdata_reader == nullptr)
    return RC_NO_MEMORY;
  host_ds_reader_bind(run.pdata_reader, estimate_var, 0, &run.pdata_estimate, 8, 8, 0, 0);
  host_ds_reader_bind(run.pdata_reader, parameter_var, 0, run.pdata_name.data(),
                      static_cast<int32_t>(run.pdata_name.size()), 8, 0, 0);
  host_ds_reader_end(run.pdata_reader);
  run.pdata_by_group = true;
  return 0;
}

}  // namespace kovdorv
