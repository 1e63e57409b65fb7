/*
 * Registers with the host, under "qzmarn", a factory that makes the refit extension.
 */
#include "platform/refit/install.h"

#include "platform/core/host.h"
#include "platform/refit/refit_engine.h"

namespace kov {

void install_refit(Host& host) {
  host.extensions().add("qzmarn", [] { return make_refit_extension(); });
}

}  // namespace kov
