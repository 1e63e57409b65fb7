#include "module/rng/rng_method.h"

#include <algorithm>
#include <cstring>

#include "module/host/kernel_calls.h"
#include "module/rng/rng_messages.h"

namespace kovdorv {

void begin_method(RngMethod* method, const RngFamilyValues& values) {
  // Clears every slot to null and zero-fills the text arrays. The copies below stop one short of
  // capacity, so this also provides their terminators: a 20-character name keeps 15 characters and
  // a zero.
  std::memset(method, 0, sizeof *method);
  method->name_capacity = RNG_NAME_CAPACITY;
  method->description_capacity = RNG_DESCRIPTION_CAPACITY;
  method->flags |= values.flags;
  const size_t name_length = std::min<size_t>(std::strlen(values.name), RNG_NAME_CAPACITY - 1);
  for (size_t i = 0; i < name_length; ++i) {
    method->name[i] = values.name[i];
    // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    method->wide_name[i] = static_cast<char16_t>(static_cast<unsigned char>(values.name[i]));
  }
  if (values.description != nullptr) {
    const size_t n = std::min<size_t>(std::strlen(values.description), RNG_DESCRIPTION_CAPACITY - 1);
    std::memcpy(method->description, values.description, n);
  }
  // Must follow the copies, because the text comes from the record and is therefore already cut to
  // capacity.
  report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_METHOD,
                     values.description != nullptr ? method->description : method->name);
  method->byte_key_length = values.byte_key_length;
  method->key_bits = static_cast<uint32_t>(8 * values.byte_key_length);
  method->output_bits = values.output_bits;
  method->largest_seed = values.largest_seed;
  method->largest_stream_number = values.largest_stream_number;
}

int32_t decline_seed_double(void*, double) { return 0; }
int32_t decline_set_key_double(void*, double) { return 0; }

// The state is never touched; a negative length counts as empty.
int32_t refuse_seed_from_bytes(void*, const uint8_t*, int32_t length, uint64_t) { return length <= 0 ? 0 : -1; }

void ignore_call(void*, int32_t) {}

// Call after begin_method, which would reset these slots to null.
void decline_substreams(RngMethod* m) {
  m->set_substream_u32 = &decline_operation<uint32_t>;
  m->set_substream_u64 = &decline_operation<uint64_t>;
}

void decline_keys_and_substreams(RngMethod* m) {
  m->set_key_u32 = &decline_operation<uint32_t>;
  m->set_key_u64 = &decline_operation<uint64_t>;
  m->set_key_double = &decline_set_key_double;
  decline_substreams(m);
}

namespace {

// One listing of n entries, four to a line; `wide` chooses the 64-bit formats.
template <class Word>
void list_words(const void* state, int32_t available, int32_t count) {
  // Both counts are in units of Word, so 16 bytes of state are 4 words in the 32-bit listing but 2
  // in the 64-bit one.
  MessageInterface* mi = message_interface();
  if (mi == nullptr) return;
  constexpr bool wide = sizeof(Word) == 8;
  static constexpr const char16_t* formats64[4] = {u"   %3i: %16llx", u"   %3i: %16llx  %3i: %16llx",
                                                   u"   %3i: %16llx  %3i: %16llx  %3i: %16llx",
                                                   u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx"};
  static constexpr const char16_t* formats32[4] = {u"   %3i: %8x", u"   %3i: %8x  %3i: %8x",
                                                   u"   %3i: %8x  %3i: %8x  %3i: %8x",
                                                   u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x"};
  const char16_t* const* formats = wide ? formats64 : formats32;
  const int32_t n = count < available ? count : available;
  // The state is read by bytes: a 64-bit listing may view 32-bit words in pairs.
  auto value = [&](int32_t i) {
    // memcpy lets the state have any alignment or element type.
    Word w;
    std::memcpy(&w, static_cast<const unsigned char*>(state) + sizeof(Word) * static_cast<size_t>(i), sizeof w);
    // Widening through uint64_t zero-extends, so 0xFFFFFFFF stays 4294967295 instead of becoming
    // -1.
    return static_cast<int64_t>(static_cast<uint64_t>(w));
  };
  int32_t i = 0;
  // Runs while four entries remain. For n = 10 it prints 0-3 and 4-7, leaving i = 8 and a rest of
  // 2.
  for (; i < n - 3; i += 4) {
    put_message_line(mi, SEVERITY_LISTING, formats[3], 0, int64_t{i}, value(i), int64_t{i + 1}, value(i + 1),
                     int64_t{i + 2}, value(i + 2), int64_t{i + 3}, value(i + 3));
  }
  // Between 0 and 3 for non-negative n; a zero or negative rest prints no entry line.
  const int32_t rest = n - i;
  if (rest == 3) {
    put_message_line(mi, SEVERITY_LISTING, formats[2], 0, int64_t{i}, value(i), int64_t{i + 1}, value(i + 1),
                     int64_t{i + 2}, value(i + 2));
  } else if (rest == 2) {
    put_message_line(mi, SEVERITY_LISTING, formats[1], 0, int64_t{i}, value(i), int64_t{i + 1}, value(i + 1));
  } else if (rest == 1) {
    put_message_line(mi, SEVERITY_LISTING, formats[0], 0, int64_t{i}, value(i));
  }
  if (count < available) put_message_line(mi, SEVERITY_LISTING, u"        Further elements omitted.", 0);
}

}  // namespace

void list_state_words32(const void* state, int32_t words, int32_t count) { list_words<uint32_t>(state, words, count); }

void list_state_words64(const void* state, int32_t words, int32_t count) { list_words<uint64_t>(state, words, count); }

}  // namespace kovdorv
