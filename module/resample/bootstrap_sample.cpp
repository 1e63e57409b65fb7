#include "module/resample/bootstrap_sample.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "module/abi/constants.h"

namespace kovdorv {
namespace {

// A leverage that may scale a residual: not missing, and below 1 in size
// (false for any NaN).
bool usable_leverage(double h) { return (std::bit_cast<std::uint64_t>(h) >> 48) != 0xFFFFu && std::fabs(h) < 1.0; }

std::int32_t drawn_observation(double u, std::int32_t n) {
  // The uniforms lie in (0, 1); a 1 would draw past the end.
  const auto j = static_cast<std::int32_t>(u * n);
  return j < 0 ? 0 : (j >= n ? n - 1 : j);
}

// The value of observation i from the one uniform it reads (U[i], or U[n + i]
// for the wild kind).
double value_from_uniform(const BootstrapSampleData& d, double u, std::int32_t i) {
  // A uniform that is not a number in (0, 1) (a failed generator) makes no
  // value, and no observation is drawn with it.
  if (!is_sample_uniform(u)) return missing_value();
  const std::int32_t n = d.n;
  if (d.kind == kResampleWild) {
    const double h = d.tangent_leverages[i];
    if (!usable_leverage(h)) return missing_value();
    const double v = u < kWildSplit ? kWildLow : kWildHigh;
    return (v * std::sqrt(1.0 / (1.0 - h))) * d.residuals[i] + d.fitted[i];
  }
  const std::int32_t j = drawn_observation(u, n);
  const double r = d.residuals[j];
  switch (d.scaling) {
    case kScaleRaw: return d.fitted[i] + r;
    case kScaleTangent: {
      const double h = d.tangent_leverages[j];
      return usable_leverage(h) ? std::sqrt(1.0 / (1.0 - h)) * r + d.fitted[i] : missing_value();
    }
    case kScaleJacobian: {
      const double h = d.jacobian_leverages[j];
      return usable_leverage(h) ? std::sqrt(1.0 / std::fabs(1.0 - h)) * r + d.fitted[i] : missing_value();
    }
    default: return r * std::sqrt(static_cast<double>(n) / static_cast<double>(n - d.p)) + d.fitted[i];
  }
}

// The values of records first .. first + count - 1 when some records are not
// used: the used ones take the sample's value of their used observation,
// whose uniforms are drawn a piece at a time (their indices follow each
// other), the others their own value.
void serve_records(const BootstrapSampleData& d, RefitDataRequest& rq, std::int32_t per) {
  const std::int32_t* used = d.used_records;
  const std::int32_t end = rq.first + rq.count;
  auto u = static_cast<std::int32_t>(std::lower_bound(used, used + d.n, rq.first) - used);
  const auto u_end = static_cast<std::int32_t>(std::lower_bound(used + u, used + d.n, end) - used);
  const double* U = d.uniforms != nullptr ? d.uniforms + static_cast<std::ptrdiff_t>(rq.task) * per * d.n : nullptr;
  const std::int64_t offset = d.kind == kResampleWild ? d.n : 0;
  constexpr std::int32_t kPiece = 512;
  double piece[kPiece];
  std::int32_t piece_first = u, piece_end = u;
  for (std::int32_t r = rq.first; r < end; ++r) {
    double v;
    if (u < u_end && used[u] == r) {
      if (U != nullptr) {
        v = bootstrap_value(d, U, u);
      } else {
        if (u == piece_end) {
          piece_first = u;
          piece_end = u + std::min(kPiece, u_end - u);
          d.draw(d.source, rq.task, offset + u, piece, piece_end - u);
        }
        v = value_from_uniform(d, piece[u - piece_first], u);
      }
      ++u;
    } else {
      v = d.unused_values[r - u];
    }
    rq.buffer[static_cast<std::ptrdiff_t>(r - rq.first) * rq.stride] = v;
  }
}

}  // namespace

double bootstrap_value(const BootstrapSampleData& d, const double* U, std::int32_t i) {
  return value_from_uniform(d, d.kind == kResampleWild ? U[d.n + i] : U[i], i);
}

std::int32_t make_bootstrap_sample(RefitDataRequest* rq) {
  const auto* d = static_cast<const BootstrapSampleData*>(rq->context);
  if (d == nullptr) return 1;
  const std::int32_t records = d->used_records != nullptr ? d->records : d->n;
  if (rq->first < 0 || rq->count < 0 || rq->first > records - rq->count) return 1;
  if (d->kind == kResampleResidual && d->scaling == kScaleSseAdjusted && d->n <= d->p) return 1;
  const std::int32_t per = uniforms_per_observation(d->kind);
  if (d->uniforms == nullptr && d->draw == nullptr) return 1;
  if (d->carried_count > 0) {
    if (rq->count != 1 || rq->stride < d->carried_count + 1) return 1;
    double* carried = rq->buffer + 1;
    for (std::int32_t k = 0; k < d->carried_count; ++k) {
      if (rq->own_flag != 0) {
        if (rq->own_kinds == nullptr || rq->own_kinds[k] != kRefitOwnValuePlain) return 1;
        carried[k] = *rq->own_values[k];
      } else {
        carried[k] = d->carried_initial != nullptr ? d->carried_initial[k] : missing_value();
      }
    }
  }
  if (d->used_records != nullptr) {
    serve_records(*d, *rq, per);
  } else if (d->uniforms != nullptr) {
    const double* U = d->uniforms + static_cast<std::ptrdiff_t>(rq->task) * per * d->n;
    for (std::int32_t k = 0; k < rq->count; ++k)
      rq->buffer[static_cast<std::ptrdiff_t>(k) * rq->stride] = bootstrap_value(*d, U, rq->first + k);
  } else {
    // The uniforms the observations read (U[i], or U[n + i] for the wild
    // kind), a piece at a time.
    constexpr std::int32_t kPiece = 512;
    double piece[kPiece];
    const std::int64_t offset = d->kind == kResampleWild ? d->n : 0;
    for (std::int32_t k = 0; k < rq->count; k += kPiece) {
      const std::int32_t m = std::min(kPiece, rq->count - k);
      const std::int32_t i0 = rq->first + k;
      d->draw(d->source, rq->task, offset + i0, piece, m);
      for (std::int32_t q = 0; q < m; ++q)
        rq->buffer[static_cast<std::ptrdiff_t>(k + q) * rq->stride] = value_from_uniform(*d, piece[q], i0 + q);
    }
  }
  rq->served = rq->count;
  return 0;
}

}  // namespace kovdorv
