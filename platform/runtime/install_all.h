// Builds a full host: every platform area serves its part of the service
// table, the kernel services and the extensions.
//
// Adding an area: give it a function `void kov::install_<area>(Host&)` that
// serves its slots (host.services().serve<kovdorv::KOV_SVC_...>(&fn)) and
// registers its extensions (host.extensions().add("name", factory)), and add
// one line calling it in install_all.cpp. Areas are installed in the order
// listed there; a later area may replace a service an earlier one served.
#pragma once

namespace kov {

class Host;

void install_platform(Host& host);

}  // namespace kov
