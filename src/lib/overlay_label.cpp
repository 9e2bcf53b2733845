/*
 * Recognises overlay labels by exact name or the "pin-" prefix.
 */
#include "src/lib/overlay_label.hpp"

namespace quarn_desktop::lib {

bool is_overlay_label(std::string_view label) {
  return label == "focus-timer" || label == "drift-timer" || label.starts_with("pin-");
}

}  // namespace quarn_desktop::lib
