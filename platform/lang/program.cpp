/*
 * Carries a model program from source text to results: its symbols and their cells, the
 * derivatives asked for, the finished code and the instances that run it. Text enters through
 * append_statements and add_expression, derive and compile_expressions request derivative symbols,
 * and make_code turns it all into code, after which these four throw std::logic_error. Cells live
 * in one frame whose addresses the host symbols hold. The main instance works on that frame and on
 * addresses bound by the caller; other instances work on a copy. Observations run singly through
 * execute, or in blocks by staging slots, one block_run and a fetch per slot.
 */
#include "platform/lang/program.h"

#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/core/host.h"
#include "platform/data/table.h"
#include "platform/data/var_format.h"
#include "platform/lang/program_impl.h"
#include "platform/lang/vm.h"

namespace kov::lang {

// ---- frame ---------------------------------------------------------------------------------

namespace {

constexpr int kFrameCapacity = 1 << 22;  // 32 MB of address space; pages are used as cells are

// The cells a program's frame reserves room for. The whole reservation
// counts against a limit on the address space (`ulimit -v`), though only
// the pages its cells use are ever resident, and a step holds one program
// for itself and one more for each kind of refit (PROFILE, BOOTSTRAP): under
// a limit a frame takes a 32nd of it, at least 2 MB. A program's other
// memory (its statements, code and symbols: a few hundred bytes a cell)
// outgrows its frame long before that runs out: a program the limit leaves
// no room for fails for memory either way.
int frame_capacity() {
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return kFrameCapacity;
  // A limit of 256 MB gives 8 MB, or 1,048,576 cells; 64 MB would give exactly the 2 MB floor;
  // from 1 GB on the full 32 MB is taken.
  const std::uint64_t bytes = std::clamp<std::uint64_t>(static_cast<std::uint64_t>(as.rlim_cur) / 32,
                                                        std::uint64_t{2} << 20, sizeof(double) * kFrameCapacity);
  return static_cast<int>(bytes / sizeof(double));
}

}  // namespace

// The room is reserved once and never grows or moves, because host symbols keep raw pointers to
// cells (record sets value to an address in the frame). A growing array would leave those pointers
// dangling.
Frame::Frame() {
  const int capacity = frame_capacity();
  void* p = mmap(nullptr, sizeof(double) * static_cast<std::size_t>(capacity), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<double*>(p);
  capacity_ = capacity;
}

Frame::~Frame() { munmap(data_, sizeof(double) * static_cast<std::size_t>(capacity_)); }

// Returns the index of the new cell. Cells are handed out in order and none is given back, so an
// index stays valid as long as the frame.
int Frame::allocate(double init) {
  if (size_ >= capacity_) {
    // Past what an address-space limit let the frame reserve: memory.
    if (capacity_ < kFrameCapacity) throw std::bad_alloc();
    throw std::length_error("model program needs too many cells");
  }
  data_[size_] = init;
  return size_++;
}

// ---- symbols -------------------------------------------------------------------------------

namespace {

// Folds ASCII letters only and ignores the locale, so names match the same way on every host.
char upper_of(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The hash of a name's upper-case spelling, made without the copy.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(upper_of(c))) * 1099511628211ull;
  return h;
}

// Has to fold letters exactly as name_hash does: two names that are equal here must hash alike, or
// a lookup would miss one of them.
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (upper_of(a[k]) != upper_of(b[k])) return false;
  return true;
}

}  // namespace

std::string_view TextStore::keep(std::string_view text) {
  char* at = chars_.take(text.size() + 1);
  std::memcpy(at, text.data(), text.size());
  // The terminator lets callers keep data() alone as a C string, as add_symbol does; the returned
  // view does not count it.
  at[text.size()] = '\0';
  return {at, text.size()};
}

// A symbol's id is its index in info. The symbol gets a cell holding the missing value but no
// entry in the name table, so lookup cannot find it.
int Program::Impl::add_unnamed_symbol() {
  const int id = static_cast<int>(info.size());
  info.emplace_back().cell = frame.allocate(missing_value());
  return id;
}

int Program::Impl::add_symbol(std::string_view name) {
  const int id = add_unnamed_symbol();
  SymInfo& si = info.back();
  const std::string_view kept = texts.keep(name);
  si.name = kept.data();
  // Room is made before slot() is called, since slot() returns a reference into the table and a
  // later regrowth would leave it pointing at old storage.
  by_upper.make_room(info.size(), [&](int known) { return name_hash(name_of(known)); });
  std::int32_t& named = by_upper.slot(name_hash(kept), [&](int known) { return same_name(name_of(known), kept); });
  // When the name is already taken, the earlier symbol keeps it and the new one is reachable by
  // its id only.
  if (named < 0) named = id;
  // declare_character may have named this variable before the program mentioned it; the symbol
  // then becomes a character one at birth.
  if (!char_inputs.empty() && char_inputs.count(to_upper(kept)) != 0) make_char(id);
  return id;
}

int Program::Impl::new_symbol(const std::string& name, char kind, char type) {
  const int id = add_symbol(name);
  HostSymbol& hs = record(id);
  hs.kind = kind;
  // A name declared as character input keeps type 'c' whatever type the caller passed.
  if (!info[static_cast<std::size_t>(id)].is_char) hs.type = type;
  return id;
}

// Makes the host's record of a symbol on first request and returns the same one afterwards.
// Records are linked in the order they were asked for, which need not be the order of ids. They
// are linked and handed out by address, so syms must not move its elements.
HostSymbol& Program::Impl::record(int id) {
  if (HostSymbol* made = made_record(id)) return *made;
  SymInfo& si = info[static_cast<std::size_t>(id)];
  // Taken before the new record is appended, because afterwards back() is the new record itself.
  HostSymbol* previous = syms.empty() ? nullptr : &syms.back();
  HostSymbol& hs = syms.emplace_back();
  const std::string_view name = name_of(id);
  hs.name = name.data();
  // The length field has 16 bits, so a longer name is reported as 65535 characters.
  hs.name_length = static_cast<std::uint16_t>(std::min<std::size_t>(name.size(), 65535));
  hs.kind = si.literal ? kovdorv::kSymLiteral : kovdorv::kSymVariable;
  hs.type = si.is_char ? 'c' : 'n';
  hs.value = frame.data() + si.cell;
  hs.id = id;
  if (previous != nullptr) previous->next = &hs;
  si.record = static_cast<int>(syms.size()) - 1;
  return hs;
}

// The flag lives in info and is mirrored in the host record if there is one; both change here so
// that they cannot disagree. A record made later reads the flag itself.
void Program::Impl::set_literal(int id, bool literal) {
  info[static_cast<std::size_t>(id)].literal = literal;
  if (HostSymbol* made = made_record(id)) made->kind = literal ? kovdorv::kSymLiteral : kovdorv::kSymVariable;
}

// Goes one way only: a symbol that became character never turns numeric again here. The early
// return keeps a second call from taking another string slot and losing the first.
void Program::Impl::make_char(int id) {
  SymInfo& si = info[static_cast<std::size_t>(id)];
  if (si.is_char) return;
  si.is_char = true;
  si.str_slot = string_slots++;
  if (HostSymbol* made = made_record(id)) made->type = 'c';
}

int Program::Impl::lookup(std::string_view name) const {
  return by_upper.find(name_hash(name), [&](int known) { return same_name(name_of(known), name); });
}

int Program::Impl::get_or_create(const std::string& name, int line, int column) {
  int id = lookup(name);
  if (id >= 0) return id;
  // A name is as long as a data set's variable may be; each name of a
  // dotted one (MODEL.y, DER.a.b) is.
  if (name[0] != '@') {
    // For MODEL.y the first pass measures 5 characters up to the dot and the second measures 1 up
    // to the end at 7; from then becomes 8 and the loop ends.
    for (std::size_t from = 0; from <= name.size();) {
      const std::size_t dot = std::min(name.find('.', from), name.size());
      if (dot - from > kMaxNameLength)
        fail(line, column,
             "name " + name.substr(from, dot - from) + " is longer than " + std::to_string(kMaxNameLength) +
                 " characters");
      from = dot + 1;
    }
  }
  return new_symbol(name, kovdorv::kSymVariable, 'n');
}

namespace {
std::uint64_t bits_hash(double v) {
  std::uint64_t h;
  std::memcpy(&h, &v, sizeof h);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 29);
}
// Comparing bits keeps 0.0 and -0.0 apart as constants and lets a NaN, such as the missing value,
// match itself, which == would not do.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
}  // namespace

double Program::Impl::constant_value(int id) const { return frame.data()[info[static_cast<std::size_t>(id)].cell]; }

int Program::Impl::find_constant(double v) const {
  return constants.find(bits_hash(v), [&](int known) { return same_bits(constant_value(known), v); });
}

// Gives each bit pattern one shared symbol. The text of the first request stays: after .5 has been
// entered, a request for 0.5 returns the symbol spelled .5.
int Program::Impl::constant_symbol(double v, const std::string& text) {
  constants.make_room(constant_count + 1, [&](int known) { return bits_hash(constant_value(known)); });
  std::int32_t& held = constants.slot(bits_hash(v), [&](int known) { return same_bits(constant_value(known), v); });
  if (held >= 0) return held;
  // Its host record is made only when asked for (Program::constant).
  int id = static_cast<int>(info.size());
  info.emplace_back();
  SymInfo& si = info.back();
  si.name = texts.keep(text).data();
  si.hidden = true;
  si.literal = true;
  si.cell = frame.allocate(v);
  // held still points into the constants table here, because neither the new info entry nor the
  // frame allocation touches that table.
  held = id;
  ++constant_count;
  return id;
}

// Numbers the variables that derivatives are taken by, in order of first request. Derivative
// symbols store this number instead of the symbol id, so entries of directions must never be
// removed or reordered.
int Program::Impl::direction_index(int sym) {
  for (std::size_t k = 0; k < directions.size(); ++k)
    if (directions[k] == sym) return static_cast<int>(k);
  directions.push_back(sym);
  return static_cast<int>(directions.size()) - 1;
}

// For base Y this gives @d.Y/A with one direction and @d2.Y/A/B with two; an empty d2 selects the
// first form.
std::string derivative_name(std::string_view base, std::string_view d1, std::string_view d2) {
  std::string name(d2.empty() ? "@d." : "@d2.");
  name.append(base).append("/").append(d1);
  if (!d2.empty()) name.append("/").append(d2);
  return name;
}

// Finds the type from the shape of the expression without evaluating it. For an Index node sym is
// a number into arrays, not a symbol id. Whatever is not listed counts as numeric.
bool Program::Impl::is_char(int e) const {
  while (true) {
    const Node& n = pool.node(e);
    switch (n.op) {
      case NodeOp::Str:
      case NodeOp::Concat: return true;
      case NodeOp::Var: return info[static_cast<std::size_t>(n.sym)].is_char;
      case NodeOp::Index: return arrays[static_cast<std::size_t>(n.sym)].is_char;
      case NodeOp::Cond: e = n.args[1]; break;  // a choice has the type of its first alternative
      default: return false;
    }
  }
}

namespace {
std::uint64_t derivative_hash(int base, int dir1, int dir2) {
  std::uint64_t h = static_cast<std::uint32_t>(base);
  // The directions are shifted by one, so -1, which stands for no second direction, enters the
  // hash as 0.
  h = h * 0x9e3779b97f4a7c15ULL + static_cast<std::uint32_t>(dir1 + 1);
  h = h * 0x9e3779b97f4a7c15ULL + static_cast<std::uint32_t>(dir2 + 1);
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 32);
}
}  // namespace

namespace {
struct DerivativeKey {
  int base, dir1, dir2;
  friend bool operator==(const DerivativeKey&, const DerivativeKey&) = default;
};
// An entry of the derivatives table is either a symbol id or, from kSkippedDerivative on, an index
// into skipped_derivatives. This reads the key from whichever place holds it, so both kinds can
// share one table.
DerivativeKey key_of(const Program::Impl& P, int known) {
  if (Program::Impl::skipped(known)) {
    const auto& k = P.skipped_derivatives[static_cast<std::size_t>(known - Program::Impl::kSkippedDerivative)];
    return {k.base, k.dir1, k.dir2};
  }
  const SymInfo& k = P.info[static_cast<std::size_t>(known)];
  return {k.base, k.dir1, k.dir2};
}
}  // namespace

int Program::Impl::find_derivative(int base, int a, int b) const {
  return derivatives.find(derivative_hash(base, a, b), [&](int known) {
    return key_of(*this, known) == DerivativeKey{base, a, b};
  });
}

// Returns the table entry for a derivative, negative if it is new, for the caller to fill in. The
// reference holds only until the next call, which may regrow the table. A caller that fills a new
// entry must also raise derivative_count, from which the room is reckoned.
std::int32_t& Program::Impl::derivative_slot(int base, int a, int b) {
  derivatives.make_room(derivative_count + 1, [&](int known) {
    const DerivativeKey k = key_of(*this, known);
    return derivative_hash(k.base, k.dir1, k.dir2);
  });
  return derivatives.slot(derivative_hash(base, a, b), [&](int known) {
    return key_of(*this, known) == DerivativeKey{base, a, b};
  });
}

// Notes a derivative without giving it a symbol or a cell; derivative_symbol can still make it
// later. If the derivative is already known, its present entry is returned, be it a symbol or a
// skipped one.
int Program::Impl::skip_derivative(int base, int a, int b) {
  // The skipped list stores directions in 16 bits, so a larger one gets a full symbol instead.
  // Only a is compared, so b must not be larger than a.
  if (a > kMaxSkippedDirection) return derivative_symbol(base, a, b);
  std::int32_t& held = derivative_slot(base, a, b);
  if (held >= 0) return held;
  held = kSkippedDerivative + static_cast<int>(skipped_derivatives.size());
  skipped_derivatives.push_back({base, static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)});
  ++skipped_unmade;
  ++derivative_count;
  return held;
}

int Program::Impl::derivative_symbol(int base, int a, int b) {
  std::int32_t& held = derivative_slot(base, a, b);
  // A skipped entry does not count as made: the code below creates the symbol and overwrites the
  // entry with its id. The record in skipped_derivatives stays where it is, since other entries
  // are indexes into that list.
  if (held >= 0 && !skipped(held)) return held;
  const bool was_skipped = held >= 0;
  // Its name and host record are made only when asked for: few of them are
  // handed out or listed.
  int id = add_unnamed_symbol();
  SymInfo& si = info[static_cast<std::size_t>(id)];
  si.hidden = true;
  si.base = base;
  si.dir1 = a;
  si.dir2 = b;
  // The derivative of a retained variable has to be carried along with it. With has_init set and
  // no initial value given, make_code puts 0.0 into its reset list, whereas other derivatives go
  // back to missing.
  si.retained = info[static_cast<std::size_t>(base)].retained;
  si.has_init = si.retained;          // starting at 0
  held = id;                          // add_unnamed_symbol leaves this table alone
  if (was_skipped) --skipped_unmade;  // counted when it was skipped
  else ++derivative_count;
  return id;
}

// Builds the name from the base and its directions and stores it in info, although the method is
// const. The first request for a name is therefore a write to the program.
std::string_view Program::Impl::derivative_name_of(int id) const {
  SymInfo& si = const_cast<SymInfo&>(info[static_cast<std::size_t>(id)]);
  const auto direction = [&](int k) { return name_of(directions[static_cast<std::size_t>(k)]); };
  const std::string name =
      derivative_name(name_of(si.base), direction(si.dir1), si.dir2 >= 0 ? direction(si.dir2) : std::string_view());
  si.name = texts.keep(name).data();
  return si.name;
}

int Program::Impl::d1_symbol(int base, int dir) { return derivative_symbol(base, dir, -1); }

int Program::Impl::d2_symbol(int base, int a, int b) {
  // Mixed second derivatives do not depend on the order, so the larger direction always goes
  // first: a request for directions 1 and 3 and one for 3 and 1 share a symbol.
  if (a < b) std::swap(a, b);
  return derivative_symbol(base, a, b);
}

namespace {
// A counter and not a flag, so that nested guards work: polling resumes when the outermost one is
// gone. Each thread has its own.
thread_local int interrupts_ignored = 0;
}  // namespace

InterruptsIgnoredWhileCompiling::InterruptsIgnoredWhileCompiling() { ++interrupts_ignored; }
InterruptsIgnoredWhileCompiling::~InterruptsIgnoredWhileCompiling() { --interrupts_ignored; }

void poll_interrupt() {
  if (interrupts_ignored == 0 && kov::Host::interrupt_pending()) {
    const std::string message = "the compilation of the model program was interrupted";
    // An interrupt belongs to no source line, so the place is 0, 0 and the bare message also
    // serves as the formatted one.
    throw CompileError(message, 0, 0, message);
  }
}

std::string Program::Impl::format_error(int line, int column, std::string_view message) const {
  if (!source_in_view) return format_source_error(file, source, line, column, message);
  // The lines before the text's first are empty, as set_source makes them.
  const int lead = std::max(0, source_first_line - 1);
  const std::string_view text = lead > 0 && line <= lead ? std::string_view() : source_line(source_view, line - lead);
  return format_line_error(file, text, line, column, message);
}

void Program::Impl::fail(int line, int column, const std::string& message) const {
  // The exception carries both the bare message and the one with file, source line and caret, as
  // the source lines may be gone by the time it is caught.
  throw CompileError(message, line, column, format_error(line, column, message));
}

// ---- Program -------------------------------------------------------------------------------

Program::Program() : impl_(std::make_unique<Impl>()) {}
Program::~Program() = default;

std::unique_ptr<Program> Program::parse(std::string_view text, std::string file) {
  auto p = std::make_unique<Program>();
  p->file_ = file;
  p->impl_->file = std::move(file);
  p->append_statements(text, 1);
  return p;
}

void Program::set_source(std::string_view text, std::string file, int first_line) {
  Impl& P = *impl_;
  // Newlines stand in for the lines before the text: a first line of 4 puts three in front, so
  // line numbers index source directly.
  P.source.assign(static_cast<std::size_t>(std::max(0, first_line - 1)), '\n');
  P.source += text;
  P.source_in_view = false;
  // From here on append_statements leaves the source lines as they are and only parses.
  P.source_fixed = true;
  P.file = file;
  file_ = std::move(file);
}

// Like set_source but without a copy: only the view is kept, so the caller's text must stay alive
// and unchanged until make_code lets go of it.
void Program::set_lasting_source(std::string_view text, std::string file, int first_line) {
  Impl& P = *impl_;
  if (text.empty() && first_line <= 1) {
    // Nothing to read in place: what set_source keeps (an empty text).
    set_source(text, std::move(file), first_line);
    return;
  }
  // Swapping with an empty string frees the memory; clear() would be allowed to keep it.
  std::string().swap(P.source);
  P.source_view = text;
  P.source_first_line = first_line;
  P.source_in_view = true;
  P.source_fixed = true;
  P.file = file;
  file_ = std::move(file);
}

void Program::share_text(std::string_view lasting, std::size_t from) {
  impl_->lasting_text = lasting;
  impl_->lasting_from = from;
}

// Copies labels and formats from symbol_texts into the attribute records the host reads. The host
// gets pointers into the stored strings, so a change to a label must set attributes_changed and be
// followed by another call.
void Program::Impl::publish_attributes() {
  if (!attributes_changed) return;
  attributes_changed = false;
  for (const auto& [id, si] : symbol_texts) {
    if (si.label.empty() && si.format.empty()) continue;
    HostSymbol& hs = record(id);
    if (hs.attr == nullptr) hs.attr = &attrs.emplace_back();
    hs.attr->text = si.label.empty() ? nullptr : si.label.c_str();
    hs.attr->text_length = static_cast<std::int64_t>(si.label.size());
    const auto f = si.format.empty() ? std::nullopt : parse_var_format(si.format);
    // A character format, or one that does not parse, is published as width 0 and 0 decimals.
    hs.attr->format_width = f && !f->character() ? f->width : std::int16_t{0};
    hs.attr->format_decimals = f && !f->character() ? decimals_code(*f) : std::int16_t{0};
  }
}

void Program::append_statements(std::string_view text, int first_line, int first_column, std::string_view label) {
  if (code_) throw std::logic_error("statements added to a finalized program");
  Impl& P = *impl_;
  std::string labelled;
  if (!label.empty()) {
    // The label goes in front of the statement; places stay those of the statement.
    labelled = std::string(label) + ": " + std::string(text);
    // For the label top the prefix "top: " takes 5 bytes. A statement at column 10 is therefore
    // parsed as starting at column 5, and its own first character is again at 10.
    first_column -= static_cast<int>(label.size()) + 2;
    text = labelled;
  }
  if (P.source_fixed) {
    // The source lines are known already.
  } else if (first_line == 1 && P.source.empty()) {
    P.source = std::string(text);
  } else {
    // Keep the source lines addressable for error messages.
    int have = static_cast<int>(std::count(P.source.begin(), P.source.end(), '\n')) + 1;
    while (have < first_line) {
      P.source += '\n';
      ++have;
    }
    P.source += std::string(text);
  }
  P.parse_text(text, first_line, first_column, &P.stmts, true);
  P.publish_attributes();
}

// Adds an expression whose value goes to a new hidden symbol. The text is parsed before the result
// symbol is made, so text that fails to parse leaves the result name free.
HostSymbol* Program::add_expression(std::string_view text, std::string_view result_name, int line, int column) {
  if (code_) throw std::logic_error("expressions added to a finalized program");
  Impl& P = *impl_;
  if (P.source.empty() && !P.source_in_view) P.source = std::string(text);
  int e = P.parse_expression_text(text, line, column);
  std::string name(result_name);
  // The result needs a symbol of its own: sharing one with a program variable would make the
  // expression overwrite that variable.
  if (P.lookup(name) >= 0) throw std::logic_error("expression result name used twice: " + name);
  int id = P.new_symbol(name, kovdorv::kSymVariable, 'n');
  P.info[static_cast<std::size_t>(id)].hidden = true;
  P.info[static_cast<std::size_t>(id)].assigned = true;
  // The assignment is noted twice, in info for the compiler's side and as a flag in the record for
  // the host.
  P.record(id).flags |= kovdorv::kSymAssigned;
  ExprDef d;
  d.result = id;
  d.expr = e;
  d.line = line;
  d.column = column;
  P.exprs.push_back(d);
  return &P.record(id);
}

HostSymbol* Program::find(std::string_view name) const {
  int id = impl_->lookup(std::string(name));
  return id < 0 ? nullptr : &impl_->record(id);
}

// Finds or creates the symbol and always sets its kind. A request for character type converts the
// symbol only before the code exists and only if no numeric value is assigned to it, since string
// slots are laid out with the code.
HostSymbol* Program::define(std::string_view name, char kind, char type) {
  int id = impl_->lookup(std::string(name));
  if (id < 0) id = impl_->new_symbol(std::string(name), kind, type);
  HostSymbol& hs = impl_->record(id);
  hs.kind = kind;
  // A character symbol stays one: the procedure defines names as numbers
  // without knowing what the data set holds.
  if (type == 'c' && !code_ && !impl_->info[static_cast<std::size_t>(id)].assigned_numeric) impl_->make_char(id);
  if (!impl_->info[static_cast<std::size_t>(id)].is_char) hs.type = type;
  return &hs;
}

// Redirects the symbol's value to the caller's address. The cell in the frame remains, and the
// main instance copies between the two around each run. On a finalized program the new address is
// noticed by reset(1), which refreshes the bindings.
HostSymbol* Program::define_external(std::string_view name, double* address) {
  if (address == nullptr) return nullptr;
  int id = impl_->lookup(std::string(name));
  if (id < 0) id = impl_->new_symbol(std::string(name), kovdorv::kSymVariable, 'n');
  HostSymbol& hs = impl_->record(id);
  hs.value = address;
  hs.type = 'n';
  return &hs;
}

HostSymbol* Program::constant(double value, std::string_view text) {
  int id = impl_->constant_symbol(value, std::string(text));
  return &impl_->record(id);
}

HostSymbol* Program::first_symbol() const { return impl_->syms.empty() ? nullptr : &impl_->syms.front(); }

// Makes the symbol a parameter, creating it if needed. Giving a name again keeps its param_index
// and replaces the starting value. Having a param_index also keeps the cell out of the reset
// lists, so a parameter's value survives reset.
HostSymbol* Program::add_parameter(std::string_view name, const std::vector<double>& values) {
  Impl& P = *impl_;
  int id = P.lookup(std::string(name));
  if (id < 0) id = P.new_symbol(std::string(name), kovdorv::kSymVariable, 'n');
  HostSymbol& hs = P.record(id);
  if (std::find(parameters_.begin(), parameters_.end(), &hs) == parameters_.end()) {
    hs.param_index = static_cast<std::int32_t>(parameters_.size());
    parameters_.push_back(&hs);
  }
  hs.flags |= kovdorv::kSymInitial;
  hs.init_count = static_cast<std::int32_t>(values.size());
  // Just the first value is stored; the record's init_count tells how many there were. The write
  // goes through the pointer, so it reaches a bound address too.
  if (!values.empty()) *hs.value = values[0];
  return &hs;
}

std::vector<HostSymbol*> Program::initial_value_symbols() const {
  std::vector<HostSymbol*> r;
  for (std::size_t i = 0; i < impl_->info.size(); ++i) {
    const SymInfo& si = impl_->info[i];
    // Derivatives of retained variables have has_init set as well and are left out here by their
    // base.
    if (!si.has_init || si.base >= 0 || si.hidden) continue;
    HostSymbol& hs = impl_->record(static_cast<int>(i));
    if (hs.param_index < 0) r.push_back(&hs);
  }
  return r;
}

std::vector<HostSymbol*> Program::symbols_with_prefix(std::string_view prefix) const {
  std::vector<HostSymbol*> r;
  for (std::size_t i = 0; i < impl_->info.size(); ++i) {
    // Tested before name_of, so that listing visible symbols does not build names for hidden
    // derivatives.
    if (impl_->info[i].hidden) continue;
    const std::string_view name = impl_->name_of(static_cast<int>(i));
    if (name.size() >= prefix.size() && same_name(name.substr(0, prefix.size()), prefix))
      r.push_back(&impl_->record(static_cast<int>(i)));
  }
  return r;
}

// Makes a host record for every symbol, hidden ones included, which lengthens the chain that
// starts at first_symbol.
std::vector<HostSymbol*> Program::every_symbol() const {
  std::vector<HostSymbol*> r;
  for (std::size_t i = 0; i < impl_->info.size(); ++i) r.push_back(&impl_->record(static_cast<int>(i)));
  return r;
}

// Marks the variables that the data set fills. make_code leaves inputs out of the per-observation
// reset, so an input must be declared before the code is made, or a program that assigns to it
// would find it set to missing.
void Program::declare_input(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    int id = impl_->lookup(n);
    if (id < 0) continue;  // variables the program does not use need no symbol
    HostSymbol& hs = impl_->record(id);
    hs.flags |= kovdorv::kSymInput;
    hs.input_count = 1;
  }
}

void Program::declare_character(const std::vector<std::string>& names) {
  Impl& P = *impl_;
  for (const std::string& n : names) {
    // Remembered even if no such symbol exists yet, so that add_symbol can give a later one the
    // character type.
    P.char_inputs.insert(to_upper(n));
    int id = P.lookup(n);
    if (id >= 0 && !code_ && !P.info[static_cast<std::size_t>(id)].assigned_numeric) P.make_char(id);
  }
}

void Program::explain_character(std::string_view name, std::string why) {
  impl_->char_input_notes[to_upper(name)] = std::move(why);
}

int Program::declared_length(const HostSymbol* s) const {
  if (s == nullptr || s->id < 0) return 0;
  const auto it = impl_->char_lengths.find(s->id);
  return it == impl_->char_lengths.end() ? 0 : it->second;
}

// Gives the symbol a text buffer of fixed length that the host and the main instance share. A
// repeated call with the same length returns the same buffer with its contents; otherwise a new
// one is filled with blanks.
char* Program::bind_text(HostSymbol* s, int length) {
  Impl& P = *impl_;
  if (s == nullptr || s->id < 0 || length < 1) return nullptr;
  const SymInfo& si = P.info[static_cast<std::size_t>(s->id)];
  if (!si.is_char) return nullptr;
  for (Impl::TextCell& t : P.text_cells)
    if (t.sym == s->id && static_cast<int>(t.bytes.size()) == length) return t.bytes.data();
  P.text_cells.push_back({s->id, std::vector<char>(static_cast<std::size_t>(length), ' ')});
  char* buffer = P.text_cells.back().bytes.data();
  // The value pointer addresses the text; the procedure reads it with the length.
  s->value = reinterpret_cast<double*>(buffer);
  s->length = length;
  return buffer;
}

// Finds what the symbol depends on, directly or through other symbols. Assignments are taken
// without regard to their order or to whether they are ever reached, so the result may be larger
// than what one run reads. The symbol itself is left out, even for x = x + 1.
std::vector<HostSymbol*> Program::dependencies(const HostSymbol* s) const {
  const Impl& P = *impl_;
  // Direct dependencies: every symbol read by an assignment to a symbol, or by
  // the conditions and loop bounds that guard it.
  std::map<int, std::set<int>> direct;
  // The variables of the conditions and bounds around the statement being walked, used as a stack:
  // each statement cuts it back to its former size once its bodies are done.
  std::vector<int> guards;
  std::function<void(const std::vector<Stmt>&)> walk = [&](const std::vector<Stmt>& list) {
    for (const Stmt& st : list) {
      std::vector<int> targets;
      if (st.kind == StmtKind::Assign) {
        // The subscript is known only at run time, so an assignment to an array element counts as
        // one to each element; reads of arrays are widened likewise.
        if (st.array() >= 0) targets = P.arrays[static_cast<std::size_t>(st.array())].elements;
        else targets.push_back(st.target);
        std::vector<int> vars = guards;
        P.pool.collect_vars(st.expr, &vars);
        std::vector<int> arrays;
        P.pool.collect_arrays(st.expr, &arrays);
        if (st.subscript() >= 0) P.pool.collect_vars(st.subscript(), &vars);
        for (int a : arrays)
          for (int el : P.arrays[static_cast<std::size_t>(a)].elements) vars.push_back(el);
        for (int t : targets) direct[t].insert(vars.begin(), vars.end());
        continue;
      }
      std::size_t g = guards.size();
      for (int e : {st.expr, st.to(), st.by(), st.while_cond(), st.until_cond()})
        if (e >= 0) P.pool.collect_vars(e, &guards);
      for (const auto& wv : st.when_values())
        for (int e : wv) P.pool.collect_vars(e, &guards);
      if (st.kind == StmtKind::DoIter) {
        std::vector<int> vars(guards.begin(), guards.end());
        // A loop variable depends on its own bounds and conditions, which were pushed just above,
        // as well as on the outer guards.
        direct[st.target].insert(vars.begin(), vars.end());
      }
      walk(st.body());
      walk(st.else_body());
      for (const auto& b : st.when_bodies()) walk(b);
      guards.resize(g);
    }
  };
  walk(P.stmts);
  for (const ExprDef& d : P.exprs) {
    std::vector<int> vars;
    P.pool.collect_vars(d.expr, &vars);
    direct[d.result].insert(vars.begin(), vars.end());
  }
  std::set<int> seen;
  std::vector<int> stack{s->id};
  while (!stack.empty()) {
    int x = stack.back();
    stack.pop_back();
    auto it = direct.find(x);
    if (it == direct.end()) continue;
    for (int y : it->second)
      if (y != s->id && seen.insert(y).second) stack.push_back(y);
  }
  std::vector<HostSymbol*> r;
  for (int id : seen) r.push_back(&impl_->record(id));  // ids follow first appearance
  return r;
}

// Requests the derivative of each function by each variable, generates them, and describes those
// that exist in block. The arrays that block points to belong to the program, so block must not
// outlive it.
int Program::derive(CodeBlock* block, const std::vector<HostSymbol*>& functions,
                    const std::vector<HostSymbol*>& variables, int order) {
  if (code_) throw std::logic_error("derivatives requested from a finalized program");
  Impl& P = *impl_;
  if (order != kovdorv::kDeriveFirst && order != kovdorv::kDeriveSecond)
    throw std::invalid_argument("derivative order must be 101 or 201");
  std::vector<int> dirs;
  for (HostSymbol* v : variables) dirs.push_back(P.direction_index(v->id));
  // Order 201 asks for the second derivatives of the model (the functions are
  // its first derivatives); order 101 for first derivatives of the functions.
  // In both cases the entries are d(function)/d(variable).
  if (order == kovdorv::kDeriveSecond) P.want_second = true;
  std::vector<int> wanted;
  struct Pending {
    int row, col, sym;
  };
  std::vector<Pending> pend;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const SymInfo& fi = P.info[static_cast<std::size_t>(functions[i]->id)];
    for (std::size_t j = 0; j < variables.size(); ++j) {
      // Three functions and three variables give 6 pairs instead of 9, because row i takes columns
      // 0 to i.
      if (order == kovdorv::kDeriveSecond && j > i) continue;  // packed lower triangle
      int k = dirs[j];
      int sym;
      // The function is itself a first derivative, so its derivative is a second one of the
      // original base, whichever order was asked for.
      if (fi.base >= 0 && fi.dir2 < 0) {
        P.want_second = true;
        sym = P.d2_symbol(fi.base, fi.dir1, k);
      } else if (fi.base >= 0) {
        continue;  // third derivatives are not generated
      } else {
        sym = P.d1_symbol(functions[i]->id, k);
      }
      // Must be entered before generate() runs, which works from what has been requested.
      P.requested.insert(sym);
      pend.push_back({static_cast<int>(i), static_cast<int>(j), sym});
    }
  }
  P.generate();  // decides which derivatives exist and which are constant
  // These arrays are kept in the implementation because block stores bare pointers to them. Each
  // call adds new ones, so blocks filled earlier stay intact.
  P.block_ints.emplace_back(variables.size(), 0);
  std::vector<int>& flags = P.block_ints.back();
  P.block_entries.emplace_back();
  auto& entries = P.block_entries.back();
  P.block_syms.emplace_back(variables.size(), nullptr);
  auto& per_var = P.block_syms.back();
  std::vector<std::string> listing;
  for (const Pending& p : pend) {
    const SymInfo& si = P.info[static_cast<std::size_t>(p.sym)];
    // A derivative found to be constantly zero gets no entry; a constant other than zero keeps
    // one. entry_count can therefore be smaller than the number of pairs.
    if (si.literal && *P.value_of(p.sym) == 0.0) continue;  // no such derivative
    HostSymbol* hs = &P.record(p.sym);
    flags[static_cast<std::size_t>(p.col)] = 1;
    kovdorv::DerivEntry e;
    e.row = p.row;
    e.column = p.col;
    e.symbol = hs;
    entries.push_back(e);
    if (p.row == 0 || order == kovdorv::kDeriveSecond) {
      // This list has one place per variable and covers the first function only; the place stays
      // null where that derivative is zero.
      if (p.row == 0) per_var[static_cast<std::size_t>(p.col)] = hs;
    }
  }
  block->order = order;
  block->function_count = static_cast<std::int32_t>(functions.size());
  block->var_count = static_cast<std::int32_t>(variables.size());
  block->entry_count = static_cast<std::int32_t>(entries.size());
  block->has_derivative = flags.data();
  block->entries = entries.data();
  block->derivatives.count = static_cast<std::int32_t>(per_var.size());
  block->derivatives.capacity = block->derivatives.count;
  block->derivatives.items = per_var.data();
  block->host = this;
  return 0;
}

// Does for added expressions what derive does for model functions, with the full rectangle of
// results and parameters: two results and three parameters make 6 candidates. It also passes the
// result symbols back in block.
int Program::compile_expressions(CodeBlock* block, const std::vector<HostSymbol*>& results,
                                 const std::vector<HostSymbol*>& params) {
  if (code_) throw std::logic_error("expressions compiled into a finalized program");
  Impl& P = *impl_;
  std::vector<int> dirs;
  for (HostSymbol* v : params) dirs.push_back(P.direction_index(v->id));
  struct Pending {
    int row, col, sym;
  };
  std::vector<Pending> pend;
  for (std::size_t i = 0; i < results.size(); ++i)
    for (std::size_t j = 0; j < params.size(); ++j) {
      int sym = P.d1_symbol(results[i]->id, dirs[j]);
      P.requested.insert(sym);
      pend.push_back({static_cast<int>(i), static_cast<int>(j), sym});
    }
  P.generate();
  P.block_ints.emplace_back(params.size(), 0);
  std::vector<int>& flags = P.block_ints.back();
  P.block_entries.emplace_back();
  auto& entries = P.block_entries.back();
  P.block_syms.emplace_back();
  auto& list = P.block_syms.back();
  for (const Pending& p : pend) {
    const SymInfo& si = P.info[static_cast<std::size_t>(p.sym)];
    if (si.literal && *P.value_of(p.sym) == 0.0) continue;
    HostSymbol* hs = &P.record(p.sym);
    flags[static_cast<std::size_t>(p.col)] = 1;
    entries.push_back({p.row, p.col, hs});
    // Grows in step with entries, so item k belongs to entry k; derive fills the same field with
    // one item per variable instead.
    list.push_back(hs);
  }
  // list is read again below, so block_syms must keep its earlier elements in place when it grows.
  P.block_syms.emplace_back(results.begin(), results.end());
  auto& res = P.block_syms.back();
  block->order = kovdorv::kDeriveFirst;
  block->function_count = static_cast<std::int32_t>(results.size());
  block->var_count = static_cast<std::int32_t>(params.size());
  block->entry_count = static_cast<std::int32_t>(entries.size());
  block->has_derivative = flags.data();
  block->entries = entries.data();
  block->derivatives.count = static_cast<std::int32_t>(list.size());
  block->derivatives.capacity = block->derivatives.count;
  block->derivatives.items = list.data();
  block->results.count = static_cast<std::int32_t>(res.size());
  block->results.capacity = block->results.count;
  block->results.items = res.data();
  block->host = this;
  return 0;
}

// Turns the parsed program into code, works out what each reset restores, and sets up the main
// instance. Symbols must be complete by now, since the frame size and string slots are fixed with
// the code.
void Program::make_code() {
  Impl& P = *impl_;
  // Nothing is parsed once the code is made (statements and expressions are
  // refused), so the copy of the source lines kept for the places of compile
  // errors is given back before the code's tables are built.
  std::string().swap(P.source);
  P.source_view = {};
  P.source_in_view = false;
  P.generate();
  auto cc = std::make_unique<CompiledCode>();
  generate_code(P, cc.get());
  // Reset lists.
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    const int id = static_cast<int>(i);
    // Constants and carried values are left out of both lists and so keep their contents through a
    // reset.
    if (si.literal || P.literal_kind(id) || si.carried) continue;
    bool external = P.value_of(id) != P.frame.data() + si.cell;
    if (si.is_char) {
      if (si.retained) {
        auto it = P.char_inits.find(static_cast<int>(i));
        cc->reset1_strings.emplace_back(si.str_slot, it == P.char_inits.end() ? std::string() : it->second);
      } else if (si.assigned) {
        cc->reset0_strings.push_back(si.str_slot);
      }
      continue;
    }
    // The values of bound addresses and of parameters belong to the caller, so no reset touches
    // them.
    if (external || P.param_index_of(id) >= 0) continue;
    if (si.retained) {
      const auto given = P.initial_values.find(static_cast<int>(i));
      // A retained variable starts as missing without an initial value, as 0.0 if it is marked as
      // having one but none is stored, and as the stored value otherwise.
      cc->reset1.emplace_back(si.cell, !si.has_init                      ? missing_value()
                                       : given == P.initial_values.end() ? 0.0
                                                                         : given->second);
    } else if (si.assigned || si.base >= 0) {
      // An input that the program also assigns to is not cleared, as that would wipe the value
      // read from the data.
      if (P.input_count_of(id) <= 0) cc->reset0.push_back(si.cell);
    }
  }
  code_ = std::move(cc);
  // The order matters: the constructor reads code_, and it takes the main role because main_ is
  // still null while it runs.
  main_ = std::make_unique<Instance>(*this);
  refresh_bindings();
}

void Program::refresh_bindings() {
  Impl& P = *impl_;
  std::vector<std::pair<int, double*>> externals;
  std::vector<std::size_t> written;
  std::vector<int> inputs;
  for (std::size_t i = 0; i < P.info.size(); ++i) {
    const SymInfo& si = P.info[i];
    const HostSymbol* hs = P.made_record(static_cast<int>(i));
    if (hs == nullptr) continue;  // bound to its own cell, not an input
    if (hs->value != nullptr && hs->value != P.frame.data() + si.cell && !si.is_char) {
      // Stores the index that the next line gives to the new pair. Bindings the program assigns to
      // are the ones copied back after a run.
      if (si.assigned) written.push_back(externals.size());
      externals.emplace_back(si.cell, hs->value);
    }
    if (hs->input_count > 0) inputs.push_back(si.cell);
  }
  // The block layout depends on the bindings and the data inputs; it is made
  // again only when they change, so instances running blocks keep theirs.
  bool same = code_->block.generation != 0 && externals == code_->externals && inputs == block_inputs_;
  code_->externals = std::move(externals);
  code_->written_externals = std::move(written);
  if (same) return;
  block_inputs_ = std::move(inputs);
  build_block_layout(P, code_.get());
}

void Program::reset(int mode) {
  finalize();
  // Addresses may have been changed since the last run, so a full reset collects them again before
  // the instance uses them.
  if (mode == 1) refresh_bindings();
  main_->reset(mode);
}

void Program::set_loop_limit(long limit) { impl_->loop_limit = limit; }

ExecResult Program::execute(bool derivatives) {
  finalize();
  return main_->execute(derivatives);
}

ExecResult Program::execute_expressions() {
  finalize();
  return main_->execute_expressions();
}

Instance& Program::main_instance() {
  finalize();
  return *main_;
}

std::unique_ptr<Instance> Program::new_instance() const {
  // Without code there is neither a frame size to copy nor a main instance, and the new one would
  // take itself for the main.
  if (!code_) throw std::logic_error("instances need a finalized program");
  return std::make_unique<Instance>(*this);
}

ProgramStatement* Program::Impl::statement_records() {
  // Continues after the records already made, so a call after more statements were added appends
  // just the new ones and links them to the last.
  for (std::size_t k = source_records.size(); k < sources.size(); ++k) {
    const SourceStatement& from = sources[k];
    ProgramStatement& st = source_records.emplace_back();
    st.text = from.text;
    st.text_length = from.text_length;
    st.label_length = from.label_length;
    st.line = from.line;
    st.column = from.column;
    st.host = &symbols_from[k];
    if (k > 0) source_records[k - 1].next = &st;
  }
  return source_records.empty() ? nullptr : &source_records.front();
}

ProgramStatement* Program::first_statement() const { return impl_->statement_records(); }

bool Program::statement_has_symbol(const ProgramStatement* st, const HostSymbol* s) const {
  if (st == nullptr || s == nullptr) return false;
  const auto from = [&](const ProgramStatement* t) {
    return impl_->statement_symbols.begin() + *static_cast<const std::uint32_t*>(t->host);
  };
  const auto end = st->next != nullptr ? from(st->next) : impl_->statement_symbols.end();
  // A statement's entries run from its own start to the next statement's, or to the end for the
  // last, and must be sorted. The search looks for the lowest possible entry of the symbol, then
  // checks that the one found belongs to it.
  const auto at = std::lower_bound(from(st), end, StatementSymbol::entry(s->id, 0));
  return at != end && StatementSymbol::symbol(*at) == s->id;
}

std::string Program::list_bytecode(bool derivatives) const {
  if (!code_) return {};
  return list_instructions(derivatives ? code_->derivs : code_->plain);
}

std::string Program::format_error(int line, int column, std::string_view message) const {
  return impl_->format_error(line, column, message);
}

// ---- Instance --------------------------------------------------------------------------------

Instance::Instance(const Program& program) : program_(program) {
  const CompiledCode& cc = *program.code_;
  // The main instance shares the program's frame, so host pointers see its results directly. Any
  // other starts from a copy of the frame as it stands, with its constants and current values.
  if (program.main_ == nullptr) {
    main_ = true;
    frame_ = program.impl_->frame.data();
  } else {
    own_.assign(program.impl_->frame.data(), program.impl_->frame.data() + cc.frame_size);
    frame_ = own_.data();
  }
  strings_.assign(static_cast<std::size_t>(cc.string_slots), std::string());
}

// Block storage: the columns of the sections' plans, and for sections that
// run one at a time, per slot what the caller set before the observation.
struct Instance::Block {
  // Matches no layout until ensure_block sets it; a difference from the layout's generation means
  // the pointers below are out of date.
  long generation = -1;
  std::vector<double> storage;
  double* cols = nullptr;  // 64-byte aligned
  // One number per slot, zero before a run; a slot that holds a NaN afterwards must be run again
  // singly.
  alignas(64) double bad[kBlockSize] = {};
  std::uint8_t rerun[kBlockSize] = {};
  std::vector<const double*> sources;  // per staged column: where block_stage reads it
  std::vector<double*> plan;           // (source, column of slot 0) per staged column; empty when snap
  // Per section: (cell or external address, column) that block_fetch sets.
  std::vector<std::pair<double*, const double*>> fetch_plain, fetch_derivs;
  bool derivatives = false;
  bool ran = false;                 // the last block_run ran its section in blocks and finished
  bool snap = false;                // slots keep the one-at-a-time snapshots too
  std::vector<double> snap_values;  // per slot: snap_cells, then snap_ext
  std::vector<std::vector<std::string>> snap_strings;
  std::vector<std::vector<std::vector<char>>> snap_texts;
};

Instance::~Instance() = default;

namespace {
// The slots of a column lie side by side, and the same slot of the next column is kColumnStride
// further on.
double* column(double* cols, int col, int j) { return cols + static_cast<std::ptrdiff_t>(col) * kColumnStride + j; }
}  // namespace

// Builds the block storage for the present layout, or returns at once if it fits already. A
// rebuild drops everything staged, so bindings must not change between staging and fetching.
void Instance::ensure_block() {
  const BlockLayout& L = program_.code_->block;
  if (block_ && block_->generation == L.generation) return;
  auto b = std::make_unique<Block>();
  b->generation = L.generation;
  int columns = std::max({L.shared, L.plain.columns, L.derivs.columns, 1});
  // The 8 extra doubles are 64 bytes of slack, which leaves room to move the start up to an
  // aligned address.
  b->storage.assign(static_cast<std::size_t>(columns) * kColumnStride + 8, 0.0);
  auto addr = reinterpret_cast<std::uintptr_t>(b->storage.data());
  // An address 16 bytes past a boundary needs 48 more, so cols starts 6 doubles in; an aligned
  // address gives 0.
  b->cols = b->storage.data() + ((64 - addr % 64) % 64) / sizeof(double);
  // Constant columns are filled here once and not before each run, so a section must not write to
  // them.
  for (auto& [col, v] : L.constants) std::fill_n(column(b->cols, col, 0), kBlockSize, v);
  for (std::size_t k = 0; k < L.staged.size(); ++k) {
    int e = L.staged_ext[k];
    double* source =
        main_ && e >= 0 ? program_.code_->externals[static_cast<std::size_t>(e)].second : frame_ + L.staged[k];
    b->sources.push_back(source);
    b->plan.push_back(source);
    b->plan.push_back(column(b->cols, static_cast<int>(k), 0));
  }
  // In the main instance an external's own cell is a copy that execute()
  // refreshes from the address; only the address is the caller's to observe.
  std::vector<char> external_cell(static_cast<std::size_t>(program_.code_->frame_size), 0);
  if (main_)
    for (auto& e : program_.code_->externals) external_cell[static_cast<std::size_t>(e.first)] = 1;
  for (const BlockPlan* plan : {&L.plain, &L.derivs}) {
    auto& list = plan == &L.plain ? b->fetch_plain : b->fetch_derivs;
    for (auto& [cell, col] : plan->restore)
      if (!external_cell[static_cast<std::size_t>(cell)]) list.emplace_back(frame_ + cell, column(b->cols, col, 0));
    if (main_)
      for (auto& [e, col] : plan->ext)
        list.emplace_back(program_.code_->externals[static_cast<std::size_t>(e)].second, column(b->cols, col, 0));
  }
  // If either section cannot run in blocks, each slot also saves what single execution needs,
  // since staging does not know which section will be asked for.
  b->snap = !(L.plain.capable && L.derivs.capable);
  if (b->snap) {
    // An empty plan goes with a null result from block_stage_plan: copying columns alone would
    // miss the snapshot.
    b->plan.clear();
    b->snap_values.assign((L.snap_cells.size() + L.snap_ext.size()) * kBlockSize, 0.0);
    b->snap_strings.resize(kBlockSize);
    b->snap_texts.resize(kBlockSize);
  }
  block_ = std::move(b);
}

bool Instance::block_capable(bool derivatives) const {
  const BlockLayout& L = program_.code_->block;
  return (derivatives ? L.derivs : L.plain).capable;
}

namespace {
// Kept out of line, so that the throw does not burden the short path of block_stage.
[[noreturn]] __attribute__((noinline, cold)) void bad_slot() { throw std::out_of_range("block slot out of range"); }
}  // namespace

// Called once per observation: kept to the copy of the staged cells.
void Instance::block_stage(int j) {
  // As unsigned numbers negative slots become very large, so one comparison catches both ends.
  if (static_cast<unsigned>(j) >= static_cast<unsigned>(kBlockSize)) bad_slot();
  Block* b = block_.get();
  if (b == nullptr || b->generation != program_.code_->block.generation) {
    ensure_block();
    b = block_.get();
  }
  double* to = b->cols + j;
  const double* const* from = b->sources.data();
  for (std::size_t k = 0, m = b->sources.size(); k < m; ++k) to[k * kColumnStride] = *from[k];
  if (b->snap) block_snapshot(j);
}

// Hands out the copies that block_stage makes, for a caller that wants to do them itself: for each
// pair, the value at the source goes to slot j of the column. Null means that block_stage must be
// called instead. The pointers hold until the layout changes.
double* const* Instance::block_stage_plan(int* count) {
  ensure_block();
  const Block& b = *block_;
  if (count != nullptr) *count = static_cast<int>(b.plan.size() / 2);
  if (b.snap) return nullptr;
  // Nothing staged is still a plan (of no copies).
  static double* const kNoCopies[2] = {nullptr, nullptr};
  return b.plan.empty() ? kNoCopies : b.plan.data();
}

void Instance::block_snapshot(int j) {
  const CompiledCode& cc = *program_.code_;
  const BlockLayout& L = cc.block;
  Block& b = *block_;
  // Each slot owns one run of values, cells first and externals after them; block_rerun reads them
  // back in the same order.
  double* v = b.snap_values.data() + (L.snap_cells.size() + L.snap_ext.size()) * static_cast<std::size_t>(j);
  for (int c : L.snap_cells) *v++ = frame_[c];
  for (int e : L.snap_ext) {
    const auto& ext = cc.externals[static_cast<std::size_t>(e)];
    *v++ = main_ ? *ext.second : frame_[ext.first];
  }
  auto& strs = b.snap_strings[static_cast<std::size_t>(j)];
  strs.clear();
  for (int slot : L.snap_strings) strs.push_back(strings_[static_cast<std::size_t>(slot)]);
  auto& texts = b.snap_texts[static_cast<std::size_t>(j)];
  texts.clear();
  if (main_)
    for (int t : L.snap_texts) texts.push_back(program_.impl_->text_cells[static_cast<std::size_t>(t)].bytes);
}

// Runs the first n staged slots at once and marks those whose results cannot be taken from the
// columns. No cells are set here; block_fetch does that slot by slot.
void Instance::block_run(int n, bool derivatives) {
  if (n < 0 || n > kBlockSize) throw std::out_of_range("block size out of range");
  ensure_block();
  Block& b = *block_;
  b.ran = false;
  b.derivatives = derivatives;
  // All slots start out marked, so slots from n on, and all of them when the section cannot run in
  // blocks, are executed singly by block_fetch.
  std::fill(b.rerun, b.rerun + kBlockSize, std::uint8_t{1});
  const BlockPlan& plan = derivatives ? program_.code_->block.derivs : program_.code_->block.plain;
  if (!plan.capable) return;
  std::fill(b.bad, b.bad + kBlockSize, 0.0);
  run_block(plan, b.cols, n, b.bad);
  // Only a NaN differs from itself, so this sets the flag for exactly the slots marked bad.
  for (int i = 0; i < n; ++i) b.rerun[i] = b.bad[i] != b.bad[i];
  b.ran = true;
}

// Puts the results of slot j where execute would leave them, either by copying from the columns or
// by running the observation now. Where the section cannot run in blocks, slots must be fetched in
// observation order, because carried values pass from one run to the next.
ExecResult Instance::block_fetch(int j) {
  if (static_cast<unsigned>(j) >= static_cast<unsigned>(kBlockSize) || !block_) bad_slot();
  Block& b = *block_;
  if (!b.ran || b.rerun[j]) return block_rerun(j);
  for (auto& [to, from] : b.derivatives ? b.fetch_derivs : b.fetch_plain) *to = from[j];
  return ExecResult{};
}

ExecResult Instance::block_rerun(int j) {
  const CompiledCode& cc = *program_.code_;
  const BlockLayout& L = cc.block;
  Block& b = *block_;
  const BlockPlan& plan = b.derivatives ? L.derivs : L.plain;
  if (plan.capable) {
    // What the section reads before writing it, as staged.
    for (std::size_t k = 0; k < L.staged.size(); ++k) {
      double v = *column(b.cols, static_cast<int>(k), j);
      frame_[L.staged[k]] = v;
      // The address has to be set too: execute on the main instance first loads the cell from it
      // and would otherwise overwrite the staged value.
      if (main_ && L.staged_ext[k] >= 0) *cc.externals[static_cast<std::size_t>(L.staged_ext[k])].second = v;
    }
  } else {
    // What the caller set for this observation; values the program carries
    // from one observation to the next stay as the previous fetch left them.
    const double* v = b.snap_values.data() + (L.snap_cells.size() + L.snap_ext.size()) * static_cast<std::size_t>(j);
    for (int c : L.snap_cells) frame_[c] = *v++;
    for (int e : L.snap_ext) {
      const auto& ext = cc.externals[static_cast<std::size_t>(e)];
      if (main_) *ext.second = *v++;
      else frame_[ext.first] = *v++;
    }
    const auto& strs = b.snap_strings[static_cast<std::size_t>(j)];
    for (std::size_t k = 0; k < strs.size(); ++k) strings_[static_cast<std::size_t>(L.snap_strings[k])] = strs[k];
    const auto& texts = b.snap_texts[static_cast<std::size_t>(j)];
    for (std::size_t k = 0; k < texts.size(); ++k) {
      auto& bytes = program_.impl_->text_cells[static_cast<std::size_t>(L.snap_texts[k])].bytes;
      if (bytes.size() == texts[k].size()) std::copy(texts[k].begin(), texts[k].end(), bytes.begin());
    }
  }
  return execute(b.derivatives);
}

// Gives direct access to a symbol's results for the whole block, or null if the last run did not
// use columns or the symbol has none. Slots flagged by block_rerun_flags hold no usable value here
// and need block_fetch.
const double* Instance::block_column(const HostSymbol* s) const {
  if (!block_ || !block_->ran || s == nullptr) return nullptr;
  const BlockPlan& plan = block_->derivatives ? program_.code_->block.derivs : program_.code_->block.plain;
  // The pairs are sorted by symbol id; with -1 as the column, the search stops at the first pair
  // of that id.
  auto it = std::lower_bound(plan.result.begin(), plan.result.end(), std::make_pair(s->id, -1));
  if (it == plan.result.end() || it->first != s->id) return nullptr;
  return column(block_->cols, it->second, 0);
}

const std::uint8_t* Instance::block_rerun_flags() const { return block_ ? block_->rerun : nullptr; }

// Refers to the instance's own cell, not to a bound address. On the main instance a value written
// here for a bound symbol is replaced from the address at the next run.
double& Instance::cell(const HostSymbol* s) {
  return frame_[program_.impl_->info[static_cast<std::size_t>(s->id)].cell];
}

std::string& Instance::text(const HostSymbol* s) {
  const SymInfo& si = program_.impl_->info[static_cast<std::size_t>(s->id)];
  if (!si.is_char) throw std::logic_error("text of the numeric symbol " + program_.impl_->sym_name(s->id));
  return strings_[static_cast<std::size_t>(si.str_slot)];
}

namespace {

// The host's text buffers in and out of the string slots of the main instance.
void load_texts(const Program::Impl& P, std::vector<std::string>& strings) {
  for (const Program::Impl::TextCell& t : P.text_cells) {
    // Fixed-length buffers are padded, so trailing blanks and zero bytes are dropped: a buffer of
    // AB and two blanks loads as AB, and an all-blank one as the empty string.
    std::size_t n = t.bytes.size();
    while (n > 0 && (t.bytes[n - 1] == ' ' || t.bytes[n - 1] == '\0')) --n;
    strings[static_cast<std::size_t>(P.info[static_cast<std::size_t>(t.sym)].str_slot)].assign(t.bytes.data(), n);
  }
}

// Writes back only the texts the program assigns to, so buffers that are merely read keep the
// caller's bytes. A value too long is cut and a short one padded: ABCDE in a buffer of 3 becomes
// ABC.
void store_texts(Program::Impl& P, const std::vector<std::string>& strings) {
  for (Program::Impl::TextCell& t : P.text_cells) {
    const SymInfo& si = P.info[static_cast<std::size_t>(t.sym)];
    if (!si.assigned) continue;
    const std::string& v = strings[static_cast<std::size_t>(si.str_slot)];
    std::size_t n = std::min(v.size(), t.bytes.size());
    std::memcpy(t.bytes.data(), v.data(), n);
    std::fill(t.bytes.begin() + static_cast<std::ptrdiff_t>(n), t.bytes.end(), ' ');
  }
}

}  // namespace

// Clears what starts anew for each observation; mode 1 also puts retained variables back to their
// initial values, as at the start of a pass.
void Instance::reset(int mode) {
  const CompiledCode& cc = *program_.code_;
  if (mode == 1) {
    for (auto& [cell, v] : cc.reset1) frame_[cell] = v;
    for (auto& [slot, v] : cc.reset1_strings) strings_[static_cast<std::size_t>(slot)] = v;
  }
  const double m = missing_value();
  for (int cell : cc.reset0) frame_[cell] = m;
  for (int slot : cc.reset0_strings) strings_[static_cast<std::size_t>(slot)].clear();
}

// Runs a section on the main instance between two copies: bound numbers and texts come in first,
// and those the program assigns go out afterwards. The copy back takes place whatever result
// run_code returns, so the caller sees the values reached.
ExecResult Instance::run_bound(const CodeSection& section) {
  Program::Impl& P = *program_.impl_;
  const CompiledCode& cc = *program_.code_;
  for (auto& [cell, addr] : cc.externals) frame_[cell] = *addr;
  const bool texts = !P.text_cells.empty();
  if (texts) load_texts(P, strings_);
  ExecResult r = run_code(P, cc, section, frame_, strings_);
  for (std::size_t i : cc.written_externals) *cc.externals[i].second = frame_[cc.externals[i].first];
  if (texts) store_texts(P, strings_);
  return r;
}

ExecResult Instance::execute(bool derivatives) {
  const CompiledCode& cc = *program_.code_;
  const CodeSection& sec = derivatives ? cc.derivs : cc.plain;
  // Other instances never touch bound addresses or text buffers; their inputs and results pass
  // through cell() and text().
  if (!main_) return run_code(*program_.impl_, cc, sec, frame_, strings_);
  return run_bound(sec);
}

ExecResult Instance::execute_expressions() {
  const CompiledCode& cc = *program_.code_;
  if (!main_) return run_code(*program_.impl_, cc, cc.with_exprs, frame_, strings_);
  return run_bound(cc.with_exprs);
}

}  // namespace kov::lang
