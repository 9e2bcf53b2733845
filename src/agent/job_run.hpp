#pragma once
// One queued job from claim to completion, on the poll thread, and the claim
// keep-alive thread that renews the claim while the agent works.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent/agent_file.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

struct RunnerContext;
using RunnerContextPtr = std::shared_ptr<const RunnerContext>;

inline constexpr std::chrono::seconds kClaimRenewal{300};

inline constexpr std::string_view kNotClaimed = "did not claim";
inline constexpr std::string_view kResultNotSaved =
    "The agent finished, but Quarn could not save its result. Check the job before retrying.";
inline constexpr std::string_view kCardNotUpdated = "Job result saved; its work card could not be updated.";
// Completes a claimed job whose keep-alive thread the system would not start
// (followed by the system's text): the job does not run unrenewed.
inline constexpr std::string_view kKeepaliveNotStarted =
    "Quarn could not keep this job claimed, so it did not run it: ";

// What the keep-alive thread owns: its own copy of the job's settings (with
// the kind of the tool in use), the job id, the workspace hint as received,
// and a share of the job's done flag.
struct ClaimKeepalive {
  std::shared_ptr<std::atomic<bool>> job_done;
  AgentFile settings;
  std::string job_id;
  std::optional<std::string> workspace_hint;
};

// Renews the claim every 300 s until the done flag is seen set, before or
// after a wait; answers and failures are dropped unread.
void run_claim_keepalive(ClaimKeepalive keepalive, RunnerContextPtr context);

// "Running locally with {cli}".
std::string running_locally_detail(std::string_view cli);

// The job's settings copy: in auto mode deskRunner follows the job's target
// kind ("claude-code" as "claude"), absent without one.
AgentFile job_settings(const AgentFile& settings, const support::Json& job);
// The kind the tool in use serves, for the origin header.
std::string kind_of_cli(std::string_view cli);

// Runs the job: claim, folders, keep-alive, work card, agent, completion,
// last work card. Success, or the text the poll loop records.
std::expected<void, std::string> run_job(const AgentFile& settings, const support::Json& job,
                                         const RunnerContextPtr& context);

}  // namespace quarn_desktop::agent
