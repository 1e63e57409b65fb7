/*
 * Turns each request to the host into one guarded call through the kernel_services table. The
 * table pointer is read again on every call and checked together with the entry, so a missing
 * service becomes a fixed fallback result. The variadic templates of the header pack their
 * arguments and end in the detail functions here, which hand the packed array on unchanged.
 * Extension loading and release for a whole list go through the single-extension functions.
 */
#include "module/host/kernel_calls.h"

#include "module/abi/host_services.h"
#include "module/host/text_helpers.h"

namespace kovdorv {

// The result is a difference, for example 10.5 - 0.25 = 10.25. A failed query also gives 0.0, so
// callers cannot tell it from a reading equal to its origin.
double query_host_clock() {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->host_kernel_query == nullptr) return 0.0;
  HostClockPair pair;
  if (ks->host_kernel_query(static_cast<int64_t>(sizeof pair), &pair, QUERY_CLOCK) != 0) return 0.0;
  return pair.reading - pair.origin;
}

int32_t query_host_info(HostSystemRecord* record) {
  KernelServices* ks = kernel_services;
  if (record == nullptr || ks == nullptr || ks->host_kernel_query == nullptr) return STATUS_NOT_SERVED;
  // The record is passed with its full size: its sixth word is what callers read.
  return ks->host_kernel_query(static_cast<int64_t>(sizeof *record), record, QUERY_SYSTEM);
}

int32_t query_cpu_info(HostCpuRecord* record) {
  KernelServices* ks = kernel_services;
  if (record == nullptr || ks == nullptr || ks->host_kernel_query == nullptr) return STATUS_NOT_SERVED;
  return ks->host_kernel_query(static_cast<int64_t>(sizeof *record), record, QUERY_CPU);
}

bool host_cpu_has_rdrand() {
  HostCpuRecord record;
  // Both the query and the block it points to carry a status; unless both are zero the answer is
  // no.
  if (query_cpu_info(&record) != 0 || record.features == nullptr) return false;
  return record.features->status == 0 && record.features->has_rdrand != 0;
}

namespace detail {

int32_t vformat_message(MessageInterface* mi, const char16_t* format, char16_t* buffer, int64_t capacity,
                        int64_t* length, const HostArg* args, int32_t count) {
  if (mi == nullptr || mi->host_log_vformat == nullptr) {
    // format_message_text drops the status, so its caller sees the failure only through these
    // outputs: length 0 and an empty text.
    if (length != nullptr) *length = 0;
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return STATUS_NOT_SERVED;
  }
  return mi->host_log_vformat(mi, format, 0, buffer, capacity, length, args, count);
}

int32_t vput_message(MessageInterface* mi, int32_t severity, const char16_t* format, const HostArg* args,
                     int32_t count) {
  if (mi == nullptr || mi->host_log_vprint == nullptr) return 0;  // no interface: nothing is written
  return mi->host_log_vprint(mi, severity, format, 0, args, count);
}

int32_t vissue_status(MessageInterface* mi, int32_t severity, int32_t code, const HostArg* args, int32_t count) {
  if (mi == nullptr || mi->host_log_vreport == nullptr) return 0;
  return mi->host_log_vreport(mi, severity, code, args, count);
}

int32_t vformat_wide(HostOwner* owner, const char16_t* format, int64_t format_length, char16_t* buffer,
                     int64_t capacity, int64_t* length, const HostArg* args, int32_t count) {
  // The fallback covers a missing owner or an owner without a table. An owner's table that lacks
  // the formatter is not replaced by the module's; the call then fails.
  KernelServices* ks = (owner != nullptr && owner->services != nullptr) ? owner->services : kernel_services;
  if (ks == nullptr || ks->host_kernel_vformat == nullptr) {
    if (length != nullptr) *length = 0;
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    return STATUS_NOT_SERVED;
  }
  const WideFormatRecord record{owner, 0};
  return ks->host_kernel_vformat(ks, &record, format, format_length, buffer, capacity, length, 0, args, count);
}

}  // namespace detail

HostExtension* load_extension(const char16_t* name) {
  KernelServices* ks = kernel_services;
  if (name == nullptr || ks == nullptr || ks->qzExtensionLoad == nullptr) return nullptr;
  return ks->qzExtensionLoad(ks, name, static_cast<int32_t>(get_wide_text_length(name)), 0);
}

void release_extension(HostExtension*& handle) {
  HostExtension* h = handle;
  // Cleared before the host is called, so a second release through the same handle does nothing.
  handle = nullptr;
  if (h != nullptr && h->release != nullptr) h->release(h);
}

int32_t load_extensions(std::initializer_list<ExtensionSlot> slots) {
  for (const ExtensionSlot& s : slots) {
    if (s.handle == nullptr) continue;
    *s.handle = load_extension(s.name);
    // Extensions loaded earlier in the list stay loaded, and the caller releases them. Later slots
    // are not written, so they are null only if the caller set them so.
    if (*s.handle == nullptr) {
      host_rc_set(RC_SETUP_FAILED, 0);
      return RC_SETUP_FAILED;
    }
  }
  return 0;
}

void release_extensions(std::initializer_list<HostExtension**> handles) {
  for (HostExtension** h : handles) {
    if (h != nullptr) release_extension(*h);
  }
}

bool raise_host_exception(uint32_t code, uint32_t flags, uint32_t count, const uint64_t* args, uint64_t tag) {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->raise == nullptr || ks->raise->host_kernel_raise == nullptr) return false;
  ks->raise->host_kernel_raise(code, flags, count, args, tag);
  return true;
}

}  // namespace kovdorv
