// Data sets: the cost of one pass over the data (rewind, read, transfer of
// three variables) beside a plain loop over the same values in memory, and
// the cost of loading a CSV file beside a plain line-by-line parse.
//
// Targets: the pass costs at most 3 times the plain loop; loading is at least
// as fast as the plain parse.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/host/dataset_io.h"
#include "module/host/host_globals.h"
#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/data/data_services.h"
#include "platform/data/csv.h"
#include "platform/data/dataset.h"

namespace {

constexpr std::size_t kObs = 1'000'000;

std::shared_ptr<kov::Table> make_table() {
  auto t = std::make_shared<kov::Table>();
  t->name = "bench";
  t->vars = {{"x", "", kov::VarType::numeric, 8}, {"y", "", kov::VarType::numeric, 8}, {"z", "", kov::VarType::numeric, 8}};
  t->layout();
  t->nobs = kObs;
  t->data.resize(kObs * static_cast<std::size_t>(t->record_length));
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t r = 0; r < kObs; ++r)
    for (int j = 0; j < 3; ++j) {
      double v = u(rng);
      std::memcpy(t->record(r) + t->vars[static_cast<std::size_t>(j)].offset, &v, 8);
    }
  return t;
}

const std::shared_ptr<kov::Table>& table() {
  static auto t = make_table();
  return t;
}

void BM_PlainLoop(benchmark::State& state) {
  // The same values, as plain rows of three doubles.
  const auto& t = table();
  std::vector<double> rows(kObs * 3);
  for (std::size_t r = 0; r < kObs; ++r)
    for (int j = 0; j < 3; ++j) rows[r * 3 + static_cast<std::size_t>(j)] = t->number(r, j);
  for (auto _ : state) {
    double sum = 0;
    for (std::size_t r = 0; r < kObs; ++r) {
      double x = rows[r * 3], y = rows[r * 3 + 1], z = rows[r * 3 + 2];
      benchmark::DoNotOptimize(x);
      sum += x + y + z;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObs));
}

void pass(benchmark::State& state, bool inline_paths) {
  kov::DataSet ds(nullptr, "bench", kov::DataSet::Role::input);
  ds.attach(table());
  ds.set_inline(inline_paths);
  kov::Reader* reader = ds.create_reader(3);
  double x = 0, y = 0, z = 0;
  reader->bind(1, &x, 8);
  reader->bind(2, &y, 8);
  reader->bind(3, &z, 8);
  reader->end_bindings();
  kovdorv::IoControl io = kovdorv::make_io_control(ds.stream());
  for (auto _ : state) {
    double sum = 0;
    ds.rewind(kovdorv::kRewindByGroup);
    while (kovdorv::host_ds_stream_read(&io) != nullptr) {
      kovdorv::transfer_observation(reader->map());
      benchmark::DoNotOptimize(x);
      sum += x + y + z;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObs));
}

void BM_Pass(benchmark::State& state) { pass(state, true); }
// For comparison: every read and transfer through the services.
void BM_PassThroughServices(benchmark::State& state) { pass(state, false); }

// Two files of 1,000,000 rows and four numbers: full-precision values
// (shortest round-trip text, 16-17 digits) and measurement-like values of up
// to 6 significant digits.
std::string csv_path(bool short_values) {
  static std::string paths[2];
  std::string& path = paths[short_values ? 1 : 0];
  if (!path.empty()) return path;
  path = (std::filesystem::temp_directory_path() /
          ("kov-bench-" + std::to_string(::getpid()) + (short_values ? "-short" : "-full") + ".csv"))
             .string();
  std::ofstream out(path, std::ios::binary);
  out << "x,y,z,w\n";
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0, 1000);
  std::string line;
  char buf[32];
  for (std::size_t r = 0; r < kObs; ++r) {
    line.clear();
    for (int j = 0; j < 4; ++j) {
      if (j) line.push_back(',');
      if (short_values) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u(rng), std::chars_format::general, 6);
        line.append(buf, end);
      } else {
        kov::append_number(line, u(rng));
      }
    }
    line.push_back('\n');
    out << line;
  }
  return path;
}

void BM_LoadCsv(benchmark::State& state) {
  const std::string p = csv_path(state.range(0) != 0);
  for (auto _ : state) {
    kov::Table t = kov::read_csv_file(p);
    benchmark::DoNotOptimize(t.data.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObs));
}

void BM_PlainParse(benchmark::State& state) {
  // getline per line, split at commas, std::from_chars per value.
  const std::string p = csv_path(state.range(0) != 0);
  for (auto _ : state) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    std::getline(in, line);  // header
    std::vector<double> cols[4];
    for (auto& c : cols) c.reserve(kObs);
    while (std::getline(in, line)) {
      const char* s = line.data();
      const char* end = s + line.size();
      for (int j = 0; j < 4; ++j) {
        const char* comma = static_cast<const char*>(std::memchr(s, ',', static_cast<std::size_t>(end - s)));
        const char* stop = comma ? comma : end;
        double v = 0;
        std::from_chars(s, stop, v);
        cols[j].push_back(v);
        s = comma ? comma + 1 : end;
      }
    }
    benchmark::DoNotOptimize(cols[0].data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObs));
}

BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pass)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughServices)->Unit(benchmark::kMillisecond);
// Argument 0: full-precision values; 1: short values.
BENCHMARK(BM_PlainParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCsv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A host serving the data-set services, as the module sees it in a step.
  kov::Host host;
  kov::install_core(host);
  kov::install_data(host);
  kovdorv::host_context = host.context();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(csv_path(false), ec);
  std::filesystem::remove(csv_path(true), ec);
  return 0;
}
