/*
 * Finds agent tools by scanning PATH and chooses one for a run. find_on_path walks the PATH
 * entries in order and takes the first regular executable file; DetectedKinds walks the tool list
 * lazily, queueing the job kinds each found tool serves before it looks up the next tool.
 * resolve_agent_cli maps the configured runner kind to candidate tools and builds a LaunchPlan
 * from the first one found, with argv taken from the settings or from the defaults.
 */
#include "src/agent/cli_detect.hpp"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "src/agent/cli_args.hpp"

namespace quarn_desktop::agent {
namespace {

// stat follows symbolic links, so a link to a regular file counts; access then checks execute
// permission for the real user and group IDs.
bool is_executable_file(const std::filesystem::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

// One tool may serve several job kinds, returned in the order the sequence yields them.
std::vector<std::string> kinds_of_tool(std::string_view tool) {
  if (tool == "claude") return {"claude-code", "claude"};
  if (tool == "cursor-agent") return {"cursor"};
  return {std::string(tool)};
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  // Each pass takes the text up to the next colon; a PATH of "a::b" gives the entries a, an empty
  // one and b, and the last entry is the one with no colon after it.
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // An empty entry gives the bare name, which is resolved against the current folder.
    std::filesystem::path candidate = entry.empty() ? std::filesystem::path(name)
                                                    : std::filesystem::path(entry) / std::string(name);
    if (is_executable_file(candidate)) {
      // Absolute now, so a later change of the working folder cannot change
      // which file a child is started from.
      std::error_code ec;
      auto absolute = std::filesystem::absolute(candidate, ec);
      // If making it absolute fails, the candidate is returned as it was found.
      return ec ? candidate : absolute;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

DetectedKinds::DetectedKinds() : DetectedKinds(std::vector<std::string>(kAgentTools.begin(), kAgentTools.end())) {}

DetectedKinds::DetectedKinds(std::vector<std::string> tools) : tools_(std::move(tools)) {}

// Queued kinds are handed out first, and the next tool is looked up only when they run out; if the
// first tool is on PATH, the first two calls return its two kinds before the second tool is ever
// searched for.
std::optional<std::string> DetectedKinds::next() {
  for (;;) {
    if (queued_at_ < queued_.size()) return queued_[queued_at_++];
    if (next_tool_ >= tools_.size()) return std::nullopt;
    const std::string& tool = tools_[next_tool_++];
    // A tool not on PATH is skipped and the queue is left empty.
    if (!find_on_path(tool)) continue;
    queued_ = kinds_of_tool(tool);
    queued_at_ = 0;
  }
}

std::optional<std::string> next_detected_kind(DetectedKinds& kinds) { return kinds.next(); }

std::vector<std::string> detected_kinds() {
  DetectedKinds sequence;
  std::vector<std::string> out;
  while (auto kind = sequence.next()) out.push_back(std::move(*kind));
  return out;
}

std::expected<LaunchPlan, std::string> resolve_agent_cli(const AgentFile& settings) {
  const std::string kind = effective_runner_kind_lower(settings);
  std::vector<std::string_view> candidates;
  // An empty or "auto" kind tries all four tools in kAgentTools order.
  if (kind.empty() || kind == "auto") {
    candidates.assign(kAgentTools.begin(), kAgentTools.end());
  } else if (kind == "claude" || kind == "codex" || kind == "kimi") {
    // The kind equals the tool's name here; the view refers to `kind`, which lives until the
    // function returns.
    candidates = {kind};
  } else if (kind == "cursor" || kind == "cursor-agent") {
    candidates = {"cursor-agent"};
  } else {
    return std::unexpected("The desktop runner cannot launch " + kind +
                           ". Choose a supported CLI here, or run the separate zq runner.");
  }
  for (std::string_view tool : candidates) {
    auto program = find_on_path(tool);
    if (!program) continue;
    LaunchPlan plan{std::string(tool), *program, {}};
    const SortedJson& runner = settings.runner;
    // The runner array is used only when its first string is exactly the chosen tool's name; an
    // array that starts with another name is ignored and the default list is used.
    if (runner.is_array() && !runner.empty() && runner.front().is_string() &&
        runner.front().get_ref<const std::string&>() == tool) {
      plan.argv = custom_runner_argv(runner);
    } else {
      plan.argv = default_cli_argv(tool);
    }
    return plan;
  }
  // Reached when no candidate is on PATH; for a named kind, this means that one tool is missing.
  return std::unexpected(
      std::string("Install Claude Code, Codex or Kimi and sign it in. Quarn runs jobs through whichever is on PATH."));
}

}  // namespace quarn_desktop::agent
