#pragma once
// The activity probe on X11: the foreground window from _NET_ACTIVE_WINDOW,
// its process from the X-Resource extension (the window's own _NET_WM_PID
// when the server cannot tell), the program from /proc/PID/exe, and the idle
// time from the MIT screen-saver extension. It keeps a display connection of
// its own, so the sampler thread never touches GTK's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/activity/activity_probe.hpp"

namespace quarn_desktop::host::gtk {

class X11ActivityProbe : public activity::ActivityProbe {
 public:
  // Opens its own connection to `display_name` (DISPLAY when empty).
  explicit X11ActivityProbe(const std::string& display_name = "");
  ~X11ActivityProbe();
  X11ActivityProbe(const X11ActivityProbe&) = delete;
  X11ActivityProbe& operator=(const X11ActivityProbe&) = delete;

  bool supported() override;
  std::optional<std::string> foreground_program_path() override;
  std::optional<std::uint32_t> idle_milliseconds() override;

 private:
  struct Connection;
  std::mutex mutex_;
  std::unique_ptr<Connection> x_;
};

}  // namespace quarn_desktop::host::gtk
