/*
 * Sets the dark theme variant on a realized window's X11 surface and leaves other backends
 * untouched.
 */
#include "host/gtk/x11_theme.hpp"

#include <gdk/gdkx.h>

namespace quarn_desktop::host::gtk {

void set_dark_theme_variant(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk && GDK_IS_X11_WINDOW(gdk)) gdk_x11_window_set_theme_variant(gdk, const_cast<char*>("dark"));
}

}  // namespace quarn_desktop::host::gtk
