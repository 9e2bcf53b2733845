#pragma once
// The desk runner's poll thread: its start (by agent_start and at launch), its
// cycles (inbox, stale claims, one job per cycle) and its end, plus the
// agent_start and agent_stop commands that steer it.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/agent/agent_file.hpp"
#include "src/agent/agent_state.hpp"
#include "src/agent/clock.hpp"
#include "src/agent/http_client.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

class SecretStore;

// What the runner's threads use of the world. The threads are detached and
// each holds a share of its context, so whatever a test puts here lives as
// long as the last thread that uses it.
struct RunnerContext {
  // Starts `body` on a new detached thread; the error is the system's text.
  using Spawn = std::function<std::expected<void, std::string>(std::function<void()> body)>;

  std::shared_ptr<Clock> clock;         // none: the system clock
  std::shared_ptr<SecretStore> store;   // none: default_secret_store() at each use
  HttpLimits limits;                    // the inbox's and the tool calls'
  Spawn spawn;                          // none: spawn_detached

  Clock& clock_ref() const;
  std::shared_ptr<SecretStore> store_ptr() const;
  std::expected<void, std::string> start_thread(std::function<void()> body) const;
};
using RunnerContextPtr = std::shared_ptr<const RunnerContext>;

// The program's own: system clock, default store, usual limits.
RunnerContextPtr default_runner_context();

// A detached std::thread; "<system message> (os error N)" when none can be made.
std::expected<void, std::string> spawn_detached(std::function<void()> body);

// The inbox request: GET <url without trailing "/">/api/mcp/inbox with the
// key and the user agent, one attempt. The error is the text for last_error.
std::expected<support::Json, std::string> fetch_inbox(const AgentFile& settings, const HttpLimits& limits);

// The id of the first claimed item held by this runner's label, when there is
// such an item: none when the rule does not apply, an empty optional inside
// when the item's id is not a string (the cycle still runs no job).
std::optional<std::optional<std::string>> stale_claim(const support::Json& inbox);

// The job kinds this runner accepts in one cycle.
std::vector<std::string> served_kinds(const AgentFile& settings);

// The first queued item to run with these kinds, or none.
const support::Json* choose_job(const support::Json& inbox, const std::vector<std::string>& served);

// The text sent when a claim left by an earlier run is found.
inline constexpr std::string_view kRestartedMessage =
    "The runner restarted before this finished. Send it again if you still want it done.";

// One cycle's work once the settings enable the runner: URL check, inbox,
// then a stale claim's completion or at most one job. Records last_error.
void run_poll_cycle(const AgentFile& settings, const AgentState& state, const RunnerContextPtr& context);
// The wait after a cycle: the poll period (at least 15 s) in 250 ms steps,
// cut short by a stop request.
void poll_wait(const AgentFile& settings, const AgentState& state, Clock& clock);

// Runs the runner's cycles on the calling thread until a stop is asked for or
// the settings no longer enable it; `running` is found true and left false.
void run_poll_loop(AgentState state, RunnerContextPtr context);
// The poll thread's body.
void runner_thread_main(AgentState state, RunnerContextPtr context);

// The start protocol of both starters: clears the stop flag, then, only when
// no poll thread is marked running, marks one and starts it. A thread the
// system cannot make leaves `running` false and gives the system's text.
std::expected<void, std::string> start_runner(const AgentState& state, RunnerContextPtr context);

// The automatic start at launch. It returns at once: the settings (and the
// keyring behind them) are read on the thread it starts, which becomes the
// poll thread when they enable the runner and none runs yet.
std::expected<void, std::string> start_runner_at_launch(const AgentState& state, RunnerContextPtr context);
std::expected<void, std::string> start_runner_at_launch(const AgentState& state);

// Whether settings let a runner start: enabled, with a URL and a key (only
// emptiness is tested).
bool runner_wanted(const AgentFile& settings);

// agent_start and agent_stop: the status, or the first failure's message.
std::expected<support::Json, std::string> run_agent_start(const AgentState& state, RunnerContextPtr context);
std::expected<support::Json, std::string> run_agent_start(const AgentState& state);
std::expected<support::Json, std::string> run_agent_stop(const AgentState& state, SecretStore& store);
std::expected<support::Json, std::string> run_agent_stop(const AgentState& state);

}  // namespace quarn_desktop::agent
