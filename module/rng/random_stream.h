// The C++ face of a random-number stream for the module's own users (the
// bootstrap): a step-long stream whose automatic seed is made once per step
// and reused for every BY group, uniforms filled into a span (the count is
// the span's length, so no count can write past the array), and the seed
// publication at the end of the step.
//
//   RandomStream rng;
//   rng.install(seed_option);          // at the statement set-up; 0 asks for an automatic seed
//   rng.fill_uniform(std::span(u));    // draws for a batch
//   rng.reinstall();                   // after each BY group: the same seed again
//   rng.publish();                     // at the end of the step: SYSRANDOM, SYSRANEND
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "module/rng/rng_stream.h"

namespace kovdorv {

// Fills `out` from the stream's uniform source (the table's uniform fill);
// the stream's fill fields are cleared afterwards. An empty span draws nothing.
void fill_uniform(RngStream& stream, std::span<double> out);

// Makes `to` a copy of `from` that draws the same numbers from here on, on
// its own: the pointers `from` keeps into itself (its state, its method
// record) point into `to`.
void copy_stream(const RngStream& from, RngStream& to);

class RandomStream {
 public:
  RandomStream();

  // Zeroes the stream, stores the requested seed (0 or missing: automatic)
  // and sets it up. The seed used becomes the step's seed. Returns the
  // set-up status (0, or the first problem).
  int32_t install(double requested_seed);
  // Zeroes the stream and sets it up again with the step's seed, so every BY
  // group draws the same numbers from the start. A generator that fell back
  // is not warned about again: the warning comes once a step.
  int32_t reinstall();

  void fill_uniform(std::span<double> out) { kovdorv::fill_uniform(*stream_, out); }
  double uniform() { return draw_uniform(stream_.get()); }

  uint64_t seed_used() const { return stream_->seed_used; }
  uint32_t seed_hash() const { return stream_->seed_hash; }
  int32_t status() const { return stream_->status; }
  const char* generator_name() const { return stream_->method_record.name; }
  bool installed() const { return installed_; }
  // The stream record, for the variate table and the other slots.
  RngStream& stream() { return *stream_; }

  // SYSRANDOM and SYSRANEND for the step's seed; nothing before install.
  void publish() const;

 private:
  int32_t set_up(double requested_seed, uint64_t seed, uint64_t flags);

  std::unique_ptr<RngStream> stream_;  // 5 KB: kept off the caller's frame
  uint64_t step_seed_ = 0;             // given again as the stream's integer seed
  bool installed_ = false;
};

}  // namespace kovdorv
