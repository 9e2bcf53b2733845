// The vault's note commands as the page reaches them: through the command
// dispatcher, with their arguments taken in order and their answers as JSON.
#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/vault/device_label.hpp"
#include "src/vault/sha256.hpp"
#include "tests/vault/temp_folder.hpp"

namespace quarn_desktop::vault {
namespace {

using host::testing::Answer;
using host::testing::FakeApp;
using support::Json;
using testing::TempFolder;

class VaultCommands : public ::testing::Test {
 protected:
  // Serialises `args` with dump() and sends it on the same path as call_text, which tests use for
  // bodies that are not objects, such as "[1,2]" or "null".
  Answer call(const std::string& command, const Json& args) { return call_text(command, args.dump()); }
  Answer call_text(const std::string& command, const std::string& body) {
    return app.invoke(lib::invoke_handler, command, host::InvokeBody(body));
  }
  // Gives the JSON string literal of `s`, with its quotes and escapes, which is the form every
  // string answer takes; for example, abc becomes "abc" with the quotes.
  static std::string quoted(const std::string& s) { return Json(s).dump(); }

  FakeApp app;
  TempFolder vault;
};

// Builds the exact refusal text expected for an argument; for example, args_error("root",
// "vault_read", "x") gives "invalid args `root` for command `vault_read`: x".
std::string args_error(const char* key, const char* command, const std::string& reason) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + reason;
}

TEST_F(VaultCommands, ArgumentsAreTakenInOrderAndTheFirstRefusalDecides) {
  const std::string root = vault.str();
  struct Case {
    const char* command;
    std::string body;
    std::string error;
  };
  // Several bodies carry more than one fault, and only the first key in the command's order (root,
  // then path, then text or excluded) is named: {"root":5,"path":7} reports root. A body that is
  // not an object, or whose key is spelled "Root", counts as missing root.
  const Case cases[] = {
      {"vault_read", Json{{"root", root}}.dump(),
       args_error("path", "vault_read", "command vault_read missing required key path")},
      {"vault_read", "{}", args_error("root", "vault_read", "command vault_read missing required key root")},
      {"vault_read", "[1,2]", args_error("root", "vault_read", "command vault_read missing required key root")},
      {"vault_read", Json{{"Root", root}, {"path", "a.md"}}.dump(),
       args_error("root", "vault_read", "command vault_read missing required key root")},
      {"vault_read", Json{{"root", 5}, {"path", 7}}.dump(),
       args_error("root", "vault_read", "invalid type: integer `5`, expected a string")},
      {"vault_write", Json{{"root", root}, {"path", "n/new.md"}, {"text", nullptr}}.dump(),
       args_error("text", "vault_write", "invalid type: null, expected a string")},
      {"vault_write", Json{{"root", root}, {"path", true}}.dump(),
       args_error("path", "vault_write", "invalid type: boolean `true`, expected a string")},
      {"vault_list", Json{{"root", root}, {"excluded", Json::array({"a", 5, "b"})}}.dump(),
       args_error("excluded", "vault_list", "invalid type: integer `5`, expected a string")},
      {"vault_list", Json{{"root", root}, {"excluded", "Archive"}}.dump(),
       args_error("excluded", "vault_list", "invalid type: string \"Archive\", expected a sequence")},
      {"vault_list", Json{{"root", 1.5}, {"excluded", 3}}.dump(),
       args_error("root", "vault_list", "invalid type: floating point `1.5`, expected a string")},
      {"vault_list", Json{{"root", Json::array()}}.dump(),
       args_error("root", "vault_list", "invalid type: sequence, expected a string")},
  };
  for (const auto& c : cases) {
    Answer a = call_text(c.command, c.body);
    // The command must have been taken, so each failure below is a refusal of its arguments rather
    // than a command left unanswered.
    ASSERT_TRUE(a.taken) << c.command;
    ASSERT_FALSE(a.ok) << c.command << " " << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
  }
  // The refused write touched nothing.
  EXPECT_FALSE(vault.exists("n"));

  // A raw byte payload has no keys, so it is refused at the first key, root, with a message naming
  // the bytes payload.
  Answer bytes = app.invoke(lib::invoke_handler, "vault_list", host::InvokeBody(host::RawBytes{{1, 2, 3}}));
  ASSERT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.error(), args_error("root", "vault_list",
                                      "command vault_list expected a value for key root but the IPC call used a "
                                      "bytes payload"));
}

TEST_F(VaultCommands, AnswersAsJson) {
  const std::string root = vault.str();
  vault.write("a.md", "alpha");
  // The unknown key "extra" does not stop the write. The answer is the SHA-256 hex of the text, as
  // a JSON string, and sub/ is made along the way.
  Answer write = call("vault_write", {{"root", root}, {"path", "sub/b.md"}, {"text", "line \"one\"\n"}, {"extra", 1}});
  ASSERT_TRUE(write.ok) << write.json;
  EXPECT_EQ(write.json, quoted(sha256_hex("line \"one\"\n")));

  // Empty text is written and answered like any other; its answer is the hash of "".
  Answer empty = call("vault_write", {{"root", root}, {"path", "empty.md"}, {"text", ""}});
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.json, quoted(sha256_hex("")));

  Answer read = call("vault_read", {{"root", root}, {"path", "sub/b.md"}});
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.json, R"("line \"one\"\n")");

  // Excluding "sub" hides sub/b.md and leaves a.md and empty.md, hence two files and no skipped
  // entries.
  Answer listing = call("vault_list", {{"root", root}, {"excluded", Json::array({"sub"})}});
  ASSERT_TRUE(listing.ok);
  auto parsed = Json::parse(listing.json);
  // Re-serialising the parsed answer must give the same text, so the answer carries no extra
  // whitespace.
  EXPECT_EQ(listing.json, parsed.dump());  // compact
  EXPECT_EQ(parsed["skipped"], 0);
  ASSERT_EQ(parsed["files"].size(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed["files"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "hash", "bytes", "modifiedAt"}));

  // Absent, null and empty exclusions are alike.
  std::string all;
  // With nothing excluded, all three files are listed: a.md, empty.md and sub/b.md. The first
  // answer is kept, and each body must give that same text.
  for (const std::string& body : {Json{{"root", root}}.dump(), Json{{"root", root}, {"excluded", nullptr}}.dump(),
                                  Json{{"root", root}, {"excluded", Json::array()}}.dump()}) {
    Answer a = call_text("vault_list", body);
    ASSERT_TRUE(a.ok) << body;
    if (all.empty()) all = a.json;
    EXPECT_EQ(a.json, all);
    EXPECT_EQ(Json::parse(a.json)["files"].size(), 3u);
  }

  // The device label takes no arguments and ignores whatever is sent.
  for (const std::string& body : {std::string("{}"), std::string(R"({"root":5})"), std::string("null")}) {
    // Each body, "null" and a wrongly typed root included, gets the same label that
    // run_vault_device_label() returns when called directly.
    Answer label = call_text("vault_device_label", body);
    ASSERT_TRUE(label.ok);
    EXPECT_EQ(label.json, quoted(run_vault_device_label()));
  }
}

TEST_F(VaultCommands, TheGuardsMessagesReachThePage) {
  TempFolder outer;
  outer.write("elsewhere/x.md", "x");
  // "out" leads to a folder beside the vault, and "loop" points at itself, so resolving a path
  // through it never ends.
  vault.link("out", outer / "elsewhere");
  vault.link("loop", "loop");
  struct Case {
    std::string root, path, error;
  };
  const Case cases[] = {
      {vault.str(), "../x.md", "Refusing an unsafe path: ../x.md"},
      {vault.str() + "/missing", "a.md", "Cannot open that folder: No such file or directory (os error 2)"},
      {vault.str(), "out/x.md", "Refusing a path outside the folder: out/x.md"},
      {vault.str(), "loop/x.md", "Cannot resolve that path: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"vault_read", "vault_write"}) {
      // "text" is sent to both commands, so the write passes its argument checks and reaches the
      // path guards; vault_read ignores the extra key. Both commands must give the same message.
      Answer a = call(command, {{"root", c.root}, {"path", c.path}, {"text", "t"}});
      ASSERT_FALSE(a.ok) << command << " " << c.path;
      EXPECT_EQ(a.error(), c.error);
    }
  }
  // vault_list takes no path, so only the missing-folder case applies to it.
  Answer listing = call("vault_list", {{"root", vault.str() + "/missing"}});
  ASSERT_FALSE(listing.ok);
  EXPECT_EQ(listing.error(), "Cannot open that folder: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarn_desktop::vault
