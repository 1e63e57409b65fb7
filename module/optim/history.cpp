// The optimiser's own iteration-history row and the caption of its matrix
// listings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/abi/listing_records.h"
#include "module/abi/messages.h"
#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {

// Prepares the optimiser's progress output and hands it to the host. The history writer fills two
// 256-byte texts in the state when tracing is on, then passes the state to the host's row hook and
// returns its result, or 0 without a hook. The caption builder joins label and iteration number in
// the caller's buffer. The matrix printer works out column widths first, then lists panel by
// panel: each number is made to fit, padded to its cell and sent out as part of a whole line.
int write_iteration_history(OptimState* s) {
  if (s->trace != 0) {
    // Texts of the largest relative parameter changes with their names,
    // bounded by their buffers.
    if (s->ppc_text == nullptr) {
      // The state's storage owns both buffers and the raw pointers alias them, so resizing either
      // string later would leave its pointer dangling.
      s->storage.ppc_text.assign(256, 0);
      s->storage.rpc_text.assign(256, 0);
      s->ppc_text = s->storage.ppc_text.data();
      s->rpc_text = s->storage.rpc_text.data();
    }
    // Cleared first, so an index out of range or absent names leave an empty text, not the one
    // from the previous iteration.
    std::memset(s->ppc_text, 0, 256);
    if (s->ppc_index >= 0 && s->ppc_index < s->param_count && s->param_names != nullptr)
      std::snprintf(s->ppc_text, 256, "%.6g(%s)", s->ppc, s->param_names[s->ppc_index]);
    std::memset(s->rpc_text, 0, 256);
    if (s->iteration != 0 && s->old_ppc_index >= 0 && s->old_ppc_index < s->param_count && !is_not_finite(s->old_ppc) &&
        s->param_names != nullptr)
      std::snprintf(s->rpc_text, 256, "%.6g(%s)", s->old_ppc, s->param_names[s->old_ppc_index]);
  }
  if (optim_hooks(s).history_row == nullptr) return 0;
  return optim_hooks(s).history_row(s);
}

// Returns the caller's own buffer, always terminated once size is positive; a null buffer or a
// size below 1 comes back untouched.
char* format_iteration_caption(double iteration, const char* label, char* buffer, int size,
                               const OptimHostHooks& hooks) {
  if (buffer == nullptr || size <= 0) return buffer;
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  // The label without its padding; the optimiser's own is all blanks, and
  // then the caption names the iteration alone.
  std::string text = label != nullptr ? label : "";
  // For an all-blank label the search gives npos, and npos + 1 wraps to 0, so the whole text is
  // erased.
  text.erase(text.find_last_not_of(' ') + 1);
  // The catalogue's caption text with the label, then the iteration number
  // (or the text for "none"); cut to the buffer, never beyond it.
  int k = 0;
  if (text.empty()) {
    if (hooks.message_text != nullptr) k = hooks.message_text(optim_msg::kIterationHeading, "", buffer, size);
    k = std::min(std::max(k, 0), size - 1);
    // The separating blank is added only after a non-empty heading and while a byte remains for
    // the terminator.
    if (k > 0 && k < size - 1) buffer[k++] = ' ';
  } else {
    k = hooks.message_text != nullptr ? hooks.message_text(optim_msg::kHistoryCaption, text.c_str(), buffer, size)
                                      : std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text.c_str());
  }
  // A reported length may be negative or beyond the buffer. Clamped to size - 1, it leaves the
  // tail at least one byte: with size 10 and k 9, just the terminator.
  k = std::min(std::max(k, 0), size - 1);
  char tail[64] = {0};
  if (is_not_finite(iteration)) {
    if (hooks.message_text != nullptr) hooks.message_text(optim_msg::kHistoryNone, "", tail, sizeof tail);
  } else {
    // Truncated first because %.0f rounds: 7.9 gives 7, not 8.
    std::snprintf(tail, sizeof tail, "%.0f", std::trunc(iteration));
  }
  std::snprintf(buffer + k, static_cast<std::size_t>(size - k), "%s", tail);
  return buffer;
}

}  // namespace kovdorv

namespace kovdorv {
namespace {

// A number in at most `width` characters: fixed notation when it fits with
// some significance, else the shortest exponent form.
std::string fit_number(double x, int width, int decimals) {
  char buf[64];
  if (is_missing(x)) return ".";
  if (decimals >= 0 && decimals < 20) {
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    if (static_cast<int>(std::strlen(buf)) <= width) return buf;
  }
  // Precision falls until the text fits: 123456.789 with width 8 and 2 decimals is 9 characters in
  // fixed form, then %.7g gives 123456.8, which fits.
  for (int prec = std::max(1, width - 1); prec >= 1; --prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, x);
    if (static_cast<int>(std::strlen(buf)) <= width) return buf;
  }
  std::snprintf(buf, sizeof buf, "%.0e", x);
  return buf;
}

// Overlong text keeps its first characters, whichever side is padded.
std::string padded(const std::string& s, int width, bool left) {
  if (static_cast<int>(s.size()) >= width) return s.substr(0, static_cast<std::size_t>(width));
  const std::string pad(static_cast<std::size_t>(width) - s.size(), ' ');
  return left ? s + pad : pad + s;
}

void list_line(const std::string& line) {
  // Passed as an argument, so a percent sign in a name or title is not read as a format.
  host_list_printf("%s", line.c_str());
  host_list_newline(0);
}

}  // namespace

void print_packed_matrix(const double* a, int n, const char* const* names, int width, int decimals, const char* corner,
                         const char* title, const char* title2) {
  if (n <= 0 || a == nullptr) return;
  ListingLayout* layout = host_list_layout(owner_handle(), nullptr);
  const int line_size = layout != nullptr && layout->line_size > 0 ? layout->line_size : 132;
  const int saved_start = layout != nullptr ? layout->start_column : 1;
  // The start column belongs to the host's layout, so it is changed for this listing only and put
  // back at the end.
  if (layout != nullptr) layout->start_column = 1;

  int longest = 0;
  for (int i = 0; i < n; ++i)
    longest =
        std::max<int>(longest, names != nullptr && names[i] != nullptr ? static_cast<int>(std::strlen(names[i])) : 0);
  const char* corner_text = corner != nullptr ? corner : "";
  // Labels and cells are cut to the line: nothing is written beyond it.
  const int label_width = std::min(std::max<int>(longest, static_cast<int>(std::strlen(corner_text))), line_size / 2);
  const int cell = std::min(std::max(longest, width), 14);
  // At least one cell with its gap is assumed available, however narrow the line.
  const int available = std::max(line_size - label_width, cell + 2);
  int gap = 2;
  int per_panel = std::max(1, available / (cell + 2));
  const int panels = (n + per_panel - 1) / per_panel;
  if (panels >= 2) {
    // A one-blank gap is used only if it saves a panel. With 124 columns available, cells of 10
    // and n = 11, the wide gap fits 10 per panel and needs two; the tight one fits 11 and needs
    // one.
    const int tight = std::max(1, available / (cell + 1));
    if ((n + tight - 1) / tight < panels) gap = 1, per_panel = tight;
  }
  auto name = [&](int i) { return std::string(names != nullptr && names[i] != nullptr ? names[i] : ""); };
  for (int first = 0; first < n; first += per_panel) {
    const int last = std::min(n, first + per_panel);
    host_list_printf("%1.*n", static_cast<std::int64_t>(n + 6));
    if (title != nullptr && *title != 0) {
      list_line(title);
      if (title2 != nullptr && *title2 != 0) list_line(title2);
      host_list_newline(0);
    }
    std::string header = padded(corner_text, label_width, true);
    for (int c = first; c < last; ++c)
      header += std::string(static_cast<std::size_t>(gap), ' ') + padded(name(c), cell, false);
    list_line(header);
    // Rows run through the full square, so entries above the diagonal are read from the stored
    // triangle.
    for (int r = 0; r < n; ++r) {
      std::string row = padded(name(r), label_width, true);
      for (int c = first; c < last; ++c)
        row += std::string(static_cast<std::size_t>(gap), ' ') +
               padded(fit_number(a[get_packed_index(r, c)], cell, decimals), cell, false);
      list_line(row);
    }
    host_list_newline(0);
  }
  if (layout != nullptr) layout->start_column = saved_start;
}

}  // namespace kovdorv
