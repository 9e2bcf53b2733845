// Overlay windows against the fake host: the `spec` record, the overlay address,
// placement, and the five commands.
#include "src/lib/overlays.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/lib/dispatcher.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using support::Json;
using Strings = std::vector<std::string>;

// The object form ignores unknown keys such as "extra", and reads a null x the same as a missing
// one. The array form takes its seven values in a fixed order: label, path, width, height, x, y,
// alwaysOnTop. Here that gives width 1000, x -3.5, y 7 and no pinning.
TEST(OverlayOpenRecord, ObjectAndArrayForms) {
  auto spec = read_overlay_open(Json::parse(
      R"({"alwaysOnTop":true,"label":"pin-1","path":"/overlay/x","width":100,"height":88.5,"x":null,"extra":[1]})"));
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->label, "pin-1");
  EXPECT_EQ(spec->path, "/overlay/x");
  EXPECT_EQ(spec->width, 100.0);
  EXPECT_EQ(spec->height, 88.5);
  // Both x and y come out empty, one because it is null and one because it is absent. An empty
  // coordinate later makes placement derive the position instead of using a given one.
  EXPECT_FALSE(spec->x);
  EXPECT_FALSE(spec->y);
  EXPECT_TRUE(spec->always_on_top);

  auto array = read_overlay_open(Json::parse(R"(["focus-timer","/overlay/",1000,50,-3.5,7,false])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->width, 1000.0);
  EXPECT_EQ(array->x, -3.5);
  EXPECT_EQ(array->y, 7.0);
  EXPECT_FALSE(array->always_on_top);
}

// Each bad spec goes through the whole overlay_open command. The error must therefore be the
// command prefix naming the `spec` argument, followed by the parser's own detail. Key names are
// exact, so "always_on_top" does not stand in for "alwaysOnTop". Strings are never coerced into
// numbers or booleans. The array form must hold exactly seven elements: six or eight are refused
// even though x and y may be null.
TEST(OverlayOpenRecord, BadSpecsFailThroughTheCommandAndTouchNoWindow) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"label":"pin-1","path":"/overlay/x","width":1,"height":1,"alwaysOnTop":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"label":"pin-1","path":"/overlay/x","width":1,"height":1,"always_on_top":true})",
       "missing field `alwaysOnTop`"},
      {R"({"label":"pin-1","path":"/overlay/x","width":"1","height":1,"alwaysOnTop":true})",
       "invalid type: string \"1\", expected f64"},
      {R"({"label":"pin-1","path":"/overlay/x","width":1,"height":1,"x":"3","alwaysOnTop":true})",
       "invalid type: string \"3\", expected f64"},
      {R"({"label":7,"path":"/overlay/x","width":1,"height":1,"alwaysOnTop":true})",
       "invalid type: integer `7`, expected a string"},
      {R"({"path":"/overlay/x","width":1,"height":1,"alwaysOnTop":true})", "missing field `label`"},
      {R"(["pin-1","/overlay/x",1,1,null,null])", "invalid length 6, expected struct OverlayOpen with 7 elements"},
      {R"(["pin-1","/overlay/x",1,1,null,null,true,1])",
       "invalid length 8, expected struct OverlayOpen with 7 elements"},
      {R"("pin-1")", "invalid type: string \"pin-1\", expected struct OverlayOpen"},
      {R"(null)", "invalid type: null, expected struct OverlayOpen"},
  };
  // Only "main" exists, and the log stays empty after the loop. This shows that a bad spec fails
  // before any request reaches a window.
  FakeApp app;
  app.add_window("main");
  for (const auto& [spec, detail] : cases) {
    auto answer = app.invoke(invoke_handler, "overlay_open", std::string(R"({"spec":)") + spec + "}");
    EXPECT_FALSE(answer.ok) << spec;
    EXPECT_EQ(answer.error(), std::string("invalid args `spec` for command `overlay_open`: ") + detail) << spec;
  }
  // A body with no spec key at all keeps the same prefix but gives a different detail, naming the
  // missing required key.
  auto missing = app.invoke(invoke_handler, "overlay_open", std::string("{}"));
  EXPECT_EQ(missing.error(), "invalid args `spec` for command `overlay_open`: command overlay_open missing required key spec");
  EXPECT_TRUE(app.log().empty());
}

// The page's scheme, user info, host and port are kept, and only its path, query and fragment are
// replaced. Spaces are percent-encoded as %20, and a '#' in the overlay path becomes %23, so the
// path cannot add a fragment. Extra '?' characters stay in the query exactly as written.
TEST(OverlayAddress, ReplacesPathQueryAndFragmentOnly) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://app.quarn.example/login?next=1#top", "/overlay/focus", "https://app.quarn.example/overlay/focus"},
      {"https://app.quarn.example/login", "/overlay/a?b?c", "https://app.quarn.example/overlay/a?b?c"},
      {"https://app.quarn.example/login", "/overlay/a?", "https://app.quarn.example/overlay/a?"},
      {"https://app.quarn.example/login", "/overlay/a??x", "https://app.quarn.example/overlay/a??x"},
      {"http://u:p@127.0.0.1:3000/x/y?q#f", "/overlay/", "http://u:p@127.0.0.1:3000/overlay/"},
      {"https://app.quarn.example/", "/overlay/a b?q=x y", "https://app.quarn.example/overlay/a%20b?q=x%20y"},
      {"https://app.quarn.example/", "/overlay/a#b", "https://app.quarn.example/overlay/a%23b"},
  };
  for (const auto& [page, path, expected] : cases) {
    auto address = overlay_address(page, path);
    ASSERT_TRUE(address) << path << ": " << address.error();
    EXPECT_EQ(*address, expected) << path;
  }
  // A page address that does not parse gives an error instead of an address.
  EXPECT_FALSE(overlay_address("not a url", "/overlay/a"));
}

// Dot segments are resolved when the path is set: a path that passes the
// prefix test by its bytes must not land outside "/overlay/".
TEST(OverlayAddress, DotSegmentsCannotLeaveTheOverlayFolder) {
  const char* page = "https://app.quarn.example/login";
  // Percent-encoded dots in either case, and a backslash used as a separator, count as dot
  // segments. Each of these paths therefore resolves outside "/overlay/". It is refused with the
  // same text that a wrong label gets.
  for (const char* path : {"/overlay/../settings", "/overlay/%2e%2E/settings", "/overlay/.%2e/x", "/overlay/..\\x",
                           "/overlay/..", "/overlay/..?q=1"}) {
    auto address = overlay_address(page, path);
    ASSERT_FALSE(address) << path << " -> " << *address;
    EXPECT_EQ(address.error(), "that window is not one of ours") << path;
  }
  // Dot segments that stay inside the folder are resolved and accepted. "/overlay/." becomes the
  // folder itself, and "a/../b" collapses to "b".
  const std::pair<const char*, const char*> kept[] = {
      {"/overlay/./a", "https://app.quarn.example/overlay/a"},
      {"/overlay/.", "https://app.quarn.example/overlay/"},
      {"/overlay/a/../b", "https://app.quarn.example/overlay/b"},
  };
  for (const auto& [path, expected] : kept) {
    auto address = overlay_address(page, path);
    ASSERT_TRUE(address) << path << ": " << address.error();
    EXPECT_EQ(*address, expected) << path;
  }
}

// The fixture's main window is at physical (100,40) with size 1280x800 and scale 1.25. In logical
// units that is (80,32) and 1024x640. Its page address has a query and a fragment, which overlay
// addresses drop.
class Overlays : public ::testing::Test {
 protected:
  void SetUp() override {
    main = app.add_window("main", "https://app.quarn.example/login?x=1#f");
    main->position = {100, 40};
    main->size = {1280, 800};
    main->scale = 1.25;
  }
  // open wraps the given JSON text under the spec key, the form the command expects.
  host::testing::Answer open(const std::string& spec) {
    return app.invoke(invoke_handler, "overlay_open", std::string(R"({"spec":)") + spec + "}");
  }
  host::testing::Answer call(const std::string& command, const std::string& body) {
    return app.invoke(invoke_handler, command, body);
  }
  FakeApp app;
  std::shared_ptr<host::testing::FakeWindow> main;
};

// The path must start with exactly "/overlay/": the case must match, the leading slash is
// required, and a folder name with no trailing slash fails. A query that mentions /overlay/ does
// not count. The label must be an overlay label, and "main", wrong case, a bare "pin" or a longer
// timer name are all refused.
TEST_F(Overlays, OnlyOverlayLabelsAndPathsUnderOverlayAreOpened) {
  const std::pair<const char*, const char*> refused[] = {
      {"pin-1", "/overlay"},   {"pin-1", "/Overlay/x"}, {"pin-1", "overlay/x"}, {"pin-1", "/overlay?next=/overlay/x"},
      {"main", "/overlay/x"}, {"Pin-1", "/overlay/x"}, {"pin", "/overlay/x"},  {"focus-timer2", "/overlay/x"},
  };
  for (const auto& [label, path] : refused) {
    Json spec = {{"label", label}, {"path", path}, {"width", 300}, {"height", 120}, {"alwaysOnTop", true}};
    auto answer = open(spec.dump());
    EXPECT_EQ(answer.error(), "that window is not one of ours") << label << " " << path;
  }
  // None of the refused opens made any request of the host.
  EXPECT_TRUE(app.log().empty());
  // The bare "pin-" prefix with the bare "/overlay/" folder is the smallest accepted pair. Success
  // answers with the JSON text null.
  auto ok = open(R"({"label":"pin-","path":"/overlay/","width":300,"height":120,"alwaysOnTop":false})");
  ASSERT_TRUE(ok.ok) << ok.json;
  EXPECT_EQ(ok.json, "null");
}

TEST_F(Overlays, APathThatEscapesTheOverlayFolderOpensNothing) {
  auto answer = open(R"({"label":"pin-1","path":"/overlay/../settings","width":300,"height":120,"alwaysOnTop":true})");
  EXPECT_EQ(answer.error(), "that window is not one of ours");
  // pin-2 already exists. Its refusal shows that the escape check also guards retargeting an
  // existing overlay, not only creating a new one.
  app.add_window("pin-2");
  answer = open(R"({"label":"pin-2","path":"/overlay/%2e%2e/","width":300,"height":120,"alwaysOnTop":true})");
  EXPECT_EQ(answer.error(), "that window is not one of ours");
  EXPECT_FALSE(app.fake_window("pin-1"));
  EXPECT_TRUE(app.log().empty());
}

// The window is created hidden, unfocused, undecorated, resizable and kept off the taskbar. It
// gets a dark theme, a fixed background colour and size limits of 220x88 to 420x280. The derived
// position puts it 24 logical units in from the main window's right edge and 72 below its top.
TEST_F(Overlays, ANewOverlayIsCreatedHiddenUnfocusedAndThenShown) {
  auto answer = open(R"({"label":"focus-timer","path":"/overlay/focus?m=25","width":300,"height":120,"alwaysOnTop":true})");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto overlay = app.fake_window("focus-timer");
  ASSERT_TRUE(overlay);
  const host::WindowSettings& s = overlay->settings;
  EXPECT_EQ(s.label, "focus-timer");
  EXPECT_EQ(s.url, "https://app.quarn.example/overlay/focus?m=25");
  EXPECT_EQ(s.title, "Quarn");
  EXPECT_EQ(s.inner_size, (host::LogicalSize{300, 120}));
  EXPECT_EQ(s.min_inner_size, (host::LogicalSize{220, 88}));
  EXPECT_EQ(s.max_inner_size, (host::LogicalSize{420, 280}));
  EXPECT_TRUE(s.resizable);
  EXPECT_FALSE(s.decorations);
  EXPECT_FALSE(s.visible);
  EXPECT_FALSE(s.focused);
  EXPECT_TRUE(s.always_on_top);
  EXPECT_TRUE(s.skip_taskbar);
  EXPECT_EQ(s.theme, host::Theme::Dark);
  EXPECT_EQ(s.background, (host::Color{11, 11, 12, 255}));
  // 100/1.25 + 1280/1.25 - 300 - 24, 40/1.25 + 72
  EXPECT_EQ(s.position, (host::LogicalPosition{780, 104}));
  // After the window is created, the same steps run that retarget an existing overlay: size, both
  // colours, the pin state, unminimize and show, in this order. Showing comes last, so the window
  // only appears once these have been applied.
  EXPECT_EQ(app.log(), (Strings{"create_window(focus-timer)", "focus-timer.set_inner_size",
                                "focus-timer.set_background_color", "focus-timer.set_webview_background_color",
                                "focus-timer.set_always_on_top(true)", "focus-timer.unminimize", "focus-timer.show"}));
  EXPECT_TRUE(overlay->visible);
  EXPECT_EQ(overlay->background, (host::Color{11, 11, 12, 255}));
  EXPECT_EQ(overlay->webview_background, (host::Color{11, 11, 12, 255}));
}

// Explicit x and y are used as given, even when negative, but only when both are present. If
// either is missing or null, the position is derived from the main window. A failing read of the
// main window's position, size or scale leaves the position unset, yet the open still succeeds.
TEST_F(Overlays, PlacementOfANewOverlay) {
  struct Case {
    const char* xy;  // the x and y keys of `spec`
    host::PhysicalPosition main_at;
    const char* failing;  // a geometry read of the main window that fails
    std::optional<host::LogicalPosition> expected;
  };
  const Case cases[] = {
      {R"("x":5,"y":-20,)", {100, 40}, "", host::LogicalPosition{5, -20}},
      {R"("x":5,)", {100, 40}, "", host::LogicalPosition{780, 104}},
      {R"("y":5,"x":null,)", {100, 40}, "", host::LogicalPosition{780, 104}},
      {"", {-3000, 40}, "", host::LogicalPosition{8, 104}},
      {"", {100, -900}, "", host::LogicalPosition{780, 8}},
      {"", {100, 40}, "outer_position", std::nullopt},
      {"", {100, 40}, "outer_size", std::nullopt},
      {"", {100, 40}, "scale_factor", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xy + std::string(" ") + c.failing);
    FakeApp app;
    auto main = app.add_window("main");
    main->position = c.main_at;
    main->size = {1280, 800};
    main->scale = 1.25;
    // Naming a request makes that read of the main window fail in the fake host.
    if (*c.failing) main->fail(c.failing);
    std::string label = "pin-" + std::to_string(n++);
    auto answer = app.invoke(invoke_handler, "overlay_open",
                             std::string(R"({"spec":{"label":")") + label + R"(","path":"/overlay/p",)" + c.xy +
                                 R"("width":300,"height":100,"alwaysOnTop":false}})");
    ASSERT_TRUE(answer.ok) << answer.json;
    // Main at (-3000,40): x is -2400 + 1024 - 300 - 24 = -1700, which is raised to 8. Main at
    // (100,-900): y is -720 + 72 = -648, which is also raised to 8.
    EXPECT_EQ(app.fake_window(label)->settings.position, c.expected);
  }
}

// derived_overlay_position takes the main window and the overlay width. Results that are not
// finite fall to 8, the same floor that negative results get. Scale 0 at (100,40) gives infinity
// from 100/0 and 40/0, so both coordinates become 8.
TEST(OverlayPlacement, ANonsenseScaleFactorGivesTheSmallestCoordinate) {
  FakeApp app;
  auto main = app.add_window("main");
  for (double scale : {0.0, -1.0}) {
    main->scale = scale;
    main->position = {0, 0};
    auto at = derived_overlay_position(*main, 300);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 8);
    EXPECT_EQ(at->y, scale == 0.0 ? 8 : 72);  // 0/0 + 72 is not a number
  }
  // An endless coordinate would reach the host as an undefined integer.
  main->scale = 0;
  main->position = {100, 40};
  auto at = derived_overlay_position(*main, 300);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, (host::LogicalPosition{8, 8}));
}

// The existing window is not created again. It navigates to the new address first and then runs
// the same steps as a new overlay. The log has no position request, so the given x and y are not
// applied. A failing navigate does not stop the later steps.
TEST_F(Overlays, AnExistingOverlayIsRetargetedAndShownButNotMovedOrRecreated) {
  auto overlay = app.add_window("pin-9", "https://app.quarn.example/overlay/old");
  overlay->visible = false;
  overlay->minimized = true;
  overlay->fail("navigate");  // ignored
  auto answer = open(R"({"label":"pin-9","path":"/overlay/new","width":250,"height":90,"x":1,"y":2,"alwaysOnTop":true})");
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(app.log(), (Strings{"pin-9.navigate(https://app.quarn.example/overlay/new)", "pin-9.set_inner_size",
                                "pin-9.set_background_color", "pin-9.set_webview_background_color",
                                "pin-9.set_always_on_top(true)", "pin-9.unminimize", "pin-9.show"}));
  EXPECT_TRUE(overlay->visible);
  EXPECT_FALSE(overlay->minimized);
  EXPECT_EQ(overlay->inner_size, (host::LogicalSize{250, 90}));
}

// Every listed step fails, yet the command still reports success. The show that follows leaves the
// window visible.
TEST_F(Overlays, EveryStepOfApplyingTheStateRunsWhateverFails) {
  auto overlay = app.add_window("drift-timer");
  overlay->visible = false;
  for (const char* step : {"set_inner_size", "set_background_color", "set_always_on_top", "unminimize"}) {
    overlay->fail(step);
  }
  ASSERT_TRUE(open(R"({"label":"drift-timer","path":"/overlay/d","width":250,"height":90,"alwaysOnTop":true})").ok);
  // The web view's colour only follows a window colour that took.
  EXPECT_EQ(app.log(), (Strings{"drift-timer.navigate(https://app.quarn.example/overlay/d)",
                                "drift-timer.set_inner_size", "drift-timer.set_background_color",
                                "drift-timer.set_always_on_top(true)", "drift-timer.unminimize", "drift-timer.show"}));
  EXPECT_TRUE(overlay->visible);
}

// Host error texts pass through unchanged. This covers a failed window creation and a failed read
// of the main window's address, which the overlay address is built from.
TEST_F(Overlays, OpenFailuresAreTheHostsOwnTexts) {
  const char* spec = R"({"label":"pin-1","path":"/overlay/x","width":300,"height":120,"alwaysOnTop":false})";
  app.create_error = "a window label may not hold that";
  EXPECT_EQ(open(spec).error(), "a window label may not hold that");
  main->fail("url");
  EXPECT_EQ(open(spec).error(), "url failed");
  // Neither failure left a pin-1 window behind.
  EXPECT_FALSE(app.fake_window("pin-1"));

  // With no main window the command fails before touching the existing pin-1. The log stays empty.
  FakeApp no_main;
  no_main.add_window("pin-1");
  auto answer = no_main.invoke(invoke_handler, "overlay_open", std::string(R"({"spec":)") + spec + "}");
  EXPECT_EQ(answer.error(), "the main window is not open");
  EXPECT_TRUE(no_main.log().empty());
}

// {"label":"main"} without pinned gives the missing-key error, not the label refusal. So arguments
// are parsed before the label is judged. An overlay label with no open window, like pin-7,
// succeeds with null and makes no request. For show, a failing unminimize is passed over, but a
// failing show is reported. Each other failure returns the host's text after the one request.
TEST_F(Overlays, CloseHideShowAndPin) {
  struct Case {
    const char* command;
    const char* body;
    const char* failing;  // request of the overlay that fails
    const char* answer;   // JSON answer, or the error text
    bool ok;
    Strings log;
  };
  const Case cases[] = {
      {"overlay_close", R"({"label":"main"})", "", "that window is not one of ours", false, {}},
      {"overlay_hide", R"({"label":"main"})", "", "that window is not one of ours", false, {}},
      {"overlay_show", R"({"label":"Pin-1"})", "", "that window is not one of ours", false, {}},
      {"overlay_set_pinned", R"({"label":"main","pinned":true})", "", "that window is not one of ours", false, {}},
      {"overlay_set_pinned", R"({"label":"main"})", "",
       "invalid args `pinned` for command `overlay_set_pinned`: command overlay_set_pinned missing required key pinned", false, {}},
      {"overlay_close", R"({"label":5})", "",
       "invalid args `label` for command `overlay_close`: invalid type: integer `5`, expected a string", false, {}},
      {"overlay_close", R"({"label":"pin-7"})", "", "null", true, {}},
      {"overlay_hide", R"({"label":"pin-7"})", "", "null", true, {}},
      {"overlay_show", R"({"label":"pin-7"})", "", "null", true, {}},
      {"overlay_set_pinned", R"({"label":"pin-7","pinned":false})", "", "null", true, {}},
      {"overlay_close", R"({"label":"pin-1"})", "", "null", true, {"pin-1.close"}},
      {"overlay_hide", R"({"label":"pin-1"})", "", "null", true, {"pin-1.hide"}},
      {"overlay_show", R"({"label":"pin-1"})", "", "null", true, {"pin-1.unminimize", "pin-1.show"}},
      {"overlay_show", R"({"label":"pin-1"})", "unminimize", "null", true, {"pin-1.unminimize", "pin-1.show"}},
      {"overlay_set_pinned", R"({"label":"pin-1","pinned":true})", "", "null", true, {"pin-1.set_always_on_top(true)"}},
      {"overlay_close", R"({"label":"pin-1"})", "close", "close failed", false, {"pin-1.close"}},
      {"overlay_hide", R"({"label":"pin-1"})", "hide", "hide failed", false, {"pin-1.hide"}},
      {"overlay_show", R"({"label":"pin-1"})", "show", "show failed", false, {"pin-1.unminimize", "pin-1.show"}},
      {"overlay_set_pinned", R"({"label":"pin-1","pinned":false})", "set_always_on_top", "set_always_on_top failed",
       false, {"pin-1.set_always_on_top(false)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.body + " " + c.failing);
    FakeApp app;
    app.add_window("main");
    app.add_window("pin-1")->fail(c.failing);
    auto answer = app.invoke(invoke_handler, c.command, std::string(c.body));
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(c.ok ? answer.json : answer.error(), c.answer);
    EXPECT_EQ(app.log(), c.log);
  }
}

}  // namespace
}  // namespace quarn_desktop::lib
