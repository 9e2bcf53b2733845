// Stands in for the application context until it is part of the build: the
// main window on the front end's "login" page, and only the event commands
// admitted, from that window's own origin.
#include <string>

#include "src/lib/host_config.hpp"
#include "src/support/url.hpp"

namespace quarn_desktop::lib {

std::string_view built_frontend_url() { return QUARN_FRONTEND_URL; }
std::string_view built_dev_url() { return QUARN_DEV_URL; }

std::optional<host::AppConfig> build_host_config(std::string_view frontend_url, std::string_view) {
  auto base = support::Url::parse(frontend_url);
  if (!base) return std::nullopt;
  auto login = support::Url::parse("login", &*base);
  host::AppConfig config;
  config.product_name = "Quarn";
  config.app_identifier = "app.quarn.desktop";
  host::WindowSettings main;
  main.label = "main";
  main.url = login->href();
  main.title = "Quarn";
  main.inner_size = {1280, 840};
  main.min_inner_size = host::LogicalSize{380, 600};
  main.center = true;
  main.background = host::Color{247, 248, 242, 255};
  config.windows.push_back(main);
  std::string origin = base->origin();
  config.admit = [origin](const host::Caller& caller) -> host::Status {
    auto page = support::Url::parse(caller.page_url);
    if (caller.window_label == "main" && page && page->origin() == origin &&
        std::string_view(caller.command).starts_with("plugin:event|")) {
      return {};
    }
    return std::unexpected("Command " + std::string(caller.command) + " not allowed by ACL");
  };
  return config;
}

}  // namespace quarn_desktop::lib
