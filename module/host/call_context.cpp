#include "module/host/call_context.h"

#include <cstring>
#include <new>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/host/kernel_calls.h"
#include "module/host/text_helpers.h"

namespace kovdorv {
namespace {

constexpr int64_t kStackBufferSize = 200;

void upcase(char* text, int64_t n) {
  const HostContext* c = host_context;
  if (c->text_handling != nullptr && c->text_handling->use_host_upcase != 0) {
    host_text_upcase(text, n);
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (c->upcase_table != nullptr) {
      text[i] = static_cast<char>(c->upcase_table[b]);
    } else if (b >= 'a' && b <= 'z') {
      text[i] = static_cast<char>(b - 32);
    }
  }
}

// Sets the tracing flags from DEBUG=. Returns false when the copy of a long
// value could not be had: the host has said which request failed, and the
// step ends with its memory error as for the call record itself.
bool set_trace_flags(CallRecord* call) {
  int32_t status = 0;
  const char* value = host_opt_get_str("DEBUG", &status);
  if (value == nullptr) return true;
  const int64_t n = get_text_length(value);
  if (n == 0 || is_all_char(' ', value, n)) return true;

  char stack_buffer[kStackBufferSize];
  char* buffer = stack_buffer;
  MemoryPool* pool = second_pool();
  if (n > kStackBufferSize) {
    buffer = static_cast<char*>(host_mem_alloc(pool, n, MEM_ZEROED));
    if (buffer == nullptr) return false;
  }
  std::memcpy(buffer, value, static_cast<size_t>(n));
  upcase(buffer, n);
  // The copy carries its length and has no NUL: the searches are bounded by n.
  call->syntax_trace = find_substring(buffer, n, "SYN", 3) >= 0 ? 1 : 0;
  call->semantics_trace = find_substring(buffer, n, "SEM", 3) >= 0 ? 1 : 0;
  if (buffer != stack_buffer) host_mem_free(pool, buffer, MEM_FREE_SECOND, MEM_FREE_KIND);
  return true;
}

}  // namespace

int32_t init_call_context() {
  HostSession* session = current_session();
  StepRecord* step = session != nullptr ? session->step : nullptr;
  if (step == nullptr) {
    host_internal_error("init_call_context: the host gave no session for the procedure step");
    return RC_SETUP_FAILED;
  }
  void* memory = host_mem_alloc(second_pool(), static_cast<int64_t>(sizeof(CallRecord)), MEM_ZEROED);
  // The host has said which request failed: the step's memory error is
  // the caller's to report.
  if (memory == nullptr) return RC_NO_MEMORY;
  CallRecord* call = new (memory) CallRecord{};
  step->call_record = call;

  HostOwner* owner = session->owner;
  host_kernel_v39_slot132(owner, step);
  host_list_layout(owner, &call->layout_slot);
  call->handle_119 = host_kernel_v39_slot119(0);
  call->handle_116 = host_kernel_v39_slot116(0);
  call->handle_117 = host_kernel_v39_slot117(0);
  host_kernel_v39_slot108(0, -2);
  if (!set_trace_flags(call)) return RC_NO_MEMORY;
  return 0;
}

CallRecord* call_record() {
  StepRecord* step = step_record();
  return step != nullptr ? step->call_record : nullptr;
}

}  // namespace kovdorv
