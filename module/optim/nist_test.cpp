// Certified nonlinear least-squares problems (NIST Statistical Reference
// Datasets, copied in testdata/*.dat): from both certified starting points
// the optimiser reaches the certified estimates and residual sum of squares,
// and the generalised inverse of the final cross-product matrix gives the
// certified standard deviations. Agreement is counted in significant digits
// (LRE, log relative error).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "module/optim/optim_harness.h"
#include "platform/ext/num_sweep.h"

namespace kovdorv::testing {
namespace {

struct Certified {
  std::vector<double> start1, start2, estimates, sd;
  double sse = 0;
  std::vector<double> x, y;
};

Certified read_dat(const std::string& name) {
  std::ifstream in("testdata/" + name + ".dat");
  if (!in) {
    const char* root = std::getenv("KOV_SOURCE_DIR");
    in.open(std::string(root != nullptr ? root : ".") + "/module/optim/testdata/" + name + ".dat");
  }
  Certified c;
  std::string line;
  int data_headers = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string first, eq;
    ls >> first;
    if (first.size() >= 2 && first[0] == 'b' && std::isdigit(static_cast<unsigned char>(first[1]))) {
      double s1, s2, e, sd;
      if (ls >> eq >> s1 >> s2 >> e >> sd) {
        c.start1.push_back(s1), c.start2.push_back(s2), c.estimates.push_back(e), c.sd.push_back(sd);
      }
    } else if (line.rfind("Residual Sum of Squares:", 0) == 0) {
      c.sse = std::stod(line.substr(line.find(':') + 1));
    } else if (first == "Data:") {
      ++data_headers;
    } else if (data_headers >= 2) {
      double yv, xv;
      std::istringstream ds(line);
      if (ds >> yv >> xv) c.y.push_back(yv), c.x.push_back(xv);
    }
  }
  return c;
}

using Model = std::function<double(const double* b, double x, double* grad)>;

struct NistCase {
  const char* name;
  Model model;
  double min_lre;  // digits required of the estimates
};

const NistCase kCases[] = {
    {"Misra1a",
     [](const double* b, double x, double* g) {
       const double e = std::exp(-b[1] * x);
       g[0] = 1 - e, g[1] = b[0] * x * e;
       return b[0] * (1 - e);
     },
     7},
    {"Misra1b",
     [](const double* b, double x, double* g) {
       const double u = 1 + b[1] * x / 2;
       g[0] = 1 - std::pow(u, -2), g[1] = b[0] * x * std::pow(u, -3);
       return b[0] * (1 - std::pow(u, -2));
     },
     7},
    {"DanWood",
     [](const double* b, double x, double* g) {
       const double v = std::pow(x, b[1]);
       g[0] = v, g[1] = b[0] * v * std::log(x);
       return b[0] * v;
     },
     7},
    {"Chwirut2",
     [](const double* b, double x, double* g) {
       const double e = std::exp(-b[0] * x), d = b[1] + b[2] * x;
       g[0] = -x * e / d, g[1] = -e / (d * d), g[2] = -x * e / (d * d);
       return e / d;
     },
     6},
    {"MGH17",
     [](const double* b, double x, double* g) {
       const double e4 = std::exp(-x * b[3]), e5 = std::exp(-x * b[4]);
       g[0] = 1, g[1] = e4, g[2] = e5, g[3] = -x * b[1] * e4, g[4] = -x * b[2] * e5;
       return b[0] + b[1] * e4 + b[2] * e5;
     },
     5},
    {"Lanczos3",
     [](const double* b, double x, double* g) {
       double f = 0;
       for (int k = 0; k < 3; ++k) {
         const double e = std::exp(-b[2 * k + 1] * x);
         g[2 * k] = e, g[2 * k + 1] = -x * b[2 * k] * e;
         f += b[2 * k] * e;
       }
       return f;
     },
     5},
    {"Kirby2",
     [](const double* b, double x, double* g) {
       const double num = b[0] + b[1] * x + b[2] * x * x, den = 1 + b[3] * x + b[4] * x * x;
       g[0] = 1 / den, g[1] = x / den, g[2] = x * x / den;
       g[3] = -num * x / (den * den), g[4] = -num * x * x / (den * den);
       return num / den;
     },
     6},
    {"Gauss1",
     [](const double* b, double x, double* g) {
       const double e1 = std::exp(-b[1] * x);
       const double u2 = (x - b[3]) / b[4], e2 = std::exp(-u2 * u2);
       const double u3 = (x - b[6]) / b[7], e3 = std::exp(-u3 * u3);
       g[0] = e1, g[1] = -x * b[0] * e1;
       g[2] = e2, g[3] = b[2] * e2 * 2 * u2 / b[4], g[4] = b[2] * e2 * 2 * u2 * u2 / b[4];
       g[5] = e3, g[6] = b[5] * e3 * 2 * u3 / b[7], g[7] = b[5] * e3 * 2 * u3 * u3 / b[7];
       return b[0] * e1 + b[2] * e2 + b[5] * e3;
     },
     6},
};

LsqProblem make_problem(const Certified& c, const Model& model, const std::vector<double>& start) {
  const int p = static_cast<int>(start.size()), n = static_cast<int>(c.x.size());
  LsqProblem prob{"nist", p, n, start, {}, {}};
  prob.residuals = [c, model, p](const double* b, double* e) {
    std::vector<double> g(p);
    for (std::size_t i = 0; i < c.x.size(); ++i) e[i] = model(b, c.x[i], g.data()) - c.y[i];
  };
  prob.jacobian = [c, model, p](const double* b, double* j) {
    for (std::size_t i = 0; i < c.x.size(); ++i) model(b, c.x[i], j + i * p);
  };
  return prob;
}

double lre(double value, double certified) {
  const double rel = std::fabs(value - certified) / std::fabs(certified);
  return rel == 0 ? 16 : -std::log10(rel);
}

class Nist : public ::testing::TestWithParam<std::tuple<int, int, char>> {};

TEST_P(Nist, ReachesCertifiedValues) {
  const NistCase& nc = kCases[std::get<0>(GetParam())];
  const Certified c = read_dat(nc.name);
  ASSERT_FALSE(c.x.empty());
  const std::vector<double>& start = std::get<1>(GetParam()) == 1 ? c.start1 : c.start2;
  OptimHarness h(make_problem(c, nc.model, start), std::get<2>(GetParam()), 'H');
  h.s().converge = 1e-7;
  h.s().max_iter = 1000;
  ASSERT_EQ(h.setup(), 0);
  const int r = h.run();
  SCOPED_TRACE(std::string(nc.name) + " start " + std::to_string(std::get<1>(GetParam())));
  // Near the precision floor of R a run may stop without a decrease; the
  // point it leaves must still carry the certified digits.
  EXPECT_TRUE(r == 0 || h.s().status == OPTIM_NO_PROGRESS) << "status " << h.s().status;
  if (std::string(nc.name) == "MGH17" && std::get<1>(GetParam()) == 1) {
    // From the far start the exponentials of b4 = 1, b5 = 2 vanish over the
    // data, the cross products lose rank, and the run stops on the subspace
    // it can still move in: it must say so (rank below p), not pass for a
    // full-rank answer.
    EXPECT_EQ(h.s().active_set->singular, 1);
    EXPECT_LT(h.s().xpx_rank, 5);
    return;
  }
  const std::vector<double> b = h.params();
  const double sse = h.sse_at(b);
  EXPECT_GE(lre(sse, c.sse), 9) << sse;
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_GE(lre(b[i], c.estimates[i]), nc.min_lre) << "b" << i + 1;

  // Standard deviations: s^2 = SSE / df times the diagonal of (J'J)^-1.
  OptimState& s = h.s();
  const int p = static_cast<int>(b.size()), n = static_cast<int>(c.x.size());
  s.callbacks.hessian(&s);
  std::vector<double> a(s.xpx, s.xpx + packed_size(p));
  std::fill(s.inverse_work->pivot_letters, s.inverse_work->pivot_letters + p, '0');
  ASSERT_EQ(invert_symmetric(a.data(), nullptr, p, p, s.inverse_work), 0);
  ASSERT_EQ(s.inverse_work->rank, p);
  for (int i = 0; i < p; ++i) {
    const double se = std::sqrt(sse / (n - p) * a[get_packed_index(i, i)]);
    EXPECT_GE(lre(se, c.sd[i]), nc.min_lre - 2) << "sd" << i + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(Certified, Nist,
                         ::testing::Combine(::testing::Range(0, 8), ::testing::Values(1, 2),
                                            ::testing::Values('S', 'M')),
                         [](const auto& param_info) {
                           return std::string(kCases[std::get<0>(param_info.param)].name) + "_start" +
                                  std::to_string(std::get<1>(param_info.param)) +
                                  (std::get<2>(param_info.param) == 'M' ? "_Marquardt" : "_Gauss");
                         });

// What a run leaves: compared bit for bit.
struct RunOutcome {
  int rc = 0, status = 0, iterations = 0, evaluations = 0;
  std::vector<double> params;
  double objective = 0;
  bool operator==(const RunOutcome&) const = default;
};

std::atomic<long> g_own_steps{0};

void pure_sweep_step(double* A, std::int64_t k, std::int64_t n, char* status, double* work, double tol) {
  g_own_steps.fetch_add(1, std::memory_order_relaxed);
  kov::num_sweep_step(A, k, n, status, work, tol);
}

// Case `c` from start `start` with step kind `kind`, with a bound on the
// first parameter for the odd cases (so the active-set code runs too).
RunOutcome run_case(int c, int start, char kind, bool own_services) {
  const Certified data = read_dat(kCases[c].name);
  OptimHarness h(make_problem(data, kCases[c].model, start == 1 ? data.start1 : data.start2), kind, 'H');
  h.s().converge = 1e-7;
  h.s().max_iter = 1000;
  if (c % 2 == 1) h.add_upper_bound(0, data.estimates[0] * 0.999);
  if (own_services) {
    h.s().hooks = &kSilentOptimHooks;
    h.s().sweep_step = &pure_sweep_step;
  }
  RunOutcome o;
  if (h.setup() != 0) return o;
  o.rc = h.run();
  o.status = h.s().status;
  o.iterations = h.s().iteration;
  o.evaluations = h.evaluations;
  o.params = h.params();
  o.objective = h.s().objective;
  return o;
}

// Runs on several threads at once, each with its own state, silent hooks and
// its own sweep step, give the bits of the same runs made one after another
// on the procedure's thread with the host's services.
TEST(OptimConcurrency, ThreadsReproduceSerialRunsBitForBit) {
  struct Job {
    int c, start;
    char kind;
  };
  std::vector<Job> jobs;
  for (int c = 0; c < 8; ++c)
    for (int start = 1; start <= 2; ++start)
      for (char kind : {'S', 'M'}) jobs.push_back({c, start, kind});
  std::vector<RunOutcome> serial;
  for (const Job& j : jobs) serial.push_back(run_case(j.c, j.start, j.kind, false));
  std::vector<RunOutcome> threaded(jobs.size());
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); i < jobs.size(); i += kThreads)
        threaded[i] = run_case(jobs[i].c, jobs[i].start, jobs[i].kind, true);
    });
  for (auto& th : threads) th.join();
  EXPECT_GT(g_own_steps.load(), 0);  // the runs' sweeps went through their own step
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(std::string(kCases[jobs[i].c].name) + " start " + std::to_string(jobs[i].start) + " " + jobs[i].kind);
    EXPECT_GT(serial[i].iterations, 0);
    EXPECT_TRUE(serial[i] == threaded[i]) << "objective " << serial[i].objective << " vs " << threaded[i].objective;
  }
}

}  // namespace
}  // namespace kovdorv::testing
