#pragma once
// The runner's status record and the page commands that need no poll thread:
// agent_status and agent_configure. Both read agent.json afresh.
#include <expected>
#include <map>
#include <optional>
#include <string>

#include "src/agent/agent_state.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

class SecretStore;

struct AgentStatus {
  bool enabled = false;
  bool running = false;
  bool has_token = false;
  std::string url;
  std::string kind;
  std::string runner;  // the runner kind in force, lower-cased
  bool worktree = true;
  bool claude = false;
  bool codex = false;
  bool kimi = false;
  bool cursor = false;
  std::optional<std::string> last_error;
  std::string config_path;
};

// Reads the settings, the flags and PATH. Fails only with "HOME is not set.".
std::expected<AgentStatus, std::string> build_agent_status(const AgentState& state, SecretStore& store);
std::expected<AgentStatus, std::string> build_agent_status(const AgentState& state);

// The page's answer: thirteen keys in field order, lastError null when none.
support::Json agent_status_json(const AgentStatus& status);

struct ConfigurePayload {
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> kind;
  std::optional<std::string> workspace;
  std::optional<std::map<std::string, std::string>> workspaces;
  std::optional<std::string> runner;
  std::optional<bool> worktree;
  std::optional<bool> enabled;
};

// Decodes the `payload` argument: an object (unknown keys ignored, null as
// absent) or an array of exactly eight values. Errors are the detail that the
// dispatcher puts after "invalid args `payload` for command ...: ".
std::expected<ConfigurePayload, std::string> decode_configure_payload(const support::Json& value);

// agent_status: the status or its error.
std::expected<support::Json, std::string> run_agent_status(const AgentState& state, SecretStore& store);
std::expected<support::Json, std::string> run_agent_status(const AgentState& state);

// agent_configure: merges the payload into the loaded settings (the URL
// checked first; nothing saved when it is refused), saves them whole and
// answers the fresh status. Starts and stops nothing.
std::expected<support::Json, std::string> run_agent_configure(const AgentState& state,
                                                               const ConfigurePayload& payload, SecretStore& store);
std::expected<support::Json, std::string> run_agent_configure(const AgentState& state,
                                                               const ConfigurePayload& payload);

}  // namespace quarn_desktop::agent
