// Graph requests of the procedure: the conventions every graph writer shares
// (variable texts, dynamic-variable pairs, groups, the statistics inset) and
// the inputs the writers take.
//
// A graph is one MSG_OUTPUT_GRAPH to the output manager: its name, template,
// label, sublabel, the handles of its data objects, then name/value pairs of
// dynamic variables (a text, no text, an int32 or a double), optionally
// followed by one block of pairs that several graphs share. A family of
// graphs goes inside a group. Every wording is a catalogue-305 message of the
// host. A failed message is reported through handle_failed_status and the
// writer carries on with the next graph.
//
// The writers take plain read-only inputs (names, counts, values and the
// handles of data objects already rendered); none of them reads the step's
// state, so each can be driven from a fixture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/graph_names.h"
#include "module/abi/host_records.h"
#include "module/abi/output_records.h"
#include "module/abi/statement_records.h"

namespace kovdorv {

// ---- texts ---------------------------------------------------------------------

// A catalogue-305 message as a text object, plain or formatted.
TextObject graph_message(int32_t number);
template <class... A>
TextObject graph_message_fmt(int32_t number, const A&... args);

// A variable of the model as the DATA= data set describes it: its name and
// its label (empty when it has none, or when the variable is not in DATA=).
struct VariableNames {
  std::string name;
  std::string label;
};

// The three texts of a variable: its name; its label, or the name when it
// has none; its short label: the label when it is shorter than the name,
// else the name.
struct VariableTexts {
  TextObject name = nullptr, label = nullptr, short_label = nullptr;
};
VariableTexts variable_texts(const VariableNames& v);

// ---- dynamic variables, graphs and groups ---------------------------------------

// Name/value pairs of dynamic variables, in the order they are added.
class DynamicPairs {
 public:
  void text(const char* name, TextObject value);  // null: no text
  void text(const char* name, const char* value);
  void integer(const char* name, int32_t value);
  void real(const char* name, double value);
  const std::vector<AttrSlot>& slots() const { return slots_; }
  size_t size() const { return slots_.size(); }

 private:
  void name(const char* n);
  std::vector<AttrSlot> slots_;
};

// One graph request. Label and sublabel go before the template when
// `label_first` (the fit plots); a null sublabel is not sent.
struct GraphRequest {
  const char* name = nullptr;
  const char* template_path = nullptr;
  TextObject label = nullptr, sublabel = nullptr;
  std::vector<OutputObject*> data;  // the data objects, in the order the template reads them
  DynamicPairs pairs;
  const DynamicPairs* block = nullptr;  // shared pairs sent as one block
  bool label_first = false;
};
// Sends the request; a failed status is reported. Returns the status.
int32_t request_graph(OutputObject* manager, const GraphRequest& request);

// A group of graphs. open() sends MSG_OPEN_GROUP (a failed open is reported
// and leaves the group unopened); close() closes an opened group once.
class GraphGroup {
 public:
  GraphGroup(OutputObject* manager, const char* name, int32_t label_message)
      : manager_(manager), name_(name), label_message_(label_message) {}
  ~GraphGroup() { close(); }
  GraphGroup(const GraphGroup&) = delete;
  GraphGroup& operator=(const GraphGroup&) = delete;
  void open();
  void close();
  bool is_open() const { return handle_ != nullptr; }

 private:
  OutputObject* manager_;
  const char* name_;
  int32_t label_message_;
  OutputObject* handle_ = nullptr;
  bool tried_ = false;
};

// A data object of graphs: columns bound to cells that the host reads at
// every row. Created by the constructor (a failed creation leaves it
// without an object: every later message is skipped), rendered by render(),
// which returns the handle the graphs name, filled row by row, closed and
// released by finish() (or the destructor).
class GraphData {
 public:
  // `rows`: the rows to make room for (0: unknown).
  GraphData(OutputObject* manager, const char* name, TextObject label = nullptr, int32_t rows = 0);
  ~GraphData() { finish(); }
  GraphData(const GraphData&) = delete;
  GraphData& operator=(const GraphData&) = delete;
  void column(const char* name, double* cell, TextObject label = nullptr);
  void column(const char* name, int32_t* cell, TextObject label = nullptr);
  OutputObject* render(const char* template_path);
  void add_row();
  void finish();
  bool made() const { return table_ != nullptr; }

 private:
  void add_column(const char* name, int32_t type, void* cell, TextObject label);
  OutputObject* manager_;
  OutputObject* table_ = nullptr;
  OutputObject* rendered_ = nullptr;
  OutputObject* data_ = nullptr;
  bool finished_ = false;
};

// ---- the statistics inset -------------------------------------------------------

// What the statistics inset can show for a BY group.
struct InsetValues {
  int32_t used_count = 0;  // observations the fit used
  int32_t parameter_count = 0;
  bool have_summary = false;    // the residual summary exists
  double mse = 0;               // error mean square s^2
  double var = 0;               // variance of the raw residuals
  bool projected = false;       // projected residuals were computed
  double pvar = 0;              // their variance
  bool have_curvature = false;  // the curvature measures were computed
  double max_intrinsic = 0, max_parameter_effects = 0, rms_intrinsic = 0, rms_parameter_effects = 0;
  double critical = 0;  // the curvature critical value
};

// The inset's switches and values for one graph. The diagnostics and
// leverage graphs always carry the counts, s^2 and the residual variance;
// the fit plots carry nothing without a selection.
struct Inset {
  int32_t show = 0, show_nobs = 0, show_nparm = 0, show_mse = 0, show_var = 0, show_pvar = 0;
  int32_t show_maxin = 0, show_maxpe = 0, show_rmsin = 0, show_rmspe = 0, show_curvcrit = 0;
  int32_t nobs = 0, nparm = 0;
  double mse = 0, var = 0, pvar = 0, maxin = 0, maxpe = 0, rmsin = 0, rmspe = 0, curvcrit = 0;
};
enum class InsetForm { Diagnostics, Fit };
Inset make_inset(const PlotSelection* selection, const InsetValues& values, InsetForm form);
// The inset's pairs: "_SHOWSTATS", the "_SHOW..." switches, "_NOBS",
// "_NPARM" and the values ("_MSE", "_VAR", "_PVAR", curvatures).
void add_inset_pairs(DynamicPairs& pairs, const Inset& inset);

// ---- the fit-diagnostics family of one BY group ------------------------------------

// What every graph of the family reads.
struct FitGraphInputs {
  OutputObject* manager = nullptr;
  // The handle of the group's OutputStatistics data (its columns: Residual,
  // ProjectedResidual, ..., one per regressor named by the regressor's
  // label, Predicted, Observed); the first data object of every graph.
  OutputObject* statistics_data = nullptr;
  VariableNames dependent;
  std::vector<VariableNames> regressors;  // in the model's order
  InsetValues inset;
  double alpha = 0.05;
  bool weight_present = false;  // the program defines _WEIGHT_
};

// The column of a regressor in the OutputStatistics data: its name (its
// label is the column's label; a label may repeat another column's name).
inline const std::string& regressor_column(const VariableNames& v) { return v.name; }

}  // namespace kovdorv

#include "module/abi/host_services.h"
#include "module/abi/messages.h"

namespace kovdorv {
template <class... A>
TextObject graph_message_fmt(int32_t number, const A&... args) {
  return host_text_msg_fmt(kProcCatalogue, number, args...);
}
}  // namespace kovdorv
