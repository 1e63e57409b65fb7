/*
 * Holds a return code that set() only raises, options and macro variables under upper-cased names,
 * and text objects that are shared by equal texts, and splits a text into lines. The return code
 * is updated with atomics and the text objects under a mutex; the options and macro variables take
 * no lock here.
 */
#include "platform/core/step_state.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kov {

int32_t ReturnCode::set(int32_t code) {
  int32_t raised = code;
  if (code < 0) {
    int32_t none = 0;
    // Succeeds only while the field is still 0, so the first negative status is the one kept.
    failed_status_.compare_exchange_strong(none, code, std::memory_order_relaxed);
    raised = kFailedStatusRc;
  }
  int32_t kept = rc_.load(std::memory_order_relaxed);
  // A failed exchange reloads kept, so a higher code from another thread wins: with 8 stored,
  // set(4) writes nothing and returns 8.
  while (kept < raised && !rc_.compare_exchange_weak(kept, raised, std::memory_order_relaxed)) {}
  return kept < raised ? raised : kept;
}

std::string SystemOptions::key(std::string_view name) {
  std::string k(name);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return k;
}

void SystemOptions::set(std::string_view spec) {
  // Only the first = splits: A=B=C stores B=C under A. A leading NO has no special meaning in this
  // form.
  auto eq = spec.find('=');
  if (eq != std::string_view::npos) {
    set(spec.substr(0, eq), std::string(spec.substr(eq + 1)));
    return;
  }
  std::string k = key(spec);
  // NODEBUG removes DEBUG, unless an option is already stored under the full name NODEBUG; a bare
  // NO is an ordinary name.
  if (k.size() > 2 && k.compare(0, 2, "NO") == 0 && options_.count(k) == 0) {
    options_.erase(k.substr(2));
    return;
  }
  set(spec, std::nullopt);
}

void SystemOptions::set(std::string_view name, std::optional<std::string> value) {
  options_[key(name)] = std::move(value);
}

bool SystemOptions::on(std::string_view name) const { return options_.count(key(name)) != 0; }

bool SystemOptions::known(std::string_view spec) {
  const auto eq = spec.find('=');
  std::string k = key(spec.substr(0, eq));
  auto read = [](const std::string& name) {
    for (const char* n : {"STIMER", "GENERIC", "DEBUG", "FORMCHAR"})
      if (name == n) return true;
    return false;
  };
  if (read(k)) return true;
  // NONAME turns NAME off.
  return eq == std::string_view::npos && k.size() > 2 && k.compare(0, 2, "NO") == 0 && read(k.substr(2));
}

// Null means that the option is absent or was set without a value; on() tells the two apart. The
// pointer refers to the stored string, so do not hold it across a set().
const std::string* SystemOptions::value(std::string_view name) const {
  auto it = options_.find(key(name));
  if (it == options_.end() || !it->second) return nullptr;
  return &*it->second;
}

std::vector<std::pair<std::string, std::optional<std::string>>> SystemOptions::all() const {
  return {options_.begin(), options_.end()};
}

void MacroVariables::set(std::string_view name, std::string value) {
  std::string k(name);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Replacing in place keeps the order in which the names were first set.
  for (auto& [n, v] : values_)
    if (n == k) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(std::move(k), std::move(value));
}

std::optional<std::string> MacroVariables::get(std::string_view name) const {
  std::string k(name);
  for (auto& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& [n, v] : values_)
    if (n == k) return v;
  return std::nullopt;
}

kovdorv::HostText* TextObjects::make(std::string text) {
  std::lock_guard lock(mutex_);
  if (auto it = by_text_.find(text); it != by_text_.end()) return it->second;
  kovdorv::HostText* t = &texts_.emplace_back(kovdorv::HostText{kMagic, std::move(text)});
  known_.insert(t);
  // The key views the stored text, not the moved-from argument, so the elements of texts_ must
  // neither move nor change.
  by_text_.emplace(std::string_view(t->text), t);
  return t;
}

std::optional<std::string_view> TextObjects::read(const kovdorv::HostText* handle) const {
  // A null handle reads as empty text; nullopt is left for unknown handles.
  if (!handle) return std::string_view();
  std::lock_guard lock(mutex_);
  // Only handles of this host are read: a stray pointer is reported, not followed.
  if (!known_.count(handle)) return std::nullopt;
  return std::string_view(handle->text);
}

std::size_t TextObjects::size() const {
  std::lock_guard lock(mutex_);
  return texts_.size();
}

// The position goes in as a line's start and comes out as the next line's start, or -1 at the end.
// For "a\r\nb", position 0 gives offset 0, length 1 and position 3; the next call gives offset 3,
// length 1 and -1.
void next_text_line(const char* text, int64_t length, int32_t* position, int32_t* offset, int32_t* line_length) {
  int64_t n = 0;
  // A negative length means that the text ends at its null character.
  if (text) n = length >= 0 ? length : static_cast<int64_t>(std::strlen(text));
  int64_t start = *position < 0 ? n : *position;
  if (start >= n) {
    *offset = static_cast<int32_t>(n);
    *line_length = 0;
    *position = -1;
    return;
  }
  int64_t end = start;
  while (end < n && text[end] != '\n' && text[end] != '\r') ++end;
  *offset = static_cast<int32_t>(start);
  *line_length = static_cast<int32_t>(end - start);
  int64_t next = end;
  // CR LF counts as one break. A break that ends the text leads to -1, so no empty last line
  // follows it.
  if (next < n) next += (text[next] == '\r' && next + 1 < n && text[next + 1] == '\n') ? 2 : 1;
  *position = next >= n ? -1 : static_cast<int32_t>(next);
}

}  // namespace kov
