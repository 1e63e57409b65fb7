// The host side of the service vectors: every vector and slot that the module
// calls, filled at construction with a "not served" function that names the
// service, and served slot by slot by the platform areas with a signature that
// the compiler checks against the module's list of services.
//
//   kov::ServiceTable table;
//   table.serve<kovdorv::KOV_SVC_host_rc_set>(&rc_set);          // by tag type
//   table.serve<kovdorv::ServiceId::host_ds_read_next>(&read_next);  // by identifier
//   table.attach(context);  // context.service_vectors / vector_used point here
//
// A formatted service is served by a function taking (fixed parameters...,
// const kovdorv::HostArg* args, int32_t count). A call of a slot that nobody
// served reports through the not-served reporter (by default a line on the
// standard error stream) and yields the service's failure value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "module/abi/host_services.h"

namespace kov {

using NotServedReporter = void (*)(int32_t vector, int32_t slot, const char* name);

// Where calls of unserved slots are reported; null restores the default.
void set_not_served_reporter(NotServedReporter reporter);
void report_not_served(int32_t vector, int32_t slot, const char* name);

namespace detail {
template <class Svc, class F = typename Svc::fn>
struct Unserved;
template <class Svc, class R, class... A>
struct Unserved<Svc, R (*)(A...)> {
  static R call(A... a) {
    report_not_served(Svc::vector, Svc::slot, Svc::name);
    if constexpr (sizeof...(A) >= 2) kovdorv::detail::clear_output<Svc>(a...);
    return kovdorv::NotServed<Svc>::value();
  }
};
}  // namespace detail

class ServiceTable {
 public:
  ServiceTable();
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  template <class Svc>
  void serve(typename Svc::fn impl) {
    put(Svc::vector, Svc::slot, reinterpret_cast<kovdorv::HostServiceFn>(impl), impl != nullptr);
    if (impl == nullptr) unserve<Svc>();
  }
  template <kovdorv::ServiceId Id>
  void serve(typename kovdorv::ServiceOf<Id>::type::fn impl) {
    serve<typename kovdorv::ServiceOf<Id>::type>(impl);
  }
  // Puts the not-served function back.
  template <class Svc>
  void unserve() {
    put(Svc::vector, Svc::slot, reinterpret_cast<kovdorv::HostServiceFn>(&detail::Unserved<Svc>::call), false);
  }

  template <class Svc>
  bool is_served() const {
    return served_[Svc::vector][Svc::slot];
  }
  bool is_served(kovdorv::ServiceId id) const;

  // Names of the services that are still not served, in list order.
  std::vector<std::string> unserved_names() const;

  // Points the context's vector table and used bytes at this table.
  void attach(kovdorv::HostContext& context);

  const kovdorv::ServiceVector* vectors() const { return vectors_.data(); }
  uint32_t vector_count() const { return static_cast<uint32_t>(vectors_.size()); }
  uint8_t* used_bytes() { return used_.data(); }
  bool vector_used(int32_t vector) const { return used_.at(vector) != 0; }

 private:
  void put(int32_t vector, int32_t slot, kovdorv::HostServiceFn fn, bool served);

  std::vector<std::vector<kovdorv::HostServiceFn>> slots_;
  std::vector<std::vector<bool>> served_;
  std::vector<kovdorv::ServiceVector> vectors_;
  std::vector<uint8_t> used_;
};

}  // namespace kov
