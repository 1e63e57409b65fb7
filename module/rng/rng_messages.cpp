/*
 * Decides whether a random-number message is shown, at which severity, and what the caller gets
 * back. A call passes the severity option, the threshold and then one of two counters, and any of
 * the last two can end it with 0. What remains is issued through the host interface and raises the
 * return code.
 */
#include "module/rng/rng_messages.h"

#include <iterator>
#include <span>

#include "module/host/kernel_calls.h"
#include "module/host/name_value.h"

namespace kovdorv {
namespace {

// The severity words of the two options. The threshold option also takes
// NO and NONE (nothing is shown); the severity option takes the rest.
constexpr NvKeyword kSeverityWords[] = {
    {u"NO", RNG_SEVERITY_NONE},          {u"NONE", RNG_SEVERITY_NONE},    {u"ERROR", RNG_SEVERITY_ERROR},
    {u"ERRORS", RNG_SEVERITY_ERROR},     {u"WARN", RNG_SEVERITY_WARNING}, {u"WARNING", RNG_SEVERITY_WARNING},
    {u"WARNINGS", RNG_SEVERITY_WARNING}, {u"NOTE", RNG_SEVERITY_NOTE},    {u"NOTES", RNG_SEVERITY_NOTE},
    {u"YES", RNG_SEVERITY_NOTE},         {u"INFO", RNG_SEVERITY_INFO},    {u"ALL", RNG_SEVERITY_ALL}};
constexpr int kNoneWords = 2;  // the leading NO and NONE

// With with_none false the span starts at ERROR, so the order of the table matters.
int32_t look_up_severity(const char16_t* option, int32_t default_value, bool with_none) {
  const std::span<const NvKeyword> words(kSeverityWords);
  return qznrlook(option, 0, default_value, with_none ? words : words.subspan(kNoneWords));
}

}  // namespace

namespace detail {

uint32_t vreport_rng_message(int32_t severity, uint32_t id, int32_t default_threshold, const HostArg* args,
                             int32_t count) {
  MessageInterface* mi = message_interface();
  if (mi == nullptr) return 0;
  if (severity < RNG_SEVERITY_NOTE) severity = look_up_severity(u"OSENV.KOV_RNG_SEVERITY", severity, false);
  // Compared before notes are lifted to NOTE: severity 1 against a threshold of 2 is dropped. NONE
  // is 9, above every other severity.
  const int32_t threshold = look_up_severity(u"OSENV.KOV_RNG_MESSAGES", default_threshold, true);
  if (severity < threshold) return 0;
  if (severity <= RNG_SEVERITY_NOTE) {
    // Reached only past the threshold, so suppressed messages do not touch the counter.
    if (qznrlimit(u"OSENV.KOV_RNG_NOTE_LIMIT", 0, 100) < 0) return 0;
    severity = RNG_SEVERITY_NOTE;
  } else if (qznrlimit(u"OSENV.KOV_RNG_ERROR_LIMIT", 0, 100) < 0) {
    return 0;
  }
  const int32_t code = vissue_status(mi, severity, static_cast<int32_t>(id), args, count);
  raise_rc_for_message(severity);
  // The failure notice bypasses threshold and counters; the first code is still returned.
  if (code != 0) {
    issue_status_message(mi, RNG_SEVERITY_ERROR, code);
    raise_rc_for_message(RNG_SEVERITY_ERROR);
  }
  return static_cast<uint32_t>(code);
}

}  // namespace detail
}  // namespace kovdorv
