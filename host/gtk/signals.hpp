#pragma once
#include <glib-object.h>

namespace quarn_desktop::host::gtk {

// Signal handlers are plain lambdas; a function (unlike the G_CALLBACK macro)
// takes them whole.
template <class F>
GCallback as_callback(F f) {
  return reinterpret_cast<GCallback>(+f);
}

}  // namespace quarn_desktop::host::gtk
