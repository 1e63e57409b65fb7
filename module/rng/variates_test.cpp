// The variate distributions on a stream whose uniforms a test scripts: the
// value and the number of uniforms used for each branch, the refusals (no
// uniform used), the caches and the spare normal value; then, on seeded
// streams, the fill contract for all twenty members and the caches across
// reseeding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "module/numeric/elementary.h"
#include "module/rng/rng_stream.h"
#include "module/rng/rng_variates.h"
#include "module/rng/variates.h"
#include "platform/core/host.h"
#include "tests/support/rng_test_support.h"

namespace kovdorv {
namespace {

using kov::kRaiseOverflow;
using testing::RngHost;

// A stream whose uniform source hands out a scripted list and counts calls.
// Past the end of the list it gives 1/2 and notes the overrun.
struct ScriptedStream {
  std::unique_ptr<RngStream> s = std::make_unique<RngStream>();
  std::vector<double> uniforms;
  size_t used = 0;
  bool overrun = false;

  ScriptedStream() {
    std::memset(s.get(), 0, sizeof *s);
    s->state = this;
    s->uniform_source = [](void* state) {
      auto* self = static_cast<ScriptedStream*>(state);
      if (self->used >= self->uniforms.size()) {
        self->overrun = true;
        return 0.5;
      }
      return self->uniforms[self->used++];
    };
    empty_variate_caches(&s->caches);
    install_variate_table(s.get());
  }
  RngStream* get() { return s.get(); }
  RngStream* operator->() { return s.get(); }
  void script(std::vector<double> u) {
    uniforms = std::move(u);
    used = 0;
    overrun = false;
  }
};

const double kMissing = rng_missing_value();
bool same(double a, double b) {
  if (is_rng_missing(a) || is_rng_missing(b)) return is_rng_missing(a) && is_rng_missing(b);
  return a == b || std::fabs(a - b) <= 1e-13 * std::fabs(b);
}

// The polar method's pair from two uniforms.
struct Pair {
  double first, second;
};
Pair polar(double u1, double u2) {
  const double w1 = 2 * u1 - 1, w2 = 2 * u2 - 1, q = w1 * w1 + w2 * w2;
  const double f = std::sqrt(-2 * std::log(q) / q);
  return {w1 * f, w2 * f};
}

struct Case {
  std::string what;
  std::function<double(RngStream*)> draw;
  std::vector<double> uniforms;
  double expected;
  size_t used;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    ScriptedStream s;
    s.script(c.uniforms);
    const double v = c.draw(s.get());
    EXPECT_TRUE(same(v, c.expected)) << c.what << ": " << v << " expected " << c.expected;
    EXPECT_EQ(s.used, c.used) << c.what;
    EXPECT_FALSE(s.overrun) << c.what;
  }
}

TEST(ScriptedVariates, NormalAndLognormal) {
  const Pair p = polar(0.7, 0.6);
  run({
      {"normal", [](RngStream* s) { return draw_normal(s); }, {0.7, 0.6}, p.first, 2},
      {"s >= 1 rejected", [](RngStream* s) { return draw_normal(s); }, {0.9, 0.8, 0.7, 0.6}, p.first, 4},
      {"the centre rejected", [](RngStream* s) { return draw_normal(s); }, {0.5, 0.5, 0.7, 0.6}, p.first, 4},
      {"lognormal", [](RngStream* s) { return draw_lognormal(s); }, {0.7, 0.6}, std::exp(p.first), 2},
  });
  // The second value of the pair is handed out without drawing, to any of
  // the three normal-based operations.
  ScriptedStream s;
  s.script({0.7, 0.6, 0.3});
  EXPECT_TRUE(same(draw_normal(s.get()), p.first));
  EXPECT_TRUE(same(draw_lognormal(s.get()), std::exp(p.second)));
  EXPECT_EQ(s.used, 2u);
  s.script({0.7, 0.6, 0.3});
  draw_normal(s.get());
  EXPECT_TRUE(same(draw_t(s.get(), 2), p.second / std::sqrt(-std::log(0.3))));  // t(2): z / sqrt(g), g = -log u
  EXPECT_EQ(s.used, 3u);

  // An odd fill leaves the spare; a fill of 4 gives both pairs in order.
  s.script({0.7, 0.6, 0.8, 0.3});
  double out[4];
  s->fill_array = out;
  s->fill_count = 4;
  EXPECT_EQ(s->fills.fill_lognormal(s.get()), 0);
  const Pair q = polar(0.8, 0.3);
  EXPECT_TRUE(same(out[0], std::exp(p.first)) && same(out[1], std::exp(p.second)));
  EXPECT_TRUE(same(out[2], std::exp(q.first)) && same(out[3], std::exp(q.second)));
  s.script({0.7, 0.6});
  s->fill_count = 1;
  s->fills.fill_normal(s.get());
  EXPECT_TRUE(same(draw_lognormal(s.get()), std::exp(p.second)));
  EXPECT_EQ(s.used, 2u);
}

TEST(ScriptedVariates, GammaErlangChiSquareT) {
  const auto gamma = [](double shape) { return [shape](RngStream* s) { return draw_gamma(s, shape); }; };
  // Shape 0.5: split = 0.5 / (e^-1/2 * 0.5 + 0.5) = 0.6225; above it the
  // exponential piece y = 1/2 - log u2, w = (2y)^(-1/2); below, y = u2^2 / 2,
  // w = e^-y.
  run({
      {"shape 1: -log u", gamma(1), {0.3}, -std::log(0.3), 1},
      {"shape 0: nothing drawn", gamma(0), {}, 0, 0},
      {"shape 2.5, u1 = 1/2 accepts", gamma(2.5), {0.5, 0.9}, 2.5, 2},
      {"shape 2.5 accepted", gamma(2.5), {0.9, 0.2}, std::sqrt(9.0) * 2.5, 2},
      {"shape 2.5 rejected once", gamma(2.5), {0.9, 0.5, 0.5, 0.1}, 2.5, 4},
      {"shape 0.5, exponential piece", gamma(0.5), {0.9, 0.5, 0.6}, 0.5 + std::log(2.0), 3},
      {"shape 0.5, power piece after a rejection", gamma(0.5), {0.3, 0.8, 0.8, 0.3, 0.8, 0.7}, 0.32, 6},
      {"shape 1.5 uses the method above 1", gamma(1.5), {0.5, 0.99}, 1.5, 2},
      {"Erlang 3: shape 3.0", [](RngStream* s) { return draw_erlang(s, 3); }, {0.5, 0.9}, 3, 2},
      {"Erlang 1", [](RngStream* s) { return draw_erlang(s, 1); }, {0.3}, -std::log(0.3), 1},
      {"Erlang 0", [](RngStream* s) { return draw_erlang(s, 0); }, {}, 0, 0},
      // A negative shape runs on its fractional part: -0.3 as 0.7 (split
      // 0.5408; the exponential piece w = (2y)^-0.3 = 0.770 accepts), a whole
      // negative shape gives 0 without drawing, also below the 32-bit integers.
      {"shape -0.3 as 0.7", gamma(-0.3), {0.9, 0.5, 0.6}, 0.5 + std::log(2.0), 3},
      {"shape -2", gamma(-2), {}, 0, 0},
      {"shape -3000000000.5 as 0.5", gamma(-3000000000.5), {0.9, 0.5, 0.6}, 0.5 + std::log(2.0), 3},
      {"shape -1e300", gamma(-1e300), {}, 0, 0},
      {"Erlang -1", [](RngStream* s) { return draw_erlang(s, -1); }, {}, 0, 0},
      {"chi-square 2: twice gamma(1)", [](RngStream* s) { return draw_chisquare(s, 2); }, {0.3}, -2 * std::log(0.3), 1},
      {"t 2",
       [](RngStream* s) { return draw_t(s, 2); },
       {0.7, 0.6, 0.3},
       polar(0.7, 0.6).first / std::sqrt(-std::log(0.3)),
       3},
  });
  // u1 = 1/2 makes v = 0 and x = shape, accepted whatever u2 is below 1; the
  // 2.5 case above checks b2 and b3 through the rejection at u1 = 0.9 (r =
  // (b2 - 7.5) + ln 3 * b3 < log(0.81 u2) for u2 = 0.5, not for u2 = 0.2).
  for (auto [what, draw] : std::vector<std::pair<const char*, std::function<double(RngStream*)>>>{
           {"gamma NaN", [](RngStream* s) { return draw_gamma(s, std::nan("")); }},
           {"gamma inf", [](RngStream* s) { return draw_gamma(s, INFINITY); }},
           {"gamma -inf", [](RngStream* s) { return draw_gamma(s, -INFINITY); }},
           {"chi-square 0", [](RngStream* s) { return draw_chisquare(s, 0); }},
           {"chi-square -1", [](RngStream* s) { return draw_chisquare(s, -1); }},
           {"chi-square inf", [](RngStream* s) { return draw_chisquare(s, INFINITY); }},
           {"t 0.05", [](RngStream* s) { return draw_t(s, 0.05); }},
           {"t NaN", [](RngStream* s) { return draw_t(s, std::nan("")); }},
           {"t inf", [](RngStream* s) { return draw_t(s, INFINITY); }},
       }) {
    ScriptedStream s;
    s.script({0.5, 0.5, 0.5});
    EXPECT_TRUE(is_rng_missing(draw(s.get()))) << what;
    EXPECT_EQ(s.used, 0u) << what;
  }
  ScriptedStream s;
  s.script(std::vector<double>(60, 0.3));
  EXPECT_FALSE(is_rng_missing(draw_t(s.get(), 0.1)));
  // t(0.1) whose gamma(0.05) value underflows to 0 (u2^20 / 2 below the
  // doubles): z / 0, an infinite value.
  ScriptedStream fresh;
  fresh.script({0.7, 0.6, 0.5, 1e-20, 0.5});
  EXPECT_EQ(draw_t(fresh.get(), 0.1), INFINITY);
  EXPECT_EQ(fresh.used, 5u);
}

TEST(ScriptedVariates, BetaAndF) {
  const auto beta = [](double a, double b) { return [a, b](RngStream* s) { return draw_beta(s, a, b); }; };
  // (0.5, 0.5): switch point t = 1/2, p = 1/2. u <= p: x = (u/p)^2 t,
  // accepted when e = -log u' >= (t - x)(1 - b)/(1 - t) = 0.42, or else when
  // e >= (1 - b) log((1 - x)/(1 - t)) = 0.305.
  const double bb_w = std::exp(std::log(99.0) * std::sqrt(3.0 / 7.0)) * 2;  // (2, 3) at u1 = 0.99
  run({
      {"(1, 1): the uniform", beta(1, 1), {0.3}, 0.3, 1},
      {"(2, 1): root of u", beta(2, 1), {0.49}, 0.7, 1},
      {"(1, 2): 1 - root of u", beta(1, 2), {0.49}, 0.3, 1},
      {"switching, first test", beta(0.5, 0.5), {0.2, 0.5}, 0.08, 2},
      {"switching, second test", beta(0.5, 0.5), {0.2, 0.7}, 0.08, 2},
      {"switching, rejected then above p", beta(0.5, 0.5), {0.2, 0.75, 0.8, 0.5}, 0.92, 4},
      {"BB at u1 = 1/2: lo / (lo + hi)", beta(2, 3), {0.5, 0.5}, 0.4, 2},
      {"BB oriented by the first parameter", beta(3, 2), {0.5, 0.5}, 0.6, 2},
      {"BB second test", beta(2, 3), {0.5, 0.99}, 0.4, 2},
      {"BB third test", beta(2, 3), {0.99, 0.1}, bb_w / (3 + bb_w), 2},
      {"BB rejected", beta(2, 3), {0.99, 0.5, 0.5, 0.5}, 0.4, 4},
      {"BC quick acceptance", beta(0.5, 3), {0.5, 0.5}, 1.0 / 7, 2},
      {"BC oriented by the first parameter", beta(3, 0.5), {0.5, 0.5}, 6.0 / 7, 2},
      {"BC below 1/2, full test", beta(0.5, 3), {0.4, 0.5}, 3.0 / 11, 2},
      {"BC below 1/2 rejected by k1", beta(0.5, 3), {0.2, 0.9, 0.5, 0.5}, 1.0 / 7, 4},
      {"BC rejected by k2", beta(0.5, 3), {0.9, 0.9, 0.5, 0.5}, 1.0 / 7, 4},
      {"BC beyond the largest double", beta(0.01, 5), {0.9999999, 0.2}, 0, 2},
      {"BC beyond the largest double, other side", beta(5, 0.01), {0.9999999, 0.2}, 1, 2},
      // An infinite parameter beside one below 1 or equal to 1: the limit.
      {"BC with an infinite b", beta(0.5, INFINITY), {0.5, 0.5}, 0, 2},
      {"BC with an infinite a", beta(INFINITY, 0.5), {0.5, 0.5}, 1, 2},
      {"(1, inf)", beta(1, INFINITY), {0.3}, 0, 1},
      {"(inf, 1)", beta(INFINITY, 1), {0.3}, 1, 1},
      {"F(2, 2): beta(1, 1)", [](RngStream* s) { return draw_f(s, 2, 2); }, {0.25}, 1.0 / 3, 1},
      {"F(2, 4): region 4", [](RngStream* s) { return draw_f(s, 2, 4); }, {0.25}, (4 * 0.5 / 2) / 0.5, 1},
  });
  // Pairs in no region, a parameter not above 0, an infinite one where both
  // are above 1 (and for F an infinite df): refused.
  for (auto [a, b] : std::vector<std::pair<double, double>>{
           {1.5, -2}, {0, 5}, {0.5, -0.5}, {-0.5, 0.5}, {1, 0}, {INFINITY, 3}, {INFINITY, INFINITY}}) {
    ScriptedStream s;
    s.script({0.5, 0.5});
    EXPECT_TRUE(is_rng_missing(draw_beta(s.get(), a, b))) << a << " " << b;
    EXPECT_TRUE(is_rng_missing(draw_f(s.get(), a, b))) << a << " " << b;
    EXPECT_EQ(s.used, 0u);
  }
  for (auto [df1, df2] : std::vector<std::pair<double, double>>{{1, std::nan("")}, {INFINITY, 1}, {1, INFINITY}}) {
    ScriptedStream s;
    EXPECT_TRUE(is_rng_missing(draw_f(s.get(), df1, df2))) << df1 << " " << df2;
    EXPECT_EQ(s.used, 0u);
  }
  // A NaN beside a 1 is in the inversion region: one uniform, no number.
  ScriptedStream s;
  s.script({0.3});
  EXPECT_TRUE(std::isnan(draw_beta(s.get(), 1, std::nan(""))));
  EXPECT_EQ(s.used, 1u);
}

// A beta value of exactly 1 is a ratio beyond the doubles: the overflow fault
// and the host's missing value, also where df2/df1 underflows to 0 (0/0).
TEST(ScriptedVariates, FOverflowIsRaised) {
  struct {
    double df1, df2;
    std::vector<double> uniforms;
  } cases[] = {
      {10, 0.02, {0.9999999, 0.2}},      // beta(5, 0.01)
      {1e300, 1e-30, {0.9999999, 0.2}},  // beta(5e299, 5e-31): df2/df1 is 0
      {1e300, 2, {0.3}},                 // beta(5e299, 1) by inversion
  };
  for (const auto& c : cases) {
    RngHost h;
    ScriptedStream s;
    s.script(c.uniforms);
    const double v = draw_f(s.get(), c.df1, c.df2);
    EXPECT_EQ(std::bit_cast<uint64_t>(v), 0xFFFFD10000000000ull) << c.df1 << " " << c.df2 << ": " << v;
    EXPECT_EQ(h.host->raise_count(kRaiseOverflow), 1) << c.df1 << " " << c.df2;
    EXPECT_EQ(s.used, c.uniforms.size()) << c.df1 << " " << c.df2;
  }
}

TEST(ScriptedVariates, BinomialAndPoisson) {
  const auto binomial = [](int32_t n, double p) { return [n, p](RngStream* s) { return draw_binomial(s, n, p); }; };
  const auto poisson = [](double lambda) { return [lambda](RngStream* s) { return draw_poisson(s, lambda); }; };
  const double half = std::exp(-0.5);  // sqrt(-2 log u1) = 1
  // Distribution functions (binomial 10, 0.3: P(<=2) 0.3828, P(<=3) 0.6496;
  // Poisson 5: P(<=1) 0.0404, P(<=2) 0.1247, P(<=4) 0.4405, P(<=5) 0.6160,
  // P(<=7) 0.8666, P(<=8) 0.9319; Poisson 5.5: P(<=4) 0.3575, P(<=5) 0.5289;
  // Poisson 20: P(<=19) 0.4703, P(<=20) 0.5591; Poisson 0.25: P(0) 0.7788,
  // P(<=1) 0.9735).
  run({
      {"n = 0", binomial(0, 0.3), {0.9}, 0, 1},
      {"p = 0", binomial(10, 0), {0.9}, 0, 1},
      {"p = 1", binomial(10, 1), {0.9}, 10, 1},
      {"inversion at 0", binomial(10, 0.3), {0.01}, 0, 1},
      {"inversion", binomial(10, 0.3), {0.5}, 3, 1},
      {"inversion folded for p > 1/2", binomial(10, 0.7), {0.5}, 7, 1},
      {"n = 300 inverts", binomial(300, 0.5), {0.5}, 150, 1},
      {"largest n with a tiny p", binomial(2147483647, 1e-12), {0.999}, 1, 1},
      {"normal approximation", binomial(301, 0.5), {half, 0.5}, 142, 2},
      {"approximation below -1 redrawn", binomial(1000, 0.006), {std::exp(-8.0), 0.5, half, 0.25}, 6, 4},
      {"approximation in (-1, 0) is 0", binomial(1000, 0.006), {std::exp(-3.92), 0.5}, 0, 2},
      {"lambda 0", poisson(0), {0.5}, 0, 1},
      {"whole lambda: at the mode", poisson(5), {0.5}, 5, 1},
      {"whole lambda: downward", poisson(5), {0.1}, 2, 1},
      {"whole lambda: upward", poisson(5), {0.9}, 8, 1},
      {"inversion from 0", poisson(5.5), {0.5}, 5, 1},
      {"mode and remainder", poisson(20.25), {0.5, 0.5}, 20, 2},
      {"mode and remainder of 1", poisson(20.25), {0.5, 0.9}, 21, 2},
      {"normal approximation", poisson(85), {half, 0.5}, std::floor(85.5 - std::sqrt(85.0)), 2},
      {"approximation never negative", poisson(85), {1e-300, 0.5}, 0, 2},
  });
  for (auto [n, p] : std::vector<std::pair<int32_t, double>>{{-1, 0.5}, {10, -0.1}, {10, 1.5}, {10, std::nan("")}}) {
    ScriptedStream s;
    EXPECT_TRUE(is_rng_missing(draw_binomial(s.get(), n, p)));
    EXPECT_EQ(s.used, 0u);
  }
  for (double lambda : {-1.0, std::nan(""), double(INFINITY)}) {
    ScriptedStream s;
    EXPECT_TRUE(is_rng_missing(draw_poisson(s.get(), lambda)));
    EXPECT_EQ(s.used, 0u);
  }
}

TEST(ScriptedVariates, BernoulliGeometricHypergeometricNegativeBinomialTable) {
  const double table3[] = {0.2, 0.3, 0.5};
  const double table2[] = {0.2, 0.3};
  static const double negative[] = {0.5, -0.1, 0.6};
  static const double nan_entry[] = {0.5, std::nan("")};
  const auto table = [](int32_t n, const double* p) {
    return [n, p](RngStream* s) { return draw_from_table(s, n, p); };
  };
  run({
      {"Bernoulli u = p", [](RngStream* s) { return draw_bernoulli(s, 0.3); }, {0.3}, 1, 1},
      {"Bernoulli u > p", [](RngStream* s) { return draw_bernoulli(s, 0.3); }, {0.3000001}, 0, 1},
      {"Bernoulli p = 0", [](RngStream* s) { return draw_bernoulli(s, 0); }, {1e-9}, 0, 1},
      {"Bernoulli p = 1", [](RngStream* s) { return draw_bernoulli(s, 1); }, {0.999}, 1, 1},
      {"Bernoulli NaN: 0", [](RngStream* s) { return draw_bernoulli(s, std::nan("")); }, {1e-9}, 0, 1},
      {"geometric p = 1", [](RngStream* s) { return draw_geometric(s, 1); }, {}, 1, 0},
      {"geometric small p",
       [](RngStream* s) { return draw_geometric(s, 0.0005); },
       {0.5},
       std::ceil(std::log(0.5) / std::log1p(-0.0005)),
       1},
      {"geometric counted", [](RngStream* s) { return draw_geometric(s, 0.5); }, {0.9, 0.8, 0.4}, 3, 3},
      {"geometric p = 0.001 counted", [](RngStream* s) { return draw_geometric(s, 0.001); }, {0.0005}, 1, 1},
      {"hypergeometric all successes",
       [](RngStream* s) { return draw_hypergeometric(s, 10, 10, 4); },
       {0.9, 0.9, 0.9, 0.9},
       4,
       4},
      {"hypergeometric no successes",
       [](RngStream* s) { return draw_hypergeometric(s, 10, 0, 4); },
       {0.1, 0.1, 0.1, 0.1},
       0,
       4},
      {"hypergeometric ratio r / remaining",
       [](RngStream* s) { return draw_hypergeometric(s, 10, 5, 2); },
       {0.5, 0.45},
       1,
       2},
      {"hypergeometric R < 0: 0", [](RngStream* s) { return draw_hypergeometric(s, 10, -1, 3); }, {}, 0, 0},
      {"hypergeometric n < 0: 0", [](RngStream* s) { return draw_hypergeometric(s, 10, 3, -1); }, {}, 0, 0},
      {"negative binomial p = 1", [](RngStream* s) { return draw_negbinomial(s, 1, 2); }, {}, 0, 0},
      {"negative binomial: gamma then Poisson",
       [](RngStream* s) { return draw_negbinomial(s, 0.5, 1); },
       {0.5, 0.3},
       0,
       2},
      {"negative binomial: Poisson(ln 2) of 2",
       [](RngStream* s) { return draw_negbinomial(s, 0.5, 1); },
       {0.5, 0.9},
       2,
       2},
      {"table first", table(3, table3), {0.1}, 1, 1},
      {"table at a boundary", table(3, table3), {0.5}, 2, 1},
      {"table last", table(3, table3), {0.9}, 3, 1},
      {"table short of 1", table(2, table2), {0.6}, 3, 1},
      {"empty table", table(0, nullptr), {0.6}, 1, 1},
      // The entries are summed as they come.
      {"table with a negative entry", table(3, negative), {0.55}, 3, 1},
      {"table with a NaN entry", table(2, nan_entry), {0.6}, 3, 1},
      {"table of negative count", table(-1, nullptr), {0.6}, 1, 1},
  });
  const std::vector<std::pair<const char*, std::function<double(RngStream*)>>> refused = {
      {"Bernoulli 1.5", [](RngStream* s) { return draw_bernoulli(s, 1.5); }},
      {"Bernoulli -0.1", [](RngStream* s) { return draw_bernoulli(s, -0.1); }},
      {"geometric 0", [](RngStream* s) { return draw_geometric(s, 0); }},
      {"geometric 1.5", [](RngStream* s) { return draw_geometric(s, 1.5); }},
      {"geometric NaN", [](RngStream* s) { return draw_geometric(s, std::nan("")); }},
      {"hypergeometric N = 0", [](RngStream* s) { return draw_hypergeometric(s, 0, 0, 0); }},
      {"hypergeometric n > N", [](RngStream* s) { return draw_hypergeometric(s, 10, 3, 11); }},
      {"hypergeometric R > N", [](RngStream* s) { return draw_hypergeometric(s, 10, 11, 3); }},
      {"negative binomial p = 0", [](RngStream* s) { return draw_negbinomial(s, 0, 2); }},
      {"negative binomial k = 0", [](RngStream* s) { return draw_negbinomial(s, 0.5, 0); }},
      {"negative binomial NaN", [](RngStream* s) { return draw_negbinomial(s, std::nan(""), 2); }},
      {"table without its array", [](RngStream* s) { return draw_from_table(s, 2, nullptr); }},
  };
  for (const auto& [what, draw] : refused) {
    ScriptedStream s;
    s.script({0.5, 0.5});
    EXPECT_TRUE(is_rng_missing(draw(s.get()))) << what;
    EXPECT_EQ(s.used, 0u) << what;
  }
}

TEST(ScriptedVariates, ExponentialCauchyTriangleWeibull) {
  run({
      {"exponential", [](RngStream* s) { return draw_exponential(s); }, {0.3}, -std::log(0.3), 1},
      {"Cauchy", [](RngStream* s) { return draw_cauchy(s); }, {0.7, 0.9}, 0.5, 2},
      {"Cauchy outside the circle", [](RngStream* s) { return draw_cauchy(s); }, {0.9, 0.95, 0.7, 0.9}, 0.5, 4},
      {"Cauchy y = 0 rejected", [](RngStream* s) { return draw_cauchy(s); }, {0.7, 0.5, 0.7, 0.9}, 0.5, 4},
      {"triangle h = 0", [](RngStream* s) { return draw_triangle(s, 0); }, {0.36}, 0.2, 1},
      {"triangle h = 1", [](RngStream* s) { return draw_triangle(s, 1); }, {0.36}, 0.6, 1},
      {"triangle below h", [](RngStream* s) { return draw_triangle(s, 0.3); }, {0.2}, std::sqrt(0.06), 1},
      {"triangle above h",
       [](RngStream* s) { return draw_triangle(s, 0.3); },
       {0.65},
       1 - std::sqrt(0.7 - 0.65 * 0.7),
       1},
      {"Weibull (1, 2): twice exponential",
       [](RngStream* s) { return draw_weibull(s, 1, 2); },
       {0.3},
       -2 * std::log(0.3),
       1},
      {"Weibull (0.5, 1)",
       [](RngStream* s) { return draw_weibull(s, 0.5, 1); },
       {0.3},
       std::log(0.3) * std::log(0.3),
       1},
      {"Weibull (inf, 1): the power 0", [](RngStream* s) { return draw_weibull(s, INFINITY, 1); }, {0.3}, 1, 1},
  });
  // A NaN parameter is not below or at 0: it draws, and gives no number.
  for (auto [a, b] : std::vector<std::pair<double, double>>{{std::nan(""), 1}, {1, std::nan("")}}) {
    ScriptedStream s;
    s.script({0.3});
    EXPECT_TRUE(std::isnan(draw_weibull(s.get(), a, b)));
    EXPECT_EQ(s.used, 1u);
  }
  for (auto [what, draw] : std::vector<std::pair<const char*, std::function<double(RngStream*)>>>{
           {"triangle -0.01", [](RngStream* s) { return draw_triangle(s, -0.01); }},
           {"triangle 1.01", [](RngStream* s) { return draw_triangle(s, 1.01); }},
           {"Weibull a = 0", [](RngStream* s) { return draw_weibull(s, 0, 1); }},
           {"Weibull b = -1", [](RngStream* s) { return draw_weibull(s, 1, -1); }},
       }) {
    ScriptedStream s;
    s.script({0.5});
    EXPECT_TRUE(is_rng_missing(draw(s.get()))) << what;
    EXPECT_EQ(s.used, 0u) << what;
  }
}

// A tiny Weibull shape takes the power beyond the doubles. Beyond the 32-bit
// exponents the power raises the overflow fault and gives the largest double,
// which is the value (times the scale); within them a whole exponent (1/0.001)
// multiplies its way to infinity and any other gives the missing value, both
// without a fault.
TEST(ScriptedVariates, WeibullBeyondTheDoubles) {
  struct Row {
    double shape, value;
    int faults;
  };
  for (const Row& r : {Row{1e-10, 1.7976931348623157e308, 1}, Row{0.001, INFINITY, 0}, Row{0.0013, kMissing, 0}}) {
    RngHost h;
    ScriptedStream s;
    s.script({0.01});
    EXPECT_TRUE(same(draw_weibull(s.get(), r.shape, 1), r.value)) << r.shape;
    EXPECT_EQ(h.host->raise_count(kRaiseOverflow), r.faults) << r.shape;
  }
}

// A generator that gives only missing uniforms (a failed hardware
// instruction) ends every rejection loop and trial count with the missing
// value instead of a hang.
TEST(ScriptedVariates, MissingUniformsEndEveryLoop) {
  auto s = std::make_unique<RngStream>();
  std::memset(s.get(), 0, sizeof *s);
  s->uniform_source = [](void*) { return rng_missing_value(); };
  empty_variate_caches(&s->caches);
  install_variate_table(s.get());
  RngStream* p = s.get();
  EXPECT_TRUE(is_rng_missing(draw_normal(p)));
  EXPECT_TRUE(is_rng_missing(draw_gamma(p, 2.5)));
  EXPECT_TRUE(is_rng_missing(draw_gamma(p, 0.5)));
  EXPECT_TRUE(is_rng_missing(draw_beta(p, 0.5, 0.5)));
  EXPECT_TRUE(is_rng_missing(draw_beta(p, 2, 3)));
  EXPECT_TRUE(is_rng_missing(draw_beta(p, 0.5, 3)));
  EXPECT_TRUE(is_rng_missing(draw_binomial(p, 1000, 0.5)));
  EXPECT_TRUE(is_rng_missing(draw_geometric(p, 0.5)));
  EXPECT_TRUE(is_rng_missing(draw_cauchy(p)));
}

// ---- seeded streams --------------------------------------------------------------------

struct Seeded {
  std::unique_ptr<RngStream> s = std::make_unique<RngStream>();
  explicit Seeded(double seed) {
    std::memset(s.get(), 0, sizeof *s);
    s->requested_seed = seed;
    install_variate_methods(s.get());
  }
  RngStream* get() { return s.get(); }
  RngStream* operator->() { return s.get(); }
};

// One member of the table with its arguments: its single-value and its fill
// operation.
struct Member {
  std::string what;
  std::function<double(RngStream*)> draw;
  std::function<int32_t(RngStream*)> fill;
};

std::vector<Member> members() {
  static const double probabilities[] = {0.1, 0.2, 0.3, 0.25};
  static const double bad[] = {0.1, -0.2};
  std::vector<Member> m;
#define MEMBER(name, ...)                                                                                       \
  m.push_back({#name "(" #__VA_ARGS__ ")", [](RngStream* s) { return s->draws.draw_##name(s, ##__VA_ARGS__); }, \
               [](RngStream* s) { return s->fills.fill_##name(s, ##__VA_ARGS__); }})
  MEMBER(bernoulli, 0.3);
  MEMBER(beta, 0.5, 0.5);
  MEMBER(beta, 2.0, 3.0);
  MEMBER(beta, 0.5, 3.0);
  MEMBER(beta, 1.0, 2.0);
  MEMBER(binomial, 10, 0.3);
  MEMBER(binomial, 1000, 0.5);
  MEMBER(cauchy);
  MEMBER(chisquare, 3.0);
  MEMBER(erlang, 3);
  MEMBER(exponential);
  MEMBER(f, 5.0, 10.0);
  MEMBER(gamma, 0.3);
  MEMBER(gamma, 2.5);
  MEMBER(geometric, 0.3);
  MEMBER(geometric, 0.0005);
  MEMBER(hypergeometric, 50, 20, 10);
  MEMBER(lognormal);
  MEMBER(negbinomial, 0.5, 2.0);
  MEMBER(normal);
  MEMBER(poisson, 5.5);
  MEMBER(poisson, 20.25);
  MEMBER(poisson, 100.0);
  MEMBER(from_table, 4, probabilities);
  MEMBER(t, 5.0);
  MEMBER(triangle, 0.3);
  MEMBER(uniform);
  MEMBER(weibull, 0.5, 2.0);
  // Refused parameters, and edge values that draw nothing (negative shapes)
  // or take the entries as they come.
  MEMBER(bernoulli, 2.0);
  MEMBER(beta, 0.0, 5.0);
  MEMBER(binomial, -1, 0.5);
  MEMBER(chisquare, 0.0);
  MEMBER(erlang, -2);
  MEMBER(f, 0.0, 1.0);
  MEMBER(gamma, -1.0);
  MEMBER(geometric, 0.0);
  MEMBER(hypergeometric, 0, 0, 0);
  MEMBER(negbinomial, 0.0, 1.0);
  MEMBER(poisson, -1.0);
  MEMBER(from_table, 2, bad);
  MEMBER(t, 0.05);
  MEMBER(triangle, 1.5);
  MEMBER(weibull, 1.0, 0.0);
#undef MEMBER
  return m;
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Every fill writes what the single calls would give, in order, and leaves
// the stream where they would (the next normal shows the spare and the
// generator's position); refused parameters write the missing value and use
// no uniform. A null array or a count below 1 writes nothing and gives 1.
TEST(VariateFills, EqualRepeatedSingleDraws) {
  RngHost h;
  for (const Member& m : members()) {
    Seeded a(2024), b(2024);
    std::vector<double> out(41, 7.0);
    a->fill_array = out.data();
    a->fill_count = 40;
    ASSERT_EQ(m.fill(a.get()), 0) << m.what;
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(same_bits(out[i], m.draw(b.get()))) << m.what << " at " << i;
    EXPECT_EQ(out[40], 7.0) << m.what;
    EXPECT_TRUE(same_bits(draw_normal(a.get()), draw_normal(b.get()))) << m.what;

    for (auto [array, count] : {std::pair<double*, int64_t>{out.data(), 0}, {out.data(), -1}, {nullptr, 5}}) {
      a->fill_array = array;
      a->fill_count = count;
      std::fill(out.begin(), out.end(), 7.0);
      EXPECT_EQ(m.fill(a.get()), 1) << m.what;
      EXPECT_EQ(out[0], 7.0) << m.what;
    }
    EXPECT_TRUE(same_bits(draw_uniform(a.get()), draw_uniform(b.get()))) << m.what << ": nothing drawn";
  }
  EXPECT_EQ(h.host->raise_count(kRaiseOverflow), 0);
}

// The caches: a set-up is made once per parameter, remade when another
// parameter came between, and either way the values are those of a stream
// that never cached.
TEST(VariateCaches, AlternatingParametersGiveTheValuesOfFreshSetUps) {
  RngHost h;
  const double empty = std::bit_cast<double>(CACHE_EMPTY_KEY_BITS);
  Seeded a(99), b(99);
  for (int i = 0; i < 20; ++i) {
    const bool odd = i % 2;
    b->caches.gamma.shape = empty;
    b->caches.beta.a = 0;
    b->caches.binomial.p = empty;
    b->caches.poisson.lambda = empty;
    EXPECT_TRUE(same_bits(odd ? draw_t(a.get(), 5) : draw_chisquare(a.get(), 3),
                          odd ? draw_t(b.get(), 5) : draw_chisquare(b.get(), 3)));
    EXPECT_EQ(a->caches.gamma.shape, odd ? 2.5 : 1.5);
    EXPECT_TRUE(same_bits(odd ? draw_beta(a.get(), 2, 3) : draw_beta(a.get(), 3, 2),
                          odd ? draw_beta(b.get(), 2, 3) : draw_beta(b.get(), 3, 2)));
    EXPECT_EQ(a->caches.beta.a, odd ? 2.0 : 3.0);  // the key is the ordered pair
    EXPECT_TRUE(same_bits(draw_binomial(a.get(), odd ? 20 : 21, 0.4), draw_binomial(b.get(), odd ? 20 : 21, 0.4)));
    EXPECT_TRUE(same_bits(draw_poisson(a.get(), odd ? 3.5 : 30.5), draw_poisson(b.get(), odd ? 3.5 : 30.5)));
    EXPECT_TRUE(same_bits(draw_negbinomial(a.get(), 0.5, 2), draw_negbinomial(b.get(), 0.5, 2)));
  }
}

// Reseeding empties the gamma, binomial and Poisson set-ups and the spare
// normal value, keeps the beta set-up, and changes no value drawn afterwards
// but for the spare: the next normal-based value starts a new pair.
TEST(VariateCaches, ReseedingKeepsOnlyTheBetaSetUp) {
  RngHost h;
  Seeded s(5);
  const double z = draw_normal(s.get());
  const double beta_before = draw_beta(s.get(), 0.5, 3);
  draw_gamma(s.get(), 2.5);
  draw_binomial(s.get(), 10, 0.3);
  draw_poisson(s.get(), 4.5);
  apply_seed_and_key(s.get());
  EXPECT_EQ(s->caches.beta.a, 0.5);
  EXPECT_EQ(s->caches.beta.b, 3.0);
  EXPECT_EQ(std::bit_cast<uint64_t>(s->caches.gamma.shape), CACHE_EMPTY_KEY_BITS);
  EXPECT_EQ(std::bit_cast<uint64_t>(s->caches.binomial.p), CACHE_EMPTY_KEY_BITS);
  EXPECT_EQ(s->caches.binomial.n, BINOMIAL_EMPTY_COUNT);
  EXPECT_EQ(std::bit_cast<uint64_t>(s->caches.poisson.lambda), CACHE_EMPTY_KEY_BITS);
  EXPECT_EQ(s->caches.has_normal_spare, 0);
  // The lognormal starts a new pair: the first normal of the seed, not the spare.
  EXPECT_TRUE(same_bits(draw_lognormal(s.get()), compute_exp(z)));
  const double beta_after = draw_beta(s.get(), 0.5, 3);
  EXPECT_TRUE(same_bits(beta_before, beta_after));
}

}  // namespace
}  // namespace kovdorv
