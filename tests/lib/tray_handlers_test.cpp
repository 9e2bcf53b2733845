/*
 * Tests the tray menu, tray icon and capture shortcut handlers, plus emit_app_event, against the
 * fake host's request log. kShowMain is the four-call sequence that show_main_window makes, and
 * most cases check exactly when a handler produces it. Each case builds its own FakeApp so that
 * logs never mix. Failed requests are still logged, which lets the tests see that later steps run
 * anyway.
 */
#include "src/lib/tray_handlers.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/lib/quit.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using Strings = std::vector<std::string>;

// The taskbar entry is restored first, then the window is unminimized and shown, and focus comes
// last.
const Strings kShowMain = {"main.set_skip_taskbar(false)", "main.unminimize", "main.show", "main.set_focus"};

TEST(TrayMenu, OnlyTheExactIdOpenShowsTheMainWindow) {
  // The id is matched exactly: case, trailing spaces and longer words such as opener all do
  // nothing.
  const std::pair<const char*, Strings> cases[] = {
      {"open", kShowMain}, {"Open", {}}, {"OPEN", {}}, {"opener", {}}, {"open ", {}}, {"", {}}, {"Quit", {}},
  };
  for (const auto& [id, expected] : cases) {
    FakeApp app;
    app.add_window("main");
    on_tray_menu_event(app, id);
    EXPECT_EQ(app.log(), expected) << "item `" << id << "`";
  }
}

TEST(TrayMenu, QuitDestroysEveryWindowAndEndsTheLoopWithZero) {
  FakeApp app;
  app.add_window("main");
  app.add_window("pin-1");
  on_tray_menu_event(app, "quit");
  // Here pin-1, which was added last, is destroyed before main, and the loop ends with code 0 only
  // after both.
  EXPECT_EQ(app.log(), (Strings{"pin-1.destroy", "main.destroy", "exit(0)"}));
  EXPECT_EQ(app.exit_code, 0);
}

TEST(ShowMainWindow, EveryStepRunsEvenWhenEarlierOnesFail) {
  FakeApp app;
  auto main = app.add_window("main");
  // Three of the four calls fail, and the log still holds all four in order.
  main->fail("set_skip_taskbar");
  main->fail("unminimize");
  main->fail("show");
  show_main_window(app);
  EXPECT_EQ(app.log(), kShowMain);
}

TEST(ShowMainWindow, WithoutAMainWindowDoesNothing) {
  FakeApp app;
  app.add_window("pin-a");
  show_main_window(app);
  // Only a window named main is a target, so a pin window alone produces no calls.
  EXPECT_TRUE(app.log().empty());
}

TEST(TrayIcon, OnlyALeftReleaseOfAHiddenWindowOrALeftDoubleClickShowsIt) {
  using Kind = host::TrayIconEvent::Kind;
  using host::ButtonState;
  using host::MouseButton;
  struct Case {
    const char* what;
    host::TrayIconEvent event;
    bool main_visible;
    bool shows;
  };
  // A single left release shows the window only when it is hidden. A left double click shows it
  // even when it is visible. Other buttons and the enter, move and leave kinds never show it.
  const Case cases[] = {
      {"left release, hidden", {Kind::Click, MouseButton::Left, ButtonState::Up}, false, true},
      {"left release, visible", {Kind::Click, MouseButton::Left, ButtonState::Up}, true, false},
      {"left press, hidden", {Kind::Click, MouseButton::Left, ButtonState::Down}, false, false},
      {"right release, hidden", {Kind::Click, MouseButton::Right, ButtonState::Up}, false, false},
      {"middle release, hidden", {Kind::Click, MouseButton::Middle, ButtonState::Up}, false, false},
      {"left double, visible", {Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, true, true},
      {"right double, hidden", {Kind::DoubleClick, MouseButton::Right, ButtonState::Up}, false, false},
      {"enter, hidden", {Kind::Enter, MouseButton::Left, ButtonState::Up}, false, false},
      {"move, hidden", {Kind::Move, MouseButton::Left, ButtonState::Up}, false, false},
      {"leave, hidden", {Kind::Leave, MouseButton::Left, ButtonState::Up}, false, false},
  };
  for (const Case& c : cases) {
    FakeApp app;
    auto main = app.add_window("main");
    main->visible = c.main_visible;
    on_tray_icon_event(app, c.event);
    EXPECT_EQ(app.log(), c.shows ? kShowMain : Strings{}) << c.what;
  }
}

TEST(TrayIcon, AMinimizedButNotHiddenWindowCountsAsVisible) {
  FakeApp app;
  auto main = app.add_window("main");
  // Minimized is not hidden, so the left release does nothing.
  main->minimized = true;
  on_tray_icon_event(app, {host::TrayIconEvent::Kind::Click, host::MouseButton::Left, host::ButtonState::Up});
  EXPECT_TRUE(app.log().empty());
}

TEST(TrayIcon, AFailedVisibilityQuestionCountsAsHidden) {
  FakeApp app;
  auto main = app.add_window("main");
  // When the visibility question fails, the window is treated as hidden and shown.
  main->fail("is_visible");
  on_tray_icon_event(app, {host::TrayIconEvent::Kind::Click, host::MouseButton::Left, host::ButtonState::Up});
  EXPECT_EQ(app.log(), kShowMain);
}

TEST(CaptureShortcut, PressBringsTheWindowForwardThenTellsThePage) {
  FakeApp app;
  auto main = app.add_window("main");
  main->visible = false;
  main->skip_taskbar = true;
  on_capture_hotkey(app, {"Ctrl+Shift+Space", 1, host::ShortcutState::Pressed});
  // On press the order is show, unminimize, then focus, unlike kShowMain. The taskbar setting is
  // never touched, and the page is told last.
  EXPECT_EQ(app.log(), (Strings{"main.show", "main.unminimize", "main.set_focus", "emit:capture_hotkey_pressed"}));
  EXPECT_TRUE(main->skip_taskbar);  // the taskbar setting is left alone
  ASSERT_EQ(app.emitted().size(), 1u);
  // Exactly one event is sent, with a null payload.
  EXPECT_TRUE(app.emitted()[0].second.is_null());
}

TEST(CaptureShortcut, ReleaseOnlyTellsThePage) {
  FakeApp app;
  app.add_window("main");
  on_capture_hotkey(app, {"Ctrl+Shift+Space", 1, host::ShortcutState::Released});
  // A release sends only its event, with no window calls.
  EXPECT_EQ(app.log(), (Strings{"emit:capture_hotkey_released"}));
}

// The pressed event goes out without a main window, and also when every window request and the
// emit itself fail.
TEST(CaptureShortcut, PressWithoutMainWindowOrWithFailingRequestsStillSendsTheEvent) {
  {
    FakeApp app;
    app.add_window("pin-x");
    on_capture_hotkey(app, {"Ctrl+Shift+Space", 1, host::ShortcutState::Pressed});
    EXPECT_EQ(app.log(), (Strings{"emit:capture_hotkey_pressed"}));
  }
  {
    FakeApp app;
    auto main = app.add_window("main");
    main->fail("show");
    main->fail("unminimize");
    main->fail("set_focus");
    app.emit_error = "loop gone";
    on_capture_hotkey(app, {"Ctrl+Shift+Space", 1, host::ShortcutState::Pressed});
    EXPECT_EQ(app.log(), (Strings{"main.show", "main.unminimize", "main.set_focus", "emit:capture_hotkey_pressed"}));
  }
}

TEST(EmitAppEvent, RefusesAnIllegalNameWithoutSending) {
  FakeApp app;
  auto bad = emit_app_event(app, "no spaces");
  ASSERT_FALSE(bad);
  // A name containing a space is refused with an error that quotes it, and nothing is sent.
  EXPECT_NE(bad.error().find("no spaces"), std::string::npos);
  EXPECT_TRUE(app.emitted().empty());
  EXPECT_TRUE(emit_app_event(app, ""));
  EXPECT_TRUE(emit_app_event(app, "vault:changed"));
  EXPECT_EQ(app.emitted().size(), 2u);
}

}  // namespace
}  // namespace quarn_desktop::lib
