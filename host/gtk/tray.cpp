#include "host/gtk/tray.hpp"
#include "host/gtk/signals.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

namespace quarn_desktop::host::gtk {

struct Tray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::string folder;
  std::function<void(const std::string&)> on_item;
  std::vector<std::unique_ptr<std::string>> ids;
};

Tray::~Tray() {
  if (!parts_) return;
  if (parts_->indicator) g_object_unref(parts_->indicator);
  if (!parts_->folder.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(parts_->folder, ignored);
  }
}

Result<std::unique_ptr<Tray>> Tray::create(const TraySettings& settings,
                                           std::function<void(const std::string&)> on_item) {
  const RgbaImage& icon = settings.icon;
  if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != std::size_t{icon.width} * icon.height * 4) {
    return std::unexpected(std::string("the tray image is not a whole RGBA picture"));
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->parts_ = std::make_unique<Parts>();
  Parts& parts = *tray->parts_;
  parts.on_item = std::move(on_item);

  // The indicator takes its picture from a file: write the pixels as PNG into
  // a private folder of our own.
  GError* error = nullptr;
  char* folder = g_dir_make_tmp("quarn-tray-XXXXXX", &error);
  if (!folder) {
    std::string text = error->message;
    g_clear_error(&error);
    return std::unexpected("cannot create the tray image: " + text);
  }
  parts.folder = folder;
  g_free(folder);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  std::string file = parts.folder + "/" + settings.id + ".png";
  gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return std::unexpected("cannot create the tray image: " + text);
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

  parts.indicator =
      app_indicator_new_with_path(settings.id.c_str(), settings.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  parts.folder.c_str());
  if (!parts.indicator) return std::unexpected(std::string("cannot create the tray icon"));
  app_indicator_set_title(parts.indicator, settings.tooltip.c_str());
  app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
  app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

}  // namespace quarn_desktop::host::gtk
