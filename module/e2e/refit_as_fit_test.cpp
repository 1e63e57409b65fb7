// A refit fails only where the fit from the same start on the same data
// fails: MGH17 (certified, nist/MGH17.csv) at its certified estimates, residual
// bootstrap samples of it (f + r_j sqrt(n / (n - p)), j drawn here), each
// refitted on the host's refit engine with the module's optimiser, as BOOTSTRAP
// refits it, and fitted by the procedure's fit (fit_model, the same compiler
// and derivatives) from the same start, at CONVERGE=1e-10, under every
// METHOD= the refits take and every SMETHOD=. Wherever the fit converges with
// unique estimates the refit converges to its estimates; where the fit's
// estimates are not unique the refit fails. Refits once ran out of a budget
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

TEST(RefitAsFit, EveryRefitConvergesWhereItsFitDoes) {
  kov::testing::ScopedHost host;
  const std::string dir = std::string(KOV_E2E_DIR) + "/nist/";
  std::ifstream in(dir + "MGH17.json");
  const nlohmann::json j = nlohmann::json::parse(in);
  const Columns data = read_csv(dir + "MGH17.csv");  // y, x
  const auto names = j["parameters"].get<std::vector<std::string>>();
  std::vector<double> start;
  for (const auto& v : j["certified"]) start.push_back(std::stod(v.get<std::string>()));
  const std::string model = "y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);";
  const std::size_t n = data.rows.size(), p = names.size();

  // Residual bootstrap samples at the certified estimates.
  Samples s;
  std::vector<double> fitted(n), residual(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = data.rows[i][1];
    s.x.push_back(x);
    fitted[i] = start[0] + start[1] * std::exp(-x * start[3]) + start[2] * std::exp(-x * start[4]);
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
  auto engine = make_engine(model, names, s, kSamples);
  ASSERT_TRUE(engine);

  const struct {
    FitMethod fit;
    std::int32_t refit;
  } methods[] = {{FitMethod::Gauss, kRefitGaussNewton},
                 {FitMethod::Marquardt, kRefitMarquardt},
                 {FitMethod::Newton, kRefitNewton}};
  int compared = 0;
  for (const auto& m : methods)
    for (const StepSearch search :
         {StepSearch::Halve, StepSearch::Golden, StepSearch::Cubic, StepSearch::ArmijoGolden, StepSearch::Quadratic}) {
      SCOPED_TRACE(std::string("method ") + static_cast<char>(m.fit) + " search " + static_cast<char>(search));
      ProcOptionsRun o;
      o.method = m.fit;
      o.smethod = search;
      o.converge = 1e-10;
      std::vector<RefitTask> tasks(kSamples);
      for (int b = 0; b < kSamples; ++b) {
        RefitTask& t = tasks[static_cast<std::size_t>(b)];
        t.number = b;
        t.context = &s;
        t.data = &supply;
        t.start = start.data();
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
        Columns sample = data;
        for (std::size_t i = 0; i < n; ++i) sample.rows[i][0] = s.y[static_cast<std::size_t>(b)][i];
        ProgramSource source("model " + model, names, sample, m.fit == FitMethod::Newton);
        FitRequest request;
        request.options = o;
        request.names = names;
        request.start = start;
        FitResults fit;
        ASSERT_EQ(fit_model(request, source, fit), 0);
        const RefitResult& refit = *refits[static_cast<std::size_t>(b)];
        if (!fit.converged) continue;
        SCOPED_TRACE("sample " + std::to_string(b + 1));
        if (fit.rank < static_cast<std::int32_t>(p)) {
          EXPECT_LT(refit.status, 0);
          continue;
        }
        ASSERT_EQ(refit.status, kRefitConverged);
        // The same steps from the same start: the same estimates, to far
        // below their standard errors.
        for (std::size_t k = 0; k < p; ++k)
          EXPECT_NEAR(refit.estimates[k], fit.estimates[k], 1e-6 * fit.std_errors[k]) << names[k];
        ++compared;
      }
    }
  EXPECT_GT(compared, 15 * kSamples * 9 / 10);
}

}  // namespace
}  // namespace kovdorv::e2e
