#pragma once
// Small text operations on what comes with a job: folder and file names, the
// work key, bounded texts for the service, and matching a workspace hint with
// the configured project folders. Counts are characters, never bytes.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop::agent {

// Each character that is not an ASCII letter, digit, "-", "." or "_" becomes
// one "-"; nothing is trimmed or merged.
std::string slugify_name(std::string_view text);
// The first `limit` characters, each that is not a name character as one "_".
std::string safe_file_name(std::string_view text, std::size_t limit);
// The first `limit` id characters (ASCII letters, digits, "-"), others dropped.
std::string filter_id_chars(std::string_view text, std::size_t limit);
// All id characters, others dropped; may be empty.
std::string id_folder_name(std::string_view text);
std::string strip_dashes(std::string_view text);
// The first `limit` characters.
std::string take_chars(std::string_view text, std::size_t limit);
// White_Space trimmed at both ends, "\" as "/", trailing "/" removed, full
// Unicode lower case.
std::string normalize_workspace_text(std::string_view text);
// True when the key's comparison form, or else the value's, equals the hint's.
bool workspace_entry_matches(std::string_view key, std::string_view value, std::string_view hint_form);

// The text before the first line feed (a carriage return just before it
// dropped); the whole text without one; none for the empty text.
std::optional<std::string_view> first_line(std::string_view text);

// What the job run names with them.
// The project part of a worktree folder: the slug of the path's last
// non-empty segment with "-" trimmed at both ends, cut to 40 characters;
// "job" when nothing is left or only dots are, so the folder can never be
// "." or ".." and leave its parent.
std::string worktree_project_part(std::string_view project_folder);
// The job part of a worktree folder: 12 id characters, "job" when none.
std::string worktree_job_part(std::string_view job_id);
// "job-" and the id without dashes, cut to 24 characters.
std::string work_key(std::string_view job_id);
// The body's first line cut to 80 characters; "Job" without a first line.
std::string work_card_title(std::string_view body);
// The result text cut to 500 characters.
std::string evidence_text(std::string_view result);
// The folder below .quarn/attachments for a job; empty puts files directly
// in attachments.
std::string attachment_folder_name(std::string_view job_id);
// "<index>-<safe name>", the name cut to 100 characters; "attachment" when
// the item has no text name.
std::string attachment_file_name(std::size_t index, const std::optional<std::string>& name);

// The project folder that a hint names: the values of all matching entries,
// equal values counting once; exactly one gives that folder. Without a match
// the trimmed hint itself when it names an existing folder. None otherwise.
std::optional<std::string> project_folder_for_hint(std::string_view hint,
                                                   const std::map<std::string, std::string>& workspaces);

}  // namespace quarn_desktop::agent
