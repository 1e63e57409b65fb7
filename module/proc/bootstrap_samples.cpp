// The uniforms of BOOTSTRAP's samples (bootstrap_step.h). The samples are
// drawn from the step's random-number stream: sample k of a batch takes its
// d n uniforms before sample k + 1, and a batch is drawn whole before it is
// refitted, so the samples are the same whatever the number of engine
// threads. Each refit draws its sample's uniforms again from where the
// stream stood at the sample's first one.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <limits>
#include <span>

#include "module/proc/bootstrap_step.h"

namespace kovdorv {
namespace {

bool all_sample_uniforms(const double* u, std::size_t count) {
  bool good = true;
  for (std::size_t i = 0; i < count; ++i) good &= is_sample_uniform(u[i]);
  return good;
}

// The `draw` of BootstrapSampleData: uniforms from..from + count - 1 of
// sample `task`. A pass starts over from the sample's start; a later piece
// goes on from where the last one ended.
void draw_sample_uniforms(void* source, std::int32_t task, std::int64_t from, double* out, std::int32_t count) {
  SampleStream& s = static_cast<SampleStream*>(source)[task];
  if (from < s.position) {
    copy_stream(s.start, s.cursor);
    s.position = 0;
  }
  constexpr std::int64_t kSkip = 512;
  double skipped[kSkip];
  while (s.position < from) {
    const std::int64_t m = std::min(kSkip, from - s.position);
    fill_uniform(s.cursor, std::span<double>(skipped, static_cast<std::size_t>(m)));
    s.position += m;
  }
  fill_uniform(s.cursor, std::span<double>(out, static_cast<std::size_t>(count)));
  s.position += count;
  if (!all_sample_uniforms(out, static_cast<std::size_t>(count))) s.bad_uniform = true;
}

}  // namespace

void reserve_batch(SampleBatch& batch, std::int32_t size) {
  batch.seeds.resize(static_cast<std::size_t>(size));
  batch.streams = std::make_unique<SampleStream[]>(static_cast<std::size_t>(size));
  batch.data.draw = &draw_sample_uniforms;
  batch.data.source = batch.streams.get();
}

void draw_batch(BootstrapStep& b, std::int32_t first, std::int32_t count, SampleBatch& batch) {
  const auto block = static_cast<std::size_t>(uniforms_per_observation(batch.data.kind)) * batch.data.n;
  constexpr std::size_t kPiece = 4096;
  double piece[kPiece];
  batch.count = count;
  batch.bad_uniform = false;
  for (std::int32_t k = 0; k < count; ++k) {
    batch.seeds[static_cast<std::size_t>(k)] =
        first + k == 0 ? b.request.seed : std::bit_cast<std::int32_t>(b.stream.seed_hash());
    SampleStream& s = batch.streams[static_cast<std::size_t>(k)];
    copy_stream(b.stream.stream(), s.start);
    s.position = std::numeric_limits<std::int64_t>::max();  // the first piece starts over
    s.bad_uniform = false;
    for (std::size_t done = 0; done < block; done += kPiece) {
      const std::size_t m = std::min(kPiece, block - done);
      b.stream.fill_uniform(std::span<double>(piece, m));
      if (!all_sample_uniforms(piece, m)) batch.bad_uniform = true;
    }
  }
}

bool batch_drew_bad_uniform(const SampleBatch& batch) {
  if (batch.bad_uniform) return true;
  for (std::int32_t k = 0; k < batch.count; ++k)
    if (batch.streams[static_cast<std::size_t>(k)].bad_uniform) return true;
  return false;
}

}  // namespace kovdorv
