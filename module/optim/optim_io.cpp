#include "module/optim/optim_io.h"

#include <cstdarg>
#include <cstdio>

namespace kovdorv {

void optim_message(int number, double a, double b, double c) {
  if (optim_hooks().message != nullptr) optim_hooks().message(number, a, b, c);
}

void optim_internal_error(const char* text) {
  if (optim_hooks().internal_error != nullptr) optim_hooks().internal_error(text);
}

void optim_logf(const char* fmt, ...) {
  if (optim_hooks().log_line == nullptr) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  optim_hooks().log_line(line);
}

void optim_vector(OptimState* s, const char* template_name, const char* object_name, int label_message,
                  const double* values, int n, const char* const* labels) {
  if (optim_hooks().vector != nullptr)
    optim_hooks().vector(s, template_name, object_name, label_message, values, n, labels);
}

}  // namespace kovdorv
