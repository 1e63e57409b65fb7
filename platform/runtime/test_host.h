// A real host for tests of module code.
//
//   #include "platform/runtime/test_host.h"
//   TEST(Sweep, ...) {
//     kov::testing::ScopedHost host;          // full host, installed as the module's globals
//     ... call module code ...
//     EXPECT_EQ(host.rc(), 0);
//     EXPECT_TRUE(host.logged("WARNING: ..."));   // or host.lines() / host.log_text()
//   }
//
// The host runs as inside a procedure step (return code, macro variables and
// the step's pools are live); log and listing output are captured, not
// printed. The test's CMake line needs TEST_DEPS kovp_runtime. On
// destruction the step ends (the termination callback runs) and the module's
// globals get their previous values back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "module/abi/host_globals.h"
#include "platform/core/host.h"
#include "platform/runtime/install_all.h"

namespace kov::testing {

class ScopedHost {
 public:
  ScopedHost() {
    saved_context_ = kovdorv::host_context;
    saved_services_ = kovdorv::kernel_services;
    saved_features_ = kovdorv::host_cpu_features;
    install_platform(host_);
    host_.log().set_capture(true);
    host_.log().set_log_stream(nullptr);
    host_.log().set_listing_stream(nullptr);
    kovdorv::host_context = host_.context();
    kovdorv::kernel_services = host_.kernel();
    kovdorv::host_cpu_features = host_.cpu_feature_word();
    host_.begin_step();
  }
  ~ScopedHost() {
    if (host_.in_step()) host_.end_step();
    kovdorv::host_context = saved_context_;
    kovdorv::kernel_services = saved_services_;
    kovdorv::host_cpu_features = saved_features_;
  }
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

  Host& host() { return host_; }
  Host* operator->() { return &host_; }

  int32_t rc() const { return const_cast<Host&>(host_).rc().value(); }
  std::vector<LogLine> lines() const { return host_log().captured(); }
  // Every log line with its prefix ("NOTE: ...", "INTERNAL ERROR: ..."), one per line.
  std::string log_text() const {
    std::string s;
    for (const auto& l : lines()) s += Log::prefix(l.kind) + l.text + "\n";
    return s;
  }
  std::string listing() const { return host_log().captured_listing(); }
  // Whether some log line, with its prefix, contains `part`.
  bool logged(std::string_view part) const { return log_text().find(part) != std::string::npos; }
  int64_t internal_errors() const { return host_log().count(LogKind::Internal); }

 private:
  const Log& host_log() const { return const_cast<Host&>(host_).log(); }

  Host host_;
  kovdorv::HostContext* saved_context_ = nullptr;
  kovdorv::KernelServices* saved_services_ = nullptr;
  uint32_t saved_features_ = 0;
};

}  // namespace kov::testing
