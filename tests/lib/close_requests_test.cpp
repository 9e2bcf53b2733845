// Close requests of the main window, the close dialog and close_decide,
// against the fake host.
#include "src/lib/close_requests.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "host/testing/fake_app.hpp"
#include "src/lib/close_choice.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/quit.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::lib {
namespace {

namespace fs = std::filesystem;
using host::testing::FakeApp;
using Strings = std::vector<std::string>;

// Each test starts with the three process-wide flags cleared, a fresh temp folder as the fake
// host's config root, and a window labelled main. A flag left set by one test would otherwise
// change the next.
class CloseRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    CLOSE_DIALOG_OPEN.store(false);
    CLOSE_UI_READY.store(false);
    QUITTING.store(false);
    // mkdtemp rewrites the six Xs in place, so it needs the writable buffer that pattern.data()
    // gives.
    std::string pattern = (fs::temp_directory_path() / "quarn-close-req-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    app.config_dir_ = dir_ / "app.quarn.desktop";
    app.add_window("main");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    QUITTING.store(false);
  }

  // An ASSERT in a void helper returns only from the helper, so the test's later checks still run
  // after a failed save.
  void store(CloseChoice choice) { ASSERT_TRUE(save_close_choice(app, choice)); }
  fs::path file() const { return *app.config_dir_ / "close-behavior.json"; }

  // A close request as the host makes it; true when vetoed.
  bool close(const std::string& label, host::WindowEvent::Kind kind = host::WindowEvent::Kind::CloseRequested) {
    // A label the app lacks is added first, so requests for any window reach on_window_event.
    auto window = app.fake_window(label);
    if (!window) window = app.add_window(label);
    // The veto starts false; on_window_event sets it when the window is to stay open, and that
    // value is returned.
    host::WindowEvent event{kind, false};
    on_window_event(app, *window, event);
    return event.veto;
  }

  // Quitting can finish after the call that started it returns, so the log is polled until the
  // entry appears or the hang bound passes.
  bool wait_for_log(const std::string& entry) {
    return quarn_desktop::testing::eventually([&] {
      const auto log = app.log();
      return std::find(log.begin(), log.end(), entry) != log.end();
    });
  }

  FakeApp app;
  fs::path dir_;
};

TEST_F(CloseRequests, OnlyACloseRequestOfMainOutsideQuittingIsActedOn) {
  struct Case {
    const char* label;
    host::WindowEvent::Kind kind;
    bool quitting;
  };
  // Each row must be left alone, with no log entry, dialog or open flag: another label, a change
  // of case, a trailing space, a focus or destroy event, or a request while quitting.
  const Case cases[] = {
      {"focus-timer", host::WindowEvent::Kind::CloseRequested, false},
      {"pin-1", host::WindowEvent::Kind::CloseRequested, false},
      {"Main", host::WindowEvent::Kind::CloseRequested, false},
      {"main ", host::WindowEvent::Kind::CloseRequested, false},
      {"main", host::WindowEvent::Kind::CloseRequested, true},
      {"main", host::WindowEvent::Kind::Focused, false},
      {"main", host::WindowEvent::Kind::Destroyed, false},
  };
  for (const auto& c : cases) {
    QUITTING.store(c.quitting);
    // Compared with the size before each row, since all rows share one app.
    std::size_t before = app.log().size();
    EXPECT_FALSE(close(c.label, c.kind)) << c.label;
    EXPECT_EQ(app.log().size(), before) << c.label;
    EXPECT_EQ(app.pending_dialogs(), 0u) << c.label;
    EXPECT_FALSE(CLOSE_DIALOG_OPEN.load()) << c.label;
  }
}

TEST_F(CloseRequests, StoredTrayHidesMainOffTheTaskbarAndAsksNothing) {
  store(CloseChoice::Tray);
  EXPECT_TRUE(close("main"));
  // The order is checked too: the taskbar flag is set before the window hides.
  EXPECT_EQ(app.log(), (Strings{"main.set_skip_taskbar(true)", "main.hide"}));
  EXPECT_FALSE(app.fake_window("main")->visible);
  EXPECT_TRUE(app.fake_window("main")->skip_taskbar);
  EXPECT_EQ(app.pending_dialogs(), 0u);
  EXPECT_TRUE(app.emitted().empty());
}

TEST_F(CloseRequests, HidingGoesOnWhenTheTaskbarRequestFails) {
  store(CloseChoice::Tray);
  // fail makes that one window call fail, and the window must still be hidden and the request
  // vetoed.
  app.fake_window("main")->fail("set_skip_taskbar");
  EXPECT_TRUE(close("main"));
  EXPECT_FALSE(app.fake_window("main")->visible);
}

TEST_F(CloseRequests, StoredQuitLetsMainCloseAndLeavesOverlaysAndTheProcessAlone) {
  store(CloseChoice::Quit);
  app.add_window("focus-timer");
  // Not vetoed, so the host closes main itself. Nothing is logged, the overlay window is left,
  // QUITTING stays false and no exit code is set.
  EXPECT_FALSE(close("main"));
  EXPECT_TRUE(app.log().empty());
  EXPECT_FALSE(QUITTING.load());
  EXPECT_FALSE(app.exit_code);
}

TEST_F(CloseRequests, AskShowsOneDialogAtATimeAndAgainAfterKeepTheWindow) {
  EXPECT_TRUE(close("main"));
  ASSERT_EQ(app.pending_dialogs(), 1u);
  host::MessageDialog dialog = app.dialog(0);
  EXPECT_EQ(dialog.title, "Put Quarn away");
  EXPECT_EQ(dialog.message, "The window closes. Quarn can stay in the tray, or stop.");
  EXPECT_EQ(dialog.kind, host::MessageKind::Info);
  EXPECT_EQ(dialog.buttons, (Strings{"Stay in the tray", "Close Quarn", "Keep the window"}));

  // A second request while it shows: still vetoed, nothing more shown.
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(app.pending_dialogs(), 1u);

  // Keeping the window clears the open-dialog flag and leaves main shown, so the next request asks
  // again with a new dialog.
  app.answer_dialog(0, "Keep the window");
  EXPECT_FALSE(CLOSE_DIALOG_OPEN.load());
  EXPECT_TRUE(app.fake_window("main")->visible);
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(app.pending_dialogs(), 1u);
}

TEST_F(CloseRequests, DialogAnswers) {
  struct Case {
    std::optional<std::string> button;
    bool hidden;
    bool quits;
  };
  // Only the three exact button texts act. A dismissed dialog, a lowercase variant or an unknown
  // label behaves like keeping the window.
  const Case cases[] = {
      {"Stay in the tray", true, false}, {"Close Quarn", false, true},      {"Keep the window", false, false},
      {std::nullopt, false, false},      {"stay in the tray", false, false}, {"Close", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button.value_or("(dismissed)"));
    // A fresh app for each row, whose config folder is never created, so no stored choice applies
    // and the dialog always shows.
    FakeApp app;
    app.config_dir_ = dir_ / "none";
    auto main = app.add_window("main");
    app.add_window("pin-2");
    QUITTING.store(false);
    host::WindowEvent event{host::WindowEvent::Kind::CloseRequested, false};
    on_window_event(app, *main, event);
    ASSERT_EQ(app.pending_dialogs(), 1u);
    app.answer_dialog(0, c.button);
    EXPECT_FALSE(CLOSE_DIALOG_OPEN.load());
    EXPECT_EQ(main->visible, !c.hidden);
    EXPECT_EQ(main->skip_taskbar, c.hidden);
    EXPECT_EQ(QUITTING.load(), c.quits);
    if (c.quits) {
      // Quitting destroys the other window before main and logs exit(0) last.
      EXPECT_EQ(app.log(), (Strings{"dialog:Put Quarn away", "pin-2.destroy", "main.destroy", "exit(0)"}));
    }
  }
}

// A host that cannot show the dialog drops its callback: the next close
// request must be able to ask again rather than being vetoed silently forever.
TEST_F(CloseRequests, ADialogTheHostCouldNotShowReleasesTheFlag) {
  EXPECT_TRUE(close("main"));
  EXPECT_TRUE(CLOSE_DIALOG_OPEN.load());
  // drop_dialog discards the pending callback without answering, which must clear
  // CLOSE_DIALOG_OPEN.
  app.drop_dialog(0);
  EXPECT_FALSE(CLOSE_DIALOG_OPEN.load());
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(app.pending_dialogs(), 1u);
}

TEST_F(CloseRequests, AfterCloseUiReadyEveryAskEmitsTheEventInsteadOfADialog) {
  // close_ui_ready answers null, and each later ask then emits close_choice_needed with a null
  // payload.
  auto ready = app.invoke(invoke_handler, "close_ui_ready", std::string("{}"));
  ASSERT_TRUE(ready.ok) << ready.json;
  EXPECT_EQ(ready.json, "null");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(close("main"));
  auto emitted = app.emitted();
  ASSERT_EQ(emitted.size(), 3u);
  for (const auto& [event, payload] : emitted) {
    EXPECT_EQ(event, "close_choice_needed");
    EXPECT_TRUE(payload.is_null());
  }
  EXPECT_EQ(app.pending_dialogs(), 0u);
  EXPECT_FALSE(CLOSE_DIALOG_OPEN.load());

  // A stored choice still wins over the page's question.
  store(CloseChoice::Tray);
  EXPECT_TRUE(close("main"));
  EXPECT_EQ(app.emitted().size(), 3u);
  EXPECT_FALSE(app.fake_window("main")->visible);
}

TEST_F(CloseRequests, AFailedEmitStillKeepsTheWindow) {
  // The flag is set directly so the emit path is taken. With the emit failing, the request is
  // still vetoed and no dialog takes its place.
  CLOSE_UI_READY.store(true);
  app.emit_error = "no page listens";
  EXPECT_TRUE(close("main"));
  EXPECT_TRUE(app.fake_window("main")->visible);
  EXPECT_EQ(app.pending_dialogs(), 0u);
}

// ---- close_decide

TEST_F(CloseRequests, CloseDecideRemembersOnlyTrayAndQuitAndActsOnTheCallingWindow) {
  struct Case {
    const char* body;
    const char* caller;
    std::optional<std::string> stored;  // the file's choice after the call
    bool caller_hidden;
  };
  // Each row gives a body, the calling window, what the file holds afterwards, and whether the
  // caller ends hidden. stay never writes and tray writes only with remember. An object-shaped
  // action carrying an extra member still reads as tray, and tray from pin-1 hides pin-1 while
  // main stays shown.
  const Case cases[] = {
      {R"({"action":"stay","remember":true})", "main", std::nullopt, false},
      {R"({"action":"stay","remember":false})", "main", std::nullopt, false},
      {R"({"action":"tray","remember":false})", "main", std::nullopt, true},
      {R"({"action":"tray","remember":true})", "main", "tray", true},
      {R"({"action":{"tray":null},"remember":true,"state":7})", "main", "tray", true},
      {R"({"action":"tray","remember":false})", "pin-1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::error_code ignored;
    // The file is removed for each row, so each stored result starts from nothing.
    fs::remove(file(), ignored);
    auto window = app.fake_window(c.caller);
    if (!window) window = app.add_window(c.caller);
    app.fake_window("main")->visible = true;
    window->visible = true;
    auto answer = app.invoke(invoke_handler, "close_decide", std::string(c.body), c.caller);
    ASSERT_TRUE(answer.ok) << answer.json;
    EXPECT_EQ(answer.json, "null");
    // Rows are told apart only by whether Tray loads back and whether the file exists.
    EXPECT_EQ(load_close_choice(app) == CloseChoice::Tray, c.stored == "tray");
    EXPECT_EQ(fs::exists(file()), c.stored.has_value());
    EXPECT_EQ(window->visible, !c.caller_hidden);
    if (std::string(c.caller) != "main") {
      EXPECT_TRUE(app.fake_window("main")->visible);
    }
  }
  EXPECT_FALSE(QUITTING.load());
}

TEST_F(CloseRequests, CloseDecideThatCannotRememberDoesNothingElse) {
  // The configuration folder's parent is a file: the folder cannot be made.
  ASSERT_TRUE(std::ofstream(dir_ / "blocker") << "x");
  app.config_dir_ = dir_ / "blocker" / "app.quarn.desktop";
  for (const char* body : {R"({"action":"tray","remember":true})", R"({"action":"quit","remember":true})"}) {
    auto answer = app.invoke(invoke_handler, "close_decide", std::string(body));
    EXPECT_FALSE(answer.ok) << body;
    // Both tray and quit with remember fail here, before doing anything, and the message carries
    // the OS error text and its code.
    EXPECT_EQ(answer.error(), "Cannot remember that: Not a directory (os error 20)") << body;
  }
  // The pause lets any work started off this thread show itself before the checks that nothing
  // happened.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(app.fake_window("main")->visible);
  EXPECT_FALSE(QUITTING.load());
  EXPECT_TRUE(app.log().empty());
}

TEST_F(CloseRequests, CloseDecideArgumentErrorsChangeNothing) {
  // Each bad body yields an error that names the argument and the reason; Tray with a capital is
  // an unknown variant.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"action":"Tray","remember":true})",
       "invalid args `action` for command `close_decide`: unknown variant `Tray`, expected one of `tray`, `quit`, `stay`"},
      {R"({"action":5,"remember":true})",
       "invalid args `action` for command `close_decide`: invalid type: integer `5`, expected enum CloseAction"},
      {R"({"action":"quit"})", "invalid args `remember` for command `close_decide`: command close_decide missing required key remember"},
      {R"({"remember":true})", "invalid args `action` for command `close_decide`: command close_decide missing required key action"},
      {R"({"action":"tray","remember":"yes"})",
       "invalid args `remember` for command `close_decide`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [body, error] : cases) {
    auto answer = app.invoke(invoke_handler, "close_decide", std::string(body));
    EXPECT_FALSE(answer.ok) << body;
    EXPECT_EQ(answer.error(), error) << body;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(app.log().empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(QUITTING.load());
}

TEST_F(CloseRequests, CloseDecideQuitAnswersFirstThenQuitsOverlaysFirst) {
  app.add_window("drift-timer");
  auto answer = app.invoke(invoke_handler, "close_decide", std::string(R"({"action":"quit","remember":true})"));
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "null");
  // The answer comes back before the quit finishes, so the exit is awaited. The extra window is
  // then destroyed before main, and exit(0) comes last.
  ASSERT_TRUE(wait_for_log("exit(0)"));
  EXPECT_EQ(app.log(), (Strings{"drift-timer.destroy", "main.destroy", "exit(0)"}));
  EXPECT_TRUE(QUITTING.load());
  EXPECT_EQ(load_close_choice(app), CloseChoice::Quit);
}

TEST_F(CloseRequests, QuitAfterDelayWaitsBeforeQuitting) {
  auto start = std::chrono::steady_clock::now();
  // Read right away: QUITTING must still be false while less than 200 ms has passed since start.
  quit_after_delay(app, std::chrono::milliseconds(200));
  const bool quitting_at_once = QUITTING.load();
  // Unless this thread was held up past the delay.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) {
    EXPECT_FALSE(quitting_at_once);
  }
  ASSERT_TRUE(wait_for_log("exit(0)"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace quarn_desktop::lib
