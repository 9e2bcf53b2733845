/*
 * Builds the argument vectors the agent tools are started with: a fixed list chosen by tool name,
 * or the string elements of a settings array, with the tool's name first.
 */
#include "src/agent/cli_args.hpp"

namespace quarn_desktop::agent {

std::vector<std::string> default_cli_argv(std::string_view name) {
  if (name == "kimi") return {"kimi", "--print"};
  if (name == "codex") return {"codex", "exec", "--sandbox", "workspace-write"};
  if (name == "cursor-agent" || name == "cursor") return {"cursor-agent", "-p"};
  return {"claude", "-p", "--permission-mode", "acceptEdits"};
}

std::vector<std::string> custom_runner_argv(const SortedJson& elements) {
  std::vector<std::string> out;
  // A non-array gives an empty list; resolve_agent_cli calls this only with an array whose first
  // element is a string, so the list it gets is never empty.
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace quarn_desktop::agent
