#include "module/proc/output_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "module/abi/dataset_io.h"
#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/diag/output_cells.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/numeric/packed.h"
#include "module/proc/analyses.h"
#include "module/proc/diag_pass.h"
#include "module/proc/model_source.h"
#include "module/proc/observation_stats.h"
#include "module/proc/output_set.h"
#include "module/proc/step_memory.h"

namespace kovdorv {
namespace {

// Catalogue labels of the keyword slots 15 to 23 (H .. LMAX).
constexpr int32_t kSlotLabels[9] = {proc_msg::kLeverageLabel,
                                    proc_msg::kSseLabel,
                                    proc_msg::kWeightLabel,
                                    proc_msg::kStdiLabel,
                                    proc_msg::kResidualExpectationLabel,
                                    proc_msg::kProjectedResidualLabel,
                                    proc_msg::kStudentizedProjectedLabel,
                                    proc_msg::kJacobianLeverageLabel,
                                    proc_msg::kLmaxLabel};

struct Label {
  const char* text = nullptr;
  int32_t length = 0;
};

Label catalogue_label(int32_t number) {
  Label l;
  if (host_msg_text_ref(kProcCatalogue, number, &l.text, &l.length) != 0 || l.text == nullptr) return {};
  l.length = std::min(l.length, 256);
  return l;
}

Label program_label(const HostSymbol* s) {
  const std::string_view label = symbol_label(s);
  return {label.empty() ? nullptr : label.data(), static_cast<int32_t>(label.size())};
}

bool add_variable(TransferMap* writer, const std::string& name, uint8_t type, int32_t length, Label label, void* cell,
                  const SymbolAttr* format = nullptr) {
  VarDescriptor d;
  host_var_init(&d);
  // A program variable keeps the numeric format of a FORMAT statement.
  if (format != nullptr && format->format_width > 0 && type == kVarNumeric) {
    d.format_width = format->format_width;
    d.format_decimals = format->format_decimals;
    d.has_format = 1;
  }
  d.name = name.c_str();
  d.name_length = static_cast<int16_t>(name.size());
  d.label = label.text;
  d.label_length = static_cast<int16_t>(label.length);
  d.type = type;
  d.length = length;
  return host_ds_add_var(writer, &d, 0, cell, type == kVarCharacter ? length : 0, 0, nullptr) == 0;
}

// The data set of one OUTPUT statement: attributes and variables, in order.
// False when a variable cannot be added (reported by the host).
bool define_variables(const StepSetup& run, OutputDataSets& out, const OutputStatement& st, TransferMap* writer,
                      bool der) {
  bool ok = true;
  // Input variables, in their order (the BY variables among them).
  host_ds_copy_vars(writer, run.input_set, nullptr, 0, 0);
  // ID variables of the program that the input does not have.
  for (int32_t i = 0; run.id_list != nullptr && i < run.id_list->count; ++i) {
    HostSymbol* s = run.id_list->items[i];
    if (s == nullptr || s->value == nullptr) continue;
    int32_t var = 0;
    host_ds_find_var(run.input_set, s->name, s->name_length, &var, 0);
    if (var > 0) continue;
    // A character variable's value pointer addresses its text.
    const bool text = s->type == 'c';
    ok = add_variable(writer, std::string(s->name, s->name_length), text ? kVarCharacter : kVarNumeric,
                      text ? std::max<int32_t>(s->length, 1) : 8, program_label(s), s->value, s->attr) &&
         ok;
    out.program_ids = true;
  }
  auto first_name = [&](int k) -> const std::string* {
    const OutputKeywordSlot& slot = st.slot(k);
    return slot.given && !slot.names.empty() ? &slot.names.names[0].name : nullptr;
  };
  for (int k = OUTPUT_PREDICTED; k <= OUTPUT_UCL; ++k)
    if (const std::string* name = first_name(k))
      ok = add_variable(writer, *name, kVarNumeric, 8, {}, &(*out.cells)[static_cast<size_t>(k - 1)]) && ok;
  if (st.slot(OUTPUT_PARMS).given) {
    const NameList& names = st.slot(OUTPUT_PARMS).names;
    const size_t n = std::min(names.names.size(), run.parameters.size());
    host_msg_put(kProcCatalogue, proc_msg::kOutputParmsNames);
    for (size_t j = 0; j < n; ++j) {
      const std::string& name = names.names[j].name;
      const std::string& parm = run.parameters[j].name;
      host_log_note("%*s = %*s", static_cast<int64_t>(name.size()), name.c_str(), static_cast<int64_t>(parm.size()),
                    parm.c_str());
      ok =
          add_variable(writer, name, kVarNumeric, 8, program_label(run.parameters[j].symbol), &out.parameters[j]) && ok;
    }
  }
  for (int k = OUTPUT_H; k <= OUTPUT_LMAX; ++k) {
    const std::string* name = first_name(k);
    if (name == nullptr) continue;
    double* cell = k == OUTPUT_SSE      ? &out.sse
                   : k == OUTPUT_WEIGHT ? &out.weight
                                        : &(*out.cells)[static_cast<size_t>(k - 1)];
    ok = add_variable(writer, *name, kVarNumeric, 8, catalogue_label(kSlotLabels[k - OUTPUT_H]), cell) && ok;
  }
  if (der)
    for (size_t k = 0; k < run.parameters.size(); ++k)
      ok = add_variable(writer, "DER_" + run.parameters[k].name, kVarNumeric, 8, {}, &out.derivatives[k]) && ok;
  return ok;
}

// How many variables define_variables adds after those of the input: the
// ID variables of the program, one per given keyword (PARMS: one per name,
// at most one per parameter) and the derivatives.
int32_t variables_beyond_input(const StepSetup& run, const OutputStatement& st, bool der) {
  const auto p = static_cast<int32_t>(run.parameters.size());
  int32_t n = run.id_list != nullptr ? std::max<int32_t>(run.id_list->count, 0) : 0;
  for (int k = 1; k <= OUTPUT_SLOT_COUNT; ++k) {
    const OutputKeywordSlot& slot = st.slot(k);
    if (!slot.given) continue;
    n += k == OUTPUT_PARMS ? std::min(static_cast<int32_t>(slot.names.names.size()), p) : 1;
  }
  return n + (der ? p : 0);
}

// The level of the limits LCLM .. UCL, statement by statement: a statement
// without ALPHA= sets the procedure's; one outside (0, 1) is named and sets
// the procedure's; the first valid one sets its own, and a later one that
// differs from the level then in force is named in a note and changes
// nothing. The value outside (0, 1) is a warning: the step goes on.
double output_alpha(StepRun& run) {
  double alpha = run.options.alpha;
  bool seen = false;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next) {
    const OutputStatement* st = n->as<OutputStatement>();
    if (st == nullptr) continue;
    const double a = st->alpha.given ? st->alpha.value : missing_value();
    if (!std::isfinite(a)) {
      alpha = run.options.alpha;
    } else if (!(a > 0 && a < 1)) {
      host_msg_put(kProcCatalogue, proc_msg::kOutputAlphaOutOfRange, static_cast<int64_t>(st->alpha.place.line),
                   static_cast<int64_t>(st->alpha.place.column), run.options.alpha);
      run.rc.raise(RC_WARNING);
      alpha = run.options.alpha;
      seen = true;
    } else if (seen && a != alpha) {
      host_msg_put(kProcCatalogue, proc_msg::kOutputAlphaConflict, alpha, a);
    } else {
      alpha = a;
      seen = true;
    }
  }
  return alpha;
}

// The statistics of an observation's OUTPUT= row, where the program ran on
// it for a group with a fit; with the diagnostics of the group's pass
// (missing where the fit did not use the observation or none was kept).
void fill_row_cells(OutputRowCells& c, const OutputCellSettings& settings, const DiagObservation& obs,
                    const double* resid, const std::array<double, 5>& diagnostics, const double* form) {
  const OutputCells o =
      compute_output_cells(settings, obs.predicted, obs.observed, obs.weight, obs.gradient, resid, form);
  c[OUTPUT_PREDICTED - 1] = o.predicted;
  c[OUTPUT_STDP - 1] = o.stdp;
  c[OUTPUT_L95M - 1] = o.l95m;
  c[OUTPUT_U95M - 1] = o.u95m;
  c[OUTPUT_L95 - 1] = o.l95;
  c[OUTPUT_U95 - 1] = o.u95;
  c[OUTPUT_RESIDUAL - 1] = o.residual;
  c[OUTPUT_STDR - 1] = o.stdr;
  c[OUTPUT_STUDENT - 1] = o.student;
  c[OUTPUT_LCLM - 1] = o.lclm;
  c[OUTPUT_UCLM - 1] = o.uclm;
  c[OUTPUT_LCL - 1] = o.lcl;
  c[OUTPUT_UCL - 1] = o.ucl;
  c[OUTPUT_H - 1] = o.h;
  c[OUTPUT_STDI - 1] = o.stdi;
  for (std::size_t k = 0; k < diagnostics.size(); ++k) c[OUTPUT_RESEXPEC - 1 + k] = diagnostics[k];
}

// The groups of cells the keywords of a statement ask for.
std::uint32_t cell_groups(const OutputStatement& st) {
  static constexpr std::pair<int, std::uint32_t> kGroups[] = {{OUTPUT_STDP, kCellsMeanError},
                                                              {OUTPUT_L95M, kCellsMeanLimits},
                                                              {OUTPUT_U95M, kCellsMeanLimits},
                                                              {OUTPUT_LCLM, kCellsMeanLimits},
                                                              {OUTPUT_UCLM, kCellsMeanLimits},
                                                              {OUTPUT_STDI, kCellsIndividualError},
                                                              {OUTPUT_L95, kCellsIndividualLimits},
                                                              {OUTPUT_U95, kCellsIndividualLimits},
                                                              {OUTPUT_LCL, kCellsIndividualLimits},
                                                              {OUTPUT_UCL, kCellsIndividualLimits},
                                                              {OUTPUT_STDR, kCellsResidualError},
                                                              {OUTPUT_STUDENT, kCellsResidualError},
                                                              {OUTPUT_H, kCellsLeverage}};
  std::uint32_t groups = 0;
  for (const auto& [slot, group] : kGroups)
    if (st.slot(slot).given) groups |= group;
  return groups;
}

}  // namespace

int32_t create_output_data_set(StepRun& run, OutputDataSets& out) {
  std::vector<const OutputStatement*> statements;
  bool der = false;
  out.cell_groups = 0;
  for (const StatementNode* n = run.statements; n != nullptr; n = n->next)
    if (const OutputStatement* st = n->as<OutputStatement>()) {
      statements.push_back(st);
      der = der || st->der;
      out.cell_groups |= cell_groups(*st);
    }
  if (statements.empty()) return 0;
  out.cells = static_cast<OutputRowCells*>(take_step_block(sizeof(OutputRowCells), MEM_UNINIT));
  if (out.cells == nullptr) {
    host_msg_put(kProcCatalogue, proc_msg::kOutputUnavailable);
    return 1;
  }
  out.parameters.assign(run.parameters.size(), missing_value());
  out.derivatives.assign(run.parameters.size(), missing_value());
  out.cells->fill(missing_value());
  out.alpha = output_alpha(run);
  int32_t status = 0;
  int32_t input_count = 0;
  host_ds_attr(run.input_set, kAttrVariableCount, &input_count);
  for (const OutputStatement* st : statements) {
    OutputDataSets::Target t;
    t.data_set = st->out.data_set;
    status |= host_ds_create(t.data_set, input_count + variables_beyond_input(run, *st, der), 0, &t.writer);
    if (t.writer == nullptr) {
      host_msg_put(kProcCatalogue, proc_msg::kOutputUnavailable);
      return 1;
    }
    out.targets.push_back(t);
    set_output_header(t.data_set, "DATA", "DORV OUTPUT DATASET");
    if (!define_variables(run, out, *st, t.writer, der)) {
      host_msg_put(kProcCatalogue, proc_msg::kOutputUnavailable);
      return 1;
    }
    host_ds_define_end(t.writer);
  }
  return status;
}

void close_output_data_sets(OutputDataSets& out) {
  for (OutputDataSets::Target& t : out.targets) {
    if (t.writer != nullptr) host_ds_close(t.writer);
    t.writer = nullptr;
  }
  give_back_step_block(out.cells);
  out.cells = nullptr;
}

void keep_fit_for_output(const StepRun& run, OutputDataSets& out, const FitResults& results) {
  const auto p = static_cast<int32_t>(results.estimates.size());
  out.fit_ready = true;
  out.parameters = results.estimates;
  out.parameters.resize(run.parameters.size(), missing_value());
  out.inverse.assign(static_cast<size_t>(packed_size(p)), 0.0);
  if (results.inverse.size() == static_cast<size_t>(p) * p)
    for (int32_t i = 0; i < p; ++i)
      for (int32_t j = 0; j <= i; ++j) out.inverse[get_packed_index(i, j)] = results.inverse[i * p + j];
  out.inverse_factor = results.inverse_factor;
  if (out.inverse_factor.size() != static_cast<size_t>(p) * p || run.parameters.size() != static_cast<size_t>(p))
    out.inverse_factor.clear();
  out.s2 = std::isfinite(results.s2) ? results.s2 : missing_value();
  out.error_df = results.df_error;
  out.used_mask = results.used_mask;
}

namespace {

// One row to every OUTPUT= data set: the input row's values and the cells.
void put_output_row(OutputDataSets& out, int64_t input_row) {
  for (OutputDataSets::Target& t : out.targets) {
    host_ds_put_vars(t.writer, input_row);
    IoControl io = make_io_control(t.data_set);
    io.record = nullptr;
    host_ds_stream_write(&io);
  }
}

// The cells of a row that has the input values and no statistic: every
// statistic and derivative missing, and the program's ID variables (which
// no run set for this row) missing or blank; without a fit, the estimates
// and the SSE too.
void clear_row_cells(const StepSetup& run, OutputDataSets& out, bool fit) {
  const double m = missing_value();
  out.cells->fill(m);
  std::fill(out.derivatives.begin(), out.derivatives.end(), m);
  out.weight = m;
  if (!fit) {
    std::fill(out.parameters.begin(), out.parameters.end(), m);
    out.sse = m;
  }
  if (!out.program_ids) return;
  for (int32_t i = 0; run.id_list != nullptr && i < run.id_list->count; ++i) {
    HostSymbol* s = run.id_list->items[i];
    if (s == nullptr || s->value == nullptr) continue;
    if (s->type == 'c') std::memset(s->value, ' ', static_cast<size_t>(std::max<int32_t>(s->length, 1)));
    else *s->value = m;
  }
}

// One row per observation of the group from `first` on, with the input
// values and every statistic missing (the estimates kept when a fit exists).
void write_rows_without_statistics(StepRun& run, OutputDataSets& out, bool fit, int64_t group_start, int64_t first) {
  clear_row_cells(run, out, fit);
  host_ds_rewind(run.input_set, kRewindByGroup);
  IoControl io = make_io_control(run.input_set);
  for (int64_t i = 0; host_ds_stream_read(&io) != nullptr; ++i)
    if (i >= first) put_output_row(out, group_start + i);
}

// What the rows of a group with a fit are computed from: the settings of
// its cells and its first row's position in the input.
struct GroupRows {
  OutputCellSettings settings;
  int64_t group_start = 1;
};

// The group's input rewound; the SSE of its rows set.
GroupRows begin_group_rows(StepRun& run, OutputDataSets& out) {
  GroupRows g;
  host_ds_rewind(run.input_set, kRewindByGroup);
  host_ds_attr(run.input_set, kAttrInputPosition, &g.group_start);
  if (g.group_start <= 0) g.group_start = 1;
  OutputCellSettings& settings = g.settings;
  settings.p = static_cast<int32_t>(run.parameters.size());
  settings.inverse = out.inverse.data();
  settings.inverse_factor = out.inverse_factor.empty() ? nullptr : out.inverse_factor.data();
  settings.s2 = out.s2;
  settings.tolerance = run.options.tolerance;
  settings.wanted = out.cell_groups;
  settings.t975 = output_limit_quantile(0.05, out.error_df);
  settings.tq = out.alpha == 0.05 ? settings.t975 : output_limit_quantile(out.alpha, out.error_df);
  out.sse = run.last_objective;
  return g;
}

// The row of observation j of `read` (a pass at the estimates of a group
// with a fit) with its statistics; `form` as compute_output_cells reads it.
void put_statistics_row(const StepRun& run, OutputDataSets& out, const GroupRows& g, const ObservationRows& read,
                        int32_t j, const DiagObservation& obs, const std::array<double, 5>& diagnostics,
                        const double* form = nullptr) {
  const double m = missing_value();
  const int32_t p = g.settings.p;
  OutputRowCells& c = *out.cells;
  out.weight = obs.ran ? obs.weight : m;
  if (obs.ran && run.fatal_execution == 0) {
    // Every cell a variable reads is written (the PARMS, SSE and WEIGHT
    // slots are not read), and every derivative (one per parameter).
    std::copy(obs.gradient, obs.gradient + p, out.derivatives.begin());
    std::fill(out.derivatives.begin() + p, out.derivatives.end(), m);
    fill_row_cells(c, g.settings, obs, read.has_resid ? &read.resid[j] : nullptr, diagnostics, form);
  } else {
    c.fill(m);
    std::fill(out.derivatives.begin(), out.derivatives.end(), m);
  }
  put_output_row(out, g.group_start + obs.index);
}

// After the pass that wrote the first `rows` rows of the group: a fatal
// error of the program ended it at its observation; that one and the rest
// of the group still get their rows, the input values with every statistic
// missing.
void end_group_rows(StepRun& run, OutputDataSets& out, const GroupRows& g, int64_t rows) {
  if (run.fatal_execution == 0) return;
  write_rows_without_statistics(run, out, true, g.group_start, rows);
  // The program stopped the step, as it does in the fit.
  run.group_rc.raise(RC_SETUP_FAILED);
}

// The rows of a group written during the last pass of its diagnostics.
class DiagnosticsOutputRows final : public LastPassRows {
 public:
  DiagnosticsOutputRows(StepRun& run, OutputDataSets& out, const FitResults& results)
      : run_(run), out_(out), results_(results) {}
  bool current_cells() const override { return out_.program_ids; }
  void begin() override {
    keep_fit_for_output(run_, out_, results_);
    g_ = begin_group_rows(run_, out_);
    // The pass forms F through the results' factor when they have one, else
    // through their packed inverse, which keep_fit_for_output copied: the
    // same matrix as the cells' unless the rows' order differs from it.
    shared_form_ = static_cast<size_t>(g_.settings.p) == results_.estimates.size() &&
                   (g_.settings.inverse_factor != nullptr) == (results_.inverse_factor_or_null() != nullptr);
  }
  void observation(const ObservationRows& read, int32_t j, const DiagObservation& obs,
                   const std::array<double, 5>& diagnostics, const double* form) override {
    put_statistics_row(run_, out_, g_, read, j, obs, diagnostics, shared_form_ ? form : nullptr);
  }
  void end(int64_t read) override {
    end_group_rows(run_, out_, g_, read);
    out_.rows_written = true;
  }

 private:
  StepRun& run_;
  OutputDataSets& out_;
  const FitResults& results_;
  GroupRows g_;
  bool shared_form_ = false;
};

}  // namespace

int32_t write_output_rows(StepRun& run, OutputDataSets& out) {
  if (out.targets.empty()) return 0;
  const bool fit = out.fit_ready;
  out.fit_ready = false;
  if (out.rows_written) {
    out.rows_written = false;
    return 0;
  }
  // A group whose estimation ran but left no fit (the program stopped it,
  // or its first evaluation failed) has its rows, every statistic missing.
  if (!fit) {
    host_ds_rewind(run.input_set, kRewindByGroup);
    int64_t group_start = 0;
    host_ds_attr(run.input_set, kAttrInputPosition, &group_start);
    write_rows_without_statistics(run, out, false, group_start <= 0 ? 1 : group_start, 0);
    return 0;
  }
  const GroupRows g = begin_group_rows(run, out);
  const GroupObservationStatistics* diag = run.observation_statistics.get();
  std::vector<double> start = out.parameters;
  ModelSource source(run);
  // The ID variables of the program are read from their cells, which then
  // hold each observation's values.
  const int64_t rows =
      visit_rows(source, start.data(), g.settings.p, false, {}, out.program_ids,
                 [&](const ObservationRows& read, int32_t j, int64_t index) {
                   const DiagObservation obs =
                       diag_observation(read, j, index, observation_used(out.used_mask, static_cast<int32_t>(index)));
                   std::array<double, 5> diagnostics;
                   for (std::size_t k = 0; k < diagnostics.size(); ++k)
                     diagnostics[k] = diag != nullptr ? diag->output_diagnostic(index, k) : missing_value();
                   put_statistics_row(run, out, g, read, j, obs, diagnostics);
                 });
  end_group_rows(run, out, g, rows);
  return 0;
}

std::unique_ptr<LastPassRows> output_rows_in_diagnostics(StepRun& run, OutputDataSets& out, const FitResults& results) {
  if (out.targets.empty() || run.fatal_execution != 0) return nullptr;
  // The rows are the same when the program's runs on the diagnostics' pass
  // give what a pass of their own would and nothing else happens by them
  // (passes_interchangeable). The refits of PROFILE and BOOTSTRAP run
  // between the diagnostics and the rows: they keep the rows' own pass.
  if (refits_program(run) || !passes_interchangeable(run)) return nullptr;
  return std::make_unique<DiagnosticsOutputRows>(run, out, results);
}

}  // namespace kovdorv
