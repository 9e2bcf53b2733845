#pragma once
#include "host/types.hpp"

namespace quarn_desktop::context {

// The application's 16x16 window icon (also the tray image): an amber disc
// with an orange ring, its rim softened by partial alpha, corners transparent.
host::RgbaImage default_window_icon();

}  // namespace quarn_desktop::context
