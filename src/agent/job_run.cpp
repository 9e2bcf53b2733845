/*
 * Runs one queued job on the calling thread. The settings are copied and fitted to the job, the
 * agent command is resolved, and the job is claimed. A run folder is then chosen, a keep-alive
 * thread is started and the work card is marked in progress. After that the attachments are
 * fetched and the agent is run, and finally the completion and the last card update are sent. A
 * shared atomic done flag links the run with its keep-alive thread, which re-sends claim_command
 * every kClaimRenewal until it sees the flag set. DoneOnExit sets that flag on every return, and
 * it is also set explicitly before the completion so that renewal stops while the result is sent.
 */
#include "src/agent/job_run.hpp"

#include "src/agent/agent_process.hpp"
#include "src/agent/cli_detect.hpp"
#include "src/agent/inbox.hpp"
#include "src/agent/job_prompt.hpp"
#include "src/agent/job_text.hpp"
#include "src/agent/launch_options.hpp"
#include "src/agent/mcp.hpp"
#include "src/agent/project_folder.hpp"
#include "src/agent/runner.hpp"
#include "src/agent/service_url.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

// Sets the job's done flag on every way out of the run, whatever ends it, so
// that no keep-alive renews a claim for ever.
class DoneOnExit {
 public:
  // Shared ownership keeps the flag alive for both this guard and the keep-alive thread, whichever
  // of them finishes last.
  explicit DoneOnExit(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  // The flag is set on every return, including the early error returns made after the thread has
  // started.
  ~DoneOnExit() { set(); }
  DoneOnExit(const DoneOnExit&) = delete;
  DoneOnExit& operator=(const DoneOnExit&) = delete;
  // Setting the flag again has no further effect, so the explicit calls and the destructor can all
  // run.
  void set() { flag_->exchange(true); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// Sends the completion and judges it: the call's error, the refusal, or ok.
std::expected<void, std::string> complete(const ServiceClient& client, const AgentFile& settings,
                                          const std::string& id, std::string_view outcome,
                                          const std::string& response, const std::optional<std::string>& origin) {
  Json arguments = {{"id", id}, {"outcome", std::string(outcome)}, {"response", response}};
  auto answer = client.call_mcp_tool(settings, "complete_command", std::move(arguments), origin);
  if (!answer) return std::unexpected(answer.error());
  // A call that was answered with a result that is not ok is reported as the result not being
  // saved, distinct from a failed call.
  if (!mcp_result_ok(*answer)) return std::unexpected(std::string(kResultNotSaved));
  return {};
}

}  // namespace

void run_claim_keepalive(ClaimKeepalive keepalive, RunnerContextPtr context) {
  Clock& clock = context->clock_ref();
  const ServiceClient client(clock, context->limits);
  for (;;) {
    // The flag is checked both before and after each sleep, so a job that ended during the wait
    // sends no further claim. The thread may still sleep up to kClaimRenewal after the job ends
    // before it returns.
    if (keepalive.job_done->load()) return;
    clock.sleep_for(kClaimRenewal);
    if (keepalive.job_done->load()) return;
    (void)client.call_mcp_tool(keepalive.settings, "claim_command", Json{{"id", keepalive.job_id}},
                               keepalive.workspace_hint);
  }
}

std::string running_locally_detail(std::string_view cli) { return "Running locally with " + std::string(cli); }

AgentFile job_settings(const AgentFile& settings, const Json& job) {
  AgentFile copy = clone_agent_file(settings);
  // Only auto mode follows the job. A target kind "claude-code" becomes "claude" and any other
  // kind, such as "codex", is used as is. A job without a target kind clears desk_runner. In other
  // modes the copy is returned unchanged.
  if (effective_runner_kind(settings) == "auto") {
    if (auto kind = job_target_kind(job)) {
      copy.desk_runner = *kind == "claude-code" ? "claude" : *kind;
    } else {
      copy.desk_runner.reset();
    }
  }
  return copy;
}

// Gives the kind for a tool name: "claude" gives "claude-code", "cursor-agent" gives "cursor", and
// any other name is its own kind.
std::string kind_of_cli(std::string_view cli) {
  if (cli == "claude") return "claude-code";
  if (cli == "cursor-agent") return "cursor";
  return std::string(cli);
}

std::expected<void, std::string> run_job(const AgentFile& settings, const Json& job, const RunnerContextPtr& context) {
  AgentFile copy = job_settings(settings, job);
  auto plan = resolve_agent_cli(copy);
  if (!plan) return std::unexpected(plan.error());
  // The launch options may add model flags to plan->argv; job_text is the body with any leading
  // directive removed.
  const std::string job_text = apply_launch_options(job, *plan);
  // The kind is set after the tool is resolved, so every service call below carries the tool
  // actually in use.
  copy.kind = kind_of_cli(plan->cli);
  const auto id = job_id(job);
  if (!id) return std::unexpected("The queued job has no id.");  // the poll loop hands over none such
  const auto hint = job_workspace_hint(job);
  const ServiceClient client(context->clock_ref(), context->limits);

  // The claim comes before any folder or thread work. A refused claim returns kNotClaimed and
  // sends no completion.
  auto claim = client.call_mcp_tool(copy, "claim_command", Json{{"id", *id}}, hint);
  if (!claim) return std::unexpected(claim.error());
  if (!mcp_result_ok(*claim)) return std::unexpected(std::string(kNotClaimed));

  auto run_folder = choose_run_folder(copy, job);
  // The job is already claimed, so a folder failure completes it as failed with the folder's
  // message and returns that message. If the completion call itself fails, its error is returned
  // instead.
  if (!run_folder) {
    const std::string message = run_folder.error();
    Json arguments = {{"id", *id}, {"outcome", "failed"}, {"response", message}};
    auto sent = client.call_mcp_tool(copy, "complete_command", std::move(arguments), hint);
    if (!sent) return std::unexpected(sent.error());
    return std::unexpected(message);
  }
  const std::optional<std::string>& folder = *run_folder;
  const auto timeout = static_cast<std::uint64_t>(agent_time_limit(copy).count());

  auto done = std::make_shared<std::atomic<bool>>(false);
  DoneOnExit done_on_exit(done);
  // The thread gets its own settings copy and a share of the flag, and the captured context is
  // kept alive for as long as the thread runs.
  auto keepalive_started = context->start_thread(
      [keepalive = ClaimKeepalive{done, clone_agent_file(copy), *id, hint}, context]() mutable {
        run_claim_keepalive(std::move(keepalive), context);
      });
  // When no thread starts, the job is completed as failed before the agent runs, so it never runs
  // without renewal.
  if (!keepalive_started) {
    done_on_exit.set();
    const std::string message = std::string(kKeepaliveNotStarted) + keepalive_started.error();
    if (auto sent = complete(client, copy, *id, "failed", message, folder); !sent) return sent;
    return std::unexpected(message);
  }

  // Example: id "ab-12-cd" gives the key "job-ab12cd", the same key that the prompt tells the
  // agent to use.
  const std::string key = work_key(*id);
  const std::string title = work_card_title(job_text);
  (void)client.call_mcp_tool(
      copy, "upsert_work",
      Json{{"detail", running_locally_detail(plan->cli)}, {"key", key}, {"status", "in_progress"}, {"title", title}},
      folder);

  // The outcome starts as "failed", so an attachment failure completes the job as failed with that
  // failure's text as the response.
  std::string outcome = "failed";
  std::string response;
  if (auto saved = download_attachments(job, folder); !saved) {
    response = saved.error();
  } else {
    const std::string prompt = build_job_prompt(job_text, key, *saved);
    std::optional<std::filesystem::path> working_folder;
    if (folder) working_folder = std::filesystem::path(*folder);
    AgentRunResult result = run_agent_cli(plan->program, plan->argv, working_folder, copy.env, prompt, timeout);
    outcome = std::move(result.outcome);
    response = std::move(result.response);
  }
  // Set before the completion is sent, so no renewal can follow the completion.
  done_on_exit.set();

  // If the completion fails, its error is returned and the last card update is not sent.
  if (auto sent = complete(client, copy, *id, outcome, response, folder); !sent) return sent;

  // Only the outcome "done" moves the card to review; any other outcome marks it blocked, and the
  // evidence is the response cut to 500 characters.
  Json card = {{"evidence", evidence_text(response)},
               {"key", key},
               {"status", outcome == "done" ? "review" : "blocked"},
               {"title", title}};
  auto updated = client.call_mcp_tool(copy, "upsert_work", std::move(card), folder);
  if (!updated) return std::unexpected(updated.error());
  if (!mcp_result_ok(*updated)) return std::unexpected(std::string(kCardNotUpdated));
  return {};
}

}  // namespace quarn_desktop::agent
