/*
 * Keeps typed values under names that ignore ASCII case, and answers reads from three sources in
 * turn: the stored map, the built-in processor count, then environment variables behind a prefix.
 * The reading methods share lookup, so a stored value hides the built-in or environment one of the
 * same name. Numbers are held as 8 raw bytes and texts as UTF-16 bytes without terminator; the
 * methods that take UTF-8 convert on the way in and out. The mutex guards the map, and lookup
 * hands out copies, so a result stays valid after the lock is released.
 */
#include "platform/core/nv_store.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/core/processors.h"

namespace kov {

// Malformed input does not fail: a byte that cannot start or complete a sequence becomes U+FFFD.
// The reserve suffices, as no sequence yields more UTF-16 units than it has bytes.
std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    int extra;
    if (c < 0x80) {
      cp = c;
      extra = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      extra = 3;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      // The bounds test comes first, so a sequence cut off at the end of the text is refused
      // without reading past it.
      if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 over 0x82 to 0x20AC, the euro
      // sign.
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (!ok) {
      out.push_back(u'\uFFFD');
      // Skips the lead byte alone, so what follows is decoded afresh: E2 41 gives U+FFFD and then
      // "A".
      ++i;
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits give D83D and lower
      // ten bits DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      // A surrogate without its partner has no UTF-8 form, so the replacement character is written
      // in its place.
      cp = 0xFFFD;
    }
    if (cp < 0x80) out.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

namespace {
constexpr std::u16string_view kEnvPrefix = u"OSENV.";
constexpr std::u16string_view kCpuCount = u"HOST.CPUCOUNT";
}  // namespace

NameValueStore::NameValueStore() : cpu_count_(machine_processors()) {}

// Folds a to z and nothing else, whatever the locale; other letters must match exactly. Every
// access to the map has to go through this form.
std::u16string NameValueStore::key(std::u16string_view name) {
  std::u16string k(name);
  for (auto& c : k)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return k;
}

std::optional<NameValueStore::Value> NameValueStore::lookup(std::u16string_view name) const {
  std::u16string k = key(name);
  {
    std::lock_guard lock(mutex_);
    auto it = values_.find(k);
    // A held text is converted at each read, so the result shows what the string contains now.
    if (it != values_.end() && it->second.held != nullptr) return text_value(*it->second.held);
    if (it != values_.end()) return it->second;
  }
  if (k == kCpuCount) {
    Value v{NvType::Int64, std::vector<unsigned char>(8)};
    std::memcpy(v.bytes.data(), &cpu_count_, 8);
    return v;
  }
  // The prefix matches in any case, but a name that is just the prefix names no variable and is
  // not set.
  if (k.size() > kEnvPrefix.size() && k.compare(0, kEnvPrefix.size(), kEnvPrefix) == 0) {
    // The variable's own spelling: environment names are case-sensitive.
    std::string var = utf16_to_utf8(name.substr(kEnvPrefix.size()));
    const char* env = std::getenv(var.c_str());
    if (!env) return std::nullopt;
    // A variable that is set but empty gives a text of zero bytes, which differs from nullopt.
    return text_value(env);
  }
  return std::nullopt;
}

NameValueStore::Value NameValueStore::text_value(std::string_view utf8) {
  const std::u16string text = utf8_to_utf16(utf8);
  Value v{NvType::Text, std::vector<unsigned char>(text.size() * 2)};
  if (!text.empty()) std::memcpy(v.bytes.data(), text.data(), text.size() * 2);
  return v;
}

namespace {

// The number a text option spells: blanks around it, an optional sign, digits
// with an optional decimal point, an optional exponent. Nothing else (no
// "inf", "nan", hexadecimal or trailing text); the value must be finite.
std::optional<double> number_in_text(std::u16string_view text, bool* whole_digits) {
  std::string s;
  for (char16_t c : text) {
    // Refused before the narrowing cast, which would turn U+0131 into 0x31, the digit 1.
    if (c > 0x7F) return std::nullopt;
    s.push_back(static_cast<char>(c));
  }
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return std::nullopt;
  s = s.substr(first, s.find_last_not_of(' ') - first + 1);
  std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  std::size_t digits = 0;
  bool point = false, exponent = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && !point && !exponent) {
      point = true;
    } else if ((c == 'e' || c == 'E') && digits > 0 && !exponent) {
      exponent = true;
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) ++i;
      // An exponent needs something after it: "1e" and "1e+" are refused here.
      if (i + 1 >= s.size()) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Also refuses what overflows a double, such as "1e999", which strtod returns as infinity.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  *whole_digits = !point && !exponent;
  return v;
}

}  // namespace

// Types are 2 for a double, 3 for a 64-bit integer and 4 for text. The stored count is zeroed
// first, so it reads 0 after any failure.
uint32_t NameValueStore::get(std::u16string_view name, int32_t type, void* buffer, uint64_t capacity,
                             uint64_t* stored) const {
  if (stored) *stored = 0;
  if (type != 2 && type != 3 && type != 4) return kNvBadRequest;
  auto v = lookup(name);
  if (!v) return kNvNotSet;
  if (v->type == NvType::Text && type != 4) {
    // A text that spells a number is read as that number: options given on
    // the command line are texts, and the module reads some as numbers. An
    // integer read takes only whole digits that fit in 64 bits.
    std::u16string text(v->bytes.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), v->bytes.data(), text.size() * 2);
    // Whole means neither point nor exponent: "12" can be read as an integer, "12.0" and "1e3"
    // cannot.
    bool whole = false;
    const auto number = number_in_text(text, &whole);
    if (number && type == 2) {
      v = Value{NvType::Double, std::vector<unsigned char>(8)};
      std::memcpy(v->bytes.data(), &*number, 8);
    } else if (number && type == 3 && whole) {
      // The digits themselves, not the double: 64-bit integers are wider.
      const std::string digits = utf16_to_utf8(text);
      errno = 0;
      // A double would round 9007199254740993 to ...992. strtoll skips the blanks in front and
      // stops at those behind; on overflow the value stays a text and the type check below refuses
      // it.
      const long long i = std::strtoll(digits.c_str(), nullptr, 10);
      if (errno != ERANGE) {
        const int64_t value = i;
        v = Value{NvType::Int64, std::vector<unsigned char>(8)};
        std::memcpy(v->bytes.data(), &value, 8);
      }
    }
  }
  // Stored numbers are not converted into each other: an integer read as a double ends here.
  if (static_cast<int32_t>(v->type) != type) return kNvOtherType;
  if (!buffer) return kNvBadRequest;
  uint64_t n = v->bytes.size();
  if (v->type == NvType::Text) {
    // A long text is cut to whole UTF-16 units and still succeeds: capacity 5 copies 4 bytes, and
    // the stored count says 4.
    if (n > capacity) n = capacity & ~uint64_t{1};
  } else if (capacity < 8) {
    return kNvBadRequest;
  }
  if (n) std::memcpy(buffer, v->bytes.data(), n);
  if (stored) *stored = n;
  return kNvOk;
}

uint32_t NameValueStore::set(std::u16string_view name, int32_t type, const void* value, uint64_t size) {
  if (type != 2 && type != 3 && type != 4) return kNvBadRequest;
  if (type != 4 && size != 8) return kNvBadRequest;
  if (size && !value) return kNvBadRequest;
  // An odd text size is rounded down to whole units. Size 0 with a null pointer is accepted for
  // text and stores an empty one.
  Value v{static_cast<NvType>(type), std::vector<unsigned char>(type == 4 ? (size & ~uint64_t{1}) : 8)};
  if (!v.bytes.empty()) std::memcpy(v.bytes.data(), value, v.bytes.size());
  std::u16string k = key(name);
  // Keeps the built-in count in step, so after the entry is erased lookup still answers with the
  // last integer set.
  if (k == kCpuCount && type == 3) std::memcpy(&cpu_count_, v.bytes.data(), 8);
  std::lock_guard lock(mutex_);
  values_[k] = std::move(v);
  return kNvOk;
}

bool NameValueStore::is_set(std::u16string_view name) const { return lookup(name).has_value(); }

void NameValueStore::set_text(std::string_view name, std::string_view value) {
  std::u16string v = utf8_to_utf16(value);
  set(utf8_to_utf16(name), 4, v.data(), v.size() * 2);
}
// Keeps the address, not a copy: the string must outlive the entry, and the mutex does not guard
// changes to it. A null pointer leaves an ordinary empty text.
void NameValueStore::set_text_of(std::string_view name, const std::string* text) {
  Value v{NvType::Text, {}, text};
  std::u16string k = key(utf8_to_utf16(name));
  std::lock_guard lock(mutex_);
  values_[k] = std::move(v);
}
void NameValueStore::set_int(std::string_view name, int64_t value) { set(utf8_to_utf16(name), 3, &value, 8); }
void NameValueStore::set_double(std::string_view name, double value) { set(utf8_to_utf16(name), 2, &value, 8); }

void NameValueStore::erase(std::string_view name) {
  std::lock_guard lock(mutex_);
  values_.erase(key(utf8_to_utf16(name)));
}

// A number gives nullopt rather than its digits; environment variables are found as well, through
// lookup.
std::optional<std::string> NameValueStore::get_text(std::string_view name) const {
  auto v = lookup(utf8_to_utf16(name));
  if (!v || v->type != NvType::Text) return std::nullopt;
  std::u16string s(v->bytes.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(s.data(), v->bytes.data(), s.size() * 2);
  return utf16_to_utf8(s);
}

// Changes the fallback that lookup uses when the map has no entry of that name; a stored entry
// still comes first.
void NameValueStore::set_cpu_count(int64_t n) { cpu_count_ = served_processors(n); }

}  // namespace kov
