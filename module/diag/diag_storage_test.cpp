#include "module/diag/diag_storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "module/abi/host_test_double.h"
#include "module/numeric/packed.h"
#include "platform/core/large_pages.h"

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

// The columns of a large group are the host's blocks (host_mem_large_get),
// whose contents are unset: each is set where it must be, and given back
// with the bytes it was taken with. A stand-in host that serves no large
// blocks leaves them to the module's own mapping, without an internal error.
TEST(DiagnosticStorage, LargeColumnsAreTheHostsBlocks) {
  DiagRequest r;
  r.want_projected = r.want_lmax = true;
  constexpr std::int64_t n = 600000;  // 4.8 MB a column: 6 MB of whole pages
  {
    testing::FakeHost host;
    std::vector<std::pair<void*, std::int64_t>> taken, given_back;
    host.on<KOV_SVC_host_mem_large_get>([&](std::int64_t bytes) {
      void* p = kov::map_huge_pages(static_cast<std::size_t>(bytes));
      std::memset(p, 0xA5, static_cast<std::size_t>(bytes));  // not the zeroes of fresh pages
      taken.emplace_back(p, bytes);
      return p;
    });
    host.on<KOV_SVC_host_mem_large_put>([&](void* block, std::int64_t bytes) {
      given_back.emplace_back(block, bytes);
      kov::unmap_huge_pages(block, static_cast<std::size_t>(bytes));
      return 0;
    });
    {
      DiagState st;
      prepare_diagnostic_storage(st, r, 2, n, 0);
      ASSERT_EQ(taken.size(), 2u);
      for (const double* column : {st.projected->proj_leverage.data(), st.lmax->per_obs.data()})
        EXPECT_TRUE(column == taken[0].first || column == taken[1].first);
      EXPECT_EQ(st.projected->proj_leverage[n - 1], 0.0);
      EXPECT_TRUE(is_missing(st.lmax->per_obs[n - 1]));
    }
    std::sort(taken.begin(), taken.end());
    std::sort(given_back.begin(), given_back.end());
    EXPECT_EQ(given_back, taken);
    EXPECT_TRUE(host.internal_errors.empty());
  }
  testing::FakeHost stand_in;
  DiagState st;
  prepare_diagnostic_storage(st, r, 2, n, 0);
  EXPECT_EQ(st.lmax->per_obs.size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(stand_in.internal_errors.empty());
}

}  // namespace
}  // namespace kovdorv
