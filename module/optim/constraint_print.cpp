/*
 * Prints a matrix of constraint rows against parameter columns to the listing, with names for
 * labels. The optimiser's call checks the print settings and passes the block on through a host
 * hook; the listing routine then fills a print request and hands it to the matrix printer. The
 * printer calls back for each label, and the callbacks find the optimiser state again through the
 * request's user context.
 */
#include "module/optim/constraint_print.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "module/abi/host_services.h"
#include "module/abi/messages.h"
#include "module/abi/output.h"
#include "module/optim/optim_io.h"
#include "module/optim/optim_state.h"

namespace kovdorv {
namespace {

const OptimState* state_of(const MatrixPrintRequest* request) {
  return request != nullptr ? static_cast<const OptimState*>(request->user_context) : nullptr;
}

int32_t put_label(const char* name, int32_t width) {
  const auto length = static_cast<int64_t>(name != nullptr ? std::strlen(name) : 0);
  // A null name still writes a field of the full width, with length 0, so the columns after it
  // keep their place.
  return host_list_put_field(0, name != nullptr ? name : "", length, width, 0);
}

// A catalogue text of the optimiser; a text longer than the buffer is cut.
std::string message_text(int number) {
  char buffer[256] = {0};
  host_msg_text(buffer, static_cast<int32_t>(sizeof buffer), kOptimCatalogue, number);
  // Ends the string inside the buffer even if the call filled all 256 bytes, so at most 255
  // characters come back.
  buffer[sizeof buffer - 1] = 0;
  return buffer;
}

}  // namespace

int32_t print_constraint_label(MatrixPrintRequest* request, int32_t row, int32_t width) {
  const OptimState* s = state_of(request);
  if (s == nullptr || row < 0 || row >= active_count(s)) return put_label(nullptr, width);
  const OptimConstraint* c = s->active_list[row];
  if (c != nullptr && c->name != nullptr && c->name[0] != 0) return put_label(c->name, width);
  // Slots count from 0 but labels from 1: an unnamed constraint in row 1 prints as "2". The
  // temporary string lives until the call returns.
  return put_label(std::to_string(row + 1).c_str(), width);
}

int32_t print_parameter_label(MatrixPrintRequest* request, int32_t column, int32_t width) {
  const OptimState* s = state_of(request);
  if (s == nullptr || s->param_names == nullptr || column < 0 || column >= s->param_count)
    return put_label(nullptr, width);
  // Over the cells, which are right-aligned in their columns.
  const char* name = s->param_names[column];
  const auto length = static_cast<int32_t>(std::strlen(name));
  // Pads on the left by the unused width, then writes the name in a field of its own length:
  // "alpha" in width 6 gets a pad of 1 and a field of 5. A longer name gets no pad and a field of
  // `width`.
  if (length < width) host_list_put(0, " ", 0, -(width - length));
  return put_label(name, std::min(length, width));
}

void list_constraint_matrix(OptimState* s, int title_message, const double* values, int rows) {
  auto* manager = static_cast<OutputObject*>(s->output_manager);
  if (manager == nullptr || values == nullptr || rows <= 0 || s->param_count <= 0) return;
  const std::string title = message_text(title_message);
  const std::string heading = message_text(optim_msg::kConstraintHeading);
  // The block carries the name; the matrix prints its own title.
  AttrSlot begin[1] = {attr_string(ATTR_NAME, host_text_new("ConstraintMatrix", -1))};
  const std::int32_t st = send_object_message(manager, nullptr, MSG_BEGIN_TEXT_BLOCK, 1, begin);
  // Returning here skips the end message, which is sent only for a block that was begun.
  if (st < 0) {
    handle_failed_status(st);
    return;
  }
  MatrixPrintRequest r;
  r.rows = rows;
  r.cols = s->param_count;
  r.data = values;
  r.shape = 'r';
  r.leading_dim = static_cast<uint32_t>(s->param_count);
  // The label column fits the longest constraint name and the heading.
  int32_t label_width = static_cast<int32_t>(heading.size());
  // The second bound keeps the scan inside the active list when more rows are asked for; those
  // extra rows get an empty label.
  for (int j = 0; j < rows && j < active_count(s); ++j)
    if (s->active_list[j] != nullptr && s->active_list[j]->name != nullptr)
      label_width = std::max<int32_t>(label_width, static_cast<int32_t>(std::strlen(s->active_list[j]->name)));
  r.row_label_width = static_cast<uint32_t>(label_width);
  r.row_label_printer = [](MatrixPrintRequest* q, int32_t row, int32_t width) {
    print_constraint_label(q, row, width);
  };
  r.col_label_printer = [](MatrixPrintRequest* q, int32_t column, int32_t step) {
    print_parameter_label(q, column, step);
  };
  // The request holds bare pointers into `heading` and `title`, so both strings must outlive the
  // print call.
  r.row_label_heading = heading.c_str();
  r.title = title.c_str();
  r.user_context = s;
  print_matrix(&r);
  send_object_message(manager, nullptr, MSG_END_TEXT_BLOCK, 0, nullptr);
}

void print_constraint_matrix(OptimState* s, int title_message, double* const* rows, int count) {
  if (s->print_level == 0 || s->print_details == 0 || rows == nullptr || count <= 0) return;
  const OptimHostHooks& h = optim_hooks(s);
  // The first row pointer stands for the whole matrix, which works only because the rows lie one
  // after another in a single block.
  if (h.constraint_matrix != nullptr) h.constraint_matrix(s, title_message, rows[0], count);
}

}  // namespace kovdorv
