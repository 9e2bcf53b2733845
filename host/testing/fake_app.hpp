#pragma once
// An in-memory host for unit tests: records every request, lets a test answer
// dialogs and the folder picker, and injects failures.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/app.hpp"

namespace quarn_desktop::host::testing {

class FakeApp;

class FakeWindow : public Window {
 public:
  FakeWindow(FakeApp& app, std::string label, std::string url);

  std::string label() const override { return label_; }
  Result<std::string> url() const override;
  Status navigate(const std::string& url) override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status toggle_maximize() override;
  Status set_focus() override;
  Status set_skip_taskbar(bool skip) override;
  Result<bool> is_visible() const override;
  Result<bool> is_maximized() const override;
  Status set_decorations(bool on) override;
  Status set_shadow(bool on) override;
  Status set_always_on_top(bool on) override;
  Status set_inner_size(LogicalSize size) override;
  Status set_background_color(Color color) override;
  Status set_webview_background_color(Color color) override;
  Result<PhysicalPosition> outer_position() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<double> scale_factor() const override;
  Status start_dragging() override;
  Status close() override;
  Status destroy() override;

  // Requests whose name is in here fail with "<name> failed".
  void fail(const std::string& request) { failing_.insert(request); }

  // Observable state, as the requests left it.
  bool visible = true;
  bool minimized = false;
  bool maximized = false;
  bool skip_taskbar = false;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  std::optional<LogicalSize> inner_size;
  std::optional<Color> background;
  std::optional<Color> webview_background;
  PhysicalPosition position{0, 0};
  PhysicalSize size{1280, 840};
  double scale = 1.0;
  std::string page;
  WindowSettings settings;  // what it was created with, for created windows

 private:
  Status request(const std::string& name) const;
  FakeApp& app_;
  std::string label_;
  std::set<std::string> failing_;
};

struct Answer {
  bool taken = false;  // the handler took the call
  bool ok = false;
  std::string json;    // success value or error value, as JSON text
  // The error value as a plain string (empty when ok).
  std::string error() const;
};

class FakeApp : public App {
 public:
  FakeApp();
  ~FakeApp() override;

  std::shared_ptr<FakeWindow> add_window(const std::string& label, const std::string& url = "https://app.quarn.example/login");
  std::shared_ptr<FakeWindow> fake_window(const std::string& label);

  WindowPtr get_window(const std::string& label) override;
  std::vector<WindowPtr> windows() override;
  Result<WindowPtr> create_window(const WindowSettings& settings) override;
  Status emit(const std::string& event, const Json& payload) override;
  void show_message_dialog(MessageDialog dialog, std::function<void(std::optional<std::string>)> on_answer) override;
  void pick_folder(std::function<void(std::optional<std::string>)> on_answer) override;
  Status create_tray(const TraySettings& settings) override;
  Status register_shortcut(const std::string& accelerator) override;
  Status open_url(const std::string& url) override;
  void spawn_task(std::function<void()> task) override;
  void post_to_main(std::function<void()> work) override;
  // Timers fire on a thread of the fake's own, in their order, until the
  // fake is destroyed; one armed while it is destroyed never fires. Work
  // posted without a delay waits for run_posted().
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  Status exit(int code) override;
  std::optional<std::filesystem::path> config_dir() override { return config_dir_; }
  const RgbaImage* default_window_icon() override { return icon_ ? &*icon_ : nullptr; }

  // Runs `handler` with a call as the page would make it and waits for the
  // answer (tasks the call spawned included, up to `wait`: by default a
  // minute, which only a hang takes).
  Answer invoke(const std::function<bool(App&, Invoke&)>& handler, const std::string& command,
                const InvokeBody& body = std::string("{}"), const std::string& window_label = "main",
                std::chrono::milliseconds wait = std::chrono::minutes(1));

  // --- what happened, in order ("main.show", "emit:vault:changed", ...)
  std::vector<std::string> log() const;
  void record(const std::string& entry);
  std::vector<std::pair<std::string, Json>> emitted() const;
  // Waits until `count` events named `event` were emitted, up to `timeout`.
  bool wait_for_emits(const std::string& event, std::size_t count, std::chrono::milliseconds timeout);

  // --- dialogs and picker
  std::size_t pending_dialogs() const;
  MessageDialog dialog(std::size_t index) const;
  void answer_dialog(std::size_t index, std::optional<std::string> button);
  // As a host that cannot show the dialog: the callback goes without a call.
  void drop_dialog(std::size_t index);
  std::size_t pending_pickers() const;
  bool wait_for_picker(std::chrono::milliseconds timeout);
  void answer_picker(std::optional<std::string> folder);
  void drop_picker();

  // --- other facilities
  std::optional<TraySettings> tray;
  std::vector<std::string> shortcuts;
  std::vector<std::string> opened_urls;
  std::optional<int> exit_code;
  std::optional<std::string> tray_error, shortcut_error, emit_error, exit_error, create_error;
  std::optional<std::filesystem::path> config_dir_;
  std::optional<RgbaImage> icon_;

  void run_posted();  // runs work posted to the main loop
  void join_tasks();

 private:
  friend class FakeWindow;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::string> log_;
  std::vector<std::pair<std::string, Json>> emitted_;
  std::vector<std::pair<MessageDialog, std::function<void(std::optional<std::string>)>>> dialogs_;
  std::deque<std::function<void(std::optional<std::string>)>> pickers_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::thread> tasks_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  std::condition_variable timers_changed_;
  bool stopping_timers_ = false;
  std::thread timer_thread_;
  void run_timers();
};

}  // namespace quarn_desktop::host::testing
