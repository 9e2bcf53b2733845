#include "src/agent/agent_process.hpp"

namespace quarn_desktop::agent {

AgentRunResult run_agent_cli(const std::filesystem::path&, const std::vector<std::string>&,
                             const std::optional<std::filesystem::path>&, const std::map<std::string, std::string>&,
                             std::string_view, std::uint64_t, Clock&) {
  return {"failed", "not available yet"};
}

namespace {
std::filesystem::path& supervisor_override() {
  static std::filesystem::path path;
  return path;
}
}  // namespace

void set_agent_supervisor_path(const std::filesystem::path& path) { supervisor_override() = path; }
std::filesystem::path agent_supervisor_path() { return supervisor_override(); }

}  // namespace quarn_desktop::agent
