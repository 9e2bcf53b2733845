#include "src/lib/quit.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/lib/overlay_label.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/watch_registry.hpp"

namespace quarn_desktop::lib {

void end_process_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void quit_app(host::App& app, void (*end_process)(int)) {
  QUITTING.store(true);
  std::vector<std::string> overlays;
  for (const host::WindowPtr& window : app.windows()) {
    if (window && is_overlay_label(window->label())) overlays.push_back(window->label());
  }
  for (const std::string& label : overlays) {
    if (auto window = app.get_window(label)) (void)window->destroy();
  }
  for (const host::WindowPtr& window : app.windows()) {
    if (window) (void)window->destroy();
  }
  // The watches' threads emit through the application: join them while it
  // is whole. Emitting only queues work, so a forwarder cannot hold us up.
  if (auto vault = app.try_state<vault::VaultState>()) vault::stop_all_vault_watches(*vault);
  if (!app.exit(0)) end_process(0);
}

}  // namespace quarn_desktop::lib
