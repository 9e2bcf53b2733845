#pragma once
// What the activity sampler asks of the desktop: the program that owns the
// foreground window and the time since the user's last input. The X11 probe
// lives with the GTK host; tests use a scripted one.
#include <cstdint>
#include <optional>
#include <string>

namespace quarn_desktop::activity {

class ActivityProbe {
 public:
  virtual ~ActivityProbe() = default;
  // False when this desktop cannot be sampled at all (no display, no idle
  // timer); activity estimates are then reported as unsupported.
  virtual bool supported() = 0;
  // The full path of the foreground window's program image
  // (e.g. "/usr/lib/firefox/firefox"); none when there is no foreground window
  // or its program cannot be found.
  virtual std::optional<std::string> foreground_program_path() = 0;
  // Milliseconds since the user's last input; none when it cannot be read.
  virtual std::optional<std::uint32_t> idle_milliseconds() = 0;
};

}  // namespace quarn_desktop::activity
