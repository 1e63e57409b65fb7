// A host for the random-number library's tests: the real platform (option
// store, catalogue, macro variables) with a message interface that records
// every report and listing line before passing it on, and a processor and
// clock that a test can set (instruction absent or present, a clock that
// advances by a fixed step per reading, fixed system and process values).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "module/abi/host_globals.h"
#include "module/rng/rng_seed.h"
#include "platform/runtime/test_host.h"

namespace kovdorv::testing {

struct RecordedReport {
  int32_t severity;
  uint32_t id;
  std::vector<HostArg> args;
};

struct RecordedLine {
  std::u16string format;
  std::vector<HostArg> args;
};

class RngHost {
 public:
  RngHost() {
    kernel_ = *kernel_services;  // the platform's entries, some replaced below
    real_messages_ = kernel_.messages;
    messages_ = *real_messages_;
    messages_.host_log_vreport = &report;
    messages_.host_log_vprint = &print;
    kernel_.messages = &messages_;
    kernel_.host_kernel_query = &query;
    kernel_.host_kernel_self_info = &self_info;
    kernel_services = &kernel_;
    current() = this;
  }
  ~RngHost() {
    kovdorv::testing::set_rdrand_steps(nullptr, nullptr);
    current() = nullptr;
  }
  RngHost(const RngHost&) = delete;
  RngHost& operator=(const RngHost&) = delete;

  void set_option(const char* name, const char* text) { host->nv().set_text(name, text); }
  void set_option(const char* name, double value) { host->nv().set_double(name, value); }
  void clear_option(const char* name) { host->nv().erase(name); }
  // Takes the message interface away (null) or gives it back.
  void remove_messages() { kernel_.messages = nullptr; }

  std::vector<uint32_t> ids() const {
    std::vector<uint32_t> v;
    for (const auto& r : reports) v.push_back(r.id);
    return v;
  }
  int count(uint32_t id) const {
    int n = 0;
    for (const auto& r : reports) n += r.id == id;
    return n;
  }
  const RecordedReport* find(uint32_t id) const {
    for (const auto& r : reports) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }

  kov::testing::ScopedHost host;
  std::vector<RecordedReport> reports;
  std::vector<RecordedLine> lines;
  bool rdrand_present = false;  // what the processor query answers
  bool cpu_block_valid = true;
  double clock = 1000.0;     // next clock reading
  double clock_step = 0.25;  // added after every reading
  uint64_t system_value = 77;
  uint64_t process_value = 5;
  int64_t clock_readings = 0;

 private:
  static RngHost*& current() {
    static RngHost* host = nullptr;
    return host;
  }
  static int32_t report(MessageInterface*, int32_t severity, int32_t code, const HostArg* args, int32_t count) {
    RngHost* h = current();
    h->reports.push_back({severity, static_cast<uint32_t>(code), std::vector<HostArg>(args, args + count)});
    return h->real_messages_->host_log_vreport(h->real_messages_, severity, code, args, count);
  }
  static int32_t print(MessageInterface*, int32_t severity, const char16_t* format, int64_t zero, const HostArg* args,
                       int32_t count) {
    RngHost* h = current();
    h->lines.push_back({format, std::vector<HostArg>(args, args + count)});
    return h->real_messages_->host_log_vprint(h->real_messages_, severity, format, zero, args, count);
  }
  static int32_t query(int64_t, void* record, uint32_t code) {
    RngHost* h = current();
    switch (code) {
      case QUERY_CLOCK: {
        auto* pair = static_cast<HostClockPair*>(record);
        pair->reading = h->clock;
        pair->origin = 0.0;
        h->clock += h->clock_step;
        ++h->clock_readings;
        return 0;
      }
      case QUERY_SYSTEM: {
        auto* r = static_cast<HostSystemRecord*>(record);
        *r = HostSystemRecord{};
        r->system_value = h->system_value;
        return 0;
      }
      case QUERY_CPU:
        h->cpu_.status = h->cpu_block_valid ? 0 : 1;
        h->cpu_.has_rdrand = h->rdrand_present ? 1 : 0;
        static_cast<HostCpuRecord*>(record)->features = &h->cpu_;
        return 0;
      default: return 1;
    }
  }
  static const HostSelfInfo* self_info(KernelServices*) {
    static HostSelfInfo info;
    info.process_value = current()->process_value;
    return &info;
  }

  KernelServices kernel_{};
  MessageInterface messages_{};
  MessageInterface* real_messages_ = nullptr;
  HostCpuBlock cpu_{};
};

// Rows of a reference file in testdata/ (outputs of published code run
// outside the project): "NAME hex hex ...", the rows of one generator.
inline std::vector<std::vector<uint64_t>> reference_rows(const std::string& file, const std::string& generator) {
  std::ifstream in("testdata/" + file);
  EXPECT_TRUE(in.good()) << "testdata/" << file;
  std::vector<std::vector<uint64_t>> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name != generator) continue;
    std::vector<uint64_t> row;
    std::string hex;
    while (words >> hex) row.push_back(std::stoull(hex, nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

// Scripted readers of the processor's instruction: each call returns the
// next value of the list (the last one for ever), or a failed read.
struct ScriptedRdrand {
  static inline std::vector<uint64_t> values;
  static inline size_t next = 0;
  static inline bool fail = false;
  static inline int64_t calls = 0;
  static inline std::mutex reading;  // a bootstrap's refits read on several threads
  static uint64_t take() {
    const std::lock_guard<std::mutex> lock(reading);
    ++calls;
    const uint64_t v = values.empty() ? 0 : values[std::min(next, values.size() - 1)];
    ++next;
    return v;
  }
  static bool step32(uint32_t* v) {
    *v = static_cast<uint32_t>(take());
    return !fail;
  }
  static bool step64(uint64_t* v) {
    *v = take();
    return !fail;
  }
  static void install(std::vector<uint64_t> list, bool failing = false) {
    values = std::move(list);
    next = 0;
    fail = failing;
    calls = 0;
    kovdorv::testing::set_rdrand_steps(&step32, &step64);
  }
};

}  // namespace kovdorv::testing
