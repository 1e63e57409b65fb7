/*
 * Holds the bodies of the core services and enters them into a host's service table. The module
 * calls them with C-style arguments (pointers, lengths, HostArg arrays); they turn these into
 * calls on the host's log, catalogue, options, macros, text objects and pools. None takes the host
 * as a parameter: they find it through Host::current(), so install_core has to run before the
 * first call and the host must outlive the last one. Bad requests are mostly reported with
 * internal_error and answered with a status or an empty result.
 */
#include "platform/core/install.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/core/format.h"
#include "platform/core/host.h"
#include "platform/core/large_pages.h"
#include "platform/core/service_table.h"

namespace kov {

using namespace kovdorv;

namespace {

// Does not check for null, so it may be used only once a host is current; report_unserved, which
// can run without one, asks Host::current() itself.
Host& H() { return *Host::current(); }

// Always eight digits, so 5 becomes 0x00000005; with the terminator that is 11 of the 16 bytes.
std::string hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// With a current host the call is logged and counted as an internal error; without one there is no
// log to write to, and the line goes to stderr.
void report_unserved(int32_t vector, int32_t slot, const char* name) {
  if (Host* h = Host::current())
    h->internal_error(std::string("host service ") + name + " (vector " + std::to_string(vector) + ", slot " +
                      std::to_string(slot) + ") is not served");
  else std::fprintf(stderr, "INTERNAL ERROR: host service %s (vector %d, slot %d) is not served\n", name, vector, slot);
}

// ---- vector 0 ----
int32_t msg_text_ref(int32_t catalogue, int32_t number, const char** text, int32_t* length) {
  const CatalogueEntry* e = H().catalogue().find(catalogue, static_cast<uint32_t>(number));
  if (!e)
    H().internal_error("message " + std::to_string(catalogue) + "/" + std::to_string(number) +
                       " is not in the catalogue");
  // A missing message still sets both outputs, to "" and 0, so a caller that ignores the status
  // reads a valid string. The text belongs to the catalogue and must not be freed by the caller.
  if (text) *text = e ? e->text.c_str() : "";
  if (length) *length = e ? static_cast<int32_t>(e->text.size()) : 0;
  return e ? 0 : 1;
}

// The sizes, flags and owner are accepted but have no effect; only a null output pointer is
// refused.
int32_t mem_pool_create(MemoryPool** pool, int64_t, int64_t, uint32_t, HostOwner*) {
  if (!pool) return 1;
  *pool = H().create_pool("");
  return 0;
}

// Removal is the same call as installing, with a null handler for that kind.
int32_t handler_remove(void*, int32_t kind) {
  H().set_handler(kind, nullptr);
  return 0;
}
int32_t handler_install(void*, int32_t kind, InterruptHandler handler) {
  H().set_handler(kind, handler);
  return 0;
}
// The kernel's poll service, called after every sweep step: a safe point for
// a pending interrupt.
int32_t sweep_step_done() {
  H().poll_interrupt(SafePoint::SweepStep);
  return 0;
}
double time_clock_ms() { return clock_ms(); }
int32_t text_upcase(char* text, int64_t length) {
  if (!text) return 0;
  // Changes exactly `length` bytes in place and does not stop at a terminator. The cast to
  // unsigned char is needed because std::toupper is undefined for negative values other than EOF.
  for (int64_t i = 0; i < length; ++i) text[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  return 0;
}

// ---- vector 1 ----
int32_t matherr(MathErrorRecord* r) {
  // A null record or one without a name is still reported, with "?" in place of the function.
  H().internal_error(std::string("mathematical library error in ") + (r && r->name ? r->name : "?"));
  return 0;
}
int32_t handler_release(InterruptHandler) { return 0; }
int32_t mem_compare(const void* a, const void* b, int64_t length) {
  // An empty range is equal before the pointers are looked at. Two nulls are equal too, but one
  // null gives 1 whichever side it is on, so that result says "different", not "greater".
  if (length <= 0) return 0;
  if (!a || !b) return a == b ? 0 : 1;
  int c = std::memcmp(a, b, static_cast<std::size_t>(length));
  // std::memcmp promises only the sign, so the result is brought to -1, 0 or 1.
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- vector 39: return code and step hooks ----
int32_t rc_set(int32_t code, int32_t) { return H().set_rc(code); }
int32_t register_term(TermCallback cb) {
  H().set_termination_callback(cb);
  return 0;
}
int32_t slot108(int64_t, int32_t) { return 0; }
// Handles that the module stores and never reads.
int g_step_handles[3];
void* slot116(int64_t) { return &g_step_handles[0]; }
void* slot117(int64_t) { return &g_step_handles[1]; }
void* slot119(int64_t) { return &g_step_handles[2]; }
int32_t slot132(HostOwner*, StepRecord*) { return 0; }

// ---- vector 39: memory ----
int32_t mem_shortfall() { return H().shortfall(); }
int32_t mem_pool_destroy(MemoryPool* pool) {
  // Destroying no pool counts as success.
  if (!pool) return 0;
  // The host's two standing pools are tested first, so destroy_pool is never tried on them; it
  // then refuses pools it does not know.
  if (pool == H().main_pool() || pool == H().second_pool() || !H().destroy_pool(pool)) {
    H().internal_error("host_mem_pool_destroy was given a pool that host_mem_pool_create did not make");
    return 1;
  }
  return 0;
}
// Writes the log line only; the amount that mem_shortfall returns is not changed here.
int32_t mem_report_shortfall(int32_t amount) {
  H().log().write(LogKind::Error, "Not enough memory: " + std::to_string(amount) + " bytes could not be obtained.");
  return 0;
}

// Large blocks are mapped on their own in whole 2 MB pages (large_pages.h).
void* mem_large_get(int64_t bytes) {
  // A negative count has to stop here: cast to size_t it would become an enormous request.
  if (bytes <= 0) return nullptr;
  try {
    return map_huge_pages(static_cast<std::size_t>(bytes));
  } catch (const std::bad_alloc&) {
    // The failure becomes a null result, so no exception leaves the service.
    return nullptr;
  }
}
// The count must be the one given to mem_large_get, because the mapped length is worked out from
// it again: 3 MB was mapped as 4 MB and is unmapped as 4 MB.
int32_t mem_large_put(void* block, int64_t bytes) {
  if (bytes > 0) unmap_huge_pages(block, static_cast<std::size_t>(bytes));
  return 0;
}

// ---- vector 39: messages ----
int32_t msg_put(int32_t catalogue, int32_t number, const HostArg* args, int32_t count) {
  H().issue(catalogue, number, args, count);
  return 0;
}
int32_t msg_put2(int32_t catalogue, int32_t number, const HostArg* args, int32_t count) {
  std::string text;
  H().message_text(catalogue, number, args, count, &text);
  // The text goes to the listing, not the log, and false leaves the line open for what the caller
  // adds.
  H().log().listing(text, false);
  return 0;
}
int32_t msg_text(char* buffer, int32_t size, int32_t catalogue, int32_t number, const HostArg* args, int32_t count) {
  std::string text;
  H().message_text(catalogue, number, args, count, &text);
  // The message is formed before this test, so a call without room still goes through the
  // catalogue and the formatting.
  if (!buffer || size <= 0) return 0;
  // At most `size` bytes and no terminator: callers terminate at the length.
  auto n = static_cast<int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  return n;
}
int32_t msg_report_status(int64_t, int32_t status) {
  // Unsigned, so that the shift brings in no sign bits. The low 11 bits are the code and the next
  // 11 the facility: 0x8C7FE8C9 gives code 201 and facility 2045.
  auto s = static_cast<uint32_t>(status);
  std::string text = "Host status " + hex32(s) + " (facility " + std::to_string((s >> 11) & 0x7FF) + ", code " +
                     std::to_string(s & 0x7FF) + ")";
  // A status the catalogue knows gets its text after a colon; for others the sentence just ends.
  if (const CatalogueEntry* e = H().catalogue().find_status(s)) text += ": " + e->text;
  else text += ".";
  H().log().write(LogKind::Error, text);
  return 0;
}

// ---- vector 39: options ----
int32_t opt_get(const char* name, int64_t* value) {
  // A null name counts as an option that is off. The value and the result always agree, so a
  // caller may use either.
  bool on = name && H().options().on(name);
  if (value) *value = on ? 1 : 0;
  return on ? 1 : 0;
}
// The pointer leads into the host's own option string: the caller must not free it, nor rely on it
// after the option changes. Not set gives null and status 1.
const char* opt_get_str(const char* name, int32_t* status) {
  const std::string* v = name ? H().options().value(name) : nullptr;
  if (status) *status = v ? 0 : 1;
  return v ? v->c_str() : nullptr;
}

// ---- vector 39: diagnostic lines ----
int32_t log_note(const char* format, const HostArg* args, int32_t count) {
  // An empty text is still written as a line here, unlike in log_printf below, which drops it.
  H().log().write(LogKind::Plain, H().format("host_log_note", format ? format : "", args, count));
  return 0;
}
int32_t log_printf(const char* format, const HostArg* args, int32_t count) {
  std::string text = H().format("host_log_printf", format ? format : "", args, count);
  if (!text.empty()) H().log().write(LogKind::Info, text);
  return 0;
}
// The size counts the terminator, so size 6 holds 5 characters. The result is the number stored,
// not the length the full text would have had, so it cannot show that the text was cut.
int32_t snprintf_(char* buffer, int64_t size, const char* format, const HostArg* args, int32_t count) {
  std::string text = H().format("host_snprintf", format ? format : "", args, count);
  if (!buffer || size <= 0) return 0;
  auto n = static_cast<int64_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(n));
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

// ---- vector 40 / 49: macro variables ----
MacroTable* macro_scope(HostOwner*) { return H().macros().table(); }
int32_t macro_set(MacroTable* table, const char* name, int32_t length, double value, int32_t, int32_t) {
  // There is one macro table, and any other pointer is refused by comparison alone. The last two
  // parameters have no effect.
  if (table != H().macros().table() || !name || length <= 0) {
    H().internal_error("host_macro_set was given an unknown macro table or an empty name");
    return 1;
  }
  std::string text;
  // The limit is 2^53, below which a double holds every whole number exactly. NaN fails the first
  // test and infinity the second, so both take the general format, as do fractions and larger
  // numbers.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // A whole number (a seed) is written with all its digits, never in E
    // notation: 1000000000, not 1e+09.
    char digits[32];
    // Negative zero compares equal to 0.0 and is replaced by it, or the text would be "-0". At
    // most 16 digits and a sign fit the buffer easily.
    std::snprintf(digits, sizeof digits, "%.0f", value == 0.0 ? 0.0 : value);
    text = digits;
  } else {
    const HostArg arg = HostArg::of_double(value);
    format_host("%.89g", &arg, 1, &text);
  }
  // The name is taken by its length and needs no terminator.
  H().macros().set(std::string_view(name, static_cast<std::size_t>(length)), text);
  return 0;
}

// ---- vectors 164, 206, 289 ----
double time_now() { return steady_seconds(); }
// Drops the fraction and keeps 31 bits, so the result is never negative; it starts again from 0
// after 2^31 seconds. The step through int64_t keeps the narrowing from overflowing.
int32_t time_seconds() { return static_cast<int32_t>(static_cast<int64_t>(steady_seconds()) & 0x7FFFFFFF); }
int32_t internal_error(const char* format, const HostArg* args, int32_t count) {
  std::string text = H().format("host_internal_error", format ? format : "", args, count);
  H().internal_error(text);
  return 0;
}
int32_t text_next_line(int32_t, const char* text, int64_t length, int64_t, int32_t* position, int32_t* offset,
                       int32_t* line_length, int32_t* extra) {
  // The three outputs that describe the line are required; `extra` may be null and is otherwise
  // set to 0.
  if (!position || !offset || !line_length) return 1;
  next_text_line(text, length, position, offset, line_length);
  if (extra) *extra = 0;
  return 0;
}

// ---- vector 329: text objects ----
TextObject text_msg(int32_t catalogue, int32_t number) {
  const CatalogueEntry* e = H().catalogue().find(catalogue, static_cast<uint32_t>(number));
  if (!e) {
    H().internal_error("message " + std::to_string(catalogue) + "/" + std::to_string(number) +
                       " is not in the catalogue");
    // The caller gets an empty text object, not a null one, so the result can be used like any
    // other.
    return H().texts().make("");
  }
  // A text with directives but no arguments is shown as written.
  std::vector<ArgKind> kinds;
  std::string err, out;
  // The text is formatted only if its directives can be read, none wants an argument and the
  // formatting succeeds. If any of these fails, the catalogue's text is used unchanged.
  if (directive_kinds(e->text, &kinds, &err) && kinds.empty() && format_host(e->text, nullptr, 0, &out))
    return H().texts().make(out);
  return H().texts().make(e->text);
}
TextObject text_msg_fmt(int32_t catalogue, int32_t number, const HostArg* args, int32_t count) {
  std::string text;
  H().message_text(catalogue, number, args, count, &text);
  return H().texts().make(std::move(text));
}
TextObject text_new(const char* text, int64_t length) {
  if (!text) return H().texts().make("");
  // A negative length means that the text ends at its terminator; otherwise exactly that many
  // bytes are copied, and the caller must have them.
  if (length < 0) return H().texts().make(text);
  return H().texts().make(std::string(text, static_cast<std::size_t>(length)));
}
// The format follows the same length rule, and a null format counts as an empty one.
TextObject text_printf(const char* format, int64_t format_length, const HostArg* args, int32_t count) {
  std::string f;
  if (format)
    f = format_length < 0 ? std::string(format) : std::string(format, static_cast<std::size_t>(format_length));
  return H().texts().make(H().format("host_text_printf", f, args, count));
}
int32_t text_slot49() {
  H().internal_error("host_text_v329_slot49 is not part of this host");
  return 1;
}

}  // namespace

// Installing a second host makes that one current, and from then on these functions act on it,
// whichever table they are called through.
void install_core(Host& host) {
  Host::set_current(&host);
  set_not_served_reporter(&report_unserved);
  // A function above takes effect only through its line here; a slot left out is answered by the
  // reporter set just before.
  ServiceTable& t = host.services();
  t.serve<KOV_SVC_host_msg_text_ref>(&msg_text_ref);
  t.serve<KOV_SVC_host_mem_pool_create>(&mem_pool_create);
  t.serve<KOV_SVC_host_handler_remove>(&handler_remove);
  t.serve<KOV_SVC_host_handler_install>(&handler_install);
  t.serve<KOV_SVC_host_sweep_step_done>(&sweep_step_done);
  t.serve<KOV_SVC_host_time_clock_ms>(&time_clock_ms);
  t.serve<KOV_SVC_host_text_upcase>(&text_upcase);
  t.serve<KOV_SVC_host_matherr>(&matherr);
  t.serve<KOV_SVC_host_handler_release>(&handler_release);
  t.serve<KOV_SVC_host_mem_compare>(&mem_compare);
  t.serve<KOV_SVC_host_rc_set>(&rc_set);
  t.serve<KOV_SVC_host_handler_register_term>(&register_term);
  t.serve<KOV_SVC_host_kernel_v39_slot108>(&slot108);
  t.serve<KOV_SVC_host_kernel_v39_slot116>(&slot116);
  t.serve<KOV_SVC_host_kernel_v39_slot117>(&slot117);
  t.serve<KOV_SVC_host_kernel_v39_slot119>(&slot119);
  t.serve<KOV_SVC_host_kernel_v39_slot132>(&slot132);
  t.serve<KOV_SVC_host_mem_large_get>(&mem_large_get);
  t.serve<KOV_SVC_host_mem_large_put>(&mem_large_put);
  t.serve<KOV_SVC_host_mem_shortfall>(&mem_shortfall);
  t.serve<KOV_SVC_host_mem_pool_destroy>(&mem_pool_destroy);
  t.serve<KOV_SVC_host_mem_report_shortfall>(&mem_report_shortfall);
  t.serve<KOV_SVC_host_msg_put>(&msg_put);
  // Library messages share the body of msg_put: only the slot differs.
  t.serve<KOV_SVC_host_msg_put_lib>(&msg_put);
  t.serve<KOV_SVC_host_msg_put2>(&msg_put2);
  t.serve<KOV_SVC_host_msg_text>(&msg_text);
  t.serve<KOV_SVC_host_msg_report_status>(&msg_report_status);
  t.serve<KOV_SVC_host_opt_get>(&opt_get);
  t.serve<KOV_SVC_host_opt_get_str>(&opt_get_str);
  t.serve<KOV_SVC_host_log_note>(&log_note);
  t.serve<KOV_SVC_host_log_printf>(&log_printf);
  t.serve<KOV_SVC_host_snprintf>(&snprintf_);
  t.serve<KOV_SVC_host_parse_macro_scope>(&macro_scope);
  t.serve<KOV_SVC_host_macro_set>(&macro_set);
  t.serve<KOV_SVC_host_time_now>(&time_now);
  t.serve<KOV_SVC_host_time_seconds>(&time_seconds);
  t.serve<KOV_SVC_host_internal_error>(&internal_error);
  t.serve<KOV_SVC_host_text_next_line>(&text_next_line);
  t.serve<KOV_SVC_host_text_msg>(&text_msg);
  t.serve<KOV_SVC_host_text_msg_fmt>(&text_msg_fmt);
  t.serve<KOV_SVC_host_text_new>(&text_new);
  t.serve<KOV_SVC_host_text_printf>(&text_printf);
  t.serve<KOV_SVC_host_text_v329_slot49>(&text_slot49);
}

}  // namespace kov
