// Test support for the module's numerical library: a fake host that serves
// the sweep, the clock, the raise service and the thread-pool extension.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_test_double.h"
#include "platform/ext/num_sweep.h"
#include "platform/ext/thread_pool.h"

namespace kovdorv::testing {

// A FakeHost that serves what the numerical library asks of its host.
struct NumericHost : FakeHost {
  int64_t cpu_count = 0;  // 0: the processor-count query fails
  bool pool_available = true;
  // Codes in call order, repeats included; nothing is merged into a largest code.
  std::vector<int32_t> rcs;
  std::vector<uint32_t> raised;
  int64_t polls = 0;

  // The captureless lambdas below can't hold `this`, so they find the host through self(); the
  // flags they read there count at each call, and a test may change them after construction.
  NumericHost() {
    on<KOV_SVC_host_num_sweep>([](double* a, int32_t k, int32_t n, char* st, double* w, double tol) {
      return kov::num_sweep_step(a, k, n, st, w, tol);
    });
    on<KOV_SVC_host_time_now>([] { return 0.0; });
    on<KOV_SVC_host_sweep_step_done>([this] {
      ++polls;
      return 0;
    });
    on<KOV_SVC_host_rc_set>([this](int32_t code, int32_t) {
      rcs.push_back(code);
      return code;
    });
    on<KOV_SVC_host_kernel_wait_init>(&kov::drain_wait_init);
    on<KOV_SVC_host_kernel_wait>(&kov::drain_wait);
    services.host_kernel_event_create = &kov::drain_event_create;
    // Only the exact name gets the pool; with pool_available false the load yields null, as for an
    // unknown extension.
    services.qzExtensionLoad = [](KernelServices*, const char16_t* name, int32_t len, int64_t) -> HostExtension* {
      if (!self()->pool_available || std::u16string(name, len) != u"qzfent") return nullptr;
      return kov::make_thread_pool_extension();
    };
    services.qzNameValueGet = [](KernelServices*, const char16_t* name, int32_t len, int32_t type, void* value,
                                 int64_t* size) -> int32_t {
      // On this path neither `value` nor `size` is written.
      if (self()->cpu_count <= 0 || std::u16string(name, len) != u"host.cpucount" || type != NV_TYPE_INT64) {
        return NV_STATUS_NOT_SET;
      }
      *static_cast<int64_t*>(value) = self()->cpu_count;
      *size = 8;
      return 0;
    };
    // Records the code and returns, so the caller carries on after a raise.
    raise_service.host_kernel_raise = [](uint32_t code, uint32_t, uint32_t, const uint64_t*, uint64_t) {
      self()->raised.push_back(code);
    };
    services.raise = &raise_service;
    // Keep one host alive at a time: a second takes over self(), and destroying either one clears
    // it.
    instance() = this;
  }
  ~NumericHost() { instance() = nullptr; }
  // The function-local static gives the header one shared pointer without a separate definition.
  static NumericHost*& instance() {
    static NumericHost* p = nullptr;
    return p;
  }
  static NumericHost* self() { return instance(); }
  RaiseService raise_service{};
};

}  // namespace kovdorv::testing
