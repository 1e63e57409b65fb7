#include "module/proc/additional_estimates.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/abi/output_records.h"
#include "module/diag/leverage.h"
#include "module/host/kernel_calls.h"
#include "module/numeric/distributions.h"
#include "module/proc/model_source.h"

namespace kovdorv {

// The compiled expressions of one kind (ESTIMATE or CONTRAST).
struct CompiledExpressions {
  std::vector<HostSymbol*> results;  // one per expression, statement by statement
  CodeBlock block{};                 // their derivatives: entry (expression, parameter)
};

struct ExpressionRequests {
  std::vector<const EstimateStatement*> estimates;
  std::vector<const ContrastStatement*> contrasts;
  CompiledExpressions estimate_code, contrast_code;
};

namespace {

// A variance this small relative to the terms that make it up is rounding
// noise: the function does not change with the parameters (or only along
// directions the fit cannot estimate).
constexpr double kRelativeTolerance = 1.110223024625157e-12;
// A contrast's row through the covariance's factor adds nothing to the test
// when the part it brings is within the rounding of the terms that form it:
// below this share of them (64 units of rounding). Anything above is a row
// the test must keep, in any units of the parameters: at 1.11e-12 a row 900 times its rounding was left out once
// one parameter's units were 1e7 (NumDF 2, p 0.555, where the test is 3
// rows, p 1.6e-58).
constexpr double kCombinationTolerance = 0x1p-47;

double missing_if_not_finite(double v) { return std::isfinite(v) ? v : missing_value(); }

// ---- set-up -----------------------------------------------------------------

struct Kind {
  const char* keyword;
  int32_t data_variable;       // the name is a variable of the input data set
  int32_t computed_from_data;  // a computed name uses a variable of the input data set
  int32_t not_parameter;       // the name is neither a parameter nor computed from one
  int32_t computed_from_other;
};
constexpr Kind kEstimateKind{"ESTIMATE", proc_msg::kEstimateDataVariable, proc_msg::kEstimateFromData,
                             proc_msg::kEstimateNotParameter, proc_msg::kEstimateFromOther};
constexpr Kind kContrastKind{"CONTRAST", proc_msg::kContrastDataVariable, proc_msg::kContrastFromData,
                             proc_msg::kContrastNotParameter, proc_msg::kContrastFromOther};

bool is_parameter(const HostSymbol* s) {
  return s->param_index >= 0 || (s->flags3 & kSymParameter) != 0 || (s->flags & kSymMarked) != 0;
}
bool is_data_variable(const HostSymbol* s) { return s->input_count > 0 || (s->flags & kSymInput) != 0; }
bool is_computed(const HostSymbol* s) { return (s->flags & kSymAssigned) != 0; }
bool is_constant(const HostSymbol* s) {
  return s->kind == kSymLiteral || (s->flags & kSymInitial) != 0 || (s->name != nullptr && s->name[0] == '@');
}

std::vector<HostSymbol*> dependencies(StepRun& run, HostSymbol* s) {
  std::vector<HostSymbol*> out;
  ProgramObject* program = run.program.program;
  if (host_sym_has_deps(program, s, 0, 1, 0) == 0) return out;
  for (HostSymbol* d = host_sym_next_dep(program, s, nullptr, 0, 1); d != nullptr;
       d = host_sym_next_dep(program, s, d, 0, 1))
    out.push_back(d);
  return out;
}

// Checks one expression: every name it reaches is a parameter, a constant
// or computed by the program, and what is computed reaches only those. One
// message per offending name; returns the number of messages.
int32_t check_expression(StepRun& run, const Kind& kind, const std::string& label, const SourcePlace& place,
                         HostSymbol* result) {
  const std::vector<HostSymbol*> reached = dependencies(run, result);
  int32_t errors = 0;
  auto report = [&](int32_t number, const HostSymbol* name, const HostSymbol* via) {
    ++errors;
    const HostSymbol* first = via != nullptr ? via : name;
    if (via != nullptr)
      host_msg_put(kProcCatalogue, number, static_cast<int64_t>(label.size()), label.c_str(),
                   static_cast<int64_t>(place.line), static_cast<int64_t>(place.column),
                   static_cast<int64_t>(first->name_length), first->name, static_cast<int64_t>(name->name_length),
                   name->name);
    else
      host_msg_put(kProcCatalogue, number, static_cast<int64_t>(label.size()), label.c_str(),
                   static_cast<int64_t>(place.line), static_cast<int64_t>(place.column),
                   static_cast<int64_t>(name->name_length), name->name);
  };
  for (HostSymbol* s : reached) {
    if (is_parameter(s) || is_constant(s) || (is_computed(s) && !is_data_variable(s))) continue;
    // The name the expression writes that leads to s, when s is reached
    // through a computed name.
    const HostSymbol* via = nullptr;
    for (HostSymbol* c : reached) {
      if (c == s || !is_computed(c) || is_data_variable(c)) continue;
      const std::vector<HostSymbol*> under = dependencies(run, c);
      if (std::find(under.begin(), under.end(), s) != under.end()) {
        via = c;
        break;
      }
    }
    if (is_data_variable(s)) report(via != nullptr ? kind.computed_from_data : kind.data_variable, s, via);
    else report(via != nullptr ? kind.computed_from_other : kind.not_parameter, s, via);
  }
  return errors;
}

int32_t compile_kind(StepRun& run, CompiledExpressions& code) {
  HostSymList list{};
  host_symlist_init(&list, static_cast<int32_t>(code.results.size()), &run.program);
  if (list.capacity == 0) return RC_NO_MEMORY;
  for (HostSymbol* s : code.results)
    if (host_symlist_add(&list, s, &run.program) != 0 || run.compile_error != 0) return RC_SETUP_FAILED;
  HostSymList involved{};
  host_symlist_init(&involved, 1, &run.program);
  code.block = CodeBlock{};
  if (host_code_compile_exprs(&code.block, &list, &run.parameter_symbols, kCategoryParameters, &involved, 0, 1, 1,
                              &run.program) != 0 ||
      run.compile_error != 0)
    return RC_SETUP_FAILED;
  if (run.proc->list_der) host_code_list_block(&code.block, 0, &run.program);
  return 0;
}

// ---- evaluation -------------------------------------------------------------

// The derivative rows (n x p) of compiled expressions from their block; a
// row with a derivative that is not finite is all zeros.
std::vector<double> derivative_rows(const CompiledExpressions& code, std::size_t p) {
  const std::size_t n = code.results.size();
  std::vector<double> rows(n * p, 0.0);
  std::vector<char> bad(n, 0);
  for (int32_t k = 0; k < code.block.entry_count; ++k) {
    const DerivEntry& e = code.block.entries[k];
    if (e.row < 0 || e.column < 0 || static_cast<std::size_t>(e.row) >= n || static_cast<std::size_t>(e.column) >= p ||
        e.symbol == nullptr || e.symbol->value == nullptr)
      continue;
    const double v = *e.symbol->value;
    if (!std::isfinite(v)) bad[static_cast<std::size_t>(e.row)] = 1;
    rows[static_cast<std::size_t>(e.row) * p + static_cast<std::size_t>(e.column)] = v;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (bad[i])
      std::fill(rows.begin() + static_cast<std::ptrdiff_t>(i * p),
                rows.begin() + static_cast<std::ptrdiff_t>((i + 1) * p), 0.0);
  return rows;
}

double value_of(const HostSymbol* s) { return s != nullptr && s->value != nullptr ? *s->value : missing_value(); }

// The program at the estimates on the group's first observation, then the
// expressions' code (only the statements the expressions need run): their
// values and derivatives are those of the second run. A failure of either
// run (an error at that observation or in an expression, a STOP) evaluates
// nothing: message 603 and 1012.
int32_t evaluate_expressions(StepRun& run, const FitResults& results, const char* keyword) {
  const auto failed = [&] {
    host_msg_put(kProcCatalogue, proc_msg::kExpressionsFailed, keyword);
    return RC_SETUP_FAILED;
  };
  {
    ModelSource source(run);
    source.run_one_at_a_time();
    source.rewind(results.estimates.data());
    ObservationValues values;
    if (source.load_next() && (source.run_loaded(true, values) == ObservationKind::End || !values.ran)) return failed();
  }
  for (std::size_t k = 0; k < run.parameters.size() && k < results.estimates.size(); ++k)
    *run.parameters[k].symbol->value = results.estimates[k];
  struct StatusWord {
    StepRun& run;
    explicit StatusWord(StepRun& r) : run(r) { run.program_status = 1; }
    ~StatusWord() { run.program_status = 0; }
  } expressions_mode(run);
  int32_t errors = 0, more = 0;
  const int32_t status = host_code_execute(0, 0, 0, 1, 1, 0, 0, 0, &errors, &more, &run.program);
  return status != 0 ? failed() : 0;
}

// ---- output -----------------------------------------------------------------

bool failed(int32_t status) {
  if (status >= 0) return false;
  handle_failed_status(status);
  return true;
}

TextObject text(const char* s) { return host_text_new(s, -1); }

// A table of one row per statement: a character Label column and double
// columns, bound once; rows are added after filling the cells.
class RowTable {
 public:
  RowTable(OutputObject* manager, const char* name, int32_t label_number, int32_t rows, int32_t label_width)
      : manager_(manager), label_(static_cast<std::size_t>(std::max(label_width, 1)), ' ') {
    // A table the host cannot make is left out; the rest still goes out.
    table_ = create_output_object(manager, {.label = host_text_msg(kProcCatalogue, label_number),
                                            .name = text(name),
                                            .option_c = true,
                                            .row_count = rows});
    if (table_ == nullptr) return;
    AttrSlot col[5] = {attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_CHARS),
                       attr_int(ATTR_CHAR_WIDTH, static_cast<int32_t>(label_.size())),
                       attr_address(ATTR_VALUE_ADDRESS, label_.data()),
                       attr_string(ATTR_LABEL, host_text_msg(kProcCatalogue, proc_msg::kLabelHeader)),
                       attr_string(ATTR_NAME, text("Label"))};
    if (failed(send_object_message(table_, nullptr, MSG_ADD_COLUMN, 5, col))) bad_ = true;
  }
  void column(const char* name, int32_t label_number, const double* address) {
    if (table_ == nullptr) return;
    AttrSlot col[4] = {
        attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE), attr_address(ATTR_VALUE_ADDRESS, address),
        attr_string(ATTR_LABEL, label_number > 0 ? host_text_msg(kProcCatalogue, label_number) : nullptr),
        attr_string(ATTR_NAME, text(name))};
    if (label_number > 0) {
      if (failed(send_object_message(table_, nullptr, MSG_ADD_COLUMN, 4, col))) bad_ = true;
    } else {
      AttrSlot plain[3] = {col[0], col[1], col[3]};
      if (failed(send_object_message(table_, nullptr, MSG_ADD_COLUMN, 3, plain))) bad_ = true;
    }
  }
  void end_columns() {
    if (table_ != nullptr && failed(send_object_message(table_, nullptr, MSG_END_COLUMNS, 0, nullptr))) bad_ = true;
  }
  void row(const std::string& label) {
    if (table_ == nullptr) return;
    std::fill(label_.begin(), label_.end(), ' ');
    std::memcpy(label_.data(), label.data(), std::min(label.size(), label_.size()));
    if (failed(send_object_message(table_, nullptr, MSG_ADD_ROW, 0, nullptr))) bad_ = true;
  }
  // Renders the table, closes it and releases the rendered output.
  int32_t finish(const char* template_name) {
    if (table_ == nullptr) return 1;
    AttrSlot out[3] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table_),
                       attr_string(ATTR_TEMPLATE, text(template_name))};
    OutputObject* rendered = nullptr;
    if (failed(send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, 3, out))) bad_ = true;
    else rendered = out[0].value.handle;
    if (failed(send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr))) bad_ = true;
    if (rendered != nullptr) {
      AttrSlot release = attr_handle(ATTR_POSITIONAL, rendered);
      if (failed(send_object_message(manager_, nullptr, MSG_RELEASE_OUTPUT, 1, &release))) bad_ = true;
    }
    table_ = nullptr;
    return bad_ ? 1 : 0;
  }

 private:
  OutputObject* manager_;
  OutputObject* table_ = nullptr;
  std::string label_;
  bool bad_ = false;
};

// One matrix of the additional estimates ("sc": packed lower triangle of
// order rows; "r": rows x columns by rows). 1 when the host refused it.
int32_t send_matrix(OutputObject* manager, const char* name, int32_t label, int32_t title, const double* values,
                    int32_t rows, int32_t columns, const char* storage, TextObject* row_names,
                    TextObject* column_names) {
  const std::string path = std::string("mekt.dorv.") + name;
  AttrSlot s[14] = {attr_string(ATTR_TEMPLATE, text(path.c_str())),
                    attr_string(ATTR_NAME, text(name)),
                    attr_string(ATTR_LABEL, host_text_msg(kProcCatalogue, label)),
                    attr_doubles(ATTR_MATRIX_VALUES, values),
                    attr_int(ATTR_MATRIX_ROWS, rows),
                    attr_int(ATTR_MATRIX_COLUMNS, columns),
                    attr_text(ATTR_STORAGE_CODE, storage, std::strlen(storage)),
                    attr_int(ATTR_FIELD_WIDTH, 10),
                    attr_pointer(ATTR_ROW_NAMES, row_names),
                    attr_pointer(ATTR_COLUMN_NAMES, column_names),
                    attr_int(ATTR_MATRIX_MODE, 2),
                    attr_string(ATTR_TITLE, host_text_msg(kProcCatalogue, title)),
                    attr_int(ATTR_MATRIX_SWITCH_A, 1),
                    attr_int(ATTR_MATRIX_SWITCH_B, 1)};
  const int32_t status = send_object_message(manager, nullptr, MSG_CREATE_MATRIX_OBJECT, 14, s);
  if (status >= 0) return 0;
  host_msg_report_status(0, status);
  return 1;
}

// The p x p covariance of the estimates: s2 times the unscaled inverse.
std::vector<double> covariance_of(const FitResults& results, std::size_t p) {
  std::vector<double> v(p * p, 0.0);
  if (results.inverse.size() != p * p) return v;
  for (std::size_t i = 0; i < p * p; ++i) v[i] = results.s2 * results.inverse[i];
  return v;
}

// W = sqrt(s2) U with U U' the unscaled inverse (FitResults::inverse_factor),
// where the fit has U; else empty.
std::vector<double> covariance_factor_of(const FitResults& results, std::size_t p) {
  const double* u = results.inverse_factor_or_null();
  if (results.inverse.size() != p * p || u == nullptr || results.estimates.size() != p) return {};
  std::vector<double> w(p * p);
  const double scale = std::sqrt(results.s2);
  for (std::size_t i = 0; i < p * p; ++i) w[i] = scale * u[i];
  return w;
}

const double* factor_or_null(const std::vector<double>& factor) { return factor.empty() ? nullptr : factor.data(); }

// W'g, W upper by rows.
std::vector<double> factored(const double* g, const double* w, std::size_t p) {
  std::vector<double> u(p);
  transpose_factor_times(w, g, static_cast<std::int32_t>(p), u.data());
  return u;
}

// g_a' V g_b; with the factor W, (W'g_a) . (W'g_b).
double cross_form(const double* a, const double* b, const std::vector<double>& cov, std::size_t p,
                  const double* factor) {
  if (factor != nullptr) {
    const std::vector<double> ua = factored(a, factor, p), ub = factored(b, factor, p);
    double s = 0;
    for (std::size_t j = 0; j < p; ++j) s += ua[j] * ub[j];
    return s;
  }
  double s = 0;
  for (std::size_t j = 0; j < p; ++j) {
    if (a[j] == 0) continue;
    double t = 0;
    for (std::size_t k = 0; k < p; ++k) t += cov[j * p + k] * b[k];
    s += a[j] * t;
  }
  return s;
}

int32_t width_of(const std::vector<std::string>& labels) {
  std::size_t w = 1;
  for (const std::string& l : labels) w = std::max(w, l.size());
  return static_cast<int32_t>(w);
}

int32_t print_estimates(StepRun& run, const ExpressionRequests& req, const FitResults& results, double default_df) {
  const std::size_t p = run.parameters.size();
  const std::size_t c = req.estimates.size();
  const std::vector<double> cov = covariance_of(results, p);
  const std::vector<double> factor = covariance_factor_of(results, p);
  const std::vector<double> derivs = derivative_rows(req.estimate_code, p);
  std::vector<std::string> labels;
  for (const EstimateStatement* e : req.estimates) labels.push_back(e->label);

  RowTable table(run.output_manager, "AdditionalEstimates", proc_msg::kAdditionalEstimatesTitle,
                 static_cast<int32_t>(c), width_of(labels));
  EstimateRow row;
  table.column("Estimate", proc_msg::kEstimateHeader, &row.estimate);
  table.column("StandardError", proc_msg::kStdErrHeader, &row.std_error);
  table.column("DF", proc_msg::kDfHeader, &row.df);
  table.column("tValue", proc_msg::kEstimateTValueHeader, &row.t_value);
  table.column("Probt", proc_msg::kEstimateProbTHeader, &row.p_value);
  table.column("Alpha", proc_msg::kAlphaHeader, &row.alpha);
  table.column("Lower", 0, &row.lower);
  table.column("Upper", 0, &row.upper);
  table.end_columns();
  for (std::size_t i = 0; i < c; ++i) {
    const EstimateStatement& s = *req.estimates[i];
    const double alpha = s.alpha.given ? s.alpha.value : run.options.alpha;
    const double df = s.df.given ? s.df.value : default_df;
    std::vector<double> g(derivs.begin() + static_cast<std::ptrdiff_t>(i * p),
                          derivs.begin() + static_cast<std::ptrdiff_t>((i + 1) * p));
    row = estimate_row(value_of(req.estimate_code.results[i]), g, cov, alpha, df, factor_or_null(factor));
    if (!estimable(g.data(), p, results.null_vectors, std::sqrt(run.options.tolerance))) {
      row.std_error = row.t_value = row.p_value = row.lower = row.upper = missing_value();
      host_msg_put(kProcCatalogue, proc_msg::kEstimateNotEstimable, static_cast<int64_t>(labels[i].size()),
                   labels[i].c_str());
    }
    table.row(labels[i]);
  }
  int32_t bad = table.finish("Mekt.DORV.AdditionalEstimates");

  const ProcOptions& o = *run.proc;
  if (!o.ecov && !o.ecorr && !o.eder) return bad;
  std::vector<TextObject> names(c), der_names(p);
  for (std::size_t i = 0; i < c; ++i)
    names[i] = host_text_new(labels[i].c_str(), static_cast<int64_t>(labels[i].size()));
  // The covariance of the estimates (packed lower triangle) and their correlations.
  std::vector<double> ecov(c * (c + 1) / 2), ecorr(c * (c + 1) / 2);
  std::vector<double> sd(c);
  for (std::size_t i = 0; i < c; ++i) {
    const double var = delta_variance(&derivs[i * p], cov, p, factor_or_null(factor));
    sd[i] = std::isfinite(var) ? std::sqrt(var) : missing_value();
  }
  for (std::size_t i = 0; i < c; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = cross_form(&derivs[i * p], &derivs[j * p], cov, p, factor_or_null(factor));
      ecov[i * (i + 1) / 2 + j] = missing_if_not_finite(v);
      double r = missing_value();
      if (i == j) {
        r = 1.0;
      } else if (std::isfinite(sd[i]) && std::isfinite(sd[j]) && std::isfinite(v)) {
        r = std::clamp(v / sd[i] / sd[j], -1.0, 1.0);
      }
      ecorr[i * (i + 1) / 2 + j] = r;
    }
  const auto ci = static_cast<int32_t>(c), pi = static_cast<int32_t>(p);
  // A matrix the host refuses ends the matrices; the table is already out.
  if (o.ecov && send_matrix(run.output_manager, "CovMatAddEst", proc_msg::kCovarianceLabel, proc_msg::kCovAddEstTitle,
                            ecov.data(), ci, ci, "sc", names.data(), names.data()) != 0)
    return bad;
  if (o.ecorr && send_matrix(run.output_manager, "CorrMatAddEst", proc_msg::kCorrelationLabel,
                             proc_msg::kCorrAddEstTitle, ecorr.data(), ci, ci, "sc", names.data(), names.data()) != 0)
    return bad;
  if (o.eder && p > 0) {
    for (std::size_t k = 0; k < p; ++k) {
      const std::string n = "Der " + run.parameters[k].name;
      der_names[k] = host_text_new(n.c_str(), static_cast<int64_t>(n.size()));
    }
    std::vector<double> shown(derivs.size());
    for (std::size_t k = 0; k < derivs.size(); ++k) shown[k] = missing_if_not_finite(derivs[k]);
    send_matrix(run.output_manager, "DerMatAddEst", proc_msg::kDerivativesLabel, proc_msg::kDerAddEstTitle,
                shown.data(), ci, pi, "r", names.data(), der_names.data());
  }
  return bad;
}

int32_t print_contrasts(StepRun& run, const ExpressionRequests& req, const FitResults& results, double default_df) {
  const std::size_t p = run.parameters.size();
  const std::vector<double> cov = covariance_of(results, p);
  const std::vector<double> factor = covariance_factor_of(results, p);
  const std::vector<double> derivs = derivative_rows(req.contrast_code, p);
  std::vector<std::string> labels;
  for (const ContrastStatement* s : req.contrasts) labels.push_back(s->label);
  RowTable table(run.output_manager, "Contrasts", proc_msg::kContrastsTitle,
                 static_cast<int32_t>(req.contrast_code.results.size()), width_of(labels));
  ContrastRow row;
  table.column("NumDF", proc_msg::kNumDfHeader, &row.num_df);
  table.column("DenDF", proc_msg::kDenDfHeader, &row.den_df);
  table.column("FValue", proc_msg::kContrastFValueHeader, &row.f_value);
  table.column("ProbF", proc_msg::kContrastProbFHeader, &row.p_value);
  table.end_columns();
  std::size_t first = 0;
  for (std::size_t k = 0; k < req.contrasts.size(); ++k) {
    const ContrastStatement& s = *req.contrasts[k];
    const std::size_t m = s.expressions.size();
    std::vector<double> values(m), rows(derivs.begin() + static_cast<std::ptrdiff_t>(first * p),
                                        derivs.begin() + static_cast<std::ptrdiff_t>((first + m) * p));
    for (std::size_t i = 0; i < m; ++i) values[i] = value_of(req.contrast_code.results[first + i]);
    row = contrast_row(values, rows, cov, s.df.given ? s.df.value : default_df, factor_or_null(factor));
    // A hypothesis on a function the data do not determine has no test.
    bool testable = true;
    for (std::size_t i = 0; i < m; ++i)
      if (!estimable(&rows[i * p], p, results.null_vectors, std::sqrt(run.options.tolerance))) {
        testable = false;
        host_msg_put(kProcCatalogue, proc_msg::kContrastNotEstimable, static_cast<int64_t>(i + 1),
                     static_cast<int64_t>(labels[k].size()), labels[k].c_str());
      }
    if (!testable) {
      row.num_df = row.f_value = row.p_value = missing_value();
      row.left_out.assign(m, ContrastRow::kKept);
    }
    // An expression left out changes the test: each is named.
    for (std::size_t i = 0; i < row.left_out.size(); ++i)
      if (row.left_out[i] != ContrastRow::kKept)
        host_msg_put(kProcCatalogue,
                     row.left_out[i] == ContrastRow::kDependent ? proc_msg::kContrastRowDependent
                                                                : proc_msg::kContrastRowWithoutVariance,
                     static_cast<int64_t>(i + 1), static_cast<int64_t>(labels[k].size()), labels[k].c_str());
    table.row(labels[k]);
    first += m;
  }
  return table.finish("Mekt.DORV.Contrasts");
}

}  // namespace

// ---- the computations ---------------------------------------------------------

bool estimable(const double* g, std::size_t p, const std::vector<double>& null_vectors, double tolerance) {
  for (std::size_t first = 0; p > 0 && first + p <= null_vectors.size(); first += p) {
    double dot = 0, scale = 0;
    for (std::size_t j = 0; j < p; ++j) {
      const double term = std::isfinite(g[j]) ? g[j] * null_vectors[first + j] : 0.0;
      dot += term;
      scale += std::fabs(term);
    }
    if (std::fabs(dot) > tolerance * scale) return false;
  }
  return true;
}

double delta_variance(const double* g, const std::vector<double>& cov, std::size_t p, const double* factor) {
  if (factor != nullptr) {
    const double var = cross_form(g, g, cov, p, factor);
    return std::isfinite(var) && var > 0 ? var : std::nan("");
  }
  double var = 0, scale = 0;
  for (std::size_t j = 0; j < p; ++j)
    for (std::size_t k = 0; k < p; ++k) {
      const double term = g[j] * cov[j * p + k] * g[k];
      var += term;
      scale += std::fabs(term);
    }
  if (!std::isfinite(var) || !(scale > 0) || var <= kRelativeTolerance * scale) return std::nan("");
  return var;
}

EstimateRow estimate_row(double value, const std::vector<double>& derivs, const std::vector<double>& cov, double alpha,
                         double df, const double* factor) {
  const std::size_t p = derivs.size();
  EstimateRow r;
  const double missing = missing_value();
  r.estimate = missing_if_not_finite(value);
  r.alpha = missing_if_not_finite(alpha);
  r.df = missing_if_not_finite(df);
  const double var = cov.size() == p * p ? delta_variance(derivs.data(), cov, p, factor) : std::nan("");
  r.std_error = std::isfinite(var) ? std::sqrt(var) : missing;
  r.t_value = r.p_value = r.lower = r.upper = missing;
  if (!std::isfinite(value) || !std::isfinite(var) || !std::isfinite(df) || !std::isfinite(alpha)) return r;
  r.t_value = value / r.std_error;
  const double pv = compute_f_pvalue(r.t_value * r.t_value, 1, df);
  r.p_value = pv >= 0 ? pv : missing;
  double q = 0;
  if (df > 0 && alpha > 0 && alpha < 1 && compute_t_quantile(1 - alpha / 2, df, &q) == 0 && std::isfinite(q)) {
    r.lower = value - q * r.std_error;
    r.upper = value + q * r.std_error;
  }
  return r;
}

namespace {

// The test's F value (the form q over its rank) and p-value, missing where a
// value is not finite or no row is left.
ContrastRow finish_f_test(ContrastRow r, double q, int32_t rank, bool finite, double den_df) {
  r.num_df = rank;
  r.f_value = finite && std::isfinite(q) ? (rank > 0 ? q / rank : q) : missing_value();
  const double pv =
      std::isfinite(r.f_value) && rank > 0 && std::isfinite(den_df) ? compute_f_pvalue(r.f_value, rank, den_df) : -1;
  r.p_value = pv >= 0 ? pv : missing_value();
  return r;
}

// The part of `v` orthogonal to the unit vectors `basis` (Gram-Schmidt
// twice, so that a small part keeps its digits), into `v`; `along`, when not
// null, receives v's coordinates on the basis. Returns the part's length.
double orthogonal_part(std::vector<double>& v, const std::vector<std::vector<double>>& basis,
                       std::vector<double>* along) {
  if (along != nullptr) along->assign(basis.size(), 0.0);
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t j = 0; j < basis.size(); ++j) {
      double dot = 0;
      for (std::size_t l = 0; l < v.size(); ++l) dot += basis[j][l] * v[l];
      for (std::size_t l = 0; l < v.size(); ++l) v[l] -= dot * basis[j][l];
      if (along != nullptr) (*along)[j] += dot;
    }
  double length = 0;
  for (double x : v) length = std::hypot(length, x);
  return length;
}

// The Wald test through the covariance's factor W (V = W W'), where the fit
// has one. The rows enter as the columns a_i = W'd_i, reduced as they come
// (A'A = R'R, R upper), and c'(D V D')^-1 c = |z|^2 with R'z = c: no
// cancellation of D V D' on the way. A row is left out when what it adds to
// the test, the part of a_i outside the kept rows' columns, is within
// kCombinationTolerance of the terms that make up a_i (|W|'|d_i|, whose
// rounding a_i carries): then it is a combination of the kept rows in the
// parameters, or differs from one only along directions the covariance does
// not reach. The variance share of the sweep of D V D' is no test for this:
// it is small where two rows are far apart in the parameters but the
// correlations of the estimates bring them close, and those one heavy weight
// takes within 1e-12 of 1 (k and vmax beside a weight of 1e13: 1 - rho^2 =
// 6.8e-13). Nor is the angle between the rows in units of the standard
// errors: b1 + b2 and b1 + 1.000001 b2 on estimates correlated to 1 - 8e-12
// are 2.5e-13 of their squared length apart, yet the second row brings 2.7%
// of its variance of its own, and the test of both is what exact arithmetic
// gives.
ContrastRow factored_contrast(const std::vector<double>& values, const std::vector<double>& derivs,
                              const double* factor, double den_df) {
  const std::size_t m = values.size();
  const std::size_t p = m > 0 ? derivs.size() / m : 0;
  const auto order = static_cast<std::int32_t>(p);
  ContrastRow r;
  r.den_df = missing_if_not_finite(den_df);
  r.left_out.assign(m, ContrastRow::kKept);
  std::vector<double> magnitudes(p * p);
  for (std::size_t k = 0; k < p * p; ++k) magnitudes[k] = std::fabs(factor[k]);
  std::vector<std::vector<double>> basis;
  std::vector<double> z;  // R'z = c, solved as the rows come
  bool finite = true;
  for (std::size_t i = 0; i < m; ++i) {
    const double* d = &derivs[i * p];
    std::vector<double> a(p), terms(p), size_of_d(p);
    transpose_factor_times(factor, d, order, a.data());
    for (std::size_t j = 0; j < p; ++j) size_of_d[j] = std::fabs(d[j]);
    transpose_factor_times(magnitudes.data(), size_of_d.data(), order, terms.data());
    double length = 0, scale = 0;
    for (std::size_t j = 0; j < p; ++j) {
      length = std::hypot(length, a[j]);
      scale = std::hypot(scale, terms[j]);
    }
    const double floor = kCombinationTolerance * scale;
    if (!(length > floor) || !std::isfinite(length)) {
      r.left_out[i] = ContrastRow::kNoVariance;
      continue;
    }
    std::vector<double> along;
    const double left = orthogonal_part(a, basis, &along);
    if (!(left > floor) || !std::isfinite(left)) {
      r.left_out[i] = ContrastRow::kDependent;
      continue;
    }
    for (double& x : a) x /= left;
    basis.push_back(std::move(a));
    // Row i of R' is (along, left): z_i = (c_i - along . z) / left.
    double sum = values[i];
    finite = finite && std::isfinite(values[i]);
    for (std::size_t j = 0; j < z.size(); ++j) sum -= along[j] * z[j];
    z.push_back(sum / left);
  }
  const auto rank = static_cast<int32_t>(z.size());
  double q = 0;
  for (double v : z) q += v * v;
  return finish_f_test(r, q, rank, finite, den_df);
}

}  // namespace

ContrastRow contrast_row(const std::vector<double>& values, const std::vector<double>& derivs,
                         const std::vector<double>& cov, double den_df, const double* factor) {
  const std::size_t m = values.size();
  const std::size_t p = m > 0 ? derivs.size() / m : 0;
  if (factor != nullptr && p > 0) return factored_contrast(values, derivs, factor, den_df);
  ContrastRow r;
  r.den_df = missing_if_not_finite(den_df);
  r.left_out.assign(m, ContrastRow::kKept);
  // M = D V D' (full), swept pivot by pivot in order.
  std::vector<double> M(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) M[i * m + j] = cross_form(&derivs[i * p], &derivs[j * p], cov, p, nullptr);
  std::vector<char> swept(m, 0);
  int32_t rank = 0;
  std::vector<double> original(m);
  for (std::size_t k = 0; k < m; ++k) original[k] = M[k * m + k];
  for (std::size_t k = 0; k < m; ++k) {
    const double s = std::fabs(original[k]);
    // Relative to the row's own variance: in any units of the parameters.
    // (A variance carries the rounding of D V D', about u times the largest
    // term: a row this close to the others in variance is not told apart
    // from them here; through the factor it is.)
    const double tolerance = s * kRelativeTolerance;
    const double d = M[k * m + k];
    if (!std::isfinite(d) || !(d > tolerance)) {
      // Dependent on the pivots already taken (or of no variance): its row
      // and column leave the inverse.
      r.left_out[k] =
          std::isfinite(original[k]) && original[k] > tolerance ? ContrastRow::kDependent : ContrastRow::kNoVariance;
      for (std::size_t j = 0; j < m; ++j) M[k * m + j] = M[j * m + k] = 0;
      continue;
    }
    // Sweep on k: the swept block becomes the inverse of its part of M.
    for (std::size_t i = 0; i < m; ++i) {
      if (i == k) continue;
      for (std::size_t j = 0; j < m; ++j) {
        if (j == k) continue;
        M[i * m + j] -= M[i * m + k] * M[k * m + j] / d;
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (j == k) continue;
      M[k * m + j] /= d;
      M[j * m + k] = -M[j * m + k] / d;
    }
    M[k * m + k] = 1 / d;
    swept[k] = 1;
    ++rank;
  }
  double q = 0;
  bool finite = true;
  for (std::size_t i = 0; i < m; ++i) {
    if (!swept[i]) continue;
    for (std::size_t j = 0; j < m; ++j) {
      if (!swept[j]) continue;
      finite = finite && std::isfinite(values[i]) && std::isfinite(values[j]);
      q += values[i] * M[i * m + j] * values[j];
    }
  }
  return finish_f_test(r, q, rank, finite, den_df);
}

// ---- set-up and the step's call site ---------------------------------------------

int32_t setup_additional_estimates(StepRun& run) {
  auto req = std::make_shared<ExpressionRequests>();
  for (StatementNode* n = run.statements; n != nullptr; n = n->next) {
    if (const EstimateStatement* e = n->as<EstimateStatement>()) req->estimates.push_back(e);
    if (const ContrastStatement* c = n->as<ContrastStatement>()) req->contrasts.push_back(c);
  }
  if (req->estimates.empty() && req->contrasts.empty()) return 0;
  int32_t errors = 0;
  // An ESTIMATE of several expressions: each is named, and the step ends.
  bool several = false;
  for (const EstimateStatement* e : req->estimates)
    if (e->expressions.size() > 1) {
      const auto& at = e->expressions[1].place;
      host_msg_put(kProcCatalogue, proc_msg::kEstimateSeveralExpressions, static_cast<int64_t>(e->label.size()),
                   e->label.c_str(), static_cast<int64_t>(at.line), static_cast<int64_t>(at.column),
                   static_cast<int64_t>(e->expressions.size()));
      several = true;
    }
  if (several) return RC_SETUP_FAILED;
  for (const EstimateStatement* e : req->estimates) {
    if (e->result_symbols.size() != 1 || e->result_symbols[0] == nullptr) return RC_SETUP_FAILED;
    if (e->alpha.given && !(e->alpha.value > 0 && e->alpha.value < 1)) {
      host_msg_put(kProcCatalogue, proc_msg::kEstimateAlphaOutOfRange, static_cast<int64_t>(e->label.size()),
                   e->label.c_str(), static_cast<int64_t>(e->alpha.place.line),
                   static_cast<int64_t>(e->alpha.place.column));
      ++errors;
    }
    req->estimate_code.results.push_back(e->result_symbols[0]);
  }
  for (const ContrastStatement* c : req->contrasts) {
    if (c->result_symbols.size() != c->expressions.size()) return RC_SETUP_FAILED;
    for (HostSymbol* s : c->result_symbols) {
      if (s == nullptr) return RC_SETUP_FAILED;
      req->contrast_code.results.push_back(s);
    }
  }
  if (!req->estimates.empty())
    if (const int32_t code = compile_kind(run, req->estimate_code); code != 0) return code;
  if (!req->contrasts.empty())
    if (const int32_t code = compile_kind(run, req->contrast_code); code != 0) return code;
  for (const EstimateStatement* e : req->estimates)
    errors += check_expression(run, kEstimateKind, e->label, e->expressions[0].place, e->result_symbols[0]);
  for (const ContrastStatement* c : req->contrasts)
    for (std::size_t i = 0; i < c->expressions.size(); ++i)
      errors += check_expression(run, kContrastKind, c->label, c->expressions[i].place, c->result_symbols[i]);
  if (errors != 0) return RC_STATEMENT_ERROR;
  run.expression_requests = std::move(req);
  return 0;
}

int32_t print_additional_estimates(StepRun& run, const FitResults& results) {
  const ExpressionRequests* req = run.expression_requests.get();
  if (req == nullptr) return 0;
  // The degrees of freedom of the tests: DF= of the procedure when given
  // (and positive), else the error degrees of freedom of the fit.
  const double default_df =
      run.options.df_given && run.options.estimate_df > 0 ? run.options.estimate_df : results.df_error;
  // With NOPRINT the expressions are still evaluated (a failure is still
  // the step's), and nothing is delivered.
  const bool print = !run.noprint && run.output_manager != nullptr;
  int32_t bad = 0, code = 0;
  if (!req->estimates.empty()) {
    if (const int32_t failed = evaluate_expressions(run, results, "ESTIMATE"); failed != 0) code = failed;
    else if (print) bad |= print_estimates(run, *req, results, default_df);
  }
  if (!req->contrasts.empty()) {
    if (const int32_t failed = evaluate_expressions(run, results, "CONTRAST"); failed != 0) code = failed;
    else if (print) bad |= print_contrasts(run, *req, results, default_df);
  }
  if (code != 0) return code;
  return bad != 0 ? RC_WARNING : 0;
}

}  // namespace kovdorv
