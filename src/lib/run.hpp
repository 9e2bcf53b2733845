#pragma once
#include <string_view>
#include <vector>

#include "host/types.hpp"

namespace quarn_desktop {

// The whole start-up: builds the application on the host and runs its event
// loop. Ends the process: 0 when the program quits, 101 when start-up fails.
int run();

namespace lib {
// The same against other front-end and development addresses, with further
// windows opened at start (the build for the end-to-end tests).
int run_against(std::string_view frontend_url, std::string_view dev_url,
                std::vector<host::WindowSettings> extra_windows = {});
}  // namespace lib

}  // namespace quarn_desktop
