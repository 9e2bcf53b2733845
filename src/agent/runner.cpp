/*
 * Runs the desk runner: a poll loop on its own thread, plus the start and stop commands around it.
 * AgentState shares stop_requested, running and last_error between the commands and the thread;
 * whoever moves `running` from false to true by compare_exchange runs the loop. Each cycle reloads
 * settings through the secret store and fetches the inbox. It then either fails a stale claim held
 * under this runner's label or runs the first queued job whose kind is served. Afterwards it waits
 * the poll interval in 250 ms steps, watching the stop flag. Start saves enabled=true before
 * starting the thread; stop saves enabled=false and then raises the stop flag.
 */
#include "src/agent/runner.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "src/agent/agent_commands.hpp"
#include "src/agent/cli_detect.hpp"
#include "src/agent/inbox.hpp"
#include "src/agent/job_run.hpp"
#include "src/agent/mcp.hpp"
#include "src/agent/secret_store.hpp"
#include "src/agent/service_url.hpp"
#include "src/support/files.hpp"
#include "src/support/os_error.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

// One less than the depth allowed for tool call answers in mcp.cpp.
constexpr std::size_t kInboxDepthLimit = 127;
// Bounds how long a stop waits to be noticed during poll_wait.
constexpr std::chrono::milliseconds kWaitStep{250};

// The mutex guards the text against readers on other threads; nullopt clears it.
void set_last_error(const AgentState& state, std::optional<std::string> text) {
  std::lock_guard lock(state.last_error->mutex);
  state.last_error->text = std::move(text);
}

// True while the loop should go on: no stop asked for and settings that
// enable the runner.
bool still_wanted(const AgentState& state, const RunnerContext& context) {
  // Reloads the settings on each call, so this may reach the secret store.
  if (state.stop_requested->load()) return false;
  return runner_wanted(load_agent_file(*context.store_ptr()));
}

// Reads the agent file directly, without the store, so no key is fetched here. A missing path, an
// unreadable or non-UTF-8 file, or a parse failure all give false. The token is checked only
// later, through the store.
bool file_may_enable_runner() {
  auto path = agent_file_path();
  if (!path) return false;
  auto text = support::read_file(*path);
  if (!text || !support::is_valid_utf8(*text)) return false;
  auto parsed = parse_agent_file(*text);
  return parsed && parsed->enabled && !parsed->url.empty();
}

}  // namespace

// A null clock means the system clock; the same rule applies to `store` and `spawn` below.
Clock& RunnerContext::clock_ref() const { return clock ? *clock : system_clock(); }

std::shared_ptr<SecretStore> RunnerContext::store_ptr() const { return store ? store : default_secret_store(); }

std::expected<void, std::string> RunnerContext::start_thread(std::function<void()> body) const {
  return spawn ? spawn(std::move(body)) : spawn_detached(std::move(body));
}

RunnerContextPtr default_runner_context() {
  // Never destroyed: detached runner threads may still hold it at exit.
  static auto* context = new RunnerContextPtr(std::make_shared<RunnerContext>());
  return *context;
}

// A thread that cannot be created throws std::system_error, which is turned into the OS error
// text.
std::expected<void, std::string> spawn_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(support::os_error_text(e.code().value()));
  }
}

// Makes one attempt with no retries, unlike call_mcp_tool. The status is checked before body_cut
// here, so an error answer reports its status even when its body was cut.
std::expected<Json, std::string> fetch_inbox(const AgentFile& settings, const HttpLimits& limits) {
  HttpRequest request;
  request.method = "GET";
  request.url = service_endpoint(settings.url, "/api/mcp/inbox");
  if (auto ok = check_service_url(request.url); !ok) return std::unexpected(ok.error());
  request.headers = {
      {"Authorization", "Bearer " + settings.token},
      {"User-Agent", std::string(kUserAgent)},
  };
  request.same_origin_redirects_only = true;
  auto answer = send_http(request, service_answer_limits(limits));
  if (!answer) {
    if (answer.error().kind == HttpFailureKind::kBodyReadFailed) {
      return std::unexpected("Failed to read JSON: " + answer.error().text);
    }
    return std::unexpected(answer.error().text);
  }
  if (answer->status >= 400) return std::unexpected(status_failure_text(*answer));
  if (answer->body_cut) return std::unexpected(answer_too_large_text());
  auto parsed = support::parse_json_strict(answer->body, kInboxDepthLimit, support::RepeatedKeys::KeepLast);
  if (!parsed) return std::unexpected("Failed to read JSON: " + parsed.error());
  return std::move(*parsed);
}

// Three results: nothing (no label, or no claim under it) lets the cycle choose a job. An inner
// nothing (a claim without a readable id) ends the cycle idle. An id gets that job failed. Only
// the first matching claim counts.
std::optional<std::optional<std::string>> stale_claim(const Json& inbox) {
  auto label = inbox_label(inbox);
  if (!label) return std::nullopt;
  for (const Json* claimed : inbox_claimed(inbox)) {
    if (claimed_by(*claimed, label)) return std::optional<std::string>(job_id(*claimed));
  }
  return std::nullopt;
}

// "auto" serves whatever tools are detected, and an explicit kinds list wins next. Otherwise the
// kind maps to one name, and "claude-code" also answers to "claude".
std::vector<std::string> served_kinds(const AgentFile& settings) {
  const std::string kind = effective_runner_kind(settings);
  if (kind == "auto") return detected_kinds();
  if (!settings.kinds.empty()) return settings.kinds;
  std::string name = kind_of_cli(kind);
  if (name == "claude-code") return {name, "claude"};
  return {name};
}

// Takes queued jobs in inbox order and skips those without an id. The first job that is either for
// any runner or targets a served kind wins.
const Json* choose_job(const Json& inbox, const std::vector<std::string>& served) {
  for (const Json* job : inbox_queued(inbox)) {
    if (!job_id(*job)) continue;
    if (job_for_any_runner(*job)) return job;
    const std::string target = *job_target_kind(*job);
    for (const auto& kind : served) {
      if (kind == target) return job;
    }
  }
  return nullptr;
}

// One cycle's work after the settings enabled it; the caller waits afterwards.
void run_poll_cycle(const AgentFile& settings, const AgentState& state, const RunnerContextPtr& context) {
  // Checked every cycle because the settings are reloaded each time; a failure is stored, and the
  // caller still waits before the next try.
  if (auto ok = check_service_url(settings.url); !ok) {
    set_last_error(state, ok.error());
    return;
  }
  auto inbox = fetch_inbox(settings, context->limits);
  if (!inbox) {
    set_last_error(state, inbox.error());
    return;
  }
  // A successful fetch clears the last error, so a stale error shows only until the service
  // answers again.
  set_last_error(state, std::nullopt);

  // A job claimed under this label is reported as failed with the restart message, and the result
  // is ignored. No new job is taken in that cycle, so the next cycle reads a fresh inbox.
  if (auto stale = stale_claim(*inbox)) {
    if (*stale) {
      Json arguments = {{"id", **stale}, {"outcome", "failed"}, {"response", std::string(kRestartedMessage)}};
      (void)ServiceClient(context->clock_ref(), context->limits)
          .call_mcp_tool(settings, "complete_command", std::move(arguments), std::nullopt);
    }
    return;
  }

  const Json* job = choose_job(*inbox, served_kinds(settings));
  if (job == nullptr) return;
  std::expected<void, std::string> ran;
  try {
    ran = run_job(settings, *job, context);
  } catch (const std::exception& e) {
    // Nothing a job brings may end the poll thread (and with it the program).
    ran = std::unexpected(std::string("The job run failed: ") + e.what());
  }
  // Success leaves the error cleared at the fetch above.
  if (!ran) set_last_error(state, ran.error());
}

// W seconds from now, or less when a stop is asked for.
void poll_wait(const AgentFile& settings, const AgentState& state, Clock& clock) {
  const auto period = poll_interval(settings);
  const auto began = clock.now();
  // duration_cast truncates, so with a 5 s period the wait ends only once 5 whole seconds have
  // passed (4.9 s still counts as 4).
  while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began) < period) {
    if (state.stop_requested->load()) return;
    clock.sleep_for(kWaitStep);
  }
}

// All three must hold; a token removed from the store stops the loop at its next reload.
bool runner_wanted(const AgentFile& settings) {
  return settings.enabled && !settings.url.empty() && !settings.token.empty();
}

// `state` is taken by value, but its members point at the shared flags, so stop and start still
// reach this thread.
void run_poll_loop(AgentState state, RunnerContextPtr context) {
  Clock& clock = context->clock_ref();
  for (;;) {
    for (;;) {
      // Settings are read after the stop check, so a stop costs no store access.
      if (state.stop_requested->load()) break;
      const AgentFile settings = load_agent_file(*context->store_ptr());
      if (!runner_wanted(settings)) break;
      run_poll_cycle(settings, state, context);
      poll_wait(settings, state, clock);
    }
    state.running->exchange(false);
    // A start that came between the decision to end and the line above found
    // `running` still true and started nothing: take its work back, unless a
    // newer thread already did.
    if (!still_wanted(state, *context)) return;
    bool expected = false;
    // Fails when a newer start has already set `running`, which leaves that thread as the only one
    // doing the work.
    if (!state.running->compare_exchange_strong(expected, true)) return;
  }
}

void runner_thread_main(AgentState state, RunnerContextPtr context) {
  run_poll_loop(std::move(state), std::move(context));
}

std::expected<void, std::string> start_runner(const AgentState& state, RunnerContextPtr context) {
  // Cleared even when a loop is already running, which cancels a pending stop on that loop instead
  // of starting a second thread.
  state.stop_requested->store(false);
  bool expected = false;
  // A loop already running counts as a successful start.
  if (!state.running->compare_exchange_strong(expected, true)) return {};
  auto started = context->start_thread(
      [state, context] { runner_thread_main(state, context); });
  if (!started) {
    // Gives `running` back, so a later start can try again.
    state.running->store(false);
    return std::unexpected("Could not start the desk runner: " + started.error());
  }
  return {};
}

std::expected<void, std::string> start_runner_at_launch(const AgentState& state, RunnerContextPtr context) {
  // The only error comes from creating the thread; the checks inside it end silently when the
  // runner is off or a loop already runs.
  return context->start_thread([state, context] {
    // Settings that are off never need the key: the keyring (which may ask
    // the user to unlock it) is asked only when the file enables the runner.
    if (!file_may_enable_runner()) return;
    if (!runner_wanted(load_agent_file(*context->store_ptr()))) return;
    state.stop_requested->store(false);
    bool expected = false;
    if (!state.running->compare_exchange_strong(expected, true)) return;
    runner_thread_main(state, context);
  });
}

std::expected<void, std::string> start_runner_at_launch(const AgentState& state) {
  return start_runner_at_launch(state, default_runner_context());
}

std::expected<Json, std::string> run_agent_start(const AgentState& state, RunnerContextPtr context) {
  // Keeps the shared store alive while the reference below is used.
  auto store_owner = context->store_ptr();
  SecretStore& store = *store_owner;
  AgentFile settings = load_agent_file(store);
  if (settings.url.empty() || settings.token.empty()) {
    return std::unexpected("Turn this on from Settings so Quarn can leave a key on this PC.");
  }
  if (auto ok = check_service_url(settings.url); !ok) return std::unexpected(ok.error());
  // Fails before anything is saved when no usable tool is found, so enabled stays as it was.
  if (auto plan = resolve_agent_cli(settings); !plan) return std::unexpected(plan.error());
  settings.enabled = true;
  // Saved before starting, because the loop reloads the file and would stop at once if `enabled`
  // were false.
  if (auto saved = save_agent_file(settings, store); !saved) return std::unexpected(saved.error());
  if (auto started = start_runner(state, context); !started) return std::unexpected(started.error());
  return run_agent_status(state, store);
}

std::expected<Json, std::string> run_agent_start(const AgentState& state) {
  return run_agent_start(state, default_runner_context());
}

std::expected<Json, std::string> run_agent_stop(const AgentState& state, SecretStore& store) {
  AgentFile settings = load_agent_file(store);
  settings.enabled = false;
  // If saving fails, the stop flag is not raised and the runner keeps going. Once saved, the loop
  // also stops on its next reload of the settings.
  if (auto saved = save_agent_file(settings, store); !saved) return std::unexpected(saved.error());
  state.stop_requested->store(true);
  return run_agent_status(state, store);
}

std::expected<Json, std::string> run_agent_stop(const AgentState& state) {
  return run_agent_stop(state, *default_secret_store());
}

}  // namespace quarn_desktop::agent
