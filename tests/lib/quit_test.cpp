/*
 * These tests cover two things: how overlay labels are recognised, and how quit_app shuts the
 * application down. quit_app sets QUITTING and destroys overlay windows before every other window,
 * trying a failed window again in a second round. It then asks the host loop to exit with code 0.
 * It calls the end function it is given only when that exit request fails. It does not wait for
 * work held on a command lane, and it stops and joins every vault watch thread before the exit
 * request.
 */
#include "src/lib/quit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "host/testing/fake_app.hpp"
#include "src/lib/command_lanes.hpp"
#include "src/lib/overlay_label.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/vault_watch.hpp"
#include "tests/hang_guard.hpp"
#include "tests/thread_count.hpp"

namespace quarn_desktop::lib {
namespace {

using host::testing::FakeApp;
using quarn_desktop::testing::thread_count;
using quarn_desktop::testing::thread_count_after_join;
using Strings = std::vector<std::string>;

// Only the exact names "focus-timer" and "drift-timer", or a label beginning with lower-case
// "pin-", count. There is no trimming and no case folding, and the empty label is refused.
TEST(OverlayLabel, ExactNamesAndThePinPrefix) {
  const std::pair<const char*, bool> cases[] = {
      {"focus-timer", true}, {"drift-timer", true}, {"pin-", true},        {"pin-note-7", true},
      {"main", false},       {"pin", false},        {"Pin-a", false},      {"PIN-a", false},
      {"focus-timer ", false}, {" focus-timer", false}, {"Focus-Timer", false}, {"", false},
  };
  for (const auto& [label, overlay] : cases) EXPECT_EQ(is_overlay_label(label), overlay) << "`" << label << "`";
}

// g_ended_with stays -1 unless quit_app calls record_end, so each test resets it before quitting.
int g_ended_with = -1;
void record_end(int code) { g_ended_with = code; }

// Overlays are destroyed in window order, then the rest, then exit(0) through the host. Because
// the exit succeeds, record_end is never called.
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

// The lane task blocks on held until release is set, and quit must still finish within kHang.
// Releasing afterwards and joining the tasks lets the worker end before the app is destroyed.
TEST(QuitApp, DoesNotWaitForWorkOnTheWorker) {
  FakeApp app;
  app.add_window("main");
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::promise<void> began;
  // A long listing holds its vault's lane.
  command_lanes(app)->submit({vault_lane("/notes", false)}, [&began, held] {
    began.set_value();
    held.wait();
  });
  began.get_future().wait();
  auto quitting = std::async(std::launch::async, [&] { quit_app(app, &record_end); });
  EXPECT_EQ(quitting.wait_for(quarn_desktop::testing::kHang), std::future_status::ready);
  EXPECT_EQ(app.exit_code, 0);
  release.set_value();
  quitting.wait();
  app.join_tasks();
}

// main also fails to destroy but appears only once, and the exit code is still 0.
TEST(QuitApp, FailingDestroysAreIgnored) {
  FakeApp app;
  app.add_window("pin-a")->fail("destroy");
  app.add_window("main")->fail("destroy");
  quit_app(app, &record_end);
  // A window that would not go is tried again in the second round.
  EXPECT_EQ(app.log(), (Strings{"pin-a.destroy", "pin-a.destroy", "main.destroy", "exit(0)"}));
  EXPECT_EQ(app.exit_code, 0);
}

// When the host refuses to exit, quit_app ends the process through the given function with code 0.
TEST(QuitApp, EndsTheProcessItselfWhenTheLoopIsGone) {
  FakeApp app;
  app.exit_error = "the event loop is not running";
  g_ended_with = -1;
  quit_app(app, &record_end);
  EXPECT_EQ(g_ended_with, 0);
}

// The watches' threads emit through the application handle: they are stopped
// and joined before the loop is asked to end, so none outlives the host.
TEST(QuitApp, StopsEveryVaultWatchBeforeAskingTheLoopToEnd) {
  namespace fs = std::filesystem;
  // The process id keeps the temporary folder apart from other runs.
  fs::path dir = fs::temp_directory_path() / ("quarn-quit-" + std::to_string(::getpid()));
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  FakeApp app;
  app.add_window("main");
  auto vault = std::make_shared<vault::VaultState>();
  app.manage(vault);
  std::size_t before = thread_count();
  ASSERT_TRUE(vault::run_vault_watch(app, *vault, (dir / "a").string()));
  ASSERT_TRUE(vault::run_vault_watch(app, *vault, (dir / "b").string()));
  ASSERT_GT(thread_count(), before);

  quit_app(app, &record_end);
  // The thread count returns to its earlier value and the watcher list is empty. Exit is the last
  // request made.
  EXPECT_EQ(thread_count_after_join(before), before);
  EXPECT_TRUE((*vault->watchers.lock())->empty());
  EXPECT_EQ(app.log().back(), "exit(0)");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn_desktop::lib
