// The shared conventions of the graph writers: texts, pairs, requests,
// groups and the statistics inset.
#include "module/resample/graph_requests.h"

#include "module/abi/constants.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"

namespace kovdorv {

namespace {
namespace var = graph_names::var;
}  // namespace

TextObject graph_message(int32_t number) { return host_text_msg(kProcCatalogue, number); }

// An empty label makes all three texts the name. Otherwise the short label is whichever of label
// and name has fewer characters, and a tie goes to the name: name "x1" with label "Dose" gives
// "x1", name "velocity" with label "Rate" gives "Rate".
VariableTexts variable_texts(const VariableNames& v) {
  VariableTexts t;
  t.name = host_text_new(v.name.data(), static_cast<int64_t>(v.name.size()));
  if (v.label.empty()) {
    t.label = t.short_label = t.name;
    return t;
  }
  t.label = host_text_new(v.label.data(), static_cast<int64_t>(v.label.size()));
  t.short_label = v.label.size() < v.name.size() ? t.label : t.name;
  return t;
}

// Pushes only the first half of a pair. Each caller must push its ATTR_VALUE slot straight after,
// since a value is tied to its name only by following it.
void DynamicPairs::name(const char* n) { slots_.push_back(attr_string(ATTR_DYNAMIC_NAME, host_text_new(n, -1))); }

void DynamicPairs::text(const char* n, TextObject value) {
  name(n);
  slots_.push_back(attr_string(ATTR_VALUE, value));
}

// A null value still sends the pair, with a null text as its value, so the slots stay two per
// name.
void DynamicPairs::text(const char* n, const char* value) {
  text(n, value != nullptr ? host_text_new(value, -1) : nullptr);
}

void DynamicPairs::integer(const char* n, int32_t value) {
  name(n);
  slots_.push_back(attr_int(ATTR_VALUE, value));
}

void DynamicPairs::real(const char* n, double value) {
  name(n);
  slots_.push_back(attr_double(ATTR_VALUE, value));
}

// Builds one attribute list in a fixed order, where label_first only decides whether the template
// goes before or after the label and sublabel. A failed status is both handled here and returned,
// so the caller can still react to it.
int32_t request_graph(OutputObject* manager, const GraphRequest& r) {
  std::vector<AttrSlot> s;
  // At most six slots are added besides the pairs (name, template, label, sublabel, data, block),
  // so the list never regrows.
  s.reserve(8 + r.pairs.size());
  s.push_back(attr_string(ATTR_NAME, host_text_new(r.name, -1)));
  const AttrSlot tmpl = attr_string(ATTR_TEMPLATE, host_text_new(r.template_path, -1));
  if (!r.label_first) s.push_back(tmpl);
  s.push_back(attr_string(ATTR_LABEL, r.label));
  // A graph without a sublabel (the bootstrap's) sends none.
  if (r.sublabel != nullptr) s.push_back(attr_string(ATTR_SUBLABEL, r.sublabel));
  if (r.label_first) s.push_back(tmpl);
  s.push_back(attr_handles(ATTR_GRAPH_DATA, r.data.data(), r.data.size()));
  // The pairs are copied in as slots of the request itself, while the block travels as a single
  // attribute pointing at its own slots.
  s.insert(s.end(), r.pairs.slots().begin(), r.pairs.slots().end());
  if (r.block != nullptr) s.push_back(attr_block(ATTR_DYNAMIC_BLOCK, r.block->slots().data(), r.block->size()));
  const int32_t status =
      send_object_message(manager, nullptr, MSG_OUTPUT_GRAPH, static_cast<int32_t>(s.size()), s.data());
  if (status < 0) handle_failed_status(status);
  return status;
}

// tried_ is set before the message goes out, so a group that failed to open is not requested
// again. handle_ then stays unset and close() has nothing to do. A closed group is not reopened
// either, because close() leaves tried_ set.
void GraphGroup::open() {
  if (tried_) return;
  tried_ = true;
  // The first slot goes out null and comes back holding the group's handle, which is read below
  // once the status is known to be good.
  AttrSlot s[4] = {attr_handle(ATTR_RESULT, nullptr), attr_string(ATTR_NAME, host_text_new(name_, -1)),
                   attr_string(ATTR_LABEL, graph_message(label_message_)), attr_bool(ATTR_GROUP_FLAG, false)};
  const int32_t status = send_object_message(manager_, nullptr, MSG_OPEN_GROUP, 4, s);
  if (status < 0) {
    handle_failed_status(status);
    return;
  }
  handle_ = s[0].value.handle;
}

void GraphGroup::close() {
  if (handle_ == nullptr) return;
  OutputObject* h = handle_;
  // Cleared before the call, so a second close() sends nothing even when this one fails.
  handle_ = nullptr;
  const int32_t status = close_output_group(h);
  if (status < 0) handle_failed_status(status);
}

// The calls must run in order: column() for each column, render(), add_row() for each row, then
// finish(). If no table could be created, table_ is null and each of these does nothing.
GraphData::GraphData(OutputObject* manager, const char* name, TextObject label, int32_t rows) : manager_(manager) {
  table_ = create_output_object(manager_, {.label = label, .name = host_text_new(name, -1), .row_count = rows});
}

// Binds the column to the address of the caller's cell rather than to a value. add_row() passes no
// values, so the cell must stay alive while rows are added and hold the row's value before each
// call. A null label falls back to the column name.
void GraphData::add_column(const char* name, int32_t type, void* cell, TextObject label) {
  if (table_ == nullptr) return;
  AttrSlot s[4] = {attr_int(ATTR_COLUMN_TYPE, type), attr_string(ATTR_NAME, host_text_new(name, -1)),
                   attr_address(ATTR_VALUE_ADDRESS, cell),
                   attr_string(ATTR_LABEL, label != nullptr ? label : host_text_new(name, -1))};
  const int32_t status = send_object_message(table_, nullptr, MSG_ADD_COLUMN, 4, s);
  if (status < 0) handle_failed_status(status);
}

void GraphData::column(const char* name, double* cell, TextObject label) {
  add_column(name, ATTR_TYPE_DOUBLE, cell, label);
}
void GraphData::column(const char* name, int32_t* cell, TextObject label) {
  add_column(name, ATTR_TYPE_INT32, cell, label);
}

// Ends the column list before asking for output, so no column can be added afterwards. The host
// answers in two places: the first slot returns the handle that finish() releases later, and data_
// is filled through its address and returned to the caller.
OutputObject* GraphData::render(const char* template_path) {
  if (table_ == nullptr) return nullptr;
  int32_t status = send_object_message(table_, nullptr, MSG_END_COLUMNS, 0, nullptr);
  if (status < 0) handle_failed_status(status);
  AttrSlot s[5] = {attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_DATA_OBJECT, table_),
                   attr_bool(ATTR_OUTPUT_FLAG, true), attr_string(ATTR_TEMPLATE, host_text_new(template_path, -1)),
                   attr_pointer(ATTR_OUTPUT_CONTEXT, &data_)};
  status = send_object_message(manager_, nullptr, MSG_OUTPUT_OBJECT, 5, s);
  if (status < 0) {
    handle_failed_status(status);
    // rendered_ is left unset here, so finish() will close the table but release nothing.
    return nullptr;
  }
  rendered_ = s[0].value.handle;
  return data_;
}

void GraphData::add_row() {
  if (table_ == nullptr) return;
  const int32_t status = send_object_message(table_, nullptr, MSG_ADD_ROW, 0, nullptr);
  if (status < 0) handle_failed_status(status);
}

// Runs once, however often it is called. The table is closed before the rendered output is
// released.
void GraphData::finish() {
  if (finished_ || table_ == nullptr) return;
  finished_ = true;
  int32_t status = send_object_message(table_, nullptr, MSG_CLOSE_OBJECT, 0, nullptr);
  if (status < 0) handle_failed_status(status);
  if (rendered_ == nullptr) return;
  AttrSlot s[1] = {attr_handle(ATTR_POSITIONAL, rendered_)};
  status = send_object_message(manager_, nullptr, MSG_RELEASE_OUTPUT, 1, s);
  if (status < 0) handle_failed_status(status);
}

// Without a selection, show is not set, yet the Diagnostics form still carries the counts and
// variances, with pvar missing instead of 0. With a selection, both forms get the same values and
// flags.
Inset make_inset(const PlotSelection* sel, const InsetValues& v, InsetForm form) {
  Inset in;
  const bool diagnostics = form == InsetForm::Diagnostics;
  if (diagnostics) {
    in.nobs = v.used_count;
    in.nparm = v.parameter_count;
    in.mse = v.have_summary ? v.mse : 0;
    in.var = v.have_summary ? v.var : 0;
  }
  in.pvar = diagnostics ? missing_value() : 0;
  if (sel == nullptr) return in;
  in.show = 1;
  in.show_nobs = sel->nobs;
  in.show_nparm = sel->nparm;
  in.show_mse = sel->mse;
  in.show_var = sel->var;
  // Needs both the selection and a projected variance. Without the latter the row stays hidden and
  // pvar is sent as missing.
  in.show_pvar = sel->pvar && v.projected;
  in.show_maxin = sel->maxincurv;
  in.show_maxpe = sel->maxpecurv;
  in.show_rmsin = sel->rmsincurv;
  in.show_rmspe = sel->rmspecurv;
  // The critical value accompanies either maximum curvature; selecting only the RMS curvatures
  // leaves it out.
  in.show_curvcrit = sel->maxincurv || sel->maxpecurv;
  in.nobs = v.used_count;
  in.nparm = v.parameter_count;
  in.mse = v.have_summary ? v.mse : 0;
  in.var = v.have_summary ? v.var : 0;
  in.pvar = v.projected ? v.pvar : missing_value();
  if (v.have_curvature) {
    in.maxin = v.max_intrinsic;
    in.maxpe = v.max_parameter_effects;
    in.rmsin = v.rms_intrinsic;
    in.rmspe = v.rms_parameter_effects;
    in.curvcrit = v.critical;
  }
  return in;
}

// Sends all 21 pairs (42 slots) whatever the flags say, so a hidden statistic still has its
// variable defined and only its show flag is 0.
void add_inset_pairs(DynamicPairs& d, const Inset& in) {
  d.integer(var::SHOWSTATS, in.show);
  d.integer(var::SHOWNOBS, in.show_nobs);
  d.integer(var::SHOWNPARM, in.show_nparm);
  d.integer(var::SHOWMSE, in.show_mse);
  d.integer(var::SHOWVAR, in.show_var);
  d.integer(var::SHOWPVAR, in.show_pvar);
  d.integer(var::SHOWMAXIN, in.show_maxin);
  d.integer(var::SHOWMAXPE, in.show_maxpe);
  d.integer(var::SHOWCURVCRIT, in.show_curvcrit);
  d.integer(var::SHOWRMSIN, in.show_rmsin);
  d.integer(var::SHOWRMSPE, in.show_rmspe);
  d.integer(var::NOBS, in.nobs);
  d.integer(var::NPARM, in.nparm);
  d.real(var::MSE, in.mse);
  d.real(var::VAR, in.var);
  d.real(var::PVAR, in.pvar);
  d.real(var::MAXIN, in.maxin);
  d.real(var::MAXPE, in.maxpe);
  d.real(var::CURVCRIT, in.curvcrit);
  d.real(var::RMSIN, in.rmsin);
  d.real(var::RMSPE, in.rmspe);
}

}  // namespace kovdorv
