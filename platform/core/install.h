// Serves the core host services into a host's service table: return code and
// step hooks, memory bookkeeping, catalogue messages, options, diagnostic
// lines, clocks, macro variables, text lines and text objects.
#pragma once

namespace kov {

class Host;

// Serves the core services and makes `host` the current host.
void install_core(Host& host);

}  // namespace kov
