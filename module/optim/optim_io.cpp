/*
 * Each wrapper looks up the run's hook table, tests the one hook it needs and forwards its
 * arguments, so an empty hook drops the output and the caller sees no error.
 */
#include "module/optim/optim_io.h"

#include <cstdarg>
#include <cstdio>

#include "module/optim/optim_state.h"

namespace kovdorv {

const OptimHostHooks& optim_hooks(const OptimState* s) {
  // A null state is allowed and, like a state without a table, gets the host's table.
  return s != nullptr && s->hooks != nullptr ? *s->hooks : host_optim_hooks();
}

void optim_message(const OptimState* s, int number, double a, double b, double c) {
  const OptimHostHooks& h = optim_hooks(s);
  if (h.message != nullptr) h.message(number, a, b, c);
}

void optim_internal_error(const OptimState* s, const char* text) {
  const OptimHostHooks& h = optim_hooks(s);
  if (h.internal_error != nullptr) h.internal_error(text);
}

void optim_logf(const OptimState* s, const char* fmt, ...) {
  const OptimHostHooks& h = optim_hooks(s);
  if (h.log_line == nullptr) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Text is cut to 511 characters plus the terminator, so longer lines lose their tail.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  h.log_line(line);
}

void optim_vector(OptimState* s, const char* template_name, const char* object_name, int label_message,
                  const double* values, int n, const char* const* labels, const char* caption) {
  const OptimHostHooks& h = optim_hooks(s);
  if (h.vector != nullptr) h.vector(s, template_name, object_name, label_message, values, n, labels, caption);
}

}  // namespace kovdorv
