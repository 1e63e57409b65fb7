// Data sets: the cost of one pass over the data (rewind, read, transfer of
// three variables) beside a plain loop over the same values in memory, and
// the cost of loading a CSV file beside a plain line-by-line parse.
//
// Targets: the pass costs at most 3 times the plain loop (BM_PassVsPlain,
// counter ratio <= 3); loading is at least as fast as the plain parse
// (BM_LoadVsPlainParse, counter ratio <= 1); writing the rows as CSV text is
// faster than a plain loop of std::to_chars over the same values
// (BM_FormatVsToChars, counter ratio < 1). Each compares the fastest of
// several turns of both, run by turns in one process.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "module/abi/dataset_io.h"
#include "module/abi/host_globals.h"
#include "module/abi/host_services.h"
#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/data/csv.h"
#include "platform/data/data_services.h"
#include "platform/data/dataset.h"

namespace {

constexpr std::size_t kObs = 1'000'000;

std::shared_ptr<kov::Table> make_table() {
  auto t = std::make_shared<kov::Table>();
  t->name = "bench";
  t->vars = {
      {"x", "", kov::VarType::numeric, 8}, {"y", "", kov::VarType::numeric, 8}, {"z", "", kov::VarType::numeric, 8}};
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

// Rows of three doubles: the same values as the table, as a plain program
// would keep them.
const std::vector<double>& plain_rows() {
  static const std::vector<double> rows = [] {
    const auto& t = table();
    std::vector<double> r(kObs * 3);
    for (std::size_t i = 0; i < kObs; ++i)
      for (int j = 0; j < 3; ++j) r[i * 3 + static_cast<std::size_t>(j)] = t->number(i, j);
    return r;
  }();
  return rows;
}

// One plain loop over the rows: read the three values, sum them. (The value
// handed to DoNotOptimize is const: its read-write form may let the compiler
// drop the load of the value before it.)
double plain_loop(const std::vector<double>& rows) {
  double sum = 0;
  for (std::size_t r = 0; r < kObs; ++r) {
    const double x = rows[r * 3], y = rows[r * 3 + 1], z = rows[r * 3 + 2];
    benchmark::DoNotOptimize(x);
    sum += x + y + z;
  }
  return sum;
}

// A data set over the table with a reader of its three variables.
struct PassSetup {
  explicit PassSetup(bool inline_paths) : ds(nullptr, "bench", kov::DataSet::Role::input) {
    ds.attach(table());
    ds.set_inline(inline_paths);
    kov::Reader* reader = ds.create_reader(3);
    reader->bind(1, &x, 8);
    reader->bind(2, &y, 8);
    reader->bind(3, &z, 8);
    reader->end_bindings();
    map = reader->map();
    io = kovdorv::make_io_control(ds.stream());
  }
  kov::DataSet ds;
  kovdorv::TransferMap* map = nullptr;
  kovdorv::IoControl io{};
  double x = 0, y = 0, z = 0;
};

// One pass as the procedure makes it: rewind, then read and transfer each
// observation until the data end; the values are summed like the plain loop's.
double pass(PassSetup& p) {
  double sum = 0;
  kovdorv::TransferMap* const reader = p.map;
  kovdorv::host_ds_rewind(p.ds.stream(), kovdorv::kRewindByGroup);
  while (kovdorv::host_ds_stream_read(&p.io) != nullptr) {
    kovdorv::transfer_observation(reader);
    const double x = p.x, y = p.y, z = p.z;
    benchmark::DoNotOptimize(x);
    sum += x + y + z;
  }
  return sum;
}

double seconds_of(const auto& run) {
  const auto t0 = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(run());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The target: the in-line pass beside the plain loop, run by turns in one
// process so that both see the same machine; the fastest of the turns of
// each counts. Counters: ns per observation of both and their ratio.
void BM_PassVsPlain(benchmark::State& state) {
  const auto& rows = plain_rows();
  PassSetup p(true);
  if (pass(p) != plain_loop(rows)) state.SkipWithError("the pass and the plain loop see different values");
  p.ds.stream()->records_read = 0;
  const int turns = 31;
  double plain = 1e300, in_line = 1e300;
  for (auto _ : state)
    for (int k = 0; k < turns; ++k) {
      // Each goes first in every other turn.
      if (k % 2 == 0) plain = std::min(plain, seconds_of([&] { return plain_loop(rows); }));
      in_line = std::min(in_line, seconds_of([&] { return pass(p); }));
      if (k % 2 == 1) plain = std::min(plain, seconds_of([&] { return plain_loop(rows); }));
    }
  if (p.ds.stream()->records_read != static_cast<std::int64_t>(turns * kObs * state.iterations()))
    state.SkipWithError("the pass did not read every observation");
  state.counters["plain_ns_per_obs"] = plain * 1e9 / kObs;
  state.counters["pass_ns_per_obs"] = in_line * 1e9 / kObs;
  state.counters["ratio"] = in_line / plain;
}

// For comparison: every read and transfer through the services.
void BM_PassThroughServices(benchmark::State& state) {
  PassSetup p(false);
  for (auto _ : state) benchmark::DoNotOptimize(pass(p));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObs));
}

// Two files of 1,000,000 rows and four numbers: full-precision values
// (shortest round-trip text, 16-17 digits) and measurement-like values of up
// to 6 significant digits.
std::string csv_paths[2];

void remove_csv_files() {
  std::error_code ec;
  for (const std::string& p : csv_paths)
    if (!p.empty()) std::filesystem::remove(p, ec);
}

std::string csv_path(bool short_values) {
  std::string& path = csv_paths[short_values ? 1 : 0];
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

double load_csv(const std::string& path) {
  kov::Table t = kov::read_csv_file(path);
  return static_cast<double>(t.nobs);
}

// getline per line, split at commas, std::from_chars per value.
double plain_parse(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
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
  return cols[0].empty() ? 0 : cols[0].back();
}

// The target: loading beside the plain parse, by turns, fastest of each.
void BM_LoadVsPlainParse(benchmark::State& state) {
  const std::string path = csv_path(state.range(0) != 0);
  const int turns = 5;
  double plain = 1e300, load = 1e300;
  for (auto _ : state)
    for (int k = 0; k < turns; ++k) {
      plain = std::min(plain, seconds_of([&] { return plain_parse(path); }));
      load = std::min(load, seconds_of([&] { return load_csv(path); }));
    }
  state.counters["plain_ms"] = plain * 1e3;
  state.counters["load_ms"] = load * 1e3;
  state.counters["ratio"] = load / plain;
}

// The rows of the table as CSV text (the formatting of an output data set's
// spool) beside a plain loop that writes the same values with std::to_chars,
// commas and line ends into the same buffer; by turns, fastest of each.
void BM_FormatVsToChars(benchmark::State& state) {
  const kov::Table& t = *table();
  const auto& rows = plain_rows();
  std::vector<char> text(kObs * kov::csv_row_room(t));
  auto plain = [&] {
    char* p = text.data();
    for (std::size_t r = 0; r < kObs; ++r) {
      for (std::size_t j = 0; j < 3; ++j) {
        if (j) *p++ = ',';
        p = std::to_chars(p, p + 26, rows[r * 3 + j]).ptr;
      }
      *p++ = '\n';
    }
    return p - text.data();
  };
  auto format = [&] { return kov::format_csv_rows(t, 0, kObs, text.data()) - text.data(); };
  double plain_s = 1e300, format_s = 1e300;
  for (auto _ : state)
    for (int k = 0; k < 5; ++k) {
      plain_s = std::min(plain_s, seconds_of(plain));
      format_s = std::min(format_s, seconds_of(format));
    }
  state.counters["plain_ns_per_value"] = plain_s * 1e9 / (3.0 * kObs);
  state.counters["format_ns_per_value"] = format_s * 1e9 / (3.0 * kObs);
  state.counters["ratio"] = format_s / plain_s;
}

BENCHMARK(BM_PassVsPlain)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughServices)->Unit(benchmark::kMillisecond);
// Argument 0: full-precision values; 1: short values.
BENCHMARK(BM_LoadVsPlainParse)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatVsToChars)->Iterations(1)->Unit(benchmark::kMillisecond);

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
  remove_csv_files();
  return 0;
}
