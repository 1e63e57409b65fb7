// Calls into the host's kernel-service table: clock, system and processor
// queries, the message interface (formatting, lines, status reports), wide-text
// formatting, extension loading and the raise service. Every wrapper copes
// with a missing table or entry: messages are then not written, queries fail,
// and extensions are not loaded.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "module/abi/host_arg.h"
#include "module/abi/host_globals.h"
#include "module/abi/host_records.h"
#include "module/host/return_codes.h"

namespace kovdorv {

// The message interface, fetched afresh at each use; null when absent.
inline MessageInterface* message_interface() {
  KernelServices* ks = kernel_services;
  return ks != nullptr ? ks->messages : nullptr;
}

// Clock reading: first minus second double of the clock query; 0 when the query fails.
double query_host_clock();
// System record (seed material); nonzero when the query is not available.
int32_t query_host_info(HostSystemRecord* record);
// Processor record; nonzero when the query is not available.
int32_t query_cpu_info(HostCpuRecord* record);
// True when the processor-feature block says the hardware random-number instruction exists.
bool host_cpu_has_rdrand();

namespace detail {
int32_t vformat_message(MessageInterface* mi, const char16_t* format, char16_t* buffer, int64_t capacity,
                        int64_t* length, const HostArg* args, int32_t count);
int32_t vput_message(MessageInterface* mi, int32_t severity, const char16_t* format, const HostArg* args,
                     int32_t count);
int32_t vissue_status(MessageInterface* mi, int32_t severity, int32_t code, const HostArg* args, int32_t count);
int32_t vformat_wide(HostOwner* owner, const char16_t* format, int64_t format_length, char16_t* buffer,
                     int64_t capacity, int64_t* length, const HostArg* args, int32_t count);
}  // namespace detail

// Formats a UTF-16 text with the host's directives into buffer (capacity in
// units); the length in units goes to *length. Nothing happens without an interface.
template <class... T>
void format_message_text(MessageInterface* mi, const char16_t* format, int64_t zero, char16_t* buffer, int64_t capacity,
                         int64_t* length, const T&... args) {
  (void)zero;
  const auto packed = pack_host_args(args...);
  detail::vformat_message(mi, format, buffer, capacity, length, packed.data(), static_cast<int32_t>(packed.size()));
}

// Writes one line at a severity (SEVERITY_*); 0, or the interface's nonzero code.
template <class... T>
int32_t put_message_line(MessageInterface* mi, int32_t severity, const char16_t* format, int64_t zero,
                         const T&... args) {
  (void)zero;
  const auto packed = pack_host_args(args...);
  return detail::vput_message(mi, severity, format, packed.data(), static_cast<int32_t>(packed.size()));
}

// Issues the message that belongs to a status or message code; 0, or a nonzero code.
template <class... T>
int32_t issue_status_message(MessageInterface* mi, int32_t severity, int32_t code, const T&... args) {
  const auto packed = pack_host_args(args...);
  return detail::vissue_status(mi, severity, code, packed.data(), static_cast<int32_t>(packed.size()));
}

// Formats through the kernel's own formatter, with the owner's kernel
// services when an owner is given, else the module's. Returns the status.
template <class... T>
int32_t format_wide_text(HostOwner* owner, const char16_t* format, int64_t format_length, char16_t* buffer,
                         int64_t capacity, int64_t* length, const T&... args) {
  const auto packed = pack_host_args(args...);
  return detail::vformat_wide(owner, format, format_length, buffer, capacity, length, packed.data(),
                              static_cast<int32_t>(packed.size()));
}

// Extension names, in the order the procedure loads them.
inline constexpr const char16_t* EXT_REFIT_ENGINE = u"qzmarn";
inline constexpr const char16_t* EXT_RECORD_STORE = u"qzoul";
inline constexpr const char16_t* EXT_NLP_SOLVER = u"qzhept";
inline constexpr const char16_t* EXT_BOOT_STATS = u"qzvirdo";
inline constexpr const char16_t* EXT_TABLE_LIBRARY = u"qzelm";
inline constexpr const char16_t* EXT_THREAD_POOL = u"qzfent";

// Loads one extension by name; null when the table, its loader or the
// extension is missing.
HostExtension* load_extension(const char16_t* name);
// Releases a loaded extension and clears the handle; a null handle is skipped.
void release_extension(HostExtension*& handle);

// One extension a step needs: the name and the handle it goes into.
struct ExtensionSlot {
  const char16_t* name;
  HostExtension** handle;
};
// Loads the listed extensions in order. The first that cannot be loaded
// stops the loading (later ones stay null) and sets return code 1012; the
// result is then 1012 and the caller must end its start-up there rather than
// go on with a null handle. 0 when all were loaded.
int32_t load_extensions(std::initializer_list<ExtensionSlot> slots);
// Releases the handles in the given order, skipping null ones.
void release_extensions(std::initializer_list<HostExtension**> handles);

// Hands a structured exception to the host's raise service; false when there
// is none (the caller's continuation value then stands).
bool raise_host_exception(uint32_t code, uint32_t flags, uint32_t count, const uint64_t* args, uint64_t tag);

}  // namespace kovdorv
