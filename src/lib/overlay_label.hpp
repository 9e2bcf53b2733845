#pragma once
#include <string_view>

namespace quarn_desktop::lib {

// Overlay windows are labelled "focus-timer", "drift-timer" or "pin-..."
// ("pin-" alone included). Exact bytes, case-sensitive.
bool is_overlay_label(std::string_view label);

}  // namespace quarn_desktop::lib
