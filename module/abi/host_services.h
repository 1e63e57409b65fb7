// The module's typed entry points to the host services.
//
// How to call a service: include this header and call the stub by its name,
// e.g. `host_rc_set(1012, 0)` or `host_msg_put(305, 127, int64_t(len), name, 2.5)`.
// Every stub has the exact parameter types listed in host_services.def; a
// formatted service (KOV_SERVICE_FMT) takes any trailing integers, doubles,
// texts (const char*, const char16_t*) and pointers, which reach the host as
// a typed HostArg array, so a double stays a double and a 64-bit length stays
// 64 bits. A stub reads `host_context` (set by mcn_main), marks the vector's
// used byte and calls the slot afresh every time; when the vector or slot is
// missing it writes an internal-error line naming the service and returns
// that service's not-served value (see NotServed below) instead of crashing.
//
// How to serve a slot (host side): a function with exactly the signature
// `KOV_SVC_<name>::fn` is put into vector `KOV_SVC_<name>::vector` at slot
// `KOV_SVC_<name>::slot`; platform/core/service_table.h does this with a
// compile-time signature check: `table.serve<KOV_SVC_host_rc_set>(&my_rc_set)`.
// Formatted services receive (fixed parameters..., const HostArg* args,
// int32_t count). Tests use module/abi/host_test_double.h instead.
//
// Statuses: a negative result of a service is a failed host status and never
// counts as success; callers compare with 0 as each service's contract says.
#pragma once

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/abi/host_arg.h"
#include "module/abi/host_globals.h"
#include "module/abi/host_records.h"

namespace kovdorv {

#define KOV_SVC_EXPAND(...) __VA_ARGS__

// One tag type per service: vector, slot, name and the host function's type.
#define KOV_SERVICE(v, s, n, r, p)           \
  struct KOV_SVC_##n {                       \
    static constexpr int vector = v;         \
    static constexpr int slot = s;           \
    static constexpr const char* name = #n;  \
    static constexpr bool formatted = false; \
    using result = r;                        \
    using fn = r(*) p;                       \
    using fixed_fn = fn;                     \
  };
#define KOV_SERVICE_FMT(v, s, n, r, p)                                      \
  struct KOV_SVC_##n {                                                      \
    static constexpr int vector = v;                                        \
    static constexpr int slot = s;                                          \
    static constexpr const char* name = #n;                                 \
    static constexpr bool formatted = true;                                 \
    using result = r;                                                       \
    using fn = r (*)(KOV_SVC_EXPAND p, const HostArg* args, int32_t count); \
    using fixed_fn = r(*) p;                                                \
  };
#include "module/abi/host_services.def"

// Identifiers of all services, in the order of the list.
enum class ServiceId : int32_t {
#define KOV_SERVICE(v, s, n, r, p) n,
#define KOV_SERVICE_FMT(v, s, n, r, p) n,
#include "module/abi/host_services.def"
  count_
};

// The tag type of a service identifier.
template <ServiceId Id>
struct ServiceOf;
#define KOV_SERVICE(v, s, n, r, p) \
  template <>                      \
  struct ServiceOf<ServiceId::n> { \
    using type = KOV_SVC_##n;      \
  };
#define KOV_SERVICE_FMT KOV_SERVICE
#include "module/abi/host_services.def"

struct ServiceInfo {
  int32_t vector;
  int32_t slot;
  const char* name;
  bool formatted;
};

inline constexpr std::array<ServiceInfo, static_cast<size_t>(ServiceId::count_)> service_catalogue = {{
#define KOV_SERVICE(v, s, n, r, p) {v, s, #n, false},
#define KOV_SERVICE_FMT(v, s, n, r, p) {v, s, #n, true},
#include "module/abi/host_services.def"
}};

// Highest vector and slot numbers in use (the table sizes).
inline constexpr int32_t service_vector_limit() {
  int32_t m = 0;
  for (const auto& s : service_catalogue) m = s.vector > m ? s.vector : m;
  return m + 1;
}

// A status that no host service returns for itself: "the slot is not served".
inline constexpr int32_t STATUS_NOT_SERVED = static_cast<int32_t>(0x8C7F0F01u);

// The value a service call yields when the host does not serve it. Chosen
// per result type so that every caller sees a failure, never a success:
// negative status, null pointer, zero reading. The specialisations cover the
// services whose contracts read a nonzero or negative result otherwise.
template <class Svc>
struct NotServed {
  static typename Svc::result value() {
    using R = typename Svc::result;
    if constexpr (std::is_void_v<R>) {
      return;
    } else if constexpr (std::is_pointer_v<R>) {
      return nullptr;
    } else if constexpr (std::is_floating_point_v<R>) {
      return R(0);
    } else if constexpr (std::is_same_v<R, int64_t>) {
      return static_cast<int64_t>(STATUS_NOT_SERVED);
    } else {
      return STATUS_NOT_SERVED;
    }
  }
};
#define KOV_NOT_SERVED_VALUE(n, v)       \
  template <>                            \
  struct NotServed<KOV_SVC_##n> {        \
    static int32_t value() { return v; } \
  };
KOV_NOT_SERVED_VALUE(host_opt_get, 0)             // option off
KOV_NOT_SERVED_VALUE(host_code_execute, 3)        // fatal for the pass
KOV_NOT_SERVED_VALUE(host_code_block_capable, 0)  // not capable: the scalar road
KOV_NOT_SERVED_VALUE(host_code_block_fetch, 3)    // fatal for the pass
KOV_NOT_SERVED_VALUE(host_ds_next_by_group, 0)    // no further group
KOV_NOT_SERVED_VALUE(host_msg_text, 0)            // nothing written
KOV_NOT_SERVED_VALUE(host_snprintf, 0)            // nothing written
KOV_NOT_SERVED_VALUE(host_num_decimals, 0)
KOV_NOT_SERVED_VALUE(host_time_seconds, 0)
KOV_NOT_SERVED_VALUE(host_sweep_step_done, 0)
#undef KOV_NOT_SERVED_VALUE

namespace detail {

// Writes the internal-error line for a service that is not served.
void report_not_served(int32_t vector, int32_t slot, const char* name);

// Looks up a slot of the current host context and marks the vector used.
// Returns null (after reporting) when the context, vector or slot is missing.
inline HostServiceFn resolve_service(int32_t vector, int32_t slot, const char* name) {
  HostContext* c = host_context;
  if (c != nullptr) {
    if (c->vector_used != nullptr && static_cast<uint32_t>(vector) < c->service_vector_count) {
      // Callbacks may run on the host's worker threads: the mark is an atomic store.
      std::atomic_ref<uint8_t> used(c->vector_used[vector]);
      if (used.load(std::memory_order_relaxed) == 0) used.store(1, std::memory_order_relaxed);
    }
    if (c->service_vectors != nullptr && static_cast<uint32_t>(vector) < c->service_vector_count) {
      const ServiceVector& sv = c->service_vectors[vector];
      if (sv.slots != nullptr && static_cast<uint32_t>(slot) < sv.slot_count && sv.slots[slot] != nullptr) {
        return sv.slots[slot];
      }
    }
  }
  report_not_served(vector, slot, name);
  return nullptr;
}

// Whether the current host context serves the slot; reports nothing.
inline bool serves(int32_t vector, int32_t slot) {
  const HostContext* c = host_context;
  if (c == nullptr || c->service_vectors == nullptr || static_cast<uint32_t>(vector) >= c->service_vector_count)
    return false;
  const ServiceVector& sv = c->service_vectors[vector];
  return sv.slots != nullptr && static_cast<uint32_t>(slot) < sv.slot_count && sv.slots[slot] != nullptr;
}

// Buffers of the text-writing services stay valid when the slot is missing.
template <class Svc, class... A>
void clear_output(A... a) {
  if constexpr (std::is_same_v<Svc, KOV_SVC_host_snprintf>) {
    auto t = std::forward_as_tuple(a...);
    char* buffer = std::get<0>(t);
    int64_t size = std::get<1>(t);
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
  }
}

}  // namespace detail

// Whether the current host serves `Svc`, asked without a call: for a
// service the module has a way of its own to do without (a host that only
// stands in for tests), so that its absence is no internal error.
template <class Svc>
bool host_serves() {
  return detail::serves(Svc::vector, Svc::slot);
}

template <class Svc, class F = typename Svc::fixed_fn>
struct ServiceStub;

// Plain service: forwards its typed arguments.
template <class Svc, class R, class... A>
struct ServiceStub<Svc, R (*)(A...)> {
  static_assert(!Svc::formatted);
  R operator()(A... a) const {
    HostServiceFn f = detail::resolve_service(Svc::vector, Svc::slot, Svc::name);
    if (f == nullptr) return NotServed<Svc>::value();
    return reinterpret_cast<typename Svc::fn>(f)(a...);
  }
};

template <class Svc, class F = typename Svc::fixed_fn>
struct FormattedStub;

// Formatted service: fixed arguments, then any arguments packed as HostArg.
template <class Svc, class R, class... A>
struct FormattedStub<Svc, R (*)(A...)> {
  static_assert(Svc::formatted);
  template <class... T>
  R operator()(A... a, const T&... rest) const {
    HostServiceFn f = detail::resolve_service(Svc::vector, Svc::slot, Svc::name);
    if (f == nullptr) {
      detail::clear_output<Svc>(a...);
      return NotServed<Svc>::value();
    }
    const auto packed = pack_host_args(rest...);
    return reinterpret_cast<typename Svc::fn>(f)(a..., packed.data(), static_cast<int32_t>(packed.size()));
  }
};

// The stubs themselves, one callable per service.
#define KOV_SERVICE(v, s, n, r, p) inline constexpr ServiceStub<KOV_SVC_##n> n{};
#define KOV_SERVICE_FMT(v, s, n, r, p) inline constexpr FormattedStub<KOV_SVC_##n> n{};
#include "module/abi/host_services.def"

}  // namespace kovdorv
