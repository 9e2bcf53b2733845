#pragma once
// Small frameless windows over the main window, showing the site's pages under
// "/overlay/". The host's window list is their only state: nothing is kept here.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::lib {

struct OverlayOpen {
  std::string label;
  std::string path;  // "/overlay/...", with an optional query after the first '?'
  double width = 0;
  double height = 0;
  std::optional<double> x;
  std::optional<double> y;
  bool always_on_top = false;
};

inline constexpr std::string_view kNotOurWindow = "that window is not one of ours";
inline constexpr std::string_view kMainWindowNotOpen = "the main window is not open";

inline constexpr host::Color kOverlayBackground{11, 11, 12, 255};
inline constexpr double kOverlayRightInset = 24;
inline constexpr double kOverlayTopOffset = 72;
inline constexpr double kOverlayMinCoordinate = 8;

// From an object (exact keys) or an array of its seven fields in order.
std::expected<OverlayOpen, std::string> read_overlay_open(const support::Json& value);

// The address `path` names on the site `main_page` belongs to: scheme, user,
// host and port kept; path, query and fragment replaced. "that window is not
// one of ours" when the resolved path is not under "/overlay/".
std::expected<std::string, std::string> overlay_address(std::string_view main_page, std::string_view path);

// Top-left corner of a new overlay `width` wide: 24 inside the main window's
// right edge, 72 below its top, never below 8. None when the main window's
// geometry cannot be read.
std::optional<host::LogicalPosition> derived_overlay_position(const host::Window& main, double width);

host::WindowSettings overlay_window_settings(const OverlayOpen& spec, std::string url);

// Size, background, always-on-top, unminimize, show; each failure is ignored.
// Never asks for the keyboard focus.
void apply_overlay_state(host::Window& window, const OverlayOpen& spec);

// The commands' bodies: success, or the error text the page sees.
std::expected<void, std::string> run_overlay_open(host::App& app, const OverlayOpen& spec);
std::expected<void, std::string> run_overlay_close(host::App& app, const std::string& label);
std::expected<void, std::string> run_overlay_hide(host::App& app, const std::string& label);
std::expected<void, std::string> run_overlay_show(host::App& app, const std::string& label);
std::expected<void, std::string> run_overlay_set_pinned(host::App& app, const std::string& label, bool pinned);

}  // namespace quarn_desktop::lib
