// RDRAND: the processor's random-number instruction as a generator. It has no
// state, takes no seed, key or substream, and reads the instruction afresh
// for every word. Selection never installs it on a processor without the
// instruction; should the instruction fail or vanish, each word is 0 (so the
// interval forms give their low end) and the default uniform is the missing
// value, with a warning, instead of a loop without end.
#include "module/rng/rng_convert.h"
#include "module/rng/rng_messages.h"
#include "module/rng/rng_seed.h"

namespace kovdorv {
namespace {

void report_failure() { report_rng_message(RNG_SEVERITY_WARNING, RNG_MSG_HARDWARE_FAILED, int64_t{RDRAND_TRIES}); }

struct Rdrand64 {
  static uint64_t word(void*) {
    uint64_t w = 0;
    if (has_hardware_rng() && !read_rdrand_u64(&w)) {
      report_failure();
      w = 0;
    }
    return w;
  }
};

struct Rdrand32 {
  static uint32_t word(void*) {
    uint32_t u = 0;
    if (has_hardware_rng() && !read_rdrand_u32(&u)) {
      report_failure();
      u = 0;
    }
    return u;
  }
};

int64_t rdrand_state_size() {
  report_rng_message(RNG_SEVERITY_INFO, RNG_MSG_STATE_SIZE, "RDRAND", int64_t{0});
  return 0;
}

double rdrand_next_uniform(void*) {
  // A word of 0, or one that rounds to 1, is no uniform in (0, 1): the next
  // read is taken, within the same bounded number of reads.
  uint64_t w = 0;
  if (has_hardware_rng() &&
      read_rdrand_u64(&w, [](uint64_t v) { return v != 0 && static_cast<double>(v) * kTwoM64 != 1.0; }))
    return static_cast<double>(w) * kTwoM64;
  report_failure();
  return rng_missing_value();
}

}  // namespace

void init_rdrand_method(RngMethod* m, uint64_t) {
  begin_method(m, RngFamilyValues{"RDRAND", "Intel RDRAND", 0, 0, 0x3801, 0, 0});
  m->state_size = &rdrand_state_size;
  m->dump_words32 = &ignore_call;
  m->dump_words64 = &ignore_call;
  m->seed_from_bytes = &decline_operation<const uint8_t*, int32_t, uint64_t>;
  m->seed_u32 = &decline_operation<uint32_t>;
  m->seed_u64 = &decline_operation<uint64_t>;
  m->seed_double = &decline_seed_double;
  decline_keys_and_substreams(m);
  Uniform64<Rdrand64>::fill(m);
  Uniform32<Rdrand32, 32>::fill(m);
  m->next_u32 = [](void* s) { return Rdrand32::word(s); };
  m->next_uniform = &rdrand_next_uniform;
  m->u64_open_redraw = &rdrand_next_uniform;
  m->next_scaled_double = &Uniform64<Rdrand64>::u64_closed;
}

}  // namespace kovdorv
