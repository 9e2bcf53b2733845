#pragma once
// The application handle: what the shell, the vault and the runner ask of the
// web-view host. The real host lives in host/gtk; tests use host/testing.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "host/invoke.hpp"
#include "host/types.hpp"
#include "host/window.hpp"

namespace quarn_desktop::context {
struct AppContext;
}

namespace quarn_desktop::host {

class App;

// Handlers the program installs before the event loop starts. Each runs on the
// main thread unless its comment says otherwise.
struct Handlers {
  // Once, after the configured windows exist. An error ends start-up (101).
  std::function<Status(App&)> setup;
  // Every event of every window; a close request may be vetoed.
  std::function<void(App&, Window&, WindowEvent&)> on_window_event;
  // Every admitted application command. False: the host answers
  // "Command {} not found".
  std::function<bool(App&, Invoke&)> on_invoke;
  // A registered shortcut; a release may arrive on another thread.
  std::function<void(App&, const ShortcutEvent&)> on_shortcut;
  std::function<void(App&, const std::string& item_id)> on_tray_menu;
  std::function<void(App&, const TrayIconEvent&)> on_tray_icon;
};

class App {
 public:
  virtual ~App() = default;

  // Web-view windows by label; nullptr when absent.
  virtual WindowPtr get_window(const std::string& label) = 0;
  virtual std::vector<WindowPtr> windows() = 0;
  virtual Result<WindowPtr> create_window(const WindowSettings& settings) = 0;

  // Sends an event to every listening page. Any thread.
  virtual Status emit(const std::string& event, const Json& payload) = 0;

  // Shows a message dialog without blocking; `on_answer` runs on a thread of
  // its own with the pressed button's label, or none when dismissed. If the
  // host cannot show it, the callback is destroyed without being called.
  virtual void show_message_dialog(MessageDialog dialog,
                                   std::function<void(std::optional<std::string>)> on_answer) = 0;
  // Shows the folder picker; `on_answer` runs on a thread of its own with the
  // chosen folder or none when cancelled. If the host cannot show it, the
  // callback is destroyed without being called.
  virtual void pick_folder(std::function<void(std::optional<std::string>)> on_answer) = 0;

  virtual Status create_tray(const TraySettings& settings) = 0;
  // Registers a global shortcut such as "Ctrl+Shift+Space".
  virtual Status register_shortcut(const std::string& accelerator) = 0;
  // Opens an address with the system's default handler.
  virtual Status open_url(const std::string& url) = 0;

  // Runs `task` on the host's task threads.
  virtual void spawn_task(std::function<void()> task) = 0;
  // Runs `work` on the main loop. Any thread.
  virtual void post_to_main(std::function<void()> work) = 0;
  // Runs `work` on the main loop once `delay` has passed. Any thread; needs
  // no thread of its own.
  virtual void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Ends the event loop with `code`. Fails when the loop is already gone.
  virtual Status exit(int code) = 0;

  // The per-user configuration folder of this application
  // (<config base>/<identifier>); none when it cannot be formed.
  virtual std::optional<std::filesystem::path> config_dir() = 0;
  // The application's default window icon, when it has one.
  virtual const RgbaImage* default_window_icon() = 0;

  // Managed state: one shared value per type for the life of the program.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    states_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> try_state() {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace quarn_desktop::host
