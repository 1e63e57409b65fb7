#include "module/diag/diag_storage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module/abi/host_test_double.h"
#include "module/numeric/packed.h"
#include "platform/core/large_pages.h"
#include "platform/runtime/test_host.h"

namespace kovdorv {
namespace {

// The request as a string of letters: r(esiduals) p(rojected) l(everage)
// m (LMAX) c(urvature) g (regressors) f(it values) h(ougaard).
std::string letters(const DiagRequest& r) {
  std::string s;
  if (r.want_residuals) s += 'r';
  if (r.want_projected) s += 'p';
  if (r.want_leverage) s += 'l';
  if (r.want_lmax) s += 'm';
  if (r.want_curvature) s += 'c';
  if (r.want_regressors) s += 'g';
  if (r.want_fit_values) s += 'f';
  if (r.want_hougaard) s += 'h';
  return s;
}

TEST(DiagnosticsRequest, FromGraphsAndOtherAskers) {
  struct Case {
    const char* name;
    char residual_type;  // 0: no residual graphs
    bool fit, diagnostics, var, pvar, curvature_stat;
    DiagAskers askers;
    const char* want;
  };
  DiagAskers none;
  DiagAskers output_all;
  output_all.resexpec = output_all.projres = output_all.jacobian = output_all.lmax = true;
  DiagAskers measures;
  measures.dorvmeasures = true;
  DiagAskers bias_boot;
  bias_boot.bias = bias_boot.bootstrap_leverage = bias_boot.hougaard = true;
  const std::vector<Case> cases = {
      {"raw residual graphs", 'R', false, false, false, false, false, none, "rg"},
      {"projected residual graphs", 'P', false, false, false, false, false, none, "pg"},
      {"both residual kinds", 'B', false, false, false, false, false, none, "rpg"},
      {"diagnostics graphs", 0, false, true, false, false, false, none, "rplmf"},
      {"fit graph, VAR PVAR and a curvature", 0, true, false, true, true, true, none, "rpcgf"},
      {"plain fit graph", 0, true, false, false, false, false, none, "gf"},
      {"OUTPUT keywords", 0, false, false, false, false, false, output_all, "rplm"},
      {"DORVMEASURES", 0, false, false, false, false, false, measures, "pc"},
      {"BIAS, bootstrap leverages, HOUGAARD", 0, false, false, false, false, false, bias_boot, "lch"},
      {"nothing", 0, false, false, false, false, false, none, ""},
  };
  for (const Case& c : cases) {
    PlotRequestStore store;
    store.request.active = true;
    if (c.residual_type != 0) {
      store.residual.active = true;
      store.residual.residual_type = c.residual_type;
      store.request.residual_plot = &store.residual;
    }
    store.fit_stats.var = c.var;
    store.fit_stats.pvar = c.pvar;
    store.fit_stats.rmsincurv = c.curvature_stat;
    store.fit.active = c.fit;
    store.fit.stats = &store.fit_stats;
    store.request.fit_plot = &store.fit;
    store.diagnostics.active = c.diagnostics;
    store.diagnostics.stats = &store.diagnostics_stats;
    store.request.diagnostics_plot = &store.diagnostics;
    EXPECT_EQ(letters(diagnostics_request(&store.request, c.askers)), c.want) << c.name;
  }
  EXPECT_EQ(letters(diagnostics_request(nullptr, none)), "");
}

// A second BY group keeps the records, sizes the per-observation arrays for
// its own observations and clears every sum.
TEST(DiagnosticStorage, LaterGroupsResizeAndClear) {
  DiagRequest r;
  r.want_projected = r.want_lmax = r.want_regressors = true;
  DiagState st;
  prepare_diagnostic_storage(st, r, 2, 10, 1);
  ASSERT_TRUE(st.summary && st.qr && st.projected && st.lmax && st.regressors);
  EXPECT_FALSE(st.residuals || st.leverage || st.derivatives || st.hougaard);
  EXPECT_EQ(st.projected->factor.size(), 36u);  // d = 5, order d + 1
  st.projected->factor[3] = 7;
  st.summary->wjtj_inverse[1] = 7;
  st.regressors->low[0] = 1;
  prepare_diagnostic_storage(st, r, 2, 4, 1);
  EXPECT_EQ(st.calls, 2);
  EXPECT_EQ(st.projected->proj_leverage.size(), 4u);
  EXPECT_EQ(st.lmax->per_obs.size(), 4u);
  EXPECT_EQ(st.projected->factor[3], 0.0);
  EXPECT_EQ(st.summary->wjtj_inverse[1], 0.0);
  EXPECT_TRUE(is_missing(st.regressors->low[0]));
}

// The columns of a large group take the host's kept blocks: those given
// back earlier in the step (a data file's text, the group before) are cut
// for them, not fresh pages faulted in and cleared again; given back, they
// wait for the next. A stand-in host that keeps no blocks leaves them to
// the module's own mapping, without an internal error.
TEST(DiagnosticStorage, LargeColumnsTakeTheHostsKeptBlocks) {
  DiagRequest r;
  r.want_projected = r.want_lmax = true;
  constexpr std::int64_t n = 600000;  // 4.8 MB a column: 6 MB of whole pages
  const std::size_t block = kov::whole_huge_pages(n * sizeof(double));
  {
    kov::testing::ScopedHost host;
    kov::unmap_kept_huge_pages();
    void* given_back[2] = {kov::map_huge_pages(block), kov::map_huge_pages(block)};
    for (void* b : given_back) kov::unmap_huge_pages(b, block);
    ASSERT_EQ(kov::kept_huge_page_bytes(), 2 * block);
    {
      DiagState st;
      prepare_diagnostic_storage(st, r, 2, n, 0);
      EXPECT_EQ(kov::kept_huge_page_bytes(), 0u) << "both columns cut from the kept blocks";
      for (const double* column : {st.projected->proj_leverage.data(), st.lmax->per_obs.data()})
        EXPECT_TRUE(column == given_back[0] || column == given_back[1]);
      EXPECT_EQ(st.projected->proj_leverage[n - 1], 0.0);
      EXPECT_TRUE(is_missing(st.lmax->per_obs[n - 1]));
    }
    EXPECT_EQ(kov::kept_huge_page_bytes(), 2 * block);
    kov::unmap_kept_huge_pages();
  }
  testing::FakeHost stand_in;
  DiagState st;
  prepare_diagnostic_storage(st, r, 2, n, 0);
  EXPECT_EQ(st.lmax->per_obs.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(stand_in.internal_errors.empty());
}

}  // namespace
}  // namespace kovdorv
