#pragma once
// Where a claimed job runs: the project folder that its workspace hint (or
// the default setting) names, and a git worktree of its own below
// ~/.quarn/worktrees when the settings and the folder allow one.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "src/agent/agent_file.hpp"
#include "src/support/json_read.hpp"

namespace quarn_desktop::agent {

// "Project destination not found: {hint}. Add the exact project folder in
// runner settings.", the hint exactly as received.
std::string project_not_found_message(std::string_view hint);

// The job's project folder: none when neither a hint nor the `workspace`
// setting gives one; the message above when the hint names no single
// configured project and no existing folder.
std::expected<std::optional<std::string>, std::string> choose_project_folder(const AgentFile& settings,
                                                                             const support::Json& job);

// ~/.quarn/worktrees/<project part>/<job part>; none without a usable home.
// Both parts are made of name characters only and are never "." or "..", so
// the path stays inside the worktrees folder whatever the job sends.
std::optional<std::string> worktree_path(std::string_view project_folder, std::string_view job_id);

// The run folder for a chosen project folder: the job's worktree when
// `use_worktree` holds, git is on PATH, the folder is inside a git work tree
// and the worktree exists (already, or after `git worktree add --detach`);
// otherwise the project folder itself. Never fails and reports nothing.
std::string prepare_worktree(bool use_worktree, const std::string& project_folder, std::string_view job_id);

// Both steps in the order the job run takes them: the run folder (none when
// the job has no project folder) or the not-found message.
std::expected<std::optional<std::string>, std::string> choose_run_folder(const AgentFile& settings,
                                                                         const support::Json& job);

}  // namespace quarn_desktop::agent
