/*
 * Fakes the host in memory: each request is appended to a log, under the app's single mutex, and
 * tests read it back. Named window failures or preset error strings make requests fail. Dialog,
 * picker and posted work waits in queues until the test drives it, while spawned tasks start at
 * once on threads of their own. Windows hold a reference to the app and remove themselves from its
 * list on close or destroy. Delayed work runs on a lazily started timer thread, which the
 * destructor stops before joining spawned tasks.
 */
#include "host/testing/fake_app.hpp"

#include <algorithm>

namespace quarn_desktop::host::testing {

FakeWindow::FakeWindow(FakeApp& app, std::string label, std::string url)
    : page(std::move(url)), app_(app), label_(std::move(label)) {}

// Logs "<label>.<name>" before checking failures, so a failed request still shows in the log.
// failing_ is matched against the whole name, which for navigate and the setters includes the
// argument, so those check their plain name separately.
Status FakeWindow::request(const std::string& name) const {
  app_.record(label_ + "." + name);
  if (failing_.count(name)) return std::unexpected(name + " failed");
  return {};
}

Result<std::string> FakeWindow::url() const {
  if (failing_.count("url")) return std::unexpected(std::string("url failed"));
  return page;
}
Status FakeWindow::navigate(const std::string& url) {
  auto r = request("navigate(" + url + ")");
  // The page changes only when neither the full-name failure nor the plain "navigate" failure is
  // set.
  if (r && !failing_.count("navigate")) page = url;
  // A plain "navigate" failure replaces r with its fixed message even when the logged request
  // succeeded.
  return failing_.count("navigate") ? Status(std::unexpected(std::string("navigate failed"))) : r;
}
Status FakeWindow::show() {
  auto r = request("show");
  // Here and in the setters below, observable state changes only when the request succeeded.
  if (r) visible = true;
  return r;
}
Status FakeWindow::hide() {
  auto r = request("hide");
  if (r) visible = false;
  return r;
}
Status FakeWindow::minimize() {
  auto r = request("minimize");
  if (r) minimized = true;
  return r;
}
Status FakeWindow::unminimize() {
  auto r = request("unminimize");
  if (r) minimized = false;
  return r;
}
Status FakeWindow::toggle_maximize() {
  auto r = request("toggle_maximize");
  if (r) maximized = !maximized;
  return r;
}
Status FakeWindow::set_focus() { return request("set_focus"); }
Status FakeWindow::set_skip_taskbar(bool skip) {
  auto r = request(std::string("set_skip_taskbar(") + (skip ? "true" : "false") + ")");
  // Checked after logging, as in navigate, so a call failed by the plain name is still recorded.
  if (failing_.count("set_skip_taskbar")) return std::unexpected(std::string("set_skip_taskbar failed"));
  if (r) skip_taskbar = skip;
  return r;
}
Result<bool> FakeWindow::is_visible() const {
  if (failing_.count("is_visible")) return std::unexpected(std::string("is_visible failed"));
  return visible;
}
Result<bool> FakeWindow::is_maximized() const { return maximized; }
Status FakeWindow::set_decorations(bool on) {
  auto r = request(std::string("set_decorations(") + (on ? "true" : "false") + ")");
  if (r) decorations = on;
  return r;
}
Status FakeWindow::set_shadow(bool on) {
  auto r = request(std::string("set_shadow(") + (on ? "true" : "false") + ")");
  if (r) shadow = on;
  return r;
}
Status FakeWindow::set_always_on_top(bool on) {
  auto r = request(std::string("set_always_on_top(") + (on ? "true" : "false") + ")");
  if (failing_.count("set_always_on_top")) return std::unexpected(std::string("set_always_on_top failed"));
  if (r) always_on_top = on;
  return r;
}
Status FakeWindow::set_inner_size(LogicalSize s) {
  auto r = request("set_inner_size");
  if (r) inner_size = s;
  return r;
}
Status FakeWindow::set_background_color(Color c) {
  auto r = request("set_background_color");
  if (r) background = c;
  return r;
}
Status FakeWindow::set_webview_background_color(Color c) {
  auto r = request("set_webview_background_color");
  if (r) webview_background = c;
  return r;
}
Result<PhysicalPosition> FakeWindow::outer_position() const {
  if (failing_.count("outer_position")) return std::unexpected(std::string("outer_position failed"));
  return position;
}
Result<PhysicalSize> FakeWindow::outer_size() const {
  if (failing_.count("outer_size")) return std::unexpected(std::string("outer_size failed"));
  return size;
}
Result<double> FakeWindow::scale_factor() const {
  if (failing_.count("scale_factor")) return std::unexpected(std::string("scale_factor failed"));
  return scale;
}
Status FakeWindow::start_dragging() { return request("start_dragging"); }
Status FakeWindow::close() {
  auto r = request("close");
  if (!r) return r;
  // Mirror the host: a close request goes through nobody here, so it closes.
  std::lock_guard lock(app_.mutex_);
  // The app's list drops its pointer, so get_window and windows() no longer find this label.
  std::erase_if(app_.windows_, [&](const auto& w) { return w.get() == this; });
  return r;
}
// Same removal as close; only the logged name differs.
Status FakeWindow::destroy() {
  auto r = request("destroy");
  if (!r) return r;
  std::lock_guard lock(app_.mutex_);
  std::erase_if(app_.windows_, [&](const auto& w) { return w.get() == this; });
  return r;
}

// Errors from reject are JSON strings and come back unquoted, e.g. "\"no answer\"" gives no
// answer. Any other error JSON, or text that fails to parse, is returned as is.
std::string Answer::error() const {
  if (ok) return {};
  auto v = Json::parse(json, nullptr, false);
  return v.is_string() ? v.get<std::string>() : json;
}

FakeApp::FakeApp() = default;

// Setting the flag under the lock and notifying wakes run_timers from either of its waits, so its
// loop exits.
FakeApp::~FakeApp() {
  {
    std::lock_guard lock(mutex_);
    stopping_timers_ = true;
    timers_changed_.notify_all();
  }
  // First the timers, which may start tasks; timers not yet due never fire.
  if (timer_thread_.joinable()) timer_thread_.join();
  // Tasks are joined last, once no timer can start more of them.
  join_tasks();
}

// The window keeps a reference to this app, so windows must not outlive it. It is built before
// taking the lock.
std::shared_ptr<FakeWindow> FakeApp::add_window(const std::string& label, const std::string& url) {
  auto w = std::make_shared<FakeWindow>(*this, label, url);
  std::lock_guard lock(mutex_);
  windows_.push_back(w);
  return w;
}

// Returns the first window with the label. Labels are not checked for uniqueness, so after a
// duplicate add the earlier window is the one found.
std::shared_ptr<FakeWindow> FakeApp::fake_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  for (auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

WindowPtr FakeApp::get_window(const std::string& label) { return fake_window(label); }

std::vector<WindowPtr> FakeApp::windows() {
  std::lock_guard lock(mutex_);
  // A snapshot copy: windows closed later stay in the returned vector.
  return {windows_.begin(), windows_.end()};
}

// Logs before create_error is checked, so a refused creation still appears in the log. On success,
// four flags are copied into the observable state and the whole settings are kept in w->settings.
Result<WindowPtr> FakeApp::create_window(const WindowSettings& settings) {
  record("create_window(" + settings.label + ")");
  if (create_error) return std::unexpected(*create_error);
  auto w = add_window(settings.label, settings.url);
  w->settings = settings;
  w->visible = settings.visible;
  w->always_on_top = settings.always_on_top;
  w->skip_taskbar = settings.skip_taskbar;
  w->decorations = settings.decorations;
  return WindowPtr(w);
}

// The event is recorded before emit_error is consulted and stored under the lock; wait_for_emits
// is woken after the lock is released.
Status FakeApp::emit(const std::string& event, const Json& payload) {
  record("emit:" + event);
  if (emit_error) return std::unexpected(*emit_error);
  {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(event, payload);
  }
  changed_.notify_all();
  return {};
}

// The dialog is only queued. Unlike pick_folder, no condition is notified, so tests poll
// pending_dialogs.
void FakeApp::show_message_dialog(MessageDialog dialog, std::function<void(std::optional<std::string>)> on_answer) {
  record("dialog:" + dialog.title);
  std::lock_guard lock(mutex_);
  dialogs_.emplace_back(std::move(dialog), std::move(on_answer));
}

void FakeApp::pick_folder(std::function<void(std::optional<std::string>)> on_answer) {
  record("pick_folder");
  {
    std::lock_guard lock(mutex_);
    pickers_.push_back(std::move(on_answer));
  }
  changed_.notify_all();
}

Status FakeApp::create_tray(const TraySettings& settings) {
  record("create_tray(" + settings.id + ")");
  if (tray_error) return std::unexpected(*tray_error);
  tray = settings;
  return {};
}

Status FakeApp::register_shortcut(const std::string& accelerator) {
  record("register_shortcut(" + accelerator + ")");
  if (shortcut_error) return std::unexpected(*shortcut_error);
  shortcuts.push_back(accelerator);
  return {};
}

Status FakeApp::open_url(const std::string& url) {
  record("open_url(" + url + ")");
  opened_urls.push_back(url);
  return {};
}

// Emplacing a function into a vector of threads constructs a std::thread, so the task starts
// running at once. join_tasks or the destructor joins it.
void FakeApp::spawn_task(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.emplace_back(std::move(task));
}

// Held until run_posted; nothing else runs it.
void FakeApp::post_to_main(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  posted_.push_back(std::move(work));
}

void FakeApp::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // timers_ is a multimap keyed by due time, so timers due at the same instant fire in insertion
  // order.
  timers_.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
  // Stopping, the timer thread is joined or being joined, and a new one
  // would be joined by nobody: this one never fires, like any not yet due.
  if (stopping_timers_) return;
  // The thread starts with the first timer. The notify lets a thread waiting until, say, now+500ms
  // re-check when a timer due at now+100ms becomes the earliest.
  if (!timer_thread_.joinable()) timer_thread_ = std::thread([this] { run_timers(); });
  timers_changed_.notify_all();
}

// Always looks at the earliest entry. Both waits loop back to re-check, so spurious wakeups and
// newly added earlier timers are handled alike.
void FakeApp::run_timers() {
  std::unique_lock lock(mutex_);
  while (!stopping_timers_) {
    if (timers_.empty()) {
      timers_changed_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (std::chrono::steady_clock::now() < first->first) {
      timers_changed_.wait_until(lock, first->first);
      continue;
    }
    auto work = std::move(first->second);
    timers_.erase(first);
    // The entry is erased before the lock is dropped, because the work may post more timers or
    // touch the app while it runs unlocked.
    lock.unlock();
    work();
    lock.lock();
  }
}

// Only records the code; nothing is stopped.
Status FakeApp::exit(int code) {
  record("exit(" + std::to_string(code) + ")");
  if (exit_error) return std::unexpected(*exit_error);
  exit_code = code;
  return {};
}

Answer FakeApp::invoke(const std::function<bool(App&, Invoke&)>& handler, const std::string& command,
                       const InvokeBody& body, const std::string& window_label, std::chrono::milliseconds wait) {
  // Shared with the responder's sink, so an answer arriving from a task after the wait times out
  // still writes to live memory.
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<bool, std::string>> value;
  };
  auto slot = std::make_shared<Slot>();
  Invoke call;
  call.command = command;
  call.body = body;
  call.window = get_window(window_label);
  // An unknown label gets a window that is not added to windows_, so the handler still has a
  // calling window.
  if (!call.window) call.window = std::make_shared<FakeWindow>(*this, window_label, "");
  call.responder = Responder([slot](bool ok, std::string json) {
    std::lock_guard lock(slot->m);
    slot->value.emplace(ok, std::move(json));
    slot->cv.notify_all();
  });
  Answer answer;
  // The handler may answer at once, or move the responder into a task that answers later.
  answer.taken = handler(*this, call);
  // If the handler already answered, the done flag makes the reject below a no-op. If it moved the
  // responder away, the reject reaches nothing.
  if (!answer.taken) {
    // The host's own answer for a name the handler does not know.
    call.responder.reject("Command " + command + " not found");
  }
  { Invoke dropped = std::move(call); }  // a call left unanswered answers when it is dropped
  std::unique_lock lock(slot->m);
  // A handler that answered synchronously has already filled the slot, so this returns without
  // blocking.
  slot->cv.wait_for(lock, wait, [&] { return slot->value.has_value(); });
  if (slot->value) {
    answer.ok = slot->value->first;
    answer.json = slot->value->second;
  } else {
    // A JSON string, so error() on a timed-out answer reads no answer; ok stays false.
    answer.json = "\"no answer\"";
  }
  return answer;
}

std::vector<std::string> FakeApp::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeApp::record(const std::string& entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(entry);
}

std::vector<std::pair<std::string, Json>> FakeApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

// Counts every matching event ever emitted, not only those since the call: asking for 2 after two
// earlier emits returns true at once.
bool FakeApp::wait_for_emits(const std::string& event, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(emitted_.begin(), emitted_.end(),
                                                  [&](const auto& e) { return e.first == event; })) >= count;
  });
}

std::size_t FakeApp::pending_dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_.size();
}

// at throws std::out_of_range for an index past the pending dialogs.
MessageDialog FakeApp::dialog(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return dialogs_.at(index).first;
}

// The callback is taken out and the entry erased under the lock, so the callback may queue another
// dialog without deadlocking. Later dialogs shift down one index.
void FakeApp::answer_dialog(std::size_t index, std::optional<std::string> button) {
  std::function<void(std::optional<std::string>)> cb;
  {
    std::lock_guard lock(mutex_);
    cb = std::move(dialogs_.at(index).second);
    dialogs_.erase(dialogs_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // Dialog answers come on a thread of their own.
  std::thread([cb = std::move(cb), button] { cb(button); }).join();
}

// The callback is moved into a local and destroyed at scope end without being called, releasing
// whatever it captured.
void FakeApp::drop_dialog(std::size_t index) {
  std::function<void(std::optional<std::string>)> cb;
  {
    std::lock_guard lock(mutex_);
    cb = std::move(dialogs_.at(index).second);
    dialogs_.erase(dialogs_.begin() + static_cast<std::ptrdiff_t>(index));
  }
}

std::size_t FakeApp::pending_pickers() const {
  std::lock_guard lock(mutex_);
  return pickers_.size();
}

bool FakeApp::wait_for_picker(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !pickers_.empty(); });
}

// Answers the oldest pending picker. At least one must be pending, since front() is read
// unchecked; wait_for_picker gives that.
void FakeApp::answer_picker(std::optional<std::string> folder) {
  std::function<void(std::optional<std::string>)> cb;
  {
    std::lock_guard lock(mutex_);
    cb = std::move(pickers_.front());
    pickers_.pop_front();
  }
  std::thread([cb = std::move(cb), folder] { cb(folder); }).join();
}

// Same precondition as answer_picker. The oldest callback is discarded uncalled, with its captures
// released.
void FakeApp::drop_picker() {
  std::function<void(std::optional<std::string>)> cb;
  {
    std::lock_guard lock(mutex_);
    cb = std::move(pickers_.front());
    pickers_.pop_front();
  }
}

// The lock is released around each item, so work may post more. Those items run in the same call,
// and the loop ends only when the queue is empty.
void FakeApp::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

void FakeApp::join_tasks() {
  // A task may start further tasks while it is joined.
  for (;;) {
    std::vector<std::thread> tasks;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return;
      // Swapping out the current batch lets a task being joined call spawn_task without waiting.
      // The outer loop then joins that new batch.
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace quarn_desktop::host::testing
