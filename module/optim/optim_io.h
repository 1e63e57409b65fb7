// The optimiser's few contacts with its host: numbered messages of its own
// catalogue (235), internal-error lines, trace lines of the log, and its
// output objects (vectors, groups, notes, the iteration-history row). They go
// through one table of hooks so that the numerical work never depends on
// output: an empty hook writes nothing. Each optimiser state may name a table
// of its own, so runs on other threads never share one.
#pragma once

#include <cstdint>

namespace kovdorv {

struct OptimState;

struct OptimHostHooks {
  // Message `number` of catalogue 235 with up to three integer/double
  // arguments (unused ones are 0).
  void (*message)(int number, double a, double b, double c) = nullptr;
  void (*internal_error)(const char* text) = nullptr;
  void (*log_line)(const char* text) = nullptr;
  // A labelled vector object ("YkVector", "ParmChange", ...); its title is
  // message `label_message`, followed by the iteration's caption when one
  // is given (null: none).
  void (*vector)(OptimState* s, const char* template_name, const char* object_name, int label_message,
                 const double* values, int n, const char* const* labels, const char* caption) = nullptr;
  // A packed symmetric matrix of order n ("XPXMat", "InvXPXMat") with its
  // title (message `title_message` with the caption) and row labels.
  void (*matrix)(OptimState* s, const char* template_name, const char* object_name, int title_message,
                 const char* caption, const double* values, int n, const char* const* labels) = nullptr;
  // Text of message `number` with one text argument into buffer (size
  // bytes, always terminated); returns its length.
  int (*message_text)(int number, const char* arg, char* buffer, int size) = nullptr;
  // Output group of an iteration ("estiter<i>"), its closing, and a note.
  void (*open_group)(OptimState* s, const char* name, int label_message, int iteration) = nullptr;
  void (*close_group)(OptimState* s) = nullptr;
  void (*note)(OptimState* s, int message) = nullptr;
  // The optimiser's own one-row iteration table; returns 0 or 1 on failure.
  int (*history_row)(OptimState* s) = nullptr;
  // The SingularRows report: counts, then the names of the rows left out.
  void (*singular_rows)(OptimState* s, int rank, int order, int deficiency, const char* const* names,
                        int count) = nullptr;
  // A matrix of `rows` constraint rows by the parameters, row-major
  // (`values`, rows p apart), listed under the title of message
  // `title_message`: the gradients of the active constraints or their
  // factored rows.
  void (*constraint_matrix)(OptimState* s, int title_message, const double* values, int rows) = nullptr;
};

// The host's services (messages, log, output objects): an immutable table,
// the hooks of every state that names none of its own.
const OptimHostHooks& host_optim_hooks();
// No output at all: for runs off the procedure's thread (refits), where the
// host's output services must not be called.
inline constexpr OptimHostHooks kSilentOptimHooks{};
// The hooks of a run: its state's own table (OptimState::hooks) or the host's.
const OptimHostHooks& optim_hooks(const OptimState* s);

// Convenience wrappers that do nothing without a hook.
void optim_message(const OptimState* s, int number, double a = 0, double b = 0, double c = 0);
void optim_internal_error(const OptimState* s, const char* text);
void optim_logf(const OptimState* s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void optim_vector(OptimState* s, const char* template_name, const char* object_name, int label_message,
                  const double* values, int n, const char* const* labels, const char* caption = nullptr);

}  // namespace kovdorv
