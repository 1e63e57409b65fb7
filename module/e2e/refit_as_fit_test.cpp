// A refit fails only where the fit from the same start on the same data
// fails: residual bootstrap samples (f + r_j sqrt(n / (n - p)), j drawn here)
// of five problems, each refitted on the host's refit engine with the
// module's optimiser, as BOOTSTRAP refits it, and fitted by the procedure's
// fit (fit_model, the same compiler and derivatives) from the same start,
// under every METHOD= the refits take, every SMETHOD= and CONVERGE= 1e-5,
// 1e-8 and 1e-10. Above the criterion's floor (about 1e-9) wherever the fit
// converges with unique estimates the refit converges to its estimates;
// below it fits and refits stop at the rounding level, where a refit may
// fail no more often than its fit. Where the fit's estimates are not unique
// the refit fails; and every converged refit ends where the relative offset
// of all its parameters, computed here, is small (a refit that ran off along
// a flat valley, its last parameter's column vanishing, once counted as
// converged). Refits once took their step and R from the cross products
// below R = 1e-3 where the fit takes them from the factor of the rows, and
// failed where their fits converged (Indometh 1 at 1e-8); they once ran out
// of a budget of 1,250 passes under GOLDEN (some 25 passes an iteration)
// where their fits converged: the dropped samples were the extreme ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "module/optim/refit_optimizer.h"
#include "platform/refit/refit_engine.h"
#include "platform/runtime/test_host.h"
#include "tests/support/program_source.h"

namespace kovdorv::e2e {
namespace {

// The records (x) and the samples' dependent values, one row per task.
struct Samples {
  std::vector<double> x;
  std::vector<std::vector<double>> y;
  std::int32_t next = 0;
};

std::int32_t read_records(RefitReadRequest* rq) {
  auto* d = static_cast<Samples*>(rq->context);
  const auto n = static_cast<std::int32_t>(d->x.size());
  rq->first = d->next < n ? d->next : -1;
  rq->delivered = 0;
  while (rq->delivered < rq->wanted && d->next < n) {
    std::memcpy(rq->buffer + static_cast<std::ptrdiff_t>(rq->delivered) * rq->stride,
                &d->x[static_cast<std::size_t>(d->next)], 8);
    ++rq->delivered;
    ++d->next;
  }
  const bool more = rq->delivered == rq->wanted && d->next != n;
  if (!more) d->next = 0;
  return more ? 0 : -1;
}

std::int32_t supply(RefitDataRequest* rq) {
  const auto* d = static_cast<const Samples*>(rq->context);
  const std::vector<double>& y = d->y[static_cast<std::size_t>(rq->task)];
  for (std::int32_t i = 0; i < rq->count; ++i) rq->buffer[i] = y[static_cast<std::size_t>(rq->first + i)];
  rq->served = rq->count;
  return 0;
}

struct EngineDeleter {
  void operator()(RefitEngine* e) const { e->release(e); }
};

std::unique_ptr<RefitEngine, EngineDeleter> make_engine(const std::string& model, const std::vector<std::string>& names,
                                                        Samples& s, std::int32_t tasks) {
  static HostExtension* ext = kov::make_refit_extension();
  auto* rx = static_cast<RefitExtension*>(ext);
  const std::string text = "MODEL." + model + "  _P_WEIGHTED_SSE_ = ( MODEL.y - y ) * ( MODEL.y - y ) ;";
  RefitEngineDescription d;
  d.first_batch_tasks = tasks;
  d.thread_count = 4;
  d.provider = {static_cast<std::int32_t>(s.x.size()), 8, &s, &read_records, nullptr};
  d.parameter_count = static_cast<std::int32_t>(names.size());
  d.variable_count = 2;
  d.program_text = text.c_str();
  d.program_length = static_cast<std::int32_t>(text.size());
  d.optimizer = refit_optimizer();
  d.second_derivatives = 1;
  std::unique_ptr<RefitEngine, EngineDeleter> e(rx->create_engine(rx, 0, &d));
  if (!e) return e;
  std::vector<RefitParameterRecord> pr;
  for (std::size_t k = 0; k < names.size(); ++k)
    pr.push_back({names[k].c_str(), static_cast<std::int32_t>(names[k].size()), static_cast<std::int32_t>(k)});
  const RefitVariableRecord vars[2] = {{kRefitSupplied, "y", 1, 1, 0, 8, 0, 0},
                                       {kRefitFromRecord, "x", 1, 1, 0, 8, 1, 0}};
  if (e->set_parameters(e.get(), 0, pr.data(), d.parameter_count) != 0 || e->set_variables(e.get(), 0, vars, 2) != 0)
    e.reset();
  return e;
}

// The relative offset |Q'r| / |r| of the residuals r on the columns of J (n
// rows of p, row major), each column scaled to length 1 first (by its
// largest entry, then its length, so that no square underflows): what a
// converged refit must have made small. 1 where a column is 0.
double relative_offset(std::vector<double> j, std::vector<double> r, std::size_t p) {
  const std::size_t n = r.size();
  std::vector<std::vector<double>> q;
  for (std::size_t c = 0; c < p; ++c) {
    std::vector<double> v(n);
    double big = 0;
    for (std::size_t i = 0; i < n; ++i) big = std::max(big, std::fabs(j[i * p + c]));
    if (!(big > 0) || !std::isfinite(big)) return 1;
    for (std::size_t i = 0; i < n; ++i) v[i] = j[i * p + c] / big;
    for (int twice = 0; twice < 2; ++twice)
      for (const auto& u : q) {
        double d = 0;
        for (std::size_t i = 0; i < n; ++i) d += u[i] * v[i];
        for (std::size_t i = 0; i < n; ++i) v[i] -= d * u[i];
      }
    double len = 0;
    for (double x : v) len += x * x;
    len = std::sqrt(len);
    if (!(len > 1e-12)) return 1;
    for (double& x : v) x /= len;
    q.push_back(v);
  }
  double total = 0, along = 0;
  for (double x : r) total += x * x;
  for (const auto& u : q) {
    double d = 0;
    for (std::size_t i = 0; i < n; ++i) d += u[i] * r[i];
    along += d * d;
  }
  return total > 0 ? std::sqrt(along / total) : 0.0;
}

// One problem: its data (dependent then regressor), model, start, and the
// model's values and derivatives for the independent check of the refits'
// ends.
struct Problem {
  std::string name, csv;
  std::size_t y_column, x_column;
  std::string model;  // in y and x
  std::vector<std::string> names;
  std::vector<double> start;
  void (*model_at)(const double* theta, double x, double& f, double* g);
};

void mgh17(const double* b, double x, double& f, double* g) {
  g[0] = 1;
  g[1] = std::exp(-x * b[3]);
  g[2] = std::exp(-x * b[4]);
  g[3] = -x * b[1] * g[1];
  g[4] = -x * b[2] * g[2];
  f = b[0] + b[1] * g[1] + b[2] * g[2];
}

void biexponential(const double* t, double x, double& f, double* g) {
  const double k1 = std::exp(t[1]), k2 = std::exp(t[3]);
  g[0] = std::exp(-k1 * x);
  g[1] = -t[0] * x * k1 * g[0];
  g[2] = std::exp(-k2 * x);
  g[3] = -t[2] * x * k2 * g[2];
  f = t[0] * g[0] + t[2] * g[2];
}

void misra1a(const double* b, double x, double& f, double* g) {
  const double e = std::exp(-b[1] * x);
  g[0] = 1 - e;
  g[1] = b[0] * x * e;
  f = b[0] * g[0];
}

void kirby2(const double* b, double x, double& f, double* g) {
  const double den = 1 + b[3] * x + b[4] * x * x;
  f = (b[0] + b[1] * x + b[2] * x * x) / den;
  g[0] = 1 / den;
  g[1] = x / den;
  g[2] = x * x / den;
  g[3] = -f * x / den;
  g[4] = -f * x * x / den;
}

// First-order absorption at a dose of 3.1 (Theoph subject 9), in lke, lka
// and lcl.
void absorption(const double* t, double x, double& f, double* g) {
  const double ke = std::exp(t[0]), ka = std::exp(t[1]);
  const double c = 3.1 * ke * ka / std::exp(t[2]), e1 = std::exp(-ke * x), e2 = std::exp(-ka * x);
  const double q = (e1 - e2) / (ka - ke);
  f = c * q;
  g[0] = f + c * ke * (-x * e1 / (ka - ke) + (e1 - e2) / ((ka - ke) * (ka - ke)));
  g[1] = f + c * ka * (x * e2 / (ka - ke) - (e1 - e2) / ((ka - ke) * (ka - ke)));
  g[2] = -f;
}

// The fits and refits that did not converge with unique estimates under one
// METHOD= and CONVERGE=, over the SMETHOD= values.
struct Tally {
  int fits_failed = 0, refits_failed = 0;
};

void compare_refits_with_fits(const Problem& pb) {
  SCOPED_TRACE(pb.name);
  const Columns read = read_csv(pb.csv);
  Columns data{{"y", "x"}, {}};
  for (const auto& row : read.rows) data.rows.push_back({row[pb.y_column], row[pb.x_column]});
  const std::size_t n = data.rows.size(), p = pb.names.size();

  // Residual bootstrap samples at the start, drawn by a seeded generator.
  Samples s;
  std::vector<double> fitted(n), residual(n), g(p);
  for (std::size_t i = 0; i < n; ++i) {
    s.x.push_back(data.rows[i][1]);
    pb.model_at(pb.start.data(), s.x[i], fitted[i], g.data());
    residual[i] = data.rows[i][0] - fitted[i];
  }
  constexpr int kSamples = 40;
  std::mt19937_64 draw(11);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  const double scale = std::sqrt(static_cast<double>(n) / static_cast<double>(n - p));
  for (int b = 0; b < kSamples; ++b) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = fitted[i] + residual[pick(draw)] * scale;
    s.y.push_back(y);
  }
  auto engine = make_engine(pb.model, pb.names, s, kSamples);
  ASSERT_TRUE(engine);

  const struct {
    FitMethod fit;
    std::int32_t refit;
  } methods[] = {{FitMethod::Gauss, kRefitGaussNewton},
                 {FitMethod::Marquardt, kRefitMarquardt},
                 {FitMethod::Newton, kRefitNewton}};
  const StepSearch searches[] = {StepSearch::Halve, StepSearch::Golden, StepSearch::Cubic, StepSearch::ArmijoGolden,
                                 StepSearch::Quadratic};
  int compared = 0, combinations = 0;
  for (const double converge : {1e-5, 1e-8, 1e-10})
    for (const auto& m : methods) {
      Tally tally;
      for (const StepSearch search : searches) {
        SCOPED_TRACE(std::string("method ") + static_cast<char>(m.fit) + " search " + static_cast<char>(search) +
                     " converge " + std::to_string(converge));
        // Above the criterion's floor a refit must converge wherever its fit
        // does; below it both stop at the rounding level.
        const bool above_floor = converge > 1e-9;
        ++combinations;
        ProcOptionsRun o;
        o.method = m.fit;
        o.smethod = search;
        o.converge = converge;
        std::vector<RefitTask> tasks(kSamples);
        for (int b = 0; b < kSamples; ++b) {
          RefitTask& t = tasks[static_cast<std::size_t>(b)];
          t.number = b;
          t.context = &s;
          t.data = &supply;
          t.start = pb.start.data();
          t.step_halvings = o.maxsubit;
          t.max_iterations = o.maxiter;
          t.convergence = o.converge;
          t.tolerance = o.tolerance;
          t.method = m.refit;
          t.search = static_cast<char>(search);
        }
        ASSERT_EQ(engine->submit_tasks(engine.get(), 0, tasks.data(), kSamples), 0);
        ASSERT_EQ(engine->run(engine.get(), 0), 0);
        ASSERT_EQ(engine->wait(engine.get(), 0), 0);
        std::vector<const RefitResult*> refits(kSamples);
        ASSERT_EQ(engine->collect(engine.get(), 0, 0, 1, refits.data()), 0);
        for (int b = 0; b < kSamples; ++b) {
          SCOPED_TRACE("sample " + std::to_string(b + 1));
          const std::vector<double>& y = s.y[static_cast<std::size_t>(b)];
          const RefitResult& refit = *refits[static_cast<std::size_t>(b)];
          const bool refit_converged = refit.status == kRefitConverged;
          // A converged Gauss-Newton or Marquardt refit ends where the data
          // determine its estimates and make the relative offset small (a
          // criterion's worth, with room for the last step's rounding, and
          // no less than the rounding level). NEWTON's measure is that of
          // its Hessian, along which a flat valley may be curved: its refits
          // are held to their fits alone.
          if (refit_converged && m.fit != FitMethod::Newton) {
            std::vector<double> j(n * p), r(n);
            for (std::size_t i = 0; i < n; ++i) {
              double f = 0;
              pb.model_at(refit.estimates, s.x[i], f, &j[i * p]);
              r[i] = y[i] - f;
            }
            EXPECT_LT(relative_offset(j, r, p), 100 * std::max(converge, 1e-9));
          }
          Columns sample = data;
          for (std::size_t i = 0; i < n; ++i) sample.rows[i][0] = y[i];
          ProgramSource source("model " + pb.model, pb.names, sample, m.fit == FitMethod::Newton);
          FitRequest request;
          request.options = o;
          request.names = pb.names;
          request.start = pb.start;
          FitResults fit;
          ASSERT_EQ(fit_model(request, source, fit), 0);
          const bool fit_sound = fit.converged && fit.rank >= static_cast<std::int32_t>(p);
          tally.fits_failed += fit_sound ? 0 : 1;
          tally.refits_failed += refit_converged ? 0 : 1;
          // Where the fit's estimates are not unique the refit fails.
          if (fit.converged && !fit_sound) {
            EXPECT_LT(refit.status, 0);
          }
          if (!fit_sound) continue;
          if (above_floor) {
            EXPECT_EQ(refit.status, kRefitConverged);
          }
          if (!refit_converged) continue;
          // The same steps from the same start: the same estimates, within
          // the criterion's reach of the optimum (a relative offset R leaves
          // them about R sqrt(n - p) standard errors from it; 1e-6 of one
          // at the least).
          const double reach = std::max(1e-6, 2 * converge * std::sqrt(static_cast<double>(n)));
          for (std::size_t k = 0; k < p; ++k)
            EXPECT_NEAR(refit.estimates[k], fit.estimates[k], reach * fit.std_errors[k]) << pb.names[k];
          ++compared;
        }
      }
      // Below the floor rounding decides a last step of either; over the
      // step searches the refits fail no more often than their fits.
      if (converge < 1e-9) {
        EXPECT_LE(tally.refits_failed, tally.fits_failed) << "method " << static_cast<char>(m.fit);
      }
    }
  // Most samples converge: the comparison is not an empty one.
  EXPECT_GT(compared, combinations * kSamples * 6 / 10);
}

std::vector<double> numbers(const nlohmann::json& j) {
  std::vector<double> v;
  for (const auto& e : j) v.push_back(e.is_string() ? std::stod(e.get<std::string>()) : e.get<double>());
  return v;
}

// NIST problems from their certified estimates (nist/): MGH17 and Kirby2
// (ill-conditioned), Misra1a; R's data from nls's estimates (ridges/, made
// by ridges/make_ridges.R): Indometh subject 1, a biexponential some of
// whose samples run off along a flat valley, and Theoph subject 9, whose
// absorption rate has a ridge towards infinity.
class RefitAsFit : public ::testing::TestWithParam<const char*> {};

TEST_P(RefitAsFit, EveryRefitConvergesWhereItsFitDoes) {
  kov::testing::ScopedHost host;
  const std::string name = GetParam();
  const std::string dir = std::string(KOV_E2E_DIR);
  if (name == "Indometh 1" || name == "Theoph 9") {
    std::ifstream in(dir + "/ridges/ridges.json");
    const nlohmann::json r = nlohmann::json::parse(in);
    if (name == "Indometh 1")
      compare_refits_with_fits({name,
                                dir + "/ridges/indometh1.csv",
                                1,
                                0,
                                "y = a1*exp(-exp(lrc1)*x) + a2*exp(-exp(lrc2)*x);",
                                {"a1", "lrc1", "a2", "lrc2"},
                                numbers(r["indometh"]["estimate"]),
                                &biexponential});
    else
      compare_refits_with_fits({name,
                                dir + "/ridges/theoph9.csv",
                                2,
                                1,
                                "y = 3.1*exp(lke+lka-lcl)*(exp(-exp(lke)*x)-exp(-exp(lka)*x))/(exp(lka)-exp(lke));",
                                {"lke", "lka", "lcl"},
                                numbers(r["theoph"]["estimate"]),
                                &absorption});
    return;
  }
  std::ifstream in(dir + "/nist/" + name + ".json");
  const nlohmann::json j = nlohmann::json::parse(in);
  std::string model = j["model"].get<std::string>();
  model = model.substr(model.find(' ') + 1);
  void (*at)(const double*, double, double&, double*) = name == "MGH17"    ? &mgh17
                                                        : name == "Kirby2" ? &kirby2
                                                                           : &misra1a;
  compare_refits_with_fits({name, dir + "/nist/" + name + ".csv", 0, 1, model,
                            j["parameters"].get<std::vector<std::string>>(), numbers(j["certified"]), at});
}

INSTANTIATE_TEST_SUITE_P(Problems, RefitAsFit,
                         ::testing::Values("MGH17", "Kirby2", "Misra1a", "Indometh 1", "Theoph 9"),
                         [](const ::testing::TestParamInfo<const char*>& problem) {
                           std::string n = problem.param;
                           n.erase(std::remove(n.begin(), n.end(), ' '), n.end());
                           return n;
                         });

}  // namespace
}  // namespace kovdorv::e2e
