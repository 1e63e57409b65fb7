/*
 * Builds the tables of host functions that a HostContext points to, with a served flag beside each
 * slot. The constructor sizes everything from the service catalogue and fills it with not-served
 * functions; put() later overwrites single slots in place, so a context attached earlier sees the
 * change. Calls of unserved slots go to one process-wide reporter.
 */
#include "platform/core/service_table.h"

#include <atomic>
#include <cstdio>

namespace kov {
namespace {

void default_reporter(int32_t vector, int32_t slot, const char* name) {
  std::fprintf(stderr, "INTERNAL ERROR: host service %s (vector %d, slot %d) is not served\n", name,
               static_cast<int>(vector), static_cast<int>(slot));
}

std::atomic<NotServedReporter> g_reporter{&default_reporter};

}  // namespace

// g_reporter never holds null, so report_not_served can call what it loads without a check.
void set_not_served_reporter(NotServedReporter reporter) {
  g_reporter.store(reporter != nullptr ? reporter : &default_reporter);
}

void report_not_served(int32_t vector, int32_t slot, const char* name) { g_reporter.load()(vector, slot, name); }

ServiceTable::ServiceTable() {
  const int32_t nvec = kovdorv::service_vector_limit();
  slots_.resize(nvec);
  served_.resize(nvec);
  // Each vector grows to its highest listed slot plus one: slots 2 and 5 give six entries, and the
  // unlisted ones stay null.
  for (const auto& s : kovdorv::service_catalogue) {
    if (slots_[s.vector].size() <= static_cast<size_t>(s.slot)) {
      slots_[s.vector].resize(s.slot + 1, nullptr);
      served_[s.vector].resize(s.slot + 1, false);
    }
  }
  vectors_.resize(nvec);
  for (int32_t v = 0; v < nvec; ++v) {
    // Taken only after all resizing, since a later resize of slots_[v] could leave this pointer
    // dangling.
    vectors_[v].slots = slots_[v].empty() ? nullptr : slots_[v].data();
    vectors_[v].slot_count = static_cast<uint32_t>(slots_[v].size());
  }
  used_.assign(nvec, 0);
#define KOV_SERVICE(v, s, n, r, p) unserve<kovdorv::KOV_SVC_##n>();
#define KOV_SERVICE_FMT KOV_SERVICE
#include "module/abi/host_services.def"
}

void ServiceTable::put(int32_t vector, int32_t slot, kovdorv::HostServiceFn fn, bool served) {
  slots_[vector][slot] = fn;
  served_[vector][slot] = served;
}

bool ServiceTable::is_served(kovdorv::ServiceId id) const {
  const auto& s = kovdorv::service_catalogue[static_cast<size_t>(id)];
  return served_[s.vector][s.slot];
}

std::vector<std::string> ServiceTable::unserved_names() const {
  std::vector<std::string> names;
  for (const auto& s : kovdorv::service_catalogue) {
    if (!served_[s.vector][s.slot]) names.emplace_back(s.name);
  }
  return names;
}

// The context gets bare pointers, so the table must outlive its use.
void ServiceTable::attach(kovdorv::HostContext& context) {
  context.service_vectors = vectors_.data();
  context.service_vector_count = vector_count();
  context.vector_used = used_.data();
}

}  // namespace kov
