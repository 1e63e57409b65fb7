// The host's formatter: printf-like directives over typed arguments.
//
// Directives (one implementation for 8-bit and UTF-16 formats):
//   %d %i %u %x %X %o %c   integers (any length modifier; values are 64-bit)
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
