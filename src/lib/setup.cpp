#include "src/lib/setup.hpp"

#include <cmath>
#include <cstdio>

#include "src/agent/agent_state.hpp"
#include "src/agent/runner.hpp"
#include "src/lib/tray_handlers.hpp"

namespace quarn_desktop::lib {

host::RgbaImage builtin_tray_image() {
  // An amber disc with a darker ring, its edge softened over one pixel.
  constexpr std::uint32_t kSize = 32;
  host::RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
  const double centre = (kSize - 1) / 2.0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      double d = std::hypot(x - centre, y - centre);
      double coverage = std::clamp(15.5 - d, 0.0, 1.0);
      if (coverage <= 0) continue;
      bool ring = d > 11.5;
      std::uint8_t* p = &image.pixels[(y * kSize + x) * 4];
      p[0] = ring ? 214 : 247;
      p[1] = ring ? 110 : 170;
      p[2] = ring ? 24 : 52;
      p[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return image;
}

namespace {

// The settings (and the keyring) are read on the runner's side, off the main
// loop; only a thread the system cannot make fails start-up.
host::Status start_desk_runner_if_enabled(host::App& app) {
  auto state = app.try_state<agent::AgentState>();
  if (!state) return {};
  return agent::start_runner_at_launch(*state);
}

}  // namespace

host::Status setup_app(host::App& app) {
  host::TraySettings tray;
  tray.id = "quarn";
  if (const host::RgbaImage* icon = app.default_window_icon()) {
    tray.icon = *icon;
  } else {
    tray.icon = builtin_tray_image();
  }
  tray.tooltip = "Quarn";
  tray.menu = {{"open", "Open Quarn"}, {"quit", "Close Quarn"}};
  tray.menu_on_left_click = true;
  if (host::Status made = app.create_tray(tray); !made) return made;

  if (host::WindowPtr main = app.get_window(std::string(kMainWindowLabel))) {
    (void)main->set_decorations(false);
    (void)main->set_shadow(true);
  }

  if (host::Status shortcut = app.register_shortcut("Ctrl+Shift+Space"); !shortcut) {
    std::fprintf(stderr, "quarn: global key unavailable: %s\n", shortcut.error().c_str());
  }

  return start_desk_runner_if_enabled(app);
}

}  // namespace quarn_desktop::lib
