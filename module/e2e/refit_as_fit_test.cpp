// A refit fails only where the fit from the same start on the same data
// fails: residual bootstrap samples (f + r_j sqrt(n / (n - p)), j drawn here)
// of MGH17 and of Indometh subject 1 (below), each
// refitted on the host's refit engine with the module's optimiser, as BOOTSTRAP
// refits it, and fitted by the procedure's fit (fit_model, the same compiler
// and derivatives) from the same start, at CONVERGE=1e-10, under every
// METHOD= the refits take and every SMETHOD=. Wherever the fit converges with
// unique estimates the refit converges to its estimates; where the fit's
// estimates are not unique the refit fails; and every converged refit ends
// where the relative offset of all its parameters, computed here, is small
// (a refit that ran off along a flat valley, its last parameter's column
// vanishing, once counted as converged). Refits once ran out of a budget
// of 1,250 passes under GOLDEN (some 25 passes an iteration) where their fits
// converged: the dropped samples were the extreme ones.
#include <gtest/gtest.h>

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
  double converge;
  std::vector<StepSearch> searches;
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

void compare_refits_with_fits(const Problem& pb) {
  SCOPED_TRACE(pb.name);
  const Columns read = read_csv(pb.csv);
  Columns data{{"y", "x"}, {}};
  for (const auto& row : read.rows) data.rows.push_back({row[pb.y_column], row[pb.x_column]});
  const std::size_t n = data.rows.size(), p = pb.names.size();

  // Residual bootstrap samples at the start.
  Samples s;
  std::vector<double> fitted(n), residual(n), g(p);
  for (std::size_t i = 0; i < n; ++i) {
    s.x.push_back(data.rows[i][1]);
    pb.model_at(pb.start.data(), s.x[i], fitted[i], g.data());
    residual[i] = data.rows[i][0] - fitted[i];
  }
  constexpr int kSamples = 150;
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
  int compared = 0, combinations = 0;
  for (const auto& m : methods)
    for (const StepSearch search : pb.searches) {
      SCOPED_TRACE(std::string("method ") + static_cast<char>(m.fit) + " search " + static_cast<char>(search));
      ++combinations;
      ProcOptionsRun o;
      o.method = m.fit;
      o.smethod = search;
      o.converge = pb.converge;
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
        // A converged Gauss-Newton or Marquardt refit ends where the data
        // determine its estimates and make the relative offset small (a
        // criterion's worth, with room for the last step's rounding).
        // NEWTON's measure is that of its Hessian, along which a flat valley
        // may be curved: its refits are held to their fits alone.
        if (refit.status == kRefitConverged && m.fit != FitMethod::Newton) {
          std::vector<double> j(n * p), r(n);
          for (std::size_t i = 0; i < n; ++i) {
            double f = 0;
            pb.model_at(refit.estimates, s.x[i], f, &j[i * p]);
            r[i] = y[i] - f;
          }
          EXPECT_LT(relative_offset(j, r, p), 100 * pb.converge);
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
        if (!fit.converged) continue;
        if (fit.rank < static_cast<std::int32_t>(p)) {
          EXPECT_LT(refit.status, 0);
          continue;
        }
        ASSERT_EQ(refit.status, kRefitConverged);
        // The same steps from the same start: the same estimates, to far
        // below their standard errors.
        for (std::size_t k = 0; k < p; ++k)
          EXPECT_NEAR(refit.estimates[k], fit.estimates[k], 1e-6 * fit.std_errors[k]) << pb.names[k];
        ++compared;
      }
    }
  EXPECT_GT(compared, combinations * kSamples * 8 / 10);
}

// MGH17 at its certified estimates (nist/MGH17.csv, ill-conditioned) at
// CONVERGE=1e-10 under every SMETHOD=, and Indometh subject 1 (R's data,
// ridges/indometh1.csv, a biexponential some of whose samples run off along
// a flat valley) at the default criterion.
TEST(RefitAsFit, EveryRefitConvergesWhereItsFitDoes) {
  kov::testing::ScopedHost host;
  const std::string nist = std::string(KOV_E2E_DIR) + "/nist/";
  std::ifstream in(nist + "MGH17.json");
  const nlohmann::json j = nlohmann::json::parse(in);
  Problem mgh17_problem{
      "MGH17",
      nist + "MGH17.csv",
      0,
      1,
      "y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);",
      j["parameters"].get<std::vector<std::string>>(),
      {},
      1e-10,
      {StepSearch::Halve, StepSearch::Golden, StepSearch::Cubic, StepSearch::ArmijoGolden, StepSearch::Quadratic},
      &mgh17};
  for (const auto& v : j["certified"]) mgh17_problem.start.push_back(std::stod(v.get<std::string>()));
  compare_refits_with_fits(mgh17_problem);
  // From R's nls estimates (ridges/ridges.json, made by ridges/make_ridges.R).
  std::ifstream ridges(std::string(KOV_E2E_DIR) + "/ridges/ridges.json");
  compare_refits_with_fits({"Indometh 1",
                            std::string(KOV_E2E_DIR) + "/ridges/indometh1.csv",
                            1,
                            0,
                            "y = a1*exp(-exp(lrc1)*x) + a2*exp(-exp(lrc2)*x);",
                            {"a1", "lrc1", "a2", "lrc2"},
                            nlohmann::json::parse(ridges)["indometh"]["estimate"].get<std::vector<double>>(),
                            1e-5,
                            {StepSearch::Halve},
                            &biexponential});
}

}  // namespace
}  // namespace kovdorv::e2e
