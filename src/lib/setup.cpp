#include "src/lib/setup.hpp"

#include <cmath>
#include <cstdio>

#include "src/agent/agent_state.hpp"
#include "src/lib/command_lanes.hpp"
#include "src/lib/tray_handlers.hpp"
#include "src/support/files.hpp"
#include "src/support/text.hpp"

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

bool desk_runner_wanted(const agent::AgentFile& settings) {
  return settings.enabled && !settings.url.empty() && !settings.token.empty();
}

namespace {

// Settings that are off (or unreadable) never need the key, so the keyring is
// asked only when the file itself enables the runner with an address.
bool enabled_in_file() {
  auto path = agent::agent_file_path();
  if (!path) return false;
  auto text = support::read_file(*path);
  if (!text || !support::is_valid_utf8(*text)) return false;
  auto parsed = agent::parse_agent_file(*text);
  return parsed && parsed->enabled && !parsed->url.empty();
}

void decide_desk_runner(host::App& app) {
  if (!enabled_in_file()) return;
  agent::AgentFile settings = agent::load_agent_file();
  if (!desk_runner_wanted(settings)) return;
  // The runner's poll thread is started here once the runner has one: clear
  // `stop_requested`, and if `running` was false set it and start the thread
  // with a copy of the state. Until then nothing is started and neither flag
  // is touched, so the runner's status stays true to what runs.
  (void)app;
}

void start_desk_runner_if_enabled(host::App& app) {
  if (!app.try_state<agent::AgentState>()) return;
  // The settings file and the keyring can keep a caller waiting (a secret
  // service that never answers holds a lookup for the bus's time-out), so
  // the decision is made on the worker, before any agent command of the page.
  command_lanes(app)->submit({Lane{std::string(kAgentLane), true}}, [&app] { decide_desk_runner(app); });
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

  start_desk_runner_if_enabled(app);
  return {};
}

}  // namespace quarn_desktop::lib
