#pragma once
// What the tray icon, its menu and the capture shortcut do. None of these
// answers anything: failures of window requests and events are dropped.
#include <string>
#include <string_view>

#include "host/app.hpp"

namespace quarn_desktop::lib {

inline constexpr std::string_view kMainWindowLabel = "main";

// Back onto the taskbar, unminimized, shown, in front with the focus.
void show_main_window(host::App& app);
// Sends `event` with a null payload to every listener.
host::Status emit_app_event(host::App& app, const std::string& event);

void on_tray_menu_event(host::App& app, const std::string& item_id);
void on_tray_icon_event(host::App& app, const host::TrayIconEvent& event);
void on_capture_hotkey(host::App& app, const host::ShortcutEvent& event);

}  // namespace quarn_desktop::lib
