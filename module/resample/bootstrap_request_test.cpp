// The BOOTSTRAP request merged from its statements: sample counts, SEED=
// checks, DGP= against the weights, interval kinds and matrices.
#include "module/resample/bootstrap_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kovdorv {
namespace {

// Builds small lists of bootstrap statements, merges them with merge_bootstrap_statements and
// compares the resulting request and its notes with expected values. Each statement starts from
// its defaults and a setter changes just the options under test, so a case shows only what it
// varies. The merge helper turns a list of values into the list of pointers the merge takes. Apart
// from the defaults test, the tests run tables of named cases, and no state passes from one test
// to another.
BootstrapStatement statement(const std::function<void(BootstrapStatement&)>& set) {
  BootstrapStatement s;
  set(s);
  return s;
}
// Takes a double so that a case can pass a fraction: 2050.7 is expected to come out of the merge
// as 2050.
void nsamples(BootstrapStatement& s, double v) { s.nsamples = {true, v, {}}; }
void seed(BootstrapStatement& s, double v) { s.seed = {true, v, {}}; }

// The list is a by-value parameter, so the statements live until this function returns and the
// pointers to them must not be kept longer. Notes may be null, for callers that check only the
// request.
BootstrapRequest merge(std::vector<BootstrapStatement> list, bool weighted, BootstrapRequestNotes* notes = nullptr,
                       bool graphics = false) {
  std::vector<const BootstrapStatement*> ptrs;
  // The loop variable has to be a reference: the address of a copy would dangle after each pass.
  for (const BootstrapStatement& s : list) ptrs.push_back(&s);
  return merge_bootstrap_statements(ptrs, weighted, graphics, notes);
}

TEST(BootstrapRequest, DefaultsWithoutOptions) {
  BootstrapRequestNotes notes;
  const BootstrapRequest r = merge({BootstrapStatement{}}, false, &notes);
  // The two counts differ on purpose: 1000 is the count to run, while a requested count of 0 shows
  // that no statement gave one.
  EXPECT_EQ(r.sample_count, 1000);
  EXPECT_EQ(r.requested_samples, 0);
  EXPECT_EQ(r.seed, 0);
  EXPECT_EQ(r.kind, kResampleResidual);
  EXPECT_EQ(r.scaling, kScaleSseAdjusted);
  EXPECT_TRUE(r.want_bc);
  EXPECT_FALSE(r.want_percentile || r.want_normal || r.want_matrix || r.hist_plots || r.scatter_plots);
  EXPECT_FALSE(notes.seed_negative || notes.seed_too_large || notes.residual_with_weights ||
               notes.wild_without_weights);
  // The weights alone turn the same empty statement into the wild kind; no DGP= is needed.
  EXPECT_EQ(merge({BootstrapStatement{}}, true).kind, kResampleWild);
}

TEST(BootstrapRequest, SampleCountsAndSeeds) {
  const struct {
    const char* name;
    // Order matters for seeds but not for counts: 3000 then 1500 keeps 3000, the largest, while
    // seeds 9 then 11 keep 11, the last.
    std::vector<BootstrapStatement> list;
    // The default acts as a floor for the count to run: asking for 500 still gives 1000 samples,
    // with 500 kept as the requested number.
    std::int32_t samples, requested, seed;
    // A refused seed falls back to 0 and raises one flag. The largest 32-bit integer, 2147483647,
    // already counts as too large.
    bool too_large, negative;
  } cases[] = {
      {"fewer than the default", {statement([](auto& s) { nsamples(s, 500); })}, 1000, 500, 0, false, false},
      {"more, truncated", {statement([](auto& s) { nsamples(s, 2050.7); })}, 2050, 2050, 0, false, false},
      {"largest of two",
       {statement([](auto& s) { nsamples(s, 3000); }), statement([](auto& s) { nsamples(s, 1500); })},
       3000,
       3000,
       0,
       false,
       false},
      {"seed truncated", {statement([](auto& s) { seed(s, 123.9); })}, 1000, 0, 123, false, false},
      {"seed negative", {statement([](auto& s) { seed(s, -5); })}, 1000, 0, 0, false, true},
      {"seed too large", {statement([](auto& s) { seed(s, 2147483647); })}, 1000, 0, 0, true, false},
      {"last seed wins",
       {statement([](auto& s) { seed(s, 9); }), statement([](auto& s) { seed(s, 11); })},
       1000,
       0,
       11,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh notes for each case, so a flag raised by one cannot show up in the next.
    BootstrapRequestNotes notes;
    const BootstrapRequest r = merge(c.list, false, &notes);
    EXPECT_EQ(r.sample_count, c.samples);
    EXPECT_EQ(r.requested_samples, c.requested);
    EXPECT_EQ(r.seed, c.seed);
    EXPECT_EQ(notes.seed_too_large, c.too_large);
    EXPECT_EQ(notes.seed_negative, c.negative);
  }
}

TEST(BootstrapRequest, ResamplingKindFollowsTheWeights) {
  // The flags are positional, in the order JAC, RAW, TAN, ADJSSE: dgp(BOOT_DGP_RESIDUAL, false,
  // true) asks for RAW.
  auto dgp = [](std::int32_t kind, bool jac = false, bool raw = false, bool tan = false, bool adj = false) {
    return statement([=](auto& s) {
      s.dgp_given = true;
      s.dgp = kind;
      s.jac = jac;
      s.raw = raw;
      s.tan = tan;
      s.adjsse = adj;
    });
  };
  const struct {
    const char* name;
    std::vector<BootstrapStatement> list;
    bool weighted;
    // When several scalings are given at once, ADJSSE beats the others and JAC beats RAW. A later
    // RESIDUAL without a scaling leaves the earlier RAW in place, but with weights a requested RAW
    // ends as ADJSSE.
    std::int32_t kind, scaling;
    // A note is expected only when DGP= contradicts the weights; the kind then follows the
    // weights, so WILD without them becomes residual resampling.
    bool residual_note, wild_note;
  } cases[] = {
      {"RESIDUAL(TAN)",
       {dgp(BOOT_DGP_RESIDUAL, false, false, true)},
       false,
       kResampleResidual,
       kScaleTangent,
       false,
       false},
      {"ADJSSE first of those given",
       {dgp(BOOT_DGP_RESIDUAL, true, true, true, true)},
       false,
       kResampleResidual,
       kScaleSseAdjusted,
       false,
       false},
      {"JAC before RAW", {dgp(BOOT_DGP_RESIDUAL, true, true)}, false, kResampleResidual, kScaleJacobian, false, false},
      {"RESIDUAL keeps an earlier scaling",
       {dgp(BOOT_DGP_RESIDUAL, false, true), dgp(BOOT_DGP_RESIDUAL)},
       false,
       kResampleResidual,
       kScaleRaw,
       false,
       false},
      {"WILD without weights", {dgp(BOOT_DGP_WILD)}, false, kResampleResidual, kScaleSseAdjusted, false, true},
      {"RESIDUAL with weights",
       {dgp(BOOT_DGP_RESIDUAL, false, true)},
       true,
       kResampleWild,
       kScaleSseAdjusted,
       true,
       false},
      {"WILD with weights", {dgp(BOOT_DGP_WILD)}, true, kResampleWild, kScaleSseAdjusted, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapRequestNotes notes;
    const BootstrapRequest r = merge(c.list, c.weighted, &notes);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.scaling, c.scaling);
    EXPECT_EQ(notes.residual_with_weights, c.residual_note);
    EXPECT_EQ(notes.wild_without_weights, c.wild_note);
  }
}

TEST(BootstrapRequest, IntervalsMatricesAndPlots) {
  const struct {
    const char* name;
    std::vector<BootstrapStatement> list;
    // The bc interval is on by default and goes off when BOOTCI names only another kind. Either
    // matrix option sets matrix, corr needs BOOTCORR, and both needs the two options together, so
    // BOOTCORR alone gives matrix and corr without both.
    bool bc, perc, normal, matrix, both, corr;
  } cases[] = {
      {"BOOTCI(NORMAL)",
       {statement([](auto& s) { s.bootci = s.ci_normal = true; })},
       false,
       false,
       true,
       false,
       false,
       false},
      {"BOOTCI(ALL)", {statement([](auto& s) { s.bootci = s.ci_all = true; })}, true, true, true, false, false, false},
      {"BOOTCOV", {statement([](auto& s) { s.bootcov = true; })}, true, false, false, true, false, false},
      {"BOOTCORR", {statement([](auto& s) { s.bootcorr = true; })}, true, false, false, true, false, true},
      {"BOOTCOV BOOTCORR",
       {statement([](auto& s) { s.bootcov = s.bootcorr = true; })},
       true,
       false,
       false,
       true,
       true,
       true},
      // Asked for in two statements, in either order: both tables.
      {"BOOTCORR; BOOTCOV",
       {statement([](auto& s) { s.bootcorr = true; }), statement([](auto& s) { s.bootcov = true; })},
       true,
       false,
       false,
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes no notes, so the merge has to accept a null pointer for them.
    const BootstrapRequest r = merge(c.list, false);
    EXPECT_EQ(r.want_bc, c.bc);
    EXPECT_EQ(r.want_percentile, c.perc);
    EXPECT_EQ(r.want_normal, c.normal);
    EXPECT_EQ(r.want_matrix, c.matrix);
    EXPECT_EQ(r.want_both_matrices, c.both);
    EXPECT_EQ(r.want_correlation, c.corr);
  }
  // Plots only with graphics, histograms by default.
  const BootstrapStatement scatter = statement([](auto& s) { s.bootplots = s.plots_scatter = true; });
  EXPECT_FALSE(merge({scatter}, false).scatter_plots);
  EXPECT_TRUE(merge({scatter}, false, nullptr, true).scatter_plots);
  // Asking for scatter plots replaces the default histograms instead of adding to them.
  EXPECT_FALSE(merge({scatter}, false, nullptr, true).hist_plots);
  EXPECT_TRUE(merge({BootstrapStatement{}}, false, nullptr, true).hist_plots);
}

}  // namespace
}  // namespace kovdorv
