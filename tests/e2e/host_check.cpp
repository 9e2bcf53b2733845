// Checks of the GTK host's desktop facilities on a real X server, through the
// host interfaces (the tray check: the GTK tray itself):
//   host_check hold    registers Ctrl+Shift+Space, prints "held", runs on
//   host_check probe   a second registration of it fails as taken; the X11
//                      activity probe finds this very program in front
//   host_check dialogs shows a three-button message dialog twice and the
//                      folder picker; the driving script answers them with
//                      keys. Answers must come on threads of their own; a
//                      timer set from one of them fires on the main loop.
//   host_check tray    makes the tray icon twice on a session bus without a
//                      tray host: its folder is on the default icon theme's
//                      search path once, also after the library's fallback.
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/gtk/tray.hpp"
#include "host/platform.hpp"
#include "src/activity/activity_probe.hpp"

using namespace quarn_desktop;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// Each answer is printed; the script reads them.
int run_dialogs(host::Platform& platform) {
  host::AppConfig config;
  host::WindowSettings window;
  window.label = "dialogs";
  window.url = "about:blank";
  config.windows.push_back(window);
  host::Handlers handlers;
  auto main_thread = std::this_thread::get_id();
  handlers.setup = [main_thread](host::App& app) -> host::Status {
    auto ask = std::make_shared<std::function<void(int)>>();
    *ask = [&app, ask, main_thread](int round) {
      if (round == 2) {
        std::printf("picker shown\n");
        std::fflush(stdout);
        app.pick_folder([&app, main_thread](std::optional<std::string> folder) {
          if (std::this_thread::get_id() == main_thread) fail("the picker answered on the main thread");
          std::printf("picked %s\n", folder.value_or("(none)").c_str());
          std::fflush(stdout);
          // A timer set from this thread fires on the main loop, not before its time.
          const auto asked = std::chrono::steady_clock::now();
          app.post_to_main_after(std::chrono::milliseconds(50), [&app, asked, main_thread] {
            if (std::this_thread::get_id() != main_thread) fail("a timer ran off the main thread");
            if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(50)) fail("a timer ran early");
            (void)app.exit(0);
          });
        });
        return;
      }
      host::MessageDialog dialog{"Put Quarn away", "The window closes. Quarn can stay in the tray, or stop.",
                                 host::MessageKind::Info, {"Stay in the tray", "Close Quarn", "Keep the window"}};
      std::printf("dialog %d shown\n", round);
      std::fflush(stdout);
      app.show_message_dialog(dialog, [&app, ask, round, main_thread](std::optional<std::string> button) {
        if (std::this_thread::get_id() == main_thread) fail("the dialog answered on the main thread");
        std::printf("answer %d %s\n", round, button.value_or("(none)").c_str());
        std::fflush(stdout);
        app.post_to_main([ask, round] { (*ask)(round + 1); });
      });
    };
    (*ask)(0);
    return {};
  };
  return platform.run(std::move(config), std::move(handlers));
}

// The tray library's fallback to a status icon looks for the picture's folder
// on the default icon theme's search path and reads past the end of the path
// when it is missing; the tray puts it there first, once.
int run_tray() {
  if (!gtk_init_check(nullptr, nullptr)) return fail("gtk_init_check failed");
  std::filesystem::path folder = std::filesystem::path(g_get_user_cache_dir()) / "host-check-tray";
  host::TraySettings settings;
  settings.id = "quarn-check";
  settings.tooltip = "check";
  settings.icon = host::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  settings.menu = {{"quit", "Close"}};
  auto times_on_path = [&folder] {
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &paths, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i) found += g_strcmp0(paths[i], folder.c_str()) == 0;
    g_strfreev(paths);
    return found;
  };
  auto first = host::gtk::Tray::create(settings, folder, {});
  if (!first) return fail("the first tray: " + first.error());
  if (int n = times_on_path(); n != 1) {
    return fail("after one tray the folder is on the search path " + std::to_string(n) + " times");
  }
  auto second = host::gtk::Tray::create(settings, folder, {});
  if (!second) return fail("the second tray: " + second.error());
  // The library falls back 100 ms after it finds no tray host.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (int n = times_on_path(); n != 1) {
    return fail("after two trays and the fallback the folder is on the search path " + std::to_string(n) + " times");
  }
  std::printf("ok: the tray's folder is on the icon search path once, after two trays and the fallback\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tray") return run_tray();
  auto platform = host::create_platform();
  if (!platform) return fail(platform.error());

  if (mode == "hold") {
    host::Handlers handlers;
    handlers.setup = [](host::App& app) -> host::Status {
      if (auto held = app.register_shortcut("Ctrl+Shift+Space"); !held) return held;
      std::printf("held\n");
      std::fflush(stdout);
      return {};
    };
    return (*platform)->run(host::AppConfig{}, std::move(handlers));
  }
  if (mode == "dialogs") return run_dialogs(**platform);
  if (mode != "probe") return fail("usage: host_check hold|probe|dialogs|tray");

  std::shared_ptr<activity::ActivityProbe> probe = (*platform)->activity_probe();
  if (!probe || !probe->supported()) return fail("the X11 activity probe reports no support");

  host::AppConfig config;
  host::WindowSettings window;
  window.label = "probe";
  window.url = "about:blank";
  window.title = "probe";
  config.windows.push_back(window);
  host::Handlers handlers;
  handlers.setup = [probe](host::App& app) -> host::Status {
    auto taken = app.register_shortcut("Ctrl+Shift+Space");
    if (taken) fail("registering a shortcut another program holds succeeded");
    if (taken.error().find("held by another program") == std::string::npos) {
      fail("unexpected registration error: " + taken.error());
    }
    std::printf("ok: taken shortcut refused: %s\n", taken.error().c_str());
    if (auto bad = app.register_shortcut("Ctrl+Shift+NoSuchKey"); bad) fail("an unknown key registered");
    if (auto own = app.register_shortcut("Ctrl+Alt+F9"); !own) fail("a free shortcut failed: " + own.error());

    std::thread([probe, &app] {
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::optional<std::string> seen;
      for (int i = 0; i < 600; ++i) {  // a minute
        seen = probe->foreground_program_path();
        if (seen == self) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (seen != self) fail("foreground program " + seen.value_or("(none)") + ", expected " + self);
      std::printf("ok: foreground program %s\n", seen->c_str());
      auto idle = probe->idle_milliseconds();
      if (!idle) fail("no idle time");
      std::printf("ok: idle %u ms\n", *idle);

      // A window made at run time from another thread, then destroyed.
      host::WindowSettings later;
      later.label = "pin-later";
      later.url = "about:blank";
      later.inner_size = {200, 120};
      auto made = app.create_window(later);
      if (!made) fail("creating a window from a worker thread failed: " + made.error());
      if (app.get_window("pin-later") != *made || app.windows().size() != 2) fail("the new window is not listed");
      auto twice = app.create_window(later);
      if (twice || twice.error() != "a window with the label `pin-later` already exists") {
        fail("a second window with the same label was not refused");
      }
      if (auto gone = (*made)->destroy(); !gone) fail("destroy failed: " + gone.error());
      for (int i = 0; i < 1200 && app.get_window("pin-later"); ++i) {  // a minute
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (app.get_window("pin-later")) fail("the destroyed window is still listed");
      if ((*made)->show()) fail("a request to a destroyed window succeeded");
      std::printf("ok: window created from a worker thread, refused twice, destroyed\n");
      std::fflush(stdout);
      app.post_to_main([&app] { (void)app.exit(0); });
    }).detach();
    return {};
  };
  return (*platform)->run(std::move(config), std::move(handlers));
}
