#include "module/rng/rng_messages.h"

#include "module/host/kernel_calls.h"
#include "module/host/name_value.h"

namespace kovdorv {
namespace detail {

uint32_t vreport_rng_message(int32_t severity, uint32_t id, int32_t default_threshold, const HostArg* args,
                             int32_t count) {
  MessageInterface* mi = message_interface();
  if (mi == nullptr) return 0;
  if (severity < RNG_SEVERITY_NOTE) {
    severity = qznrlook(u"OSENV.KOV_RNG_SEVERITY", 0, severity,
                        {{u"ERROR", 4},
                         {u"ERRORS", 4},
                         {u"WARN", 3},
                         {u"WARNING", 3},
                         {u"WARNINGS", 3},
                         {u"NOTE", 2},
                         {u"NOTES", 2},
                         {u"YES", 2},
                         {u"INFO", 1},
                         {u"ALL", 0}});
  }
  const int32_t threshold = qznrlook(u"OSENV.KOV_RNG_MESSAGES", 0, default_threshold,
                                     {{u"NO", 9},
                                      {u"NONE", 9},
                                      {u"ERROR", 4},
                                      {u"ERRORS", 4},
                                      {u"WARN", 3},
                                      {u"WARNING", 3},
                                      {u"WARNINGS", 3},
                                      {u"NOTE", 2},
                                      {u"NOTES", 2},
                                      {u"YES", 2},
                                      {u"INFO", 1},
                                      {u"ALL", 0}});
  if (severity < threshold) return 0;
  if (severity <= RNG_SEVERITY_NOTE) {
    if (qznrlimit(u"OSENV.KOV_RNG_NOTE_LIMIT", 0, 100) < 0) return 0;
    severity = RNG_SEVERITY_NOTE;
  } else if (qznrlimit(u"OSENV.KOV_RNG_ERROR_LIMIT", 0, 100) < 0) {
    return 0;
  }
  const int32_t code = vissue_status(mi, severity, static_cast<int32_t>(id), args, count);
  if (code != 0) issue_status_message(mi, RNG_SEVERITY_ERROR, code);
  return static_cast<uint32_t>(code);
}

}  // namespace detail
}  // namespace kovdorv
