#pragma once
// The web engine's process-wide choices: where the pages' data lives and
// whether the views composite on the GPU.
#include <filesystem>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitSettings WebKitSettings;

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

// True when the machine can only render GL in software: no DRI render node,
// or Mesa told to stay in software. Compositing then costs start-up time and
// gains nothing.
bool gl_is_software_only(const std::filesystem::path& dri_dir, const char* libgl_always_software);

// The policy for this machine: never composite on software GL, the engine's
// default otherwise.
void apply_acceleration_policy(WebKitSettings* settings);

}  // namespace quarn_desktop::host::gtk
