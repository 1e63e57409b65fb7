// Bootstrap sample values against an independent numpy transcription
// (testdata/bootstrap_samples.py): every residual scaling and the wild
// bootstrap, with uniforms at the ends of (0, 1), the wild split exactly,
// and leverages that are missing, NaN, 1 or above; then the serving rules
// (blocks, strides, carried variables, refusals).
#include "module/resample/bootstrap_sample.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/constants.h"

namespace kovdorv {
namespace {

bool is_host_missing(double v) { return (std::bit_cast<std::uint64_t>(v) >> 48) == 0xFFFFu; }

struct SampleFixture {
  std::int32_t n = 0, p = 0, samples = 0;
  std::map<std::string, std::vector<double>> rows;

  static SampleFixture load() {
    SampleFixture f;
    std::ifstream in("testdata/bootstrap_samples.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      std::string key, cell;
      s >> key;
      std::vector<double> values;
      while (s >> cell)
        values.push_back(cell == "M" ? missing_value() : cell == "." || cell == "nan" ? NAN : std::stod(cell));
      if (key == "n") f.n = static_cast<std::int32_t>(values.at(0));
      else if (key == "p") f.p = static_cast<std::int32_t>(values.at(0));
      else if (key == "samples") f.samples = static_cast<std::int32_t>(values.at(0));
      else f.rows[key] = values;
    }
    return f;
  }
  BootstrapSampleData data(std::int32_t kind, std::int32_t scaling) const {
    BootstrapSampleData d;
    d.n = n;
    d.p = p;
    d.kind = kind;
    d.scaling = scaling;
    d.residuals = rows.at("residuals").data();
    d.fitted = rows.at("fitted").data();
    d.tangent_leverages = rows.at("tangent").data();
    d.jacobian_leverages = rows.at("jacobian").data();
    d.uniforms = rows.at(kind == kResampleWild ? "uniforms_wild" : "uniforms_residual").data();
    return d;
  }
};

// Serves every sample of the batch through the callback, `block`
// observations per request, into rows of `stride` values.
std::vector<double> serve_batch(const BootstrapSampleData& d, std::int32_t samples, std::int32_t block,
                                std::int32_t stride = 1) {
  std::vector<double> out;
  for (std::int32_t t = 0; t < samples; ++t) {
    for (std::int32_t first = 0; first < d.n; first += block) {
      const std::int32_t count = std::min(block, d.n - first);
      std::vector<double> buffer(static_cast<std::size_t>(count * stride), -7.0);
      RefitDataRequest rq;
      rq.buffer = buffer.data();
      rq.task = t;
      rq.context = const_cast<BootstrapSampleData*>(&d);
      rq.stride = stride;
      rq.first = first;
      rq.count = count;
      EXPECT_EQ(make_bootstrap_sample(&rq), 0);
      EXPECT_EQ(rq.served, count);
      for (std::int32_t k = 0; k < count; ++k) out.push_back(buffer[static_cast<std::size_t>(k * stride)]);
    }
  }
  return out;
}

// A source of uniforms drawn on demand (the `draw` of the sample data),
// serving the fixture's uniforms and checking that each task asks for them
// in ascending order within a pass.
struct DrawnUniforms {
  const double* uniforms = nullptr;
  std::int64_t block = 0;
  std::vector<std::int64_t> next;  // per task: the position after the last piece
  int restarts = 0;

  static void draw(void* source, std::int32_t task, std::int64_t from, double* out, std::int32_t count) {
    auto& s = *static_cast<DrawnUniforms*>(source);
    auto& next = s.next.at(static_cast<std::size_t>(task));
    if (from < next) ++s.restarts;
    EXPECT_LE(from + count, s.block);
    for (std::int32_t k = 0; k < count; ++k) out[k] = s.uniforms[task * s.block + from + k];
    next = from + count;
  }
};

TEST(BootstrapSamples, MatchTheNumpyTranscription) {
  const SampleFixture f = SampleFixture::load();
  ASSERT_EQ(f.n, 9);
  EXPECT_EQ(f.rows.at("wild_split").at(0), kWildSplit);
  const struct {
    const char* name;
    std::int32_t kind, scaling;
  } cases[] = {{"ADJSSE", kResampleResidual, kScaleSseAdjusted},
               {"JAC", kResampleResidual, kScaleJacobian},
               {"RAW", kResampleResidual, kScaleRaw},
               {"TAN", kResampleResidual, kScaleTangent},
               {"WILD", kResampleWild, kScaleSseAdjusted}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double>& want = f.rows.at(std::string("expect_") + c.name);
    // Whole samples at once, one observation at a time, and odd blocks
    // with a wider stride give the same values.
    // The uniforms come from the batch's array or are drawn on demand.
    for (const bool drawn : {false, true})
      for (const std::int32_t block : {f.n, 1, 4}) {
        BootstrapSampleData d = f.data(c.kind, c.scaling);
        DrawnUniforms source{d.uniforms, static_cast<std::int64_t>(uniforms_per_observation(c.kind)) * d.n,
                             std::vector<std::int64_t>(static_cast<std::size_t>(f.samples), 0)};
        if (drawn) {
          d.uniforms = nullptr;
          d.draw = &DrawnUniforms::draw;
          d.source = &source;
        }
        const std::vector<double> got = serve_batch(d, f.samples, block, block == 4 ? 3 : 1);
        EXPECT_EQ(source.restarts, 0);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
          if (std::isnan(want[k])) {
            EXPECT_TRUE(is_host_missing(got[k])) << k;
          } else {
            EXPECT_NEAR(got[k], want[k], 4e-15 * std::fabs(want[k])) << k;
          }
        }
      }
  }
}

// RAW with zero residuals gives the fitted values exactly; a uniform next
// to 0 draws the first observation and one next to 1 the last. A uniform
// outside (0, 1), which a working stream never gives (1, 0, the missing
// value of a failed generator), draws no observation: the value is missing,
// for either kind.
TEST(BootstrapSamples, EdgesOfTheDraw) {
  const std::vector<double> fitted = {1.5, 2.5, 3.5};
  const std::vector<double> zero = {0, 0, 0};
  const std::vector<double> resid = {10, 20, 30};
  const std::vector<double> u = {4.9e-324, std::nextafter(1.0, 0.0), 0.5};
  BootstrapSampleData d;
  d.n = 3;
  d.p = 1;
  d.scaling = kScaleRaw;
  d.fitted = fitted.data();
  d.residuals = zero.data();
  d.uniforms = u.data();
  EXPECT_EQ(serve_batch(d, 1, 3), fitted);
  d.residuals = resid.data();
  EXPECT_EQ(serve_batch(d, 1, 3), (std::vector<double>{11.5, 32.5, 23.5}));
  const std::vector<double> leverages = {0.1, 0.2, 0.3};
  for (const double bad : {1.0, 0.0, missing_value()}) {
    for (const std::int32_t kind : {kResampleResidual, kResampleWild}) {
      const std::vector<double> w = {0.5, bad, 0.5, 0.5, bad, 0.5};  // the wild kind reads the second half
      d.kind = kind;
      d.tangent_leverages = leverages.data();
      d.uniforms = w.data();
      const std::vector<double> got = serve_batch(d, 1, 3);
      EXPECT_FALSE(std::isnan(got[0])) << bad << " " << kind;
      EXPECT_TRUE(std::isnan(got[1])) << bad << " " << kind;
    }
  }
}

// Records the fit did not use among the used ones: a used record takes the
// sample's value of its used observation, whichever block it is served in,
// and a record not used its own value. Against the values served without
// such records: the fixture's, and a long group whose drawn uniforms come
// in several pieces.
TEST(BootstrapSamples, RecordsNotUsedKeepTheirOwnValues) {
  const SampleFixture f = SampleFixture::load();
  // 1,300 used observations for the pieces; RAW draws every residual.
  const std::int32_t long_n = 1300;
  std::vector<double> long_fitted, long_resid, long_uniforms;
  for (std::int32_t i = 0; i < long_n; ++i) {
    long_fitted.push_back(i);
    long_resid.push_back(0.001 * i);
    long_uniforms.push_back((i * 7919 % long_n + 0.5) / long_n);
  }
  const struct {
    const char* name;
    std::int32_t kind, scaling;
    bool fixture;
  } cases[] = {{"ADJSSE", kResampleResidual, kScaleSseAdjusted, true},
               {"TAN", kResampleResidual, kScaleTangent, true},
               {"WILD", kResampleWild, kScaleSseAdjusted, true},
               {"long RAW", kResampleResidual, kScaleRaw, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapSampleData plain;
    std::int32_t samples = 1;
    if (c.fixture) {
      plain = f.data(c.kind, c.scaling);
      samples = f.samples;
    } else {
      plain.n = long_n;
      plain.p = 2;
      plain.scaling = c.scaling;
      plain.fitted = long_fitted.data();
      plain.residuals = long_resid.data();
      plain.uniforms = long_uniforms.data();
    }
    const std::vector<double> want = serve_batch(plain, samples, plain.n);
    // Every third record (and the first and last) not used.
    std::vector<std::int32_t> used;
    std::vector<double> unused;
    std::int32_t records = 0;
    for (std::int32_t u = 0; u < plain.n; ++records) {
      if (records == 0 || records % 3 == 2) {
        unused.push_back(-100.0 - records);
        continue;
      }
      used.push_back(records);
      ++u;
    }
    unused.push_back(-100.0 - records++);
    for (const bool drawn : {false, true})
      for (const std::int32_t block : {records, 1, 4, 700}) {
        BootstrapSampleData d = plain;
        d.records = records;
        d.used_records = used.data();
        d.unused_values = unused.data();
        DrawnUniforms source{d.uniforms, static_cast<std::int64_t>(uniforms_per_observation(c.kind)) * d.n,
                             std::vector<std::int64_t>(static_cast<std::size_t>(samples), 0)};
        if (drawn) {
          d.uniforms = nullptr;
          d.draw = &DrawnUniforms::draw;
          d.source = &source;
        }
        std::vector<double> got;
        for (std::int32_t t = 0; t < samples; ++t) {
          for (std::int32_t first = 0; first < records; first += block) {
            const std::int32_t count = std::min(block, records - first);
            std::vector<double> buffer(static_cast<std::size_t>(count) * 2, -7.0);
            RefitDataRequest rq;
            rq.buffer = buffer.data();
            rq.task = t;
            rq.context = &d;
            rq.stride = 2;
            rq.first = first;
            rq.count = count;
            ASSERT_EQ(make_bootstrap_sample(&rq), 0);
            EXPECT_EQ(rq.served, count);
            for (std::int32_t k = 0; k < count; ++k) got.push_back(buffer[static_cast<std::size_t>(k) * 2]);
          }
        }
        EXPECT_EQ(source.restarts, 0);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(samples) * records);
        std::size_t w = 0;
        for (std::int32_t t = 0; t < samples; ++t) {
          std::size_t u = 0, o = 0;
          for (std::int32_t r = 0; r < records; ++r) {
            const double v = got[static_cast<std::size_t>(t) * records + r];
            if (u < used.size() && used[u] == r) {
              const double e = want[w++];
              ++u;
              if (is_host_missing(e)) EXPECT_TRUE(is_host_missing(v)) << r;
              else EXPECT_EQ(v, e) << "sample " << t << " record " << r;
            } else {
              EXPECT_EQ(v, unused[o++]) << "record " << r;
            }
          }
        }
        // A request beyond the records is refused.
        double buffer[2];
        RefitDataRequest rq;
        rq.buffer = buffer;
        rq.context = &d;
        rq.stride = 1;
        rq.first = records - 1;
        rq.count = 2;
        EXPECT_EQ(make_bootstrap_sample(&rq), 1);
      }
  }
}

// Carried variables: one observation per request, the dependent value
// first, then the initial values or the engine's own values echoed back.
TEST(BootstrapSamples, CarriedVariablesFollowTheDependentValue) {
  const std::vector<double> fitted = {1, 2}, resid = {0, 0}, u = {0.1, 0.9}, initial = {5, 6};
  BootstrapSampleData d;
  d.n = 2;
  d.p = 1;
  d.scaling = kScaleRaw;
  d.fitted = fitted.data();
  d.residuals = resid.data();
  d.uniforms = u.data();
  d.carried_count = 2;
  d.carried_initial = initial.data();
  double buffer[6] = {0, 0, 0, 0, 0, 0};
  RefitDataRequest rq;
  rq.buffer = buffer;
  rq.context = &d;
  rq.stride = 3;
  rq.first = 0;
  rq.count = 2;
  EXPECT_EQ(make_bootstrap_sample(&rq), 1);  // two observations at once
  rq.count = 1;
  ASSERT_EQ(make_bootstrap_sample(&rq), 0);
  EXPECT_EQ((std::vector<double>(buffer, buffer + 3)), (std::vector<double>{1, 5, 6}));
  const double a = 7, b = 8;
  const double* own[2] = {&a, &b};
  std::int32_t kinds[2] = {kRefitOwnValuePlain, kRefitOwnValuePlain};
  rq.first = 1;
  rq.own_flag = 1;
  rq.own_values = own;
  rq.own_kinds = kinds;
  ASSERT_EQ(make_bootstrap_sample(&rq), 0);
  EXPECT_EQ((std::vector<double>(buffer, buffer + 3)), (std::vector<double>{2, 7, 8}));
  kinds[1] = 2;  // not a plain number
  EXPECT_EQ(make_bootstrap_sample(&rq), 1);
}

// Requests the callback refuses: observations outside the group, and
// ADJSSE without more observations than parameters (its factor is undefined).
TEST(BootstrapSamples, RefusedRequests) {
  const std::vector<double> v = {1, 2}, u = {0.5, 0.5};
  BootstrapSampleData d;
  d.n = 2;
  d.p = 1;
  d.fitted = d.residuals = v.data();
  d.uniforms = u.data();
  double buffer[2];
  RefitDataRequest rq;
  rq.buffer = buffer;
  rq.context = &d;
  rq.stride = 1;
  const struct {
    std::int32_t first, count, p;
    std::int32_t want;
  } cases[] = {{0, 2, 1, 0}, {1, 2, 1, 1}, {-1, 1, 1, 1}, {0, 2, 2, 1}, {0, 2, 3, 1}};
  for (const auto& c : cases) {
    rq.first = c.first;
    rq.count = c.count;
    d.p = c.p;
    EXPECT_EQ(make_bootstrap_sample(&rq), c.want) << c.first << " " << c.count << " " << c.p;
  }
}

}  // namespace
}  // namespace kovdorv
