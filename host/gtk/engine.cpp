#include "host/gtk/engine.hpp"

#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>

namespace quarn_desktop::host::gtk {

WebsiteDataFolders website_data_folders(const std::filesystem::path& user_data_dir,
                                        const std::filesystem::path& user_cache_dir, const std::string& app_id) {
  WebsiteDataFolders folders{user_data_dir / app_id, user_cache_dir / app_id, {}};
  folders.cookies = folders.data / "cookies.sqlite";
  return folders;
}

WebKitWebContext* new_persistent_web_context(const WebsiteDataFolders& folders) {
  // SQLite does not create the cookie file's folder, and WebKit may open the
  // cookie file before it has made the folder for anything else.
  g_mkdir_with_parents(folders.data.c_str(), 0700);
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                      folders.cache.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               folders.cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return context;
}

bool gl_is_software_only(const std::filesystem::path& dri_dir, const char* libgl_always_software) {
  if (libgl_always_software && *libgl_always_software && std::strcmp(libgl_always_software, "0") != 0) return true;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dri_dir, error)) {
    if (entry.path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

void apply_acceleration_policy(WebKitSettings* settings) {
  static const bool software = gl_is_software_only("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (software) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace quarn_desktop::host::gtk
