#include "platform/runtime/install_all.h"

#include "platform/core/host.h"
#include "platform/core/install.h"
#include "platform/output/install.h"
#include "platform/data/data_services.h"

namespace kov {

void install_platform(Host& host) {
  install_core(host);
  install_output(host);
  install_data(host);
  // One line per area, e.g. install_output(host); (declare it in the area's install header)
}

}  // namespace kov
