// A stand-in host for unit tests of module code.
//
//   kovdorv::testing::FakeHost host;                 // installs itself as host_context
//   host.on<kovdorv::KOV_SVC_host_rc_set>([&](int32_t code, int32_t) { return code; });
//   host.on<kovdorv::KOV_SVC_host_msg_put>(
//       [&](int32_t cat, int32_t num, const kovdorv::HostArg* a, int32_t n) { ...; return 0; });
//   ... call module code ...
//   EXPECT_EQ(host.used(39), 1);
//
// Slots without a handler are empty, so calling them goes through the stubs'
// not-served path (an internal-error line and the service's failure value);
// `host.not_served` counts those calls when host_internal_error is not
// handled by the test. The previous host context is restored on destruction.
// Only one FakeHost may be alive at a time.
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "module/abi/host_services.h"

namespace kovdorv::testing {

template <class Svc, class F = typename Svc::fn>
struct Trampoline;
template <class Svc, class R, class... A>
struct Trampoline<Svc, R (*)(A...)> {
  static inline std::function<R(A...)> handler;
  static R call(A... a) { return handler(a...); }
};

// The HostArg array of a formatted call, copied for later checks.
inline std::vector<HostArg> args_of(const HostArg* args, int32_t count) {
  return std::vector<HostArg>(args, args + (count > 0 ? count : 0));
}

// A pool over malloc that counts its blocks and checks that frees match.
struct FakePool : MemoryPool {
  std::set<void*> live;
  int64_t allocations = 0;
  int64_t frees = 0;
  int64_t bad_frees = 0;
  int64_t fail_after = -1;  // >= 0: allocations after this many fail
  std::vector<uint32_t> flags_seen;
  std::vector<int32_t> free_words;

  FakePool() {
    allocate = [](MemoryPool* p, int64_t size, uint32_t flags) -> void* {
      auto* self = static_cast<FakePool*>(p);
      self->flags_seen.push_back(flags);
      if (self->fail_after >= 0 && self->allocations >= self->fail_after) return nullptr;
      void* m = std::malloc(size > 0 ? static_cast<size_t>(size) : 1);
      if (m == nullptr) return nullptr;
      // Memory that is not asked to be zeroed holds a pattern, so reliance on zeroes shows.
      std::memset(m, (flags & MEM_FLAG_ZERO_FILL) ? 0 : 0xA5, size > 0 ? static_cast<size_t>(size) : 1);
      ++self->allocations;
      self->live.insert(m);
      return m;
    };
    free = [](MemoryPool* p, void* block, int32_t word, int32_t) {
      auto* self = static_cast<FakePool*>(p);
      self->free_words.push_back(word);
      if (self->live.erase(block) == 0) {
        ++self->bad_frees;
        return;
      }
      ++self->frees;
      std::free(block);
    };
  }
  FakePool(const FakePool&) = delete;
  FakePool& operator=(const FakePool&) = delete;
  ~FakePool() {
    for (void* m : live) std::free(m);
  }
};

class FakeHost {
 public:
  FakeHost() {
    const int32_t nvec = service_vector_limit();
    slot_storage_.resize(nvec);
    for (const auto& s : service_catalogue) {
      auto& v = slot_storage_[s.vector];
      if (v.size() <= static_cast<size_t>(s.slot)) v.resize(s.slot + 1, nullptr);
    }
    vectors_.resize(nvec);
    for (int32_t i = 0; i < nvec; ++i) {
      vectors_[i].slots = slot_storage_[i].empty() ? nullptr : slot_storage_[i].data();
      vectors_[i].slot_count = static_cast<uint32_t>(slot_storage_[i].size());
    }
    used_.assign(nvec, 0);
    for (int i = 0; i < 256; ++i) upcase_[i] = static_cast<uint8_t>((i >= 'a' && i <= 'z') ? i - 32 : i);

    owner.pool = &second;
    owner.services = &services;
    session.step = &step;
    session.owner = &owner;
    context.service_vectors = vectors_.data();
    context.service_vector_count = static_cast<uint32_t>(nvec);
    context.vector_used = used_.data();
    context.session = &session;
    context.second_pool = &second;
    context.upcase_table = upcase_;
    context.main_pool = &main;
    context.kernel_services = &services;

    saved_context_ = host_context;
    saved_services_ = kernel_services;
    host_context = &context;
    kernel_services = &services;
    on<KOV_SVC_host_internal_error>([this](const char* fmt, const HostArg* a, int32_t n) {
      internal_errors.push_back(fmt != nullptr ? fmt : "");
      if (n > 0 && a[0].kind == HostArg::Kind::Text && a[0].text != nullptr) internal_error_names.push_back(a[0].text);
      return 0;
    });
  }
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;
  ~FakeHost() {
    for (auto& reset : resets_) reset();
    host_context = saved_context_;
    kernel_services = saved_services_;
  }

  // Serves a slot with a handler of the service's host signature.
  template <class Svc, class F>
  void on(F&& handler) {
    using T = Trampoline<Svc>;
    T::handler = std::forward<F>(handler);
    slot_storage_[Svc::vector][Svc::slot] = reinterpret_cast<HostServiceFn>(&T::call);
    resets_.push_back([] { T::handler = nullptr; });
  }
  // Empties a slot again.
  template <class Svc>
  void clear() {
    slot_storage_[Svc::vector][Svc::slot] = nullptr;
  }
  // Empties a whole vector.
  void drop_vector(int32_t vector) {
    vectors_[vector].slots = nullptr;
    vectors_[vector].slot_count = 0;
  }

  uint8_t used(int32_t vector) const { return used_[vector]; }
  int count_used() const {
    int n = 0;
    for (uint8_t b : used_) n += b != 0;
    return n;
  }

  HostContext context{};
  HostSession session{};
  StepRecord step{};
  HostOwner owner{};
  FakePool main;
  FakePool second;
  KernelServices services{};
  std::vector<std::string> internal_errors;       // formats of host_internal_error calls
  std::vector<std::string> internal_error_names;  // first text argument of each, when there is one

 private:
  std::vector<std::vector<HostServiceFn>> slot_storage_;
  std::vector<ServiceVector> vectors_;
  std::vector<uint8_t> used_;
  uint8_t upcase_[256];
  std::vector<std::function<void()>> resets_;
  HostContext* saved_context_ = nullptr;
  KernelServices* saved_services_ = nullptr;
};

}  // namespace kovdorv::testing
