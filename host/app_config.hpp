#pragma once
// What the host builds the application from: the program's identity, the
// windows it opens at start and the admission check every page call passes.
// Start-up fills it from the application context, so the host itself never
// reads the context's records.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/types.hpp"

namespace quarn_desktop::host {

// Who made a page call: the calling window (and its web view, the same label
// here) and the full address of the calling frame's document.
struct Caller {
  std::string_view command;
  std::string_view window_label;
  std::string_view webview_label;
  std::string_view page_url;
};

struct AppConfig {
  std::string product_name;
  std::string app_identifier;  // names the per-user configuration folder
  std::vector<WindowSettings> windows;  // created when the loop becomes ready
  std::optional<RgbaImage> default_window_icon;
  // Success admits the call; the error is the refusal sent to the page.
  std::function<Status(const Caller&)> admit;
  // True when the opener may hand this address, as the page wrote it, to the
  // system; without it the opener opens nothing.
  std::function<bool(std::string_view url)> open_url_allowed;
};

}  // namespace quarn_desktop::host
