#include "module/abi/host_services.h"

#include <cstdio>

namespace kovdorv {

HostContext* host_context = nullptr;
void* host_load_data = nullptr;
uint32_t host_cpu_features = 0;
KernelServices* kernel_services = nullptr;

namespace detail {

void report_not_served(int32_t vector, int32_t slot, const char* name) {
  // The internal-error service itself may be the missing one; then the line
  // goes to the standard error stream rather than nowhere.
  const HostContext* c = host_context;
  constexpr int32_t v = KOV_SVC_host_internal_error::vector;
  constexpr int32_t s = KOV_SVC_host_internal_error::slot;
  if (c != nullptr && c->service_vectors != nullptr && static_cast<uint32_t>(v) < c->service_vector_count &&
      !(vector == v && slot == s)) {
    const ServiceVector& sv = c->service_vectors[v];
    if (sv.slots != nullptr && static_cast<uint32_t>(s) < sv.slot_count && sv.slots[s] != nullptr) {
      const auto args = pack_host_args(name, vector, slot);
      reinterpret_cast<KOV_SVC_host_internal_error::fn>(sv.slots[s])(
          "host service %s (vector %i, slot %i) is not served", args.data(), static_cast<int32_t>(args.size()));
      return;
    }
  }
  std::fprintf(stderr, "INTERNAL ERROR: host service %s (vector %d, slot %d) is not served\n", name,
               static_cast<int>(vector), static_cast<int>(slot));
}

}  // namespace detail
}  // namespace kovdorv
