/*
 * Reads and writes named options in the host's store and turns each outcome into a usable value,
 * reporting problems as messages on the way. A public function first wraps its name in a Name,
 * then goes through nv_get or nv_set, which answer "not set" when the store is missing. The
 * integer reader tries the 64-bit type and falls back to read_text and parse_integer when the
 * store reports a type status. The limit builds on that reader, and the keyword lookup on
 * read_text. Error messages pass through issue_error or put_error_line, so that the step's return
 * code follows.
 */
#include "module/host/name_value.h"

#include <cstdio>

#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "module/host/kernel_calls.h"
#include "module/host/return_codes.h"
#include "module/host/text_helpers.h"

namespace kovdorv {
namespace {

constexpr const char16_t* kDebugOption = u"OSENV.KOV_QZNR_DEBUG";
// Must match the text above: 6 units for "OSENV." and 14 for the rest.
constexpr int32_t kDebugOptionLength = 20;
constexpr const char16_t* kEmpty = u"";

// A view, not a copy: the caller's text has to outlive it.
struct Name {
  const char16_t* text;  // never null: a null name reads as empty
  int64_t length;
  bool null;
};

Name make_name(const char16_t* name, int32_t length) {
  if (name == nullptr) return {kEmpty, 0, true};
  // A positive length is taken as given, so such a name needs no terminator; otherwise the text is
  // measured up to its NUL.
  return {name, length > 0 ? length : get_wide_text_length(name), false};
}

bool debug_flag() {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->host_opt_is_set == nullptr) return false;
  return ks->host_opt_is_set(ks, kDebugOption, kDebugOptionLength) != 0;
}

bool option_is_set(const Name& n) {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->host_opt_is_set == nullptr) return false;
  return ks->host_opt_is_set(ks, n.text, static_cast<int32_t>(n.length)) != 0;
}

int32_t nv_get(const Name& n, int32_t type, void* value, int64_t* size) {
  KernelServices* ks = kernel_services;
  if (ks == nullptr || ks->qzNameValueGet == nullptr) return NV_STATUS_NOT_SET;  // no store: nothing is set
  return ks->qzNameValueGet(ks, n.text, static_cast<int32_t>(n.length), type, value, size);
}

int32_t nv_set(const Name& n, int32_t type, const void* value, int64_t size) {
  KernelServices* ks = kernel_services;
  // failure_report ignores this status, so writing without a store stays silent.
  if (ks == nullptr || ks->qzNameValueSet == nullptr) return NV_STATUS_NOT_SET;
  return ks->qzNameValueSet(ks, n.text, static_cast<int32_t>(n.length), 1, type, value, size, 0, 0);
}

// The wrappers' error lines and statuses (severity 4), each raising the
// step's return code as raise_rc_for_message says.
template <class... T>
int32_t issue_error(MessageInterface* mi, int32_t status, const T&... args) {
  // Without an interface no message appears, so the return code is left alone as well.
  if (mi == nullptr) return 0;
  const int32_t rc = issue_status_message(mi, SEVERITY_ERROR, status, args...);
  // Raised whatever the interface answered; rc goes back so that the caller can report a failed
  // write.
  raise_rc_for_message(SEVERITY_ERROR);
  return rc;
}

template <class... T>
int32_t put_error_line(MessageInterface* mi, const char16_t* format, const T&... args) {
  if (mi == nullptr) return 0;
  const int32_t rc = put_message_line(mi, SEVERITY_ERROR, format, 0, args...);
  raise_rc_for_message(SEVERITY_ERROR);
  return rc;
}

bool is_type_status(int32_t st) { return st == NV_STATUS_TYPE_A || st == NV_STATUS_TYPE_B; }

// "<service> failed for <name> in <wrapper>", then the store's status.
void failure_report(int32_t status, const char* service, const Name& n, const char* wrapper) {
  // An unset option is a normal case: it must neither fill the log nor raise the return code.
  if (status == 0 || status == NV_STATUS_NOT_SET) return;
  MessageInterface* mi = message_interface();
  if (mi == nullptr) return;
  const int32_t rc = put_error_line(mi, u"%s failed for %.*S in %hs", service, n.length, n.text, wrapper);
  issue_error(mi, status);
  // A failure to write the line is itself reported, after the store's status, so that the original
  // problem comes first.
  if (rc != 0) issue_error(mi, rc);
}

template <class... T>
void trace(const char16_t* format, const T&... args) {
  MessageInterface* mi = message_interface();
  if (mi != nullptr) put_message_line(mi, SEVERITY_TRACE, format, 0, args...);
}

// The text read shared by qznrtget and the readers that fall back to text.
int32_t read_text(const Name& n, char16_t* buffer, int32_t count) {
  const bool debug = debug_flag();
  if (count <= 0) return 0;
  buffer[0] = 0;
  if (count == 1) return 1;
  if (n.null) return 0;
  // The store counts in bytes. A count of 100 gives 198 bytes, which is 99 units, and leaves the
  // last unit for the NUL.
  const int64_t capacity = 2 * static_cast<int64_t>(count) - 2;  // room for a NUL after the longest value
  int64_t size = capacity;
  const int32_t st = nv_get(n, NV_TYPE_TEXT, buffer, &size);
  int32_t result = 0;
  if (st == 0) {
    // The size that came back is forced into 0..capacity before it becomes an index, and an odd
    // byte is dropped: 7 bytes give 3 units. The largest index is then count - 1.
    int64_t units = (size < 0 ? 0 : (size > capacity ? capacity : size)) / 2;
    buffer[units] = 0;
    result = static_cast<int32_t>(units);
  } else {
    // Whatever a failed read left in the buffer must not pass for a value.
    buffer[0] = 0;
    failure_report(st, "qzNameValueGet", n, "qznrtget");
  }
  if (debug) trace(u"%hs(%.*S)='%S'", "qznrtget", n.length, n.text, static_cast<const char16_t*>(buffer));
  return result;
}

// Integer parse over UTF-16 text; false for anything that is not an integer.
bool parse_integer(const char16_t* t, int64_t* out) {
  if (t == nullptr) return false;
  const double limit = static_cast<double>(QZNR_INTEGER_LIMIT);
  size_t i = 0;
  while (t[i] == u' ') ++i;
  bool negative = false;
  // The sign is consumed here, and a digit must follow directly: "- 5" is refused, and so is a
  // lone "+".
  if (t[i] == u'-' || t[i] == u'+') negative = t[i++] == u'-';
  if (t[i] < u'0' || t[i] > u'9') return false;
  double value = 0.0;
  bool clamped = false;
  for (; t[i] >= u'0' && t[i] <= u'9'; ++i) {
    // Seventeen nines pass the limit at the sixteenth digit. The remaining digit is skipped so the
    // value stays at 2^53, yet a letter after it still makes the text invalid.
    if (clamped) continue;  // the rest of the digits are still checked below
    value = value * 10.0 + static_cast<double>(t[i] - u'0');
    if (value > limit) {
      if (negative) return false;
      clamped = true;
      value = limit;
    }
  }
  // Only a zero fraction keeps the number an integer: "12.00" and "12." give 12, while "12.5"
  // stops at the 5 and fails the end check.
  if (t[i] == u'.') {
    ++i;
    while (t[i] == u'0') ++i;
  }
  while (t[i] == u' ') ++i;
  if (t[i] != 0) return false;
  const int64_t result = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
  // -2^53 is the marker for invalid text, so it cannot also be a value. The smallest accepted
  // integer is -9007199254740991.
  if (result == QZNR_INVALID_INTEGER) return false;
  *out = result;
  return true;
}

// The steps of qznrlget.
int64_t read_integer(const Name& n, int64_t default_value) {
  const bool debug = debug_flag();
  // Stays the default unless a read or a parse succeeds, so every failure path below can simply
  // fall through.
  int64_t result = default_value;
  if (!n.null) {
    int64_t v = 0;
    int64_t size = 8;
    const int32_t st = nv_get(n, NV_TYPE_INT64, &v, &size);
    if (st == 0) {
      result = v;
    } else if (is_type_status(st)) {
      // The store holds the option under another type, so it is read again as text. This is an
      // ordinary case, and the type status is issued only when debugging.
      char16_t text[QZNR_TEXT_UNITS];
      const int32_t len = read_text(n, text, QZNR_TEXT_UNITS);
      MessageInterface* mi = message_interface();
      if (debug && mi != nullptr) issue_error(mi, st);
      if (len > 0) {
        int64_t parsed = 0;
        if (parse_integer(text, &parsed)) {
          result = parsed;
        } else if (mi != nullptr) {
          issue_error(mi, QZNR_STATUS_BAD_INTEGER, static_cast<int64_t>(len), static_cast<const char16_t*>(text),
                      n.length, n.text, -QZNR_INTEGER_LIMIT, QZNR_INTEGER_LIMIT);
        }
      } else {
        // Reached for an empty text as well as for a failed text read; st is still the status of
        // the integer read.
        failure_report(st, "qzNameValueGet", n, "qznrlget");
      }
    } else {
      failure_report(st, "qzNameValueGet", n, "qznrlget");
    }
  }
  if (debug) trace(u"%hs(%.*S)=%lli", "qznrlget", n.length, n.text, result);
  return result;
}

}  // namespace

int32_t qznrtget(const char16_t* name, int32_t length, char16_t* buffer, int32_t count) {
  if (buffer == nullptr) return 0;
  return read_text(make_name(name, length), buffer, count);
}

int64_t qznrlget(const char16_t* name, int32_t length, int64_t default_value) {
  return read_integer(make_name(name, length), default_value);
}

double qznrdget(const char16_t* name, int32_t length, double default_value) {
  const Name n = make_name(name, length);
  const bool debug = debug_flag();
  double result = default_value;
  if (!n.null) {
    // A separate variable, so that a failed read cannot disturb the default in result.
    double v = 0.0;
    int64_t size = 8;
    const int32_t st = nv_get(n, NV_TYPE_DOUBLE, &v, &size);
    if (st == 0) {
      result = v;
    } else {
      // Unlike the integer reader there is no fallback to text: a type status is reported and the
      // default stands.
      failure_report(st, "qzNameValueGet", n, "qznrdget");
    }
  }
  if (debug) trace(u"%hs(%.*S)=%20g", "qznrdget", n.length, n.text, result);
  return result;
}

int32_t qznrlimit(const char16_t* name, int32_t length, int64_t initial) {
  const Name n = make_name(name, length);
  const bool debug = debug_flag();
  if (n.null) {
    if (debug) trace(u"%hs(%.*S)=%lli", "qznrlimit", n.length, n.text, initial);
    return static_cast<int32_t>(initial);
  }
  MessageInterface* mi = message_interface();
  // An unset option is stored as initial without being decremented. With initial 2, and a store
  // that keeps the values, successive calls return 2, 1, 0, -1 and then stay at -1.
  int64_t next = initial;
  if (option_is_set(n)) {
    // -666 is the read's answer for "no usable value", a stored -666 too.
    int64_t value = read_integer(n, -666);
    if (value == -666) {
      if (debug && mi != nullptr) {
        put_error_line(mi,
                       u"qzNameValueGet failed for %.*S in %hs. The existing value may not be a QZChar string or "
                       u"KOVLONG.",
                       n.length, n.text, "qznrlimit");
      }
      // 100 and not 99, because the decrement below still applies.
      value = 100;
    }
    next = value - 1;
    // Tested only after a decrement, so the note comes when a stored 1 becomes 0. An unset option
    // with an initial of 0 gives no note.
    if (next == 0 && mi != nullptr)
      issue_status_message(mi, SEVERITY_NOTE, QZNR_STATUS_LIMIT_REACHED, n.length, n.text);
    // A stored -1 would become -2; the floor keeps it at -1, so the count cannot run on downwards.
    if (next < -1) next = -1;
  }

  // Store the new value, as text when the store holds the option as text.
  const bool set_debug = debug_flag();
  if (set_debug) trace(u"%hs(%.*S)=%lli", "qznrlset", n.length, n.text, next);
  int32_t st = nv_set(n, NV_TYPE_INT64, &next, 8);
  // Mirrors the fallback in read_integer, so an option held as text stays text and can be parsed
  // on the next call.
  if (is_type_status(st)) {
    char16_t text[24] = {};
    int64_t units = 0;
    if (mi != nullptr && mi->host_log_vformat != nullptr) {
      format_message_text(mi, u"%lli", 0, text, 24, &units, next);
    } else {
      char narrow[24];
      // The longest 64-bit value has 20 characters with its sign, so 24 units are enough. The text
      // array starts zeroed, which supplies the terminator.
      const int w = std::snprintf(narrow, sizeof narrow, "%lld", static_cast<long long>(next));
      for (int i = 0; i < w && i < 23; ++i) text[i] = static_cast<char16_t>(narrow[i]);
      units = w < 23 ? w : 23;
    }
    // The length may come from the host's formatter, so it is bounded to the 23 units before the
    // terminator ahead of its use as a size.
    if (units < 0) units = 0;
    if (units > 23) units = 23;
    if (set_debug && mi != nullptr) {
      issue_error(mi, st);
      trace(u"%hs(%.*S)='%.*S'", "qznrlset", n.length, n.text, units, static_cast<const char16_t*>(text));
    }
    // Size in bytes without the NUL: "99" is stored as 4 bytes.
    st = nv_set(n, NV_TYPE_TEXT, text, units * 2);
  }
  if (st != 0 && st != NV_STATUS_NOT_SET) {
    failure_report(st, "qzNameValueSet", n, "qznrlset");
    if (mi != nullptr) issue_error(mi, st);
  }
  if (debug) trace(u"%hs(%.*S)=%lli", "qznrlimit", n.length, n.text, next);
  // A failed store is reported but does not change the result; the caller gets the new count
  // either way.
  return static_cast<int32_t>(next);
}

int32_t qznrlook(const char16_t* name, int32_t length, int32_t default_value, std::span<const NvKeyword> keywords) {
  const Name n = make_name(name, length);
  const bool debug = debug_flag();
  int32_t result = default_value;
  char16_t value[QZNR_TEXT_UNITS] = {};
  int64_t vlen = 0;
  if (!n.null) {
    read_text(n, value, QZNR_TEXT_UNITS);
    // Measured after trimming, so a value of blanks alone has length 0 and counts as unset: it
    // gives the default without a message.
    vlen = get_wide_trimmed_length(value, get_wide_text_length(value));
  }
  if (vlen > 0) {
    uppercase_wide(value, vlen);
    bool matched = false;
    for (const NvKeyword& k : keywords) {
      // A null keyword ends the table early, and entries after it are not looked at.
      if (k.keyword == nullptr) break;
      const int64_t klen = get_wide_text_length(k.keyword);
      // Comparing lengths first keeps a prefix from matching, "ON" against "ONE" for example, and
      // keeps the loop inside both texts.
      bool equal = klen == vlen;
      for (int64_t i = 0; equal && i < vlen; ++i) equal = value[i] == k.keyword[i];
      if (debug) {
        trace(equal ? u"%hs(%.*S) '%.*S' == '%.*S' %i" : u"%hs(%.*S) '%.*S' != '%.*S' %i", "qznrlook", n.length, n.text,
              vlen, static_cast<const char16_t*>(value), klen, k.keyword, k.value);
      }
      if (equal) {
        result = k.value;
        matched = true;
        break;
      }
    }
    MessageInterface* mi = message_interface();
    // The reset is tied to the report: without a message interface the unmatched text stays in the
    // store.
    if (!matched && mi != nullptr) {
      // Report once, then clear the option so the message does not repeat.
      const int32_t rc =
          issue_error(mi, QZNR_STATUS_BAD_KEYWORD, vlen, static_cast<const char16_t*>(value), n.length, n.text);
      const int32_t st = nv_set(n, NV_TYPE_TEXT, kEmpty, 0);
      if (st != 0 && st != NV_STATUS_NOT_SET) {
        failure_report(st, "qzNameValueSet", n, "qznrtset");
        issue_error(mi, st);
      }
      // The result of the first message was kept across the reset, so its failure is reported
      // last.
      if (rc != 0) issue_error(mi, rc);
    }
  }
  if (debug)
    trace(u"%hs(%.*S)=%i '%.*S'", "qznrlook", n.length, n.text, result, vlen, static_cast<const char16_t*>(value));
  return result;
}

void raise_rc_for_message(int32_t severity) {
  if (severity >= 3 && host_context != nullptr) host_rc_set(RC_WARNING, 0);
}

int64_t parse_wide_integer(const char16_t* text) {
  int64_t v = 0;
  // The marker is unambiguous, because parse_integer refuses a text whose value equals it. A null
  // text gives the marker too.
  return parse_integer(text, &v) ? v : QZNR_INVALID_INTEGER;
}

}  // namespace kovdorv
