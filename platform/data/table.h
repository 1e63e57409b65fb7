// In-memory observations of one data set: variables and row-major records.
//
// A record holds every variable of one observation at a fixed offset: numbers
// as 8-byte doubles, character values as blank-padded bytes of the variable's
// length. Numbers come first in the record so that they stay 8-byte aligned.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "module/abi/constants.h"

namespace kov {

using kovdorv::kMissingBits;
using kovdorv::missing_value;

// Missing values and other non-finite values share an all-ones exponent.
inline bool is_finite_value(double v) {
  return (std::bit_cast<std::uint64_t>(v) & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

// Blocks of kMappedBlock bytes or more are mapped whole from the system in
// 2 MB pages where it offers them: a fresh 4 KB page costs a fault and its
// clearing, some microseconds each on a virtual machine, which for the
// records of a million observations costs more than reading them. Smaller
// blocks come from the heap.
inline constexpr std::size_t kMappedBlock = std::size_t{2} << 20;
void* allocate_block(std::size_t bytes);
void release_block(void* block, std::size_t bytes) noexcept;

// An allocator whose resize leaves new bytes unset: record buffers are
// always written whole after they grow. Large blocks as above.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocate_block(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { release_block(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using ByteBuffer = std::vector<std::byte, UninitAllocator<std::byte>>;
// Row or line numbers, one per observation.
using RowNumbers = std::vector<std::uint32_t, UninitAllocator<std::uint32_t>>;

enum class VarType : std::uint8_t { numeric = 1, character = 2 };

struct Variable {
  std::string name;
  std::string label;
  VarType type = VarType::numeric;
  std::int32_t length = 8;  // bytes: 8 for numbers, the text length for characters
  std::int32_t offset = 0;  // in the record
  std::string format;       // empty when the variable carries no format
  std::int16_t format_width = 0;
  std::int16_t format_decimals = 0;
};

// Case-insensitive comparison of ASCII names.
bool same_name(std::string_view a, std::string_view b);

// A valid name: a letter or underscore, then letters, digits or underscores;
// at most kMaxNameLength characters (room for a prefix such as "DER_" before a
// 32-character parameter name).
inline constexpr std::size_t kMaxNameLength = 64;
bool is_valid_name(std::string_view name);

class Table {
 public:
  std::string name;  // data-set name used in messages
  std::string path;  // file it came from or goes to
  std::string type;  // TYPE= (blank-trimmed)
  std::string label;
  std::vector<Variable> vars;
  std::int32_t record_length = 0;
  std::size_t nobs = 0;
  ByteBuffer data;   // nobs * record_length
  RowNumbers lines;  // source line of each observation (may be empty)

  // Index of the variable, or -1; case-insensitive.
  int find(std::string_view var_name) const;

  // Give every variable its offset (numbers first) and set record_length.
  void layout();

  const std::byte* record(std::size_t row) const { return data.data() + row * static_cast<std::size_t>(record_length); }
  std::byte* record(std::size_t row) { return data.data() + row * static_cast<std::size_t>(record_length); }

  double number(std::size_t row, int var) const {
    double v;
    std::memcpy(&v, record(row) + vars[static_cast<std::size_t>(var)].offset, sizeof v);
    return v;
  }
  // The character value without its trailing blanks.
  std::string_view text(std::size_t row, int var) const;

  // Line of the observation in its source file, or 0 when unknown.
  std::uint32_t line_of(std::size_t row) const { return row < lines.size() ? lines[row] : 0; }
};

}  // namespace kov
