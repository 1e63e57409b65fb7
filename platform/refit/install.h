// Serves the refit-engine extension "qzmarn".
#pragma once

namespace kov {

class Host;

void install_refit(Host& host);

}  // namespace kov
