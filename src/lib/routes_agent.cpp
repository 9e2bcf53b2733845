// The agent commands: each route takes its arguments in order and calls the
// agent's body.
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {

std::span<const Route> agent_routes() { return {}; }

}  // namespace quarn_desktop::lib
