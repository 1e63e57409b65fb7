// Serves the extension area's part of the host: the serial sweep service,
// the drain wait of the thread pool (wait set-up, wait, and the kernel entry
// that makes signal objects), and the extensions "qzfent" (thread pool) and
// "qzoul" (record stores).
#pragma once

namespace kov {

class Host;

void install_ext(Host& host);

}  // namespace kov
