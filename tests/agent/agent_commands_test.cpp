/*
 * Runs the agent's status and configure commands against a fixture made of a temporary HOME, a
 * PATH holding only a tools folder, and a secret store kept in memory. Tools are added as
 * executable shell scripts, so what status reports about installed tools depends only on what a
 * test put there. Each configure payload is first decoded from JSON, then applied, and the test
 * reads the settings file and the secret store to see what was saved. The last test checks the
 * payload decoder alone, in both its object form and its eight-element array form.
 */
#include "src/agent/agent_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/agent_file.hpp"
#include "src/agent/secret_store.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;
using testing::EnvVar;
using testing::TempDir;
using testing::read_text;
using testing::write_text;

class AgentCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools_);
    // PATH names only the tools folder, so a tool on the machine running the tests is never found.
    path_.emplace("PATH", tools_.string());
  }
  void add_tool(const std::string& name) {
    write_text(tools_ / name, "#!/bin/sh\n");
    ::chmod((tools_ / name).c_str(), 0755);
  }
  Json status() {
    auto answer = run_agent_status(state_, store_);
    EXPECT_TRUE(answer) << answer.error();
    // Gives back a null Json on failure, so the checks that follow fail instead of reading an
    // error.
    return answer ? *answer : Json();
  }
  std::expected<Json, std::string> configure(const char* payload_json) {
    auto payload = decode_configure_payload(Json::parse(payload_json));
    EXPECT_TRUE(payload) << payload.error();
    return run_agent_configure(state_, *payload, store_);
  }

  TempDir home_;
  std::filesystem::path tools_ = home_.path() / "bin";
  // USERPROFILE is unset while HOME points at the temporary folder.
  EnvVar profile_{"USERPROFILE", std::nullopt};
  EnvVar home_var_{"HOME", home_.path().string()};
  std::optional<EnvVar> path_;
  MemorySecretStore store_;
  AgentState state_;
  std::filesystem::path file_ = home_.path() / ".quarn" / "agent.json";
};

TEST_F(AgentCommands, StatusOfAProfileWithoutSettings) {
  Json s = status();
  EXPECT_EQ(s.dump(), R"({"enabled":false,"running":false,"hasToken":false,"url":"","kind":"claude-code","runner":"auto",)"
                      R"("worktree":true,"claude":false,"codex":false,"kimi":false,"cursor":false,"lastError":null,)"
                      R"("configPath":")" + file_.string() + R"("})");
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(AgentCommands, StatusReadsFlagsErrorToolsAndSettings) {
  write_text(file_, R"({"enabled":true,"url":"https://q.example","token":"  ","deskRunner":"Codex","worktree":false})");
  add_tool("cursor-agent");
  state_.running->store(true);
  {
    std::lock_guard lock(state_.last_error->mutex);
    state_.last_error->text = "Dns Failed";
  }
  Json s = status();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["running"], true);
  // The token is only blanks, and "Codex" is reported back as "codex".
  EXPECT_EQ(s["hasToken"], true);  // blanks count as a key
  EXPECT_EQ(s["runner"], "codex");
  EXPECT_EQ(s["worktree"], false);
  EXPECT_EQ(s["lastError"], "Dns Failed");
  EXPECT_EQ(s["cursor"], true);
  EXPECT_EQ(s["claude"], false);
  EXPECT_EQ(s.dump().find("  \""), std::string::npos);  // the key itself is never shown
  add_tool("claude");
  // Tools are looked up again on each request, so one added between two calls shows up.
  EXPECT_EQ(status()["claude"], true);  // installed between two requests
}

TEST_F(AgentCommands, ConfigPathThatIsNotUtf8ShowsReplacementCharacters) {
  // The byte 0xFF is not valid UTF-8 and shows as U+FFFD in the reported path.
  EnvVar home("HOME", std::string("/home/b\xFF") + "d");
  EXPECT_EQ(status()["configPath"].get<std::string>(), std::string("/home/b\xEF\xBF\xBD") + "d/.quarn/agent.json");
}

TEST_F(AgentCommands, StatusWithoutHomeOrPath) {
  {
    EnvVar no_path("PATH", std::nullopt);
    add_tool("claude");
    // With PATH unset, a tool placed in the tools folder is not found.
    EXPECT_EQ(status()["claude"], false);
  }
  EnvVar home("HOME", std::nullopt);
  auto answer = run_agent_status(state_, store_);
  ASSERT_FALSE(answer);
  // Without HOME, both status and configure fail with this text.
  EXPECT_EQ(answer.error(), "HOME is not set.");
  auto configured = configure("{}");
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), "HOME is not set.");
}

TEST_F(AgentCommands, ConfigureMergesAndSaves) {
  auto answer = configure(R"({"url":"https://q.example///","token":"k-1","kind":"codex","workspace":"/w",
      "workspaces":{"b":"/b","a":"/a"},"runner":"CODEX","worktree":false,"enabled":true,"intervalSeconds":5})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["url"], "https://q.example");
  EXPECT_EQ((*answer)["hasToken"], true);
  EXPECT_EQ((*answer)["enabled"], true);
  EXPECT_EQ((*answer)["running"], false);  // configure starts nothing
  EXPECT_EQ((*answer)["runner"], "codex");
  AgentFile f = load_agent_file(store_);
  EXPECT_EQ(f.token, "k-1");
  EXPECT_EQ(store_.key(), std::optional<std::string>("k-1"));
  EXPECT_EQ(f.desk_runner, std::optional<std::string>("codex"));
  EXPECT_EQ(f.runner, SortedJson::parse(R"(["codex","exec","--sandbox","workspace-write"])"));
  EXPECT_EQ(f.workspace, std::optional<std::string>("/w"));
  EXPECT_EQ(f.workspaces.size(), 2u);
  EXPECT_EQ(f.interval_seconds, 20u);  // not a payload field
  // The token goes to the secret store and never into the settings file.
  EXPECT_EQ(read_text(file_).find("k-1"), std::string::npos);

  // Empty texts leave the key and kind; an empty workspace removes it; a new
  // map replaces the old one whole.
  ASSERT_TRUE(configure(R"({"url":"///","token":"","kind":"","workspace":"","workspaces":{"c":"/c"}})"));
  f = load_agent_file(store_);
  EXPECT_EQ(f.url, "https://q.example");
  EXPECT_EQ(f.token, "k-1");
  EXPECT_EQ(f.kind, "codex");
  EXPECT_FALSE(f.workspace);
  EXPECT_EQ(f.workspaces, (std::map<std::string, std::string>{{"c", "/c"}}));

  // An empty runner is stored as an empty deskRunner; "auto" stores the claude list.
  ASSERT_TRUE(configure(R"({"runner":""})"));
  EXPECT_EQ(load_agent_file(store_).desk_runner, std::optional<std::string>(""));
  ASSERT_TRUE(configure(R"({"runner":"auto"})"));
  EXPECT_EQ(load_agent_file(store_).runner, SortedJson::parse(R"(["claude","-p","--permission-mode","acceptEdits"])"));
}

TEST_F(AgentCommands, ConfigureRefusesABadUrlAndSavesNothing) {
  ASSERT_TRUE(configure(R"({"url":"https://q.example","token":"old"})"));
  const std::string before = read_text(file_);
  auto answer = configure(R"({"url":"http://q.example/","token":"new","enabled":true})");
  ASSERT_FALSE(answer);
  // A plain http URL is refused before anything is written: the file and the stored key both stay
  // as they were.
  EXPECT_EQ(answer.error(), "Refusing to send your token to http://q.example over plain http.");
  EXPECT_EQ(read_text(file_), before);
  EXPECT_EQ(store_.key(), std::optional<std::string>("old"));
  EXPECT_EQ(configure(R"({"url":"not a url"})").error(), "Invalid Quarn URL.");
}

TEST_F(AgentCommands, ConfigureWithAnEmptyPayloadCreatesTheDefaults) {
  ASSERT_TRUE(configure("{}"));
  // An empty payload writes the full default settings file, whose exact size is checked here.
  EXPECT_EQ(read_text(file_).size(), 231u);
}

TEST_F(AgentCommands, ConfigureKeepsAnUnreadableFileBeside) {
  write_text(file_, R"({"enabled":true,"env":{"A":"1"},"url":null})");
  ASSERT_TRUE(configure(R"({"kind":"kimi"})"));
  // A file that cannot be read as settings (here "url" is null) is kept beside the new one with
  // ".bad" added to its name.
  EXPECT_EQ(read_text(file_.string() + ".bad"), R"({"enabled":true,"env":{"A":"1"},"url":null})");
}

TEST_F(AgentCommands, ConfigureReportsAKeyThatCannotBeStored) {
  store_.fail_stores(true);
  auto answer = configure(R"({"token":"k"})");
  ASSERT_FALSE(answer);
  // When the key cannot be stored, configure fails and no settings file is written.
  EXPECT_NE(answer.error().find("could not be stored"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST(ConfigurePayloadDecode, Table) {
  struct Case {
    const char* json;
    const char* error;  // null: decodes
  };
  const Case cases[] = {
      {"{}", nullptr},
      {R"({"url":null,"enabled":null,"workspaces":null,"other":[1]})", nullptr},
      {R"([null,null,null,null,null,"codex",true,false])", nullptr},
      {R"({"url":5})", "invalid type: integer `5`, expected a string"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"workspaces":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"workspaces":[]})", "invalid type: sequence, expected a map"},
      {"null", "invalid type: null, expected struct ConfigurePayload"},
      {R"([null,null,null,null,null,null,null])", "invalid length 7, expected struct ConfigurePayload with 8 elements"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_configure_payload(Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(decoded) << c.json << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.json;
      EXPECT_EQ(decoded.error(), c.error) << c.json;
    }
  }
  auto array = decode_configure_payload(Json::parse(R"(["https://q.example",null,null,null,{"a":"/a"},"codex",true,false])"));
  ASSERT_TRUE(array);
  // In the array form, position 0 is the URL, position 5 the runner and position 7 enabled.
  EXPECT_EQ(array->url, std::optional<std::string>("https://q.example"));
  EXPECT_EQ(array->runner, std::optional<std::string>("codex"));
  EXPECT_EQ(array->enabled, std::optional<bool>(false));
}

}  // namespace
}  // namespace quarn_desktop::agent
