/*
 * Hosts the program's WebKitGTK windows on a GLib main loop and connects their pages to the
 * program. GtkApp keeps the list of GtkWindowImpl objects under windows_mutex_, owns the shared
 * web context and dispatches page calls. Each GtkWindowImpl builds its GTK window and web view and
 * caches the URI, frame, scale and state flags so other threads can read them. Its changing
 * methods only queue work on the main loop through post. A page message goes to
 * handle_page_message, which checks the frame and admit before passing it to host_command or the
 * program's on_invoke, and the reply is sent back on the main thread. The GtkApp constructor
 * records the main thread, so it must run on the thread that later calls run_loop.
 */
#include "host/gtk/gtk_app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "host/events.hpp"
#include "host/page_call.hpp"
#include "host/page_json.hpp"
#include "host/gtk/engine.hpp"
#include "host/gtk/global_shortcuts.hpp"
#include "host/gtk/main_loop.hpp"
#include "host/gtk/page_scripts.hpp"
#include "host/gtk/signals.hpp"
#include "host/gtk/tray.hpp"
#include "host/gtk/x11_theme.hpp"
#include "src/support/url.hpp"
#include "src/support/files.hpp"

namespace quarn_desktop::host::gtk {

namespace {

std::thread::id g_main_thread;

// Runs the posted function once and returns G_SOURCE_REMOVE so the source is dropped. GLib then
// calls delete_posted, the destroy notify registered with it, to free the function.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

const Status kWindowGone = std::unexpected(std::string("the window is closed"));

// Channels scale from 0..255 to 0..1, so 255 becomes 1.0 and 128 about 0.502.
GdkRGBA to_rgba(Color c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Page-given sizes and positions can be any double; X11 coordinates are
// 16-bit, and a cast of an out-of-range double to int is undefined.
int to_pixels(double value, int lowest = -32768) {
  // NaN maps to the lowest allowed value when that is positive, otherwise to 0. With lowest 1, NaN
  // gives 1, 1e9 gives 32767 and -5 gives 1.
  if (std::isnan(value)) return std::max(lowest, 0);
  return static_cast<int>(std::clamp(value, static_cast<double>(lowest), 32767.0));
}

// "1" or "0", then the JSON text, built in place: answers can be megabytes.
std::string reply_text(bool ok, std::string json) {
  // For example, ok with "[1]" gives "1[1]", and a failure with "\"x\"" gives "0\"x\"".
  json.insert(json.begin(), ok ? '1' : '0');
  return json;
}

}  // namespace

void post(std::function<void()> work) {
  // The function is heap-allocated because GLib carries only a pointer. It runs at default
  // priority on the default main context once the loop is idle, whatever thread posted it.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

// ---------------------------------------------------------------- window

GtkWindowImpl::GtkWindowImpl(GtkApp& app, const WindowSettings& settings) : app_(app), label_(settings.label) {}

GtkWindowImpl::~GtkWindowImpl() = default;

// Runs on the main thread. If the page channel cannot be registered, the window is destroyed and
// the error is returned, and create_window_on_main then takes the window out of the list.
Status GtkWindowImpl::build(const WindowSettings& s) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, s.title.c_str());
  // Default sizes are kept at least 1 pixel, while size hints below allow 0.
  gtk_window_set_default_size(w, to_pixels(s.inner_size.width, 1), to_pixels(s.inner_size.height, 1));
  if (s.min_inner_size || s.max_inner_size) {
    GdkGeometry hints{};
    int mask = 0;
    if (s.min_inner_size) {
      hints.min_width = to_pixels(s.min_inner_size->width, 0);
      hints.min_height = to_pixels(s.min_inner_size->height, 0);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (s.max_inner_size) {
      hints.max_width = to_pixels(s.max_inner_size->width, 0);
      hints.max_height = to_pixels(s.max_inner_size->height, 0);
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  }
  if (s.position) {
    // An explicit position wins over centring.
    gtk_window_move(w, to_pixels(s.position->x), to_pixels(s.position->y));
  } else if (s.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  gtk_window_set_resizable(w, s.resizable);
  gtk_window_set_decorated(w, s.decorations);
  gtk_window_set_skip_taskbar_hint(w, s.skip_taskbar);
  gtk_window_set_keep_above(w, s.always_on_top);
  // GTK's dark preference is process-wide: setting it for one window would
  // turn every other window dark too. The window's own theme variant is told
  // to the window manager instead, once the X window exists.
  if (s.theme == Theme::Dark) {
    g_signal_connect(window_, "realize",
                     as_callback([](GtkWidget* widget, gpointer) { set_dark_theme_variant(widget); }), nullptr);
  }
  // A window created unfocused does not take the focus when it is shown later.
  if (!s.focused) gtk_window_set_focus_on_map(w, FALSE);

  content_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName,
                                                                             kIsolatedWorld)) {
    // Clearing both pointers leaves a window that later requests and forget_widgets treat as never
    // built.
    g_clear_object(&content_);
    gtk_widget_destroy(window_);
    window_ = nullptr;
    return std::unexpected(std::string("cannot register the page channel"));
  }
  // Both scripts are injected into every frame at document start, one into the page's world and
  // one into the isolated world named by kIsolatedWorld.
  WebKitUserScript* page = webkit_user_script_new(kPageWorldScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* isolated =
      webkit_user_script_new_for_world(kIsolatedWorldScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kIsolatedWorld, nullptr, nullptr);
  // The isolated half goes first so the page's first call finds its listener.
  webkit_user_content_manager_add_script(content_, isolated);
  webkit_user_content_manager_add_script(content_, page);
  // The content manager keeps the scripts once they are added, so the local references are
  // released here.
  webkit_user_script_unref(isolated);
  webkit_user_script_unref(page);

  // Every view shares the app's web context, which web_context() creates on first use, and uses
  // this window's own content manager.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context(), "user-content-manager",
                                       content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(content_, "script-message-with-reply-received::quarn",
                   as_callback([](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     // Returning TRUE keeps the reply open to be answered later through the
                     // responder. After the window is gone, FALSE is returned and this code sends
                     // no answer.
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     if (self->gone_) return FALSE;
                     // A message that is not a string reaches the parser as empty text.
                     char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
                     std::string message = text ? text : "";
                     g_free(text);
                     // The reply and the message value are referenced here so they outlive this
                     // callback, since the answer may arrive later from another thread. send
                     // releases each exactly once.
                     webkit_script_message_reply_ref(reply);
                     g_object_ref(value);
                     // The answer may come from any thread; it goes back on the main loop.
                     Responder responder([reply, value](bool ok, std::string json) {
                       // The reply text is built once in the answering thread and moved into send,
                       // so a posted send carries the whole text with it.
                       auto send = [reply, value, text = reply_text(ok, std::move(json))] {
                         // From the bytes with their length: cheaper than from a C string
                         // for answers of megabytes (about a third, measured on a listing).
                         GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                         // The answer is made in the message value's JavaScript context so it
                         // belongs to the page that asked.
                         JSCValue* answer = jsc_value_new_string_from_bytes(jsc_value_get_context(value), bytes);
                         g_bytes_unref(bytes);
                         webkit_script_message_reply_return_value(reply, answer);
                         g_object_unref(answer);
                         webkit_script_message_reply_unref(reply);
                         g_object_unref(value);
                       };
                       if (on_main_thread()) {
                         send();
                       } else {
                         post(std::move(send));
                       }
                     });
                     // Holds a strong reference during the call so a handler that destroys this
                     // window does not free the object mid-call. shared_from_this works because
                     // windows are created with make_shared.
                     auto keep = self->shared_from_this();
                     self->app_.handle_page_message(*self, message, std::move(responder));
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "notify::uri", as_callback([](WebKitWebView* view, GParamSpec*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     const char* uri = webkit_web_view_get_uri(view);
                     std::lock_guard lock(self->mutex_);
                     // The URI is cached under the mutex so url() can read it from any thread.
                     self->uri_ = uri ? uri : "";
                   }),
                   this);
  g_signal_connect(view_, "load-changed", as_callback([](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     // A new document starts without listeners.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkWindowImpl*>(data)->listeners_.clear();
                   }),
                   this);
  // The page's alert() shows nothing and its confirm() answers no: native
  // dialogs are the program's to show, not the page's.
  g_signal_connect(view_, "script-dialog", as_callback([](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                     if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                     }
                     // TRUE marks the dialog as handled, so nothing is shown. A before-unload
                     // confirmation returns FALSE and gets WebKit's own handling.
                     return webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
                   }),
                   nullptr);
  // Pages open no windows of their own.
  g_signal_connect(view_, "create",
                   as_callback([](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  if (s.background) {
    // The window's CSS background and the view's background are both set, so neither shows through
    // in another colour.
    apply_background(*s.background);
    GdkRGBA rgba = to_rgba(*s.background);
    webkit_web_view_set_background_color(view_, &rgba);
  }

  g_signal_connect(window_, "delete-event", as_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     // Keeps the object alive even if the handler destroys the window.
                     auto keep = self->shared_from_this();
                     // TRUE stops the close. It is returned only when a window-event handler set
                     // the veto.
                     return self->app_.window_close_requested(*self) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", as_callback([](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     auto keep = self->shared_from_this();
                     // window_destroyed clears the widget pointers, removes the window from the
                     // list and may end the loop.
                     self->app_.window_destroyed(*self);
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   as_callback([](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     // Both flags are overwritten on every state change and read by is_maximized
                     // and other getters without the mutex.
                     self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "configure-event", as_callback([](GtkWidget* widget, GdkEventConfigure*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     GdkWindow* gdk = gtk_widget_get_window(widget);
                     // There is no GdkWindow before the widget is realized, and the cached values
                     // then stay as they were.
                     if (!gdk) return FALSE;
                     GdkRectangle frame;
                     // Frame extents come in logical pixels and are stored in physical ones. A
                     // frame at (100,50) sized 800x600 at scale 2 is stored as (200,100) and
                     // 1600x1200.
                     gdk_window_get_frame_extents(gdk, &frame);
                     int scale = gdk_window_get_scale_factor(gdk);
                     std::lock_guard lock(self->mutex_);
                     self->scale_ = scale;
                     self->position_ = {frame.x * scale, frame.y * scale};
                     self->size_ = {static_cast<std::uint32_t>(frame.width * scale),
                                    static_cast<std::uint32_t>(frame.height * scale)};
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", as_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<GtkWindowImpl*>(data);
                     self->app_.window_event(*self, WindowEvent::Kind::Focused);
                     return FALSE;
                   }),
                   this);

  {
    std::lock_guard lock(mutex_);
    // The requested URL is cached before loading, so url() has a value before notify::uri first
    // fires.
    uri_ = s.url;
  }
  webkit_web_view_load_uri(view_, s.url.c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  if (s.visible) {
    visible_ = true;
    gtk_widget_show(window_);
    // A visible window that is not to be focused is shown without being presented.
    if (s.focused) gtk_window_present(w);
  }
  return {};
}

// Each window gets one CSS provider on first use. Later calls reload it, replacing the earlier
// rule: Color{255,0,0,128} gives "rgba(255,0,0,0.5020)".
void GtkWindowImpl::apply_background(Color c) {
  if (!window_) return;
  if (!css_) {
    css_ = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  char css[128];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.4f); }", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css_, css, -1, nullptr);
}

// Called from the destroy handler while GTK is already taking the widgets down, so the window and
// view pointers are only cleared. gone_ is set first so getters and queued requests stop, and the
// content manager's handlers are disconnected so no late message reaches this object.
void GtkWindowImpl::forget_widgets() {
  gone_ = true;
  visible_ = false;
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler_in_world(content_, kHandlerName, kIsolatedWorld);
    g_object_unref(content_);
  }
  if (css_) g_object_unref(css_);
  content_ = nullptr;
  css_ = nullptr;
  window_ = nullptr;
  view_ = nullptr;
  listeners_.clear();
}

// Succeeds once the work is queued, not when it has run. The weak pointer lets the window be freed
// while work waits, and the work is skipped if the window is freed, gone or was never built.
Status GtkWindowImpl::request(std::function<void(GtkWindowImpl&)> work) {
  if (gone_) return kWindowGone;
  std::weak_ptr<GtkWindowImpl> weak = shared_from_this();
  post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (self && !self->gone_ && self->window_) work(*self);
  });
  return {};
}

Result<std::string> GtkWindowImpl::url() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  std::lock_guard lock(mutex_);
  return uri_;
}

Status GtkWindowImpl::navigate(const std::string& url) {
  return request([url](GtkWindowImpl& w) { webkit_web_view_load_uri(w.view_, url.c_str()); });
}

Status GtkWindowImpl::show() {
  if (gone_) return kWindowGone;
  // visible_ changes at once, so is_visible reports the request before the main loop carries it
  // out.
  visible_ = true;
  return request([](GtkWindowImpl& w) { gtk_widget_show(w.window_); });
}

Status GtkWindowImpl::hide() {
  if (gone_) return kWindowGone;
  visible_ = false;
  return request([](GtkWindowImpl& w) { gtk_widget_hide(w.window_); });
}

Status GtkWindowImpl::minimize() {
  return request([](GtkWindowImpl& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}

Status GtkWindowImpl::unminimize() {
  return request([](GtkWindowImpl& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}

Status GtkWindowImpl::toggle_maximize() {
  // The maximized state is read when the work runs on the main thread, not when it is requested.
  return request([](GtkWindowImpl& w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w.window_))) {
      gtk_window_unmaximize(GTK_WINDOW(w.window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.window_));
    }
  });
}

Status GtkWindowImpl::set_focus() {
  return request([](GtkWindowImpl& w) {
    // Presenting raises the window, and focusing the view sends keyboard input to the page.
    gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.view_));
  });
}

Status GtkWindowImpl::set_skip_taskbar(bool skip) {
  return request([skip](GtkWindowImpl& w) { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window_), skip); });
}

Result<bool> GtkWindowImpl::is_visible() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  return visible_.load();
}

Result<bool> GtkWindowImpl::is_maximized() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  return maximized_.load();
}

Status GtkWindowImpl::set_decorations(bool on) {
  return request([on](GtkWindowImpl& w) { gtk_window_set_decorated(GTK_WINDOW(w.window_), on); });
}

// An X11 window without a frame has no shadow to turn on: the window manager
// or compositor draws it, so this only checks that the window exists.
Status GtkWindowImpl::set_shadow(bool) { return gone_ ? kWindowGone : Status{}; }

Status GtkWindowImpl::set_always_on_top(bool on) {
  return request([on](GtkWindowImpl& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on); });
}

Status GtkWindowImpl::set_inner_size(LogicalSize size) {
  return request([size](GtkWindowImpl& w) {
    // As at creation, sizes are kept at least 1 pixel.
    gtk_window_resize(GTK_WINDOW(w.window_), to_pixels(size.width, 1), to_pixels(size.height, 1));
  });
}

Status GtkWindowImpl::set_background_color(Color color) {
  return request([color](GtkWindowImpl& w) { w.apply_background(color); });
}

Status GtkWindowImpl::set_webview_background_color(Color color) {
  return request([color](GtkWindowImpl& w) {
    GdkRGBA rgba = to_rgba(color);
    webkit_web_view_set_background_color(w.view_, &rgba);
  });
}

Result<PhysicalPosition> GtkWindowImpl::outer_position() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  std::lock_guard lock(mutex_);
  return position_;
}

Result<PhysicalSize> GtkWindowImpl::outer_size() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  std::lock_guard lock(mutex_);
  return size_;
}

Result<double> GtkWindowImpl::scale_factor() const {
  if (gone_) return std::unexpected(std::string("the window is closed"));
  std::lock_guard lock(mutex_);
  return scale_;
}

Status GtkWindowImpl::start_dragging() {
  return request([](GtkWindowImpl& w) {
    // Starts a button-1 move from the pointer's current root position. With no pointer device
    // nothing happens, yet the call has already succeeded.
    GdkDisplay* display = gtk_widget_get_display(w.window_);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), 1, x, y, GDK_CURRENT_TIME);
  });
}

Status GtkWindowImpl::close() {
  // gtk_window_close goes through delete-event, so a handler can veto it. destroy below does not.
  return request([](GtkWindowImpl& w) { gtk_window_close(GTK_WINDOW(w.window_)); });
}

Status GtkWindowImpl::destroy() {
  return request([](GtkWindowImpl& w) { gtk_widget_destroy(w.window_); });
}

bool GtkWindowImpl::listens(const std::string& event) const {
  auto it = listeners_.find(event);
  // Empty sets count as not listening, although remove_listener also drops an event's entry once
  // its last id goes.
  return it != listeners_.end() && !it->second.empty();
}

void GtkWindowImpl::add_listener(const std::string& event, std::int64_t id) { listeners_[event].insert(id); }

void GtkWindowImpl::remove_listener(const std::string& event, std::int64_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  // Dropping the emptied entry keeps listens() from finding events nobody listens to.
  if (it->second.empty()) listeners_.erase(it);
}

void GtkWindowImpl::deliver_event(const std::string& event, const std::string& payload_json) {
  if (!view_ || !listens(event)) return;
  // The payload travels as JSON text inside the array, so "ready" with payload "{}" becomes
  // ["ready","{}"]. The whole array is dumped with invalid UTF-8 replaced, made a script string
  // literal and run only in the isolated world.
  Json message = Json::array({event, payload_json});
  std::string script = "window.__quarnDeliver(" +
                       script_string_literal(message.dump(-1, ' ', false, Json::error_handler_t::replace)) + ")";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), kIsolatedWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------- app

GtkApp::GtkApp() { g_main_thread = std::this_thread::get_id(); }

GtkApp::~GtkApp() {
  if (web_context_) g_object_unref(web_context_);
}

// Created on first use. With no app identifier, the default context is referenced so the
// destructor's unref balances. Otherwise the persistent context keeps website data under folders
// for that identifier in the user data and cache directories.
WebKitWebContext* GtkApp::web_context() {
  if (!web_context_) {
    if (config_.app_identifier.empty()) {
      web_context_ = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    } else {
      web_context_ = new_persistent_web_context(
          website_data_folders(g_get_user_data_dir(), g_get_user_cache_dir(), config_.app_identifier));
    }
  }
  return web_context_;
}

void GtkApp::configure(AppConfig config, Handlers handlers) {
  // Must come before run_loop, because start reads config_ and handlers_.
  config_ = std::move(config);
  handlers_ = std::move(handlers);
}

// Runs as the loop's first job. Configured windows are created in order, and the first failure
// prints, sets exit code 101 and quits without running the setup hook; windows made before it
// stay.
void GtkApp::start() {
  for (const WindowSettings& settings : config_.windows) {
    auto made = create_window_on_main(settings);
    if (!made) {
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
      exit_code_ = 101;
      g_main_loop_quit(loop_);
      return;
    }
  }
  if (handlers_.setup) {
    Status status = handlers_.setup(*this);
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", status.error().c_str());
      exit_code_ = 101;
      g_main_loop_quit(loop_);
    }
  }
}

int GtkApp::run_loop() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  // Posting start before running the loop makes it run on the first iteration, with running_
  // already true.
  post([this] { start(); });
  running_ = true;
  // Returns once exit() or a failed start quits the loop.
  g_main_loop_run(loop_);
  running_ = false;
  return exit_code_;
}

WindowPtr GtkApp::get_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (auto& w : windows_) {
    // Labels are unique because create_window_on_main refuses a label already in the list.
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::vector<WindowPtr> GtkApp::windows() {
  std::lock_guard lock(windows_mutex_);
  // Returns a copy so the caller can go through the windows without holding the lock.
  return {windows_.begin(), windows_.end()};
}

Result<WindowPtr> GtkApp::create_window(const WindowSettings& settings) {
  // The window is built through call_on_main, because its widgets belong to the main thread.
  return call_on_main([this, settings] { return create_window_on_main(settings); });
}

Result<WindowPtr> GtkApp::create_window_on_main(const WindowSettings& settings) {
  if (get_window(settings.label)) {
    return std::unexpected("a window with the label `" + settings.label + "` already exists");
  }
  auto window = std::make_shared<GtkWindowImpl>(*this, settings);
  {
    std::lock_guard lock(windows_mutex_);
    // The window joins the list before it is built so its label is taken during build. If build
    // fails, it is removed again.
    windows_.push_back(window);
  }
  Status built = window->build(settings);
  if (!built) {
    std::lock_guard lock(windows_mutex_);
    std::erase(windows_, window);
    return std::unexpected(built.error());
  }
  return WindowPtr(window);
}

Status GtkApp::emit(const std::string& event, const Json& payload) {
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name `" + event + "`");
  // The payload is serialized once, on the calling thread, and delivery is queued, so success
  // means queued, not delivered.
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  post([this, event, text] {
    std::vector<std::shared_ptr<GtkWindowImpl>> all;
    {
      std::lock_guard lock(windows_mutex_);
      // Windows are copied under the lock and served after it is released, so running page scripts
      // never holds windows_mutex_.
      all = windows_;
    }
    for (auto& w : all) w->deliver_event(event, text);
  });
  return {};
}

// The thread is detached, so nothing waits for the task or sees its end.
void GtkApp::spawn_task(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void GtkApp::post_to_main(std::function<void()> work) { post(std::move(work)); }

void GtkApp::post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) {
  // Negative delays become 0 and very long ones G_MAXUINT. For example, -5 ms fires on the next
  // dispatch after the timeout source is checked.
  const auto ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, run_posted, new std::function<void()>(std::move(work)), delete_posted);
}

Status GtkApp::exit(int code) {
  // Fails outside run_loop. Otherwise the loop quits and run_loop returns this code.
  if (!running_ || !loop_) return std::unexpected(std::string("the event loop is not running"));
  exit_code_ = code;
  g_main_loop_quit(loop_);
  return {};
}

std::optional<std::filesystem::path> GtkApp::config_dir() {
  auto base = support::user_config_base_dir();
  // Empty when the base directory is unknown or no app identifier is set.
  if (!base || config_.app_identifier.empty()) return std::nullopt;
  return *base / config_.app_identifier;
}

const RgbaImage* GtkApp::default_window_icon() {
  return config_.default_window_icon ? &*config_.default_window_icon : nullptr;
}

Status GtkApp::open_url(const std::string& url) {
  GError* error = nullptr;
  // Opens the address with the desktop's default handler for its scheme. The GError's message is
  // returned when there is one, otherwise a generic text.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "cannot open the address";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

bool GtkApp::window_close_requested(GtkWindowImpl& window) {
  WindowEvent event{WindowEvent::Kind::CloseRequested, false};
  if (handlers_.on_window_event) handlers_.on_window_event(*this, window, event);
  // A handler vetoes by setting event.veto, and true keeps the window open.
  return event.veto;
}

void GtkApp::window_event(GtkWindowImpl& window, WindowEvent::Kind kind) {
  WindowEvent event{kind, false};
  if (handlers_.on_window_event) handlers_.on_window_event(*this, window, event);
}

void GtkApp::window_destroyed(GtkWindowImpl& window) {
  // Widgets are forgotten first so the window already reports itself closed when handlers see
  // Destroyed. It leaves the list before the event, so handlers no longer find it by label.
  window.forget_widgets();
  bool last = false;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](auto& w) { return w.get() == &window; });
    last = windows_.empty();
  }
  window_event(window, WindowEvent::Kind::Destroyed);
  // The program ends when its last window has closed.
  if (last && running_) (void)exit(0);
}

// ---------------------------------------------------------------- page calls

void GtkApp::handle_page_message(GtkWindowImpl& window, const std::string& message, Responder responder) {
  // Steps in order: parse, check that the calling frame is the shown page, ask admit, then
  // dispatch. With no admit function configured, every call is refused.
  auto parsed = parse_page_call(message);
  if (!parsed) {
    responder.reject(parsed.error());
    return;
  }
  PageCall& page = *parsed;
  // The view's current address is compared with the frame the call names, so a call from a frame
  // the view no longer shows is refused.
  const char* shown = window.view() ? webkit_web_view_get_uri(window.view()) : nullptr;
  if (!caller_frame_is_current(page, shown ? shown : "") || !config_.admit) {
    responder.reject(refusal_text(page.command));
    return;
  }
  std::string label = window.label();
  Status admitted = config_.admit(Caller{page.command, label, label, page.href});
  if (!admitted) {
    responder.reject(admitted.error());
    return;
  }
  const std::string& command = page.command;
  std::string args = std::move(page.args);
  // Commands starting with "plugin:" are handled here and never reach on_invoke.
  if (command.starts_with("plugin:")) {
    host_command(window, command, args, std::move(responder));
    return;
  }
  Invoke call{command, args, window.shared_from_this(), std::move(responder)};
  // on_invoke returning false means it does not know the command.
  if (!handlers_.on_invoke || !handlers_.on_invoke(*this, call)) {
    call.responder.reject("Command " + command + " not found");
  }
}

// Each helper lambda rejects with a message naming the key and command and returns nullopt, so its
// caller only has to return.
void GtkApp::host_command(GtkWindowImpl& window, const std::string& command, const std::string& args_text,
                          Responder responder) {
  Json args = read_plugin_args(args_text);
  auto bad = [&](const char* key, const std::string& detail) {
    responder.reject("invalid args `" + std::string(key) + "` for command `" + command + "`: " + detail);
  };
  auto text_arg = [&](const char* key) -> std::optional<std::string> {
    auto it = args.find(key);
    if (it == args.end()) {
      bad(key, "missing field `" + std::string(key) + "`");
      return std::nullopt;
    }
    if (!it->is_string()) {
      bad(key, "expected a string");
      return std::nullopt;
    }
    return it->get<std::string>();
  };
  auto id_arg = [&](const char* key) -> std::optional<std::int64_t> {
    auto it = args.find(key);
    // Only JSON integers pass, so 7 is accepted and 7.0 or "7" are rejected.
    if (it == args.end() || !it->is_number_integer()) {
      bad(key, "expected an integer");
      return std::nullopt;
    }
    return it->get<std::int64_t>();
  };

  // listen reads its id from "handler" and answers with it, while unlisten reads "eventId". For
  // example, {"event":"ready","handler":7} adds listener 7 to this window and resolves 7.
  if (command == "plugin:event|listen" || command == "plugin:event|unlisten") {
    auto event = text_arg("event");
    if (!event) return;
    auto id = id_arg(command.ends_with("|listen") ? "handler" : "eventId");
    if (!id) return;
    if (!is_valid_event_name(*event)) {
      responder.reject("invalid event name `" + *event + "`");
      return;
    }
    if (command.ends_with("|listen")) {
      window.add_listener(*event, *id);
      responder.resolve(*id);
    } else {
      window.remove_listener(*event, *id);
      responder.resolve(nullptr);
    }
    return;
  }
  if (command == "plugin:event|emit" || command == "plugin:event|emit_to") {
    std::optional<std::string> target;
    // The target may be an object with a string "label" or a plain label string.
    if (command.ends_with("emit_to")) {
      auto it = args.find("target");
      if (it != args.end() && it->is_object() && it->contains("label") && (*it)["label"].is_string()) {
        target = (*it)["label"].get<std::string>();
      } else if (it != args.end() && it->is_string()) {
        target = it->get<std::string>();
      } else {
        bad("target", "expected a window label");
        return;
      }
    }
    auto event = text_arg("event");
    if (!event) return;
    if (!is_valid_event_name(*event)) {
      responder.reject("invalid event name `" + *event + "`");
      return;
    }
    // A missing payload is sent as JSON null.
    Json payload = args.contains("payload") ? args["payload"] : Json(nullptr);
    // A named target is served at once on this thread. An unknown label resolves without
    // delivering anything, while the untargeted path queues delivery to every window.
    if (target) {
      auto found = get_window(*target);
      if (found) {
        std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::static_pointer_cast<GtkWindowImpl>(found)->deliver_event(*event, text);
      }
      responder.resolve(nullptr);
      return;
    }
    Status sent = emit(*event, payload);
    if (!sent) {
      responder.reject(sent.error());
      return;
    }
    responder.resolve(nullptr);
    return;
  }
  if (command == "plugin:opener|open_url") {
    auto url = text_arg("url");
    if (!url) return;
    // The scope judges the text exactly as the page sent it: the parser
    // below would lower-case the scheme and mend what the scope refuses.
    if (!config_.open_url_allowed || !config_.open_url_allowed(*url)) {
      bad("url", "the address `" + *url + "` is not in the opener's scope");
      return;
    }
    // Only what a link may open: web pages, mail and telephone addresses.
    auto parsed = support::Url::parse(*url);
    // A failed parse gives an empty scheme, which is refused below, so href() is reached only with
    // a parsed address.
    std::string scheme = parsed ? parsed->scheme() : "";
    if (scheme != "http" && scheme != "https" && scheme != "mailto" && scheme != "tel") {
      bad("url", "the address `" + *url + "` is not a web, mail or telephone address");
      return;
    }
    Status opened = open_url(parsed->href());
    if (!opened) {
      responder.reject(opened.error());
    } else {
      responder.resolve(nullptr);
    }
    return;
  }
  constexpr std::string_view window_prefix = "plugin:window|";
  // Window commands act only on the calling window. The two queries answer at once, and the others
  // resolve as soon as their work is queued.
  if (command.starts_with(window_prefix)) {
    std::string name = command.substr(window_prefix.size());
    Status done;
    if (name == "is_maximized" || name == "is_visible") {
      auto value = name == "is_visible" ? window.is_visible() : window.is_maximized();
      if (!value) {
        responder.reject(value.error());
      } else {
        responder.resolve(*value);
      }
      return;
    }
    if (name == "start_dragging") {
      done = window.start_dragging();
    } else if (name == "minimize") {
      done = window.minimize();
    } else if (name == "unminimize") {
      done = window.unminimize();
    } else if (name == "toggle_maximize") {
      done = window.toggle_maximize();
    } else if (name == "close") {
      done = window.close();
    } else if (name == "hide") {
      done = window.hide();
    } else if (name == "show") {
      done = window.show();
    } else if (name == "set_focus") {
      done = window.set_focus();
    } else {
      responder.reject("Command " + command + " is not available in this program");
      return;
    }
    if (!done) {
      responder.reject(done.error());
    } else {
      responder.resolve(nullptr);
    }
    return;
  }
  // Every other "plugin:" command is refused.
  responder.reject("Command " + command + " is not available in this program");
}

}  // namespace quarn_desktop::host::gtk
