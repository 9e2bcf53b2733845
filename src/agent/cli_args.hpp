#pragma once
// The argument lists the agent tools are started with. The first element
// names the tool and is never passed to it.
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/agent_file.hpp"

namespace quarn_desktop::agent {

// The built-in list for a tool or kind name, compared exactly: "kimi",
// "codex", "cursor"/"cursor-agent"; any other name gives the claude list.
std::vector<std::string> default_cli_argv(std::string_view name);

// The string elements of a settings `runner` array, in order; other elements
// are skipped.
std::vector<std::string> custom_runner_argv(const SortedJson& elements);

}  // namespace quarn_desktop::agent
