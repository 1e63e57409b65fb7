/*
 * Hooks functions into a Host at set-up: services by their id, one kernel entry by pointer, and
 * extension factories by name.
 */
#include "platform/ext/install.h"

#include "module/abi/host_services.h"
#include "platform/core/host.h"
#include "platform/core/service_table.h"
#include "platform/ext/nlp_solver.h"
#include "platform/ext/num_sweep.h"
#include "platform/ext/record_store.h"
#include "platform/ext/thread_pool.h"

namespace kov {
namespace {

int32_t serve_num_sweep(double* matrix, int32_t k, int32_t n, char* status, double* work, double tolerance) {
  // k counts from 0: with n = 3, 0 to 2 pass and 3 is refused before the matrix is touched.
  if (k < 0 || k >= n) {
    // With no current host, the return value alone reports the refusal.
    if (Host* h = Host::current()) h->internal_error("sweep: invalid k: " + std::to_string(k));
    return 1;
  }
  num_sweep_step(matrix, k, n, status, work, tolerance);
  return 0;
}

}  // namespace

void install_ext(Host& host) {
  host.services().serve<kovdorv::KOV_SVC_host_num_sweep>(&serve_num_sweep);
  host.services().serve<kovdorv::KOV_SVC_host_kernel_wait_init>(&drain_wait_init);
  host.services().serve<kovdorv::KOV_SVC_host_kernel_wait>(&drain_wait);
  // Written straight into the kernel record, so host.kernel() must already point to one.
  host.kernel()->host_kernel_event_create = &drain_event_create;
  host.extensions().add("qzfent", [] { return make_thread_pool_extension(); });
  host.extensions().add("qzoul", [] { return make_record_store_extension(); });
  host.extensions().add("qzhept", [] { return make_nlp_solver_extension(); });
}

}  // namespace kov
