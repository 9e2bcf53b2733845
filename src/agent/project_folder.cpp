#include "src/agent/project_folder.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "src/agent/cli_detect.hpp"
#include "src/agent/inbox.hpp"
#include "src/agent/job_text.hpp"
#include "src/agent/supervised_process.hpp"
#include "src/agent/unicode_text.hpp"
#include "src/support/text.hpp"

namespace quarn_desktop::agent {
namespace fs = std::filesystem;

std::string project_not_found_message(std::string_view hint) {
  return "Project destination not found: " + std::string(hint) + ". Add the exact project folder in runner settings.";
}

std::expected<std::optional<std::string>, std::string> choose_project_folder(const AgentFile& settings,
                                                                             const support::Json& job) {
  auto hint = job_workspace_hint(job);
  if (!hint || trim_white_space(*hint).empty()) return settings.workspace;
  if (auto folder = project_folder_for_hint(*hint, settings.workspaces)) return folder;
  return std::unexpected(project_not_found_message(*hint));
}

std::optional<std::string> worktree_path(std::string_view project_folder, std::string_view job_id) {
  auto home = agent_home_dir();
  if (!home) return std::nullopt;
  // git runs in the project folder and we test the path from our own folder:
  // a relative (or empty) home must mean the same place to both.
  std::error_code ec;
  fs::path base = home->empty() ? fs::current_path(ec) : fs::absolute(*home, ec);
  if (ec) return std::nullopt;
  fs::path path = base / ".quarn" / "worktrees" / worktree_project_part(project_folder) / worktree_job_part(job_id);
  // The text is what git gets: a home that is not UTF-8 would name another
  // folder once converted.
  if (!support::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

namespace {

bool something_at(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

}  // namespace

std::string prepare_worktree(bool use_worktree, const std::string& project_folder, std::string_view job_id) {
  if (!use_worktree || project_folder.empty()) return project_folder;
  auto git = find_on_path("git");
  if (!git) return project_folder;
  if (run_quiet_output(*git, {"rev-parse", "--is-inside-work-tree"}, project_folder) != "true") return project_folder;
  auto path = worktree_path(project_folder, job_id);
  if (!path) return project_folder;
  if (something_at(*path)) return *path;

  std::error_code ec;
  fs::create_directories(fs::path(*path).parent_path(), ec);
  // A checkout of a large repository can take long; a killed one would leave
  // a half-filled folder that later runs of the job reuse, so allow it more
  // than the default bound.
  run_quiet_output(*git, {"worktree", "add", "--detach", *path, "HEAD"}, project_folder, std::chrono::minutes(30));
  return something_at(*path) ? *path : project_folder;
}

std::expected<std::optional<std::string>, std::string> choose_run_folder(const AgentFile& settings,
                                                                         const support::Json& job) {
  auto folder = choose_project_folder(settings, job);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::optional<std::string>();
  return prepare_worktree(settings.worktree, **folder, job_id(job).value_or(""));
}

}  // namespace quarn_desktop::agent
