#include "host/gtk/tray.hpp"
#include "host/gtk/signals.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "src/support/os_error.hpp"
#include "src/support/files.hpp"

namespace quarn_desktop::host::gtk {

struct Tray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_item;
  std::vector<std::unique_ptr<std::string>> ids;
};

Tray::~Tray() {
  if (parts_ && parts_->indicator) g_object_unref(parts_->indicator);
}

namespace {

// The panel reads the picture from the file whenever it likes, for as long as
// the icon is shown, so the file stays; it has a fixed name and is replaced
// whole at each start, so nothing piles up. No flush to disk: a torn file is
// written again at the next start.
Status write_tray_picture(const RgbaImage& icon, const std::filesystem::path& file) {
  GError* error = nullptr;
  auto failed = [&](std::string text) -> Status {
    if (error) text = error->message;
    g_clear_error(&error);
    return std::unexpected("cannot create the tray image: " + text);
  };
  if (g_mkdir_with_parents(file.parent_path().c_str(), 0700) != 0) return failed(support::last_os_error_text());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return failed("unknown error");
  std::string bytes(png, size);
  g_free(png);
  std::string tmp = file.string() + ".tmp-XXXXXX";
  int fd = g_mkstemp_full(tmp.data(), O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return failed(support::last_os_error_text());
  bool written = support::write_all(fd, bytes);
  int err = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    err = errno;
  }
  if (written && ::rename(tmp.c_str(), file.c_str()) != 0) {
    written = false;
    err = errno;
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return failed(support::os_error_text(err));
  }
  return {};
}

// Puts the folder on the default icon theme's search path unless it is there.
// Without a tray host on the session bus the tray library falls back to a
// status icon, and its fallback (status_icon_changes in
// libayatana-appindicator 0.5) looks for the folder on this path with the loop
// condition `i < n_elements || path[i] == NULL`: when the folder is missing it
// reads on past the end of the array (a clang build with AddressSanitizer
// crashed there). With the folder already on the path, the loop stops at it.
// The library compares the strings as given, so the same text goes here.
void add_to_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(paths[i], folder.c_str()) == 0;
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const TraySettings& settings, const std::filesystem::path& folder,
                                           std::function<void(const std::string&)> on_item) {
  const RgbaImage& icon = settings.icon;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected(std::string("the tray image is not a whole RGBA picture"));
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->parts_ = std::make_unique<Parts>();
  Parts& parts = *tray->parts_;
  parts.on_item = std::move(on_item);

  // The indicator takes its picture from a file in a folder of its own.
  if (Status written = write_tray_picture(icon, folder / (settings.id + ".png")); !written) {
    return std::unexpected(written.error());
  }

  parts.menu = gtk_menu_new();
  for (const TrayMenuItem& item : settings.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    parts.ids.push_back(std::make_unique<std::string>(item.id));
    g_object_set_data(G_OBJECT(entry), "quarn-id", parts.ids.back().get());
    g_signal_connect(entry, "activate", as_callback([](GtkMenuItem* entry, gpointer data) {
                       auto* parts = static_cast<Tray::Parts*>(data);
                       auto* id = static_cast<std::string*>(g_object_get_data(G_OBJECT(entry), "quarn-id"));
                       if (id && parts->on_item) parts->on_item(*id);
                     }),
                     &parts);
    gtk_menu_shell_append(GTK_MENU_SHELL(parts.menu), entry);
  }
  gtk_widget_show_all(parts.menu);

  add_to_icon_search_path(folder);  // before the library's fallback can look for it; see above
  parts.indicator =
      app_indicator_new_with_path(settings.id.c_str(), settings.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  folder.c_str());
  if (!parts.indicator) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_title(parts.indicator, settings.tooltip.c_str());
  app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
  app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace quarn_desktop::host::gtk
