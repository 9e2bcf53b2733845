#include "src/lib/run.hpp"

#include <csignal>
#include <cstdio>
#include <system_error>
#include <thread>

#include "host/platform.hpp"
#include "src/activity/activity.hpp"
#include "src/agent/agent_state.hpp"
#include "src/lib/close_requests.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/host_config.hpp"
#include "src/lib/quit.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/tray_handlers.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/watch_registry.hpp"

namespace quarn_desktop {

namespace lib {

int run_against(std::string_view frontend_url, std::string_view dev_url,
                std::vector<host::WindowSettings> extra_windows) {
  // A child or peer that goes away while we write to it is an error value to
  // handle, never the end of the program. Children get the default back.
  std::signal(SIGPIPE, SIG_IGN);
  auto platform = host::create_platform();
  if (!platform) {
    std::fprintf(stderr, "quarn: error while running quarn: %s\n", platform.error().c_str());
    end_process_now(101);
  }
  host::App& app = (*platform)->app();

  app.manage(std::make_shared<vault::VaultState>());
  app.manage(std::make_shared<agent::AgentState>());

  std::shared_ptr<activity::ActivityProbe> probe = (*platform)->activity_probe();
  std::shared_ptr<activity::ActivityState> activity = activity::new_activity_state(probe.get());
  try {
    // Runs for the life of the process; nobody waits for it.
    std::thread(activity::run_activity_sampler, activity, probe, std::make_shared<activity::SteadyActivityClock>())
        .detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "quarn: failed to spawn the activity thread: %s\n", error.what());
    end_process_now(101);
  }
  app.manage(activity);

  host::Handlers handlers;
  handlers.setup = &setup_app;
  handlers.on_window_event = &on_window_event;
  handlers.on_invoke = &invoke_handler;
  handlers.on_shortcut = &on_capture_hotkey;
  handlers.on_tray_menu = &on_tray_menu_event;
  handlers.on_tray_icon = &on_tray_icon_event;

  std::optional<host::AppConfig> config = build_host_config(frontend_url, dev_url);
  if (!config) end_process_now(101);
  for (host::WindowSettings& window : extra_windows) config->windows.push_back(std::move(window));

  int code = (*platform)->run(std::move(*config), std::move(handlers));
  // The loop also ends when the last window has closed, without quit_app.
  if (auto vault = app.try_state<vault::VaultState>()) vault::stop_all_vault_watches(*vault);
  // Threads such as the activity sampler still run: end without running
  // static destructors under them.
  end_process_now(code);
}

}  // namespace lib

int run() { return lib::run_against(lib::built_frontend_url(), lib::built_dev_url()); }

}  // namespace quarn_desktop
