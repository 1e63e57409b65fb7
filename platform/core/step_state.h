// What the host keeps about the running step and the session: the return
// code, system options, macro variables and text objects.
#pragma once

#include <atomic>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "module/abi/host_records.h"

// The host's own records behind the module's opaque handles.
namespace kovdorv {
struct HostText {
  uint64_t magic;
  std::string text;
};
struct MacroTable {
  uint64_t magic;
};
}  // namespace kovdorv

namespace kov {

// Return codes of one step. The step keeps its largest code; a negative code
// is a failed host status, which must never be hidden by a later 0 or 4, so it
// makes the step's code at least kFailedStatusRc.
inline constexpr int32_t kFailedStatusRc = 3000;
// The largest code of a step that ran: 0, or 4 after warnings.
inline constexpr int32_t kWarningRc = 4;
// The memory error: what the step needed did not fit in memory.
inline constexpr int32_t kMemoryErrorRc = 1016;

// Messages written by refit workers raise it too, so it is kept in atomics.
class ReturnCode {
 public:
  // Records `code`; returns the step's code so far.
  int32_t set(int32_t code);
  int32_t value() const { return rc_.load(std::memory_order_relaxed); }
  // The first negative host status passed, or 0.
  int32_t failed_status() const { return failed_status_.load(std::memory_order_relaxed); }
  void reset() {
    rc_.store(0, std::memory_order_relaxed);
    failed_status_.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<int32_t> rc_{0};
  std::atomic<int32_t> failed_status_{0};
};

// System options: NAME or NAME=VALUE, names compared without regard to case.
class SystemOptions {
 public:
  // "NAME" turns a flag on; "NAME=VALUE" sets a value; "NONAME" turns a flag off.
  void set(std::string_view spec);
  void set(std::string_view name, std::optional<std::string> value);
  bool on(std::string_view name) const;
  // The value, or null when the option has none.
  const std::string* value(std::string_view name) const;
  std::vector<std::pair<std::string, std::optional<std::string>>> all() const;
  // Whether `spec` (as set() takes it) names an option this system reads:
  // STIMER, GENERIC, DEBUG or FORMCHAR. Any other is kept but changes nothing.
  static bool known(std::string_view spec);
  static constexpr const char* kKnown = "STIMER, GENERIC, DEBUG and FORMCHAR";

 private:
  static std::string key(std::string_view name);
  std::map<std::string, std::optional<std::string>> options_;
};

// Macro variables set by a step, in the order first set.
class MacroVariables {
 public:
  void set(std::string_view name, std::string value);
  std::optional<std::string> get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& all() const { return values_; }
  void clear() { values_.clear(); }
  kovdorv::MacroTable* table() { return &table_; }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
  kovdorv::MacroTable table_{0x4D414352u};
};

// Text objects: immutable texts that live as long as the host. Equal texts
// share one object: the module makes its labels and names anew for every BY
// group, and a run of many groups keeps each distinct text once.
class TextObjects {
 public:
  kovdorv::HostText* make(std::string text);
  // The text of a handle; empty for null. A handle the host did not make gives
  // nullopt (the caller reports it).
  std::optional<std::string_view> read(const kovdorv::HostText* handle) const;
  std::size_t size() const;

  static constexpr uint64_t kMagic = 0x4B4F56544558544FULL;

 private:
  mutable std::mutex mutex_;
  std::deque<kovdorv::HostText> texts_;  // a deque: its elements never move
  std::unordered_set<const kovdorv::HostText*> known_;
  std::unordered_map<std::string_view, kovdorv::HostText*> by_text_;  // views of the texts held
};

// Splits a NUL-terminated text into lines, one per call (host_text_next_line).
// `position` is 0 before the first call and negative after the call that
// returned the last line. Lines end at "\n", "\r\n" or "\r".
void next_text_line(const char* text, int64_t length, int32_t* position, int32_t* offset, int32_t* line_length);

}  // namespace kov
