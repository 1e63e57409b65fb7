// The name-value option store: typed values under UTF-16 names.
//
// Names compare without regard to ASCII case. "OSENV.X" reads the environment
// variable X as text unless the store holds a value of its own under that name;
// "host.cpucount" is the processor count (or the --threads value) as a 64-bit
// integer. Values given on the command line (--nv NAME=VALUE) are texts; a
// text that spells a number (blanks around it allowed) is also read as that
// number when asked for as a double, and as a 64-bit integer when it is
// whole digits, so "--nv qzbug.RNGSEED=42" is the number 42 to a numeric read.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov {

enum class NvType : int32_t { Double = 2, Int64 = 3, Text = 4 };

inline constexpr uint32_t kNvOk = 0;
inline constexpr uint32_t kNvNotSet = 0x803FC26A;
inline constexpr uint32_t kNvOtherType = 0x803FC009;
inline constexpr uint32_t kNvBadRequest = 0x803FC00A;  // null buffer, short buffer, unknown type

class NameValueStore {
 public:
  NameValueStore();

  // get: `capacity` bytes at `buffer`; on success `stored` is the byte count
  // written. A text longer than the capacity is cut to the capacity (whole
  // UTF-16 units) and still succeeds.
  uint32_t get(std::u16string_view name, int32_t type, void* buffer, uint64_t capacity, uint64_t* stored) const;
  uint32_t set(std::u16string_view name, int32_t type, const void* value, uint64_t size);
  bool is_set(std::u16string_view name) const;

  // Conveniences for the platform and tests (8-bit names and values).
  void set_text(std::string_view name, std::string_view value);
  // The text under `name` is read from `*text` when asked for, not copied
  // now: a long text (a step's) costs nothing until a reader wants it. The
  // owner keeps `*text` alive while the name holds it.
  void set_text_of(std::string_view name, const std::string* text);
  void set_int(std::string_view name, int64_t value);
  void set_double(std::string_view name, double value);
  void erase(std::string_view name);
  std::optional<std::string> get_text(std::string_view name) const;

  // Processor count reported as host.cpucount: served_processors(n), the
  // --threads value when above 0, else the machine's (platform/core/processors.h).
  void set_cpu_count(int64_t n);
  int64_t cpu_count() const { return cpu_count_; }

 private:
  struct Value {
    NvType type;
    std::vector<unsigned char> bytes;   // double, int64, or UTF-16 units
    const std::string* held = nullptr;  // set_text_of: the UTF-8 text the units are made from when read
  };
  std::optional<Value> lookup(std::u16string_view name) const;
  static Value text_value(std::string_view utf8);
  static std::u16string key(std::u16string_view name);

  mutable std::mutex mutex_;
  std::map<std::u16string, Value> values_;
  int64_t cpu_count_;
};

// UTF-8 / UTF-16 conversions used across the host (invalid input becomes U+FFFD).
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace kov
