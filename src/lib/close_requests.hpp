#pragma once
// What closing the main window does: hide to the tray, let it close, or ask
// (the page's own close UI, else a native dialog), and the page's answer.
#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/app.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::lib {

// The native close dialog is showing: one at a time.
inline std::atomic<bool> CLOSE_DIALOG_OPEN{false};
// The page asks the close question itself. Set once, never cleared.
inline std::atomic<bool> CLOSE_UI_READY{false};

inline constexpr std::string_view kCloseChoiceNeededEvent = "close_choice_needed";

// The buttons of the close dialog, in order.
inline constexpr std::string_view kStayInTrayButton = "Stay in the tray";
inline constexpr std::string_view kCloseQuarnButton = "Close Quarn";
inline constexpr std::string_view kKeepWindowButton = "Keep the window";

enum class CloseAction { Tray, Quit, Stay };

inline constexpr std::array<std::string_view, 3> kCloseActionNames{"tray", "quit", "stay"};

// "tray", or {"tray": null}. Errors are the JSON reader's detail.
std::expected<CloseAction, std::string> read_close_action(const support::Json& value);

host::MessageDialog build_close_dialog();

// The host's window-event handler. Only a close request of `main` outside
// quitting is acted on; everything else is left to the host.
void on_window_event(host::App& app, host::Window& window, host::WindowEvent& event);

// The close dialog's answer (the pressed button's label, none when dismissed),
// on the dialog facility's thread.
void on_close_dialog_answer(host::App& app, const host::WindowPtr& window, const std::optional<std::string>& answer);

// Off the taskbar, then hidden; errors are dropped.
void hide_to_tray(host::Window& window);

// Quits after `delay` on a detached thread of its own. When no thread can be
// started the quit is posted to the main loop instead, so it still happens
// after the page's answer.
void quit_after_delay(host::App& app, std::chrono::milliseconds delay = std::chrono::milliseconds(40));

// Command close_decide: remembers tray/quit when asked (a failure to save is
// the answer and nothing else happens), then hides the calling window, quits
// after a short delay, or does nothing.
std::expected<void, std::string> run_close_decide(host::App& app, const host::WindowPtr& caller, CloseAction action,
                                                  bool remember);

// Command close_ui_ready.
void run_close_ui_ready();

}  // namespace quarn_desktop::lib
