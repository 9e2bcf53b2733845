#pragma once
#include <memory>
#include <string>

#include "host/types.hpp"

namespace quarn_desktop::host {

// One web-view window. Requests are carried out on the main loop; a caller
// never waits for the window to change. Safe to call from any thread.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;
  // The address of the page the web view shows.
  virtual Result<std::string> url() const = 0;
  virtual Status navigate(const std::string& url) = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_skip_taskbar(bool skip) = 0;
  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> is_maximized() const = 0;
  virtual Status set_decorations(bool on) = 0;
  virtual Status set_shadow(bool on) = 0;
  virtual Status set_always_on_top(bool on) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_background_color(Color color) = 0;
  virtual Status set_webview_background_color(Color color) = 0;
  virtual Result<PhysicalPosition> outer_position() const = 0;
  virtual Result<PhysicalSize> outer_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual Status start_dragging() = 0;

  // The same close request as the user's (the window-event handler may veto).
  virtual Status close() = 0;
  // Removes the window without a close request.
  virtual Status destroy() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace quarn_desktop::host
