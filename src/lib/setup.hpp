#pragma once
#include "host/app.hpp"

namespace quarn_desktop::lib {

// The tray picture used when the application has no window icon: 32 by 32
// straight RGBA pixels, drawn by the program (no image file to decode).
host::RgbaImage builtin_tray_image();

// The one-time setup once window `main` exists: tray icon and menu, the
// frameless main window, the capture shortcut, the desk runner's automatic
// start. An error ends start-up.
host::Status setup_app(host::App& app);

}  // namespace quarn_desktop::lib
