// The poll thread: the inbox request, one cycle's choices, the wait, the
// loop's ends and starts, and agent_start/agent_stop, against the in-process
// service on 127.0.0.1.
#include "src/agent/runner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/agent/agent_commands.hpp"
#include "src/agent/secret_store.hpp"
#include "tests/agent/fake_service.hpp"
#include "tests/agent/test_util.hpp"
#include "tests/hang_guard.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;
using testing::EnvVar;
using testing::FakeClock;
using testing::RunnerService;
using testing::TempDir;
using testing::read_text;
using testing::write_text;
using quarn_desktop::testing::eventually;

// The error used when no supported tool is on PATH: a chosen job fails with it, and agent_start
// refuses with it.
constexpr const char* kInstallMessage =
    "Install Claude Code, Codex or Kimi and sign it in. Quarn runs jobs through whichever is on PATH.";

// A memory store that can run a test's code while the runner reads the key.
class HookedStore final : public SecretStore {
 public:
  // Counts the load and takes the pending hook under the lock, clearing it so it runs only once.
  // The hook runs outside the lock, so test code inside it can call back into the store without
  // deadlock. It also runs before the key is read, so it can change what this load returns.
  std::expected<std::optional<std::string>, std::string> load_key() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++loads_;
      hook = std::exchange(on_load_, nullptr);
    }
    if (hook) hook();
    return inner_.load_key();
  }
  std::expected<void, std::string> store_key(std::string_view key) override { return inner_.store_key(key); }
  void set_key(std::string key) { inner_.set_key(std::move(key)); }
  // Arms a hook for the next load_key only; calling this again before that load replaces the
  // pending hook.
  void on_next_load(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_load_ = std::move(hook);
  }
  int loads() const {
    std::lock_guard lock(mutex_);
    return loads_;
  }

 private:
  // Holds the key; this class adds only the hook and the load count around it.
  MemorySecretStore inner_;
  mutable std::mutex mutex_;
  std::function<void()> on_load_;
  // Guarded by mutex_, like on_load_, because loads happen on runner threads while the test reads
  // the count.
  int loads_ = 0;
};

// Each test runs with HOME in a temporary folder, PATH holding only tools_, a fake service, and a
// FakeClock shared with the runner context. Threads the runner starts go through context->spawn,
// which counts them and can be made to fail.
class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tools_);
    store_->set_key("key-1");
    auto context = std::make_shared<RunnerContext>();
    context->clock = clock_;
    context->store = store_;
    // While refuse_spawns_ is set, spawning fails with a system-style error, though the attempt is
    // still counted.
    context->spawn = [this](std::function<void()> body) -> std::expected<void, std::string> {
      ++spawns_;
      if (refuse_spawns_) return std::unexpected("Resource temporarily unavailable (os error 11)");
      return spawn_detached(std::move(body));
    };
    context_ = context;
  }

  void TearDown() override {
    // Every detached thread holds a share of the context: wait for the last.
    std::weak_ptr<const RunnerContext> watch = context_;
    // The stop flag lets any loop still running end. Dropping the fixture's own share means the
    // weak pointer expires only when the last thread lets go.
    state_.stop_requested->store(true);
    context_.reset();
    ASSERT_TRUE(eventually([&] { return watch.expired(); })) << "a runner thread outlived its test";
  }

  void settings(const std::string& extra = "") {
    // The URL ends in a slash and enabled is true. extra is spliced in before the closing brace,
    // so it must begin with a comma.
    write_text(file_, R"({"enabled":true,"url":")" + service_.url() + R"(/","deskRunner":"codex")" + extra + "}");
  }
  // Reads agent.json, taking the key from store_.
  AgentFile loaded() { return load_agent_file(*store_); }
  std::optional<std::string> last_error() {
    std::lock_guard lock(state_.last_error->mutex);
    return state_.last_error->text;
  }
  void set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(state_.last_error->mutex);
    state_.last_error->text = std::move(text);
  }
  void add_tool(const std::string& name) {
    write_text(tools_ / name, "#!/bin/sh\nexit 0\n");
    ::chmod((tools_ / name).c_str(), 0755);
  }
  // Until no thread but the test holds the context.
  bool wait_for_threads() {
    return eventually([&] { return context_.use_count() == 1; });
  }
  bool wait_until_stopped() {
    return eventually([&] { return !state_.running->load(); });
  }

  TempDir home_;
  // tools_ and file_ are built from home_, which is declared first and so already exists.
  std::filesystem::path tools_ = home_.path() / "bin";
  std::filesystem::path file_ = home_.path() / ".quarn" / "agent.json";
  EnvVar profile_{"USERPROFILE", std::nullopt};
  EnvVar home_var_{"HOME", home_.path().string()};
  EnvVar path_{"PATH", tools_.string()};
  RunnerService service_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<HookedStore> store_ = std::make_shared<HookedStore>();
  std::atomic<int> spawns_{0};
  std::atomic<bool> refuse_spawns_{false};
  // Set in SetUp; TearDown waits until every copy of it is gone.
  RunnerContextPtr context_;
  // The runner's shared flags and last error. Copies of AgentState reach the same flags, which the
  // StoppingClock test relies on.
  AgentState state_;
};

TEST_F(Runner, InboxRequestCarriesTheKeyAndTheUserAgentOnly) {
  settings();
  auto settings_record = loaded();
  settings_record.url = service_.url() + "///";
  // Trailing slashes are trimmed from the URL as for MCP calls, and the inbox request is a GET
  // with no body.
  auto inbox = fetch_inbox(settings_record, {});
  ASSERT_TRUE(inbox) << inbox.error();
  auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/mcp/inbox");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
  EXPECT_EQ(requests[0].header("User-Agent"), "quarn-desktop (desk runner)");
  EXPECT_EQ(requests[0].header("X-Quarn-Origin"), "<none>");
  EXPECT_EQ(requests[0].header("Content-Type"), "<none>");
}

TEST_F(Runner, CycleRecordsWhatTheInboxGave) {
  struct Case {
    const char* what;
    std::string url;  // "{service}" for the fake service
    std::string body;
    int status;
    std::optional<std::string> error;  // "{service}" replaced; a text ending ": " is a prefix
    int requests;
  };
  // A URL refused before sending makes no request, while status and JSON failures make one. A body
  // that parses as any JSON value, even one that is not an object, clears the earlier error.
  const Case cases[] = {
      {"plain http elsewhere", "http://q.example", "{}", 200,
       "Refusing to send your token to http://q.example over plain http.", 0},
      {"not a URL", "::", "{}", 200, "Invalid Quarn URL.", 0},
      {"status 401", "{service}", "{}", 401, "{service}/api/mcp/inbox: status code 401", 1},
      {"status 500", "{service}///", "{}", 500, "{service}/api/mcp/inbox: status code 500", 1},
      {"empty body", "{service}", "", 204, "Failed to read JSON: ", 1},
      {"trailing comma", "{service}", R"({"queued":[],})", 200, "Failed to read JSON: ", 1},
      {"an array", "{service}", "[]", 200, std::nullopt, 1},
      {"null", "{service}", "null", 200, std::nullopt, 1},
      {"a string", "{service}", R"("hi")", 200, std::nullopt, 1},
  };
  // Replaces the first "{service}", nine characters long, with the given URL.
  auto fill = [](std::string text, const std::string& url) {
    if (auto at = text.find("{service}"); at != std::string::npos) text.replace(at, 9, url);
    return text;
  };
  for (const auto& c : cases) {
    // A fresh service for each case, so the request counts are per case.
    RunnerService service;
    service.set_inbox(c.body, c.status);
    // An earlier failure is set first, so each case shows whether the cycle replaces it or clears
    // it.
    set_last_error("an earlier failure");
    AgentFile s;
    s.enabled = true;
    s.url = fill(c.url, service.url());
    s.token = "key-1";
    run_poll_cycle(s, state_, context_);
    auto error = last_error();
    if (!c.error) {
      EXPECT_EQ(error, std::nullopt) << c.what;
    } else if (std::string expected = fill(*c.error, service.url()); expected.ends_with(": ")) {
      ASSERT_TRUE(error) << c.what;
      EXPECT_TRUE(error->starts_with(expected) && error->size() > expected.size()) << c.what << ": " << *error;
    } else {
      EXPECT_EQ(error, expected) << c.what;
    }
    EXPECT_EQ(service.inbox_requests(), c.requests) << c.what;
    // None of these inboxes offers work, so no tool is called.
    EXPECT_TRUE(service.tool_calls().empty()) << c.what;
  }
}

TEST_F(Runner, AnInboxAnswerCannotGrowWithoutBound) {
  // 20 MiB of JSON white space before a valid value, sent gzip coded in a
  // few KiB: read whole it would be a valid, empty inbox.
  const std::string huge(20u * 1024 * 1024, ' ');
  const std::string coded = testing::gzip_bytes(huge + "{}");
  service_.raw().on_request([&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(coded, "application/octet-stream");
  });
  settings();
  run_poll_cycle(loaded(), state_, context_);
  // 16777216 bytes is 16 MiB. The inflated answer passes that limit before its 20 MiB end, and the
  // refusal is reported as a JSON read failure.
  EXPECT_EQ(last_error(), "Failed to read JSON: the answer is larger than 16777216 bytes");
}

TEST_F(Runner, StaleClaimsAreCompletedOneACycle) {
  struct Case {
    const char* what;
    std::string inbox;
    std::optional<std::string> completed;  // the id completed as failed
    bool job_chosen;                       // shows as the missing tool's message
  };
  // Every inbox in the table has a queued job. When nothing stale is completed, that job is chosen
  // and, with no tool on PATH, fails with the install message.
  const std::string queued = R"("queued":[{"id":"q1"}])";
  // A claim is stale when its claimed_by_label equals you.label exactly, case included, and that
  // label is not empty. Only the first stale claim is completed in a cycle. A cycle that completes
  // one, or that finds a claim of ours whose id is not a string, chooses no job.
  const Case cases[] = {
      {"two of ours", R"({"you":{"label":"PC-1"},"claimed":[{"claimed_by_label":"PC-1","id":"j1"},)"
                      R"({"claimed_by_label":"PC-1","id":"j2"}],)" + queued + "}",
       "j1", false},
      {"empty label", R"({"you":{"label":""},"claimed":[{"claimed_by_label":"","id":"j1"}],)" + queued + "}",
       std::nullopt, true},
      {"no you", R"({"claimed":[{"claimed_by_label":"PC-1","id":"j1"}],)" + queued + "}", std::nullopt, true},
      {"id a number", R"({"you":{"label":"PC-1"},"claimed":[{"claimed_by_label":"PC-1","id":7}],)" + queued + "}",
       std::nullopt, false},
      {"label in other case", R"({"you":{"label":"PC-1"},"claimed":[{"claimed_by_label":"pc-1","id":"j1"}],)" +
                                  queued + "}",
       std::nullopt, true},
      {"another runner's", R"({"you":{"label":"PC-1"},"claimed":[{"claimed_by_label":"PC-2","id":"j1"},)"
                           R"({"claimed_by_label":"PC-1","id":"j2"}],)" + queued + "}",
       "j2", false},
  };
  for (const auto& c : cases) {
    RunnerService service;
    service.set_inbox(c.inbox);
    set_last_error(std::nullopt);
    AgentFile s = loaded();
    s.url = service.url();
    s.desk_runner = "auto";  // nothing on PATH: a chosen job fails before the service hears of it
    run_poll_cycle(s, state_, context_);
    auto calls = service.tool_calls();
    if (c.completed) {
      ASSERT_EQ(calls.size(), 1u) << c.what;
      EXPECT_EQ(calls[0].name, "complete_command");
      EXPECT_EQ(calls[0].body,
                R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"id":")" + *c.completed +
                    R"(","outcome":"failed","response":"The runner restarted before this finished. Send it again if )"
                    R"(you still want it done."},"name":"complete_command"}})")
          << c.what;
      // The completion's origin header names no workspace.
      EXPECT_EQ(calls[0].origin["workspace"], nullptr);
    } else {
      EXPECT_TRUE(calls.empty()) << c.what;
    }
    EXPECT_EQ(last_error(), c.job_chosen ? std::optional<std::string>(kInstallMessage) : std::nullopt) << c.what;
  }
}

TEST_F(Runner, ServedKinds) {
  struct Case {
    const char* what;
    const char* settings;
    std::vector<std::string> tools;
    std::vector<std::string> served;
  };
  // claude and claude-code both serve those two kinds, and cursor-agent serves cursor. A kinds
  // list overrides deskRunner and keeps its duplicates. Lower-case "auto", or no deskRunner at
  // all, ignores kinds and serves one entry per tool found on PATH, in a fixed order whatever
  // order the tools were made in. The kind field plays no part.
  const Case cases[] = {
      {"claude", R"({"deskRunner":"claude"})", {}, {"claude-code", "claude"}},
      {"claude-code", R"({"deskRunner":"claude-code"})", {}, {"claude-code", "claude"}},
      {"cursor-agent", R"({"deskRunner":"cursor-agent"})", {}, {"cursor"}},
      {"codex", R"({"deskRunner":"codex"})", {}, {"codex"}},
      {"kinds win", R"({"deskRunner":"claude","kinds":["codex","kimi","codex"]})", {}, {"codex", "kimi", "codex"}},
      {"auto ignores kinds", R"({"deskRunner":"auto","kinds":["codex"]})", {"cursor-agent"}, {"cursor"}},
      {"auto, all tools", R"({})", {"kimi", "claude", "cursor-agent", "codex"},
       {"claude-code", "claude", "codex", "kimi", "cursor"}},
      {"auto, nothing", R"({})", {}, {}},
      {"Auto is a kind", R"({"deskRunner":"Auto"})", {"codex"}, {"Auto"}},
      {"kind plays no part", R"({"kind":"codex","deskRunner":"kimi"})", {}, {"kimi"}},
  };
  for (const auto& c : cases) {
    // tools_ is emptied and refilled so each case sees only its own tools on PATH.
    std::filesystem::remove_all(tools_);
    std::filesystem::create_directories(tools_);
    for (const auto& t : c.tools) add_tool(t);
    auto parsed = parse_agent_file(c.settings);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(served_kinds(*parsed), c.served) << c.what;
  }
}

TEST_F(Runner, JobChoice) {
  struct Case {
    const char* what;
    const char* queued;
    std::vector<std::string> served;
    std::optional<std::string> chosen;
  };
  // The first queued entry that is an object with a string id is chosen when its target_kind is
  // missing, empty or not a string, or when it exactly equals a served kind. The order of served
  // kinds does not matter, and a queued value that is not a list gives no job.
  const Case cases[] = {
      {"first eligible", R"([{"id":"a","target_kind":"codex"},{"id":"b","target_kind":"kimi"}])", {"kimi", "codex"}, "a"},
      {"id a number skipped", R"([{"id":1},{"id":"b"}])", {}, "b"},
      {"not an object skipped", R"(["x",{"id":"b"}])", {}, "b"},
      {"no target kind", R"([{"id":"a"}])", {}, "a"},
      {"empty target kind", R"([{"id":"a","target_kind":""}])", {}, "a"},
      {"numeric target kind", R"([{"id":"a","target_kind":3}])", {}, "a"},
      {"null target kind", R"([{"id":"a","target_kind":null}])", {}, "a"},
      {"kind with no served kinds", R"([{"id":"a","target_kind":"codex"}])", {}, std::nullopt},
      {"case differs", R"([{"id":"a","target_kind":"Codex"}])", {"codex"}, std::nullopt},
      {"cursor-agent is not cursor", R"([{"id":"a","target_kind":"cursor-agent"}])", {"cursor"}, std::nullopt},
      {"not served, then any", R"([{"id":"a","target_kind":"codex"},{"id":"b"}])", {"claude"}, "b"},
      {"queued not a list", R"({"id":"a"})", {"codex"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Json inbox = {{"queued", Json::parse(c.queued)}};
    const Json* job = choose_job(inbox, c.served);
    if (!c.chosen) {
      EXPECT_EQ(job, nullptr) << c.what;
    } else {
      ASSERT_NE(job, nullptr) << c.what;
      EXPECT_EQ((*job)["id"], *c.chosen) << c.what;
    }
  }
}

TEST_F(Runner, WaitLastsThePeriodAndEndsOnAStop) {
  // Periods below 15 s are raised to 15, and the wait runs in 250 ms steps, four per second: an
  // interval of 0 gives 60 sleeps and 16 gives 64.
  for (auto [interval, seconds] : {std::pair{0, 15}, {1, 15}, {15, 15}, {16, 16}, {20, 20}}) {
    FakeClock clock;
    AgentFile s;
    s.interval_seconds = static_cast<std::uint64_t>(interval);
    poll_wait(s, state_, clock);
    auto sleeps = clock.sleeps();
    EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(seconds * 4)) << interval;
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(250));
  }

  // A stop asked for while the loop sleeps is seen at the next step.
  struct StoppingClock final : Clock {
    AgentState state;
    int sleeps = 0;
    time_point t{};
    time_point now() override { return t; }
    void sleep_for(std::chrono::milliseconds d) override {
      t += d;
      // The third step asks for a stop through this copy of the state, which shares its flags with
      // state_.
      if (++sleeps == 3) state.stop_requested->store(true);
    }
  } clock;
  clock.state = state_;
  // AgentFile{} would wait at least 15 s, or 60 steps, so ending after three shows the flag is
  // checked between steps.
  poll_wait(AgentFile{}, state_, clock);
  EXPECT_EQ(clock.sleeps, 3);
}

TEST_F(Runner, LoopEndsOnAStopOrOffSettingsAndKeepsTheLastError) {
  settings();
  set_last_error("kept");
  // running is set by hand, as a start would set it, so the test can check that the loop clears it
  // on the way out.
  state_.running->store(true);
  // A stop that was already asked for ends the loop before any request.
  state_.stop_requested->store(true);
  run_poll_loop(state_, context_);
  EXPECT_FALSE(state_.running->load());
  EXPECT_EQ(service_.requests().size(), 0u);

  for (const char* off : {R"({"enabled":false,"url":"https://q.example","token":"k"})",
                          R"({"enabled":true,"url":"","token":"k"})", "not json"}) {
    write_text(file_, off);
    store_->set_key("");
    state_.running->store(true);
    state_.stop_requested->store(false);
    run_poll_loop(state_, context_);
    EXPECT_FALSE(state_.running->load()) << off;
    EXPECT_EQ(last_error(), "kept") << off;
  }
  EXPECT_EQ(service_.requests().size(), 0u);
}

TEST_F(Runner, LoopPollsUntilTheSettingsTurnItOff) {
  settings();
  state_.running->store(true);
  // Each wait of the fake clock passes at once; turn the runner off during
  // the third inbox answer.
  std::atomic<int> polls{0};
  service_.raw().on_request([&](const httplib::Request&, httplib::Response& res) {
    // Turning it off inside the third answer means the loop sees the change only when it reads the
    // settings again after that cycle's wait.
    if (++polls == 3) write_text(file_, R"({"enabled":false})");
    res.set_content(R"({"queued":[]})", "application/json");
  });
  // The file gives no interval, so each wait is 20 s, or 80 steps of 250 ms.
  run_poll_loop(state_, context_);
  EXPECT_EQ(polls.load(), 3);
  EXPECT_FALSE(state_.running->load());
  EXPECT_EQ(clock_->sleeps().size(), 3u * 20 * 4);  // three full waits of 20 s
}

TEST_F(Runner, AStopDuringTheWaitEndsTheThreadSoon) {
  // Real 250 ms steps, counted. The inbox is read without retries, so the
  // first step is the wait's.
  struct CountingClock final : Clock {
    std::atomic<int> steps{0};
    time_point now() override { return system_clock().now(); }
    void sleep_for(std::chrono::milliseconds d) override {
      ++steps;
      system_clock().sleep_for(d);
    }
  };
  // An hour between polls: a thread that waited it out would outlast any
  // wait here.
  settings(R"(,"intervalSeconds":3600)");
  auto clock = std::make_shared<CountingClock>();
  // A copy of the fixture's context with the counting clock. The runner thread holds this copy,
  // and dropping the test's share leaves the thread as its only holder.
  auto context = std::make_shared<RunnerContext>(*context_);
  context->clock = clock;
  ASSERT_TRUE(start_runner(state_, context));
  context.reset();
  // Stopped once the thread is in the wait, past its first look at the flag.
  ASSERT_TRUE(eventually([&] { return clock->steps.load() > 0; }));
  state_.stop_requested->store(true);
  ASSERT_TRUE(wait_until_stopped());
  // One inbox request shows the thread ended inside its first wait and did not poll again.
  EXPECT_EQ(service_.inbox_requests(), 1);
}

TEST_F(Runner, AStartInTheGapBeforeTheLoopEndsIsNotLost) {
  // The loop loads settings that are off and decides to end; before it clears
  // `running`, agent_start turns them on, clears the stop flag and, finding
  // `running` true, starts nothing. The loop must take that work back.
  write_text(file_, R"({"enabled":false,"url":")" + service_.url() + R"(","deskRunner":"codex"})");
  // The hook runs during the loop's next key load, after it has read settings that are off, and
  // plays the part of agent_start.
  store_->on_next_load([&] {
    settings();
    state_.stop_requested->store(false);
    bool expected = false;
    EXPECT_FALSE(state_.running->compare_exchange_strong(expected, true));  // a thread is marked running
  });
  state_.running->store(true);
  std::atomic<int> polls{0};
  service_.raw().on_request([&](const httplib::Request&, httplib::Response& res) {
    // The first poll asks for a stop, so a loop that carried on polls exactly once.
    if (++polls == 1) state_.stop_requested->store(true);
    res.set_content("{}", "application/json");
  });
  run_poll_loop(state_, context_);
  EXPECT_EQ(polls.load(), 1);  // the loop went on after the start
  EXPECT_FALSE(state_.running->load());
}

TEST_F(Runner, StartMarksOneThreadAndAFailedSpawnLeavesNoneMarked) {
  settings();
  // A stop flag left over from before is cleared by the start.
  state_.stop_requested->store(true);
  ASSERT_TRUE(start_runner(state_, context_));
  EXPECT_FALSE(state_.stop_requested->load());
  EXPECT_TRUE(state_.running->load());
  // A second start while the thread is marked running spawns nothing.
  ASSERT_TRUE(start_runner(state_, context_));
  EXPECT_EQ(spawns_.load(), 1);
  state_.stop_requested->store(true);
  ASSERT_TRUE(wait_until_stopped());

  refuse_spawns_ = true;
  // The spawn is refused, the error gains the runner's own prefix, and running is cleared again.
  auto refused = start_runner(state_, context_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Could not start the desk runner: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(state_.running->load());
  // A later start, once threads can be made again, is not blocked.
  refuse_spawns_ = false;
  ASSERT_TRUE(start_runner(state_, context_));
  EXPECT_TRUE(state_.running->load());
}

TEST_F(Runner, LaunchStartReadsTheSettingsOffTheCallersThread) {
  struct Case {
    const char* what;
    std::string file;
    bool key;
    bool starts;
    bool asks_keyring;
  };
  const std::string url = service_.url();
  // Only a file that is enabled, has a URL (even one of blanks) and has a key starts the loop. The
  // keyring is read only once the file is enabled with a URL, and JSON that cannot be read counts
  // as off.
  const Case cases[] = {
      {"enabled with key", R"({"enabled":true,"url":")" + url + R"(","deskRunner":"codex"})", true, true, true},
      {"a blank URL counts", R"({"enabled":true,"url":" ","deskRunner":"codex"})", true, true, true},
      {"no key", R"({"enabled":true,"url":")" + url + R"("})", false, false, true},
      {"off", R"({"enabled":false,"url":")" + url + R"("})", true, false, false},
      {"no URL", R"({"enabled":true,"url":""})", true, false, false},
      {"not JSON", "{", true, false, false},
  };
  for (const auto& c : cases) {
    write_text(file_, c.file);
    store_->set_key(c.key ? "key-1" : "");
    // The stop flag shows whether the loop started: a started loop clears it, while a thread that
    // decides not to start leaves it set.
    state_.stop_requested->store(true);
    const int spawns = spawns_.load();
    const int loads = store_->loads();
    // In every case the call spawns one thread and returns; the settings and the key are read
    // inside that thread.
    ASSERT_TRUE(start_runner_at_launch(state_, context_)) << c.what;
    EXPECT_EQ(spawns_.load(), spawns + 1) << c.what;  // one thread, whose body reads the settings
    if (c.starts) {
      EXPECT_TRUE(eventually([&] { return !state_.stop_requested->load(); })) << c.what;
      state_.stop_requested->store(true);
      ASSERT_TRUE(wait_for_threads()) << c.what;
      EXPECT_FALSE(state_.running->load()) << c.what;
    } else {
      ASSERT_TRUE(wait_for_threads()) << c.what;
      EXPECT_TRUE(state_.stop_requested->load()) << c.what;  // untouched
      EXPECT_FALSE(state_.running->load()) << c.what;
    }
    EXPECT_EQ(store_->loads() > loads, c.asks_keyring) << c.what;
  }
}

// Runs the agent_start and agent_stop commands against the fixture's state and store.
class AgentStartStop : public Runner {
 protected:
  std::expected<Json, std::string> start() { return run_agent_start(state_, context_); }
  std::expected<Json, std::string> stop() { return run_agent_stop(state_, *store_); }
};

TEST_F(AgentStartStop, StartRefusalsChangeNothing) {
  struct Case {
    const char* what;
    std::string file;
    std::string key;
    std::string error;
  };
  // No key and no URL share one message, while plain http and an unknown kind are each refused
  // with their own text.
  const Case cases[] = {
      {"no key", R"({"url":"https://q.example","deskRunner":"codex"})", "",
       "Turn this on from Settings so Quarn can leave a key on this PC."},
      {"no URL", R"({"url":"","deskRunner":"codex"})", "k", "Turn this on from Settings so Quarn can leave a key on this PC."},
      {"plain http", R"({"url":"http://q.example","deskRunner":"codex"})", "k",
       "Refusing to send your token to http://q.example over plain http."},
      {"tool not on PATH", R"({"url":"https://q.example","deskRunner":"kimi"})", "k", kInstallMessage},
      {"unknown kind", R"({"url":"https://q.example","deskRunner":"zq"})", "k",
       "The desktop runner cannot launch zq. Choose a supported CLI here, or run the separate zq runner."},
  };
  // codex is on PATH, so only the kimi case lacks its tool.
  add_tool("codex");
  for (const auto& c : cases) {
    write_text(file_, c.file);
    store_->set_key(c.key);
    state_.stop_requested->store(true);
    auto answer = start();
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    // A refused start leaves the file exactly as written, the stop flag set and nothing running.
    EXPECT_EQ(read_text(file_), c.file) << c.what;
    EXPECT_TRUE(state_.stop_requested->load()) << c.what;
    EXPECT_FALSE(state_.running->load()) << c.what;
  }
  EXPECT_EQ(spawns_.load(), 0);
}

TEST_F(AgentStartStop, StartSavesStartsOnceAndStopAsksTheThreadToEnd) {
  add_tool("codex");
  write_text(file_, R"({"url":")" + service_.url() + R"(","deskRunner":"codex"})");
  // The file has no enabled field; a successful start writes enabled true and then reports
  // running.
  auto first = start();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["enabled"], true);
  EXPECT_EQ((*first)["running"], true);
  EXPECT_TRUE(loaded().enabled);
  // Starting again while running reports running without starting a second thread.
  auto second = start();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["running"], true);
  EXPECT_EQ(spawns_.load(), 1);

  // Stop saves enabled false and sets the stop flag; running turns false only once the thread sees
  // the flag.
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["enabled"], false);
  EXPECT_TRUE(state_.stop_requested->load());
  EXPECT_FALSE(loaded().enabled);
  ASSERT_TRUE(wait_until_stopped());
  auto status = run_agent_status(state_, *store_);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["running"], false);
}

TEST_F(AgentStartStop, StopWithoutSettingsCreatesThemAndAFailedSaveLeavesTheFlag) {
  // With no settings file, stop still writes one, turned off.
  auto stopped = stop();
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(loaded().enabled);
  EXPECT_TRUE(std::filesystem::exists(file_));
  EXPECT_TRUE(state_.stop_requested->load());

  state_.stop_requested->store(false);
  // Without HOME the file cannot be saved, so the stop fails and the flag stays as it was. The
  // flag is set only after a successful save.
  EnvVar no_home{"HOME", std::nullopt};
  auto refused = stop();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "HOME is not set.");
  EXPECT_FALSE(state_.stop_requested->load());
}

}  // namespace
}  // namespace quarn_desktop::agent
