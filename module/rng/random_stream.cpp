#include "module/rng/random_stream.h"

#include <cstring>
#include <type_traits>

#include "module/rng/lcg_normal.h"
#include "module/rng/rng_method.h"
#include "module/rng/seed_publication.h"

namespace kovdorv {

void fill_uniform(RngStream& stream, std::span<double> out) {
  if (out.empty()) return;
  stream.fill_array = out.data();
  stream.fill_count = static_cast<int64_t>(out.size());
  stream.fills.fill_uniform(&stream);
  stream.fill_array = nullptr;
  stream.fill_count = 0;
}

void copy_stream(const RngStream& from, RngStream& to) {
  std::memcpy(&to, &from, sizeof(RngStream));
  const auto* begin = reinterpret_cast<const unsigned char*>(&from);
  auto rebase = [&](auto*& p) {
    const auto* at = reinterpret_cast<const unsigned char*>(p);
    if (at >= begin && at < begin + sizeof(RngStream))
      p = reinterpret_cast<std::remove_reference_t<decltype(p)>>(reinterpret_cast<unsigned char*>(&to) + (at - begin));
  };
  rebase(to.state);
  rebase(to.state2);
  rebase(to.state3);
  rebase(to.method);
  rebase(to.requested_name);
  to.fill_array = nullptr;
  to.fill_count = 0;
}

RandomStream::RandomStream() : stream_(std::make_unique<RngStream>()) {}

int32_t RandomStream::set_up(double requested_seed, uint64_t seed, uint64_t flags) {
  std::memset(stream_.get(), 0, sizeof(RngStream));
  stream_->requested_seed = requested_seed;
  stream_->seed = seed;
  stream_->flags = flags;
  install_variate_methods(stream_.get());
  installed_ = true;
  return stream_->status;
}

int32_t RandomStream::install(double requested_seed) {
  const int32_t status = set_up(requested_seed, 0, 0);
  // The seed used, automatic or requested, is the step's seed: every later
  // set-up is given it as the stream's integer seed (all 64 bits of it, which
  // a double would not keep), and it is what the step publishes.
  step_seed_ = stream_->seed_used;
  // RANUNI runs on an automatic seed in place of a multiple of its modulus,
  // with a warning: that seed is the step's, so that every BY group draws
  // from it and the warning comes once a step.
  const RngStream& s = *stream_;
  if (std::strcmp(s.method_record.name, "RANUNI") == 0 && static_cast<uint32_t>(step_seed_) % kLcgModulus == 0)
    step_seed_ = ranuni_seeded_word(s.state);
  return status;
}

int32_t RandomStream::reinstall() {
  if (!installed_) return install(0.0);
  // The step was told once that its generator fell back; the BY groups
  // are not told again.
  return set_up(0.0, step_seed_, RNG_STREAM_FALLBACK_TOLD);
}

void RandomStream::publish() const {
  if (installed_) publish_stream_seed(*stream_);
}

}  // namespace kovdorv
