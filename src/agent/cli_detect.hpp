#pragma once
// Finding the agent tools on PATH and choosing the one a run uses.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/agent_file.hpp"

namespace quarn_desktop::agent {

// The four agent tools, always taken in this order.
inline constexpr std::array<std::string_view, 4> kAgentTools = {"claude", "codex", "kimi", "cursor-agent"};

// The tool chosen for one run: its name, the file found on PATH (absolute)
// and its argument list, whose first element is the tool's name.
struct LaunchPlan {
  std::string cli;
  std::filesystem::path program;
  std::vector<std::string> argv;
};

// Looks `name` up in the folders of PATH (split at ":"; an empty entry is the
// current folder): the first regular, executable file of that exact name,
// made absolute. PATH is read at every call; unset means nothing is found.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

// The job kinds the tools on PATH serve, in tool order: claude serves
// "claude-code" then "claude", cursor-agent serves "cursor", the others their
// own name. Each tool is looked up only when the sequence reaches it.
class DetectedKinds {
 public:
  DetectedKinds();
  explicit DetectedKinds(std::vector<std::string> tools);
  std::optional<std::string> next();

 private:
  std::vector<std::string> tools_;
  std::size_t next_tool_ = 0;
  std::vector<std::string> queued_;  // consumed from the front
  std::size_t queued_at_ = 0;
};

std::optional<std::string> next_detected_kind(DetectedKinds& kinds);
// The whole sequence over the four tools.
std::vector<std::string> detected_kinds();

// Chooses the tool for the runner kind in force (lower-cased): "" or "auto"
// takes the first tool found; "claude", "codex", "kimi", "cursor" or
// "cursor-agent" name one tool, never falling back to another; any other kind
// is refused. A `runner` array whose first string is the chosen tool's name
// gives the argument list; otherwise the tool's default list.
std::expected<LaunchPlan, std::string> resolve_agent_cli(const AgentFile& settings);

}  // namespace quarn_desktop::agent
