// Typed arguments of the formatted host services.
//
// The message, listing and text services take printf-like argument lists. We
// never hand a C va_list across the module/host boundary: a formatted stub
// packs each argument into a HostArg that records what it is, so the host's
// formatter can check every directive against the argument it consumes
// (a double is never read as an integer, a 64-bit length is never truncated
// to 32 bits, a missing pointer is reported instead of dereferenced).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kovdorv {

struct HostArg {
  enum class Kind : uint8_t {
    Int,       // any signed integer (widened to 64 bits), char and bool included
    Uint,      // any unsigned integer (widened to 64 bits)
    Double,    // float or double
    Text,      // const char*: 8-bit text (NUL-terminated unless a length goes with it)
    WideText,  // const char16_t*: UTF-16 text
    Pointer,   // any other pointer, nullptr included
  };

  Kind kind = Kind::Int;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const char* text;
    const char16_t* wide;
    const void* ptr;
  };

  HostArg() : i(0) {}

  static HostArg of_int(int64_t v) {
    HostArg a;
    a.kind = Kind::Int;
    a.i = v;
    return a;
  }
  static HostArg of_uint(uint64_t v) {
    HostArg a;
    a.kind = Kind::Uint;
    a.u = v;
    return a;
  }
  static HostArg of_double(double v) {
    HostArg a;
    a.kind = Kind::Double;
    a.d = v;
    return a;
  }
  static HostArg of_text(const char* v) {
    HostArg a;
    a.kind = Kind::Text;
    a.text = v;
    return a;
  }
  static HostArg of_wide(const char16_t* v) {
    HostArg a;
    a.kind = Kind::WideText;
    a.wide = v;
    return a;
  }
  static HostArg of_pointer(const void* v) {
    HostArg a;
    a.kind = Kind::Pointer;
    a.ptr = v;
    return a;
  }

  // Conversion of one argument of a formatted call.
  template <class T>
  static HostArg of(const T& value) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return of_int(value ? 1 : 0);
    } else if constexpr (std::is_enum_v<D>) {
      return of(static_cast<std::underlying_type_t<D>>(value));
    } else if constexpr (std::is_integral_v<D>) {
      if constexpr (std::is_signed_v<D>) {
        return of_int(static_cast<int64_t>(value));
      } else {
        return of_uint(static_cast<uint64_t>(value));
      }
    } else if constexpr (std::is_floating_point_v<D>) {
      return of_double(static_cast<double>(value));
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return of_pointer(nullptr);
    } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
      return of_text(value);
    } else if constexpr (std::is_same_v<D, const char16_t*> || std::is_same_v<D, char16_t*>) {
      return of_wide(value);
    } else if constexpr (std::is_pointer_v<D>) {
      return of_pointer(static_cast<const void*>(value));
    } else {
      static_assert(std::is_pointer_v<D>, "a formatted host service takes integers, doubles, texts and pointers only");
      return HostArg{};
    }
  }
};

// Packs a call's trailing arguments; the array outlives the service call.
template <class... T>
std::array<HostArg, sizeof...(T)> pack_host_args(const T&... values) {
  return {HostArg::of(values)...};
}

}  // namespace kovdorv
