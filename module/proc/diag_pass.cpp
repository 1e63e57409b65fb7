/*
 * Computes the per-observation diagnostics of a fitted BY group and writes the OutputStatistics
 * table from them. The OUTPUT statements, the options and the active plot request are merged into
 * one DiagRequest, and an empty request ends the work before the data are read. Otherwise the
 * engine makes its own passes over the group, then one last pass turns each observation into
 * statistics and hands them to the table, to the caller's row receiver and to the kept columns.
 * The table works through bound cells: its columns hold addresses inside one StatisticsRow, which
 * is overwritten before each row is sent. So those cells must have their final size before the
 * columns are defined, and the columns must be ended before the first row.
 */
#include "module/proc/diag_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "module/abi/graph_names.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/host/return_codes.h"
#include "module/numeric/packed.h"
#include "module/proc/bootstrap_run.h"
#include "module/proc/id_columns.h"
#include "module/proc/model_source.h"

namespace kovdorv {
namespace {

// The names and symbols of the model's regressors (model_regressors).
void collect_regressors(const StepRun& run, std::vector<std::string>& names, std::vector<const HostSymbol*>& cells) {
  // Both vectors are emptied and then filled in step, so index k means the same regressor in the
  // names, in the cells and later in the table's regressor columns.
  names.clear();
  cells.clear();
  for (HostSymbol* s : model_regressors(run)) {
    names.emplace_back(s->name, s->name_length);
    cells.push_back(s);
  }
}

// Copies the lower triangle, diagonal included, of the fit's full p by p inverse into packed
// order. For p = 3 six entries are written, and element (2, 1) comes from r.inverse[7].
std::vector<double> packed_inverse(const FitResults& r) {
  const auto p = static_cast<std::int32_t>(r.estimates.size());
  std::vector<double> packed(static_cast<std::size_t>(packed_size(p)), 0.0);
  // A fit whose inverse does not have p * p elements gives a packed matrix of zeros in the right
  // size, so callers can index it without a check.
  if (r.inverse.size() != static_cast<std::size_t>(p) * p) return packed;
  for (std::int32_t i = 0; i < p; ++i)
    for (std::int32_t j = 0; j <= i; ++j) packed[get_packed_index(i, j)] = r.inverse[i * p + j];
  return packed;
}

TextObject text(const char* s) { return host_text_new(s, -1); }

// A variable's label text: its label in DATA=, else its name.
TextObject label_text(const StepSetup& setup, const std::string& name) {
  const VariableNames v = input_variable(setup, name);
  const std::string& t = v.label.empty() ? v.name : v.label;
  return host_text_new(t.data(), static_cast<int64_t>(t.size()));
}

// Only a negative status counts as a failure, and it is passed to handle_failed_status here, so
// callers just record the outcome. Zero and positive statuses pass.
bool failed(std::int32_t status) {
  if (status >= 0) return false;
  handle_failed_status(status);
  return true;
}

// The cells one row of the OutputStatistics table is written from.
struct StatisticsRow {
  // The table's columns point into this struct, so a row is written by overwriting these members
  // and then sending the add-row message. The struct must stay where it is while the table is
  // open.
  ObservationStatistics row;
  // Filled separately from row.observation, because a column is bound to the address of a double.
  double observation = 0;
  std::vector<double> regressors;
  std::vector<double> id_numbers;
  std::vector<std::vector<char>> id_texts;
};

// The columns of the table, those of what was requested, bound to the
// cells of `r`. False when a column cannot be added.
bool define_statistics_columns(const StepSetup& setup, OutputObject* table, const GroupObservationStatistics& g,
                               StatisticsRow& r) {
  bool ok = true;
  // After the first failure ok stays false and the remaining calls add nothing, so the groups
  // below need no check of their own. The order of the calls is the order in which the columns are
  // added.
  auto column = [&](const char* name, TextObject label, double* address) {
    if (ok && add_table_column(table, label, name, "g", address) != 0) ok = false;
  };
  ObservationStatistics& row = r.row;
  column(graph_names::col::Observation, host_text_msg(kProcCatalogue, proc_msg::kObservationHeader), &r.observation);
  column(graph_names::col::Weight, host_text_msg(kProcCatalogue, proc_msg::kWeightHeader), &row.weight);
  if (ok && !define_id_columns(table, g.ids, r.id_numbers, r.id_texts)) ok = false;
  const DiagRequest& q = g.request;
  if (q.want_residuals) {
    column(graph_names::col::Residual, host_text_msg(kProcCatalogue, proc_msg::kResidualHeader), &row.residual);
    column(graph_names::col::StudentizedResidual, host_text_msg(kProcCatalogue, proc_msg::kStudentizedResidualHeader),
           &row.studentized_residual);
    column(graph_names::col::ResidualExpectation, host_text_msg(kProcCatalogue, proc_msg::kResidualExpectationHeader),
           &row.residual_expectation);
  }
  if (q.want_projected) {
    column(graph_names::col::ProjectedResidual, host_text_msg(kProcCatalogue, proc_msg::kProjectedResidualHeader),
           &row.projected_residual);
    column(graph_names::col::StudentizedProjectedResidual,
           host_text_msg(kProcCatalogue, proc_msg::kStudentizedProjectedHeader), &row.studentized_projected_residual);
  }
  if (q.want_leverage) {
    column(graph_names::col::TangentLeverage, host_text_msg(kProcCatalogue, proc_msg::kTangentLeverageHeader),
           &row.tangent_leverage);
    column(graph_names::col::JacobianLeverage, host_text_msg(kProcCatalogue, proc_msg::kJacobianLeverageHeader),
           &row.jacobian_leverage);
  }
  if (q.want_curvature) {
    column(graph_names::col::IntrinsicAcceleration,
           host_text_msg(kProcCatalogue, proc_msg::kIntrinsicAccelerationHeader), &row.intrinsic_acceleration);
    column(graph_names::col::ParameterEffectsAcceleration,
           host_text_msg(kProcCatalogue, proc_msg::kParameterEffectsAccelerationHeader),
           &row.parameter_effects_acceleration);
  }
  if (q.want_lmax) column(graph_names::col::LMAX, host_text_msg(kProcCatalogue, proc_msg::kLmaxHeader), &row.lmax);
  if (q.want_regressors) {
    // Relies on r.regressors already having one element per regressor name. Resizing it after this
    // loop could move the elements and leave the columns pointing at freed memory.
    for (std::size_t k = 0; k < r.regressors.size(); ++k)
      column(g.regressor_names[k].c_str(), label_text(setup, g.regressor_names[k]), &r.regressors[k]);
  }
  if (q.want_fit_values) {
    column(graph_names::col::Predicted, host_text_msg(kProcCatalogue, proc_msg::kPredictedHeader), &row.predicted);
    column(graph_names::col::Observed, label_text(setup, setup.dependent_name), &row.observed);
  }
  return ok;
}

// The OutputStatistics table of the group, its rows written as the last
// pass goes: one row per observation read, the columns of what was
// requested, rendered as a data object for the graphs (in the JSON output,
// not in the listing).
class StatisticsTable : public StatisticsRows {
 public:
  explicit StatisticsTable(const StepSetup& setup) : setup_(setup) {}
  // Closes the table when an exception leaves the step before the explicit finish(). After an
  // explicit finish() table_ is null, so this call sends nothing.
  ~StatisticsTable() override { finish(); }

  void begin(GroupObservationStatistics& g) override {
    g_ = &g;
    // The row count is given before the last pass has run, so it is the number of observations the
    // fit read. It is capped to fit 32 bits: 3,000,000,000 would be passed as 2,147,483,647.
    OutputObject* manager = setup_.output_manager;
    // A table that cannot be made gets no columns and no rows.
    table_ = create_output_object(manager,
                                  {.label = host_text_msg(kProcCatalogue, proc_msg::kOutputStatisticsTitle),
                                   .name = text("OutputStatistics"),
                                   .row_count = static_cast<std::int32_t>(std::min<std::int64_t>(g.read, INT32_MAX))});
    // ok_ is still false here, so row() ignores every observation, while failed_ lets finish()
    // report the failure although there is no table to close.
    if (table_ == nullptr) {
      failed_ = true;
      return;
    }
    // Must come before the columns are defined, since they take the addresses of these elements.
    r_.regressors.resize(g.regressor_names.size());
    ok_ = define_statistics_columns(setup_, table_, g, r_);
    // The column definitions are ended before the table is handed to the output manager for
    // rendering, and both must succeed before row() accepts anything.
    if (ok_ && !failed(send_object_message(table_, nullptr, MSG_END_COLUMNS, 0, nullptr))) {
      AttrSlot out[4] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_DATA_OBJECT, table_),
                         attr_string(ATTR_TEMPLATE, text("mekt.dorv.OutputStatistics")),
                         attr_pointer(ATTR_OUTPUT_CONTEXT, &g.data_handle)};
      // The first slot goes in empty and comes back with the handle of the rendering, which is
      // kept so that finish() can release it.
      if (failed(send_object_message(manager, nullptr, MSG_OUTPUT_OBJECT, 4, out))) ok_ = false;
      else rendered_ = out[0].value.handle;
    } else {
      ok_ = false;
    }
  }

  void row(const ObservationStatistics& s, const double* regressors) override {
    // One failed message, in begin() or in an earlier row, stops all later rows; the pass itself
    // goes on for the other receivers.
    if (!ok_) return;
    r_.row = s;
    r_.observation = s.observation;
    const double m = missing_value();
    // An observation the program did not run for has no regressor values, so its cells are set to
    // missing. Otherwise the row would show the values of the observation before it.
    for (std::size_t k = 0; k < r_.regressors.size(); ++k) r_.regressors[k] = regressors != nullptr ? regressors[k] : m;
    // The ID values are read from the program's cells at this moment, which is why the last pass
    // asks for current cells when there is a table with ID variables.
    for (std::size_t k = 0; k < g_->ids.size(); ++k) {
      const IdColumn& c = g_->ids[k];
      r_.id_numbers[k] = id_number(c);
      const std::string t = id_text(c);
      std::vector<char>& cell = r_.id_texts[k];
      // Cuts the text to the cell's fixed width and leaves room for the terminator. With a cell of
      // 9 bytes and a text of 12, 8 characters are copied and the zero goes to index 8. The cell
      // is never resized, because its column is bound to it; it must have at least one byte.
      std::memcpy(cell.data(), t.data(), std::min(t.size(), cell.size() - 1));
      cell[std::min(t.size(), cell.size() - 1)] = '\0';
    }
    if (failed(send_object_message(table_, nullptr, MSG_ADD_ROW, 0, nullptr))) ok_ = false;
  }

  // Closes the table and releases its rendering; 1 when an output message
  // failed.
  int finish() {
    // Setting table_ to null makes the closing happen once. The first call therefore carries the
    // result, and a later one finds nothing to do.
    if (table_ != nullptr) {
      if (failed(send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr))) ok_ = false;
      table_ = nullptr;
      if (rendered_ != nullptr) {
        AttrSlot release[1] = {attr_handle(ATTR_POSITIONAL, rendered_)};
        if (failed(send_object_message(setup_.output_manager, nullptr, MSG_RELEASE_OUTPUT, 1, release))) ok_ = false;
        rendered_ = nullptr;
      }
      return ok_ ? 0 : 1;
    }
    return failed_ ? 1 : 0;
  }

 private:
  const StepSetup& setup_;
  // Borrowed from the caller of begin(); it must stay alive until the last row, as row() reads the
  // ID columns through it.
  GroupObservationStatistics* g_ = nullptr;
  OutputObject* table_ = nullptr;
  OutputObject* rendered_ = nullptr;
  StatisticsRow r_;
  // ok_ means that rows may be written and no message has failed so far; failed_ means that the
  // table could not be made at all.
  bool ok_ = false, failed_ = false;
};

}  // namespace

// Walks the dependencies of the model symbol and keeps the numeric ones that are inputs and have a
// value cell. Without a program, a model symbol or dependencies the list is empty.
std::vector<HostSymbol*> model_regressors(const StepRun& run) {
  std::vector<HostSymbol*> found;
  ProgramObject* program = run.program.program;
  HostSymbol* model = run.model_symbol;
  if (program == nullptr || model == nullptr || host_sym_has_deps(program, model, 0, 1, 0) == 0) return found;
  for (HostSymbol* s = host_sym_next_dep(program, model, nullptr, 0, 1); s != nullptr;
       s = host_sym_next_dep(program, model, s, 0, 1)) {
    if (s->type != 'n' || s->input_count <= 0 || s->value == nullptr) continue;
    // The walk can meet a symbol again, so each is kept at its first place only. This keeps one
    // table column per regressor, in the order of the walk.
    if (std::find(found.begin(), found.end(), s) != found.end()) continue;
    found.push_back(s);
  }
  return found;
}

// A keyword counts as asked for when at least one OUTPUT statement gives it: with LMAX on the
// second of two statements only, lmax is true for the whole step.
DiagAskers step_diag_askers(const StepRun& run) {
  DiagAskers a;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const OutputStatement* out = n->as<OutputStatement>();
    if (out == nullptr) continue;
    a.resexpec = a.resexpec || out->slot(OUTPUT_RESEXPEC).given;
    a.projres = a.projres || out->slot(OUTPUT_PROJRES).given;
    a.projstudent = a.projstudent || out->slot(OUTPUT_PROJSTUDENT).given;
    a.jacobian = a.jacobian || out->slot(OUTPUT_J).given;
    a.lmax = a.lmax || out->slot(OUTPUT_LMAX).given;
  }
  if (run.proc != nullptr) {
    a.bias = run.options.bias;
    a.dorvmeasures = run.proc->dorvmeasures;
    a.hougaard = run.proc->hougaard;
  }
  a.bootstrap_leverage = bootstrap_wants_jacobian_leverages(run);
  return a;
}

DiagRequest step_diag_request(const StepRun& run) {
  // The graphs of PLOTS read the statistics their families draw.
  return diagnostics_request(run.plot_request_active ? &run.plot_request.request : nullptr, step_diag_askers(run));
}

// Starts from the name as given with an empty label, and returns that unchanged when there is no
// data set, no such variable or no description. Name and label are then replaced independently,
// each only when the data set has a non-empty one.
VariableNames input_variable(const StepSetup& setup, const std::string& name) {
  VariableNames v{name, ""};
  if (setup.input_set == nullptr || name.empty()) return v;
  int32_t var = 0;
  host_ds_find_var(setup.input_set, name.data(), static_cast<int32_t>(name.size()), &var, 0);
  VarDescriptor* d = nullptr;
  if (var <= 0 || host_ds_var_info(setup.input_set, var, &d) != 0 || d == nullptr) return v;
  if (d->name != nullptr && d->name_length > 0) v.name.assign(d->name, static_cast<size_t>(d->name_length));
  if (d->label != nullptr && d->label_length > 0) v.label.assign(d->label, static_cast<size_t>(d->label_length));
  return v;
}

bool diagnostics_need_second_derivatives(const StepRun& run) { return step_diag_request(run).any(); }

// Rows are stored one after another in flat arrays, so observation j starts at j times the row
// width: with p = 3, the gradient of j = 2 begins at element 6. The pointers are valid only as
// long as the block in rows is.
DiagObservation diag_observation(const ObservationRows& rows, std::int32_t j, std::int64_t index, bool used) {
  DiagObservation obs;
  obs.index = index;
  obs.used = used;
  obs.ran = rows.ran[j];
  obs.observed = rows.dependent[j];
  obs.predicted = rows.predicted[j];
  obs.weight = rows.weight[j];
  // For an observation the program did not run for, the derivative and regressor pointers are not
  // set, so readers must look at ran first.
  if (obs.ran) {
    obs.gradient = rows.gradient.data() + static_cast<std::size_t>(j) * rows.p;
    obs.hessian = rows.b > 0 ? rows.hessian.data() + static_cast<std::size_t>(j) * rows.b : nullptr;
    obs.regressors = rows.cell_count > 0 ? rows.cells.data() + static_cast<std::size_t>(j) * rows.cell_count : nullptr;
  }
  return obs;
}

// The positions must match the order of output_diagnostics, because the last pass pairs the two
// arrays by index. The fourth is also set when only a bootstrap needs the Jacobian leverages.
std::array<bool, 5> kept_output_columns(const DiagAskers& a) {
  return {a.resexpec, a.projres, a.projstudent, a.jacobian || a.bootstrap_leverage, a.lmax};
}

// Nothing large is copied: the inverse, its factor and the pivot are borrowed, so r and inverse
// must outlive the returned fit. A pivot shorter than p is passed as null.
DiagFit diag_fit_of(const FitResults& r, bool uncorrected_df, bool sigsq_given, double sigsq, const double* inverse) {
  const auto p = static_cast<std::int32_t>(r.estimates.size());
  DiagFit fit;
  fit.p = p;
  fit.inverse = inverse;
  fit.inverse_factor = r.inverse_factor_or_null();
  fit.pivot = r.pivot.size() >= static_cast<std::size_t>(p) ? r.pivot.data() : nullptr;
  fit.rank = r.rank;
  fit.sse = r.sse;
  fit.obs_used = r.obs_used;
  fit.obs_read = r.obs_read;
  fit.active_constraints = r.active_count;
  fit.uncorrected_df = uncorrected_df;
  fit.sigsq_given = sigsq_given;
  fit.sigsq = sigsq;
  return fit;
}

std::shared_ptr<GroupObservationStatistics> compute_observation_statistics(const DiagnosticsInput& input,
                                                                           ObservationSource& source,
                                                                           StatisticsRows* table, LastPassRows* last) {
  const FitResults& r = *input.results;
  const auto p = static_cast<std::int32_t>(r.estimates.size());
  // Held in a local for the whole function, because fit keeps only a pointer to its data.
  const std::vector<double> inverse = packed_inverse(r);
  DiagFit fit = diag_fit_of(r, input.uncorrected_df, input.sigsq_given, input.sigsq, inverse.data());
  // Has to be set before begin_group, which receives the fit.
  fit.regressor_count = static_cast<std::int32_t>(input.regressor_cells.size());

  ObservationDiagnostics diag;
  diag.begin_group(input.request, fit);
  const std::vector<std::uint8_t>& mask = r.used_mask;
  // Each time the engine calls this function, the whole source is read once more at the estimates.
  // No current cells are asked for, since these passes take everything from the rows.
  run_diagnostic_passes(diag, [&](auto&& observe) {
    visit_rows(source, r.estimates.data(), p, true, input.regressor_cells, false,
               [&](const ObservationRows& read, std::int32_t j, std::int64_t i) {
                 observe(diag_observation(read, j, i, observation_used(mask, static_cast<std::int32_t>(i))));
               });
  });

  auto g = std::make_shared<GroupObservationStatistics>();
  g->request = input.request;
  g->p = p;
  g->regressor_names = input.regressor_names;
  g->ids = input.ids;
  const DiagState& s = diag.state();
  // The parts of the engine's state exist only when the request led to them, so each is tested
  // before it is copied. The projected variance and its degrees of freedom become missing when
  // that part is absent.
  if (s.summary) {
    g->mse = s.summary->mse;
    g->sigma2 = s.summary->sigma2;
    g->raw_variance = s.summary->raw_variance;
  }
  g->projected_variance = s.projected ? s.projected->variance : missing_value();
  g->projected_df = s.projected ? s.projected->df : missing_value();
  if (s.regressors) {
    g->regressor_low = s.regressors->low;
    g->regressor_high = s.regressors->high;
  }
  if (s.hougaard) g->skewness = s.hougaard->skewness;
  // Room for every observation read, filled by the last pass in read order:
  // each page is first touched when its values are written.
  for (std::size_t k = 0; k < g->output_columns.size(); ++k)
    if (input.output_columns[k] && input.keep_output_columns)
      g->output_columns[k].reserve(static_cast<std::size_t>(std::max<std::int64_t>(fit.obs_read, 0)));
  g->read = std::max<std::int64_t>(fit.obs_read, 0);  // until the last pass counts them
  // The receivers start only now, when the variances, ranges, skewness and the provisional count
  // are in place; StatisticsTable takes its row count from g.read.
  if (table != nullptr) table->begin(*g);
  if (last != nullptr) last->begin();

  // The last pass: each observation's statistics. The ID columns read the
  // program's cells, which then hold each observation's values.
  const bool current_cells = (table != nullptr && !input.ids.empty()) || (last != nullptr && last->current_cells());
  // The return value replaces the provisional count with the number of observations this pass
  // read.
  g->read = visit_rows(source, r.estimates.data(), p, true, input.regressor_cells, current_cells,
                       [&](const ObservationRows& read, std::int32_t j, std::int64_t i) {
                         const DiagObservation obs =
                             diag_observation(read, j, i, observation_used(mask, static_cast<std::int32_t>(i)));
                         TangentForm form;
                         const ObservationStatistics statistics = diag.statistics(obs, form);
                         const std::array<double, 5> kept = output_diagnostics(statistics, obs.used);
                         std::array<double, 5> diagnostics;
                         for (std::size_t k = 0; k < kept.size(); ++k) {
                           diagnostics[k] = missing_value();
                           ObservationColumn& column = g->output_columns[k];
                           // A diagnostic that was not asked for stays missing in the array given
                           // to last. One that was asked for is passed on even when its column is
                           // not kept.
                           if (!input.output_columns[k]) continue;
                           diagnostics[k] = kept[k];
                           if (!input.keep_output_columns) continue;
                           const auto at = static_cast<std::size_t>(i);
                           // Keeps element i of the column for observation i even if indexes are
                           // skipped. With 3 values stored and i = 5, the column grows to 5 with
                           // missing values, and the new value is then appended as the sixth.
                           if (at > column.size()) column.resize(at, missing_value());
                           if (at == column.size()) column.push_back(kept[k]);
                           else column[at] = kept[k];
                         }
                         if (table != nullptr) table->row(statistics, obs.ran ? obs.regressors : nullptr);
                         if (last != nullptr)
                           last->observation(read, j, obs, diagnostics, form.formed ? &form.value : nullptr);
                       });
  if (last != nullptr) last->end(g->read);
  // Moves the engine's state to the group's result, so it must follow the last use of diag and of
  // s, which refers to that state.
  g->state = diag.release_state();
  // The per-observation columns of the passes have no reader after the last
  // pass: their blocks serve the step's later columns.
  if (g->state.projected) g->state.projected->proj_leverage = ObservationColumn();
  if (g->state.lmax) g->state.lmax->per_obs = ObservationColumn();
  return g;
}

void run_observation_diagnostics(StepRun& run, FitResults& results, LastPassRows* last) {
  // Done before the early return, so a group never shows the statistics of the group before it.
  run.observation_statistics.reset();
  const DiagRequest request = step_diag_request(run);
  if (!request.any()) return;
  DiagnosticsInput input;
  input.request = request;
  input.results = &results;
  input.sigsq_given = run.options.sigsq_given;
  input.sigsq = run.options.sigsq;
  input.uncorrected_df = run.options.uncorrected_df;
  if (request.want_regressors) collect_regressors(run, input.regressor_names, input.regressor_cells);
  input.ids = id_columns(run);
  input.output_columns = kept_output_columns(step_diag_askers(run));
  // Rows written in the last pass take their diagnostics there; a residual
  // BOOTSTRAP still reads the Jacobian leverages afterwards.
  input.keep_output_columns = last == nullptr || bootstrap_wants_jacobian_leverages(run);
  ModelSource source(run);
  // Made only when the table is to be written; the null pointer passed otherwise makes the pass
  // skip it.
  std::optional<StatisticsTable> table;
  if (output_statistics_written(run)) table.emplace(run);
  run.observation_statistics = compute_observation_statistics(input, source, table ? &*table : nullptr, last);
  if (request.want_hougaard) results.skewness = run.observation_statistics->skewness;
  // Finished explicitly rather than left to the destructor, so that a failed output message can
  // raise the group's code to a warning.
  if (table && table->finish() != 0) run.group_rc.raise(RC_WARNING);
}

bool output_statistics_written(const StepRun& run) {
  // The table shows the statistics the step asked for besides HOUGAARD.
  DiagRequest shown = step_diag_request(run);
  // HOUGAARD alone gives no table, as its result is one skewness set for the group rather than a
  // value per observation.
  shown.want_hougaard = false;
  return shown.any() && !run.noprint && run.output_manager != nullptr;
}

}  // namespace kovdorv
