#include "src/lib/quit.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/lib/overlay_label.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using Strings = std::vector<std::string>;

TEST(OverlayLabel, ExactNamesAndThePinPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"focus-timer", true}, {"drift-timer", true}, {"pin-", true},        {"pin-note-7", true},
      {"main", false},       {"pin", false},        {"Pin-a", false},      {"PIN-a", false},
      {"focus-timer ", false}, {" focus-timer", false}, {"Focus-Timer", false}, {"", false},
  };
  for (const auto& [label, overlay] : cases) EXPECT_EQ(is_overlay_label(label), overlay) << "`" << label << "`";
}

int g_ended_with = -1;
void record_end(int code) { g_ended_with = code; }

TEST(QuitApp, DestroysOverlaysFirstThenEveryOtherWindowThenExitsWithZero) {
  FakeApp app;
  app.add_window("main");
  app.add_window("focus-timer");
  app.add_window("settings");
  app.add_window("pin-3");
  g_ended_with = -1;
  quit_app(app, &record_end);
  EXPECT_TRUE(QUITTING.load());
  EXPECT_EQ(app.log(),
            (Strings{"focus-timer.destroy", "pin-3.destroy", "main.destroy", "settings.destroy", "exit(0)"}));
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_EQ(g_ended_with, -1);
}

TEST(QuitApp, FailingDestroysAreIgnored) {
  FakeApp app;
  app.add_window("pin-a")->fail("destroy");
  app.add_window("main")->fail("destroy");
  quit_app(app, &record_end);
  // A window that would not go is tried again in the second round.
  EXPECT_EQ(app.log(), (Strings{"pin-a.destroy", "pin-a.destroy", "main.destroy", "exit(0)"}));
  EXPECT_EQ(app.exit_code, 0);
}

TEST(QuitApp, EndsTheProcessItselfWhenTheLoopIsGone) {
  FakeApp app;
  app.exit_error = "the event loop is not running";
  g_ended_with = -1;
  quit_app(app, &record_end);
  EXPECT_EQ(g_ended_with, 0);
}

}  // namespace
}  // namespace quarn_desktop::lib
