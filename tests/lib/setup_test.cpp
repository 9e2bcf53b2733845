/*
 * Tests setup_app, the start-up step, against a fake host that records every request it gets, in
 * order. The log shows which host calls were made and in what order. The tray, window and shortcut
 * fields show what ended up configured. The first group covers the usual order, the tray picture
 * with and without a window icon, a missing main window, failed window requests that are ignored,
 * a taken shortcut that only warns, and a tray failure that ends the step. The second group checks
 * the runner_wanted rule and that an enabled runner starts away from the main loop, using a
 * keyring that blocks until the test releases it.
 */
#include "src/lib/setup.hpp"

#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/agent/agent_state.hpp"
#include "src/agent/runner.hpp"
#include "src/agent/secret_store.hpp"
#include "tests/agent/test_util.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using Strings = std::vector<std::string>;

TEST(Setup, BuildsTheTrayFramelessMainWindowAndShortcutInOrder) {
  FakeApp app;
  auto main = app.add_window("main");
  ASSERT_TRUE(setup_app(app));
  // The tray comes first, the main window's frame and shadow requests next, and the global
  // shortcut last.
  EXPECT_EQ(app.log(), (Strings{"create_tray(quarn)", "main.set_decorations(false)", "main.set_shadow(true)",
                                "register_shortcut(Ctrl+Shift+Space)"}));
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->tooltip, "Quarn");
  EXPECT_TRUE(app.tray->menu_on_left_click);
  ASSERT_EQ(app.tray->menu.size(), 2u);
  EXPECT_EQ(app.tray->menu[0].id, "open");
  EXPECT_EQ(app.tray->menu[0].text, "Open Quarn");
  EXPECT_EQ(app.tray->menu[1].id, "quit");
  EXPECT_EQ(app.tray->menu[1].text, "Close Quarn");
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->shadow);
}

TEST(Setup, TrayImageIsTheWindowIconWhenThereIsOne) {
  FakeApp app;
  // The buffer is 16 × 16 × 4 = 1024 bytes, all 7. Comparing the pixels shows the window icon
  // reaches the tray unchanged.
  app.icon_ = host::RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 7)};
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(app.tray->icon.width, 16u);
  EXPECT_EQ(app.tray->icon.pixels, app.icon_->pixels);
}

TEST(Setup, WithoutWindowIconTheBuiltInPictureIsUsed) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app));
  const host::RgbaImage& image = app.tray->icon;
  ASSERT_EQ(image.width, 32u);
  ASSERT_EQ(image.height, 32u);
  ASSERT_EQ(image.pixels.size(), 32u * 32u * 4u);
  // Pixels are row-major with four bytes each, and alpha is the fourth byte. For example, (16,16)
  // reads index (16*32+16)*4+3 = 2115.
  auto alpha = [&](int x, int y) { return image.pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // transparent corners
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);  // an opaque middle
}

TEST(Setup, WithoutMainWindowTrayAndShortcutAreStillSetUp) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app));
  // With no window named main, only the two window calls are left out. The tray and the shortcut
  // keep their order.
  EXPECT_EQ(app.log(), (Strings{"create_tray(quarn)", "register_shortcut(Ctrl+Shift+Space)"}));
}

TEST(Setup, FailingFrameAndShadowRequestsAreIgnored) {
  FakeApp app;
  auto main = app.add_window("main");
  main->fail("set_decorations(false)");
  main->fail("set_shadow(true)");
  EXPECT_TRUE(setup_app(app));
  EXPECT_EQ(app.shortcuts, (Strings{"Ctrl+Shift+Space"}));
}

TEST(Setup, ATakenShortcutIsOneLineOnStandardErrorAndStartUpGoesOn) {
  FakeApp app;
  app.add_window("main");
  app.shortcut_error = "the shortcut `Ctrl+Shift+Space` is held by another program";
  ::testing::internal::CaptureStderr();
  auto result = setup_app(app);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(result);
  // The line is the fixed prefix, then the host's reason word for word, then one newline.
  EXPECT_EQ(err, "quarn: global key unavailable: the shortcut `Ctrl+Shift+Space` is held by another program\n");
  EXPECT_TRUE(app.tray);
}

TEST(Setup, ATrayFailureEndsTheStepWithThatError) {
  FakeApp app;
  app.add_window("main");
  app.tray_error = "no tray";
  auto result = setup_app(app);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no tray");
  // The log stops at create_tray, so nothing after a failed tray is attempted.
  EXPECT_EQ(app.log(), (Strings{"create_tray(quarn)"}));
}

}  // namespace
}  // namespace quarn_desktop::lib

namespace quarn_desktop::lib {
namespace {

TEST(Setup, TheRunnerStartsOnlyWhenEnabledWithAnAddressAndAKey) {
  struct Case {
    const char* what;
    bool enabled;
    const char* url;
    const char* token;
    bool wanted;
  };
  // From these cases, the address and the key only need to be non-empty. An address of spaces is
  // not trimmed and still counts.
  const Case cases[] = {
      {"enabled with both", true, "https://svc.example", "k", true},
      {"an address of spaces counts", true, "   ", "k", true},
      {"no key", true, "https://svc.example", "", false},
      {"no address", true, "", "k", false},
      {"disabled", false, "https://svc.example", "k", false},
  };
  for (const Case& c : cases) {
    agent::AgentFile settings;
    settings.enabled = c.enabled;
    settings.url = c.url;
    settings.token = c.token;
    EXPECT_EQ(agent::runner_wanted(settings), c.wanted) << c.what;
  }
}

// A keyring that does not answer until the test lets it.
class SlowKeyring final : public agent::SecretStore {
 public:
  // The method marks itself asked and wakes wait_asked, then blocks until open() sets open_. The
  // wait releases the mutex, so open() can take it.
  std::expected<std::optional<std::string>, std::string> load_key() override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return std::optional<std::string>("key-1");
  }
  std::expected<void, std::string> store_key(std::string_view) override { return {}; }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait_asked() {
    std::unique_lock lock(mutex_);
    // The predicate form returns false if kHang passes without a call, so a setup that never asks
    // fails the test instead of hanging it.
    return cv_.wait_for(lock, quarn_desktop::testing::kHang, [&] { return asked_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool open_ = false;
};

TEST(Setup, AnEnabledRunnerStartsWithoutHoldingTheMainLoop) {
  agent::testing::TempDir home;
  // USERPROFILE is cleared because home_dir prefers it over HOME. This makes the settings file
  // below the only one found.
  agent::testing::EnvVar profile{"USERPROFILE", std::nullopt};
  agent::testing::EnvVar home_var{"HOME", home.path().string()};
  // Port 1 on this machine refuses at once: the first poll fails quickly.
  agent::testing::write_text(home.path() / ".quarn" / "agent.json",
                             R"({"enabled":true,"url":"http://127.0.0.1:1","deskRunner":"codex"})");
  auto keyring = std::make_shared<SlowKeyring>();
  agent::set_default_secret_store(keyring);
  auto state = std::make_shared<agent::AgentState>();
  FakeApp app;
  app.manage(state);

  // setup_app returns while load_key is still blocked. This shows the keyring is read off the
  // calling thread.
  ASSERT_TRUE(setup_app(app));  // returns while the keyring has not answered
  ASSERT_TRUE(keyring->wait_asked());
  // The runner is not marked running while the key is still outstanding.
  EXPECT_FALSE(state->running->load());
  keyring->open();
  // The first poll goes to port 1 and fails. The error it records is the sign that the runner got
  // the key and polled.
  EXPECT_TRUE(quarn_desktop::testing::eventually([&] {
    std::lock_guard lock(state->last_error->mutex);
    return state->last_error->text.has_value();
  })) << "no poll";
  EXPECT_TRUE(state->running->load());
  // The test asks the runner to stop and waits until it reports not running before state and
  // keyring go away.
  state->stop_requested->store(true);
  EXPECT_TRUE(quarn_desktop::testing::eventually([&] { return !state->running->load(); }));
  agent::set_default_secret_store(nullptr);
}

}  // namespace
}  // namespace quarn_desktop::lib
