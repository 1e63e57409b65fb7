// The soundness of the covariance the inference reports.
#include <gtest/gtest.h>

#include <vector>

#include "module/proc/inference.h"

namespace kovdorv {
namespace {

// The soundness of the inverse: a matrix with a negative eigenvalue is not
// positive semi-definite (status 1), a singular one that is (eigenvalues 2
// and 0) is sound, a negative variance or a rank below p is status 2.
TEST(CovarianceStatus, ByTheEigenvaluesOfTheInverse) {
  struct Case {
    std::vector<double> inverse;
    std::int32_t rank;
    std::int32_t status;
    bool not_psd;
  } cases[] = {
      {{2, 0.5, 0.5, 1}, 2, 0, false}, {{1, 1, 1, 1}, 2, 0, false},  // eigenvalues 2 and 0
      {{1, 2, 2, 1}, 2, 1, true},                                    // eigenvalues 3 and -1
      {{-1, 0, 0, 1}, 2, 2, true},                                   // a negative variance
      {{1, 0, 0, 0}, 1, 2, false},                                   // a parameter left out
  };
  for (const Case& c : cases) {
    ProcOptionsRun options;
    FitResults r;
    r.estimates = {1, 1};
    r.inverse = c.inverse;
    r.pivot = {'1', c.rank == 2 ? '1' : '0'};
    r.rank = c.rank;
    r.obs_used = 10;
    r.sse = 1;
    r.sum_wy2 = 20;
    r.sum_wy = 10;
    r.sum_weight = 10;
    compute_inference(options, r);
    EXPECT_EQ(r.covariance_status, c.status) << c.inverse[1];
    EXPECT_EQ(r.covariance_not_psd, c.not_psd) << c.inverse[1];
  }
}

}  // namespace
}  // namespace kovdorv
