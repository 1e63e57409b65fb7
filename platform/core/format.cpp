/*
 * Renders printf-like formats from typed arguments, taking an argument only where its kind fits
 * the directive. format_host copies plain characters through; at a percent sign parse_directive
 * fills a Directive, read_field takes the star arguments, and convert takes the value and renders
 * it. One ArgCursor runs through the whole call, so the order of taking decides which argument a
 * directive gets, and it keeps the first error. directive_kinds walks a format with the same
 * parser but needs no arguments. The state kept between calls is the text object reader.
 */
#include "platform/core/format.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/core/nv_store.h"

namespace kov {
namespace {

// Null until a host sets it, and %T then renders as empty text. Atomic, so that it can be replaced
// while another thread formats.
std::atomic<TextObjectReader> g_text_reader{nullptr};

using Kind = HostArg::Kind;

const char* host_kind_name(Kind k) {
  switch (k) {
    case Kind::Int: return "integer";
    case Kind::Uint: return "unsigned integer";
    case Kind::Double: return "double";
    case Kind::Text: return "text";
    case Kind::WideText: return "UTF-16 text";
    case Kind::Pointer: return "pointer";
  }
  return "?";
}

// Works on the bits because a NaN compares unequal even to itself. The top 16 bits must all be
// set, which leaves out an ordinary NaN such as 0x7FF8000000000000; the next byte, 0xD2, marks the
// special one. `special` is written only when the result is true.
bool is_missing(double v, bool* special) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if ((bits >> 48) != 0xFFFF) return false;
  *special = (bits >> 40) == 0xFFFFD2;
  return true;
}

// Never cuts: a width of -1 or 0, or one the text already fills, changes nothing. Left alignment
// ignores `fill`, because zeros behind a number would change its value.
std::string pad(std::string s, int width, bool left, char fill = ' ') {
  if (width > 0 && static_cast<int>(s.size()) < width) {
    std::size_t n = static_cast<std::size_t>(width) - s.size();
    if (left) s.append(n, ' ');
    else if (fill == '0') {
      // Zeros go behind a sign, so "-7" at width 5 becomes "-0007" and not "000-7".
      std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
      s.insert(at, n, '0');
    } else s.insert(0, n, fill);
  }
  return s;
}

std::string printf_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_string(const char* fmt, ...) {
  char small[128];
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass for long output needs its own copy, ended
  // on both return paths.
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
  } else {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

// Keeps the first text that reads back as the same double: 0.1 stops at one digit, 1.0 / 3.0 at
// sixteen. Seventeen digits are enough for any finite double, so the last return is left for a
// NaN, which never compares equal.
std::string shortest_roundtrip(double v) {
  for (int p = 1; p <= 17; ++p) {
    std::string s = printf_string("%.*g", p, v);
    if (std::strtod(s.c_str(), nullptr) == v) return s;
  }
  return printf_string("%.17g", v);
}

}  // namespace

const char* arg_kind_name(ArgKind k) {
  switch (k) {
    case ArgKind::Int: return "integer";
    case ArgKind::Double: return "double";
    case ArgKind::Text: return "text";
    case ArgKind::WideText: return "UTF-16 text";
    case ArgKind::TextObject: return "text object";
    case ArgKind::Pointer: return "pointer";
  }
  return "?";
}

// Text kinds must match exactly, so 8-bit text is not read as UTF-16 or the reverse. %T takes any
// argument of kind Pointer, since the kind cannot tell a handle from another address.
bool arg_fits(ArgKind want, Kind have) {
  switch (want) {
    case ArgKind::Int: return have == Kind::Int || have == Kind::Uint;
    case ArgKind::Double: return have == Kind::Double;
    case ArgKind::Text: return have == Kind::Text;
    case ArgKind::WideText: return have == Kind::WideText;
    case ArgKind::TextObject: return have == Kind::Pointer;
    case ArgKind::Pointer: return have == Kind::Pointer || have == Kind::Text || have == Kind::WideText;
  }
  return false;
}

namespace {

// Every conversion the formatter and the listing know.
constexpr Conversion kConversions[] = {
    {'%', ConversionClass::Percent, false, ArgKind::Int, 0},
    {'d', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'i', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'u', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'x', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'X', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'o', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'c', ConversionClass::Integer, true, ArgKind::Int, 0},
    {'e', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'E', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'f', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'F', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'g', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'G', ConversionClass::Floating, true, ArgKind::Double, 0},
    {'s', ConversionClass::Text, true, ArgKind::Text, 'l'},
    {'S', ConversionClass::Text, true, ArgKind::WideText, 'h'},
    {'T', ConversionClass::TextObject, true, ArgKind::TextObject, 0},
    {'p', ConversionClass::Pointer, true, ArgKind::Pointer, 0},
    {'a', ConversionClass::Heading, false, ArgKind::Int, 0},
    {'t', ConversionClass::Tab, false, ArgKind::Int, 0},
    {'n', ConversionClass::KeepLines, false, ArgKind::Int, 0},
};

}  // namespace

const Conversion* find_conversion(char letter) {
  for (const Conversion& c : kConversions)
    if (c.letter == letter && letter != '\0') return &c;
  return nullptr;
}

// Only the modifier named in the table row switches the text width: %ls becomes UTF-16 and %hS
// 8-bit, while %hs stays 8-bit. The conversion must be set, so call this after a successful parse.
ArgKind Directive::value_kind() const {
  if (conversion->flip_length != 0 && length == conversion->flip_length)
    return conversion->value == ArgKind::Text ? ArgKind::WideText : ArgKind::Text;
  return conversion->value;
}

// Must follow the order in which read_field and convert take arguments: width star, precision
// star, value. "%*.2f" adds Int and Double, as a literal precision takes no argument. A heading
// returns before its stars because format_host skips them too.
void Directive::arg_kinds(std::vector<ArgKind>* kinds) const {
  const ConversionClass c = cls();
  if (c == ConversionClass::Percent || c == ConversionClass::Heading) return;
  if (width_star) kinds->push_back(ArgKind::Int);
  if (prec_star || prec_dollar) kinds->push_back(ArgKind::Int);
  if (conversion->takes_value) kinds->push_back(value_kind());
}

// Expects `i` just past the percent sign and a fresh Directive, since fields the text does not
// mention are left as they were. On failure `i` stays at the character that is no conversion.
bool parse_directive(std::string_view f, std::size_t& i, Directive* d, std::string* error) {
  auto at = [&](std::size_t k) { return k < f.size() ? f[k] : '\0'; };
  // A leading 0 is a flag, not part of the width: "%08x" gives the zero flag and width 8.
  for (;; ++i) {
    const char c = at(i);
    if (c == '-') d->left = true;
    else if (c == '+') d->plus = true;
    else if (c == ' ') d->space = true;
    else if (c == '#') d->alt = true;
    else if (c == '0') d->zero = true;
    else break;
  }
  if (at(i) == '*') {
    d->width_star = true;
    ++i;
  } else if (at(i) >= '0' && at(i) <= '9') {
    d->width = 0;
    while (at(i) >= '0' && at(i) <= '9') d->width = d->width * 10 + (f[i++] - '0');
  }
  if (at(i) == '.') {
    ++i;
    if (at(i) == '*') {
      d->prec_star = true;
      ++i;
    } else if (at(i) == '$') {
      d->prec_dollar = true;
      ++i;
    } else {
      d->prec = 0;
      while (at(i) >= '0' && at(i) <= '9') d->prec = d->prec * 10 + (f[i++] - '0');
    }
  }
  // Modifiers are read until another character comes, and a second l turns 'l' into 'L'. For t the
  // NUL check matters because strchr also finds the terminator of its string; without it a "%t"
  // that ends the format would be taken as a length.
  for (;;) {
    const char c = at(i);
    if (c == 'h') {
      d->length = 'h';
      ++i;
    } else if (c == 'l') {
      d->length = d->length == 'l' ? 'L' : 'l';
      ++i;
    } else if (c == 'L' || c == 'q' || c == 'j' || c == 'z') {
      d->length = 'L';
      ++i;
    } else if (c == 'I' && at(i + 1) == '6' && at(i + 2) == '4') {
      d->length = 'L';
      i += 3;
    } else if (c == 't' && at(i + 1) != '\0' && std::strchr("diuxXon", at(i + 1)) != nullptr) {
      // t is a length before an integer conversion, else the tab conversion
      d->length = 'L';
      ++i;
    } else {
      break;
    }
  }
  const char c = at(i);
  d->conversion = find_conversion(c);
  if (d->conversion == nullptr) {
    if (error) *error = c ? std::string("unknown directive %") + c : std::string("a directive ends the text");
    return false;
  }
  ++i;
  return true;
}

bool directive_kinds(std::string_view format, std::vector<ArgKind>* kinds, std::string* error) {
  kinds->clear();
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      ++i;
      continue;
    }
    ++i;
    Directive d;
    if (!parse_directive(format, i, &d, error)) return false;
    d.arg_kinds(kinds);
  }
  return true;
}

void set_text_object_reader(TextObjectReader reader) { g_text_reader.store(reader); }

namespace {
// Significant digits a fixed or E-notation text shows.
int significant_digits(const std::string& s) {
  // Zeros wait in `zeros` until a later nonzero digit makes them significant: "1050.0" counts 1,
  // adds 2 at the 5, and leaves out the last two zeros, giving 3.
  int n = 0, zeros = 0;
  bool started = false;
  for (char c : s) {
    if (c == 'E' || c == 'e') break;
    if (c < '0' || c > '9') continue;
    if (c != '0') {
      started = true;
      n += zeros + 1;  // zeros count only when a nonzero digit follows them
      zeros = 0;
    } else if (started) {
      ++zeros;
    }
  }
  return n;
}
}  // namespace

// Builds a fixed and an E-notation candidate and returns the one with more significant digits,
// fixed on a tie. 3.14159265 at width 6 has room for 4 decimals, and "3.1416" beats "3E+00";
// 0.000012345 at width 8 gives "0.000012" with 2 digits, so "1.23E-05" with 3 wins.
std::string format_best(double v, int width) {
  if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v > 0 ? "Inf" : "-Inf");
  if (width <= 0) return shortest_roundtrip(v);
  // Fixed notation with the most decimals that fit (at most what a double carries).
  std::string fixed;
  double mag = std::fabs(v);
  int int_digits = mag < 1.0 ? 1 : static_cast<int>(std::floor(std::log10(mag))) + 1;
  int room = width - int_digits - (v < 0 ? 1 : 0);
  if (room >= 0) {
    int decimals = room >= 2 ? room - 1 : 0;
    decimals = std::min(decimals, 17);
    fixed = printf_string("%.*f", decimals, v);
    // Only zeros behind a point may be stripped; without this test 100 would turn into 1.
    if (fixed.find('.') != std::string::npos) {
      while (!fixed.empty() && fixed.back() == '0') fixed.pop_back();
      if (!fixed.empty() && fixed.back() == '.') fixed.pop_back();
    }
    // A small negative value can round to zero: -0.00001 at width 4 prints as "-0.0", is stripped
    // to "-0" and loses its sign here.
    if (fixed == "-0") fixed = "0";
    // Rounding can add a digit that int_digits did not count: 999.7 at width 3 prints as "1000"
    // and is dropped.
    if (static_cast<int>(fixed.size()) > width) fixed.clear();
  }
  // E notation with the longest mantissa that fits.
  std::string sci;
  for (int p = std::min(16, width - 5); p >= 0; --p) {
    std::string e = printf_string("%.*E", p, v);
    if (static_cast<int>(e.size()) <= width) {
      sci = e;
      break;
    }
  }
  if (!fixed.empty() && (sci.empty() || v == 0.0 || significant_digits(fixed) >= significant_digits(sci))) return fixed;
  if (!sci.empty()) return sci;
  return std::string(static_cast<std::size_t>(width), '*');
}

namespace {

// The arguments of one call, taken in order; each must fit what its directive
// wants. The first misfit (or shortage) is kept as the call's error.
class ArgCursor {
 public:
  ArgCursor(const HostArg* args, int32_t count) : args_(args), count_(count) {}
  // The next argument when it fits `want`, else null.
  const HostArg* take(ArgKind want, int directive) {
    if (next_ >= count_) {
      fail("directive " + std::to_string(directive) + " wants a " + arg_kind_name(want) + " argument, but only " +
           std::to_string(count_) + " were given");
      return nullptr;
    }
    // Moves on even when the argument does not fit, so later directives still meet their own
    // arguments. After the step next_ is this argument's number counted from 1, as the message
    // shows it.
    const HostArg& arg = args_[next_++];
    if (!arg_fits(want, arg.kind)) {
      fail("directive " + std::to_string(directive) + " wants a " + arg_kind_name(want) + " argument, got a " +
           host_kind_name(arg.kind) + " (argument " + std::to_string(next_) + ")");
      return nullptr;
    }
    return &arg;
  }
  void fail(const std::string& what) {
    if (error_.empty()) error_ = what;
  }
  const std::string& error() const { return error_; }

 private:
  const HostArg* args_;
  int32_t count_;
  int32_t next_ = 0;
  std::string error_;
};

// A directive's field after its stars: width and precision, and for a
// counted text (%s, %S) the text's length, which a star gives instead.
struct Field {
  int width = -1;
  int prec = -1;
  bool left = false;
  int64_t star_width = -1;  // the width star's own value (a tab advances by it)
  int64_t count_len = -1;   // a counted text's length
};

// Reads the directive's stars; false when one is missing or no integer.
bool read_field(const Directive& s, ArgCursor& cursor, int directive, Field* f) {
  f->width = s.width;
  f->prec = s.prec;
  f->left = s.left;
  int64_t star_prec = -1;
  if (s.width_star) {
    const HostArg* a = cursor.take(ArgKind::Int, directive);
    if (a == nullptr) return false;
    f->star_width = a->i;
  }
  if (s.prec_star || s.prec_dollar) {
    const HostArg* a = cursor.take(ArgKind::Int, directive);
    if (a == nullptr) return false;
    star_prec = a->i;
  }
  const bool counted = s.cls() == ConversionClass::Text;
  if (s.width_star) {
    // For text the star is a length, not padding. When a precision star is given too, it is
    // handled later and replaces this length.
    if (counted) {
      f->count_len = f->star_width;
    } else if (f->star_width < 0) {
      // As in C, a negative width means left alignment: -5 pads to 5.
      f->left = true;
      f->width = static_cast<int>(-f->star_width);
    } else {
      f->width = static_cast<int>(std::min<int64_t>(f->star_width, 1 << 20));
    }
  }
  if (s.prec_star || s.prec_dollar) {
    if (counted) f->count_len = star_prec;
    else f->prec = static_cast<int>(std::clamp<int64_t>(star_prec, -1, 1 << 20));
  } else if (counted && s.prec >= 0) {
    f->count_len = s.prec;
  }
  return true;
}

// %d and %i show the whole 64-bit value whatever the length modifier. The unsigned conversions
// keep 32 bits unless the length is 'l' or 'L': -1 gives ffffffff for %x and ffffffffffffffff for
// %llx.
std::string format_integer(const Directive& s, const Field& f, const HostArg& a) {
  const char conv = s.conv();
  // As in C: a zero with precision 0 prints no digits.
  if (f.prec == 0 && a.i == 0 && conv != 'c') return pad("", f.width, f.left);
  std::string text;
  if (conv == 'c') {
    text = std::string(1, static_cast<char>(a.i));
  } else if (conv == 'd' || conv == 'i') {
    const int64_t v = a.kind == Kind::Uint ? static_cast<int64_t>(a.u) : a.i;
    if (a.kind == Kind::Uint && a.u > static_cast<uint64_t>(INT64_MAX)) {
      text = std::to_string(a.u);
    } else {
      text = std::to_string(v);
      if (v >= 0 && s.plus) text.insert(0, "+");
      else if (v >= 0 && s.space) text.insert(0, " ");
    }
    if (f.prec >= 0) {
      // The sign is not a digit, so "%.3d" of -7 counts one digit and puts two zeros behind the
      // minus: "-007".
      const std::size_t digits = text.size() - ((text[0] == '-' || text[0] == '+' || text[0] == ' ') ? 1 : 0);
      if (static_cast<int>(digits) < f.prec)
        text.insert((text.size() - digits), static_cast<std::size_t>(f.prec) - digits, '0');
    }
  } else {
    uint64_t v = a.u;
    if (s.length != 'L' && s.length != 'l') v &= 0xFFFFFFFFu;
    const char* fmt = conv == 'u'   ? "%" PRIu64
                      : conv == 'x' ? (s.alt ? "%#" PRIx64 : "%" PRIx64)
                      : conv == 'X' ? (s.alt ? "%#" PRIX64 : "%" PRIX64)
                                    : "%" PRIo64;
    // Holds the longest case, the 22 octal digits of a full 64-bit value, and the NUL.
    char buf[32];
    std::snprintf(buf, sizeof buf, fmt, v);
    text = buf;
    if (f.prec >= 0 && static_cast<int>(text.size()) < f.prec)
      text.insert(0, static_cast<std::size_t>(f.prec) - text.size(), '0');
  }
  return pad(text, f.width, f.left, s.zero && !f.left && f.prec < 0 ? '0' : ' ');
}

std::string format_floating(const Directive& s, const Field& f, double v) {
  bool special = false;
  // Has to come before any printing, since a missing value is a NaN and printf would write it as
  // one.
  if (is_missing(v, &special)) return pad(special ? " " : ".", f.width, f.left);
  std::string text;
  if (f.prec == 89) {
    text = format_best(v, f.width);
    if (v >= 0 && s.plus) text.insert(0, "+");
  } else {
    // Width, alignment and zero fill are left to pad. The length modifier is dropped as well,
    // because with 'L' printf would expect a long double while v is a double.
    std::string fmt = "%";
    if (s.plus) fmt += '+';
    if (s.space) fmt += ' ';
    if (s.alt) fmt += '#';
    if (f.prec >= 0) fmt += "." + std::to_string(f.prec);
    fmt += s.conv();
    text = printf_string(fmt.c_str(), v);  // NOLINT: built from a checked directive
  }
  return pad(text, f.width, f.left, s.zero && !f.left ? '0' : ' ');
}

// A null pointer gives empty text. With a count of 0 or more exactly that many units are read and
// no NUL is looked for, so the argument must hold at least that many; a negative count reads up to
// the NUL. UTF-16 text is converted because the output is built as UTF-8.
std::string format_text(const Directive& s, const Field& f, const HostArg& a) {
  std::string text;
  if (s.value_kind() == ArgKind::WideText) {
    const char16_t* w = a.wide;
    std::size_t n = 0;
    if (w != nullptr) {
      if (f.count_len >= 0) n = static_cast<std::size_t>(f.count_len);
      else
        while (w[n]) ++n;
    }
    text = w != nullptr ? utf16_to_utf8(std::u16string_view(w, n)) : std::string();
  } else if (a.text != nullptr) {
    if (f.count_len >= 0) text.assign(a.text, static_cast<std::size_t>(f.count_len));
    else text.assign(a.text);
  }
  // For a counted text the star was its length; only a literal width pads.
  return pad(text, s.width_star ? -1 : f.width, f.left);
}

// One directive's text (after its stars were read); "<?>" where its value
// does not fit.
std::string convert(const Directive& s, const Field& f, ArgCursor& cursor, int directive) {
  constexpr const char* kMisfit = "<?>";
  switch (s.cls()) {
    case ConversionClass::Tab:
      if (s.width_star && f.star_width > 0)
        return std::string(static_cast<std::size_t>(std::min<int64_t>(f.star_width, 1 << 16)), ' ');
      if (s.width > 0) return std::string(static_cast<std::size_t>(s.width), ' ');
      return {};
    case ConversionClass::Integer: {
      const HostArg* a = cursor.take(ArgKind::Int, directive);
      return a != nullptr ? format_integer(s, f, *a) : kMisfit;
    }
    case ConversionClass::Floating: {
      const HostArg* a = cursor.take(ArgKind::Double, directive);
      return a != nullptr ? format_floating(s, f, a->d) : kMisfit;
    }
    case ConversionClass::Text: {
      const HostArg* a = cursor.take(s.value_kind(), directive);
      return a != nullptr ? format_text(s, f, *a) : kMisfit;
    }
    case ConversionClass::TextObject: {
      const HostArg* a = cursor.take(ArgKind::TextObject, directive);
      if (a == nullptr) return kMisfit;
      // Loaded once, so the null test and the call use the same pointer even if another thread
      // replaces it in between.
      TextObjectReader reader = g_text_reader.load();
      return pad(reader ? std::string(reader(a->ptr)) : std::string(), f.width, f.left);
    }
    case ConversionClass::Pointer: {
      const HostArg* a = cursor.take(ArgKind::Pointer, directive);
      return a != nullptr ? pad(printf_string("%p", a->ptr), f.width, f.left) : kMisfit;
    }
    // read_field has already taken the stars, so the next directive finds its own arguments.
    // format_host handles Percent and Heading before calling this.
    default: return {};  // KeepLines: nothing here
  }
}

}  // namespace

// A misfit does not stop the walk: the rest of the text is still built, and the result tells
// whether anything went wrong.
bool format_host(std::string_view format, const HostArg* args, int32_t count, std::string* out, std::string* error) {
  out->clear();
  ArgCursor cursor(args, count);
  int directive = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out->push_back(format[i++]);
      continue;
    }
    ++i;
    Directive s;
    std::string perr;
    if (!parse_directive(format, i, &s, &perr)) {
      // Where the broken directive ends is not known, so the rest of the format is dropped.
      cursor.fail("malformed format: " + perr);
      out->append("<?>");
      break;
    }
    // Tested before the counter moves, so "%%" has no number in the messages, while a heading has
    // one.
    if (s.cls() == ConversionClass::Percent) {
      out->push_back('%');
      continue;
    }
    ++directive;
    if (s.cls() == ConversionClass::Heading) continue;
    Field f;
    if (!read_field(s, cursor, directive, &f)) {
      out->append("<?>");
      continue;
    }
    out->append(convert(s, f, cursor, directive));
  }
  // Arguments beyond the last directive are not read, as in C; callers that
  // share one argument list among several texts rely on that.
  if (error) *error = cursor.error();
  return cursor.error().empty();
}

bool format_host16(std::u16string_view format, const HostArg* args, int32_t count, std::u16string* out,
                   std::string* error) {
  // Going through UTF-8 lets both widths share one implementation. The output is filled in on
  // failure too, with "<?>" in place.
  std::string text;
  bool ok = format_host(utf16_to_utf8(format), args, count, &text, error);
  *out = utf8_to_utf16(text);
  return ok;
}

}  // namespace kov
