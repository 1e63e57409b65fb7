/*
 * Holds a fixed registry of layouts keyed by object name and uses it to turn tables, matrices and
 * single cells into display form. layout_table starts each column from the format it was sent
 * with, lets a registered template hide it or replace its format, and then places spanning headers
 * over the columns still visible. The formats chosen there are what a caller passes to cell_text.
 * An unregistered name falls back to the sent formats alone. The registry is built on first use
 * and only read afterwards, so lookups share no changing state.
 */
#include "platform/output/templates.h"

#include <cmath>
#include <cstdio>

namespace kov {

namespace {

using K = NumberFormat::Kind;

NumberFormat fixed(int w, int d) { return {K::Fixed, w, d}; }
// Very small values print as a bound: 1e-7 comes out as "<.0001".
NumberFormat pvalue() { return {K::PValue, 6, 4}; }
NumberFormat best(int w) { return NumberFormat::best(w); }

ColumnSpec col(std::string name, NumberFormat f) { return {std::move(name), f, false}; }
// Carries no format of its own, so a hidden column that layout_table shows after all keeps the
// format it was sent with.
ColumnSpec hide(std::string name) { return {std::move(name), std::nullopt, true}; }

// The function-local static is initialised once, even when threads race to the first call. The
// vector never changes after that, so pointers handed out by find_template and
// TemplateSpec::column stay valid and can be compared for identity.
const std::vector<TemplateSpec>& registry() {
  static const std::vector<TemplateSpec> specs = [] {
    std::vector<TemplateSpec> v;
    v.push_back(
        {"ParameterEstimates",
         {hide("Alpha"), col("Estimate", best(12)), col("StdErr", best(12)), col("LowerCL", best(12)),
          col("UpperCL", best(12)), col("BootStdDev", best(12)), col("BCLowerCL", best(12)), col("BCUpperCL", best(12)),
          col("PercLowerCL", best(12)), col("percUpperCL", best(12)), col("NormalLowerCL", best(12)),
          col("NormalUpperCL", best(12)), col("Bias", best(12)), col("PerBias", fixed(8, 2)),
          col("Skewness", fixed(8, 4)), col("tValue", fixed(8, 2)), col("Probt", pvalue())},
         {{"LowerCL", "UpperCL", "ciheader", "Approximate {conf}% Confidence Limits"},
          {"BCLowerCL", "BCUpperCL", "bcheader", "Bias-Corrected {conf}% Limits"},
          {"PercLowerCL", "percUpperCL", "percheader", "Percentile {conf}% Limits"},
          {"NormalLowerCL", "NormalUpperCL", "normalheader", "Normal {conf}% Limits"},
          {"Lower", "Upper", "ciheader", "Approximate {conf}% Confidence Limits"}},
         std::nullopt});
    v.push_back(
        {"IterHistory",
         {col("Iter", {K::Integer, 5, 0}), col("Iteration", {K::Integer, 6, 0}), col("Nobs", {K::Integer, 6, 0}),
          col("Subiteration", {K::Integer, 6, 0}), col("Nsubit", {K::Integer, 6, 0}),
          col("RankXPX", {K::Integer, 6, 0}), col("ActiveConstraints", {K::Integer, 6, 0}), col("SSE", best(12)),
          col("Objective", best(12)), hide("Esttype")},
         {},
         std::nullopt});
    v.push_back({"ANOVA",
                 {col("DF", best(6)), col("SS", best(12)), col("MS", best(12)), col("FValue", fixed(9, 2)),
                  col("ProbF", pvalue())},
                 {},
                 std::nullopt});
    v.push_back({"ConvergenceStatus", {hide("Status")}, {}, std::nullopt});
    v.push_back({"EstSummary", {}, {}, std::nullopt});
    v.push_back({"NonlinearityMeasures", {}, {}, std::nullopt});
    v.push_back({"AdditionalEstimates",
                 {hide("Alpha"), col("Estimate", best(12)), col("StandardError", best(12)), col("DF", best(6)),
                  col("tValue", fixed(8, 2)), col("Probt", pvalue()), col("Lower", best(12)), col("Upper", best(12))},
                 {{"Lower", "Upper", "", "Approximate {conf}% Confidence Limits"}},
                 std::nullopt});
    v.push_back({"Contrasts",
                 {col("NumDF", best(6)), col("DenDF", best(8)), col("FValue", fixed(9, 2)), col("ProbF", pvalue())},
                 {},
                 std::nullopt});
    // Matrices: correlations with four decimals, the others best fit in
    // the object's field width.
    for (const char* n : {"CorrB", "CorrMatAddEst", "BootstrapCorr"}) v.push_back({n, {}, {}, fixed(0, 4)});
    // Width 0 is a placeholder that matrix_format replaces with the object's own field width.
    for (const char* n : {"CovMatAddEst", "DerMatAddEst", "BootstrapCov", "XPXMatrix", "InvXPX", "vec", "pvec"})
      v.push_back({n, {}, {}, best(0)});
    // With no columns, spans or matrix format these entries lay out like unregistered objects, but
    // find_template still returns non-null for them.
    for (const char* n : {"OutputStatistics", "BootstrapOutputStatistics", "ProfileJackknifeOutputStatistics",
                          "ScoreGrid", "ScoreGrid2d"})
      v.push_back({n, {}, {}, std::nullopt});
    return v;
  }();
  return specs;
}

// The result views the caller's characters and must not outlive them. "mekt.dorv.ANOVA" gives
// "ANOVA"; a path without a dot is returned whole.
std::string_view last_part(std::string_view path) {
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? path : path.substr(dot + 1);
}

// The one level of the table's Alpha column, or -1 when it has none or its
// rows differ (rows of ESTIMATE statements with their own ALPHA=).
double table_alpha(const Table& t) {
  double alpha = -1;
  int a = t.column_index("Alpha");
  if (a < 0) return -1;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    // A row without a usable number counts as -1, so a mix of such rows and real levels also ends
    // as "no one level".
    double v = -1;
    const Cell cell = t.rows.cell(r, static_cast<size_t>(a));
    if (auto* d = std::get_if<double>(&cell); d && !is_special(*d)) v = *d;
    // Comparing with the previous row is enough, because the loop leaves at the first difference.
    // Rows at 0.1 and 0.05 return -1 at r = 1.
    if (r > 0 && v != alpha) return -1;
    alpha = v;
  }
  return alpha;
}

// table_alpha also answers -1 for a missing column or an empty table, so those cases are ruled out
// first.
bool alpha_varies(const Table& t) { return t.rows.size() > 1 && t.column_index("Alpha") >= 0 && table_alpha(t) < 0; }

std::string confidence_text(const Table& t, const std::string& pattern) {
  auto pos = pattern.find("{conf}");
  if (pos == std::string::npos) return pattern;
  // The level comes from the table's Alpha column; a table without one,
  // or whose rows have levels of their own, names none in the header.
  double alpha = table_alpha(t);
  // This also catches the -1 of table_alpha. The percent sign and one blank go with the
  // placeholder, so "Approximate {conf}% Confidence Limits" becomes "Approximate Confidence
  // Limits" without a double blank.
  if (!(alpha > 0 && alpha < 1)) {
    size_t end = pos + 6;
    if (end < pattern.size() && pattern[end] == '%') ++end;
    if (end < pattern.size() && pattern[end] == ' ') ++end;
    return pattern.substr(0, pos) + pattern.substr(end);
  }
  // An alpha of 0.1 gives 100 * (1 - 0.1), shown as "90"; the percent sign is already in the
  // pattern.
  std::string conf = format_best_fit(100.0 * (1.0 - alpha), 8);
  return pattern.substr(0, pos) + std::string(trim_blanks(conf)) + pattern.substr(pos + 6);
}

}  // namespace

const ColumnSpec* TemplateSpec::column(std::string_view n) const {
  for (const auto& c : columns)
    if (iequals(c.name, n)) return &c;
  return nullptr;
}

const TemplateSpec* find_template(std::string_view path) {
  std::string_view key = last_part(path);
  for (const auto& s : registry())
    if (iequals(s.name, key)) return &s;
  return nullptr;
}

// The first rule that applies wins: a format name that parses, then the parameter template column,
// then the integer value types, then width with decimals, then width alone. A name that does not
// parse falls through to the later rules.
NumberFormat default_column_format(const Column& c) {
  if (!c.numeric()) return {K::Text, c.char_width, 0};
  NumberFormat f;
  if (!c.format_name.empty() && parse_format_name(c.format_name, f)) return f;
  if (iequals(c.template_column, "parameter")) return best(12);
  if (c.value_type == 3 || c.value_type == 4) return {K::Integer, c.width > 0 ? c.width : 0, 0};
  if (c.width > 0 && c.decimals != kNoDecimals) return NumberFormat::from_code(c.width, c.decimals);
  if (c.width > 0) return best(c.width);
  return best(12);
}

// A registered format with its own width keeps it; otherwise the field width applies, or 10 when
// none was sent. For CorrB with field width 10, fixed(0, 4) becomes width 10 with four decimals,
// and -0.94231 prints as "   -0.9423".
NumberFormat matrix_format(const Matrix& m) {
  int w = m.field_width > 0 ? m.field_width : 10;
  if (const TemplateSpec* s = find_template(m.template_path); s && s->matrix_format) {
    NumberFormat f = *s->matrix_format;
    if (f.width <= 0) f.width = w;
    return f;
  }
  return best(w);
}

TableLayout layout_table(const Table& t) {
  TableLayout out;
  const TemplateSpec* spec = find_template(t.template_path);
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const Column& c = t.columns[i];
    ColumnLayout cl;
    cl.index = i;
    cl.header = c.label.empty() ? c.name : c.label;
    cl.numeric = c.numeric();
    cl.format = default_column_format(c);
    if (spec) {
      if (const ColumnSpec* cs = spec->column(c.name)) {
        // Rows at different levels show their Alpha.
        cl.hidden = cs->hidden && !(iequals(c.name, "Alpha") && alpha_varies(t));
        // Text columns keep their sent format even if the template names one.
        if (cs->format && cl.numeric) cl.format = *cs->format;
      }
    }
    // Must run before the push_back below: the current size is the position this column is about
    // to take.
    if (!cl.hidden) out.visible.push_back(out.columns.size());
    out.columns.push_back(std::move(cl));
  }
  if (spec) {
    for (const SpanSpec& sp : spec->spans) {
      int a = t.column_index(sp.first), b = t.column_index(sp.last);
      // A template may list spans for columns this table lacks, or that arrive in reverse order;
      // those are skipped.
      if (a < 0 || b < 0 || b < a) continue;
      // Visible positions of the spanned columns.
      size_t first = SIZE_MAX, last = 0;
      // Spans count visible columns, not table columns. With Alpha hidden at index 4 and Lower and
      // Upper at 5 and 6, the span covers visible positions 4 to 5. If no column in the range is
      // visible, first stays SIZE_MAX and the span is dropped.
      for (size_t v = 0; v < out.visible.size(); ++v) {
        size_t ci = out.columns[out.visible[v]].index;
        if (ci >= static_cast<size_t>(a) && ci <= static_cast<size_t>(b)) {
          if (first == SIZE_MAX) first = v;
          last = v;
        }
      }
      if (first == SIZE_MAX) continue;
      std::string text;
      // Text sent with the table wins over the template's fallback pattern.
      if (const std::string* d = sp.dynamic.empty() ? nullptr : t.dynamic(sp.dynamic)) text = *d;
      else text = confidence_text(t, sp.fallback);
      out.spans.push_back({first, last, std::string(trim_blanks(text))});
    }
  }
  return out;
}

std::string cell_text(const Cell& cell, const NumberFormat& fmt) {
  if (std::holds_alternative<std::monostate>(cell)) return {};
  if (auto* s = std::get_if<std::string>(&cell)) return *s;
  if (auto* i = std::get_if<int64_t>(&cell)) {
    // Printing the integer directly avoids a conversion to double, which cannot hold every 64-bit
    // value exactly.
    if (fmt.kind == K::Integer || fmt.kind == K::Text) return std::to_string(*i);
    return std::string(trim_blanks(fmt.format(static_cast<double>(*i))));
  }
  double x = std::get<double>(cell);
  // A special missing value shows as blank, while an ordinary missing value goes on to the format,
  // which prints ".".
  if (is_special_missing(x)) return {};
  return std::string(trim_blanks(fmt.format(x)));
}

std::string fact_text(const Fact& f) { return cell_text(f.value, f.format); }

}  // namespace kov
