// The optimiser's own iteration-history row and the caption of its matrix
// listings.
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
  // "<label> iteration N", or "<label> final" without an iteration number;
  // never beyond the buffer.
  const char* text = label != nullptr ? label : "";
  if (is_not_finite(iteration))
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s", text);
  else
    std::snprintf(buffer, static_cast<std::size_t>(size), "%s%.0f", text, std::trunc(iteration));
  return buffer;
}

}  // namespace kovdorv
