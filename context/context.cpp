/*
 * Builds the application context from fixed settings and the two addresses the build supplies, and
 * classifies a calling page as local or remote. build_app_context parses both addresses, derives
 * the main window's page from the front-end base, checks the version text and builds the command
 * authority from the parsed addresses. Any failure returns a message instead of a context.
 * classify_origin compares a page against that same base address.
 */
#include "context/context.hpp"

#include "context/window_icon.hpp"

#ifndef QUARN_FRONTEND_URL
#error "QUARN_FRONTEND_URL must be defined by the build"
#endif
#ifndef QUARN_DEV_URL
#error "QUARN_DEV_URL must be defined by the build"
#endif

namespace quarn_desktop::context {
namespace {

constexpr std::string_view kAuthors = "Quarn";
constexpr std::string_view kDescription = "Quarn \u2014 the desktop shell";
constexpr std::string_view kPackageName = "quarn-desktop";

WindowConfig main_window(const support::Url& frontend_url) {
  WindowConfig w;
  w.label = "main";
  w.url = support::Url::parse("login", &frontend_url)->href();
  w.title = "Quarn";
  w.width = 1280;
  w.height = 840;
  w.min_width = 380;
  w.min_height = 600;
  w.center = true;
  w.theme = "light";
  w.title_bar_style = "overlay";
  w.hidden_title = true;
  w.background_color = host::Color{247, 248, 242, 255};
  return w;
}

// Prefixes the parser's message with what was being read and the text, giving "invalid development
// server address `x`: " followed by that message.
std::expected<support::Url, std::string> parse_address(std::string_view text, std::string_view what) {
  auto url = support::Url::parse(text);
  if (!url) return std::unexpected(std::string(what) + " `" + std::string(text) + "`: " + url.error());
  return url;
}

}  // namespace

std::string_view frontend_url_text() { return QUARN_FRONTEND_URL; }
std::string_view dev_url_text() { return QUARN_DEV_URL; }

std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets) {
  return build_app_context(std::move(assets), frontend_url_text(), dev_url_text());
}

std::expected<AppContext, std::string> build_app_context(EmbeddedAssets assets, std::string_view frontend_url,
                                                         std::string_view dev_url) {
  // The development address is checked first, so when both addresses are bad, only its error is
  // reported.
  auto dev = parse_address(dev_url, "invalid development server address");
  if (!dev) return std::unexpected(dev.error());
  auto frontend = parse_address(frontend_url, "invalid front-end base address");
  if (!frontend) return std::unexpected(frontend.error());
  // The main window's page and local pages are addressed from here: it must
  // be a hierarchical address with a host.
  if (!frontend->has_host() || frontend->has_opaque_path())
    return std::unexpected("invalid front-end base address `" + std::string(frontend_url) + "`: no host");

  AppContext ctx;
  ShellConfig& config = ctx.config;
  config.product_name = "Quarn";
  config.app_version = "1.2.2";
  config.app_identifier = "app.quarn.desktop";
  config.windows.push_back(main_window(*frontend));
  config.dev_url = std::move(*dev);
  config.frontend_url = std::move(*frontend);
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
                         "icons/icon.icns"};
  config.freeze_prototype = false;

  ctx.assets = std::move(assets);

  ctx.package_info.app_name = "Quarn";
  // The version text is a constant set just above, so this fails only if that constant is not
  // valid version text.
  auto version = parse_semver(config.app_version);
  if (!version) return std::unexpected("invalid version `" + config.app_version + "`: " + version.error());
  ctx.package_info.version = std::move(*version);
  ctx.package_info.authors = kAuthors;
  ctx.package_info.description = kDescription;
  ctx.package_info.package_name = kPackageName;

  // Grants are built from the parsed addresses now held in config, so the remote grant patterns
  // use exactly those origins.
  auto authority = build_command_authority(config.frontend_url, config.dev_url);
  if (!authority) return std::unexpected(authority.error());
  ctx.authority = std::move(*authority);

  ctx.default_window_icon = default_window_icon();
  return ctx;
}

// Only scheme, host name and port are compared, so a bare origin and a full page address on the
// same site both classify as local, whatever the path.
CallerOrigin classify_origin(const ShellConfig& config, std::string_view page_origin_or_url) {
  auto page = support::Url::parse(page_origin_or_url);
  const support::Url& base = config.frontend_url;
  if (page && page->has_host() && page->scheme() == base.scheme() && page->hostname() == base.hostname() &&
      page->port_number() == base.port_number())
    return CallerOrigin{true, {}, {}};
  // A remote origin keeps the text as given. parsed_url is set only when the text parsed, so an
  // unparsable text leaves every remote grant unable to match.
  CallerOrigin remote{false, std::string(page_origin_or_url), {}};
  if (page) remote.parsed_url = std::move(*page);
  return remote;
}

}  // namespace quarn_desktop::context
