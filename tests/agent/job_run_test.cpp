// One job from claim to last work card, with fake agent tools on PATH, a
// real git repository for the worktree and the in-process service; and the
// claim keep-alive on a clock the test moves.
#include "src/agent/job_run.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/agent_process.hpp"
#include "src/agent/cli_detect.hpp"
#include "src/agent/runner.hpp"
#include "src/agent/secret_store.hpp"
#include "tests/agent/fake_service.hpp"
#include "tests/agent/test_util.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;
using testing::EnvVar;
using testing::HoldingClock;
using testing::ManualClock;
using testing::RunnerService;
using testing::TempDir;
using testing::ToolCall;
using testing::read_text;
using testing::write_text;
using quarn_desktop::testing::eventually;

// A JSON-RPC success with empty content. WaysARunEnds resets every tool to this answer before each
// case, so one case's failure answers do not carry into the next.
constexpr const char* kOk = R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})";
// A JSON-RPC error answer, and the tests show it is not retried. A refused claim ends the run
// after one call, a refused completion gets no card after it, and a refused renewal leaves the
// keep-alive looping.
constexpr const char* kRefused = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})";

// Reduces recorded calls to their tool names, so a test can compare the order of calls as one
// vector.
std::vector<std::string> names(const std::vector<ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

// Each test gets a temporary home whose bin folder is the whole PATH, plus the fixture's fake
// service and a context whose clock and spawn hook the test controls. The tests reach run_job
// through run() with that shared context.
class JobRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // PATH holds only tools_, so the real git and cat are linked in. make_repository's shell
    // commands find git through PATH, and the fake tools capture the prompt with cat.
    std::filesystem::create_directories(tools_);
    for (const char* program : {"git", "cat"}) {
      auto found = std::filesystem::path("/usr/bin") / program;
      std::filesystem::create_symlink(found, tools_ / program);
    }
    auto context = std::make_shared<RunnerContext>();
    context->clock = clock_;
    context->store = std::make_shared<MemorySecretStore>();
    // Hook used for starting keep-alive threads: while refuse_spawns_ is set it fails with a fixed
    // error text, which the spawn-refusal test expects inside the job's failure message; otherwise
    // the body goes to spawn_detached.
    context->spawn = [this](std::function<void()> body) -> std::expected<void, std::string> {
      if (refuse_spawns_) return std::unexpected("Resource temporarily unavailable (os error 11)");
      return spawn_detached(std::move(body));
    };
    context_ = context;
  }

  void TearDown() override {
    // Keep-alive threads hold a share of the context; their jobs are done,
    // so they end once their wait is over.
    clock_->release();
    // Once the fixture drops its own share, the weak pointer expires only when no keep-alive
    // thread still holds the context, so a thread left behind fails the test.
    std::weak_ptr<const RunnerContext> watch = context_;
    context_.reset();
    ASSERT_TRUE(eventually([&] { return watch.expired(); })) << "a keep-alive thread outlived its test";
  }

  // A fake agent tool that records its arguments, folder and prompt, prints
  // $REPORT (or "report of NAME") and exits with $EXIT (or 0).
  void add_tool(const std::string& name) {
    // cat copies the tool's standard input into NAME.prompt, so the recorded prompt is whatever
    // the run fed the tool. The other two files record the working folder and one argument per
    // line.
    write_text(tools_ / name, "#!/bin/sh\n"
                              "cat > '" + (home_.path() / (name + ".prompt")).string() + "'\n"
                              "echo \"$PWD\" > '" + (home_.path() / (name + ".cwd")).string() + "'\n"
                              "for a in \"$@\"; do echo \"$a\"; done > '" + (home_.path() / (name + ".args")).string() + "'\n"
                              "printf '%s\\n' \"${REPORT:-report of " + name + "}\"\n"
                              "exit ${EXIT:-0}\n");
    ::chmod((tools_ / name).c_str(), 0755);
  }
  // Reads one of the NAME.prompt, NAME.cwd or NAME.args files the fake tool wrote into home.
  std::string recorded(const std::string& name, const char* what) {
    return read_text(home_.path() / (name + "." + what));
  }

  // A git repository with one commit.
  std::filesystem::path make_repository() {
    // The space in the folder name is what the worktree path later turns into a dash, giving
    // Shop-App.
    auto repo = home_.path() / "projects" / "Shop App";
    std::filesystem::create_directories(repo);
    const std::string git = "git -C '" + repo.string() + "' ";
    // The identity is passed on the command line because HOME is a fresh temporary folder. The
    // empty commit gives the repository a HEAD commit.
    EXPECT_EQ(std::system((git + "init -q && " + git +
                           "-c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init")
                              .c_str()),
              0);
    return repo;
  }

  // Parses the settings text, or records a test failure and carries on with a default AgentFile.
  // It then always turns the runner on and points it at the fixture's service with a fixed token.
  AgentFile settings(const std::string& json = "{}") {
    auto parsed = parse_agent_file(json);
    EXPECT_TRUE(parsed) << parsed.error();
    AgentFile s = parsed ? *parsed : AgentFile{};
    s.enabled = true;
    s.url = service_.url();
    s.token = "key-1";
    return s;
  }

  std::expected<void, std::string> run(const AgentFile& s, const std::string& job) {
    return run_job(s, Json::parse(job), context_);
  }

  TempDir home_;
  // Must stay after home_, and path_ after it: members are built in declaration order, and each
  // uses the one before.
  std::filesystem::path tools_ = home_.path() / "bin";
  // USERPROFILE is cleared and HOME set to the temporary folder, so the .quarn worktree folder the
  // run makes lands under home_.
  EnvVar profile_{"USERPROFILE", std::nullopt};
  EnvVar home_var_{"HOME", home_.path().string()};
  EnvVar path_{"PATH", tools_.string()};
  RunnerService service_;
  // Keep-alive waits go through this clock; TearDown releases it so waiting threads can end.
  std::shared_ptr<HoldingClock> clock_ = std::make_shared<HoldingClock>(kClaimRenewal);
  // Read by the spawn hook on each spawn; setting it true makes every spawn fail.
  std::atomic<bool> refuse_spawns_{false};
  RunnerContextPtr context_;
};

TEST_F(JobRun, AJobInAWorktreeIsClaimedCardedRunAndCompleted) {
  add_tool("codex");
  auto repo = make_repository();
  // deskRunner picks codex even though kind says claude-code. REPORT makes the fake tool print 600
  // characters, more than the 500 the last card keeps.
  AgentFile s = settings(R"({"deskRunner":"codex","kind":"claude-code","workspaces":{"shop":")" + repo.string() +
                         R"("},"env":{"REPORT":")" + std::string(600, 'r') + R"("}})");
  auto ran = run(s, R"({"id":"0f3c-11aa-22bb-33cc-44dd-55ee-66ff","workspace_hint":"shop",)"
                    R"("body":"Fix the cart\nIt drops items.","target_kind":"codex"})");
  ASSERT_TRUE(ran) << ran.error();

  // Worked path: the project folder Shop App becomes Shop-App, and the job id keeps its first 12
  // characters, 0f3c-11aa-22, under HOME/.quarn/worktrees.
  const std::string worktree =
      (home_.path() / ".quarn" / "worktrees" / "Shop-App" / "0f3c-11aa-22").string();
  auto calls = service_.tool_calls();
  // Full success is four calls: the claim, an in_progress card, the completion and a card moved to
  // review.
  ASSERT_EQ(names(calls), (std::vector<std::string>{"claim_command", "upsert_work", "complete_command", "upsert_work"}));
  // The id with its dashes removed is cut to 24 characters (0f3c11aa22bb33cc44dd55ee, dropping the
  // final 66ff) and prefixed with job-.
  const std::string key = "job-0f3c11aa22bb33cc44dd55ee";
  EXPECT_EQ(calls[0].arguments, Json({{"id", "0f3c-11aa-22bb-33cc-44dd-55ee-66ff"}}));
  // Only the claim names the hint shop as its workspace, since the worktree does not exist yet;
  // agent comes from the tool in use.
  EXPECT_EQ(calls[0].origin, Json({{"agent", "codex"}, {"client", "quarn-desktop"}, {"surface", "quarn-desktop"},
                                   {"workspace", "shop"}}));
  // Compares the whole request text, so key order and the request id are pinned as well.
  EXPECT_EQ(calls[1].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"detail":)"
                           R"("Running locally with codex","key":")" + key +
                               R"(","status":"in_progress","title":"Fix the cart"},"name":"upsert_work"}})");
  // Every call after the claim names the worktree path in place of the hint.
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].origin["workspace"], worktree) << i;
    EXPECT_EQ(calls[i].origin["agent"], "codex") << i;
  }
  // The completion carries all 600 characters; only the card's evidence is cut to 500.
  EXPECT_EQ(calls[2].arguments, Json({{"id", "0f3c-11aa-22bb-33cc-44dd-55ee-66ff"}, {"outcome", "done"},
                                      {"response", std::string(600, 'r')}}));
  EXPECT_EQ(calls[3].arguments, Json({{"evidence", std::string(500, 'r')}, {"key", key}, {"status", "review"},
                                      {"title", "Fix the cart"}}));

  // The agent ran in the worktree with its default arguments and the prompt
  // on its input.
  EXPECT_EQ(recorded("codex", "cwd"), worktree + "\n");
  // One argument per line shows exactly the three default codex arguments, with no model flags
  // because the job body has no directive.
  EXPECT_EQ(recorded("codex", "args"), "exec\n--sandbox\nworkspace-write\n");
  const std::string prompt = recorded("codex", "prompt");
  EXPECT_NE(prompt.find("Fix the cart\nIt drops items."), std::string::npos) << prompt;
  // The prompt carries the work key as well as the job text.
  EXPECT_NE(prompt.find(key), std::string::npos) << prompt;
  // The check is exists rather than a folder test, since a linked worktree's .git can be a file.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(worktree) / ".git"));
}

// Each case has its own tool set and its own service. The tool that ran shows in the first card's
// detail, and the agent name shows in every call's origin.
TEST_F(JobRun, TheToolInUseNamesTheAgentOfEveryCall) {
  struct Case {
    const char* what;
    std::string settings;
    std::string target_kind;  // JSON
    std::vector<std::string> tools;
    std::string cli;
    std::string agent;
  };
  // Without deskRunner, the job's target_kind chooses the tool over the settings' kind. With no
  // target and only cursor-agent on PATH, cursor-agent runs although kind says kimi. Tool names
  // map to agents as claude to claude-code and cursor-agent to cursor.
  const Case cases[] = {
      {"auto, claude-code job", R"({"kind":"codex"})", R"("claude-code")", {"codex", "claude"}, "claude", "claude-code"},
      {"auto, kimi job", R"({})", R"("kimi")", {"claude", "kimi"}, "kimi", "kimi"},
      {"auto, no target", R"({"kind":"kimi"})", "null", {"cursor-agent"}, "cursor-agent", "cursor"},
      {"fixed tool beats the target", R"({"deskRunner":"claude","kind":"codex"})", R"("codex")", {"claude", "codex"},
       "claude", "claude-code"},
  };
  for (const auto& c : cases) {
    // Only cat is linked here, not git: these jobs carry no hint, so no repository or worktree is
    // involved.
    std::filesystem::remove_all(tools_);
    std::filesystem::create_directories(tools_);
    std::filesystem::create_symlink("/usr/bin/cat", tools_ / "cat");
    for (const auto& t : c.tools) add_tool(t);
    // A new service per case starts with no recorded calls; its URL replaces the one settings()
    // sets.
    RunnerService service;
    AgentFile s = settings(c.settings);
    s.url = service.url();
    auto ran = run_job(s, Json::parse(R"({"id":"j1","body":"x","target_kind":)" + c.target_kind + "}"), context_);
    ASSERT_TRUE(ran) << c.what << ": " << ran.error();
    auto calls = service.tool_calls();
    ASSERT_EQ(calls.size(), 4u) << c.what;
    EXPECT_EQ(calls[1].arguments["detail"], "Running locally with " + c.cli) << c.what;
    for (const auto& call : calls) {
      EXPECT_EQ(call.origin["agent"], c.agent) << c.what;
      EXPECT_EQ(call.origin["workspace"], nullptr) << c.what;  // no folder at all
    }
  }
}

TEST_F(JobRun, WaysARunEnds) {
  struct Case {
    const char* what;
    std::string settings;
    std::string job;
    std::map<std::string, std::string> answers;  // tool -> answer body ("" is status 500)
    std::optional<std::string> result;            // the error text; none for success
    std::vector<std::string> calls;
    std::optional<std::string> outcome;           // of the completion
    std::string response_prefix;                  // of the completion
    bool agent_ran;
  };
  const std::string svc = service_.url();
  // Call order of a run that gets to the end, whatever its outcome.
  const std::vector<std::string> all = {"claim_command", "upsert_work", "complete_command", "upsert_work"};
  // A 500 answer is retried to four attempts, while a refused answer is not. A failed first card
  // still lets the agent run and complete, but the run returns the 500 error. An agent exiting
  // with 2 still returns success with a failed outcome, and so do attachments without a folder,
  // though there the agent never starts.
  const Case cases[] = {
      {"no tool for the kind", R"({"deskRunner":"kimi"})", R"({"id":"j1"})", {},
       "Install Claude Code, Codex or Kimi and sign it in. Quarn runs jobs through whichever is on PATH.", {},
       std::nullopt, "", false},
      {"claim refused", R"({"deskRunner":"codex"})", R"({"id":"j1"})", {{"claim_command", kRefused}}, "did not claim",
       {"claim_command"}, std::nullopt, "", false},
      {"claim fails", R"({"deskRunner":"codex"})", R"({"id":"j1"})", {{"claim_command", ""}},
       svc + "/api/mcp: status code 500",
       {"claim_command", "claim_command", "claim_command", "claim_command"}, std::nullopt, "", false},
      {"project not found", R"({"deskRunner":"codex"})", R"({"id":"j1","workspace_hint":"nowhere"})", {},
       "Project destination not found: nowhere. Add the exact project folder in runner settings.",
       {"claim_command", "complete_command"}, "failed",
       "Project destination not found: nowhere. Add the exact project folder in runner settings.", false},
      {"agent exits 2", R"({"deskRunner":"codex","env":{"EXIT":"2"}})", R"({"id":"j1"})", {}, std::nullopt, all,
       "failed", "report of codex", true},
      {"first card fails", R"({"deskRunner":"codex"})", R"({"id":"j1"})", {{"upsert_work", ""}},
       svc + "/api/mcp: status code 500",
       {"claim_command", "upsert_work", "upsert_work", "upsert_work", "upsert_work", "complete_command",
        "upsert_work", "upsert_work", "upsert_work", "upsert_work"},
       "done", "report of codex", true},
      {"attachments without a folder", R"({"deskRunner":"codex"})",
       R"({"id":"j1","attachments":[{"url":")" + svc + R"(/f","name":"a"}]})", {}, std::nullopt, all, "failed",
       "Choose a project folder before sending attachments.", false},
      {"completion refused", R"({"deskRunner":"codex"})", R"({"id":"j1"})", {{"complete_command", kRefused}},
       "The agent finished, but Quarn could not save its result. Check the job before retrying.",
       {"claim_command", "upsert_work", "complete_command"}, "done", "report of codex", true},
      {"completion fails", R"({"deskRunner":"codex"})", R"({"id":"j1"})", {{"complete_command", ""}},
       svc + "/api/mcp: status code 500",
       {"claim_command", "upsert_work", "complete_command", "complete_command", "complete_command",
        "complete_command"},
       "done", "report of codex", true},
      {"last card refused", R"({"deskRunner":"codex"})", R"({"id":"j1"})",
       {{"upsert_work", R"({"result":{"isError":true}})"}}, "Job result saved; its work card could not be updated.",
       all, "done", "report of codex", true},
  };
  for (const auto& c : cases) {
    // The prompt file is written only by the fake tool, so removing it first lets its presence
    // after the run show that this case ran the agent.
    std::filesystem::remove(home_.path() / "codex.prompt");
    add_tool("codex");
    // A fresh service on the fixture's port is not possible: answers are
    // reset instead, and the calls counted from here.
    for (const char* tool : {"claim_command", "complete_command", "upsert_work"}) service_.set_tool_answer(tool, kOk);
    for (const auto& [tool, body] : c.answers) service_.set_tool_answer(tool, body);
    const std::size_t before = service_.tool_calls().size();
    // settings() runs per case, so each case's JSON starts from a fresh AgentFile.
    auto ran = run(settings(c.settings), c.job);
    if (c.result) {
      ASSERT_FALSE(ran) << c.what;
      EXPECT_EQ(ran.error(), *c.result) << c.what;
    } else {
      EXPECT_TRUE(ran) << c.what << ": " << ran.error();
    }
    auto calls = service_.tool_calls();
    // Drops the calls of earlier cases, which the shared service still holds.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names(calls), c.calls) << c.what;
    if (c.outcome) {
      // With retried completions this finds the first attempt; all attempts carry the same
      // arguments here.
      auto completion = std::find_if(calls.begin(), calls.end(), [](auto& x) { return x.name == "complete_command"; });
      ASSERT_NE(completion, calls.end()) << c.what;
      EXPECT_EQ(completion->arguments["outcome"], *c.outcome) << c.what;
      EXPECT_TRUE(completion->arguments["response"].get<std::string>().starts_with(c.response_prefix))
          << c.what << ": " << completion->arguments["response"];
      // When a failed outcome ends with a card, that card is blocked rather than in review.
      if (*c.outcome == "failed" && calls.back().name == "upsert_work") {
        EXPECT_EQ(calls.back().arguments["status"], "blocked") << c.what;
      }
    }
    EXPECT_EQ(std::filesystem::exists(home_.path() / "codex.prompt"), c.agent_ran) << c.what;
  }
}

// The claim succeeds but its keep-alive cannot start. The run completes the job as failed with the
// spawn error in the message and never starts the agent or makes a card.
TEST_F(JobRun, AKeepAliveTheSystemWillNotStartFailsTheClaimedJob) {
  add_tool("codex");
  refuse_spawns_ = true;
  auto ran = run(settings(R"({"deskRunner":"codex"})"), R"({"id":"j1","workspace_hint":null})");
  const std::string message =
      "Quarn could not keep this job claimed, so it did not run it: Resource temporarily unavailable (os error 11)";
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), message);
  auto calls = service_.tool_calls();
  ASSERT_EQ(names(calls), (std::vector<std::string>{"claim_command", "complete_command"}));
  EXPECT_EQ(calls[1].arguments, Json({{"id", "j1"}, {"outcome", "failed"}, {"response", message}}));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "codex.prompt"));
}

// Drives run_claim_keepalive directly on its own thread with a ManualClock, so the test decides
// when each wait ends.
class Keepalive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto context = std::make_shared<RunnerContext>();
    context->clock = clock_;
    context_ = context;
    // job_done is a shared pointer, so storing true through done_ reaches the copy the thread
    // holds.
    keepalive_.job_done = done_;
    keepalive_.settings.url = service_.url();
    keepalive_.settings.token = "key-1";
    keepalive_.settings.kind = "cursor";
    keepalive_.job_id = "j1";
  }
  void start() {
    // The thread captures copies of keepalive_ and the context, so fields must be set before
    // start() to reach it.
    thread_ = std::thread([k = keepalive_, c = context_] { run_claim_keepalive(k, c); });
  }
  // The job is marked done before the clock moves one renewal, so a waiting thread wakes, sees
  // done and returns. The other order would leave join waiting on a thread asleep on a clock
  // nobody moves.
  void TearDown() override {
    done_->store(true);
    clock_->advance(kClaimRenewal);
    if (thread_.joinable()) thread_.join();
  }

  RunnerService service_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  RunnerContextPtr context_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  ClaimKeepalive keepalive_;
  std::thread thread_;
};

TEST_F(Keepalive, RenewsEveryWaitUntilTheJobIsDone) {
  keepalive_.workspace_hint = "shop";
  start();
  // Waiting for the sleeper first makes sure the thread is inside its first wait before the clock
  // moves.
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  EXPECT_TRUE(service_.tool_calls().empty());  // the first renewal waits 300 s
  for (std::size_t renewals = 1; renewals <= 2; ++renewals) {
    // One second short of the renewal: the thread is still asleep and this round's call is not
    // sent; the last second sends it.
    clock_->advance(std::chrono::seconds(299));
    EXPECT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(service_.tool_calls().size(), renewals - 1);
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(service_.wait_for_tool_calls(renewals));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
  }
  // Done during the third wait: it ends when the wait is over, sending nothing.
  done_->store(true);
  clock_->advance(kClaimRenewal);
  thread_.join();
  auto calls = service_.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":"j1"},)"
                         R"("name":"claim_command"}})");
    // The hint passes through as the origin workspace, and settings.kind cursor as the agent.
    EXPECT_EQ(call.origin["workspace"], "shop");
    EXPECT_EQ(call.origin["agent"], "cursor");
  }
}

TEST_F(Keepalive, FailedRenewalsGoOnAndADoneJobSendsNothing) {
  // Every renewal is refused, yet the thread waits and renews again.
  service_.set_tool_answer("claim_command", kRefused);
  start();
  for (std::size_t renewals = 1; renewals <= 2; ++renewals) {
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(kClaimRenewal);
    ASSERT_TRUE(service_.wait_for_tool_calls(renewals));
  }
  // No hint is set in this test, so the origin workspace is null.
  EXPECT_EQ(service_.tool_calls()[0].origin["workspace"], nullptr);
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  done_->store(true);
  clock_->advance(kClaimRenewal);
  thread_.join();
  EXPECT_EQ(service_.tool_calls().size(), 2u);

  // Already done at the first look: no wait, no call.
  auto done = std::make_shared<std::atomic<bool>>(true);
  ClaimKeepalive finished = keepalive_;
  finished.job_done = done;
  // This runs on the test's own thread: had it waited, nothing would move the ManualClock and the
  // call would never return.
  run_claim_keepalive(finished, context_);
  EXPECT_EQ(service_.tool_calls().size(), 2u);
}

}  // namespace
}  // namespace quarn_desktop::agent
