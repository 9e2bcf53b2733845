// The vault commands: each route takes its arguments in order and calls the
// vault's body.
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {

std::span<const Route> vault_routes() { return {}; }

}  // namespace quarn_desktop::lib
