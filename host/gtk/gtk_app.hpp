#pragma once
// The GTK/WebKitGTK application: windows with a web view each, the page
// channel, events to pages and the desktop facilities.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/app_config.hpp"

namespace quarn_desktop::host::gtk {

class GtkApp;
class Tray;
class GlobalShortcuts;

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp& app, const WindowSettings& settings);
  ~GtkWindowImpl() override;

  // Builds the widgets; main thread only.
  Status build(const WindowSettings& settings);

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

  // Main thread only.
  WebKitWebView* view() const { return view_; }
  bool listens(const std::string& event) const;
  void add_listener(const std::string& event, std::int64_t id);
  void remove_listener(const std::string& event, std::int64_t id);
  void deliver_event(const std::string& event, const std::string& payload_json);

 private:
  friend class GtkApp;
  // Queues a request for the main loop; fails once the window is gone.
  Status request(std::function<void(GtkWindowImpl&)> work);
  void forget_widgets();
  void apply_background(Color color);

  GtkApp& app_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  std::atomic<bool> gone_{false};
  std::atomic<bool> visible_{false};
  std::atomic<bool> maximized_{false};
  std::atomic<bool> minimized_{false};
  mutable std::mutex mutex_;
  std::string uri_;
  PhysicalPosition position_{};
  PhysicalSize size_{};
  double scale_ = 1.0;
  std::map<std::string, std::set<std::int64_t>> listeners_;  // main thread only
};

class GtkApp : public App {
 public:
  GtkApp();
  ~GtkApp() override;

  void configure(AppConfig config, Handlers handlers);
  int run_loop();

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
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) override;
  Status exit(int code) override;
  std::optional<std::filesystem::path> config_dir() override;
  const RgbaImage* default_window_icon() override;

  // Main thread: a page call arrived from `window`'s web view.
  void handle_page_message(GtkWindowImpl& window, const std::string& message, Responder responder);
  // Main thread: window lifecycle, from the window's signals.
  bool window_close_requested(GtkWindowImpl& window);
  void window_destroyed(GtkWindowImpl& window);
  void window_event(GtkWindowImpl& window, WindowEvent::Kind kind);

  const Handlers& handlers() const { return handlers_; }
  // Main thread: the one website-data store that every window's view shares.
  WebKitWebContext* web_context();

 private:
  Result<WindowPtr> create_window_on_main(const WindowSettings& settings);
  void host_command(GtkWindowImpl& window, const std::string& command, const std::string& args_text,
                    Responder responder);
  void start();

  AppConfig config_;
  Handlers handlers_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> running_{false};
  std::atomic<int> exit_code_{0};
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;  // creation order
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<GlobalShortcuts> shortcuts_;
  WebKitWebContext* web_context_ = nullptr;
};

}  // namespace quarn_desktop::host::gtk
