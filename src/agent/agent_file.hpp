#pragma once
// The desk runner's settings record and its file, ~/.quarn/agent.json.
//
// Nothing is cached: every user loads the file afresh and works on a record of
// its own. Loading never fails (anything wrong reads as the defaults); saving
// writes the whole record, with the service key kept in the secret store and
// "token" written as the empty text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quarn_desktop::agent {

class SecretStore;

// A JSON value whose objects keep their members sorted by name (UTF-8 byte
// order), as the settings file writes them.
using SortedJson = nlohmann::json;

struct AgentFile {
  bool enabled = false;
  std::string url;
  std::string token;
  std::string kind = "claude-code";
  std::vector<std::string> kinds;
  std::optional<std::string> workspace;
  std::map<std::string, std::string> workspaces;
  SortedJson runner;  // any JSON value; null by default
  std::map<std::string, std::string> env;
  std::optional<std::string> desk_runner;  // JSON key "deskRunner"
  bool worktree = true;
  std::uint64_t interval_seconds = 20;  // JSON key "intervalSeconds"
  std::uint64_t timeout_minutes = 30;   // JSON key "timeoutMinutes"

  friend bool operator==(const AgentFile&, const AgentFile&) = default;
};

// "claude-code".
std::string default_runner_kind();
AgentFile default_agent_file();
// A record shares nothing with its source, so a copy may go to another thread.
AgentFile clone_agent_file(const AgentFile& file);

// USERPROFILE when set (even empty), else HOME when set (even empty), else
// "HOME is not set.".
std::expected<std::filesystem::path, std::string> agent_home_dir();
// <home>/.quarn/agent.json.
std::expected<std::filesystem::path, std::string> agent_file_path();

// Reads the settings text by the file's strict rules. The error text is for
// tests and diagnostics only: load_agent_file drops it.
std::expected<AgentFile, std::string> parse_agent_file(std::string_view text);
// The exact bytes a save writes (token included as given; save blanks it).
std::string serialize_agent_file(const AgentFile& file);

// The record in the file, or the defaults; the key comes from the file when
// non-empty, else from `store`. Creates and reports nothing.
AgentFile load_agent_file(SecretStore& store);
AgentFile load_agent_file();  // with default_secret_store()

// Writes the whole record: creates ~/.quarn (0700), puts a non-empty key into
// `store` (a store failure fails the save, and the key is never written), keeps
// an existing file that does not read as agent.json.bad, then replaces the file
// (0600) in one step.
std::expected<void, std::string> save_agent_file(const AgentFile& file, SecretStore& store);
std::expected<void, std::string> save_agent_file(const AgentFile& file);

// The runner kind in force, as written: deskRunner when non-empty, else the
// first word of a string runner, else the first element of an array runner
// when a string, else "auto". Not lower-cased.
std::string effective_runner_kind(const AgentFile& file);
// The same, lower-cased with the full Unicode mapping, as tool resolution and
// the status use it.
std::string effective_runner_kind_lower(const AgentFile& file);

// Time values derived from the file, clamped so that no arithmetic on them
// can overflow: the poll period (at least 15 s) and one agent run's limit (at
// least 1 minute).
inline constexpr std::chrono::seconds kLongestWait{std::chrono::hours(24 * 365 * 100)};
std::chrono::seconds poll_interval(const AgentFile& file);
std::chrono::seconds agent_time_limit(const AgentFile& file);

}  // namespace quarn_desktop::agent
