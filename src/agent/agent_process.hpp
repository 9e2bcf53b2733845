#pragma once
// Running a coding-agent tool for a job: the prompt on its input, its two
// output streams collected into one report, a time-out that takes the agent's
// whole process tree down with it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/agent/clock.hpp"

namespace quarn_desktop::agent {

struct AgentRunResult {
  std::string outcome;  // "done" | "failed"
  std::string response;
};

// Runs `program` with `arguments` (arguments[0] is the tool's name and is
// never passed) in `run_folder` (else the current folder), with `extra_env`
// over the runner's own environment, writes `prompt` to its input and waits
// for it at most `timeout_seconds` from the spawn; then its whole process
// tree is killed. After a normal end, processes it left running stay, and
// the report holds what came within a short wait for the pipes. The exit
// checks sleep 200 ms on `clock`, which must let time pass.
// The environment an agent runs with: the runner's own without the variables
// of an agent session it may itself run in, then PYTHONUTF8=1, then the
// settings' variables in name order, each replacing any inherited entry of
// its name ("NAME=value" entries).
std::vector<std::string> agent_environment(const std::map<std::string, std::string>& extra_env);

AgentRunResult run_agent_cli(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::optional<std::filesystem::path>& run_folder,
                             const std::map<std::string, std::string>& extra_env, std::string_view prompt,
                             std::uint64_t timeout_seconds, Clock& clock = system_clock());

}  // namespace quarn_desktop::agent
