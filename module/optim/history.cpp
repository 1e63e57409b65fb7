// The optimiser's own iteration-history row and the caption of its matrix
// listings.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "module/optim/optim_io.h"
#include "module/optim/optimizer.h"

namespace kovdorv {

int write_iteration_history(OptimState* s) {
  if (s->trace != 0) {
    // Texts of the largest relative parameter changes with their names,
    // bounded by their buffers.
    if (s->ppc_text == nullptr) {
      s->storage.ppc_text.assign(256, 0);
      s->storage.rpc_text.assign(256, 0);
      s->ppc_text = s->storage.ppc_text.data();
      s->rpc_text = s->storage.rpc_text.data();
    }
    std::memset(s->ppc_text, 0, 256);
    if (s->ppc_index >= 0 && s->ppc_index < s->param_count && s->param_names != nullptr)
      std::snprintf(s->ppc_text, 256, "%.6g(%s)", s->ppc, s->param_names[s->ppc_index]);
    std::memset(s->rpc_text, 0, 256);
    if (s->iteration != 0 && s->old_ppc_index >= 0 && s->old_ppc_index < s->param_count &&
        !is_not_finite(s->old_ppc) && s->param_names != nullptr)
      std::snprintf(s->rpc_text, 256, "%.6g(%s)", s->old_ppc, s->param_names[s->old_ppc_index]);
  }
  if (optim_hooks().history_row == nullptr) return 0;
  return optim_hooks().history_row(s);
}

char* format_iteration_caption(double iteration, const char* label, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  std::memset(buffer, 0, static_cast<std::size_t>(size));
  const char* text = label != nullptr ? label : "";
  // The catalogue's caption text with the label, then the iteration number
  // (or the text for "none"); cut to the buffer, never beyond it.
  int k = optim_hooks().message_text != nullptr ? optim_hooks().message_text(282, text, buffer, size)
                                                : std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text);
  k = std::min(std::max(k, 0), size - 1);
  char tail[64] = {0};
  if (is_not_finite(iteration)) {
    if (optim_hooks().message_text != nullptr) optim_hooks().message_text(283, "", tail, sizeof tail);
  } else {
    std::snprintf(tail, sizeof tail, "%.0f", std::trunc(iteration));
  }
  std::snprintf(buffer + k, static_cast<std::size_t>(size - k), "%s", tail);
  return buffer;
}

}  // namespace kovdorv
