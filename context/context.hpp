#pragma once
// The built-in application context handed to the web-view host at start-up:
// identity, the configured window `main`, the front end's addresses, icons and
// the command authority. Built once from constants and the two addresses set
// when the program is built.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/authority.hpp"
#include "context/semver.hpp"
#include "host/types.hpp"
#include "src/support/url.hpp"

namespace quarn_desktop::context {

// The configured window. Settings the host would otherwise default and that
// nothing here changes (x/y, user agent, zoom keys, ...) are left out.
struct WindowConfig {
  std::string label;
  std::string url;  // full address: the front-end base resolved with the app path
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool create = true;  // the host opens it when its loop becomes ready
  bool center = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = true, shadow = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool skip_taskbar = false, always_on_top = false;
  bool fullscreen = false, maximized = false, transparent = false;
  bool hidden_title = false;
  bool drag_drop_enabled = true;
  std::optional<bool> devtools;
  std::string theme;            // "light" or "dark"; empty: the system's
  std::string title_bar_style;  // "visible", "transparent" or "overlay"
  host::Color background_color{255, 255, 255, 255};
};

struct ShellConfig {
  std::string product_name, app_version, app_identifier;
  std::vector<WindowConfig> windows;
  support::Url dev_url;
  support::Url frontend_url;  // the front-end base address; its origin is local
  std::vector<std::string> bundle_icons;
  bool freeze_prototype = false;
};

struct PackageInfo {
  std::string app_name;
  SemVer version;
  std::string_view authors, description, package_name;
};

// The program's embedded files. It carries none: every page comes from the
// front end's address.
struct EmbeddedAssets {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
  const std::vector<std::uint8_t>* find(std::string_view path) const {
    const auto it = files.find(path);
    return it == files.end() ? nullptr : &it->second;
  }
};

struct AppContext {
  ShellConfig config;
  EmbeddedAssets assets;
  host::RgbaImage default_window_icon;
  PackageInfo package_info;
  CommandAuthority authority;
  // The host's page interface is injected by the GTK host itself; the context
  // carries no scripts.
  std::vector<std::string_view> global_api_scripts;
};

// The two addresses the program was built with (QUARN_FRONTEND_URL,
// QUARN_DEV_URL).
std::string_view frontend_url_text();
std::string_view dev_url_text();

std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets);

// The same with the addresses given; a text that does not parse fails the build.
std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets, std::string_view frontend_url,
                                                         std::string_view dev_url);

// Origin of a calling page: local when its scheme, host and port equal the
// front-end base address's; otherwise remote with the text as given.
CallerOrigin classify_origin(const ShellConfig& config, std::string_view page_origin_or_url);

}  // namespace quarn_desktop::context
