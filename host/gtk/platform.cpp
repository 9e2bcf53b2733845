#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "host/gtk/gtk_app.hpp"
#include "host/gtk/x11_activity_probe.hpp"
#include "host/platform.hpp"

namespace quarn_desktop::host {

namespace {

class GtkPlatform : public Platform {
 public:
  GtkPlatform() : app_(std::make_unique<gtk::GtkApp>()) {}
  App& app() override { return *app_; }
  int run(AppConfig config, Handlers handlers) override {
    if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    app_->configure(std::move(config), std::move(handlers));
    return app_->run_loop();
  }
  std::shared_ptr<activity::ActivityProbe> activity_probe() override {
    auto probe = std::make_shared<gtk::X11ActivityProbe>();
    if (!probe->supported()) return nullptr;
    return probe;
  }

 private:
  std::unique_ptr<gtk::GtkApp> app_;
};

}  // namespace

Result<std::unique_ptr<Platform>> create_platform() {
  // Global shortcuts, the activity probe and the tray speak X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the X11 display (is DISPLAY set?)"));
  }
  return std::unique_ptr<Platform>(std::make_unique<GtkPlatform>());
}

}  // namespace quarn_desktop::host
