#include "platform/runtime/install_all.h"

#include "platform/bootstat/bootstat.h"
#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/data/data_services.h"
#include "platform/ext/install.h"
#include "platform/lang/program_install.h"
#include "platform/output/install.h"
#include "platform/refit/refit_engine.h"

namespace kov {

void install_platform(Host& host) {
  // An escalated fault or allocation failure abandons the work in progress
  // the way an interrupt does: through the procedure's interrupt handler,
  // which resumes at its innermost recovery point. An area may replace this.
  Host* h = &host;
  host.set_escalation([h](uint32_t) {
    if (kovdorv::InterruptHandler handler = h->handler(kovdorv::HANDLER_KIND_INTERRUPT))
      handler(nullptr, nullptr, nullptr, nullptr);
  });
  install_core(host);
  install_output(host);
  install_data(host);
  install_ext(host);
  install_lang(host);
  // The extensions built on the thread pool: refits, bootstrap statistics,
  // result tables.
  host.extensions().add("qzmarn", [] { return make_refit_extension(); });
  host.extensions().add("qzvirdo", [] { return make_bootstrap_stats_extension(); });
  host.extensions().add("qzelm", [] { return make_table_extension(); });
  // One line per area, e.g. install_output(host); (declare it in the area's install header)
}

}  // namespace kov
