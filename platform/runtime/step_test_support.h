// Test support: whole procedure steps run through the real host and module,
// each test in a folder of its own that holds its CSV data sets and receives
// its output data sets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/abi/image.h"
#include "platform/core/log.h"
#include "platform/output/install.h"
#include "platform/runtime/runtime.h"

namespace kovdorv::testing {

struct StepRunResult {
  int32_t rc = 0;
  std::string log;
  std::string listing;
  std::string json;                                         // the step's output document, when the test asks for it
  std::vector<std::pair<std::string, std::string>> macros;  // macro variables the step set
};

// One row of a table of whole steps: the data set d.csv, the program, the
// return code the step must end with, and texts that the log and the listing
// must and must not hold.
struct StepCase {
  const char* name;
  const char* data;  // d.csv
  const char* step;
  int32_t rc;
  std::vector<const char*> log;           // texts the log holds
  std::vector<const char*> listing;       // texts the listing holds
  std::vector<const char*> not_listing;   // texts it must not hold
  std::vector<const char*> not_log = {};  // texts the log must not hold
};

// y = b*x with noise (five observations, d.csv of many whole-step tests)
// and the closed form of its fit: b = Sxy/Sxx, var b = s2/Sxx.
inline constexpr char kLine[] = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.9\n5,10.2\n";
struct LineFit {
  double b, sse, se;
};
inline LineFit line_fit() {
  const double x[] = {1, 2, 3, 4, 5}, y[] = {2.1, 3.9, 6.2, 7.9, 10.2};
  double sxy = 0, sxx = 0;
  for (int i = 0; i < 5; ++i) sxy += x[i] * y[i], sxx += x[i] * x[i];
  const double b = sxy / sxx;
  double sse = 0;
  for (int i = 0; i < 5; ++i) sse += (y[i] - b * x[i]) * (y[i] - b * x[i]);
  return {b, sse, std::sqrt(sse / 4 / sxx)};
}

inline bool holds(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class StepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kov_step_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  // Readies `rt` for this test's steps: log and listing captured, data sets
  // read from and written to the test's folder, the module bound.
  bool bind_runtime(kov::Runtime& rt, std::string* error) {
    rt.host().log().set_capture(true);
    rt.host().log().set_log_stream(nullptr);
    rt.host().log().set_listing_stream(nullptr);
    rt.host().settings().data_dir = dir_.string();
    rt.host().settings().out_dir = dir_.string();
    rt.use_module({reinterpret_cast<kov::McnMainFn>(&mcn_main), &qzsalbk1});
    return rt.bind(error);
  }

  // Runs one step; the log and the listing are captured.
  StepRunResult run(const std::string& step, const std::string& file = "test.kov") {
    // The descriptor must lead to the procedure's entry (this reference also
    // links it in), not to the stand-in.
    EXPECT_EQ(kovdorv::procedure_descriptor.entry, &kovdorv::run_procedure);
    // The module keeps pointers into the host that binds it; they are put back
    // when this step's host is gone, so that a later test in this process that
    // calls the module without a host never reads a freed one.
    struct KeepModuleGlobals {
      kovdorv::HostContext* context = kovdorv::host_context;
      kovdorv::KernelServices* services = kovdorv::kernel_services;
      uint32_t features = kovdorv::host_cpu_features;
      ~KeepModuleGlobals() {
        kovdorv::host_context = context;
        kovdorv::kernel_services = services;
        kovdorv::host_cpu_features = features;
      }
    } keep;
    kov::Runtime rt;
    std::string error;
    EXPECT_TRUE(bind_runtime(rt, &error)) << error;
    if (prepare_) prepare_(rt);
    const std::filesystem::path json = dir_ / "step.json";
    if (want_json_) rt.host().settings().json_path = json.string();
    kov::StepResult r = rt.run_step(kov::StepSource{step, file, 1, 1});
    StepRunResult out;
    out.rc = r.rc;
    out.macros = r.macros;
    if (want_json_ || end_output_) kov::output_step_end(rt.host());
    if (want_json_) {
      std::ifstream in(json);
      std::stringstream ss;
      ss << in.rdbuf();
      out.json = ss.str();
    }
    for (const auto& l : rt.host().log().captured()) out.log += kov::Log::prefix(l.kind) + l.text + "\n";
    out.listing = rt.host().log().captured_listing();
    EXPECT_EQ(r.internal_errors, 0) << out.log << out.listing;
    return out;
  }

  // Runs the step of a case and checks its return code and texts.
  StepRunResult check(const StepCase& c) {
    SCOPED_TRACE(c.name);
    write("d.csv", c.data);
    StepRunResult r = run(c.step);
    EXPECT_EQ(r.rc, c.rc) << r.log;
    for (const char* t : c.log) EXPECT_TRUE(holds(r.log, t)) << t << "\n" << r.log;
    for (const char* t : c.not_log) EXPECT_FALSE(holds(r.log, t)) << t << "\n" << r.log;
    for (const char* t : c.listing) EXPECT_TRUE(holds(r.listing, t)) << t << "\n" << r.listing;
    for (const char* t : c.not_listing) EXPECT_FALSE(holds(r.listing, t)) << t << "\n" << r.listing;
    return r;
  }

  // Rows of an output data set as name -> text cells (no quoted fields).
  std::vector<std::map<std::string, std::string>> read_csv(const std::string& name) {
    std::ifstream in(dir_ / (name + ".csv"));
    std::vector<std::map<std::string, std::string>> rows;
    auto split = [](const std::string& s) {
      std::vector<std::string> f;
      std::stringstream ss(s);
      std::string x;
      while (std::getline(ss, x, ',')) f.push_back(x);
      if (!s.empty() && s.back() == ',') f.push_back("");
      return f;
    };
    std::string line;
    if (!std::getline(in, line)) return rows;
    const std::vector<std::string> head = split(line);
    while (std::getline(in, line)) {
      auto f = split(line);
      std::map<std::string, std::string> row;
      for (size_t i = 0; i < head.size(); ++i) row[head[i]] = i < f.size() ? f[i] : "";
      rows.push_back(row);
    }
    return rows;
  }

  std::filesystem::path dir_;
  // Runs on the bound runtime before each step (hooks, disabled extensions,
  // injected output failures).
  std::function<void(kov::Runtime&)> prepare_;
  bool want_json_ = false;  // also write the step's output document as JSON
  // End the step's output as the command does (its reports and graph files
  // written), also without the JSON.
  bool end_output_ = false;
};

}  // namespace kovdorv::testing
