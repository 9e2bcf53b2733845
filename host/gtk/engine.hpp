#pragma once
// Where the web engine keeps the pages' data.
#include <filesystem>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;

namespace quarn_desktop::host::gtk {

// The folders of one application's website data: cookies, local storage and
// the rest under the data folder, the HTTP cache under the cache folder.
struct WebsiteDataFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  std::filesystem::path cookies;  // the SQLite cookie file, inside `data`
};

// Named after the application id rather than the executable, so a renamed or
// linked executable finds the same sign-in.
WebsiteDataFolders website_data_folders(const std::filesystem::path& user_data_dir,
                                        const std::filesystem::path& user_cache_dir, const std::string& app_id);

// Main thread. A context whose website data persists in `folders`, cookies
// included (WebKit keeps them in memory unless told where to store them).
// The caller owns the reference.
WebKitWebContext* new_persistent_web_context(const WebsiteDataFolders& folders);

}  // namespace quarn_desktop::host::gtk
