#include "module/proc/tables.h"
#include "module/proc/titles.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/numeric/packed.h"
#include "module/optim/optim_state.h"
#include "module/proc/bootstrap_results.h"
#include "module/proc/curvature_step.h"

namespace kovdorv {
namespace {

double cell(double v) { return std::isfinite(v) ? v : missing_value(); }

TextObject text(const char* s) { return host_text_new(s, -1); }

bool failed(std::int32_t status) {
  if (status >= 0) return false;
  handle_failed_status(status);
  return true;
}

// A data table: created, columns bound, rendered, rows added, closed.
class Table {
 public:
  Table(OutputObject* manager, const char* name, TextObject label) : manager_(manager) {
    table_ = create_output_object(manager, {.label = label, .name = text(name)});
  }
  bool ok() const { return table_ != nullptr && !failed_; }
  void column(const char* name, TextObject label, const char* letter, void* address) {
    if (ok() && add_table_column(table_, label, name, letter, address) != 0) failed_ = true;
  }
  // Ends the columns and renders the table with its template and footnote.
  void render(const char* template_name, TextObject footnote = nullptr, TextObject note = nullptr) {
    if (!ok()) return;
    if (failed(send_object_message(table_, nullptr, MSG_END_COLUMNS, 0, nullptr))) {
      failed_ = true;
      return;
    }
    AttrSlot out[4] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table_),
                       attr_string(ATTR_TEMPLATE, text(template_name)), attr_string(ATTR_FOOTNOTE, footnote)};
    if (note != nullptr) out[3] = attr_string(ATTR_NOTE, note);
    if (failed(send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, footnote || note ? 4 : 3, out)))
      failed_ = true;
    else rendered_ = out[0].value.handle;
  }
  void row() {
    if (ok() && failed(send_object_message(table_, nullptr, MSG_ADD_ROW, 0, nullptr))) failed_ = true;
  }
  // A template dynamic (its result is not checked: a template without it
  // keeps its own default).
  void dynamic(const char* name, AttrSlot value) {
    if (!ok()) return;
    AttrSlot dyn[2] = {attr_string(ATTR_DYNAMIC_NAME, text(name)), value};
    send_object_message(table_, nullptr, MSG_SET_DYNAMIC, 2, dyn);
  }
  // A double column bound to `address`, defined attribute by attribute.
  void double_column(const char* name, TextObject label, const double* address) {
    if (!ok()) return;
    AttrSlot col[4] = {attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE), attr_address(ATTR_VALUE_ADDRESS, address),
                       attr_string(ATTR_LABEL, label), attr_string(ATTR_NAME, text(name))};
    send_object_message(table_, nullptr, MSG_ADD_COLUMN, 4, col);
  }
  // Closes and releases; returns 1 when anything failed.
  // A note given here is attached to the rendered table as it is released.
  int close(TextObject note = nullptr) {
    if (table_ != nullptr && failed(send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr))) failed_ = true;
    if (rendered_ != nullptr) {
      AttrSlot release[2] = {attr_handle(ATTR_POSITIONAL, rendered_), attr_string(ATTR_NOTE, note)};
      if (failed(send_object_message(manager_, nullptr, MSG_RELEASE_OUTPUT, note ? 2 : 1, release))) failed_ = true;
    }
    table_ = rendered_ = nullptr;
    return failed_ ? 1 : 0;
  }
  OutputObject* object() const { return table_; }

 private:
  OutputObject* manager_;
  OutputObject* table_ = nullptr;
  OutputObject* rendered_ = nullptr;
  bool failed_ = false;
};

void set_text(char* buffer, std::size_t size, const std::string& value) {
  std::memset(buffer, ' ', size);
  std::memcpy(buffer, value.data(), std::min(size, value.size()));
}

std::string message_text(int number) {
  char buffer[256];
  std::int32_t n = host_msg_text(buffer, sizeof buffer - 1, kProcCatalogue, number);
  if (n < 0) n = 0;
  n = std::min<std::int32_t>(n, sizeof buffer - 1);
  return std::string(buffer, static_cast<std::size_t>(n));
}

int write_summary(OutputObject* manager, const FitRequest& req, const FitResults& r) {
  OutputObject* f = create_output_object(
      manager,
      {.kind = "factoid",
       .name = text("EstSummary"),
       .title = host_text_msg(kProcCatalogue, r.converged ? proc_msg::kConvergedTitle : proc_msg::kNotConvergedTitle),
       .template_path = text("mekt.dorv.EstSummary")});
  if (f == nullptr) return 0;
  int method = 89;
  switch (req.options.method) {
    case FitMethod::Gradient: method = 88; break;
    case FitMethod::Marquardt: method = 90; break;
    case FitMethod::Newton: method = 91; break;
    default: break;
  }
  std::string method_text = message_text(method);
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kMethodFact), method_text.c_str(), "l");
  std::int32_t iterations = r.iterations, subiterations = r.subiterations;
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kIterationsFact), &iterations, "d");
  double average = 0;
  if (subiterations != 0) {
    yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kSubiterationsFact), &subiterations, "d");
    if (iterations != 0) {
      average = static_cast<double>(subiterations) / iterations;
      yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kAverageSubiterationsFact), &average, "n");
    }
  }
  double R = cell(r.measure_r), ppc = cell(r.measure_ppc), rpc = cell(r.measure_rpc), change = cell(r.objective_change),
         objective = cell(r.objective);
  auto named = [&](int plain, int with_name, double v, std::int32_t index) {
    if (std::isfinite(v) && v > 1e-8 && index >= 0 && index < static_cast<std::int32_t>(req.names.size()) &&
        req.names[index].size() < 15)
      return host_text_msg_fmt(kProcCatalogue, with_name, static_cast<std::int64_t>(req.names[index].size()),
                               req.names[index].c_str());
    return host_text_msg(kProcCatalogue, plain);
  };
  const TextObject ppc_label = named(proc_msg::kPpcFact, proc_msg::kPpcNamedFact, ppc, r.ppc_parameter);
  const TextObject rpc_label = named(proc_msg::kRpcFact, proc_msg::kRpcNamedFact, rpc, r.rpc_parameter);
  // The GENERIC system option shows a measure below 1e-8 as 0 (its label
  // was chosen from the value itself).
  if (generic_output())
    for (double* v : {&R, &ppc, &rpc, &change, &objective})
      if (std::isfinite(*v) && std::fabs(*v) < 1e-8) *v = 0;
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kRFact), &R, "n");
  yomaddfact(f, ppc_label, &ppc, "n");
  yomaddfact(f, rpc_label, &rpc, "n");
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kObjectFact), &change, "n");
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kObjectiveFact), &objective, "n");
  std::int32_t read = r.obs_read, used = r.obs_used, missing = r.obs_read - r.obs_used;
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kObservationsReadFact), &read, "d");
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kObservationsUsedFact), &used, "d");
  yomaddfact(f, host_text_msg(kProcCatalogue, proc_msg::kObservationsMissingFact), &missing, "d");
  send_object_message(f, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
  return 0;
}

int write_anova(OutputObject* manager, const FitRequest& req, const FitResults& r, const std::string& dependent,
                bool has_weight) {
  Table t(manager, "ANOVA",
          host_text_msg_fmt(kProcCatalogue, proc_msg::kAnovaTitle, static_cast<std::int64_t>(dependent.size()),
                            dependent.c_str()));
  char source[32];
  double df = 0, ss = 0, ms = 0, fv = 0, pv = 0;
  t.column("Source", host_text_msg(kProcCatalogue, proc_msg::kSourceHeader), "c", source);
  t.column("DF", host_text_msg(kProcCatalogue, proc_msg::kDfHeader), "g", &df);
  t.column("SS", host_text_msg(kProcCatalogue, has_weight ? proc_msg::kWeightedSsLabel : proc_msg::kSsLabel), "g", &ss);
  t.column("MS", host_text_msg(kProcCatalogue, has_weight ? proc_msg::kWeightedMsLabel : proc_msg::kMsLabel), "g", &ms);
  t.column("FValue", host_text_msg(kProcCatalogue, proc_msg::kFValueHeader), "g", &fv);
  t.column("ProbF", host_text_msg(kProcCatalogue, proc_msg::kProbFHeader), "p", &pv);
  t.render("mekt.dorv.ANOVA", r.corrected ? nullptr : host_text_msg(kProcCatalogue, proc_msg::kAnovaUncorrected));
  const int rows = req.options.total_ss ? 4 : 3;
  for (int j = 0; j < rows; ++j) {
    df = ss = ms = fv = pv = special_missing_value();
    if (req.options.total_ss && j == 3) {
      set_text(source, sizeof source - 1, "");
      source[sizeof source - 1] = 0;
      t.row();
    }
    int k = j;
    if (r.corrected && j == 2) k = 3;
    if (r.corrected && j == 3) k = 2;
    set_text(source, sizeof source - 1, message_text(proc_msg::kModelSource + k));
    source[sizeof source - 1] = 0;
    df = r.df[k];
    ss = cell(r.ss[k]);
    if (j < 2) ms = cell(r.ms[j]);
    if (j == 0) {
      fv = cell(r.f_value);
      pv = cell(r.f_p);
    }
    t.row();
  }
  if (r.loss_objective) {
    // The objective the fit minimised (the program's loss) under the sums of
    // squares, which stay those of the residuals.
    set_text(source, sizeof source - 1, message_text(proc_msg::kObjectiveLabel));
    source[sizeof source - 1] = 0;
    df = -1;
    ss = cell(r.objective);
    ms = fv = pv = special_missing_value();
    t.row();
  }
  const bool rank_deficient = r.rank < static_cast<std::int32_t>(r.estimates.size());
  return t.close(rank_deficient ? host_text_msg(kProcCatalogue, proc_msg::kEstimatesNotUnique) : nullptr);
}

// The bootstrap columns of the parameter estimates: the standard deviation,
// then the limits of each interval kind requested; cells[] in that order.
void add_bootstrap_columns(Table& t, const BootstrapIntervals& b, double alpha, double* cells) {
  const double level = 100.0 * (1.0 - alpha);
  t.column("BootStdDev", host_text_msg(kProcCatalogue, proc_msg::kBootStdDevHeader), "g", &cells[0]);
  const struct {
    bool wanted;
    const char *lower, *upper, *header;
    int32_t title;
  } kinds[] = {{b.bc, "BCLowerCL", "BCUpperCL", "bcheader", proc_msg::kBcLimitsHeader},
               {b.percentile, "PercLowerCL", "percUpperCL", "percheader", proc_msg::kPercentileLimitsHeader},
               {b.normal, "NormalLowerCL", "NormalUpperCL", "normalheader", proc_msg::kNormalLimitsHeader}};
  for (int k = 0; k < 3; ++k) {
    if (!kinds[k].wanted) continue;
    t.dynamic(kinds[k].header, attr_string(ATTR_VALUE, host_text_msg_fmt(kProcCatalogue, kinds[k].title, level)));
    t.column(kinds[k].lower, host_text_msg(kProcCatalogue, proc_msg::kLowerClHeader), "g", &cells[1 + 2 * k]);
    t.column(kinds[k].upper, host_text_msg(kProcCatalogue, proc_msg::kUpperClHeader), "g", &cells[2 + 2 * k]);
  }
}

void set_bootstrap_cells(const BootstrapIntervals& b, int j, double* cells) {
  const std::vector<double>* arrays[7] = {&b.std_dev,    &b.bc_lower,     &b.bc_upper,    &b.perc_lower,
                                          &b.perc_upper, &b.normal_lower, &b.normal_upper};
  for (int k = 0; k < 7; ++k)
    cells[k] = static_cast<std::size_t>(j) < arrays[k]->size() ? cell((*arrays[k])[static_cast<std::size_t>(j)])
                                                               : missing_value();
}

// The cells of one row of the parameter estimates, bound to the columns of
// its table (or of both tables, with the constraint rows apart).
struct EstimateRow {
  char name[40];
  char label[257];
  double est = 0, se = 0, tv = 0, pv = 0, lo = 0, hi = 0, bias = 0, per_bias = 0, skew = 0;
  double boot[7] = {0, 0, 0, 0, 0, 0, 0};
  void set_name(const std::string& n) {
    set_text(name, sizeof name - 1, n);
    name[sizeof name - 1] = 0;
  }
  void set_label(const std::string& l) {
    set_text(label, sizeof label - 1, l);
    label[sizeof label - 1] = 0;
  }
};

// The columns a table of estimates has. The extras (bias, bootstrap,
// skewness) belong to the parameters alone: in the table of the parameters
// they are missing in the constraint rows, and a table of the constraint
// rows apart has none.
struct EstimateColumns {
  std::size_t name_width = 11;
  bool label = false;
  bool bias = false;
  bool skewness = false;
  const BootstrapIntervals* boot = nullptr;
};

// Binds the columns of a table of estimates to `row` and renders it, with
// `level` the level of its limits (its Alpha column) and a footnote.
void open_estimates_table(Table& t, EstimateRow& row, double* level, const EstimateColumns& c, TextObject note) {
  t.dynamic("maxnaml", attr_int(ATTR_VALUE, static_cast<std::int32_t>(c.name_width)));
  t.column("Parameter", host_text_msg(kProcCatalogue, proc_msg::kParameterHeader), "c", row.name);
  t.column("Estimate", host_text_msg(kProcCatalogue, proc_msg::kEstimateHeader), "g", &row.est);
  t.column("StdErr", host_text_msg(kProcCatalogue, proc_msg::kStdErrHeader), "g", &row.se);
  t.double_column("Alpha", host_text_msg(kProcCatalogue, proc_msg::kAlphaHeader), level);
  t.dynamic("ciheader", attr_string(ATTR_VALUE, host_text_msg_fmt(kProcCatalogue, proc_msg::kLimitsHeader,
                                                                  100.0 * (1.0 - *level))));
  t.column("LowerCL", host_text_msg(kProcCatalogue, proc_msg::kLowerClHeader), "g", &row.lo);
  t.column("UpperCL", host_text_msg(kProcCatalogue, proc_msg::kUpperClHeader), "g", &row.hi);
  if (c.bias) {
    t.column("Bias", host_text_msg(kProcCatalogue, proc_msg::kBiasHeader), "g", &row.bias);
    t.column("PerBias", host_text_msg(kProcCatalogue, proc_msg::kPercentBiasHeader), "g", &row.per_bias);
  }
  if (c.boot != nullptr) add_bootstrap_columns(t, *c.boot, *level, row.boot);
  if (c.skewness) t.column("Skewness", host_text_msg(kProcCatalogue, proc_msg::kSkewnessHeader), "g", &row.skew);
  t.column("tValue", host_text_msg(kProcCatalogue, proc_msg::kTValueHeader), "s", &row.tv);
  t.column("Probt", host_text_msg(kProcCatalogue, proc_msg::kProbTHeader), "p", &row.pv);
  if (c.label) t.column("Label", host_text_msg(kProcCatalogue, proc_msg::kLabelHeader), "l", row.label);
  t.render("mekt.dorv.ParameterEstimates", nullptr, note);
}

// A row per parameter: its estimate, standard error, limits and test, the
// extras of the columns, and its label.
void write_parameter_rows(Table& t, EstimateRow& row, const EstimateColumns& c, const FitRequest& req,
                          const FitResults& r) {
  const int p = static_cast<int>(r.estimates.size());
  for (int j = 0; j < p; ++j) {
    row.set_name(j < static_cast<int>(req.names.size()) ? req.names[j] : "");
    row.set_label(j < static_cast<int>(req.labels.size()) ? req.labels[j] : std::string());
    row.est = cell(r.estimates[j]);
    row.se = cell(r.std_errors[j]);
    row.tv = cell(r.t_values[j]);
    row.pv = cell(r.p_values[j]);
    row.lo = cell(r.lower[j]);
    row.hi = cell(r.upper[j]);
    if (c.bias) {
      row.bias = cell(r.bias[j]);
      row.per_bias = cell(r.percent_bias[j]);
    }
    row.skew = j < static_cast<int>(r.skewness.size()) ? cell(r.skewness[j]) : missing_value();
    if (c.boot != nullptr) set_bootstrap_cells(*c.boot, j, row.boot);
    t.row();
  }
}

// A row per active constraint, in the optimiser's order: its Lagrange
// multiplier with a standard error, 95% limits and a test; the label is the
// comparison, and the parameters' extras are missing.
void write_constraint_rows(Table& t, EstimateRow& row, const FitRequest& req, const FitResults& r) {
  row.bias = row.per_bias = row.skew = missing_value();
  for (double& b : row.boot) b = missing_value();
  for (std::int32_t i : r.active_bounds) {
    if (i < 0 || i >= static_cast<std::int32_t>(req.bounds.size())) continue;
    const ParamBound& b = req.bounds[i];
    row.set_name(b.name.empty() ? b.text : b.name);
    row.set_label(b.text);
    row.est = cell(r.multipliers[i]);
    row.se = cell(r.multiplier_se[i]);
    row.tv = cell(r.multiplier_t[i]);
    row.pv = cell(r.multiplier_p[i]);
    row.lo = cell(r.multiplier_lower[i]);
    row.hi = cell(r.multiplier_upper[i]);
    t.row();
  }
}

// The parameter estimates: a row per parameter, then a row per active
// constraint, in one table, or in a table of their own when the level of
// the parameters' limits is not the constraints' 95%.
int write_estimates(OutputObject* manager, const FitRequest& req, const FitResults& r,
                    const BootstrapGroupResults* bootstrap) {
  const int p = static_cast<int>(r.estimates.size());
  const bool constraints = !r.active_bounds.empty();
  EstimateColumns columns;
  for (const std::string& n : req.names) columns.name_width = std::max(columns.name_width, n.size());
  columns.bias = r.bias.size() == static_cast<std::size_t>(p) && r.percent_bias.size() == r.bias.size();
  // HOUGAARD: the skewness of each estimate.
  columns.skewness = !r.skewness.empty();
  // The bootstrap's columns, whenever the step asks for them (missing
  // values in a group whose bootstrap did not run).
  columns.boot = bootstrap_columns(bootstrap);
  // The level of the parameters' limits, as the procedure statement sets
  // it; the limits of a constraint row are always 95% limits.
  double alpha = req.options.alpha, constraint_alpha = 0.05;
  // With another level the constraint rows go to a table of their own, under
  // a header that states their level.
  const bool apart = constraints && alpha != constraint_alpha;
  // The Label column, while a constraint is active: the text of each active
  // constraint, and the labels the program gives the parameters.
  columns.label = constraints;

  EstimateRow row;
  row.set_label("");
  const std::int64_t used = r.obs_used;
  Table t(manager, "ParameterEstimates", host_text_msg(kProcCatalogue, proc_msg::kParameterEstimatesTitle));
  open_estimates_table(t, row, &alpha, columns,
                       used < p ? host_text_msg_fmt(kProcCatalogue, proc_msg::kFewerObservationsThanParameters, used,
                                                    static_cast<std::int64_t>(p))
                                : nullptr);
  write_parameter_rows(t, row, columns, req, r);
  if (!apart) {
    write_constraint_rows(t, row, req, r);
    return t.close();
  }
  const int bad = t.close();
  Table own(manager, "ConstraintEstimates", host_text_msg(kProcCatalogue, proc_msg::kParameterEstimatesTitle));
  open_estimates_table(own, row, &constraint_alpha, {.name_width = columns.name_width, .label = true}, nullptr);
  write_constraint_rows(own, row, req, r);
  return std::max(bad, own.close());
}

int write_correlations(OutputObject* manager, const FitRequest& req, const FitResults& r) {
  const int p = static_cast<int>(r.estimates.size());
  if (p < 1) return 0;
  std::vector<double> packed(packed_size(p));
  for (int i = 0; i < p; ++i)
    for (int j = 0; j <= i; ++j) packed[get_packed_index(i, j)] = cell(r.corr[i * p + j]);
  std::vector<const char*> names;
  for (int i = 0; i < p; ++i) names.push_back(req.names[i].c_str());
  std::vector<TextObject> name_objects(p);
  return output_matrix_table(manager, text("mekt.dorv.CorrB"), name_objects.data(), packed.data(), p, names.data(), 12,
                             4, nullptr, host_text_msg(kProcCatalogue, proc_msg::kCorrelationTitle), text("CorrB"));
}

}  // namespace

void IterationHistory::install(FitRequest& request, OutputObject* manager) {
  manager_ = manager;
  names_ = request.names;
  has_weight_ = request.has_weight;
  has_loss_ = request.has_loss;
  request.report = &IterationHistory::report;
  request.report_user = this;
}

int IterationHistory::begin(std::int32_t p) {
  table_ = create_output_object(manager_, {.label = host_text_msg(kProcCatalogue, proc_msg::kIterationHistoryTitle),
                                           .name = text("IterHistory")});
  if (table_ == nullptr) return 1;
  cells_.assign(static_cast<std::size_t>(p) + 1, 0.0);
  if (add_table_column(table_, host_text_msg(kProcCatalogue, proc_msg::kIterHeader), "Iter", "d", &iteration_) != 0)
    return 1;
  for (std::int32_t a = 0; a < p; ++a) {
    const std::string& n = a < static_cast<std::int32_t>(names_.size()) ? names_[a] : std::string("p");
    if (add_table_column(table_, text(n.c_str()), n.c_str(), "g", &cells_[a]) != 0) return 1;
  }
  // The objective's label: sum of squares or the program's loss, weighted or not.
  const int objective_label = has_loss_ ? (has_weight_ ? proc_msg::kWeightedObjectiveLabel : proc_msg::kObjectiveLabel)
                                        : (has_weight_ ? proc_msg::kWeightedSsLabel : proc_msg::kSsLabel);
  if (add_table_column(table_, host_text_msg(kProcCatalogue, objective_label), "SSE", "g", &cells_[p]) != 0) return 1;
  if (failed(send_object_message(table_, nullptr, MSG_END_COLUMNS, 0, nullptr))) return 1;
  AttrSlot out[3] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table_),
                     attr_string(ATTR_TEMPLATE, text("mekt.dorv.IterHistory"))};
  if (failed(send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, 3, out))) return 1;
  rendered_ = out[0].value.handle;
  return 0;
}

void IterationHistory::report(void* user, std::int32_t iteration, const double* params, std::int32_t p,
                              double objective) {
  auto* h = static_cast<IterationHistory*>(user);
  if (h->manager_ == nullptr || h->failed_) return;
  if (h->table_ == nullptr && h->begin(p) != 0) {
    h->failed_ = true;
    return;
  }
  h->iteration_ = iteration;
  for (std::int32_t a = 0; a < p; ++a) h->cells_[a] = cell(params[a]);
  h->cells_[p] = cell(objective);
  if (failed(send_object_message(h->table_, nullptr, MSG_ADD_ROW, 0, nullptr))) h->failed_ = true;
}

void IterationHistory::finish() {
  if (table_ != nullptr) send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
  if (rendered_ != nullptr) {
    AttrSlot release = attr_handle(ATTR_POSITIONAL, rendered_);
    send_object_message(manager_, nullptr, MSG_RELEASE_OUTPUT, 1, &release);
  }
  table_ = rendered_ = nullptr;
}

int print_fit_results(OutputObject* manager, const FitRequest& request, const FitResults& results,
                      const std::string& dependent_name, bool has_weight, const BootstrapGroupResults* bootstrap) {
  if (request.options.noprint || manager == nullptr) return 0;
  // The ConvergenceStatus table comes before these (run_estimation writes it).
  int bad = write_summary(manager, request, results);
  if (bad == 0) bad = write_anova(manager, request, results, dependent_name, has_weight);
  if (bad == 0) bad = write_estimates(manager, request, results, bootstrap);
  if (bad == 0) bad = write_correlations(manager, request, results);
  if (bad == 0 && results.nonlinearity) write_nonlinearity_measures(manager, *results.nonlinearity);
  if (const BootstrapIntervals* boot = bootstrap_intervals(bootstrap); bad == 0 && boot != nullptr)
    bad = write_bootstrap_matrices(manager, request.names, *boot);
  return bad;
}

}  // namespace kovdorv
