/*
 * Lays out records, finds variables by name, reads text values and picks where buffer memory comes
 * from. Offsets set by layout are what text adds to a row's address, and layout moves no stored
 * bytes, so it belongs before the rows are filled.
 */
#include "platform/data/table.h"

#include "platform/core/large_pages.h"

namespace kov {

void* allocate_block(std::size_t bytes) { return bytes < kMappedBlock ? ::operator new(bytes) : map_huge_pages(bytes); }

// The size alone tells a heap block from a mapped one, so `bytes` must be the count given to
// allocate_block.
void release_block(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kMappedBlock) ::operator delete(block);
  else unmap_huge_pages(block, bytes);
}

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength || !is_alpha(name[0])) return false;
  for (char c : name)
    if (!is_alpha(c) && !is_digit(c)) return false;
  return true;
}

// With duplicate names the first variable wins.
int Table::find(std::string_view var_name) const {
  for (std::size_t i = 0; i < vars.size(); ++i)
    if (same_name(vars[i].name, var_name)) return static_cast<int>(i);
  return -1;
}

// Two passes put numbers first: a number, a 6-byte text and a number get offsets 0, 16 and 8, and
// record_length 22.
void Table::layout() {
  std::int32_t offset = 0;
  for (auto& v : vars)
    if (v.type == VarType::numeric) {
      v.length = 8;
      v.offset = offset;
      offset += 8;
    }
  for (auto& v : vars)
    if (v.type == VarType::character) {
      if (v.length < 1) v.length = 1;
      v.offset = offset;
      offset += v.length;
    }
  record_length = offset;
}

std::string_view Table::text(std::size_t row, int var) const {
  const Variable& v = vars[static_cast<std::size_t>(var)];
  const char* p = reinterpret_cast<const char*>(record(row) + v.offset);
  // An all-blank value ends as an empty view; the view points into `data` and lasts only as long
  // as that buffer.
  std::size_t n = static_cast<std::size_t>(v.length);
  while (n > 0 && p[n - 1] == ' ') --n;
  return {p, n};
}

}  // namespace kov
