/*
 * Builds the host's application settings from the generated application context. The context is
 * built on a dedicated pthread with an 8 MiB stack, and the caller blocks until that thread is
 * joined. The caller then copies out the product name, the identifier, the windows marked for
 * creation and the default icon. The admit and open_url_allowed callbacks each hold a shared_ptr
 * to the context, so it stays alive as long as either callback does.
 */
#include "src/lib/host_config.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>

#include "context/context.hpp"

namespace quarn_desktop::lib {

namespace {

// The stack size given to the context-building thread through pthread_attr_setstacksize.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

// Shared by the caller and the worker thread without locking: the worker writes `built` only on
// success, and the caller reads it only after pthread_join.
struct ContextJob {
  // These views point into the caller's arguments, which outlive the thread because the caller
  // joins it before returning.
  std::string_view frontend, dev;
  std::optional<context::AppContext> built;
};

// Thread entry point: on failure it prints the error and leaves `job->built` empty, which is how
// the caller detects the failure.
void* build_context_on_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  auto built = context::build_app_context(context::EmbeddedAssets{}, job->frontend, job->dev);
  if (!built) {
    std::fprintf(stderr, "thread 'generated context' failed at src/lib/host_config.cpp: %s\n", built.error().c_str());
    return nullptr;
  }
  job->built.emplace(std::move(*built));
  return nullptr;
}

// Copies one window's configuration field by field into the host's window settings.
host::WindowSettings window_settings(const context::WindowConfig& w) {
  host::WindowSettings s;
  s.label = w.label;
  s.url = w.url;
  s.title = w.title;
  s.inner_size = {w.width, w.height};
  // A minimum size is set only if at least one side is given; a missing side becomes 0, so
  // min_width 400 alone gives 400x0.
  if (w.min_width || w.min_height) s.min_inner_size = host::LogicalSize{w.min_width.value_or(0), w.min_height.value_or(0)};
  if (w.max_width || w.max_height) {
    // A missing maximum side becomes 1e6, so max_height 900 alone gives 1e6 x 900.
    s.max_inner_size = host::LogicalSize{w.max_width.value_or(1e6), w.max_height.value_or(1e6)};
  }
  s.center = w.center;
  s.resizable = w.resizable;
  s.decorations = w.decorations;
  s.shadow = w.shadow;
  s.visible = w.visible;
  s.focused = w.focus;
  s.always_on_top = w.always_on_top;
  s.skip_taskbar = w.skip_taskbar;
  // Any theme text other than exactly "dark", including an empty one, selects Light.
  s.theme = w.theme == "dark" ? host::Theme::Dark : host::Theme::Light;
  s.background = w.background_color;
  return s;
}

}  // namespace

std::string_view built_frontend_url() { return context::frontend_url_text(); }
std::string_view built_dev_url() { return context::dev_url_text(); }

std::optional<host::AppConfig> build_host_config(std::string_view frontend_url, std::string_view dev_url) {
  ContextJob job{frontend_url, dev_url, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int failed = pthread_create(&thread, &attr, &build_context_on_thread, &job);
  // The attributes can be destroyed once pthread_create has returned; the running thread keeps its
  // stack size.
  pthread_attr_destroy(&attr);
  if (failed != 0) {
    std::fprintf(stderr, "quarn: unable to create thread with 8MiB stack\n");
    return std::nullopt;
  }
  pthread_setname_np(thread, "gen-context");
  // After the join, whatever the worker wrote into `job` is visible here.
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fprintf(stderr, "quarn: the generated application context failed during creation\n");
    return std::nullopt;
  }

  // One const context is shared by both callbacks below, and it lives as long as the longest-lived
  // copy of either.
  auto context = std::make_shared<const context::AppContext>(std::move(*job.built));
  host::AppConfig config;
  config.product_name = context->config.product_name;
  config.app_identifier = context->config.app_identifier;
  for (const context::WindowConfig& w : context->config.windows) {
    // Windows whose `create` flag is false are left out of the host's list.
    if (w.create) config.windows.push_back(window_settings(w));
  }
  // A zero-width icon counts as no icon and leaves the host's default in place.
  if (context->default_window_icon.width > 0) config.default_window_icon = context->default_window_icon;
  // Classifies the caller's page URL against the configuration, then asks the authority whether
  // that command from that window, webview and origin is allowed; a refusal returns the command's
  // refusal text.
  config.admit = [context](const host::Caller& caller) -> host::Status {
    context::CallerOrigin origin = context::classify_origin(context->config, caller.page_url);
    if (context::admit_command(context->authority, caller.command, caller.window_label, caller.webview_label,
                               origin)) {
      return {};
    }
    return std::unexpected(context::refusal_text(caller.command));
  };
  config.open_url_allowed = [context](std::string_view url) {
    return context::opener_url_allowed(context->authority, url);
  };
  return config;
}

}  // namespace quarn_desktop::lib
