// The host's formatter: printf-like directives over typed arguments.
//
// Directives (one implementation for 8-bit and UTF-16 formats):
//   %d %i %u %x %X %o %c   integers; the arguments are 64-bit, and %u %x %X %o
//                          show the low 32 bits unless a length modifier of
//                          long or 64 bits is given (l, ll, L, q, j, z, I64,
//                          or t, which before another letter is %t)
//   %e %E %f %F %g %G      doubles; a precision of 89 (or "$" taking 89) means
//                          the best fit within the field width
//   %s                     8-bit text, NUL-terminated; "%*s" and "%.*s" take a
//                          64-bit length first and need no NUL
//   %hs                    8-bit text (the same inside a UTF-16 format)
//   %S %ls, %.*S           UTF-16 text, NUL-terminated or counted
//   %T                     a text object (host handle)
//   %p                     a pointer
//   %a %t %n               listing directives: %a marks a heading (no output),
//                          %+*t advances the given number of columns, %1.*n
//                          keeps lines together (no output here)
//   %%                     a percent sign
//   "*" takes a width or precision from the arguments, "$" a precision.
// A missing value prints "." and the special missing value prints blank,
// whatever the directive. A directive whose argument has another kind (or is
// absent) makes the call fail with a description; the text then shows "<?>"
// where the argument was not used. Arguments left over are not read (as in C).
// The listing's printf (platform/output/listing.cpp) reads its directives
// with the same parser and conversion table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "module/abi/host_arg.h"

namespace kov {

using kovdorv::HostArg;

// What a directive consumes, for checking a message text against its callers.
enum class ArgKind : uint8_t { Int, Double, Text, WideText, TextObject, Pointer };
const char* arg_kind_name(ArgKind k);

// How a conversion is rendered, and what it takes.
enum class ConversionClass : uint8_t {
  Percent,     // %%: a percent sign, no arguments
  Integer,     // d i u x X o c
  Floating,    // e E f F g G
  Text,        // s S: a star takes the text's length (counted text)
  TextObject,  // T
  Pointer,     // p
  Heading,     // a: marks a heading line, no arguments (not even for a star)
  Tab,         // t: advances columns; only its stars take arguments
  KeepLines,   // n: keeps lines together; only its stars take arguments
};

// One row of the conversion table.
struct Conversion {
  char letter;
  ConversionClass cls;
  bool takes_value;  // consumes a value after its stars
  ArgKind value;     // the value's kind without a length modifier
  char flip_length;  // a length modifier that makes the text the other width ('l' for s, 'h' for S)
};

// The table row of a conversion letter, or null for a letter that is none.
const Conversion* find_conversion(char letter);

// One directive as parsed. Length modifiers: 'h' short (or 8-bit text), 'l'
// long (or UTF-16 text), 'L' 64-bit (ll, L, q, j, z, I64, and t before
// d i u x X o n).
struct Directive {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  bool width_star = false, prec_star = false, prec_dollar = false;
  int width = -1, prec = -1;
  int length = 0;
  const Conversion* conversion = nullptr;
  char conv() const { return conversion != nullptr ? conversion->letter : '\0'; }
  ConversionClass cls() const { return conversion->cls; }
  // The kind of the value this directive takes (after its length modifier).
  ArgKind value_kind() const;
  // The argument kinds the directive consumes, in order (stars first).
  void arg_kinds(std::vector<ArgKind>* kinds) const;
};

// Parses the directive after its '%' at format[i]; i ends after it. False
// (with `error`) for an unknown conversion or a directive the text ends in.
bool parse_directive(std::string_view format, std::size_t& i, Directive* d, std::string* error);

// The argument kinds that `format` consumes, in order; false (with `error`)
// when the format itself is malformed.
bool directive_kinds(std::string_view format, std::vector<ArgKind>* kinds, std::string* error);

// Whether an argument of kind `have` may feed a directive wanting `want`.
bool arg_fits(ArgKind want, HostArg::Kind have);

// Formats `format` with `count` arguments. Returns false when a directive and
// its argument disagree; `error` (when given) then says where.
bool format_host(std::string_view format, const HostArg* args, int32_t count, std::string* out,
                 std::string* error = nullptr);
bool format_host16(std::u16string_view format, const HostArg* args, int32_t count, std::u16string* out,
                   std::string* error = nullptr);

// The value printed for `v` with width `w` and decimals "best" (89).
std::string format_best(double v, int width);

// The text of a text object, or empty for null / a handle the host did not make.
// Set by the host that owns text objects.
using TextObjectReader = std::string_view (*)(const void* handle);
void set_text_object_reader(TextObjectReader reader);

}  // namespace kov
