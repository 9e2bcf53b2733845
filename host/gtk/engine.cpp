#include "host/gtk/engine.hpp"

#include <glib/gstdio.h>
#include <webkit2/webkit2.h>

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

}  // namespace quarn_desktop::host::gtk
