/*
 * Tests how the application context is assembled and used. build_app_context turns a front-end
 * address and a development-server address into window config, command grants and package info, or
 * into error text. A page address is first classified against the config with classify_origin, and
 * that result then goes, with a command name and window labels, to admit_command. The tests also
 * check the generated default window icon pixel by pixel and the semantic-version parser. Most
 * tests go through the local build helper, which passes explicit addresses instead of the
 * configured ones.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

#include "context/window_icon.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::context {
namespace {

// The build error text is attached to the expectation, so a refused address shows its reason in
// the test output.
AppContext build(std::string_view frontend = "https://app.quarn.example/",
                 std::string_view dev = "http://localhost:3000/") {
  auto ctx = build_app_context({}, frontend, dev);
  EXPECT_TRUE(ctx.has_value()) << ctx.error();
  return std::move(*ctx);
}

TEST(AppContext, BuildsFromTheConfiguredAddresses) {
  // With only the first argument, the configured addresses are used; the test reads them back
  // through frontend_url_text and dev_url_text.
  auto ctx = build_app_context({});
  ASSERT_TRUE(ctx.has_value()) << ctx.error();
  const auto frontend = support::Url::parse(frontend_url_text());
  const auto dev = support::Url::parse(dev_url_text());
  ASSERT_TRUE(frontend && dev);
  EXPECT_EQ(ctx->config.frontend_url, *frontend);
  EXPECT_EQ(ctx->config.dev_url, *dev);
  ASSERT_EQ(ctx->config.windows.size(), 1u);
  EXPECT_EQ(ctx->config.windows[0].url, support::Url::parse("login", &*frontend)->href());
  // The development server is granted although no page is loaded from it.
  EXPECT_EQ(ctx->authority.allow_table.at("vault_read")[2].grant_context.pattern_text, dev->origin() + "/*");
}

TEST(AppContext, NamesOneWindowMainWithItsSettings) {
  const AppContext ctx = build();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "https://app.quarn.example/login");
  EXPECT_EQ(w.title, "Quarn");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 840);
  EXPECT_EQ(w.min_width, 380);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.theme, "light");
  EXPECT_EQ(w.title_bar_style, "overlay");
  EXPECT_TRUE(w.hidden_title);
  EXPECT_EQ(w.background_color, (host::Color{0xF7, 0xF8, 0xF2, 0xFF}));
  // Defaults other parts rely on: created by the host, framed until the
  // setup step, closable, on the taskbar.
  EXPECT_TRUE(w.create && w.visible && w.focus && w.focusable && w.decorations && w.shadow);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.drag_drop_enabled);
  EXPECT_FALSE(w.skip_taskbar || w.always_on_top || w.fullscreen || w.maximized || w.transparent);
  EXPECT_FALSE(w.devtools.has_value());
}

TEST(AppContext, CarriesTheIdentityAndPackageInfo) {
  const AppContext ctx = build();
  EXPECT_EQ(ctx.config.product_name, "Quarn");
  EXPECT_EQ(ctx.config.app_version, "1.2.2");
  EXPECT_EQ(ctx.config.app_identifier, "app.quarn.desktop");
  EXPECT_EQ(ctx.config.bundle_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.ico", "icons/icon.icns"}));
  EXPECT_FALSE(ctx.config.freeze_prototype);
  EXPECT_TRUE(ctx.global_api_scripts.empty());

  const PackageInfo& p = ctx.package_info;
  EXPECT_EQ(p.app_name, "Quarn");
  EXPECT_EQ(p.version, (SemVer{1, 2, 2, "", ""}));
  EXPECT_EQ(p.authors, "Quarn");
  EXPECT_EQ(p.package_name, "quarn-desktop");
  // The em dash is three bytes in UTF-8, so the text is 27 bytes but 25 characters (27 - 3 + 1);
  // count_chars counts code points, not bytes.
  EXPECT_EQ(p.description, "Quarn \xE2\x80\x94 the desktop shell");
  EXPECT_EQ(p.description.size(), 27u);
  EXPECT_EQ(support::count_chars(p.description), 25u);
}

TEST(AppContext, EmbeddedAssetsFindNothing) {
  const AppContext ctx = build();
  // Every lookup misses, including the empty path, a path with a leading slash and a bundled icon
  // path, since the context embeds no assets.
  for (std::string_view path : {"", "index.html", "login", "/index.html", "icons/32x32.png"})
    EXPECT_EQ(ctx.assets.find(path), nullptr) << path;
}

TEST(AppContext, AnAddressThatDoesNotParseOrCompileFailsTheBuild) {
  struct Case {
    std::string_view frontend, dev, error_start;
  };
  // The first two cases check the full message prefix with the offending address quoted, the
  // mailto case checks only the prefix, and the IPv6 development address is refused when it is
  // turned into a URL pattern.
  const Case cases[] = {
      {"not a url", "http://localhost:3000/", "invalid front-end base address `not a url`: invalid URL"},
      {"https://app.quarn.example/", "http://", "invalid development server address `http://`: invalid URL"},
      {"mailto:team@quarn.example", "http://localhost:3000/", "invalid front-end base address"},
      {"https://app.quarn.example/", "http://[::1]:3000/", "unsupported URL pattern"},
  };
  for (const Case& c : cases) {
    const auto ctx = build_app_context({}, c.frontend, c.dev);
    ASSERT_FALSE(ctx.has_value()) << c.frontend << " " << c.dev;
    EXPECT_TRUE(ctx.error().starts_with(c.error_start)) << ctx.error();
  }
}

TEST(AppContext, PagesOnTheFrontEndsSchemeHostAndPortAreLocal) {
  const AppContext ctx = build();
  // Local means the front end's scheme, host and port. Port 443 matches the default, host case is
  // ignored and user info does not matter. Another scheme, port or subdomain does not match, nor
  // does a longer host that only starts with the front-end host; "null" and empty text are never
  // local.
  const std::pair<std::string_view, bool> cases[] = {
      {"https://app.quarn.example", true},
      {"https://app.quarn.example/login?next=%2F#top", true},
      {"https://app.quarn.example:443/", true},
      {"https://APP.Quarn.Example/", true},
      {"https://user@app.quarn.example/", true},
      {"http://app.quarn.example/", false},
      {"https://app.quarn.example:444/", false},
      {"https://sub.app.quarn.example/", false},
      {"https://app.quarn.example.evil.example/", false},
      {"http://localhost:3000/", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [page, local] : cases) {
    const CallerOrigin origin = classify_origin(ctx.config, page);
    EXPECT_EQ(origin.local, local) << page;
    // A non-local origin keeps the page text exactly as given.
    if (!local) {
      EXPECT_EQ(origin.url, page);
    }
  }
}

TEST(AppContext, DevelopmentServerAsFrontEndIsLocalAndAdmitted) {
  // The same address serves as both front end and development server.
  const AppContext ctx = build("http://localhost:3000/", "http://localhost:3000/");
  EXPECT_EQ(ctx.config.windows[0].url, "http://localhost:3000/login");
  const CallerOrigin origin = classify_origin(ctx.config, "http://localhost:3000/login");
  EXPECT_TRUE(origin.local);
  // The local development page is admitted for "main" in window "main", while the production page,
  // which is not local in this build, is refused.
  EXPECT_TRUE(admit_command(ctx.authority, "vault_read", "main", "main", origin));
  EXPECT_FALSE(admit_command(ctx.authority, "vault_read", "main", "main",
                             classify_origin(ctx.config, "https://app.quarn.example/")));
}

TEST(WindowIcon, IsASoftEdgedAmberDiscWithTransparentCorners) {
  const host::RgbaImage icon = default_window_icon();
  ASSERT_EQ(icon.width, 16u);
  ASSERT_EQ(icon.height, 16u);
  ASSERT_EQ(icon.pixels.size(), 1024u);
  // Pixels are four bytes each, row after row, so (8,8) starts at byte (8*16+8)*4 = 544, and
  // 16*16*4 gives the 1024 bytes checked above.
  auto px = [&](int x, int y) { return &icon.pixels[(y * 16 + x) * 4]; };
  // The corners and their diagonal neighbours are fully transparent.
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}, {1, 1}, {14, 14}}) EXPECT_EQ(px(x, y)[3], 0);
  EXPECT_EQ(px(8, 8)[3], 255);
  EXPECT_EQ(px(7, 1)[3], 255);  // the disc reaches the edge mid-side,
  EXPECT_GT(px(7, 0)[3], 0);    // its rim only partly covering the last pixel
  EXPECT_LT(px(7, 0)[3], 255);
  int partial = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const std::uint8_t* p = px(x, y);
      // Each pixel is compared with its mirror across the vertical centre line, at x and 15 - x.
      EXPECT_EQ(p[3], px(15 - x, y)[3]) << x << "," << y;  // round: symmetric alpha
      // Colour is checked only where a pixel is visible.
      if (p[3] == 0) continue;
      partial += p[3] < 255;
      // Orange to amber: strong red, middling green, little blue.
      EXPECT_GE(p[0], 200) << x << "," << y;
      EXPECT_GT(p[0], p[1]);
      EXPECT_GT(p[1], p[2]);
      EXPECT_LT(p[2], 40);
    }
  }
  // At least eight partly transparent pixels make up the soft rim.
  EXPECT_GE(partial, 8);
}

TEST(SemVer, ParsesCoreAndOptionalParts) {
  struct Case {
    std::string_view text;
    std::optional<SemVer> parsed;
  };
  // The largest 64-bit value is accepted and one more is refused as overflow. A leading zero is
  // refused in core numbers and in a numeric pre-release identifier, but build metadata "001" is
  // accepted. Empty identifiers, a bare "-" or "+", and leading space are refused.
  const Case cases[] = {
      {"1.2.2", SemVer{1, 2, 2, "", ""}},
      {"0.0.0", SemVer{0, 0, 0, "", ""}},
      {"10.20.30-alpha.1+build.5", SemVer{10, 20, 30, "alpha.1", "build.5"}},
      {"1.2.3-rc-1", SemVer{1, 2, 3, "rc-1", ""}},
      {"1.2.3+001", SemVer{1, 2, 3, "", "001"}},
      {"18446744073709551615.0.0", SemVer{UINT64_MAX, 0, 0, "", ""}},
      {"", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.3x", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_EQ(v.has_value(), c.parsed.has_value()) << c.text;
    if (v) EXPECT_EQ(*v, *c.parsed) << c.text;
    else EXPECT_FALSE(v.error().empty());
  }
}

}  // namespace
}  // namespace quarn_desktop::context
