#pragma once
// Kept apart: the X11 headers define names (Status, None) that clash with ours.
#include <gtk/gtk.h>

namespace quarn_desktop::host::gtk {

// Tells the window manager to draw this realized window in its dark variant.
void set_dark_theme_variant(GtkWidget* window);

}  // namespace quarn_desktop::host::gtk
