// The optimiser's hooks as served by the host: catalogue-235 messages, the
// internal-error line, log lines, and output objects through the host's
// output-delivery messages (vectors, iteration groups, notes, the
// SingularRows text block and the one-row IterInfo table).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/optim/constraint_print.h"
#include "module/optim/optim_io.h"
#include "module/optim/optim_state.h"

namespace kovdorv {
namespace {

TextObject text(const char* s) { return host_text_new(s, -1); }

// The hook passes every argument as a double, so counts are cast back to integers here: for
// message 64, a = 3.0 and b = 0.001 go out as the integer 3 and the double 0.001. A message with
// arguments needs its own case, since the default sends the number alone.
void host_message(int number, double a, double b, double c) {
  (void)c;
  switch (number) {
    case 64:  // step failed after retries: subiteration, lambda
      host_msg_put_lib(kOptimCatalogue, number, static_cast<std::int64_t>(a), b);
      break;
    case 68:  // line search failed: the retry limit
      host_msg_put_lib(kOptimCatalogue, number, static_cast<std::int64_t>(a));
      break;
    case 670:  // restoration failed at iteration k
      host_msg_put(kOptimCatalogue, number, static_cast<std::int64_t>(a));
      break;
    default: host_msg_put(kOptimCatalogue, number); break;
  }
}

// The line goes through "%s" so that a percent sign in it is printed as text and not read as a
// format directive.
void host_error(const char* line) { host_internal_error("%s", line); }

void host_log(const char* line) { host_log_printf("%s", line); }

// A title: the catalogue text, then ", " and the iteration's caption when
// there is one (the texts that take a caption end in %s).
TextObject captioned_title(int message, const char* caption) {
  // Null and empty captions differ: null takes the plain message, while an empty one still goes
  // through the formatted call with an empty tail, so that a text ending in %s has its argument. A
  // caption "Step 2" gives the tail ", Step 2".
  if (caption == nullptr) return host_text_msg(kOptimCatalogue, message);
  const std::string tail = *caption != 0 ? std::string(", ") + caption : std::string();
  return host_text_msg_fmt(kOptimCatalogue, message, tail.c_str());
}

void host_vector(OptimState* s, const char* template_name, const char* object_name, int label_message,
                 const double* values, int n, const char* const* labels, const char* caption) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  // Without an output manager, or with nothing to show, the vector is skipped silently; this also
  // keeps a negative n from becoming a huge size below.
  if (manager == nullptr || n <= 0) return;
  // Unnamed entries get their position as a label.
  std::vector<std::string> fallback(static_cast<std::size_t>(n));
  // These pointers refer either to the caller's labels or to strings in fallback. That vector has
  // its full size from the start and never grows, so the pointers stay valid through the table
  // call.
  std::vector<const char*> names(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* l = labels != nullptr ? labels[i] : nullptr;
    // With n = 3 and labels "a", "" and null, the names become "a", "2" and "3".
    if (l == nullptr || *l == 0) {
      fallback[i] = std::to_string(i + 1);
      l = fallback[i].c_str();
    }
    names[i] = l;
  }
  std::vector<TextObject> name_objects(static_cast<std::size_t>(n), nullptr);
  output_vector_table(manager, text(template_name), name_objects.data(), values, n, names.data(), 12, 99,
                      captioned_title(label_message, caption), text(object_name));
}

// Works like host_vector but passes the labels on as they are, without position numbers for
// unnamed rows, and takes width and decimals from the state. A null caption is turned into an
// empty one so that the title always takes the formatted path.
void host_matrix(OptimState* s, const char* template_name, const char* object_name, int title_message,
                 const char* caption, const double* values, int n, const char* const* labels) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  if (manager == nullptr || n <= 0) return;
  std::vector<TextObject> name_objects(static_cast<std::size_t>(n), nullptr);
  output_matrix_table(manager, text(template_name), name_objects.data(), values, n, labels, s->print_width,
                      s->print_decimals, captioned_title(title_message, caption != nullptr ? caption : ""), text(""),
                      text(object_name));
}

int host_message_text(int number, const char* arg, char* buffer, int size) {
  // No usable buffer counts as an empty text of length 0, and nothing is written.
  if (buffer == nullptr || size <= 0) return 0;
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  host_msg_text(buffer, size, kOptimCatalogue, number, arg != nullptr ? arg : "");
  // The last byte is forced to zero so that strlen stops inside the buffer even when the text
  // fills it; the longest result is size - 1.
  buffer[size - 1] = 0;
  return static_cast<int>(std::strlen(buffer));
}

void host_open_group(OptimState* s, const char* name, int label_message, int iteration) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  if (manager == nullptr) return;
  // The result slot must stay first: the message writes the new group's handle into it, and it is
  // read back from slots[0] below.
  AttrSlot slots[3] = {
      attr_handle(ATTR_RESULT, nullptr), attr_string(ATTR_NAME, text(name)),
      attr_string(ATTR_LABEL, host_text_msg_fmt(kOptimCatalogue, label_message, static_cast<std::int64_t>(iteration)))};
  const std::int32_t st = send_object_message(manager, nullptr, MSG_OPEN_GROUP, 3, slots);
  // On failure iter_group keeps its former value, so it never takes a handle from a message that
  // failed.
  if (st < 0) {
    handle_failed_status(st);
    return;
  }
  s->iter_group = slots[0].value.handle;
}

// Clearing the handle matters because host_history_row takes a non-null iter_group to mean that a
// group is still open and closes it.
void host_close_group(OptimState* s) {
  close_output_group(static_cast<OutputObject*>(s->iter_group));
  s->iter_group = nullptr;
}

void host_note(OptimState* s, int message) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  if (manager == nullptr) return;
  AttrSlot slot = attr_string(ATTR_TEXT, host_text_msg(kOptimCatalogue, message));
  const std::int32_t st = send_object_message(manager, nullptr, MSG_PUT_NOTE, 1, &slot);
  if (st < 0) handle_failed_status(st);
}

void host_singular_rows(OptimState* s, int rank, int order, int deficiency, const char* const* names, int count) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  if (manager == nullptr) return;
  AttrSlot begin[2] = {attr_string(ATTR_NAME, text("SingularRows")),
                       attr_string(ATTR_LABEL, host_text_msg(kOptimCatalogue, optim_msg::kSingularRowsTitle))};
  // The note and the names are written between the begin and end messages, so a failed begin
  // returns before either is printed.
  const std::int32_t st = send_object_message(manager, nullptr, MSG_BEGIN_TEXT_BLOCK, 2, begin);
  if (st < 0) {
    handle_failed_status(st);
    return;
  }
  host_msg_put2(kOptimCatalogue, optim_msg::kSingularRowsNote, " ", static_cast<std::int64_t>(rank),
                static_cast<std::int64_t>(order), static_cast<std::int64_t>(deficiency));
  // Each name after a blank, so that the first stands clear of the colon.
  for (int i = 0; i < count; ++i) host_list_printf(" %s", names[i] != nullptr ? names[i] : "");
  host_list_newline(0);
  send_object_message(manager, nullptr, MSG_END_TEXT_BLOCK, 0, nullptr);
}

// Reports a failed object message; true when it failed.
bool failed(std::int32_t status) {
  // Negative statuses are failures; zero and positive ones pass. Callers turn true into a return
  // of 1, the failure code of the history hook.
  if (status >= 0) return false;
  host_msg_report_status(0, status);
  return true;
}

// The optimiser's one-row IterInfo table inside its own group ("esterr").
int host_history_row(OptimState* s) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  // Having no output manager is not a failure: the run goes on without a table and 0 is returned.
  if (manager == nullptr) return 0;
  // True when an iteration prints more than its row. It decides streaming, the "Wrap" setting and
  // how the table is closed, so all three follow this one value.
  const bool detailed = s->print_level >= 2 || s->print_inverse != 0 || s->print_xpx != 0;
  bool first = false;
  auto* table = static_cast<OutputObject*>(s->history_table);
  if (table == nullptr) {
    // The state holds a single group handle, so an open group is closed before its handle is
    // overwritten by the new one.
    if (s->iter_group != nullptr) host_close_group(s);
    AttrSlot group[3] = {attr_handle(ATTR_RESULT, nullptr), attr_string(ATTR_NAME, text("esterr")),
                         attr_string(ATTR_LABEL, host_text_msg(kOptimCatalogue, optim_msg::kEstimationErrors))};
    if (failed(send_object_message(manager, nullptr, MSG_OPEN_GROUP, 3, group))) return 1;
    s->iter_group = group[0].value.handle;
    // The one-row table streams its rows unless every iteration prints
    // more than the row.
    std::int32_t st = 0;
    table = create_output_object(manager,
                                 {.label = host_text_msg(kOptimCatalogue, optim_msg::kIterationInformation),
                                  .name = text("IterInfo"),
                                  .streaming = !detailed},
                                 &st);
    // The table is stored in the state only after its creation has succeeded.
    if (st < 0) return 1;
    s->history_table = table;
    AttrSlot wrap[2] = {attr_string(ATTR_DYNAMIC_NAME, text("Wrap")), attr_bool(ATTR_VALUE, !detailed)};
    if (failed(send_object_message(table, nullptr, MSG_SET_DYNAMIC, 2, wrap))) return 1;

    // A column holds the address of its value and not a copy. MSG_ADD_ROW carries no values, so a
    // row takes what these addresses hold at that time, and the state's fields must stay in place
    // while the table is open.
    struct Column {
      const char* name;
      const char* letter;
      void* address;
      int label;
    };
    ActiveSetWork* as = s->active_set;
    std::vector<Column> columns = {{"Esttype", "c", s->caption_label, 0},
                                   {"Iteration", "d", &s->iteration, 800},
                                   {"Nobs", "L", &s->obs_used, 802},
                                   {"R", "p", &s->rel_offset, 812},
                                   {"Objective", "g", &s->objective, 804}};
    // Tracing widens the row with the step's inner figures; otherwise the subiteration count
    // appears alone, under the name Nsubit.
    if (s->trace != 0) {
      const bool marquardt = s->step_kind == kStepMarquardt;
      columns.push_back({"Subiteration", "d", &s->subiteration, 827});
      // The Marquardt step shows its lambda, the other step kinds the line search's prev_step;
      // name, address and label message must switch together.
      columns.push_back({marquardt ? "lambda" : "stepsize", "g",
                         marquardt ? static_cast<void*>(&as->lambda) : static_cast<void*>(&s->line_search.prev_step),
                         marquardt ? 828 : 823});
      columns.push_back({"theta", "g", &s->theta, 810});
      columns.push_back({"RankXPX", "d", &s->xpx_rank, 809});
      columns.push_back({"Phi", "g", &s->phi, 811});
      // ppc_text alone decides for both columns, so rpc_text has to be set whenever ppc_text is.
      if (s->ppc_text != nullptr) {
        columns.push_back({"ppc", "l", s->ppc_text, 815});
        columns.push_back({"rpc", "l", s->rpc_text, 240});
      }
      if (s->constraint_count != 0) columns.push_back({"ActiveConstraints", "d", &as->active_inequalities, 824});
    } else {
      columns.push_back({"Nsubit", "d", &s->subiteration, 233});
    }
    for (const Column& c : columns) {
      // Label 0 means no catalogue message, and the column gets an empty label.
      TextObject label = c.label != 0 ? host_text_msg(kOptimCatalogue, c.label) : text("");
      if (add_table_column(table, label, c.name, c.letter, c.address) != 0) return 1;
    }
    std::size_t longest = 0;
    // Parameter columns follow the fixed ones, one for each parameter, bound to the elements of
    // s->params; that array must not be reallocated while the table is in use.
    for (int i = 0; i < s->param_count; ++i) {
      const char* name = s->param_names != nullptr ? s->param_names[i] : "";
      longest = std::max(longest, std::strlen(name));
      AttrSlot col[7] = {attr_int(ATTR_WIDTH, 12),
                         attr_int(ATTR_DECIMALS, 89),
                         attr_string(ATTR_NAME, text(name)),
                         attr_string(ATTR_LABEL, text(name)),
                         attr_address(ATTR_VALUE_ADDRESS, &s->params[i]),
                         attr_int(ATTR_COLUMN_TYPE, ATTR_TYPE_DOUBLE),
                         attr_string(ATTR_TEMPLATE, text("parameter"))};
      if (failed(send_object_message(table, nullptr, MSG_ADD_COLUMN, 7, col))) return 1;
    }
    // Eight more than the longest parameter name, but at least 9: a longest name of 5 characters
    // gives 13, and no parameters at all give 9 and not 8.
    const int maxnaml = std::max<int>(9, static_cast<int>(longest) + 8);
    AttrSlot dyn[2] = {attr_string(ATTR_DYNAMIC_NAME, text("maxnaml")), attr_int(ATTR_VALUE, maxnaml)};
    if (failed(send_object_message(table, nullptr, MSG_SET_DYNAMIC, 2, dyn))) return 1;
    // The column list is closed here, after the last column and before the first row is added.
    if (failed(send_object_message(table, nullptr, MSG_END_COLUMNS, 0, nullptr))) return 1;
    first = true;
  }

  // Sends the table to output, adds the row, closes the table and releases the output, in that
  // order. The handle needed for the release comes back in out[0] of the first message. At the end
  // both history pointers are cleared, so the next call builds a new table.
  auto output_row_and_close = [&](bool with_close_option) -> int {
    AttrSlot out[3] = {
        attr_handle(ATTR_POSITIONAL, nullptr), attr_handle(ATTR_POSITIONAL, table),
        attr_string(ATTR_TEMPLATE,
                    host_text_new(s->history_template != nullptr ? s->history_template : "mekt.dorv.IterHistory", -1))};
    if (failed(send_object_message(manager, nullptr, MSG_OUTPUT_OBJECT, 3, out))) return 1;
    s->history_output = out[0].value.handle;
    if (failed(send_object_message(table, nullptr, MSG_ADD_ROW, 0, nullptr))) return 1;
    AttrSlot close = attr_int(ATTR_CLOSE_OPTION, 1);
    if (failed(send_object_message(table, nullptr, MSG_CLOSE_OBJECT, with_close_option ? 1 : 0,
                                   with_close_option ? &close : nullptr)))
      return 1;
    AttrSlot release = attr_handle(ATTR_POSITIONAL, static_cast<OutputObject*>(s->history_output));
    const std::int32_t st = send_object_message(manager, nullptr, MSG_RELEASE_OUTPUT, 1, &release);
    // A failed release is reported but does not fail the row, which has been added by then.
    if (st < 0) handle_failed_status(st);
    s->history_output = nullptr;
    s->history_table = nullptr;
    return 0;
  };

  if (detailed || first) {
    if (output_row_and_close(detailed) != 0) return 1;
    // Closes the "esterr" group that this same call opened along with the table.
    if (first && s->iter_group != nullptr) host_close_group(s);
    return 0;
  }
  return failed(send_object_message(table, nullptr, MSG_ADD_ROW, 0, nullptr)) ? 1 : 0;
}

// Hooks not assigned here would keep their null default and write nothing, so a hook added to the
// struct also needs a line here to reach the host.
OptimHostHooks host_hooks() {
  OptimHostHooks h;
  h.message = &host_message;
  h.internal_error = &host_error;
  h.log_line = &host_log;
  h.vector = &host_vector;
  h.matrix = &host_matrix;
  h.message_text = &host_message_text;
  h.open_group = &host_open_group;
  h.close_group = &host_close_group;
  h.note = &host_note;
  h.history_row = &host_history_row;
  h.singular_rows = &host_singular_rows;
  h.constraint_matrix = &list_constraint_matrix;
  return h;
}

}  // namespace

const OptimHostHooks& host_optim_hooks() {
  // Built once, on the first call, and constant from then on. C++ makes this initialisation safe
  // across threads, and the returned reference stays valid between calls.
  static const OptimHostHooks hooks = host_hooks();
  return hooks;
}

}  // namespace kovdorv
