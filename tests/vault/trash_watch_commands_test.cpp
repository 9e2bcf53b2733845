// Trash, restore, claim, release, watch, unwatch and the folder picker as the
// page reaches them: through the command dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "host/testing/fake_app.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/vault/vault_state.hpp"
#include "src/vault/watch_registry.hpp"
#include "tests/hang_guard.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using host::testing::Answer;
using host::testing::FakeApp;
using support::Json;
using testing::TempFolder;
using namespace std::chrono_literals;
using quarn_desktop::testing::eventually;
using quarn_desktop::testing::kHang;

// One fake host, one shared VaultState and one temporary vault per test. SetUp hands the state to
// the host, so every command sent through call sees this same state, and TearDown stops the
// watches before it joins the host's tasks.
class TrashWatchCommands : public ::testing::Test {
 protected:
  void SetUp() override { app.manage(state); }
  void TearDown() override {
    // Before the application handle goes: no forwarder may outlive it.
    stop_all_vault_watches(*state);
    app.join_tasks();
  }
  // Turns the arguments into JSON text and sends them through the same invoke_handler the page
  // reaches, so each test also covers argument parsing.
  Answer call(const std::string& command, const Json& args) {
    return app.invoke(lib::invoke_handler, command, host::InvokeBody(args.dump()));
  }
  // Counts the entries in the shared watcher table while its lock is held, to show which commands
  // leave a watch registered.
  std::size_t watched() { return (*state->watchers.lock())->size(); }

  FakeApp app;
  std::shared_ptr<VaultState> state = std::make_shared<VaultState>();
  TempFolder vault;
};

// Builds the dispatcher's error text for a bad argument: ("root", "vault_claim", "invalid type:
// integer `5`, expected a string") gives "invalid args `root` for command `vault_claim`: invalid
// type: integer `5`, expected a string".
std::string args_error(const char* key, const char* command, const std::string& reason) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + reason;
}

TEST_F(TrashWatchCommands, ArgumentsAreTakenInOrderBeforeAnythingHappens) {
  const std::string root = vault.str();
  vault.write("a.md", "a");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // Each case names the first key that fails. vault_restore with a numeric path still reports the
  // missing root, so root is checked before path, and "Root" does not count as root because keys
  // match case by case.
  const Case cases[] = {
      {"vault_trash", Json{{"root", root}}, args_error("path", "vault_trash", "command vault_trash missing required key path")},
      {"vault_restore", Json{{"path", 1}}, args_error("root", "vault_restore", "command vault_restore missing required key root")},
      {"vault_claim", Json{{"root", root}, {"device", nullptr}},
       args_error("device", "vault_claim", "invalid type: null, expected a string")},
      {"vault_claim", Json{{"root", 5}}, args_error("root", "vault_claim", "invalid type: integer `5`, expected a string")},
      {"vault_release", Json::object(), args_error("root", "vault_release", "command vault_release missing required key root")},
      {"vault_watch", Json{{"Root", root}}, args_error("root", "vault_watch", "command vault_watch missing required key root")},
      {"vault_unwatch", Json{{"root", true}},
       args_error("root", "vault_unwatch", "invalid type: boolean `true`, expected a string")},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer.taken) << c.command;
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.error(), c.error) << c.command;
  }
  // No file was touched, no .quarn folder made and no watch left behind, so every refusal came
  // before any work.
  EXPECT_EQ(vault.read("a.md"), "a");
  EXPECT_FALSE(vault.exists(".quarn"));
  EXPECT_EQ(watched(), 0u);
}

TEST_F(TrashWatchCommands, TrashRestoreClaimAndReleaseAnswerAsThePageExpects) {
  const std::string root = vault.str();
  vault.write("notes/a.md", "alpha");
  struct Step {
    const char* command;
    Json args;
    std::string json;  // success value, or the error text when it begins with "!"
  };
  // The steps run in order on one vault. The second trash finds nothing and still answers null,
  // and the restore answers true and then false once its only entry is used. A claim with an extra
  // "state" member is still accepted.
  const Step steps[] = {
      {"vault_trash", Json{{"root", root}, {"path", "notes/a.md"}}, "null"},
      {"vault_trash", Json{{"root", root}, {"path", "notes/a.md"}}, "null"},  // nothing there now
      {"vault_trash", Json{{"root", root}, {"path", "../x"}}, "!Refusing an unsafe path: ../x"},
      {"vault_restore", Json{{"root", root}, {"path", "notes/a.md"}}, "true"},
      {"vault_restore", Json{{"root", root}, {"path", "notes/a.md"}}, "false"},
      {"vault_claim", Json{{"root", root}, {"device", "PC-1"}, {"state", 1}}, "{\"allowed\":true}"},
      {"vault_release", Json{{"root", root}}, "null"},
      {"vault_claim", Json{{"root", root + "/missing"}, {"device", "PC-1"}}, "!That folder isn't on this computer."},
  };
  for (const auto& s : steps) {
    auto answer = call(s.command, s.args);
    ASSERT_TRUE(answer.taken);
    if (s.json.starts_with("!")) {
      EXPECT_FALSE(answer.ok) << s.command;
      EXPECT_EQ(answer.error(), s.json.substr(1)) << s.command;
    } else {
      EXPECT_TRUE(answer.ok) << s.command << ": " << answer.json;
      EXPECT_EQ(answer.json, s.json) << s.command;
    }
  }
  // The note is back, since it was trashed once and restored once.
  EXPECT_EQ(vault.read("notes/a.md"), "alpha");

  ASSERT_TRUE(call("vault_claim", Json{{"root", root}, {"device", "PC-1"}}).ok);
  // A second device is refused with ok set and allowed false, not with an error.
  auto refused = call("vault_claim", Json{{"root", root}, {"device", "PC-2"}});
  ASSERT_TRUE(refused.ok);
  auto parsed = Json::parse(refused.json);
  // The since value is copied from the reply itself, so only the shape and the holder are checked.
  EXPECT_EQ(refused.json, "{\"allowed\":false,\"heldBy\":\"PC-1\",\"since\":" + parsed["since"].dump() + "}");
}

TEST_F(TrashWatchCommands, WatchEmitsTheRootAsSentAndUnwatchEndsIt) {
  const std::string root = vault.str();
  // A `state` member from the page changes nothing: the host's state is used.
  auto watch = call("vault_watch", Json{{"root", root}, {"state", "ignored"}});
  ASSERT_TRUE(watch.ok) << watch.json;
  EXPECT_EQ(watch.json, "null");
  EXPECT_EQ(watched(), 1u);
  vault.write("a.md", "x");
  // Waits for the first vault:changed event, whose payload is the root string exactly as it was
  // sent.
  ASSERT_TRUE(app.wait_for_emits("vault:changed", 1, kHang));
  EXPECT_EQ(app.emitted().back().second, root);

  EXPECT_EQ(call("vault_unwatch", Json{{"root", root}}).json, "null");
  // A second unwatch of a root that is no longer watched still answers null.
  EXPECT_EQ(call("vault_unwatch", Json{{"root", root}}).json, "null");
  EXPECT_EQ(watched(), 0u);
  vault.write("b.md", "y");
  // Gives a forwarder that was still running time to emit. The count staying at 1 shows the watch
  // really ended.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(app.emitted().size(), 1u);

  auto missing = call("vault_watch", Json{{"root", root + "/missing"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error(), "Cannot watch that folder: No such file or directory (os error 2)");
}

TEST_F(TrashWatchCommands, PickerRunsOffTheDispatchingThread) {
  const std::string root = vault.str();
  std::atomic<bool> handler_returned{false};
  auto handler = [&](host::App& a, host::Invoke& c) {
    bool taken = lib::invoke_handler(a, c);
    handler_returned = true;
    return taken;
  };
  // The call runs on its own thread because invoke does not return until the picker is answered.
  auto picked = std::async(std::launch::async, [&] {
    // The root of 5 is never rejected: the picker answers ok below, so it does not check this
    // argument.
    return app.invoke(handler, "vault_pick_folder", host::InvokeBody(std::string("{\"root\":5}")));
  });
  ASSERT_TRUE(app.wait_for_picker(kHang));
  // The dispatcher is free while the dialog is open.
  EXPECT_TRUE(eventually([&] { return handler_returned.load(); }));
  // The dialog is open and other commands are still answered.
  auto claim = call("vault_claim", Json{{"root", root}, {"device", "PC-1"}});
  EXPECT_TRUE(claim.ok);
  app.answer_picker("/home/me/Notes");
  auto answer = picked.get();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "\"/home/me/Notes\"");

  // With the picker dropped and not answered, the command fails with the closed-channel text.
  auto dropped = std::async(std::launch::async, [&] { return call("vault_pick_folder", Json::object()); });
  ASSERT_TRUE(app.wait_for_picker(kHang));
  app.drop_picker();
  auto failed = dropped.get();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error(), "receiving on a closed channel");
}

}  // namespace
}  // namespace quarn_desktop::vault
