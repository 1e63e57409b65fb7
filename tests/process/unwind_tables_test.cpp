// The unwind tables of the programs this build makes: an exception can pass
// through every function of kov, the module and the PNG converter. The C++
// runtime finds a function's unwind entry (FDE) through the binary search
// table of .eh_frame_hdr; an entry the table does not lead to makes an
// exception thrown through that code end the process (abort in the unwinder)
// instead of reaching its handler. The compiler can emit an empty entry for
// a function whose cold part came out empty, at the address where the next
// function's cold part starts, and the linker's table keeps one entry per
// address: the real one was then lost (as happened in the drawing of graph
// files, where a failed allocation ended the run under a memory limit).
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Section {
  std::uint64_t address = 0;
  const unsigned char* data = nullptr;
  std::uint64_t size = 0;
};

struct Fde {
  std::uint64_t at = 0;  // its address in .eh_frame
  std::uint64_t begin = 0, range = 0;
};

class Reader {
 public:
  Reader(const unsigned char* p, const unsigned char* end) : p_(p), end_(end) {}
  bool ok() const { return p_ <= end_; }
  const unsigned char* here() const { return p_; }
  template <typename T>
  T fixed() {
    T v{};
    if (p_ + sizeof v <= end_) std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  std::uint64_t uleb() {
    std::uint64_t v = 0;
    for (int shift = 0; p_ < end_; shift += 7) {
      const unsigned char b = *p_++;
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  }
  void skip(std::uint64_t n) { p_ += n; }
  // A pointer in the encoding `enc` (DW_EH_PE_*), at `address` in memory;
  // only the encodings the toolchain uses.
  bool pointer(unsigned char enc, std::uint64_t address, std::uint64_t* value) {
    std::int64_t v = 0;
    switch (enc & 0x0f) {
      case 0x00: v = static_cast<std::int64_t>(fixed<std::uint64_t>()); break;  // absptr
      case 0x03: v = fixed<std::uint32_t>(); break;                             // udata4
      case 0x0b: v = fixed<std::int32_t>(); break;                              // sdata4
      case 0x0c: v = fixed<std::int64_t>(); break;                              // sdata8
      default: return false;
    }
    switch (enc & 0x70) {
      case 0x00: break;
      case 0x10: v += static_cast<std::int64_t>(address); break;  // pcrel
      default: return false;
    }
    *value = static_cast<std::uint64_t>(v);
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
};

// The FDEs of .eh_frame, or a reason.
std::string read_fdes(const Section& eh, std::vector<Fde>* fdes) {
  struct Cie {
    std::uint64_t at;
    unsigned char fde_enc;
  };
  std::vector<Cie> cies;
  Reader r(eh.data, eh.data + eh.size);
  while (r.here() < eh.data + eh.size) {
    const unsigned char* start = r.here();
    std::uint64_t length = r.fixed<std::uint32_t>();
    if (length == 0) break;
    if (length == 0xffffffff) return "64-bit .eh_frame records are not read here";
    const unsigned char* body = r.here();
    const unsigned char* next = body + length;
    const std::uint32_t id = r.fixed<std::uint32_t>();
    const std::uint64_t at = eh.address + static_cast<std::uint64_t>(start - eh.data);
    if (id == 0) {
      Cie cie{at, 0x00};
      const unsigned char version = r.fixed<unsigned char>();
      const char* aug = reinterpret_cast<const char*>(r.here());
      const std::string augmentation(aug, strnlen(aug, static_cast<std::size_t>(next - r.here())));
      r.skip(augmentation.size() + 1);
      r.uleb();  // code alignment
      r.uleb();  // data alignment (signed; only skipped)
      if (version == 1) r.fixed<unsigned char>();
      else r.uleb();  // return address register
      if (!augmentation.empty() && augmentation[0] == 'z') {
        r.uleb();  // augmentation length
        for (std::size_t k = 1; k < augmentation.size(); ++k) {
          const char c = augmentation[k];
          if (c == 'R') {
            cie.fde_enc = r.fixed<unsigned char>();
          } else if (c == 'L') {
            r.fixed<unsigned char>();
          } else if (c == 'P') {
            const unsigned char enc = r.fixed<unsigned char>();
            std::uint64_t ignored = 0;
            const std::uint64_t here = eh.address + static_cast<std::uint64_t>(r.here() - eh.data);
            if (!r.pointer(enc, here, &ignored)) return "a personality pointer in an encoding not read here";
          } else if (c != 'S' && c != 'B') {
            return "augmentation '" + augmentation + "' is not read here";
          }
        }
      }
      cies.push_back(cie);
    } else {
      const std::uint64_t cie_at = eh.address + static_cast<std::uint64_t>(body - eh.data) - id;
      const Cie* cie = nullptr;
      for (const Cie& c : cies)
        if (c.at == cie_at) cie = &c;
      if (cie == nullptr) return "an FDE whose CIE comes after it";
      Fde f;
      f.at = at;
      const std::uint64_t here = eh.address + static_cast<std::uint64_t>(r.here() - eh.data);
      if (!r.pointer(cie->fde_enc, here, &f.begin) || !r.pointer(cie->fde_enc & 0x0f, 0, &f.range))
        return "an FDE in an encoding not read here";
      fdes->push_back(f);
    }
    if (!r.ok() || next > eh.data + eh.size) return "a record runs past .eh_frame";
    r = Reader(next, eh.data + eh.size);
  }
  return "";
}

// The code ranges of `path` whose FDE the .eh_frame_hdr search does not
// find, as the C++ runtime searches it (the entry at or below the address,
// which must cover it); a reason when the file cannot be read.
std::vector<std::string> lost_fdes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string file = ss.str();
  const auto* base = reinterpret_cast<const unsigned char*>(file.data());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(base, ELFMAG, SELFMAG) != 0) return {"not an ELF file"};
  Elf64_Ehdr eh;
  std::memcpy(&eh, base, sizeof eh);
  const auto section = [&](int k) {
    Elf64_Shdr s;
    std::memcpy(&s, base + eh.e_shoff + static_cast<std::uint64_t>(k) * eh.e_shentsize, sizeof s);
    return s;
  };
  const Elf64_Shdr names = section(eh.e_shstrndx);
  Section hdr, frames;
  for (int k = 0; k < eh.e_shnum; ++k) {
    const Elf64_Shdr s = section(k);
    const std::string name(reinterpret_cast<const char*>(base + names.sh_offset + s.sh_name));
    Section* into = name == ".eh_frame_hdr" ? &hdr : name == ".eh_frame" ? &frames : nullptr;
    if (into != nullptr) *into = {s.sh_addr, base + s.sh_offset, s.sh_size};
  }
  if (hdr.data == nullptr || frames.data == nullptr) return {"no .eh_frame_hdr or .eh_frame"};
  std::vector<Fde> fdes;
  if (const std::string why = read_fdes(frames, &fdes); !why.empty()) return {why};
  // The search table: version 1, the pointer to .eh_frame (pcrel sdata4), the
  // count (udata4), then (start, FDE) pairs relative to the table (datarel
  // sdata4), sorted by start.
  if (hdr.size < 12 || hdr.data[0] != 1 || hdr.data[2] != 0x03 || hdr.data[3] != 0x3b)
    return {".eh_frame_hdr in an encoding not read here"};
  std::uint32_t count = 0;
  std::memcpy(&count, hdr.data + 8, 4);
  if (12 + std::uint64_t{count} * 8 > hdr.size) return {".eh_frame_hdr runs short"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> table(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::int32_t start = 0, fde = 0;
    std::memcpy(&start, hdr.data + 12 + 8 * k, 4);
    std::memcpy(&fde, hdr.data + 16 + 8 * k, 4);
    table[k] = {hdr.address + static_cast<std::uint64_t>(start), hdr.address + static_cast<std::uint64_t>(fde)};
  }
  std::unordered_map<std::uint64_t, const Fde*> at;
  for (const Fde& f : fdes) at[f.at] = &f;
  const auto found = [&](std::uint64_t pc) -> const Fde* {
    std::size_t lo = 0, hi = table.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (pc < table[mid].first) hi = mid;
      else if (mid + 1 < table.size() && pc >= table[mid + 1].first) lo = mid + 1;
      else {
        const auto f = at.find(table[mid].second);
        return f != at.end() && pc < f->second->begin + f->second->range ? f->second : nullptr;
      }
    }
    return nullptr;
  };
  std::vector<std::string> lost;
  for (const Fde& f : fdes) {
    if (f.range == 0) continue;
    const Fde* g = found(f.begin + f.range - 1);
    if (g == nullptr || g->begin > f.begin + f.range - 1) {
      std::ostringstream o;
      o << std::hex << "code at 0x" << f.begin << "..0x" << f.begin + f.range;
      lost.push_back(o.str());
    }
  }
  return lost;
}

TEST(UnwindTables, EveryFunctionOfTheProgramsCanBeUnwound) {
  const fs::path kov = KOV_EXE;
  for (const fs::path& program : {kov, fs::path(KOV_REAL_MODULE), kov.parent_path() / "kov-png"}) {
    SCOPED_TRACE(program.string());
    EXPECT_EQ(lost_fdes(program), std::vector<std::string>{});
  }
}

}  // namespace
