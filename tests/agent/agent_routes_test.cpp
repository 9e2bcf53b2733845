// agent_status and agent_configure through the command dispatcher and the
// fake host: arguments, managed state and answers as the page sees them.
#include <gtest/gtest.h>

#include "host/testing/fake_app.hpp"
#include "src/agent/agent_file.hpp"
#include "src/agent/agent_state.hpp"
#include "src/agent/secret_store.hpp"
#include "src/lib/dispatcher.hpp"
#include "tests/agent/test_util.hpp"

namespace quarn_desktop::agent {
namespace {

using testing::EnvVar;
using testing::TempDir;

// Each test gets a fresh temporary HOME, a memory secret store installed as the default, and an
// AgentState managed by a fake app, so commands reach the same state the test inspects.
class AgentRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    set_default_secret_store(store_);
    app_.manage(state_);
  }
  // Clears the process-wide default store so later tests do not use this fixture's store.
  void TearDown() override { set_default_secret_store(nullptr); }

  // Runs a command through the dispatcher's handler as the page would; the body defaults to an
  // empty JSON object.
  host::testing::Answer invoke(const std::string& command, const std::string& body = "{}") {
    return app_.invoke(lib::invoke_handler, command, body);
  }

  // Declared before home_var_ so the folder exists when HOME is pointed at it, since members are
  // initialised in declaration order.
  TempDir home_;
  // USERPROFILE is cleared and HOME is set, which puts configPath under the temporary folder, as
  // the status test shows.
  EnvVar profile_{"USERPROFILE", std::nullopt};
  EnvVar home_var_{"HOME", home_.path().string()};
  // PATH names only a bin folder inside the temporary home, and the status answer shows no tool
  // found through it.
  EnvVar path_{"PATH", (home_.path() / "bin").string()};
  std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
  std::shared_ptr<AgentState> state_ = std::make_shared<AgentState>();
  host::testing::FakeApp app_;
};

TEST_F(AgentRoutes, StatusAnswersTheRecord) {
  auto answer = invoke("agent_status");
  ASSERT_TRUE(answer.taken);
  ASSERT_TRUE(answer.ok) << answer.json;
  // With nothing saved, the answer is the default record: disabled, no token, the claude-code
  // kind, the auto runner, and the config path under the temporary HOME.
  EXPECT_EQ(answer.json, R"({"enabled":false,"running":false,"hasToken":false,"url":"","kind":"claude-code",)"
                         R"("runner":"auto","worktree":true,"claude":false,"codex":false,"kimi":false,"cursor":false,)"
                         R"("lastError":null,"configPath":")" + (home_.path() / ".quarn" / "agent.json").string() + R"("})");
}

TEST_F(AgentRoutes, ConfigureSavesAndAnswersTheStatus) {
  auto answer = invoke("agent_configure", R"({"payload":{"url":"https://q.example/","token":"k","enabled":true}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  // The given URL's trailing slash is gone from the answer, and hasToken turns true.
  EXPECT_NE(answer.json.find(R"("enabled":true,"running":false,"hasToken":true,"url":"https://q.example")"),
            std::string::npos)
      << answer.json;
  // The token goes to the secret store, while enabled is saved in the agent file read back below.
  EXPECT_EQ(store_->key(), std::optional<std::string>("k"));
  EXPECT_TRUE(load_agent_file(*store_).enabled);
}

TEST_F(AgentRoutes, ConfigureErrorsAreTheCallsFailure) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The first three bodies fail argument decoding, and the message names the key or the expected
  // type. The last one decodes but is refused because it would send a token over plain http.
  const Case cases[] = {
      {R"({})", "\"invalid args `payload` for command `agent_configure`: command agent_configure missing required key payload\""},
      {R"({"payload":{"url":5}})", "\"invalid args `payload` for command `agent_configure`: invalid type: integer `5`, expected a string\""},
      {R"({"payload":null})", "\"invalid args `payload` for command `agent_configure`: invalid type: null, expected struct ConfigurePayload\""},
      {R"({"payload":{"url":"http://q.example"}})", "\"Refusing to send your token to http://q.example over plain http.\""},
  };
  for (const auto& c : cases) {
    auto answer = invoke("agent_configure", c.body);
    ASSERT_TRUE(answer.taken);
    EXPECT_FALSE(answer.ok) << c.body;
    EXPECT_EQ(answer.json, c.error) << c.body;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".quarn"));  // nothing was written
}

TEST_F(AgentRoutes, StartAndStopAnswerThePage) {
  // Without a key nothing starts: the page hears why.
  auto start = invoke("agent_start");
  ASSERT_TRUE(start.taken);
  EXPECT_FALSE(start.ok);
  // The refusal arrives as a JSON string for the page, and running stays false.
  EXPECT_EQ(start.json, "\"Turn this on from Settings so Quarn can leave a key on this PC.\"");
  EXPECT_FALSE(state_->running->load());

  auto stop = invoke("agent_stop");
  ASSERT_TRUE(stop.taken);
  ASSERT_TRUE(stop.ok) << stop.json;
  EXPECT_NE(stop.json.find(R"("enabled":false,"running":false)"), std::string::npos) << stop.json;
  // Stop succeeds even though nothing ran, and it leaves stop_requested set.
  EXPECT_TRUE(state_->stop_requested->load());
}

}  // namespace
}  // namespace quarn_desktop::agent
