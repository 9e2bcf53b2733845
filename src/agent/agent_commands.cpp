/*
 * Builds the runner's status for the page and applies agent_configure payloads to the saved
 * settings. Both commands load agent.json through the secret store on every call. Configure merges
 * only the payload fields that were given, saves the whole settings, then answers with a status
 * read back from disk. The status also carries the shared running flag and last error, and which
 * runner programs are found on PATH.
 */
#include "src/agent/agent_commands.hpp"

#include <array>

#include "src/agent/agent_file.hpp"
#include "src/agent/cli_args.hpp"
#include "src/agent/cli_detect.hpp"
#include "src/agent/secret_store.hpp"
#include "src/agent/service_url.hpp"
#include "src/agent/unicode_text.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace {

using support::Json;

// Positions matter: decode_configure_payload reads field(i) with these same indexes, 0 for url up
// to 7 for enabled, and an array payload is read by position.
constexpr std::array<std::string_view, 8> kPayloadFields = {
    "url", "token", "kind", "workspace", "workspaces", "runner", "worktree", "enabled",
};

std::expected<std::optional<std::map<std::string, std::string>>, std::string> read_optional_string_map(
    const Json& value) {
  // A null map means the field was not given, not an empty map.
  if (value.is_null()) return std::optional<std::map<std::string, std::string>>{};
  if (!value.is_object()) return std::unexpected(support::invalid_type_text(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    if (!v.is_string()) return std::unexpected(support::invalid_type_text(v, "a string"));
    out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::expected<AgentStatus, std::string> build_agent_status(const AgentState& state, SecretStore& store) {
  AgentFile settings = load_agent_file(store);
  AgentStatus status;
  {
    // The error text is shared with the runner thread, so it is copied under its mutex.
    std::lock_guard lock(state.last_error->mutex);
    status.last_error = state.last_error->text;
  }
  status.runner = effective_runner_kind_lower(settings);
  status.running = state.running->load();
  // Four PATH searches, one per runner program, made on every status call.
  status.claude = find_on_path("claude").has_value();
  status.codex = find_on_path("codex").has_value();
  status.kimi = find_on_path("kimi").has_value();
  status.cursor = find_on_path("cursor-agent").has_value();
  auto path = agent_file_path();
  // The only failing step: the settings loaded above fall back to defaults instead of failing.
  if (!path) return std::unexpected(path.error());
  status.config_path = support::to_utf8_lossy(path->string());
  status.enabled = settings.enabled;
  // The token itself never reaches the page, only whether one is set, from the file or the
  // keyring.
  status.has_token = !settings.token.empty();
  status.url = settings.url;
  status.kind = settings.kind;
  status.worktree = settings.worktree;
  return status;
}

std::expected<AgentStatus, std::string> build_agent_status(const AgentState& state) {
  return build_agent_status(state, *default_secret_store());
}

Json agent_status_json(const AgentStatus& s) {
  Json out = Json::object();
  out["enabled"] = s.enabled;
  out["running"] = s.running;
  out["hasToken"] = s.has_token;
  out["url"] = s.url;
  out["kind"] = s.kind;
  out["runner"] = s.runner;
  out["worktree"] = s.worktree;
  out["claude"] = s.claude;
  out["codex"] = s.codex;
  out["kimi"] = s.kimi;
  out["cursor"] = s.cursor;
  out["lastError"] = s.last_error ? Json(*s.last_error) : Json();
  out["configPath"] = s.config_path;
  return out;
}

std::expected<ConfigurePayload, std::string> decode_configure_payload(const Json& value) {
  auto reader = support::RecordReader::open(value, "ConfigurePayload", kPayloadFields);
  if (!reader) return std::unexpected(reader.error());
  ConfigurePayload p;
  auto text = [&](std::size_t i, std::optional<std::string>& out) -> std::expected<void, std::string> {
    const Json* v = reader->field(i);
    if (v == nullptr) return {};
    auto read = support::read_optional_string(*v);
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  };
  auto flag = [&](std::size_t i, std::optional<bool>& out) -> std::expected<void, std::string> {
    const Json* v = reader->field(i);
    if (v == nullptr) return {};
    auto read = support::read_optional_bool(*v);
    if (!read) return std::unexpected(read.error());
    out = *read;
    return {};
  };
  // All four reads run before any is checked, and the loop returns the first error in field order,
  // so a bad url is reported ahead of a bad kind.
  for (auto step : {text(0, p.url), text(1, p.token), text(2, p.kind), text(3, p.workspace)}) {
    if (!step) return std::unexpected(step.error());
  }
  // Read between the two groups so that errors still come in field order.
  if (const Json* v = reader->field(4)) {
    auto read = read_optional_string_map(*v);
    if (!read) return std::unexpected(read.error());
    p.workspaces = std::move(*read);
  }
  for (auto step : {text(5, p.runner), flag(6, p.worktree), flag(7, p.enabled)}) {
    if (!step) return std::unexpected(step.error());
  }
  return p;
}

std::expected<Json, std::string> run_agent_status(const AgentState& state, SecretStore& store) {
  auto status = build_agent_status(state, store);
  if (!status) return std::unexpected(status.error());
  return agent_status_json(*status);
}

std::expected<Json, std::string> run_agent_status(const AgentState& state) {
  return run_agent_status(state, *default_secret_store());
}

std::expected<Json, std::string> run_agent_configure(const AgentState& state, const ConfigurePayload& payload,
                                                     SecretStore& store) {
  AgentFile settings = load_agent_file(store);
  if (payload.url) {
    std::string_view url = *payload.url;
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    if (!url.empty()) {
      if (auto ok = check_service_url(url); !ok) return std::unexpected(ok.error());
      settings.url = std::string(url);
    }
  }
  // An empty token or kind counts as not given and the stored value stays; unlike workspace, these
  // cannot be cleared here.
  if (payload.token && !payload.token->empty()) settings.token = *payload.token;
  if (payload.kind && !payload.kind->empty()) settings.kind = *payload.kind;
  if (payload.workspace) {
    // An empty workspace clears the saved choice.
    if (payload.workspace->empty()) {
      settings.workspace.reset();
    } else {
      settings.workspace = *payload.workspace;
    }
  }
  if (payload.workspaces) settings.workspaces = *payload.workspaces;
  if (payload.runner) {
    // The lower-cased name is kept as deskRunner, which then wins when the kind in force is worked
    // out; runner itself is replaced by the default argument list for that name.
    std::string name = support::to_lower_full(*payload.runner);
    settings.runner = SortedJson(default_cli_argv(name));
    settings.desk_runner = std::move(name);
  }
  if (payload.worktree) settings.worktree = *payload.worktree;
  if (payload.enabled) settings.enabled = *payload.enabled;
  // A failed save, such as a keyring refusal, answers its error and no status.
  if (auto saved = save_agent_file(settings, store); !saved) return std::unexpected(saved.error());
  // Re-reads the file just written, so the answer shows what was stored rather than the payload.
  return run_agent_status(state, store);
}

std::expected<Json, std::string> run_agent_configure(const AgentState& state, const ConfigurePayload& payload) {
  return run_agent_configure(state, payload, *default_secret_store());
}

}  // namespace quarn_desktop::agent
