/*
 * Decides what a close request on the main window does, reading the remembered choice afresh on
 * every request: hide to the tray, let the window close, or ask. Asking goes to the page once
 * CLOSE_UI_READY is set, otherwise to a native dialog. CLOSE_DIALOG_OPEN allows one dialog at a
 * time and is cleared by the dialog's answer, or by DialogAnswer's destructor when no answer ever
 * comes. The page's answer arrives through run_close_decide.
 */
#include "src/lib/close_requests.hpp"

#include <memory>
#include <system_error>
#include <thread>

#include "src/lib/close_choice.hpp"
#include "src/lib/quit.hpp"
#include "src/lib/tray_handlers.hpp"

namespace quarn_desktop::lib {
namespace {

// Owned by the dialog's answer callback. The host destroys the callback
// without calling it when it cannot show the dialog; the flag must not stay
// set then, or every later close under "ask" would be vetoed with nothing shown.
class DialogAnswer {
 public:
  DialogAnswer(host::App& app, host::WindowPtr window) : app_(app), window_(std::move(window)) {}
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  ~DialogAnswer() {
    if (!answered_) CLOSE_DIALOG_OPEN.store(false);
  }

  void operator()(const std::optional<std::string>& answer) {
    answered_ = true;
    on_close_dialog_answer(app_, window_, answer);
  }

 private:
  host::App& app_;
  host::WindowPtr window_;
  bool answered_ = false;
};

}  // namespace

std::expected<CloseAction, std::string> read_close_action(const support::Json& value) {
  auto index = support::read_choice(value, "CloseAction", kCloseActionNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<CloseAction>(*index);
}

host::MessageDialog build_close_dialog() {
  host::MessageDialog dialog;
  dialog.message = "The window closes. Quarn can stay in the tray, or stop.";
  dialog.title = "Put Quarn away";
  dialog.kind = host::MessageKind::Info;
  dialog.buttons = {std::string(kStayInTrayButton), std::string(kCloseQuarnButton), std::string(kKeepWindowButton)};
  return dialog;
}

void on_window_event(host::App& app, host::Window& window, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::CloseRequested) return;
  // While quitting, close requests pass through without a veto or a prompt, so the quit is not
  // blocked.
  if (window.label() != kMainWindowLabel || QUITTING.load()) return;

  switch (load_close_choice(app)) {
    case CloseChoice::Tray:
      event.veto = true;
      hide_to_tray(window);
      return;
    case CloseChoice::Quit:
      // The window closes; the process ends with its last window.
      return;
    case CloseChoice::Ask:
      break;
  }
  // Under Ask the window stays until an answer arrives.
  event.veto = true;
  if (CLOSE_UI_READY.load()) {
    (void)app.emit(std::string(kCloseChoiceNeededEvent), nullptr);
    return;
  }
  // When a dialog is already showing, this request is still vetoed but shows nothing new.
  if (CLOSE_DIALOG_OPEN.exchange(true)) return;
  // The shared pointer lets the copied callback own a single DialogAnswer, and the looked-up
  // WindowPtr keeps the window reachable after this event returns.
  auto answer = std::make_shared<DialogAnswer>(app, app.get_window(window.label()));
  app.show_message_dialog(build_close_dialog(),
                          [answer](std::optional<std::string> pressed) { (*answer)(pressed); });
}

void on_close_dialog_answer(host::App& app, const host::WindowPtr& window, const std::optional<std::string>& answer) {
  // Cleared first, so even a dismissed dialog lets the next close ask again.
  CLOSE_DIALOG_OPEN.store(false);
  // A dismissal or "Keep the window" leaves the vetoed window open.
  if (!answer) return;
  if (*answer == kStayInTrayButton) {
    if (window) hide_to_tray(*window);
  } else if (*answer == kCloseQuarnButton) {
    quit_app(app);
  }
}

void hide_to_tray(host::Window& window) {
  (void)window.set_skip_taskbar(true);
  (void)window.hide();
}

void quit_after_delay(host::App& app, std::chrono::milliseconds delay) {
  try {
    // The detached thread holds `app` by reference, so the app must outlive the delay.
    std::thread([&app, delay] {
      std::this_thread::sleep_for(delay);
      quit_app(app);
    }).detach();
  } catch (const std::system_error&) {
    app.post_to_main([&app] { quit_app(app); });
  }
}

std::expected<void, std::string> run_close_decide(host::App& app, const host::WindowPtr& caller, CloseAction action,
                                                  bool remember) {
  // Stay is never saved, and a failed save returns before any action runs.
  if (remember && action != CloseAction::Stay) {
    auto saved = save_close_choice(app, action == CloseAction::Tray ? CloseChoice::Tray : CloseChoice::Quit);
    if (!saved) return saved;
  }
  switch (action) {
    case CloseAction::Tray:
      // With no calling window, the tray action does nothing.
      if (caller) hide_to_tray(*caller);
      break;
    case CloseAction::Quit:
      quit_after_delay(app);
      break;
    case CloseAction::Stay:
      break;
  }
  return {};
}

void run_close_ui_ready() { CLOSE_UI_READY.store(true); }

}  // namespace quarn_desktop::lib
