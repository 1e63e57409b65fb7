// The program compiler's place in our host: the services of vector 148.
#pragma once

namespace kov {
class Host;
}

namespace kov {

// Serves the compiler, symbol and execution slots of vector 148 (and the
// statement parser's token services, through install_statements).
void install_lang(Host& host);

}  // namespace kov
