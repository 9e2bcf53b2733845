#include "src/lib/quit.hpp"

#include <cstdio>
#include <cstdlib>

#include "src/lib/overlay_label.hpp"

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
  if (!app.exit(0)) end_process(0);
}

}  // namespace quarn_desktop::lib
