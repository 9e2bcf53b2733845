// The shell's own commands.
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {

std::span<const Route> shell_routes() { return {}; }

}  // namespace quarn_desktop::lib
