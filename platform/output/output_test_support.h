// Test helpers: a real host with the output system, and a sample document
// built through the module's own writers (the way the procedure builds its
// output), used by the golden tests and the browser test.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "module/abi/host_services.h"
#include "module/abi/output.h"
#include "platform/output/install.h"
#include "platform/output/number_format.h"
#include "platform/output/output_system.h"
#include "platform/output/png_test_support.h"
#include "platform/runtime/test_host.h"

namespace kov::testing {

// Plays the procedure's part in output tests: everything is sent to the host as messages made of
// attribute slots, starting from a manager object that ModuleSide obtains. The build functions
// create a table, bind its columns to variables, end the columns, render it, then fill the
// variables and send an add-row message per row before closing and releasing. Graph data objects
// take the same path, and graph requests then refer to them by handle. build_sample chains the
// builders into one document with two BY groups, and the remaining helpers read results back, make
// temporary directories and count converter processes.
inline kovdorv::TextObject txt(const char* s) { return kovdorv::host_text_new(s, -1); }

// Messages to the output manager and its objects, as the procedure sends them.
struct ModuleSide {
  // Stays null when the host answers the create message with a negative code. The other members
  // send to it without checking.
  kovdorv::OutputObject* manager = nullptr;

  // Asks the kernel root object to create the manager. The host writes the new handle into the
  // third slot, so it is read from s[2] after the call and only when the result is not negative.
  ModuleSide() {
    using namespace kovdorv;
    OutputObject* root = nullptr;
    host_kernel_root_object(&root, owner_handle());
    static const char yom[] = "yom", mgr[] = "manager";
    AttrSlot s[3] = {attr_text(ATTR_DESTINATION, yom, 3), attr_text(ATTR_OBJECT_KIND, mgr, 7),
                     attr_handle(ATTR_RESULT, nullptr)};
    if (send_object_message(root, nullptr, MSG_CREATE_OBJECT, 3, s) >= 0) manager = s[2].value.handle;
  }

  // Takes the slots by value, so anything the host writes into them is lost on return. Messages
  // with a result slot, as in create(), output() and graph_data(), therefore call
  // send_object_message directly on an array they keep.
  int32_t send(kovdorv::OutputObject* o, kovdorv::ObjectMessageId id, std::vector<kovdorv::AttrSlot> slots = {}) {
    return kovdorv::send_object_message(o, nullptr, id, static_cast<int32_t>(slots.size()),
                                        slots.empty() ? nullptr : slots.data());
  }

  // Creates an object through the manager and returns its handle, or null when the host refuses.
  kovdorv::OutputObject* create(const char* kind, const char* name, const char* label, bool streaming = false) {
    using namespace kovdorv;
    // The result slot must stay at index 2, because the return below reads s[2]. Optional slots
    // are therefore appended after these four.
    std::vector<AttrSlot> s = {attr_text(ATTR_DESTINATION, "yom", 3),
                               attr_text(ATTR_OBJECT_KIND, kind, std::strlen(kind)), attr_handle(ATTR_RESULT, nullptr),
                               attr_int(ATTR_POSITION, -1)};
    if (streaming) s.push_back(attr_int(ATTR_CREATE_OPTION_A, 1));
    // A factoid names its template at creation and carries its label as a title. Other kinds get a
    // label here and their template later, in output(). For example, "EstSummary" gives the
    // template mekt.dorv.EstSummary.
    if (std::strcmp(kind, "factoid") == 0) {
      s.push_back(attr_string(ATTR_TEMPLATE, txt((std::string("mekt.dorv.") + name).c_str())));
      s.push_back(attr_string(ATTR_NAME, txt(name)));
      s.push_back(attr_string(ATTR_TITLE, txt(label)));
    } else {
      s.push_back(attr_string(ATTR_LABEL, txt(label)));
      s.push_back(attr_string(ATTR_NAME, txt(name)));
    }
    if (kovdorv::send_object_message(manager, nullptr, MSG_CREATE_OBJECT, static_cast<int32_t>(s.size()), s.data()) < 0)
      return nullptr;
    return s[2].value.handle;
  }

  // Overwrites the key of the value slot, so callers can build it with any key. They pass 0, as in
  // attr_int(0, 11).
  int32_t dynamic(kovdorv::OutputObject* t, const char* name, kovdorv::AttrSlot value) {
    value.key = kovdorv::ATTR_VALUE;
    return send(t, kovdorv::MSG_SET_DYNAMIC, {kovdorv::attr_string(kovdorv::ATTR_DYNAMIC_NAME, txt(name)), value});
  }

  // Three-slot output form; returns the rendered-output handle.
  kovdorv::OutputObject* output(kovdorv::OutputObject* t, const char* tmpl, const char* note = nullptr) {
    using namespace kovdorv;
    // The first two slots share the key ATTR_POSITIONAL, so only their order tells them apart:
    // slot 0 receives the rendered output and slot 1 holds the table.
    std::vector<AttrSlot> s = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, t),
                               attr_string(ATTR_TEMPLATE, txt(tmpl))};
    if (note != nullptr) s.push_back(attr_string(ATTR_NOTE, txt(note)));
    if (send_object_message(manager, nullptr, MSG_OUTPUT_OBJECT, static_cast<int32_t>(s.size()), s.data()) < 0)
      return nullptr;
    return s[0].value.handle;
  }

  // Sets the text of one title line. build_sample follows it with MSG_COMMIT_TITLES as a separate
  // step.
  int32_t title(int line, const char* text) {
    using namespace kovdorv;
    return send(manager, MSG_SET_TITLE,
                {attr_empty(), attr_int(ATTR_TITLE_LINE, line), attr_int(ATTR_POSITION, -1),
                 attr_string(ATTR_TEXT, txt(text))});
  }

  int32_t note(const char* text) {
    using namespace kovdorv;
    return send(manager, MSG_PUT_NOTE, {attr_string(ATTR_TEXT, txt(text)), attr_char(ATTR_NOTE_KIND, 'l')});
  }
};

// The parameter-estimates table of a fit, rows added after it is output:
// spans from dynamics, the hidden Alpha column, p-values, best fit, a
// missing and a special missing cell, and a note at release.
inline void build_parameter_estimates(ModuleSide& m, bool with_bootstrap = false) {
  using namespace kovdorv;
  OutputObject* t = m.create("data", "ParameterEstimates", "Parameter Estimates");
  m.dynamic(t, "maxnaml", attr_int(0, 11));
  // The columns are bound to the addresses of these variables, and a row is sent by changing them
  // and then sending MSG_ADD_ROW. Being static, they outlive the call, and a second call reuses
  // the same cells, which works because the earlier table has been closed by then.
  static char name[33];
  static double est, se, alpha = 0.05, lo, hi, blo, bhi, tv, pv;
  add_table_column(t, txt("Parameter"), "Parameter", "c", name);
  add_table_column(t, txt("Estimate"), "Estimate", "g", &est);
  add_table_column(t, txt("Approx Std Error"), "StdErr", "g", &se);
  // This column is sent as a raw message with its type and address instead of through
  // add_table_column. No row changes alpha, so each row carries 0.05.
  m.send(t, MSG_ADD_COLUMN,
         {attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE), attr_address(ATTR_VALUE_ADDRESS, &alpha),
          attr_string(ATTR_LABEL, txt("Alpha")), attr_string(ATTR_NAME, txt("Alpha"))});
  m.dynamic(t, "ciheader", attr_string(0, txt("Approximate 95% Confidence Limits")));
  add_table_column(t, txt("Lower"), "LowerCL", "g", &lo);
  add_table_column(t, txt("Upper"), "UpperCL", "g", &hi);
  // The bootstrap columns must be bound before MSG_END_COLUMNS. Without them blo and bhi are still
  // computed for each row, but no column reads them.
  if (with_bootstrap) {
    add_table_column(t, txt("Lower"), "BCLowerCL", "g", &blo);
    add_table_column(t, txt("Upper"), "BCUpperCL", "g", &bhi);
    m.dynamic(t, "bcheader", attr_string(0, txt("Bias-Corrected 95% Bootstrap Limits")));
  }
  add_table_column(t, txt("t Value"), "tValue", "g", &tv);
  add_table_column(t, txt("Approx Pr > |t|"), "Probt", "g", &pv);
  m.send(t, MSG_END_COLUMNS);
  // Rendering comes after the columns are complete and before the first row. The handle r is kept
  // because the release at the end needs the rendered output, not the table.
  OutputObject* r = m.output(t, "mekt.dorv.ParameterEstimates");
  struct Row {
    const char* name;
    double est, se, lo, hi, tv, pv;
  } rows[] = {
      {"theta1", 0.0621264785, 0.00412571, 0.05382717, 0.07042578, 15.0583, 3.2e-19},
      {"theta2", 1234.5678912, 95.27, 1042.93, 1426.2, 12.958, 0.000214},
      {"b", -3.5, missing_value(), missing_value(), special_missing_value(), missing_value(), 0.4721},
  };
  for (const auto& row : rows) {
    // Clears the whole buffer, since strcpy stops at its terminator: after "theta2", copying "b"
    // alone would leave "eta2" behind it. A name may have at most 32 characters.
    std::memset(name, 0, sizeof name);
    std::strcpy(name, row.name);
    est = row.est, se = row.se, lo = row.lo, hi = row.hi, tv = row.tv, pv = row.pv;
    // Derives bootstrap limits that differ visibly from the plain ones: for theta1 the lower limit
    // 0.05382717 becomes about 0.05329 and the upper 0.07042578 about 0.07113.
    blo = lo * 0.99, bhi = hi * 1.01;
    m.send(t, MSG_ADD_ROW);
  }
  m.send(t, MSG_CLOSE_OBJECT);
  // Release follows the close, so the note is attached when all rows have been sent.
  m.send(
      m.manager, MSG_RELEASE_OUTPUT,
      {attr_handle(ATTR_POSITIONAL, r), attr_string(ATTR_NOTE, txt("The standard error of b could not be computed."))});
}

inline void build_factoid(ModuleSide& m) {
  using namespace kovdorv;
  OutputObject* f = m.create("factoid", "EstSummary", "Estimation Summary");
  // Numbers are passed by address with a code letter for their type, so the variable type and the
  // letter must be changed together: int32_t goes with "d" and "i" here, double with "n". These
  // locals stay alive until after the close message.
  int32_t iters = 6, used = 48;
  double r = 2.715e-9, obj = 0.00784298;
  yomaddfact(f, txt("Method"), "Gauss-Newton", "l");
  yomaddfact(f, txt("Iterations"), &iters, "d");
  yomaddfact(f, txt("R"), &r, "n");
  yomaddfact(f, txt("Objective"), &obj, "n");
  yomaddfact(f, txt("Observations Used"), &used, "i");
  m.send(f, MSG_CLOSE_OBJECT);
}

inline void build_matrices(ModuleSide& m) {
  using namespace kovdorv;
  // Packed symmetric (lower triangle by rows).
  const double corr[] = {1, -0.9423, 1, 0.1034, -0.2781, 1};
  // Three names go with six packed values, 3 * 4 / 2. Counting from zero, row i and column j sit
  // at i * (i + 1) / 2 + j, so b against theta2 is entry 3 + 1 = 4, which is -0.2781.
  const char* names[] = {"theta1", "theta2", "b"};
  TextObject objs[3];
  output_matrix_table(m.manager, txt("mekt.dorv.CorrB"), objs, corr, 3, names, 10, 99, txt(""),
                      txt("Approximate Correlation Matrix"), txt("CorrB"));
  // Rectangular (2 x 3), as the derivative matrix of additional estimates is sent.
  const double der[] = {1, 0, 2.5, -0.125, 1e-7, 1234.5};
  // The name arrays are passed as bare pointers without a length, so their sizes must agree with
  // the 2 rows and 3 columns stated in the slots, and the value array must hold 6 numbers.
  TextObject rows[2] = {txt("est1"), txt("est2")};
  TextObject cols[3] = {txt("Der theta1"), txt("Der theta2"), txt("Der b")};
  static const char r[] = "r";
  std::vector<AttrSlot> s = {attr_string(ATTR_TEMPLATE, txt("mekt.dorv.DerMatAddEst")),
                             attr_string(ATTR_NAME, txt("DerMatAddEst")),
                             attr_string(ATTR_LABEL, txt("Derivatives of Additional Estimates")),
                             attr_doubles(ATTR_MATRIX_VALUES, der),
                             attr_int(ATTR_MATRIX_ROWS, 2),
                             attr_int(ATTR_MATRIX_COLUMNS, 3),
                             attr_text(ATTR_STORAGE_CODE, r, 1),
                             attr_int(ATTR_FIELD_WIDTH, 10),
                             attr_pointer(ATTR_ROW_NAMES, rows),
                             attr_pointer(ATTR_COLUMN_NAMES, cols),
                             attr_int(ATTR_MATRIX_MODE, 2),
                             attr_string(ATTR_TITLE, txt("Derivatives of Additional Estimates")),
                             attr_int(ATTR_MATRIX_SWITCH_A, 1),
                             attr_int(ATTR_MATRIX_SWITCH_B, 1)};
  m.send(m.manager, MSG_CREATE_MATRIX_OBJECT, s);
}

// An ANOVA table with an empty (special missing) region and a footnote.
inline void build_anova(ModuleSide& m) {
  using namespace kovdorv;
  OutputObject* t = m.create("data", "ANOVA", "Analysis of Variance");
  // One byte longer than the declared column width of 17. The rows write only the first 17 bytes,
  // so the last one keeps the zero that static storage gives it.
  static char source[18];
  static double df, ss, ms, f, p;
  m.send(t, MSG_ADD_COLUMN,
         {attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_CHARS), attr_int(ATTR_CHAR_WIDTH, 17),
          attr_address(ATTR_VALUE_ADDRESS, source), attr_string(ATTR_LABEL, txt("Source")),
          attr_string(ATTR_NAME, txt("Source"))});
  add_table_column(t, txt("DF"), "DF", "g", &df);
  add_table_column(t, txt("Sum of Squares"), "SS", "g", &ss);
  add_table_column(t, txt("Mean Square"), "MS", "g", &ms);
  add_table_column(t, txt("F Value"), "FValue", "g", &f);
  add_table_column(t, txt("Approx Pr > F"), "ProbF", "g", &p);
  m.send(t, MSG_END_COLUMNS);
  OutputObject* r = m.output(t, "mekt.dorv.ANOVA");
  // Marks cells that have no value in an ANOVA table: F and its probability for Error, and also
  // the mean square for Corrected Total.
  double sp = special_missing_value();
  struct Row {
    const char* src;
    double df, ss, ms, f, p;
  } rows[] = {{"Model", 2, 1.37814, 0.68907, 4011.46, 2.2e-30},
              {"Error", 46, 0.00784298, 0.000170500, sp, sp},
              {"Corrected Total", 48, 1.38598, sp, sp, sp}};
  for (const auto& row : rows) {
    // Pads with blanks to the column width instead of ending the text with a zero. "Corrected
    // Total" takes 15 bytes and leaves 2 blanks; a source longer than 17 characters would not fit.
    std::memset(source, ' ', 17);
    std::memcpy(source, row.src, std::strlen(row.src));
    df = row.df, ss = row.ss, ms = row.ms, f = row.f, p = row.p;
    m.send(t, MSG_ADD_ROW);
  }
  m.send(t, MSG_CLOSE_OBJECT);
  m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, r)});
}

// A graph data object as the procedure makes one: created, its double
// columns bound to cells, rendered with the five-slot output form (the host
// stores the data handle in `cell`), rows added, closed and released.
inline kovdorv::OutputObject* graph_data(ModuleSide& m, const char* name, const std::vector<std::string>& columns,
                                         const std::vector<std::vector<double>>& rows) {
  using namespace kovdorv;
  std::vector<AttrSlot> s = {attr_text(ATTR_DESTINATION, "yom", 3), attr_text(ATTR_OBJECT_KIND, "data", 4),
                             attr_handle(ATTR_RESULT, nullptr), attr_int(ATTR_POSITION, -1),
                             attr_string(ATTR_NAME, txt(name))};
  // Sent directly so that the new handle can be read from s[2]. On failure nothing has been bound
  // yet and the caller gets null.
  if (send_object_message(m.manager, nullptr, MSG_CREATE_OBJECT, static_cast<int32_t>(s.size()), s.data()) < 0)
    return nullptr;
  OutputObject* t = s[2].value.handle;
  // Sized once and never resized, because the columns hold the addresses of its elements and a
  // reallocation would leave them dangling. It is local, so the object must be closed before this
  // function returns.
  std::vector<double> cells(columns.size());
  for (size_t c = 0; c < columns.size(); ++c)
    m.send(t, MSG_ADD_COLUMN,
           {attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE), attr_string(ATTR_NAME, txt(columns[c].c_str())),
            attr_address(ATTR_VALUE_ADDRESS, &cells[c]), attr_string(ATTR_LABEL, txt(columns[c].c_str()))});
  m.send(t, MSG_END_COLUMNS);
  OutputObject* cell = nullptr;
  std::vector<AttrSlot> out = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_DATA_OBJECT, t),
                               attr_bool(ATTR_OUTPUT_FLAG, true),
                               attr_string(ATTR_TEMPLATE, txt((std::string("mekt.dorv.") + name).c_str())),
                               attr_pointer(ATTR_OUTPUT_CONTEXT, &cell)};
  // The host fills two places: slot 0 with the rendered output, released below, and `cell` with
  // the data handle that graph requests use. The result code is not checked, so `cell` remains
  // null if the host does not set it.
  send_object_message(m.manager, nullptr, MSG_OUTPUT_OBJECT, static_cast<int32_t>(out.size()), out.data());
  for (const auto& r : rows) {
    // A row shorter than the column list is filled up with missing values, and surplus values are
    // ignored.
    for (size_t c = 0; c < cells.size(); ++c) cells[c] = c < r.size() ? r[c] : missing_value();
    m.send(t, MSG_ADD_ROW);
  }
  m.send(t, MSG_CLOSE_OBJECT);
  m.send(m.manager, MSG_RELEASE_OUTPUT, {attr_handle(ATTR_POSITIONAL, out[0].value.handle)});
  return cell;
}

// A name-value pair of dynamic variables (a text, or no text when null).
inline void dyn_text(std::vector<kovdorv::AttrSlot>& s, const char* name, const char* value) {
  // Name and value are separate slots in that order. A null value still adds its slot, so the
  // pairs that follow stay aligned.
  s.push_back(kovdorv::attr_string(kovdorv::ATTR_DYNAMIC_NAME, txt(name)));
  s.push_back(kovdorv::attr_string(kovdorv::ATTR_VALUE, value ? txt(value) : nullptr));
}
// Sends the value as an integer slot. build_graphs uses both this and dyn_double for its flags, so
// both number types reach the host.
inline void dyn_int(std::vector<kovdorv::AttrSlot>& s, const char* name, int32_t v) {
  s.push_back(kovdorv::attr_string(kovdorv::ATTR_DYNAMIC_NAME, txt(name)));
  s.push_back(kovdorv::attr_int(kovdorv::ATTR_VALUE, v));
}
inline void dyn_double(std::vector<kovdorv::AttrSlot>& s, const char* name, double v) {
  s.push_back(kovdorv::attr_string(kovdorv::ATTR_DYNAMIC_NAME, txt(name)));
  s.push_back(kovdorv::attr_double(kovdorv::ATTR_VALUE, v));
}

// The graphs of one BY group, requested the way the procedure requests
// them: a group with a leverage plot and a local-influence plot sharing one
// dynamic block, then a fit plot fed by two data objects.
inline void build_graphs(ModuleSide& m, double shift = 0) {
  using namespace kovdorv;
  // The values in each row must follow the column names given to graph_data below, since they are
  // matched by position only.
  std::vector<std::vector<double>> stats, grid;
  for (int i = 1; i <= 25; ++i) {
    // Observations run from x = 0.2 to 5.0, and a sine term serves as the residual, so the data
    // are the same in every run. The shift moves predicted and observed values together and leaves
    // the residuals unchanged.
    double x = 0.2 * i, pred = 5 * std::exp(-0.4 * x) + shift, e = 0.15 * std::sin(1.7 * i);
    stats.push_back({double(i), 0.08 + 0.25 * std::exp(-x), 0.3 * std::cos(i), x, pred, pred + e});
  }
  for (int k = 0; k <= 200; ++k) {
    // Covers the same range as the observations with 201 points, 0.024 apart. The confidence
    // half-width is 2.06 * 0.05 = 0.103 at x = 2.6 and grows to about 0.202 at both ends, so it
    // stays inside the prediction half-width of 0.35.
    double x = 0.2 + k * 4.8 / 200, y = 5 * std::exp(-0.4 * x) + shift, se = 0.05 + 0.02 * std::abs(x - 2.6);
    grid.push_back({x, y, y + 2.06 * se, y - 2.06 * se, y + 0.35, y - 0.35});
  }
  OutputObject* sd = graph_data(m, "OutputStatistics",
                                {"Observation", "TangentLeverage", "LMAX", "x", "Predicted", "Observed"}, stats);
  OutputObject* gd = graph_data(m, "ScoreGrid", {"xgrid", "ygrid", "ucmgrid", "lcmgrid", "ucigrid", "lcigrid"}, grid);
  AttrSlot g[4] = {attr_handle(ATTR_RESULT, nullptr), attr_string(ATTR_NAME, txt("LeverageInfluencePlots")),
                   attr_string(ATTR_LABEL, txt("Leverage and Influence")), attr_bool(ATTR_GROUP_FLAG, false)};
  // The host returns the group handle in g[0], which close_output_group needs after both plots.
  send_object_message(m.manager, nullptr, MSG_OPEN_GROUP, 4, g);
  using Text = std::pair<const char*, const char*>;
  using Int = std::pair<const char*, int32_t>;
  // Built once and passed to both plots by address, so it must not grow or go away while they are
  // being requested. It ends up with 18 pairs, that is 36 slots.
  std::vector<AttrSlot> block;
  for (auto [n, v] :
       {Text{"_DEPNAME", "y"}, Text{"_TAN_LEG", nullptr}, Text{"_LEV_LABEL", "Tangent Leverage"},
        Text{"_X_LEV_LABEL", "Observation"}, Text{"_LMAX_LABEL", "LMAX"}, Text{"_X_LMAX_LABEL", "Observation"}})
    dyn_text(block, n, v);
  for (auto [n, v] :
       {Int{"_SHOW_TAN", 1}, Int{"_SHOW_JAC", 0}, Int{"_SHOWSTATS", 1}, Int{"_SHOWNOBS", 1}, Int{"_SHOWNPARM", 1},
        Int{"_SHOWMSE", 1}, Int{"_NOBS", 25}, Int{"_NPARM", 2}, Int{"_HEIGHT", 360}, Int{"_LABEL_WITH_DATA", 1}})
    dyn_int(block, n, v);
  dyn_double(block, "_MSE", 0.0123);
  dyn_double(block, "_NROWS", 1.0);
  // The order matters: the grouped plots pass a count of 1 and so see only the statistics, while
  // the fit plot passes 2 and gets the grid as well.
  OutputObject* data[2] = {sd, gd};
  for (const char* which : {"LeveragePlot", "LocalInfluencePlot"}) {
    // The second letter tells the two plots apart, 'e' in LeveragePlot and 'o' in
    // LocalInfluencePlot. Another plot added to the loop would need a different test.
    std::vector<AttrSlot> s = {attr_string(ATTR_NAME, txt(which)),
                               attr_string(ATTR_TEMPLATE, txt((std::string("mekt.dorv.Graphics.") + which).c_str())),
                               attr_string(ATTR_LABEL, txt(which[1] == 'e' ? "Tangent Leverage by Observation for y"
                                                                           : "Local Influence by Observation for y")),
                               attr_string(ATTR_SUBLABEL, txt(which)), attr_handles(ATTR_GRAPH_DATA, data, 1)};
    // The title differs between the plots, so it is a pair of its own in front of the shared
    // block.
    dyn_text(s, "_TITLE", which[1] == 'e' ? "Tangent Leverage" : "Local Influence (LMAX)");
    s.push_back(attr_block(ATTR_DYNAMIC_BLOCK, block.data(), block.size()));
    m.send(m.manager, MSG_OUTPUT_GRAPH, s);
  }
  // Closed before the fit plot is requested, so that plot is not part of the group.
  close_output_group(g[0].value.handle);
  std::vector<AttrSlot> f = {attr_string(ATTR_NAME, txt("FitPlot")), attr_string(ATTR_LABEL, txt("Fit Plot for y")),
                             attr_string(ATTR_SUBLABEL, txt("Fit Plot")),
                             attr_string(ATTR_TEMPLATE, txt("mekt.dorv.Graphics.FitPlot")),
                             attr_handles(ATTR_GRAPH_DATA, data, 2)};
  // Several values are column names, not captions: xgrid to lcigrid belong to the grid object, x
  // and Observed to the statistics. Renaming a column in graph_data's lists means renaming it here
  // too.
  for (auto [n, v] :
       {Text{"_XPRED", "xgrid"}, Text{"_YPRED", "ygrid"}, Text{"_UCM", "ucmgrid"}, Text{"_LCM", "lcmgrid"},
        Text{"_UCI", "ucigrid"}, Text{"_LCI", "lcigrid"}, Text{"_XVAR", "x"}, Text{"_YVAR", "Observed"},
        Text{"_YVARGRID", nullptr}, Text{"_PREDLIMLABEL", "95% Prediction Limits"},
        Text{"_CONFLABEL", "95% Confidence Limits"}, Text{"_DEPLABEL", "y"}, Text{"_INDEPLABEL", "x"}})
    dyn_text(f, n, v);
  dyn_double(f, "_HASPREDLIMITS", 1);
  dyn_double(f, "_HASCONFLIMITS", 1);
  dyn_int(f, "_WEIGHT", 0);
  dyn_int(f, "_SHOWSTATS", 0);
  m.send(m.manager, MSG_OUTPUT_GRAPH, f);
}

// The whole sample document of one step with two BY groups.
inline void build_sample(ModuleSide& m, OutputSystem& sys) {
  // The title is set once, but committed again after the BY line changes for the second group.
  m.title(1, "The DORV Procedure");
  m.send(m.manager, kovdorv::MSG_COMMIT_TITLES);
  sys.set_by_line("group=A");
  build_factoid(m);
  build_anova(m);
  build_parameter_estimates(m, true);
  build_matrices(m);
  m.note("Convergence criterion met.");
  build_graphs(m);
  sys.set_by_line("group=B");
  m.send(m.manager, kovdorv::MSG_COMMIT_TITLES);
  // The second group is shorter and leaves out the bootstrap columns, so both forms of the
  // estimates table occur in one document. Its curves lie 1.5 higher; at x = 0.2 the prediction
  // goes from about 4.62 to 6.12.
  build_parameter_estimates(m);
  build_graphs(m, 1.5);
}

// A file that cannot be opened gives an empty string, not an error, so a test that must tell
// missing from empty has to check for the file itself.
inline std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every file of the folder `dir` by its name, with its contents.
inline std::map<std::string, std::string> read_folder(const std::string& dir) {
  // The map sorts by name, so comparing two folders does not depend on the order in which the
  // system lists them. A folder that cannot be opened throws.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files[e.path().filename()] = read_file(e.path());
  return files;
}

// A new directory of its own under the test temporary directory, so that
// runs of the same test at the same time (several build trees on one machine)
// never share files.
inline std::string unique_temp_dir(const std::string& prefix) {
  std::string pattern = ::testing::TempDir() + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so after the call `pattern` is the real path.
  // Nothing here removes the directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a directory from " + pattern);
  return pattern;
}

inline std::string source_dir() {
  // Falls back to the current directory when the variable is not set.
  const char* s = std::getenv("KOV_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

// The PNG converter's processes that are children of this one.
inline int converters_running() {
  int n = 0;
  std::error_code ec;
  // With the error code given, a /proc that cannot be opened yields no entries and the count is 0.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(e.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    // The fields are read in the order of the stat file: pid, name in parentheses, state, parent
    // pid. The state is not tested, so a child that has ended but has not been waited for still
    // counts. Entries without a readable stat file fail the extraction and are skipped.
    if (stat >> pid >> name >> state >> parent && name == "(kov-png)" && parent == ::getpid()) ++n;
  }
  return n;
}

// The sample's tables and graphs built for a step whose graphs go to
// `graphs_dir` as PNG files, drawn on one thread; the options configured.
inline OutputOptions build_png_sample(ModuleSide& m, OutputSystem& sys, const std::string& graphs_dir) {
  // Starts from the current options so that settings other than these three are kept.
  OutputOptions o = sys.options();
  o.graphs_dir = graphs_dir;
  o.graphs_format = "png";
  o.drawing_threads = 1;
  // Must come before the sample is built, so that its graphs are requested under the new options.
  sys.configure(o);
  build_sample(m, sys);
  return o;
}

}  // namespace kov::testing
