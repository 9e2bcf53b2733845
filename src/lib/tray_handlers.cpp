/*
 * Tray menu items, tray icon clicks and the capture shortcut each lead to show_main_window or to a
 * named event with a null payload; each looks up the window labelled "main" and leaves windows
 * alone when it is absent.
 */
#include "src/lib/tray_handlers.hpp"

#include "host/events.hpp"
#include "src/lib/quit.hpp"

namespace quarn_desktop::lib {

void show_main_window(host::App& app) {
  host::WindowPtr window = app.get_window(std::string(kMainWindowLabel));
  if (!window) return;
  (void)window->set_skip_taskbar(false);
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

host::Status emit_app_event(host::App& app, const std::string& event) {
  // A name failing the check is returned as error text and nothing is emitted.
  if (!host::is_valid_event_name(event)) {
    return std::unexpected("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`: " + event);
  }
  return app.emit(event, nullptr);
}

void on_tray_menu_event(host::App& app, const std::string& item_id) {
  // Any other item id is ignored.
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    quit_app(app);
  }
}

void on_tray_icon_event(host::App& app, const host::TrayIconEvent& event) {
  using Kind = host::TrayIconEvent::Kind;
  if (event.button != host::MouseButton::Left) return;
  if (event.kind == Kind::Click && event.state == host::ButtonState::Up) {
    host::WindowPtr window = app.get_window(std::string(kMainWindowLabel));
    if (!window) return;
    // If the visibility query fails, the window is shown anyway.
    auto visible = window->is_visible();
    if (visible && *visible) return;
    show_main_window(app);
  } else if (event.kind == Kind::DoubleClick) {
    show_main_window(app);
  }
}

void on_capture_hotkey(host::App& app, const host::ShortcutEvent& event) {
  // Any state other than Pressed counts as release; pressing does not restore the taskbar entry.
  if (event.state == host::ShortcutState::Pressed) {
    if (host::WindowPtr window = app.get_window(std::string(kMainWindowLabel))) {
      (void)window->show();
      (void)window->unminimize();
      (void)window->set_focus();
    }
    (void)emit_app_event(app, "capture_hotkey_pressed");
  } else {
    (void)emit_app_event(app, "capture_hotkey_released");
  }
}

}  // namespace quarn_desktop::lib
